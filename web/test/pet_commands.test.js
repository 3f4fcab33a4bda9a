import assert from 'node:assert/strict';
import { test } from 'node:test';

import { actionFallback, runAction } from '../src/pet/actions.js';
import { createPageState } from '../src/pet/page_state.js';
import { decidePetCommand } from '../src/pet/pet_commands.js';
import { createReactions } from '../src/pet/reactions.js';
import { fakeElement, fakeRenderer, fakeTime, stillActivities } from './fakes.js';

const idle = { chatBusy: false };
const first = (command, page = idle) => decidePetCommand(command, page).steps;

test('an agent command during a chat reply is dropped; a local one is shown even then', () => {
  assert.deepEqual(decidePetCommand({ type: 'say', text: 'hi' }, { chatBusy: true }), { drop: true, log: 'Ignoring PbpCommand because local brain is busy:' });
  const local = decidePetCommand({ type: 'say', text: 'hi', local: true }, { chatBusy: true });
  assert.equal(local.drop, false);
  assert.equal(local.agent, false);
  assert.equal(decidePetCommand({ type: 'say', text: 'hi' }, idle).agent, true);
});

test('say, emote and act show their parts with their holds', () => {
  assert.deepEqual(first({ type: 'say', text: ' 你好 \n 呀 ', emotion: 'happy' }), [{ say: ['你好 呀', 2600 + 90 * 4] }, { emotion: ['happy', 0.8] }, { hold: 2500 }]);
  assert.deepEqual(first({ type: 'say', text: 'x'.repeat(100), emotion: 'furious' }), [{ say: [`${'x'.repeat(71)}…`, 8000] }]);
  assert.deepEqual(first({ type: 'say' }), [{ say: ['', 2600] }]);
  assert.deepEqual(first({ type: 'emote', emotion: 'sleepy' }), [{ emotion: ['sleepy', 0.7] }, { hold: 3000 }]);
  assert.deepEqual(first({ type: 'emote', emotion: 'sleepy', intensity: 0.2 }), [{ emotion: ['sleepy', 0.2] }, { hold: 3000 }]);
  assert.deepEqual(first({ type: 'emote', emotion: 'nope' }), []);
  assert.deepEqual(first({ type: 'act', action: 'wave' }), [{ action: 'wave' }, { hold: 1500 }]);
  assert.deepEqual(first({ type: 'act' }), []);
  assert.deepEqual(first({ type: 'dance' }), []);
});

test('notifications pick their icon and show no colon without a body', () => {
  const cases = [
    [{ title: '构建', body: '通过了', level: 'success' }, '✅ 构建：通过了', ['happy', 0.9]],
    [{ title: '构建', body: '', level: 'error' }, '❌ 构建', ['alert', 0.9]],
    [{ title: '磁盘', body: null, level: 'warn' }, '⚠️ 磁盘', null],
    [{ body: '内容', level: 'info' }, '🔔 ：内容', null],
  ];
  for (const [fields, text, emotion] of cases) {
    const steps = first({ type: 'notify', ...fields });
    assert.deepEqual(steps[0], { say: [text, 6500] });
    assert.deepEqual(steps.find((step) => step.emotion)?.emotion ?? null, emotion);
    assert.deepEqual(steps.at(-1), { hold: 2500 });
  }
});

test('task progress shows done, failed and a rounded percentage', () => {
  const say = (fields) => first({ type: 'task_progress', task_id: 't-1', ...fields })[0].say;
  assert.deepEqual(say({ title: '部署', status: 'progress', progress: 0.456 }), ['⏳ 部署 46%', 12000]);
  assert.deepEqual(say({ title: '部署', status: 'started', progress: 0 }), ['⏳ 部署 0%', 12000]);
  assert.deepEqual(say({ title: null, status: 'started', progress: null }), ['⏳ t-1', 12000]);
  assert.deepEqual(say({ title: '部署', status: 'done' }), ['🎉 部署 完成！', 6000]);
  assert.deepEqual(say({ title: '部署', status: 'failed', detail: null }), ['部署 失败了…', 6000]);
  assert.deepEqual(first({ type: 'task_progress', status: 'started' })[0].say, ['⏳ 任务', 12000]);
  assert.deepEqual(first({ type: 'task_progress', task_id: 'x', status: 'done' }).map((step) => Object.keys(step)[0]), ['say', 'emotion', 'reflex', 'hold']);
});

test('runAction uses the renderer first, then a reflex or an emotion', () => {
  const unhandled = fakeRenderer('r', { act: () => false });
  for (const action of ['celebrate', 'jump', 'wave', 'look_around', 'sleep', 'wake', 'moonwalk']) runAction(unhandled, action);
  assert.deepEqual(unhandled.told.filter(([what]) => what !== 'act'), [
    ['reflex', 'double_click'], ['reflex', 'double_click'], ['reflex', 'pat'],
    ['emotion', 'alert', 0.8], ['emotion', 'sleepy', 0.8], ['emotion', 'idle', 0.5],
  ]);
  const handled = fakeRenderer('r', { act: () => true });
  runAction(handled, 'wave');
  assert.deepEqual(handled.told, [['act', 'wave']]);
  const without = fakeRenderer();
  runAction(without, 'wave');
  assert.deepEqual(without.told, [['reflex', 'pat']]);
  assert.equal(actionFallback('toString'), null);
});

test('an agent command takes the pet for 15 s and clears a running hold', () => {
  const time = fakeTime(1000);
  const renderer = fakeRenderer();
  const page = createPageState({ clock: time.clock, rendererHost: { current: renderer } });
  page.expressionHold = 50000;
  const said = [];
  const reactions = createReactions({
    page, bubble: { show: (text) => said.push(text) }, activities: stillActivities(page, time.timers), timers: time.timers, log: () => {}, invoke: async () => null,
    elements: { outfit: fakeElement(), approve: fakeElement(), approveBefore: fakeElement(), approveName: fakeElement(), approveAfter: fakeElement() },
  });
  reactions.onPetCommand({ type: 'say', text: '<b>hi</b>', emotion: 'happy' });
  assert.equal(page.agentWindow, 16000);
  assert.equal(page.expressionHold, 1000 + 2500);
  assert.deepEqual(said, ['<b>hi</b>']);
  reactions.onPetCommand({ type: 'say', text: 'local', local: true });
  assert.equal(page.agentWindow, 16000);
});
