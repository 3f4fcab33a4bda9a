import assert from 'node:assert/strict';
import { test } from 'node:test';

import { CLICK_GUARD_MS, createApprovals, step } from '../src/pet/approvals.js';

// Runs events at the given times; returns the final state and every effect.
function run(events) {
  let state = createApprovals();
  const effects = [];
  for (const [at, event] of events) {
    const result = step(state, event, at);
    state = result.state;
    effects.push(...result.effects.map((effect) => [at, effect]));
  }
  return { state, effects };
}
const opened = (effects) => effects.filter(([, effect]) => effect.open !== undefined).map(([, effect]) => effect.open);
const calls = (effects) => effects.filter(([, effect]) => effect.call).map(([, effect]) => effect.call);

test('client requests queue once each and come before brain offers', () => {
  const { state, effects } = run([
    [0, { type: 'offer', id: 'codex', name: 'Codex' }],
    [1, { type: 'offer', id: 'codex', name: 'Codex 2' }],
    [2, { type: 'client', name: 'Cursor' }],
    [3, { type: 'client', name: 'Cursor' }],
  ]);
  assert.deepEqual(state.clients, ['Cursor']);
  assert.deepEqual(state.offers, [{ id: 'codex', name: 'Codex' }]);
  assert.deepEqual(opened(effects), ['发现「Codex」，设为大脑？', '发现「Codex」，设为大脑？', '「Cursor」想接入，允许吗？', '「Cursor」想接入，允许吗？']);
  const questions = effects.filter(([, effect]) => effect.question).map(([, effect]) => effect.question);
  assert.deepEqual(questions.at(0), ['发现「', 'Codex', '」，', '设为大脑？']);
  assert.deepEqual(questions.at(-1), ['「', 'Cursor', '」', '想接入，允许吗？']);
  assert.deepEqual(effects.filter(([, effect]) => effect.emotion).length, 4);
});

test('one click answers one request: clicks in flight and right after a new request do nothing', () => {
  const t = CLICK_GUARD_MS;
  const { state, effects } = run([
    [0, { type: 'client', name: 'A' }],
    [10, { type: 'client', name: 'B' }],
    [t - 1, { type: 'click', approved: true }],
    [t, { type: 'click', approved: true }],
    [t + 5, { type: 'click', approved: true }],
    [t + 50, { type: 'answered', ok: true, answer: null }],
    [t + 60, { type: 'click', approved: false }],
    [2 * t + 50, { type: 'click', approved: false }],
  ]);
  assert.deepEqual(calls(effects), [['resolve_agent', { name: 'A', approved: true }], ['resolve_agent', { name: 'B', approved: false }]]);
  assert.deepEqual(state.pending, { kind: 'client', name: 'B', approved: false });
  assert.ok(effects.some(([, effect]) => effect.say?.[0] === '欢迎「A」！干活我帮你盯着～'));
});

test('answers say what happened and the bar closes when both queues are empty', () => {
  const t = CLICK_GUARD_MS;
  const { effects, state } = run([
    [0, { type: 'client', name: 'A' }],
    [0, { type: 'offer', id: 'codex', name: 'Codex' }],
    [t, { type: 'click', approved: false }],
    [t, { type: 'answered', ok: false }],
    [2 * t, { type: 'click', approved: true }],
    [2 * t, { type: 'answered', ok: true, answer: false }],
    [3 * t, { type: 'click', approved: true }],
  ]);
  assert.deepEqual(calls(effects)[1], ['resolve_brain_provider', { agentId: 'codex', agentName: 'Codex', approved: true }]);
  const told = effects.filter(([, effect]) => effect.say || effect.log || effect.close).map(([, effect]) => effect.say?.[0] ?? effect.log ?? 'close');
  assert.deepEqual(told, ['resolve_agent failed', 'Codex 已成为聊天大脑；MCP 接入稍后可在托盘重试', 'close']);
  assert.equal(calls(effects).length, 2, 'with both queues empty a click does nothing');
  assert.equal(state.shown, null);

  const brain = (approved, ok, answer) => run([[0, { type: 'offer', id: 'c', name: 'C' }], [t, { type: 'click', approved }], [t, { type: 'answered', ok, answer }]])
    .effects.filter(([, effect]) => effect.say).map(([, effect]) => effect.say);
  assert.deepEqual(brain(true, true, true), [['C 已成为我的大脑，重新打开它就能接收工作汇报～', 5200]]);
  assert.deepEqual(brain(false, true, null), [['好呀，我先用离线小脑陪你～', 5200]]);
  assert.deepEqual(brain(true, false), [['大脑绑定没有完成，我先用离线模式陪你～', 4200]]);
});
