import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  clickShape, confirmHostMiss, createRecogniser, createStroke, createTease, decideClickThrough, hitsShownPet, kickDirection,
  moveStopsWalk, NEAR_MARGIN, pointerNear, step, strokeMove, teaseMove, userWasActive, PET_AREA_SLACK, petInputArea,
} from '../src/pet/gesture_rules.js';
import { spinChoice } from '../src/pet/actions.js';

// Runs [time, event] pairs through the recogniser; the pat timer fires when a 'patTimer' event is
// listed, as the page's timer would. Returns the gestures called, with their times.
function gestures(events) {
  let state = createRecogniser();
  const called = [];
  for (const [at, event] of events) {
    const result = step(state, event, at);
    state = result.state;
    for (const effect of result.effects) if (effect.gesture) called.push([at, effect.gesture]);
  }
  return called;
}
const press = (x = 100, y = 100, inBox = false) => ({ type: 'press', x, y, inBox });
const move = (x, y = 100) => ({ type: 'move', x, y });
const release = (x = 10, y = 20) => ({ type: 'release', x, y });
const patTimer = { type: 'patTimer' };

test('a press held for the pat hold is a pat; releasing or moving 7 pixels afterwards adds nothing', () => {
  assert.deepEqual(gestures([[0, press()], [500, patTimer], [600, move(107)], [700, release()]]), [[500, 'pat']]);
});

test('a press that moves more than 6 pixels before the pat hold is a drag and nothing else', () => {
  let state = step(createRecogniser(), press(), 0).state;
  const small = step(state, move(106), 100);
  assert.deepEqual(small.effects, []);
  const drag = step(small.state, move(107), 200);
  assert.deepEqual(drag.effects, [{ timer: 'cancel' }, { gesture: 'dragStart' }]);
  state = drag.state;
  // The pat timer, if it still fired, and the release change nothing.
  assert.deepEqual(step(state, patTimer, 500).effects, []);
  assert.deepEqual(step(state, release(), 600).effects, [{ timer: 'cancel' }]);
  assert.deepEqual(gestures([[0, press()], [10, move(100, 93)], [500, patTimer], [600, release()]]), [[10, 'dragStart']]);
});

test('clicks: a poke with the release point, a double click within 300 ms, then a poke again', () => {
  const click = (at) => [[at, press()], [at + 50, release(12, 34)]];
  const first = step(step(createRecogniser(), press(), 0).state, release(12, 34), 50);
  assert.deepEqual(first.effects, [{ timer: 'cancel' }, { gesture: 'poke', x: 12, y: 34 }]);
  assert.deepEqual(gestures([...click(0), ...click(250), ...click(500)]), [[50, 'poke'], [300, 'doubleClick'], [550, 'poke']]);
  // 300 ms after the last click is a new poke.
  assert.deepEqual(gestures([...click(0), ...click(300)]), [[50, 'poke'], [350, 'poke']]);
});

test('presses inside the boxes and cancelled presses are no gesture', () => {
  assert.deepEqual(gestures([[0, press(100, 100, true)], [500, patTimer], [600, move(130)], [700, release()]]), []);
  assert.deepEqual(gestures([[0, press()], [100, { type: 'cancel' }], [500, patTimer], [600, release()]]), []);
});

test('a kick needs a foot and an idle pet that can roam', () => {
  const idle = { actionBusy: false, edgePeeking: false, windowPerched: false, walking: false, canRoam: true };
  const cases = [
    [-1, idle, -1],
    [1, idle, 1],
    [0, idle, 0],
    [null, idle, 0],
    [1, { ...idle, walking: true }, 0],
    [1, { ...idle, actionBusy: true }, 0],
    [-1, { ...idle, edgePeeking: true }, 0],
    [-1, { ...idle, windowPerched: true }, 0],
    [1, { ...idle, canRoam: false }, 0],
  ];
  for (const [foot, pet, expected] of cases) assert.equal(kickDirection(foot, pet), expected, JSON.stringify([foot, pet]));
});

test('the double click spins "spin2" half of the time, only when that clip exists', () => {
  assert.equal(spinChoice(['idle', 'spin2'], () => 0.49), 'spin2');
  assert.equal(spinChoice(['idle', 'spin2'], () => 0.5), 'spin');
  assert.equal(spinChoice(['idle'], () => { throw new Error('no draw without the clip'); }), 'spin');
});

test('a pointer move stops a walk the pet took by itself, but not its way out of hiding', () => {
  const cases = [
    [{ walking: true, walkForced: false, hideState: null }, true],
    [{ walking: true, walkForced: true, hideState: null }, false],
    [{ walking: false, walkForced: false, hideState: null }, false],
    // Sneaking off is a walk like any other.
    [{ walking: true, walkForced: false, hideState: 'going' }, true],
    // The move that found the pet hidden has just made it peek out.
    [{ walking: true, walkForced: false, hideState: 'peeking' }, false],
    [{ walking: true, walkForced: false, hideState: 'exiting' }, false],
  ];
  for (const [page, stops] of cases) assert.equal(moveStopsWalk(page), stops, JSON.stringify(page));
});

// Feeds x positions at times; returns the times at which the pet was teased.
function teases(moves, flags) {
  let state = createTease();
  const at = [];
  for (const [time, x] of moves) {
    const result = teaseMove(state, x, time, flags);
    state = result.state;
    if (result.tease) at.push(time);
  }
  return at;
}

test('four reversals within 1500 ms tease the face, then not again for 10 s', () => {
  // Right, left, right, left, right: four reversals at 100..400 ms.
  const sweep = (start) => [0, 20, 0, 20, 0, 20].map((x, i) => [start + i * 100, x]);
  assert.deepEqual(teases(sweep(0)), [500]);
  // During the cooldown sweeping does nothing; after it, four fresh reversals tease again.
  assert.deepEqual(teases([...sweep(0), ...sweep(1000), ...sweep(10600)]), [500, 10900]);
  // Reversals spread wider than 1500 ms never add up to four.
  assert.deepEqual(teases([0, 20, 0, 20, 0, 20].map((x, i) => [i * 600, x])), []);
  // Moves under 3 pixels are no direction at all.
  assert.deepEqual(teases([0, 2, 0, 2, 0, 2, 0, 2].map((x, i) => [i * 50, x])), []);
  assert.deepEqual(teases(sweep(0), { walking: true }), []);
  assert.deepEqual(teases(sweep(0), { chatBusy: true }), []);
});

test('stroking a sad pet records a pat at most every 650 ms and hints at most every 4500 ms', () => {
  let state = createStroke();
  const seen = [];
  for (const time of [0, 300, 650, 4500, 4600, 5300]) {
    const result = strokeMove(state, time, { sad: true, chatBusy: false });
    state = result.state;
    seen.push([time, result.stroke, result.hint]);
  }
  assert.deepEqual(seen, [[0, true, true], [300, false, false], [650, true, false], [4500, true, false], [4600, false, false], [5300, true, true]]);
  for (const flags of [{ sad: false, chatBusy: false }, { sad: true, chatBusy: true }])
    assert.equal(strokeMove(createStroke(), 0, flags).stroke, false);
});

test('user activity: one key press does not count, two key presses or one click do', () => {
  const cases = [
    [null, [5, 5], false],
    [[5, 5], [6, 5], false],
    [[5, 5], [7, 5], true],
    [[5, 5], [5, 6], true],
    [[5, 5], [5, 5], false],
  ];
  for (const [previous, sample, expected] of cases) assert.equal(userWasActive(previous, sample), expected, JSON.stringify([previous, sample]));
});

test('click-through: the window takes the mouse over the boxes and the pet, lets clicks through elsewhere', () => {
  // A 360 x 250 page at (200, 100) physical pixels; the render host spans y 58..198.
  const base = {
    dragging: false, boxOpen: false, outer: { x: 200, y: 100 }, scaleFactor: 1, width: 360, height: 250,
    zoneAt: (x, y) => (y > 220 ? 'box' : y >= 58 && y <= 198 ? 'host' : null),
    hitTest: (x) => x > 150,
  };
  const at = (x, y) => ({ x, y });
  const cases = [
    ['over the pet\'s pixels', { point: at(400, 200) }, false],
    ['over the host but transparent', { point: at(300, 200) }, true],
    ['over the host, a renderer without a hit test', { point: at(300, 200), hitTest: null }, false],
    ['over a box', { point: at(300, 330) }, false],
    ['over nothing of the page', { point: at(400, 120) }, true],
    ['outside the page', { point: at(100, 200) }, true],
    ['on the page\'s far corner', { point: at(560, 350), zoneAt: () => 'host', hitTest: () => true }, false],
    ['no cursor', { point: null }, false],
    ['no window position', { point: at(400, 200), outer: null }, false],
    ['while dragged', { point: at(300, 200), dragging: true }, false],
    ['while a box is open', { point: at(300, 200), boxOpen: true }, false],
    // Scale 2: the window's physical position halves into points, so (300, 200) is page (200, 150).
    ['scaled: over the pet', { point: at(300, 200), outer: { x: 200, y: 100 }, scaleFactor: 2, hitTest: (x, y) => x === 200 && y === 150 }, false],
  ];
  for (const [name, input, ignore] of cases) assert.equal(decideClickThrough({ ...base, ...input }), ignore, name);
});

test('the pointer finds Bibo in any renderer on screen: the dog still shown while the clip pet loads takes the mouse', () => {
  const hits = (answer) => ({ hitTest: () => answer });
  const cases = [
    ['the current one hits', [hits(true)], true],
    ['the current one misses', [hits(false)], false],
    ['the clip pet has no picture yet, the dog it replaces is hit', [hits(false), hits(true)], true],
    ['neither', [hits(false), hits(false)], false],
    ['a renderer without a test of its own', [{}], true],
    ['an answer that is no yes', [hits(undefined)], false],
    ['nothing mounted', [], true],
  ];
  for (const [name, renderers, hit] of cases) assert.equal(hitsShownPet(renderers, 10, 10), hit, name);
});

test('a walking pet takes clicks over its box and a margin, in whole points within the page', () => {
  const page = { width: 360, height: 250 };
  const m = PET_AREA_SLACK;
  const cases = [
    ['inside', { left: 100.4, top: 60.6, right: 200.2, bottom: 180.9 }, { x: 100 - m, y: 60 - m, width: 201 - 100 + 2 * m, height: 181 - 60 + 2 * m }],
    ['cut at the page', { left: 5, top: 2, right: 400, bottom: 300 }, { x: 0, y: 0, width: 360, height: 250 }],
    ['outside the page', { left: 500, top: 10, right: 600, bottom: 100 }, null],
    ['no box', null, null],
  ];
  for (const [name, rect, area] of cases) assert.deepEqual(petInputArea(rect, page), area, name);
});

test("letting clicks through, the window still takes them over the pet's box unless the pointer is in it", () => {
  const area = { x: 100, y: 50, width: 160, height: 150 };
  const cases = [
    ['the window takes the mouse', { ignore: false, point: { x: 5, y: 5 }, area }, 'take'],
    ['the pointer off the window', { ignore: true, point: { x: -40, y: 90 }, area }, area],
    ['the pointer on the window beside the box', { ignore: true, point: { x: 40, y: 90 }, area }, area],
    ['the pointer in a hole inside the box', { ignore: true, point: { x: 110, y: 60 }, area }, 'pass'],
    ["on the box's edge", { ignore: true, point: { x: 260, y: 200 }, area }, 'pass'],
    ['no box', { ignore: true, point: { x: 40, y: 90 }, area: null }, 'pass'],
  ];
  for (const [name, input, shape] of cases) assert.deepEqual(clickShape(input), shape, name);
});

test('the pointer counts as near the window within the margin around it', () => {
  // A 360 x 250 page at (200, 100) physical pixels.
  const base = { outer: { x: 200, y: 100 }, scaleFactor: 1, width: 360, height: 250 };
  const at = (x, y) => ({ x, y });
  const m = NEAR_MARGIN;
  const cases = [
    ['over the page', { point: at(300, 200) }, true],
    ['just inside the margin on the left', { point: at(200 - m, 200) }, true],
    ['beyond the margin on the left', { point: at(200 - m - 1, 200) }, false],
    ['beyond the margin below', { point: at(300, 350 + m + 1) }, false],
    ['beyond the margin on the right', { point: at(560 + m + 1, 200) }, false],
    ['far away', { point: at(1500, 900) }, false],
    ['no cursor', { point: null }, true],
    ['no window position', { point: at(1500, 900), outer: null }, true],
    // Scale 2: the window at (200, 100) physical is at (100, 50) in points.
    ['scaled', { point: at(100 - m, 50), scaleFactor: 2 }, true],
  ];
  for (const [name, input, near] of cases) assert.equal(pointerNear({ ...base, ...input }), near, name);
});

test('a pointer resting on the pet keeps the window through a poll or two that sees no pet', () => {
  // Each poll: [what it decided, whether the point was over the render host, sent now?].
  const polls = [
    ['take', true, true],
    // Two polls miss the pet under a resting pointer: nothing changes.
    ['through', true, false],
    ['through', true, false],
    ['take', true, true],
    // Three misses in a row: the pointer really is over a clear part of the host.
    ['through', true, false],
    ['through', true, false],
    ['through', true, true],
    ['through', true, true],
    // Off the host (a clear part of the page, or outside it), clicks pass at once.
    ['take', true, true],
    ['through', false, true],
  ];
  let misses = 0;
  polls.forEach(([decided, overHost, sent], index) => {
    const result = confirmHostMiss(misses, { ignore: decided === 'through', overHost });
    misses = result.misses;
    assert.equal(result.apply, sent, `poll ${index}`);
  });
});
