import assert from 'node:assert/strict';
import { test } from 'node:test';

import { installOnScreen } from '../src/pet/on_screen.js';
import { createPageState } from '../src/pet/page_state.js';
import { installRoaming } from '../src/pet/roaming.js';
import { createWindowMotion } from '../src/pet/window_motion.js';
import { fakeDeskTime } from './fake_desk_time.js';

const MONITOR = { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 };

// A clip pet as far as making way sees it: "perch" is taken only while it stands idle, "perch_end"
// lets the perch clip play out, and a wave plays for 3.4 s; it can roam only while idle.
function clipPet(timers) {
  const told = [];
  const pet = {
    told,
    cur: 'idle',
    canRoam: () => pet.cur === 'idle',
    act(action) {
      told.push(action);
      if (action === 'perch') {
        if (pet.cur !== 'idle') return false;
        pet.cur = 'perch';
      } else if (action === 'perch_end') {
        if (pet.cur === 'perch') timers.setTimeout(() => (pet.cur = 'idle'), 1200);
      } else if (action === 'wave') {
        if (pet.cur === 'idle') {
          pet.cur = 'wave';
          timers.setTimeout(() => (pet.cur = 'idle'), 3400);
        }
      }
      return true;
    },
    setEmotion() {},
    reflex() {},
  };
  return pet;
}

function setup({ doc } = {}) {
  const time = fakeDeskTime();
  const pet = clipPet(time.timers);
  const page = createPageState({ clock: time.clock, rendererHost: { current: pet }, random: () => 0.5 });
  const desk = { position: { x: 100, y: 100 }, front: { x: 0, y: 0, w: 1000, h: 800, owner: 'Editor' } };
  const win = {
    outerPosition: async () => ({ ...desk.position }),
    outerSize: async () => ({ width: 360, height: 250 }),
    setPosition: async (to) => {
      desk.position = { ...to };
    },
  };
  const motion = createWindowMotion({ win, now: time.clock.now, timers: time.timers, nextFrame: (f) => time.timers.setTimeout(f, 16) });
  const native = {
    invoke: async (name) => {
      if (name === 'frontmost_window') return desk.front;
      return null;
    },
    currentMonitor: async () => MONITOR,
    primaryMonitor: async () => MONITOR,
    listen: () => () => {},
  };
  const activities = installRoaming({
    page, win, motion, invoke: (name) => native.invoke(name), currentMonitor: async () => MONITOR, timers: time.timers, log: () => {}, doc,
  });
  const onScreen = installOnScreen({
    page,
    win,
    activities,
    bubble: { show() {} },
    petHost: { getBoundingClientRect: () => ({ left: 0, top: 58, width: 360, height: 140 }) },
    native,
    timers: time.timers,
    doc,
  });
  // What making way looks like from outside: stepped aside, and whether it is busy standing up,
  // waving or lying down again.
  const madeWay = () => activities.activity.kind === 'madeWay';
  const busy = () => madeWay() && activities.activity.phase !== 'aside';
  return { time, page, pet, desk, native, onScreen, activities, madeWay, busy };
}

// Two covering checks, the glide to the left edge, and the perch.
async function stepAside(t) {
  await t.time.advance(6000);
  assert.equal(t.madeWay(), true);
  assert.equal(t.desk.position.x, -94);
  assert.equal(t.pet.cur, 'perch');
}

test('stepped aside, the pet stands up, waves once idle and perches again when the wave is over', async () => {
  const t = setup();
  await stepAside(t);
  await t.time.advance(210000);
  assert.deepEqual(t.pet.told, ['perch'], 'no wave before 210 s');
  await t.time.advance(12000);
  assert.deepEqual(t.pet.told.slice(0, 4), ['perch', 'perch_end', 'wave', 'perch']);
  assert.equal(t.pet.cur, 'perch');
  assert.equal(t.busy(), false);
  assert.equal(t.madeWay(), true);
});

test('a hidden pet window reads nothing from the desktop and makes way again once shown', async () => {
  const doc = new EventTarget();
  const show = (state) => {
    doc.visibilityState = state;
    doc.dispatchEvent(new Event('visibilitychange'));
  };
  doc.visibilityState = 'visible';
  const t = setup({ doc });
  const asked = [];
  const invoke = t.native.invoke;
  t.native.invoke = (name) => {
    asked.push(name);
    return invoke(name);
  };
  show('hidden');
  await t.time.advance(60000);
  assert.deepEqual(asked, []);
  assert.equal(t.madeWay(), false);
  assert.equal(t.desk.position.x, 100);
  show('visible');
  await stepAside(t);
  assert.ok(asked.includes('frontmost_window'));
});

test('making way that ends during the wave leaves the pet to whatever comes next', async () => {
  const t = setup();
  await stepAside(t);
  await t.time.advance(213000);
  assert.equal(t.pet.told.at(-1), 'wave');
  assert.equal(t.busy(), true);
  t.activities.send({ type: 'touch' });
  t.desk.front = null;
  assert.equal(t.madeWay(), false);
  assert.equal(t.busy(), false);
  // Whatever comes next (a drag that touched the pet) is left alone by the wave's end.
  t.activities.send({ type: 'dragStart' });
  await t.time.advance(8000);
  assert.equal(t.activities.activity.kind, 'dragged');
  assert.equal(t.pet.told.filter((action) => action === 'perch').length, 1, 'no perch after the end');
});
