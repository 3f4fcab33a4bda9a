import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createClickThroughPoll, createGestureCallbacks } from '../src/pet/gestures.js';
import { CLICK_THROUGH_POLL_MS, CLICK_THROUGH_REST_AFTER_MS, CLICK_THROUGH_REST_POLL_MS } from '../src/pet/gesture_rules.js';
import { createPageState } from '../src/pet/page_state.js';
import { installRoaming } from '../src/pet/roaming.js';
import { fakeRenderer, fakeTime } from './fakes.js';

const flush = () => new Promise((resolve) => setImmediate(resolve));
const MONITOR = { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 };

// The callbacks on a real page state and a real activity machine with a recording renderer,
// fake timers and a bridge that answers from `answers` (a function value is called; an Error is
// thrown). The window stands `at`; `failReads` makes reading it fail.
function setup({ answers = {}, renderer = fakeRenderer('fake', { act: () => true }), at = { x: 1000, y: 830 }, clips = [], failReads = false } = {}) {
  const time = fakeTime(1000);
  const page = createPageState({ clock: time.clock, rendererHost: { current: renderer }, random: () => 0.9 });
  page.clipNames = clips;
  const calls = [];
  const keeps = [];
  const keepOnScreen = async () => keeps.push(time.clock.now());
  const invoke = async (name, args) => {
    calls.push([name, args]);
    const answer = answers[name];
    if (answer instanceof Error) throw answer;
    return typeof answer === 'function' ? answer(args) : answer ?? null;
  };
  const win = {
    startDragging: async () => calls.push(['start_dragging']),
    outerPosition: async () => {
      if (failReads) throw new Error('the window is gone');
      return { ...at };
    },
    outerSize: async () => ({ width: 360, height: 250 }),
    setPosition: async () => {},
  };
  const said = [];
  const bubble = { show: (text, ms) => said.push([text, ms]) };
  const views = [];
  const logs = [];
  const motion = { walkEvery: async () => true, slideTo: async () => true, glide: async () => true, stopWalkTimer() {} };
  // The idle timer and the watches stay still here: no interval ever runs.
  const timers = { ...time.timers, setInterval: () => 0, clearInterval() {} };
  const activities = installRoaming({
    page, win, motion, invoke: async (name) => (name === 'frontmost_window' ? null : invoke(name)), currentMonitor: async () => MONITOR,
    keepOnScreen, timers, log: () => {},
  });
  const callbacks = createGestureCallbacks({
    page, invoke, win, bubble, applyPetView: (view) => views.push(view), activities, keepOnScreen, timers: time.timers, log: (...line) => logs.push(line),
  });
  return { time, page, calls, keeps, said, views, logs, renderer, callbacks, activities };
}

test('a poke on a foot of an idle pet that can roam kicks it off that way; elsewhere it flinches', async () => {
  const roamer = (foot) => ({ ...fakeRenderer(), footAt: () => foot, canRoam: () => true, startWalk: () => true, stopWalk() {} });
  const cases = [
    ['left foot', roamer(-1), {}, -1],
    // The walk is ordered with the agent's time already over (a walk within it is refused).
    ['right foot while an agent owns the pet', roamer(1), { agentWindow: 5e9 }, 1],
    ['right foot', roamer(1), {}, 1],
    ['body', roamer(0), {}, 0],
    ['a foot while walking', roamer(1), { walking: true }, 0],
    ['a renderer without feet', fakeRenderer(), {}, 0],
  ];
  for (const [name, renderer, state, kick] of cases) {
    const { page, callbacks, calls, activities } = setup({ renderer, clips: ['idle', 'walk'] });
    if (state.walking) activities.send({ type: 'order', what: 'walk', direction: -1 });
    const walkBefore = activities.activity;
    page.agentWindow = state.agentWindow ?? 0;
    await callbacks.poke(10, 20);
    const a = activities.activity;
    if (kick) {
      assert.equal(a.kind, 'walk', name);
      assert.equal(a.forced, true, name);
      assert.equal(a.direction, kick, name);
    } else {
      assert.notEqual(a, walkBefore, `${name}: the walk was interrupted`);
      assert.equal(a.kind, 'reflex', name);
    }
    assert.equal(renderer.told.some(([what, kind]) => what === 'reflex' && kind === 'poke'), !kick, name);
    assert.deepEqual(calls.filter(([call]) => call === 'record_interaction'), [['record_interaction', { kind: 'poke' }]], name);
  }
});

test('an annoyed answer alarms the pet; a pat answer makes it happy; both views are applied', async () => {
  const annoyed = setup({ answers: { record_interaction: { level: 2, reaction: 'annoyed' } } });
  annoyed.page.agentWindow = 5e9;
  await annoyed.callbacks.poke(0, 0);
  assert.equal(annoyed.page.agentWindow, 0);
  assert.deepEqual(annoyed.said, [['呜…别一直戳啦！', 2200]]);
  assert.deepEqual(annoyed.renderer.told.at(-1), ['emotion', 'alert', 1]);
  assert.deepEqual(annoyed.views, [{ level: 2, reaction: 'annoyed' }]);

  const pat = setup({ answers: { record_interaction: { level: 2 } } });
  await pat.callbacks.pat();
  assert.deepEqual(pat.renderer.told.filter(([what]) => what !== 'act'), [['reflex', 'pat'], ['emotion', 'happy', 1]]);
  assert.equal(pat.page.expressionHold, 1000 + 1800);

  const failing = setup({ answers: { record_interaction: new Error('down') } });
  await failing.callbacks.pat();
  assert.equal(failing.logs[0][0], 'record_interaction failed');
  assert.deepEqual(failing.views, []);
});

test('a double click spins and falls back to the reflex when the renderer has no spin', async () => {
  const spinning = setup();
  await spinning.callbacks.doubleClick();
  assert.deepEqual(spinning.renderer.told[0], ['act', 'spin']);
  const plain = setup({ renderer: fakeRenderer() });
  await plain.callbacks.doubleClick();
  assert.deepEqual(plain.renderer.told, [['reflex', 'double_click']]);
  assert.deepEqual(plain.calls, [['record_interaction', { kind: 'double_click' }]]);
});

test('a drag polls the button, ends when it is up, and snaps into a peek or lands', async () => {
  // A pet whose body (the render host's box) is 20 px from the screen's left edge when dropped.
  const near = () => ({ ...fakeRenderer('fake', { act: () => true }), charRectVp: () => ({ left: 120, top: 45, right: 240, bottom: 170 }) });
  const cases = [
    // [name, setup, actions played, keepOnScreen runs, and again once the window has settled]
    ['no peek nearby', {}, ['drag_start', 'drag_end'], 1, 3],
    ['a peek starts', { renderer: near(), at: { x: -100, y: 830 }, clips: ['idle', 'peek_left'] }, ['drag_start', 'peek_left'], 1, 1],
    ['the peek fails', { renderer: near(), failReads: true, clips: ['idle', 'peek_left'] }, ['drag_start', 'drag_end'], 2, 4],
  ];
  for (const [name, options, acts, keeps, settledKeeps] of cases) {
    let down = true;
    const { time, page, callbacks, calls, keeps: kept, renderer, activities } = setup({ ...options, answers: { mouse_left_down: () => down } });
    callbacks.dragStart();
    await flush();
    assert.equal(activities.dragging(), true, name);
    assert.ok(calls.some(([call]) => call === 'start_dragging'), name);
    assert.equal(page.expressionHold, 1000 + 60000, name);
    time.advance(120);
    await flush();
    time.advance(120);
    await flush();
    assert.equal(activities.dragging(), true, name);
    down = false;
    time.advance(120);
    for (let i = 0; i < 5; i += 1) await flush();
    assert.equal(activities.dragging(), false, name);
    assert.deepEqual(renderer.told.filter(([what]) => what === 'act').map(([, action]) => action), acts, name);
    assert.equal(kept.length, keeps, name);
    // A drop holds the face a moment; a peek holds it while it lasts.
    assert.equal(page.expressionHold, time.clock.now() + (acts.includes('drag_end') ? 2300 : 60000), name);
    // The watcher has stopped: no more button polls.
    const polls = calls.filter(([call]) => call === 'mouse_left_down').length;
    time.advance(1000);
    await flush();
    assert.equal(calls.filter(([call]) => call === 'mouse_left_down').length, polls, name);
    time.advance(1000);
    assert.equal(kept.length, settledKeeps, name);
  }
});

test('once the button cannot be read, drags end 250 ms after the window stops moving', async () => {
  const { time, callbacks, calls, activities } = setup({ answers: { mouse_left_down: new Error('no X') } });
  callbacks.dragStart();
  time.advance(120);
  await flush();
  for (let i = 0; i < 4; i += 1) {
    callbacks.windowMoved();
    time.advance(200);
  }
  assert.equal(activities.dragging(), true);
  time.advance(50);
  await flush();
  assert.equal(activities.dragging(), false);
  // The next drag goes straight to the fallback.
  callbacks.dragStart();
  for (let i = 0; i < 5; i += 1) {
    callbacks.windowMoved();
    time.advance(200);
  }
  await flush();
  assert.equal(calls.filter(([call]) => call === 'mouse_left_down').length, 1);
  assert.equal(activities.dragging(), true);
  callbacks.windowMoved();
  time.advance(250);
  await flush();
  assert.equal(activities.dragging(), false);
});

test('a drag whose window never moves under the fallback still ends 250 ms on', async () => {
  const { time, callbacks, activities } = setup({ answers: { mouse_left_down: new Error('no X') } });
  // The button read fails 120 ms into the drag; the window is not moved after that.
  callbacks.dragStart();
  time.advance(120);
  await flush();
  time.advance(249);
  assert.equal(activities.dragging(), true);
  time.advance(1);
  await flush();
  assert.equal(activities.dragging(), false);
  // A later drag starts on the fallback, and a window that never moves ends it too.
  callbacks.dragStart();
  time.advance(249);
  assert.equal(activities.dragging(), true);
  time.advance(1);
  await flush();
  assert.equal(activities.dragging(), false);
});

// The click-through poll with a decision that records its points and answers `near`.
function pollSetup() {
  const time = fakeTime(0);
  const state = { near: true, hidden: false, points: [] };
  const poll = createClickThroughPoll({
    decide: async (point) => {
      state.points.push(point);
      return state.near;
    },
    timers: time.timers,
    hidden: () => state.hidden,
  });
  // Poll intervals one at a time: each poll plans the next once its decision has answered.
  const step = async (ms) => {
    for (let left = ms; left > 0; left -= CLICK_THROUGH_POLL_MS) {
      time.advance(Math.min(left, CLICK_THROUGH_POLL_MS));
      await flush();
    }
  };
  return { poll, state, step };
}

test('the click-through poll reads the pointer all the time until it is reported, then decides from the reports, only near the window', async () => {
  const { poll, state, step } = pollSetup();
  poll.start();
  state.near = false;
  // No report yet: a pointer far away is still polled for.
  await step(CLICK_THROUGH_POLL_MS * 3);
  assert.deepEqual(state.points, [null, null, null]);

  // The first report comes with a poll due: that poll decides from it, and far away nothing
  // follows.
  poll.pointerMoved({ x: 5, y: 6 });
  await step(CLICK_THROUGH_POLL_MS * 3);
  assert.deepEqual(state.points.slice(3), [{ x: 5, y: 6 }]);
  await step(CLICK_THROUGH_POLL_MS * 20);
  assert.equal(state.points.length, 4, 'a pointer lying still away from the window wakes nothing');
  // A report with no poll due decides at once from its point.
  poll.pointerMoved({ x: 5, y: 6 });
  await flush();
  assert.deepEqual(state.points.slice(4), [{ x: 5, y: 6 }]);
  await step(CLICK_THROUGH_POLL_MS * 3);
  const stopped = state.points.length;
  assert.equal(stopped, 5);

  // The pointer comes near: polls every interval, from the point last reported, until it is far
  // again.
  state.near = true;
  poll.pointerMoved({ x: 300, y: 200 });
  await flush();
  await step(CLICK_THROUGH_POLL_MS * 2);
  poll.pointerMoved({ x: 310, y: 204 });
  await step(CLICK_THROUGH_POLL_MS * 2);
  const near = [{ x: 300, y: 200 }, { x: 300, y: 200 }, { x: 300, y: 200 }, { x: 310, y: 204 }, { x: 310, y: 204 }];
  assert.deepEqual(state.points.slice(stopped), near);
  state.near = false;
  await step(CLICK_THROUGH_POLL_MS * 4);
  assert.equal(state.points.length, stopped + 6);

  // A window that moved (or a pointer that left the page) is looked at again.
  poll.recheck();
  await step(CLICK_THROUGH_POLL_MS * 4);
  assert.equal(state.points.length, stopped + 7);
  assert.deepEqual(state.points.at(-1), { x: 310, y: 204 });
});

test('the click-through poll slows while a reported pointer lies still near the window, and a move speeds it up at once', async () => {
  const { poll, state, step } = pollSetup();
  const fast = Math.ceil(CLICK_THROUGH_REST_AFTER_MS / CLICK_THROUGH_POLL_MS);
  poll.pointerMoved({ x: 300, y: 200 });
  await flush();
  await step(CLICK_THROUGH_POLL_MS * fast);
  assert.equal(state.points.length, 1 + fast, 'at the full rate until the pointer has lain still');
  // Then one poll for each slow interval.
  await step(CLICK_THROUGH_REST_POLL_MS * 4);
  const slowed = state.points.length;
  assert.ok(slowed - (1 + fast) <= 5 && slowed - (1 + fast) >= 3, `${slowed - 1 - fast} slow polls`);
  // A move decides at once, with a slow poll due, and the full rate comes back.
  poll.pointerMoved({ x: 320, y: 210 });
  await flush();
  assert.deepEqual(state.points.at(-1), { x: 320, y: 210 });
  const moved = state.points.length;
  await step(CLICK_THROUGH_POLL_MS * 4);
  assert.equal(state.points.length, moved + 4);
  // A window that moves under a still pointer is polled at the full rate too.
  await step(CLICK_THROUGH_REST_AFTER_MS + CLICK_THROUGH_REST_POLL_MS * 2);
  poll.recheck();
  const rechecked = state.points.length;
  await step(CLICK_THROUGH_POLL_MS * 4);
  assert.ok(state.points.length - rechecked >= 3, `${state.points.length - rechecked} polls after the window moved`);
});

test('the click-through poll stops while the page is hidden and looks again when it is shown', async () => {
  const { poll, state, step } = pollSetup();
  poll.start();
  await step(CLICK_THROUGH_POLL_MS);
  assert.equal(state.points.length, 1);
  state.hidden = true;
  poll.visibilityChanged();
  poll.pointerMoved({ x: 1, y: 2 });
  poll.recheck();
  await step(CLICK_THROUGH_POLL_MS * 10);
  assert.equal(state.points.length, 1, 'nothing while hidden');
  state.hidden = false;
  poll.visibilityChanged();
  await step(CLICK_THROUGH_POLL_MS);
  assert.equal(state.points.length, 2);
});
