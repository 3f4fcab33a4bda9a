import assert from 'node:assert/strict';
import { test } from 'node:test';

import { installOnScreen } from '../src/pet/on_screen.js';
import { createPageState } from '../src/pet/page_state.js';
import { installRoaming } from '../src/pet/roaming.js';
import { createWindowMotion } from '../src/pet/window_motion.js';
import { fakeDeskTime as fakeTime } from './fake_desk_time.js';

const CLIPS = ['idle', 'walk', 'walk_left', 'perch', 'perch_window', 'peek_left', 'peek_right', 'sneak', 'peek'];
const MONITOR = { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 };

// A clip renderer that records what it was told; the test says when a walk's step begins. A walk
// clip stopped early plays on for `outroMs` of `clock` (set by setup), refusing the perch poses.
function clipRenderer({ refusePerch = 0, outroMs = 0 } = {}) {
  const told = [];
  let onStep = null;
  let refusals = refusePerch;
  let outroEnds = -Infinity;
  return {
    told,
    clock: null,
    posed: null,
    walking: false,
    canRoam() {
      return !this.walking;
    },
    startWalk(direction, ready, gait) {
      told.push(['startWalk', direction, gait]);
      this.walking = true;
      onStep = ready;
      return true;
    },
    stopWalk() {
      told.push(['stopWalk']);
      if (this.walking && outroMs > 0) outroEnds = this.clock.now() + outroMs;
      this.walking = false;
    },
    beginStep() {
      const ready = onStep;
      onStep = null;
      ready?.();
    },
    act(action) {
      told.push(['act', action]);
      if (action === 'perch_window' && refusals > 0) {
        refusals -= 1;
        return false;
      }
      if (action === 'perch_window' && this.clock.now() < outroEnds) return false;
      if (action === 'perch_window') this.posed = action;
      return true;
    },
    playHide(clip, sustain) {
      told.push(['playHide', clip, Boolean(sustain)]);
      return true;
    },
  };
}

// The render host and the window at display scale 1 and 1.8 (the page scaled from its top left).
const SCALE_1 = { host: { left: 0, top: 58, width: 360, height: 140 }, size: { width: 360, height: 250 } };
const SCALE_18 = { host: { left: 0, top: 58 * 1.8, width: 648, height: 252 }, size: { width: 648, height: 450 } };

function setup({ at = { x: 1000, y: 830 }, renderer = clipRenderer(), front = null, display = SCALE_1, doc = undefined } = {}) {
  const time = fakeTime();
  const host = { current: renderer };
  renderer.clock = time.clock;
  const page = createPageState({ clock: time.clock, rendererHost: host, random: () => 0.5 });
  page.clipNames = CLIPS;
  const desk = { position: { ...at }, failMoves: false, failReads: false, cursor: [-1, -1], front };
  const win = {
    outerPosition: async () => {
      if (desk.failReads) throw new Error('the window is gone');
      return { ...desk.position };
    },
    outerSize: async () => ({ ...display.size }),
    setPosition: async ({ x, y }) => {
      if (desk.failMoves) throw new Error('the window is gone');
      desk.position = { x, y };
    },
  };
  const motion = createWindowMotion({ win, now: time.clock.now, timers: time.timers, nextFrame: (f) => time.timers.setTimeout(f, 16) });
  const invoke = async (name) => {
    if (name === 'recall_memory') return null;
    if (name === 'cursor_point') return desk.cursor;
    if (name === 'frontmost_window') return desk.front;
    throw new Error(`unexpected ${name}`);
  };
  const runner = installRoaming({
    page,
    win,
    motion,
    invoke,
    currentMonitor: async () => MONITOR,
    hostElement: { getBoundingClientRect: () => ({ ...display.host }) },
    timers: time.timers,
    log: () => {},
    doc,
  });
  const roaming = driver(runner, time);
  // The watchdog and its walk back, on the same page, when a test asks for them.
  const watchOnScreen = () => installOnScreen({
    page, win, activities: runner, bubble: { show() {} }, petHost: { getBoundingClientRect: () => ({ ...display.host }) },
    native: { invoke, currentMonitor: async () => MONITOR, primaryMonitor: async () => MONITOR, listen: () => () => {} },
    timers: time.timers,
  });
  return { time, page, desk, renderer, roaming, runner, motion, watchOnScreen, ...looks(runner) };
}

// What the idle timer or the user starts, as the machine is told it; each resolves once the
// desktop has answered.
function driver(runner, time) {
  const start = async (what) => {
    runner.send({ type: 'start', what });
    await time.settle();
  };
  return {
    sneakAway: () => start('hide'),
    perchOnWindow: () => start('perchOnWindow'),
    perchOnFloor: () => runner.send({ type: 'start', what: 'perchOnFloor' }),
    peekAtEdge: async (ordered = false) => {
      if (ordered) runner.send({ type: 'order', what: 'peek' });
      else runner.send({ type: 'start', what: 'peekAtEdge' });
      await time.settle();
    },
    patrol: async (direction, forced = false) => {
      if (forced) runner.send({ type: 'order', what: 'walk', direction: direction ?? 0 });
      else runner.send({ type: 'start', what: 'patrol' });
      await time.settle();
    },
    pickIdleActivity: () => runner.send({ type: 'start', what: 'patrol' }),
    peekOut: () => runner.send({ type: 'pointerMove', pressed: false }),
    touch: () => runner.send({ type: 'touch' }),
  };
}

// The pet's activity as the old flags named it.
function looks(runner) {
  const a = () => runner.activity;
  return {
    hideState() {
      if (a().kind !== 'hide' || a().phase === 'plan') return null;
      return a().phase === 'starting' ? 'going' : a().phase;
    },
    walking: () => runner.walking(),
    walkForced: () => a().kind === 'walk' && a().forced === true,
    windowPerched: () => a().kind === 'windowPerch' && a().phase !== 'descend',
    edgePeeking: () => a().kind === 'peek' && a().phase !== 'retreat',
    busy: () => !['idle', 'walk', 'reflex', 'talent'].includes(a().kind),
  };
}

// Sneaks off to x = 1800 (the monitor's right edge less 120).
async function hide(t) {
  await t.roaming.sneakAway();
  assert.equal(t.hideState(), 'going');
  t.renderer.beginStep();
  await t.time.advance(60000);
  assert.equal(t.hideState(), 'hidden');
  assert.equal(t.desk.position.x, 1800);
}

// Back on the screen: 24 px inside the right edge, nothing left running.
function back(t) {
  assert.equal(t.hideState(), null);
  assert.equal(t.walking(), false);
  assert.equal(t.desk.position.x, 1920 - 360 - 24);
}

test('hiding ends with the pet back on the screen, whatever interrupts or fails at each state', async (s) => {
  await s.test('going, the step never begins: given up after 8 s, the window unmoved', async () => {
    const t = setup();
    await t.roaming.sneakAway();
    await t.time.advance(7900);
    assert.equal(t.hideState(), 'going');
    await t.time.advance(200);
    assert.equal(t.hideState(), null);
    assert.equal(t.walking(), false);
    assert.deepEqual(t.desk.position, { x: 1000, y: 830 });
  });

  await s.test('going, touched on the way: stops where it is', async () => {
    const t = setup();
    await t.roaming.sneakAway();
    t.renderer.beginStep();
    await t.time.advance(1000);
    t.roaming.touch();
    const stoppedAt = t.desk.position.x;
    await t.time.advance(60000);
    assert.equal(t.hideState(), null);
    assert.equal(t.walking(), false);
    assert.ok(stoppedAt > 1000 && stoppedAt < 1800, `stopped at ${stoppedAt}`);
    assert.equal(t.desk.position.x, stoppedAt);
  });

  await s.test('going, the window cannot be moved: hiding is dropped', async () => {
    const t = setup();
    await t.roaming.sneakAway();
    t.desk.failMoves = true;
    t.renderer.beginStep();
    await t.time.advance(1000);
    assert.equal(t.hideState(), null);
    assert.equal(t.walking(), false);
  });

  await s.test('hidden, the pointer passes over the transparent strip: peeks out, then leaves', async () => {
    const t = setup();
    await hide(t);
    await t.time.advance(5000);
    assert.equal(t.hideState(), 'hidden', 'the pointer is elsewhere');
    t.desk.cursor = [1850, 900];
    await t.time.advance(300);
    assert.equal(t.hideState(), 'peeking');
    assert.deepEqual(t.renderer.told.find(([what]) => what === 'playHide'), ['playHide', 'peek', false]);
    await t.time.advance(2800);
    assert.equal(t.hideState(), 'exiting');
    await t.time.advance(20000);
    back(t);
  });

  await s.test('hidden, touched: leaves at once', async () => {
    const t = setup();
    await hide(t);
    t.roaming.touch();
    assert.equal(t.hideState(), 'exiting');
    await t.time.advance(20000);
    back(t);
    assert.deepEqual(t.renderer.told.filter(([what]) => what === 'playHide').at(-1), ['playHide', 'sneak', true]);
  });

  await s.test('peeking, touched: leaves at once and the peek-out timer does not start a second exit', async () => {
    const t = setup();
    await hide(t);
    t.roaming.peekOut();
    await t.time.advance(500);
    t.roaming.touch();
    await t.time.advance(20000);
    back(t);
    assert.equal(t.renderer.told.filter(([what, clip]) => what === 'playHide' && clip === 'sneak').length, 1);
  });

  await s.test('exiting, the walk is taken over by another: placed on the screen all the same', async () => {
    const t = setup();
    await hide(t);
    t.roaming.touch();
    await t.time.advance(500);
    t.motion.stopWalkTimer();
    await t.time.advance(100);
    back(t);
  });

  await s.test('exiting, the user orders a walk: the leave ends and the walk goes on', async () => {
    const t = setup();
    await hide(t);
    t.roaming.peekOut();
    await t.time.advance(2800 + 500);
    t.roaming.touch();
    await t.roaming.patrol(-1, true);
    await t.time.settle();
    assert.equal(t.hideState(), null);
    assert.equal(t.walking(), true);
    t.renderer.beginStep();
    await t.time.advance(29000);
    assert.equal(t.desk.position.x, 24);
    assert.equal(t.walking(), false);
  });

  await s.test('exiting, the window stalls: the state still ends within a few seconds', async () => {
    const t = setup();
    await hide(t);
    t.desk.failMoves = true;
    t.roaming.touch();
    await t.time.advance(5000);
    assert.equal(t.hideState(), null);
    assert.equal(t.walking(), false);
  });
});

test('at display scale 1.8 the hidden body is just off the right edge, not 96 px beyond it', async () => {
  const t = setup({ at: { x: 600, y: 600 }, display: SCALE_18 });
  await t.roaming.sneakAway();
  t.renderer.beginStep();
  await t.time.advance(60000);
  assert.equal(t.hideState(), 'hidden');
  // The body begins 216 logical pixels into the window.
  assert.equal(t.desk.position.x + 216, 1920);
});

test('a perched pet comes down when its window moves 9 px, and not at 8', async () => {
  const front = { x: 400, y: 400, w: 600, h: 400, owner: 'xterm' };
  // Refused twice while the walk clip plays its outro: the pose is asked again.
  const t = setup({ front, renderer: clipRenderer({ refusePerch: 2 }) });
  const perching = t.roaming.perchOnWindow();
  await t.time.settle();
  t.renderer.beginStep();
  await t.time.advance(9000);
  await perching;
  // x = 400 + 0.5 · 600 − 180; y = 400 − 192 + 4.
  assert.deepEqual(t.desk.position, { x: 520, y: 212 });
  assert.equal(t.windowPerched(), true);
  assert.equal(t.renderer.told.filter(([what, clip]) => what === 'act' && clip === 'perch_window').length, 3);

  t.desk.front = { ...front, x: 408 };
  await t.time.advance(2000);
  assert.equal(t.windowPerched(), true);
  t.desk.front = { ...front, y: 409 };
  await t.time.advance(950);
  assert.equal(t.windowPerched(), false);
  await t.time.advance(600);
  assert.deepEqual(t.desk.position, { x: 520, y: 830 });
  assert.equal(t.busy(), false);
  assert.ok(t.renderer.told.some(([what, clip]) => what === 'act' && clip === 'perch_end'));
});

test('a drag takes a perched pet where it sits: no glide down, and nothing left holding it', async (s) => {
  const front = { x: 400, y: 400, w: 600, h: 400, owner: 'xterm' };
  // Perched: x = 400 + 0.5 · 600 − 180, y = 400 − 192 + 4. On the way: the approach walk.
  const cases = [['perched', 9000, { x: 520, y: 212 }], ['walking up to the window', 300, null]];
  for (const [name, wait, perchedAt] of cases) {
    await s.test(name, async () => {
      const t = setup({ front });
          const perching = t.roaming.perchOnWindow();
      await t.time.settle();
      t.renderer.beginStep();
      await t.time.advance(wait);
      if (perchedAt) assert.deepEqual(t.desk.position, perchedAt);
      assert.equal(t.windowPerched(), true);
      const at = { ...t.desk.position };
      t.runner.send({ type: 'dragStart' });
      // The window manager's move would now carry the window; nothing of the perch moves it.
      await t.time.advance(3000);
      await perching;
      assert.deepEqual(t.desk.position, at);
      assert.equal(t.windowPerched(), false);
      assert.equal(t.runner.activity.kind, 'dragged', 'the drag alone holds the pet');
      assert.ok(!t.renderer.told.some(([what, clip]) => what === 'act' && clip === 'perch_end'));
      // The watch has stopped with it: a window that moves now ends nothing.
      t.desk.front = { ...front, y: 460 };
      await t.time.advance(2000);
      assert.deepEqual(t.desk.position, at);
    });
  }
});

test('after a short approach the perch pose waits for the whole rest of the walk clip', async () => {
  // The target is 20 px away: the walk clip, stopped just after its step began, plays on 4.5 s.
  const front = { x: 900, y: 400, w: 600, h: 400, owner: 'xterm' };
  const t = setup({ front, renderer: clipRenderer({ outroMs: 4500 }) });
  const perching = t.roaming.perchOnWindow();
  await t.time.settle();
  t.renderer.beginStep();
  await t.time.advance(9000);
  await perching;
  assert.deepEqual(t.desk.position, { x: 1020, y: 212 });
  assert.equal(t.renderer.posed, 'perch_window');
  assert.equal(t.windowPerched(), true);
});

test('a window the approach walk does not reach in its 12 s is not perched on', async (s) => {
  // Both gaits, 900 px to the spot on the window: hopping (43 px/s) stops short when its time is
  // up; walking (80 px/s) gets there just in time and perches.
  const front = { x: 880, y: 400, w: 600, h: 400, owner: 'xterm' };
  const cases = [['hopping', 0.8, false], ['walking', 0.6, true]];
  for (const [name, mood, reaches] of cases) {
    await s.test(name, async () => {
      const t = setup({ at: { x: 100, y: 830 }, front });
      t.page.clipNames = [...CLIPS, 'hop'];
      t.page.currentMood = mood;
          const perching = t.roaming.perchOnWindow();
      await t.time.settle();
      t.renderer.beginStep();
      await t.time.advance(20000);
      await perching;
      const posed = t.renderer.told.some(([what, clip]) => what === 'act' && clip === 'perch_window');
      if (reaches) {
        // x = 880 + 0.5 · 600 − 180; y = 400 − 192 + 4.
        assert.deepEqual(t.desk.position, { x: 1000, y: 212 });
        assert.equal(posed, true);
        assert.equal(t.windowPerched(), true);
        return;
      }
      assert.ok(t.desk.position.x < 1000 - 300, `stopped short at x ${t.desk.position.x}`);
      assert.equal(t.desk.position.y, 830, 'no rise beside the window');
      assert.equal(posed, false);
      assert.equal(t.windowPerched(), false);
      assert.equal(t.busy(), false);
    });
  }
});

test('a perch whose window cannot be read ends quietly, holding nothing', async () => {
  const t = setup({ front: { x: 400, y: 400, w: 600, h: 400, owner: 'xterm' } });
  t.desk.failReads = true;
  await t.roaming.perchOnWindow();
  assert.equal(t.windowPerched(), false);
  assert.equal(t.busy(), false);
});

test('a window of 200 points is never perched on: the pet walks instead', async () => {
  const t = setup({ front: { x: 400, y: 400, w: 200, h: 400, owner: 'xterm' } });
  await t.roaming.perchOnWindow();
  await t.time.settle();
  assert.equal(t.windowPerched(), false);
  assert.equal(t.walking(), true);
  assert.deepEqual(t.renderer.told[0], ['startWalk', -1, 'walk']);
});

test('a walk ordered from the open chat bar goes; an idle walk waits for the bar to close', async () => {
  const t = setup();
  t.page.ui.chatOpen = () => true;
  await t.roaming.patrol();
  assert.equal(t.walking(), false);
  await t.roaming.patrol(1, true);
  assert.equal(t.walking(), true);
  assert.equal(t.walkForced(), true);
  t.renderer.beginStep();
  await t.time.advance(10000);
  assert.equal(t.desk.position.x, 1920 - 360 - 24);
  assert.equal(t.walking(), false);
});

test('a floor perch stands up after its time, or at once when the user touches it, and holds its face', async () => {
  for (const touched of [false, true]) {
    const t = setup();
    t.roaming.perchOnFloor();
    assert.equal(t.busy(), true);
    await t.time.advance(1000);
    if (touched) t.roaming.touch();
    const ends = () => t.renderer.told.filter(([what, clip]) => what === 'act' && clip === 'perch_end').length;
    if (touched) {
      assert.equal(ends(), 1, 'stood up at the touch');
      assert.ok(t.page.expressionHold >= t.time.clock.now() + 2500 - 1, 'the face is held');
      assert.equal(t.busy(), false);
    }
    // 5000 + 0.5 · 6000 ms.
    await t.time.advance(7000);
    assert.equal(ends(), 1, `touched: ${touched}`);
    if (!touched) assert.ok(t.page.expressionHold >= t.time.clock.now() + 2500 - 1, 'the face is held');
    await t.time.advance(2500);
    assert.equal(t.busy(), false);
  }
});

test('a pet whose window is hidden starts nothing on its own, and roams again once shown', async () => {
  const doc = { visibilityState: 'hidden' };
  const t = setup({ doc });
  // Left alone long enough from the start: at level 51 after a minute.
  t.page.currentLevel = 51;
  // Every idle tick draws an outing: a sneak away first.
  t.page.random = () => 0.01;
  await t.time.advance(120000);
  assert.deepEqual(t.renderer.told, []);
  assert.deepEqual(t.desk.position, { x: 1000, y: 830 });
  doc.visibilityState = 'visible';
  await t.time.advance(20000);
  assert.ok(t.renderer.told.length > 0, 'shown again, the pet goes off');
});

test('without a current monitor nothing roams, whatever monitor was seen before', async () => {
  const t = setup();
  let monitor = MONITOR;
  const runner = installRoaming({
    page: t.page, win: { outerPosition: async () => ({ x: 1000, y: 830 }), outerSize: async () => ({ width: 360, height: 250 }), setPosition: async () => {} },
    motion: { walkEvery: async () => {}, slideTo: async () => true, glide: async () => true, stopWalkTimer() {} },
    invoke: async () => null, currentMonitor: async () => monitor, timers: t.time.timers, log: () => {},
  });
  const roaming = driver(runner, t.time);
  const seen = looks(runner);
  await roaming.patrol(1, true);
  assert.equal(seen.walking(), true, 'a monitor is known: the walk starts');
  roaming.touch();
  monitor = null;
  for (const start of [() => roaming.patrol(1, true), () => roaming.sneakAway(), () => roaming.peekAtEdge(true)]) {
    await start();
    await t.time.settle();
    assert.equal(seen.walking(), false);
    assert.equal(seen.hideState(), null);
    assert.equal(seen.edgePeeking(), false);
  }
  assert.equal(t.renderer.told.filter(([what]) => what === 'startWalk').length, 1);
});

test('a window perch right above the pet starts no walk and still perches', async () => {
  // x = 880 + 0.5 · 600 − 180 = 1000, where the pet already stands.
  const t = setup({ front: { x: 880, y: 400, w: 600, h: 400, owner: 'xterm' } });
  const perching = t.roaming.perchOnWindow();
  await t.time.advance(2000);
  await perching;
  assert.equal(t.renderer.told.filter(([what]) => what === 'startWalk').length, 0);
  assert.deepEqual(t.desk.position, { x: 1000, y: 212 });
  assert.equal(t.windowPerched(), true);
  assert.equal(t.renderer.posed, 'perch_window');
});

test('nothing roams, perches or hides while the naming box is open, nor by itself under the approval bar', async () => {
  for (const box of ['namingOpen', 'approvalOpen']) {
    const t = setup({ front: { x: 400, y: 400, w: 600, h: 400, owner: 'xterm' } });
    t.page.ui[box] = () => true;
      await t.roaming.patrol();
    await t.roaming.perchOnWindow();
    await t.roaming.sneakAway();
    await t.roaming.peekAtEdge();
    t.roaming.pickIdleActivity();
    await t.time.settle();
    assert.deepEqual(t.renderer.told, [], box);
    // A kick or a walk ordered from the chat bar goes under the approval bar, not under the name.
    await t.roaming.patrol(1, true);
    assert.equal(t.walking(), box === 'approvalOpen', box);
  }
});

test('a hidden pet that the watchdog walks back on the screen is out of hiding and roams again', async () => {
  const t = setup();
  t.watchOnScreen();
  await t.roaming.sneakAway();
  t.renderer.beginStep();
  for (let s = 0; s < 60 && t.hideState() !== 'hidden'; s += 1) await t.time.advance(500);
  assert.equal(t.hideState(), 'hidden');
  // Off the screen since it arrived: the watchdog notices, then walks it back 5 s later.
  await t.time.advance(12000);
  assert.equal(t.hideState(), null);
  assert.equal(t.walking(), false);
  assert.ok(t.desk.position.x + 240 <= 1920, `back on the screen at ${t.desk.position.x}`);
  // The pointer passing by later is no reason to peek out of a hiding place it has left.
  t.desk.cursor = [t.desk.position.x + 180, 900];
  await t.time.advance(1000);
  assert.equal(t.hideState(), null);

  // Left alone, the next idle tick that draws an activity starts a walk.
  const walksBefore = t.renderer.told.filter(([what]) => what === 'startWalk').length;
  t.page.currentLevel = 51;
  t.page.random = () => 0.99;
  await t.time.advance(60000);
  t.page.random = () => 0.27;
  await t.time.advance(15000);
  assert.equal(t.renderer.told.filter(([what]) => what === 'startWalk').length, walksBefore + 1);
  assert.equal(t.walking(), true);
});
