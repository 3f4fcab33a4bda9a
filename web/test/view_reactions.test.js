import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createPageState, holdExpression } from '../src/pet/page_state.js';
import { BUBBLE_FADE_MS } from '../src/pet/speech_bubble.js';
import { createReactions } from '../src/pet/reactions.js';
import { announceView, createViewMemory, moodPhrase, naturalEmotion } from '../src/pet/view_reactions.js';
import { fakeElement, fakeRenderer, fakeTime, stillActivities } from './fakes.js';

const view = (fields) => ({ level: 1, mood: 0.7, energy: 0.8, emotion: 'idle', equipped: '', age_days: 2, ...fields });
const lines = (steps) => steps.map((step) => [step.delay, step.say?.[0]]);

test('the first view never announces a level-up, whatever its level', () => {
  const { memory, steps } = announceView(createViewMemory(), view({ level: 30 }));
  assert.deepEqual(steps, []);
  assert.equal(memory.lastLevel, 30);
});

test('a jump over several levels announces the level, the talents, the stage and the memory unlock', () => {
  const first = announceView(createViewMemory(), view({ level: 5 }));
  const { steps, memory } = announceView(first.memory, view({ level: 7 }));
  assert.deepEqual(lines(steps), [
    [0, '升到 Lv.7 啦！谢谢你陪我～'],
    [5200, '我学会新才艺啦：鼓腮！'],
    [9800, '🎉 进入「熟络」阶段，还解锁了记忆回忆——我会记住你说的话啦！'],
  ]);
  assert.deepEqual(steps[0], { delay: 0, say: ['升到 Lv.7 啦！谢谢你陪我～', 5000], emotion: ['excited', 1], reflex: 'double_click', hold: 3000 });
  assert.equal(memory.lastLevel, 7);
  // From 1 to 5: four talents, no stage, no memory.
  const low = announceView({ ...createViewMemory(), lastLevel: 1 }, view({ level: 5 }));
  assert.deepEqual(lines(low.steps).map(([, line]) => line), ['升到 Lv.5 啦！谢谢你陪我～', '我学会新才艺啦：庆祝、东张西望、挠痒、发呆思考！']);
  // A lower level announces nothing and is remembered.
  assert.equal(announceView({ ...createViewMemory(), lastLevel: 9 }, view({ level: 8 })).steps.length, 0);
});

test('check-ins, achievements and the completed quest are announced once and cleared from the view', () => {
  const input = view({
    checkin: 4,
    new_achievements: ['初次见面', '连续三天'],
    daily_quest: { title: '摸摸头', done: true, reward: '+10 橡果' },
    daily_quest_completed: true,
  });
  const { steps, view: cleaned } = announceView(createViewMemory(), input);
  assert.deepEqual(lines(steps), [
    [300, '今天也见到你啦！我们已连续 4 天在一起～'],
    [800, '🏆 达成成就「初次见面」！'],
    [5400, '🏆 达成成就「连续三天」！'],
    [700, '☀️ 今日陪伴完成！+10 橡果'],
  ]);
  assert.equal(cleaned.checkin, 0);
  assert.deepEqual(cleaned.new_achievements, []);
  assert.equal(cleaned.daily_quest_completed, false);
  assert.deepEqual(input.new_achievements, ['初次见面', '连续三天'], 'the event payload itself is left alone');
  assert.deepEqual(announceView(createViewMemory(), cleaned).steps, []);
  assert.equal(announceView(createViewMemory(), view({ checkin: 1 })).steps[0].say[0], '今天也见到你啦～');
});

test('an anniversary and the quest hint come once per page life', () => {
  let memory = createViewMemory();
  const quest = { title: '一起发呆', done: false, reward: '' };
  const first = announceView(memory, view({ age_days: 30, daily_quest: quest }));
  assert.deepEqual(lines(first.steps), [[1200, '🎂 今天是我们相遇第 30 天！谢谢你一直陪着我～'], [3400, '今天想和你做件小事：一起发呆～']]);
  assert.equal(first.steps[1].unlessChatting, true);
  memory = first.memory;
  assert.deepEqual(announceView(memory, view({ age_days: 30, daily_quest: quest })).steps, []);
  assert.equal(announceView(memory, view({ age_days: 31 })).steps.length, 0);
  assert.equal(announceView(memory, view({ age_days: 100 })).steps.length, 1);
});

test('the natural emotion waits for a hold, yields to an agent and to a chat', () => {
  const page = { chatBusy: false, expressionHold: 0, agentWindow: 0, walking: false };
  const cases = [
    [{ chatBusy: true, expressionHold: 5000 }, 1000, { kind: 'busy' }],
    [{ expressionHold: 3000 }, 1000, { kind: 'defer', delay: 2030 }],
    [{ agentWindow: 16000 }, 1000, { kind: 'agent' }],
    [{ walking: true }, 1000, { kind: 'set', emotion: 'sad', intensity: 0.2, stopWalking: true }],
    [{}, 1000, { kind: 'set', emotion: 'sad', intensity: 0.2, stopWalking: false }],
  ];
  for (const [fields, now, expected] of cases)
    assert.deepEqual(naturalEmotion({ emotion: 'sad', mood: 0.2 }, { ...page, ...fields }, now), expected);
});

test('mood phrases start on sadness, thank on its end, and never repeat for the same emotion', () => {
  assert.deepEqual(moodPhrase('idle', 'sad'), { tracked: 'sad', action: 'sad' });
  assert.deepEqual(moodPhrase('sad', 'sad'), { tracked: 'sad', action: 'none' });
  assert.deepEqual(moodPhrase('sad', 'happy'), { tracked: 'happy', action: 'cheer' });
  assert.deepEqual(moodPhrase('idle', 'happy'), { tracked: 'happy', action: 'stop' });
});

function reactionsWorld() {
  const time = fakeTime(0);
  const renderer = fakeRenderer();
  const page = createPageState({ clock: time.clock, rendererHost: { current: renderer } });
  const said = [];
  const bubble = { show: (text, ms) => said.push([time.clock.now(), text, ms]) };
  const elements = { outfit: fakeElement(), approve: fakeElement(), approveBefore: fakeElement(), approveName: fakeElement(), approveAfter: fakeElement() };
  const reactions = createReactions({ page, bubble, activities: stillActivities(page, time.timers), timers: time.timers, random: () => 0, log: () => {}, invoke: async () => null, elements });
  return { time, renderer, page, said, elements, reactions };
}

test('a view arriving 1 s into a 3 s hold is applied 2.03 s later, its announcements made once', () => {
  const { time, renderer, page, said, elements, reactions } = reactionsWorld();
  reactions.applyPetView(view({ level: 2, mood: 0.9, emotion: 'happy' }));
  holdExpression(page, 3000);
  time.advance(1000);
  renderer.told.length = 0;
  const quest = { title: '摸摸头', done: false, reward: '' };
  reactions.applyPetView(view({ level: 2, emotion: 'sad', mood: 0.3, equipped: 'crown', daily_quest: quest }));
  assert.equal(elements.outfit.textContent, '👑');
  assert.equal(elements.outfit.hidden, false);
  assert.equal(page.currentMood, 0.3);
  assert.deepEqual(renderer.told, [['vitals', 0.3, 0.8]]);
  time.advance(2029);
  assert.equal(renderer.told.filter(([what]) => what === 'emotion').length, 0);
  time.advance(1);
  assert.deepEqual(renderer.told.filter(([what]) => what === 'emotion'), [['emotion', 'sad', 0.3]]);
  assert.deepEqual(said.map(([at, text]) => [at, text]), [[3030, '呜…我有点难过']]);
  time.advance(5000);
  assert.equal(said.filter(([, text]) => text === '今天想和你做件小事：摸摸头～').length, 1, 'the hint is not given twice');
});

test('a pet view with "sad" while already sad starts no second repetition', () => {
  const { time, said, reactions } = reactionsWorld();
  reactions.applyPetView(view({ emotion: 'sad', mood: 0.2 }));
  reactions.applyPetView(view({ emotion: 'sad', mood: 0.2 }));
  time.advance(15000);
  // random() = 0: one sad line at once, then one repetition after 9 s.
  assert.deepEqual(said.map(([at]) => at), [0, 9000]);
  reactions.applyPetView(view({ emotion: 'happy', mood: 0.8 }));
  time.advance(60000);
  assert.deepEqual(said.map(([at, text]) => [at, text]).slice(2), [[15000, '嘿嘿，好多啦~谢谢你']]);
});

test('news that comes while a chat reply is awaited or read waits for it, then shows line after line', () => {
  const { time, page, said, reactions } = reactionsWorld();
  reactions.applyPetView(view({ level: 2 }));
  // The chat's own pet view on a fresh day: the check-in and two achievements.
  page.chatBusy = true;
  reactions.applyPetView(view({ level: 2, checkin: 3, new_achievements: ['初次聊天', '话匣子'] }));
  time.advance(2000);
  assert.deepEqual(said, [], 'nothing covers the reply being awaited');
  // The reply comes and is read for 3 s.
  page.chatBusy = false;
  page.chatReplyUntil = time.clock.now() + 3000;
  time.advance(2990);
  assert.deepEqual(said, [], 'nor the reply being read');
  time.advance(20000);
  assert.deepEqual(said.map(([at, text, ms]) => [at, text, ms]), [
    [5000, '今天也见到你啦！我们已连续 3 天在一起～', 4200],
    [9200, '🏆 达成成就「初次聊天」！', 4200],
    [13400, '🏆 达成成就「话匣子」！', 4200],
  ]);
  // With the bubble free and nothing waiting, news shows at its own time again.
  reactions.applyPetView(view({ level: 2, checkin: 1 }));
  time.advance(300);
  assert.deepEqual(said.at(-1), [time.clock.now(), '今天也见到你啦～', 4200]);
});

test("an agent's line is read before the pet's own greeting and news take the bubble", () => {
  const { time, said, reactions } = reactionsWorld();
  // The agent speaks before the page has greeted: its line shows at once, for its reading time.
  reactions.onPetCommand({ type: 'say', text: '构建通过了', emotion: null });
  const agentMs = 2600 + 90 * 5;
  assert.deepEqual(said, [[0, '构建通过了', agentMs]]);
  // The next line comes once it has faded out.
  const read = agentMs + BUBBLE_FADE_MS;
  time.advance(500);
  // Then the greeting and the first view's check-in come.
  reactions.news.show('嗨～我在这儿！', 2600);
  reactions.applyPetView(view({ level: 2, checkin: 1 }));
  time.advance(10000);
  assert.deepEqual(said.map(([at, text]) => [at, text]), [
    [0, '构建通过了'],
    [read, '嗨～我在这儿！'],
    [read + 2600, '今天也见到你啦～'],
  ]);
  // A second agent line is not held back by the first: agents always speak at once.
  reactions.onPetCommand({ type: 'say', text: '第二句' });
  assert.deepEqual(said.at(-1), [time.clock.now(), '第二句', 2600 + 90 * 3]);
});
