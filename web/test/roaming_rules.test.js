import assert from 'node:assert/strict';
import { test } from 'node:test';

import { spinChoice } from '../src/pet/actions.js';
import * as rules from '../src/pet/roaming_rules.js';

const ALL_CLIPS = [
  'idle', 'walk', 'walk_left', 'hop', 'hop_left', 'spin', 'spin2', 'hug_leaf', 'alert', 'wave', 'scratch',
  'cheek', 'yawn', 'peek_left', 'peek_right', 'peek_top', 'perch', 'perch_window', 'thinking', 'sneak', 'peek',
];
const monitor = (width = 1920, height = 1080, sf = 1, x = 0, y = 0) => ({
  position: { x, y },
  size: { width, height },
  scaleFactor: sf,
});
const sequence = (...values) => {
  let i = 0;
  return () => values[i++ % values.length];
};
// The page's render host: 140 px high, 58 px from the top, in a 360 px window; display scale s.
const layoutAt = (scale, sf = 1) =>
  rules.frameLayout({ windowWidth: 360 * scale * sf, sf, hostTop: 58 * scale, hostHeight: 140 * scale });

test('the idle draw waits for the level threshold, then draws 0.28 per tick and hides a quarter of those', () => {
  const cases = [
    // level, idle ms, draws, clips, want
    { level: 6, idle: 119000, draws: [0.1], want: 'none' },
    { level: 6, idle: 121000, draws: [0.1, 0.9], want: 'activity' },
    { level: 5, idle: 170000, draws: [0.1], want: 'none' },
    { level: 5, idle: 181000, draws: [0.27, 0.9], want: 'activity' },
    { level: 51, idle: 61000, draws: [0.1, 0.9], want: 'activity' },
    { level: 50, idle: 61000, draws: [0.1], want: 'none' },
    { level: 31, idle: 76000, draws: [0.28], want: 'none' },
    { level: 16, idle: 91000, draws: [0.1, 0.2], want: 'hide' },
    { level: 16, idle: 91000, draws: [0.1, 0.2], clips: ['idle', 'sneak'], want: 'activity' },
  ];
  for (const { level, idle, draws, clips = ALL_CLIPS, want } of cases) {
    const random = sequence(...draws);
    assert.equal(rules.idleDraw({ now: idle, lastInteractionAt: 0, level, clips, random }), want, `level ${level} after ${idle} ms`);
  }
  assert.deepEqual([1, 6, 16, 31, 51].map(rules.idleThresholdMs), [180000, 120000, 90000, 75000, 60000]);
});

test('idle activities are drawn by weight among those whose clips the pet has', () => {
  const all = rules.idleCandidates(ALL_CLIPS);
  assert.equal(all.reduce((sum, c) => sum + c.weight, 0), 149);
  const cases = [
    { u: 0, want: 'patrol' },
    { u: 44 / 149, want: 'patrol' },
    { u: 44.5 / 149, want: 'spin' },
    { u: 127.5 / 149, want: 'window_perch' },
    { u: 137 / 149, want: 'window_perch' },
    { u: 1, want: 'thinking' },
  ];
  for (const { u, want } of cases) assert.equal(rules.pickWeighted(all, u).name, want, `u ${u}`);
  // Only walking and the window perch (either perch clip will do) are left without the others.
  assert.deepEqual(rules.idleCandidates(['idle', 'perch_window']).map((c) => c.name), ['patrol', 'window_perch']);
  assert.equal(rules.pickWeighted(rules.idleCandidates(['idle', 'perch_window']), 0.9).name, 'window_perch');
  assert.equal(spinChoice(['spin'], sequence(0.1)), 'spin');
  assert.deepEqual([0.4, 0.6].map((r) => spinChoice(['spin', 'spin2'], sequence(r))), ['spin2', 'spin']);
});

test('a patrol walks to an end, or to a random point that is far enough away', () => {
  const range = rules.patrolRange(monitor(1920), 360);
  assert.deepEqual(range, { low: 24, high: 1536 });
  assert.equal(rules.patrolRange(monitor(400), 360), null);
  const cases = [
    { x: 800, direction: 1, random: 0.5, want: { target: 1536, direction: 1 } },
    { x: 800, direction: -1, random: 0.5, want: { target: 24, direction: -1 } },
    // 200 px to the right of a window left of the middle: the far (right) end.
    { x: 524, direction: 0, random: 500 / 1512, want: { target: 1536, direction: 1 } },
    // Within 280 px of a window right of the middle: the left end.
    { x: 1200, direction: 0, random: 1000 / 1512, want: { target: 24, direction: -1 } },
    // 300 px away is kept.
    { x: 524, direction: 0, random: 800 / 1512, want: { target: 824, direction: 1 } },
  ];
  for (const { x, direction, random, want } of cases) {
    const got = rules.patrolTarget(range, x, direction, () => random);
    assert.equal(Math.round(got.target), want.target, `x ${x} dir ${direction}`);
    assert.equal(got.direction, want.direction, `x ${x} dir ${direction}`);
  }
  assert.equal(rules.gaitFor(0.75, ALL_CLIPS), 'hop');
  assert.equal(rules.gaitFor(0.74, ALL_CLIPS), 'walk');
  assert.equal(rules.gaitFor(0.9, ['walk']), 'walk');
});

test('an unforced walk stops near the pointer while the user types; a forced one walks on', () => {
  // The window's centre is (x + 180, y + 137.5); at sf 2 the reach is 300 × 440.
  const win = { x: 1000, y: 800, width: 360, height: 250 };
  const cases = [
    { cursor: [1180 + 150, 937.5 + 220], sf: 1, forced: false, active: true, want: true },
    { cursor: [1180 + 151, 937.5], sf: 1, forced: false, active: true, want: false },
    { cursor: [1180, 937.5 - 221], sf: 1, forced: false, active: true, want: false },
    { cursor: [1180, 937.5], sf: 1, forced: true, active: true, want: false },
    { cursor: [1180, 937.5], sf: 1, forced: false, active: false, want: false },
    { cursor: null, sf: 1, forced: false, active: true, want: false },
    // Points × 2 = (1450, 900): 270 px across, 37.5 down — within 300 × 440.
    { cursor: [725, 450], sf: 2, forced: false, active: true, want: true },
  ];
  for (const { cursor, sf, forced, active, want } of cases) {
    assert.equal(rules.walkStopsNearPointer({ forced, userActive: active, cursor, win, sf }), want, JSON.stringify({ cursor, sf, forced, active }));
  }
});

test('a window is perched on only when wide enough and with its top well inside the monitor', () => {
  const pet = { width: 360 };
  const layout = layoutAt(1);
  const at = (front, m = 0.5, sf = 1, mon = monitor()) => rules.perchTarget({ front, sf, monitor: mon, pet, layout, m });
  const front = (w, y = 300, x = 400) => ({ x, y, w, h: 400, owner: 'xterm' });
  assert.equal(at(front(200)), null, '200 points is narrower than 0.7 × 360');
  assert.equal(at(front(251)), null);
  assert.equal(at(front(100), 0.5, 2, monitor(3840, 2160, 2)), null, 'sf 2: 200 px against a 720 px pet');
  assert.equal(at(front(600, 3)), null, 'top too close to the monitor top');
  assert.equal(at(front(600, 1021)), null, 'top less than 60 px above the bottom');
  // Feet at 58 + 595/620 · 140 = 192.35 below the window top, 4 px into the window.
  assert.deepEqual(at(front(600)), { x: 520, y: 300 - 192 + 4, window: { left: 400, top: 300, width: 600, height: 400, owner: 'xterm' } });
  // Kept within 30 px beyond the window's ends and then within the monitor.
  assert.equal(at(front(300, 300, 400), 0.22).x, 400 - 30);
  assert.equal(at(front(600, 300, 1500), 0.78).x, 1920 - 360);
  // At display scale 1.8 the feet stand 1.8 times as far down the window.
  const big = rules.perchTarget({ front: front(600), sf: 1, monitor: monitor(), pet: { width: 648 }, layout: layoutAt(1.8), m: 0.5 });
  assert.equal(big.y, 300 - Math.round(1.8 * (58 + (595 / 620) * 140)) + 4);
});

test('a perch ends when its window moves more than 8 px, changes owner, goes away or after 16 s', () => {
  const perched = { left: 400, top: 300, owner: 'xterm' };
  const cases = [
    { front: { x: 408, y: 292, w: 600, h: 400, owner: 'xterm' }, sf: 1, ms: 1000, want: false },
    { front: { x: 409, y: 300, w: 600, h: 400, owner: 'xterm' }, sf: 1, ms: 1000, want: true },
    { front: { x: 400, y: 291, w: 600, h: 400, owner: 'xterm' }, sf: 1, ms: 1000, want: true },
    { front: { x: 400, y: 300, w: 600, h: 400, owner: 'Gimp' }, sf: 1, ms: 1000, want: true },
    { front: null, sf: 1, ms: 1000, want: true },
    { front: { x: 400, y: 300, w: 600, h: 400, owner: 'xterm' }, sf: 1, ms: 16001, want: true },
    // Points × sf: 204.5 × 2 = 409.
    { front: { x: 204.5, y: 150, w: 300, h: 200, owner: 'xterm' }, sf: 2, ms: 1000, want: true },
    { front: { x: 204, y: 150, w: 300, h: 200, owner: 'xterm' }, sf: 2, ms: 1000, want: false },
  ];
  for (const { front, sf, ms, want } of cases) {
    assert.equal(rules.perchShouldEnd({ front, perched, sf, elapsedMs: ms }), want, JSON.stringify({ front, sf, ms }));
  }
  const rect = { left: 400, top: 300, width: 600 };
  assert.equal(rules.peekShouldEnd({ front: { x: 400, y: 300, w: 609, owner: 'a' }, owner: 'a', rect, sf: 1, elapsedMs: 0 }), true);
  assert.equal(rules.peekShouldEnd({ front: { x: 408, y: 300, w: 600, owner: 'a' }, owner: 'a', rect, sf: 1, elapsedMs: 0 }), false);
  assert.equal(rules.peekShouldEnd({ front: null, owner: null, rect, sf: 1, elapsedMs: 13999 }), false);
  assert.equal(rules.peekShouldEnd({ front: null, owner: null, rect, sf: 1, elapsedMs: 14001 }), true);
});

test('the character box follows the render host, the display scale and the scale factor', () => {
  const box = rules.charBox('peek_left', layoutAt(1));
  // fx = (360 − 140) / 2 = 110; the box begins 63/620 of the frame into it.
  assert.ok(Math.abs(box.left - (110 + (63 / 620) * 140)) < 1e-9);
  assert.ok(Math.abs(box.bottom - (58 + (532 / 620) * 140)) < 1e-9);
  for (const clip of Object.keys(rules.peekCropTable)) {
    const small = rules.charBox(clip, layoutAt(1));
    const big = rules.charBox(clip, layoutAt(1.8, 2));
    for (const key of ['left', 'right', 'top', 'bottom', 'kx', 'ky', 'width', 'height']) {
      assert.ok(Math.abs(big[key] - 1.8 * small[key]) < 1e-9, `${clip} ${key}`);
    }
  }
});

test('edge peeks stand at the rectangle edge and retreat by the box and 14 px', () => {
  const layout = layoutAt(1);
  const rect = { left: 400, top: 300, width: 600, height: 400 };
  const left = rules.charBox('peek_left', layout);
  const right = rules.charBox('peek_right', layout);
  const top = rules.charBox('peek_top', layout);
  const half = () => 0.5;
  assert.deepEqual(rules.peekPlacement({ clip: 'peek_left', rect, box: left, sf: 1, random: half }), {
    x: Math.round(400 - left.left),
    y: Math.round(300 + 400 * 0.3 - left.ky),
    retreat: { dx: -Math.round(left.width + 14), dy: 0 },
  });
  assert.deepEqual(rules.peekPlacement({ clip: 'peek_right', rect, box: right, sf: 2, random: half }), {
    x: Math.round(1000 - right.right * 2),
    y: Math.round(300 + 400 * 0.3 - right.ky * 2),
    retreat: { dx: Math.round((right.width + 14) * 2), dy: 0 },
  });
  assert.deepEqual(rules.peekPlacement({ clip: 'peek_top', rect, box: top, sf: 1, random: half }), {
    x: Math.round(400 + 600 * 0.5 - top.kx),
    y: Math.round(300 - top.bottom + 8),
    retreat: { dx: 0, dy: -Math.round(top.height + 14) },
  });
  const size = { width: 360, height: 250 };
  const outside = (x, y) => rules.peekOutsideMonitor({ place: { x, y }, windowSize: size, monitor: monitor(), layout, sf: 1 });
  assert.equal(outside(-160, 500), false);
  assert.equal(outside(-161, 500), true);
  assert.equal(outside(1920 - 360 + 161, 500), true);
  assert.equal(outside(800, -161), true);
  assert.equal(outside(800, 1080 - 249), true);
  assert.equal(outside(800, 1080 - 250), false);
});

test('a dropped pet snaps to the nearest edge within 100 px, the first listed among equals', () => {
  const mon = monitor();
  const front = { x: 80, y: 200, w: 800, h: 600, owner: 'xterm' };
  const cases = [
    // 60 px from the screen's left edge, 80 px from the window's left edge: the screen.
    { character: { left: 60, right: 300, bottom: 900 }, front: { ...front, x: 140 }, want: ['left', null] },
    { character: { left: 160, right: 400, bottom: 900 }, front, want: ['left', 'xterm'] },
    // Equally near the screen's left edge and the window's: the screen comes first.
    { character: { left: 40, right: 300, bottom: 900 }, front, want: ['left', null] },
    { character: { left: 450, right: 700, bottom: 230 }, front, want: ['top', 'xterm'] },
    { character: { left: 1500, right: 1850, bottom: 900 }, front, want: ['right', null] },
    { character: { left: 450, right: 700, bottom: 900 }, front, want: null },
    { character: { left: 450, right: 700, bottom: 230 }, front: null, want: null },
  ];
  for (const { character, front: f, want } of cases) {
    const got = rules.snapChoice({ clips: ALL_CLIPS, character, monitor: mon, front: f, sf: 1 });
    assert.deepEqual(got && [got.edge, got.owner], want, JSON.stringify(character));
  }
  assert.equal(rules.snapChoice({ clips: ['peek_right'], character: { left: 10, right: 300, bottom: 900 }, monitor: mon, front, sf: 1 }), null);
  // At sf 2 the reach is 200 px.
  assert.equal(rules.snapChoice({ clips: ALL_CLIPS, character: { left: 150, right: 400, bottom: 900 }, monitor: monitor(3840, 2160, 2), front: null, sf: 2 }).edge, 'left');

  const box = rules.charBox('peek_top', layoutAt(1));
  const choice = rules.snapChoice({ clips: ALL_CLIPS, character: { left: 450, right: 700, bottom: 230 }, monitor: mon, front, sf: 1 });
  const snapped = rules.snapPlacement({ choice, box, sf: 1, win: { x: 5, y: 40, width: 360 }, monitor: mon });
  assert.deepEqual(snapped.place, { x: Math.round(5 + 180 - box.kx), y: Math.round(200 - box.bottom + 8) });
  assert.deepEqual(snapped.floor, { x: 10, y: 40 });
});

test('hiding goes just off the right edge and comes back 24 px inside it', () => {
  assert.equal(rules.hideTarget(monitor(), 1000, 1), 1800);
  assert.equal(rules.hideTarget(monitor(), 1601, 1), null);
  assert.equal(rules.hideTarget(monitor(3840, 2160, 2), 3200, 2), 3600);
  assert.equal(rules.hideTarget(monitor(3840, 2160, 2), 3201, 2), null);
  // At display scale 1.8 the body begins 216 logical pixels into the window.
  assert.equal(rules.hideTarget(monitor(), 1000, 1, 216), 1704);
  assert.equal(rules.hideTarget(monitor(3840, 2160, 2), 3000, 2, 216), 3408);
  assert.equal(rules.leaveHidingTarget(monitor(), 360, 1), 1536);
  assert.equal(rules.peekOutTarget(1800, 2), 1500);
});

test('the hiding states move on by their events only, and every interruption ends them', () => {
  const cases = [
    [null, 'sneak', 'going'],
    [null, 'interrupt', null],
    ['going', 'arrived', 'hidden'],
    ['going', 'stepTimeout', null],
    ['going', 'failed', null],
    ['going', 'stopped', null],
    ['going', 'interrupt', null],
    ['going', 'pointer', 'going'],
    ['hidden', 'pointer', 'peeking'],
    ['hidden', 'interrupt', 'exiting'],
    ['hidden', 'leave', 'exiting'],
    ['peeking', 'pointer', 'peeking'],
    ['peeking', 'interrupt', 'exiting'],
    ['peeking', 'leave', 'exiting'],
    ['exiting', 'interrupt', 'exiting'],
    ['exiting', 'done', null],
  ];
  for (const [from, event, to] of cases) assert.equal(rules.hideTransition(from, event), to, `${from} + ${event}`);
});
