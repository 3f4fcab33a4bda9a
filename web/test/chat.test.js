import assert from 'node:assert/strict';
import { test } from 'node:test';

import { installChat } from '../src/pet/chat.js';
import { createPageState } from '../src/pet/page_state.js';
import { installRoaming } from '../src/pet/roaming.js';
import { createWindowMotion } from '../src/pet/window_motion.js';
import { fakeDeskTime } from './fake_desk_time.js';
import { fakeElement } from './fakes.js';

const MONITOR = { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 };

// The chat bar and the roaming on one page state, with a clip pet that can walk, the window at
// x 1000 of a 1920-pixel monitor and the chat bar open (it stays open after a line is sent).
function setup() {
  const time = fakeDeskTime();
  const told = [];
  const renderer = {
    walking: false,
    canRoam() {
      return !this.walking;
    },
    startWalk(direction, ready, gait) {
      told.push(['startWalk', direction, gait]);
      this.walking = true;
      return true;
    },
    stopWalk() {
      this.walking = false;
    },
    setEmotion() {},
    reflex() {},
    act(action) {
      told.push(['act', action]);
      return true;
    },
  };
  const page = createPageState({ clock: time.clock, rendererHost: { current: renderer }, random: () => 0.5 });
  page.clipNames = ['idle', 'walk', 'walk_left'];
  page.ui.chatOpen = () => true;
  const win = {
    outerPosition: async () => ({ x: 1000, y: 830 }),
    outerSize: async () => ({ width: 360, height: 250 }),
    setPosition: async () => {},
  };
  const motion = createWindowMotion({ win, now: time.clock.now, timers: time.timers, nextFrame: (f) => time.timers.setTimeout(f, 16) });
  const invoke = async (name) => {
    // No window in front: the pet peeks around the screen's edges.
    if (name === 'frontmost_window') return null;
    throw new Error(`unexpected ${name}`);
  };
  const activities = installRoaming({
    page, win, motion, invoke, currentMonitor: async () => MONITOR,
    hostElement: { getBoundingClientRect: () => ({ left: 0, top: 58, width: 360, height: 140 }) },
    timers: time.timers, log: () => {},
  });
  const chat = installChat({
    page,
    activities,
    bubble: { show() {}, setLive() {} },
    elements: { bar: fakeElement(), input: fakeElement(), gear: fakeElement() },
    root: fakeElement(),
    invoke,
    listen: () => {},
    win,
    currentMonitor: async () => MONITOR,
    primaryMonitor: async () => MONITOR,
    log: () => {},
  });
  return { time, page, told, chat, activities };
}

test('walking lines typed into the open chat bar set the pet walking', async () => {
  const cases = [
    ['往左走', -1],
    ['去右边', 1],
    // A patrol from x 1000 picks a target near the middle, too close, so it heads for the far end.
    ['出去散步', -1],
  ];
  for (const [text, direction] of cases) {
    const { time, told, chat, activities } = setup();
    await chat.sendChat(text);
    await time.settle();
    assert.deepEqual(told, [['startWalk', direction, 'walk']], text);
    assert.equal(activities.walking(), true, text);
  }
});

test('the hide-and-seek line peeks at once, with the bar open and the user typing', async () => {
  const { time, page, told, chat, activities } = setup();
  page.clipNames = ['idle', 'walk', 'peek_left', 'peek_right'];
  page.lastUserActivityAt = time.clock.now();
  page.currentLevel = 60;
  await chat.sendChat('躲猫猫');
  await time.settle();
  assert.equal(activities.activity.kind, 'peek');
  assert.ok(told.some(([what, action]) => what === 'act' && action.startsWith('peek_')), JSON.stringify(told));
});
