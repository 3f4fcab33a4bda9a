// What a pet view makes the pet window say and show: pure decisions over the view, the page's
// memory of earlier views and the emotion timers. The effect side (reactions.js) plays them.

import { stageTable, talentTable } from '../shared/tables.js';

export const MEMORY_UNLOCK_LEVEL = 6;
export const EMOTIONS = Object.freeze(['idle', 'happy', 'sad', 'excited', 'thinking', 'sleepy', 'alert']);
const ANNIVERSARIES = [7, 30, 100, 365];

export const isEmotion = (value) => EMOTIONS.includes(value);

// What the page remembers across views, for its own life only.
export function createViewMemory() {
  return { lastLevel: 0, celebrated: new Set(), questHinted: false };
}

// One timed step: after `delay` ms show `say` = [text, ms], set `emotion` = [name, intensity],
// play `reflex`, `hold` the expression. `unlessChatting` drops the step when a chat is waiting or
// the chat bar is open at that moment.
const step = (delay, fields) => ({ delay, ...fields });

// Announcements of one view. Returns the memory after it, the view with what was announced
// cleared from it (a deferred application of the same view announces nothing twice), and the
// steps in the order they are made.
export function announceView(memory, input) {
  const view = { ...input };
  const next = { ...memory, celebrated: new Set(memory.celebrated) };
  const steps = [];
  const level = Number.isInteger(view.level) ? view.level : next.lastLevel;

  if (next.lastLevel > 0 && level > next.lastLevel) {
    const from = next.lastLevel;
    const inRange = (at) => at > from && at <= level;
    steps.push(step(0, { say: [`升到 Lv.${level} 啦！谢谢你陪我～`, 5000], emotion: ['excited', 1], reflex: 'double_click', hold: 3000 }));
    const talents = talentTable.filter((row) => inRange(row.level)).map((row) => row.name);
    if (talents.length > 0)
      steps.push(step(5200, { say: [`我学会新才艺啦：${talents.join('、')}！`, 4600], emotion: ['happy', 0.95] }));
    const extras = [];
    const stage = stageTable.find((row) => inRange(row.level));
    if (stage) extras.push(`进入「${stage.name}」阶段`);
    if (from < MEMORY_UNLOCK_LEVEL && level >= MEMORY_UNLOCK_LEVEL) extras.push('解锁了记忆回忆——我会记住你说的话啦');
    if (extras.length > 0)
      steps.push(step(9800, { say: [`🎉 ${extras.join('，还')}！`, 5200], emotion: ['excited', 1], reflex: 'double_click' }));
  }
  next.lastLevel = level;

  if (view.checkin > 0) {
    const days = view.checkin;
    view.checkin = 0;
    const line = days >= 2 ? `今天也见到你啦！我们已连续 ${days} 天在一起～` : '今天也见到你啦～';
    steps.push(step(300, { say: [line, 4200], emotion: ['happy', 0.85], hold: 1800 }));
  }

  if (Array.isArray(view.new_achievements) && view.new_achievements.length > 0) {
    const achievements = [...view.new_achievements];
    view.new_achievements = [];
    achievements.forEach((achievement, index) => {
      steps.push(step(800 + index * 4600, { say: [`🏆 达成成就「${achievement}」！`, 4200], emotion: ['excited', 0.95], hold: 1500 }));
    });
  }

  const anniversary = ANNIVERSARIES.find((days) => days === view.age_days && !next.celebrated.has(days));
  if (anniversary !== undefined) {
    next.celebrated.add(anniversary);
    steps.push(step(1200, { say: [`🎂 今天是我们相遇第 ${anniversary} 天！谢谢你一直陪着我～`, 5200], emotion: ['excited', 1], reflex: 'double_click', hold: 2600 }));
  }

  const quest = view.daily_quest;
  if (quest) {
    if (view.daily_quest_completed === true) {
      view.daily_quest_completed = false;
      steps.push(step(700, { say: [`☀️ 今日陪伴完成！${quest.reward ?? ''}`, 5200], emotion: ['excited', 0.95], reflex: 'double_click', hold: 2400 }));
    } else if (!quest.done && !next.questHinted) {
      next.questHinted = true;
      steps.push(step(3400, { say: [`今天想和你做件小事：${quest.title ?? ''}～`, 4800], unlessChatting: true }));
    }
  }

  return { memory: next, view, steps };
}

// Whether the view may set the pet's natural emotion now.
//   { kind: 'busy' }            a chat waits: leave the emotion (and a deferred application) alone
//   { kind: 'defer', delay }    a reaction holds the face: apply the whole view again later
//   { kind: 'agent' }           an agent owns the pet
//   { kind: 'set', emotion, intensity, stopWalking }
export function naturalEmotion(view, page, now) {
  if (page.chatBusy) return { kind: 'busy' };
  if (now < page.expressionHold) return { kind: 'defer', delay: page.expressionHold - now + 30 };
  if (now < page.agentWindow) return { kind: 'agent' };
  const emotion = view.emotion;
  return {
    kind: 'set',
    emotion,
    intensity: view.mood,
    stopWalking: Boolean(page.walking) && (emotion === 'sleepy' || emotion === 'sad'),
  };
}

// The mood phrases: a pet that turns sad says so and keeps asking; one that stops being sad
// thanks you. `action`: 'none', 'sad' (say a sad line, start repeating), 'cheer' (stop repeating,
// say a cheer-up line) or 'stop' (stop repeating).
export function moodPhrase(tracked, emotion) {
  if (emotion === tracked) return { tracked, action: 'none' };
  if (emotion === 'sad') return { tracked: emotion, action: 'sad' };
  return { tracked: emotion, action: tracked === 'sad' ? 'cheer' : 'stop' };
}

export const sadLines = ['呜…我有点难过', '抱抱我好不好…', '陪陪我嘛…', '是不是把我忘了呀…', '我好想要人理…', '呜呜…摸摸我头吧', '今天都没人陪我玩…', '心情低低的…'];
export const comfortHints = ['摸摸我 / 陪我玩会儿，我就不哭啦~', '多摸摸我头，我会开心起来的', '用鼠标轻轻蹭蹭我，我就不难过啦'];
export const cheerUpLines = ['嘿嘿，好多啦~谢谢你', '有你陪着真好~', '不哭啦不哭啦！', '心情回来啦，谢谢你陪我~'];

export const pick = (lines, random) => lines[Math.min(lines.length - 1, Math.floor(random() * lines.length))];

// The next repetition of a sad pet: after 9000–15000 ms, a comfort hint (35 %) or a sad line.
export function sadRepeat(random) {
  const delay = 9000 + random() * 6000;
  const line = random() < 0.35 ? pick(comfortHints, random) : pick(sadLines, random);
  return { delay, line, ms: 3000 };
}
