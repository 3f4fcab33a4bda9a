import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  anyOpaque, boxToViewport, canvasFit, clipStep, entrySeek, followLoop, footZone, hitBlock, keptAdvance, layoutUniform, loopFrameCount,
  loopCovered, loopFrameIndex, opaqueBox, spanFrame, walkClip,
} from '../src/pet/renderers/clip_timing.js';

test('a held clip jumps back to the start of its sustain just before its end, a released one runs on', () => {
  const cases = [
    // name, time, held, jumpTo
    ['walk', 5.992, true, 4.6667],
    ['walk', 5.99, true, null],
    ['walk', 7.0, true, 4.6667],
    ['walk', 5.992, false, null],
    ['sleep', 6.66, true, 4.7083],
    ['perch', 8.3, true, 6.8333],
    ['drag', 4.0, true, null],
    ['wave', 9.0, true, null],
    ['idle', 9.0, true, null],
  ];
  for (const [name, time, held, jumpTo] of cases)
    assert.equal(clipStep({ name, time, held, moved: false }).jumpTo, jumpTo, `${name} at ${time}, held ${held}`);
});

test('a walking clip announces its step once, 0.03 s before it begins; clips that stay put never do', () => {
  const cases = [
    // name, time, moved, stepReady
    ['walk', 1.71, false, false],
    ['walk', 1.72, false, true],
    ['walk', 3.0, false, true],
    ['walk', 3.0, true, false],
    ['walk_left', 2.3033, false, true],
    ['walk_left', 2.3, false, false],
    ['hop_left', 2.64, false, true],
    ['sad', 5.0, false, false],
    ['idle', 5.0, false, false],
  ];
  for (const [name, time, moved, stepReady] of cases)
    assert.equal(clipStep({ name, time, held: true, moved }).stepReady, stepReady, `${name} at ${time}, moved ${moved}`);
});

test('a clip played from its entry starts at its listed position, otherwise at the beginning', () => {
  assert.equal(entrySeek('walk', true), 1);
  assert.equal(entrySeek('drag', true), 2.6);
  assert.equal(entrySeek('face_tease', true), 0.3);
  assert.equal(entrySeek('walk', false), null);
  assert.equal(entrySeek('peek_left', true), null);
  assert.equal(entrySeek('constructor', true), null);
});

test('the walking clip follows the gait and the direction, and falls back on what the pet has', () => {
  const all = (name) => ['walk', 'walk_left', 'hop', 'hop_left'].includes(name);
  const plain = (name) => name === 'walk';
  const cases = [
    [1, 'walk', all, 'walk'],
    [-1, 'walk', all, 'walk_left'],
    [1, 'hop', all, 'hop'],
    [-1, 'hop', all, 'hop_left'],
    [-1, 'hop', plain, 'walk'],
    [1, 'sneak', all, 'walk'],
    [1, 'walk', () => false, null],
  ];
  for (const [direction, gait, has, clip] of cases) assert.equal(walkClip(direction, gait, has), clip, `${direction} ${gait}`);
});

test('the feet are in the lower 45 %: left 40 %, right 40 %, the middle and the upper part are the body', () => {
  const rect = { left: 110, top: 58, right: 250, bottom: 198 };
  const low = 58 + 140 * 0.8;
  const cases = [
    [110 + 140 * 0.3, low, -1],
    [110 + 140 * 0.5, low, 0],
    [110 + 140 * 0.7, low, 1],
    [110 + 140 * 0.1, 58 + 140 * 0.5, 0],
    [110 + 140 * 0.9, 60, 0],
    [100, low, null],
    [180, 199, null],
  ];
  for (const [x, y, foot] of cases) assert.equal(footZone(rect, x, y), foot, `${x},${y}`);
  assert.equal(footZone(null, 1, 1), null);
});

test('the canvas fills the host height with the 620-row picture, centred on the bottom edge, backing at most the video', () => {
  const cases = [
    // host, ratio → displayed, left, top, backing
    [{ hostWidth: 360, hostHeight: 140, ratio: 1 }, { width: 140, height: 140, left: 110, top: 0, backingWidth: 140, backingHeight: 140 }],
    [{ hostWidth: 360, hostHeight: 140, ratio: 2 }, { width: 140, height: 140, left: 110, top: 0, backingWidth: 280, backingHeight: 280 }],
    [{ hostWidth: 360, hostHeight: 140, ratio: 3 }, { width: 140, height: 140, left: 110, top: 0, backingWidth: 280, backingHeight: 280 }],
    [{ hostWidth: 800, hostHeight: 700, ratio: 2 }, { width: 700, height: 700, left: 50, top: 0, backingWidth: 620, backingHeight: 620 }],
    // A zoomed-out page draws fewer backing pixels; a ratio that is no ratio counts as 1.
    [{ hostWidth: 360, hostHeight: 140, ratio: 0.5 }, { width: 140, height: 140, left: 110, top: 0, backingWidth: 70, backingHeight: 70 }],
    [{ hostWidth: 360, hostHeight: 140, ratio: 0 }, { width: 140, height: 140, left: 110, top: 0, backingWidth: 140, backingHeight: 140 }],
    [{ hostWidth: 360, hostHeight: 140, ratio: NaN }, { width: 140, height: 140, left: 110, top: 0, backingWidth: 140, backingHeight: 140 }],
  ];
  for (const [host, fit] of cases)
    assert.deepEqual(canvasFit({ ...host, videoWidth: 620, videoHeight: 1248 }), fit, JSON.stringify(host));
  const [colour, alpha] = layoutUniform(1248);
  assert.equal(colour, 620 / 1248);
  assert.equal(alpha, 628 / 1248);
});

test('a hit test reads the block within 11 pixels of the point, clamped to the canvas, rows from the bottom', () => {
  const rect = { left: 110, top: 58, right: 250, bottom: 198 };
  const at = (x, y, backing = 140) => hitBlock({ rect, backingWidth: backing, backingHeight: backing, x, y });
  assert.deepEqual(at(180, 128), { x: 59, y: 58, width: 23, height: 23 });
  // 10 px left of the canvas: only the first column is inside the block.
  assert.deepEqual(at(100, 128), { x: 0, y: 58, width: 2, height: 23 });
  assert.equal(at(98.5, 128), 'miss');
  assert.equal(at(180, 210), 'miss');
  // Twice the backing pixels: a block of 22 backing pixels each way.
  assert.deepEqual(at(180, 128, 280), { x: 118, y: 117, width: 45, height: 45 });
  assert.equal(hitBlock({ rect: { left: 0, top: 0, right: 0.5, bottom: 10 }, backingWidth: 1, backingHeight: 1, x: 0, y: 0 }), 'miss');
});

test('opacity above 40 counts, and the opaque box maps back to the viewport', () => {
  assert.equal(anyOpaque(new Uint8Array([255, 255, 255, 40, 0, 0, 0, 0])), false);
  assert.equal(anyOpaque(new Uint8Array([0, 0, 0, 0, 9, 9, 9, 41])), true);
  const width = 10;
  const height = 8;
  const rgba = new Uint8Array(width * height * 4);
  for (const [x, y] of [[2, 2], [6, 4], [3, 1], [9, 7]]) rgba[(y * width + x) * 4 + 3] = 200;
  // Every second row and column: (3, 1) and (9, 7) are not looked at.
  const box = opaqueBox(rgba, width, height);
  assert.deepEqual(box, { left: 2, top: 2, right: 6, bottom: 4 });
  assert.equal(opaqueBox(new Uint8Array(width * height * 4), width, height), null);
  assert.deepEqual(boxToViewport(box, { left: 100, top: 50, right: 120, bottom: 66 }, width, height),
    { left: 104, top: 54, right: 114, bottom: 60 });
});

test('an idle frame is known by its position in the loop, and a position between two frames is not kept', () => {
  assert.equal(loopFrameCount(4), 48);
  assert.equal(loopFrameCount(4.0417), 49);
  for (const duration of [NaN, Infinity, 0, -1]) assert.equal(loopFrameCount(duration), 0, String(duration));
  const cases = [
    // time, index
    [0, 0],
    [1 / 12, 1],
    [3.9167, 47],
    [4.0, 0],
    [2.0 + 0.02, 24],
    [2.0 + 0.04, null],
    [-0.1, null],
    [NaN, null],
  ];
  for (const [time, index] of cases) assert.equal(loopFrameIndex(time, 48), index, `at ${time} s`);
  assert.equal(loopFrameIndex(1, 0), null);
});

test('the kept loop steps one frame per twelfth of a second on a fixed grid, more only when a whole frame late', () => {
  const period = 1000 / 12;
  const cases = [
    // due, now, steps, next due
    [1000, 1000, 1, 1000 + period],
    [1000, 1003, 1, 1000 + period],
    [1000, 990, 1, 1000 + period],
    [1000, 1000 + period + 1, 2, 1000 + 2 * period],
    [1000, 1000 + 10 * period + 5, 11, 1000 + 11 * period],
  ];
  for (const [due, now, steps, next] of cases) {
    const step = keptAdvance(due, now);
    assert.equal(step.steps, steps, `due ${due}, now ${now}`);
    assert.ok(Math.abs(step.due - next) < 1e-6 && step.due > now, `due ${due}, now ${now}: next ${step.due}`);
  }
});

test('a whole loop is the frames of a pass that began where the frames jumped back, ends left out or not', () => {
  const follow = (indices) => {
    let pass = null;
    const spans = [];
    for (const index of indices) {
      const followed = followLoop(pass, index, 48);
      pass = followed.pass;
      if (followed.span) spans.push(followed.span);
    }
    return spans;
  };
  const range = (lo, hi) => Array.from({ length: hi - lo + 1 }, (_, i) => lo + i);
  // The first pass may have begun anywhere: only the passes after a jump back count.
  assert.deepEqual(follow([...range(5, 47), ...range(0, 47), 0]), [{ lo: 0, hi: 47 }]);
  // An engine that drops the loop's first two and last twelve frames.
  assert.deepEqual(follow([...range(0, 35), ...range(2, 35), ...range(2, 35), 2]), [{ lo: 2, hi: 35 }, { lo: 2, hi: 35 }]);
  // Frames missed within a pass leave the span whole; a small step back is no jump.
  assert.deepEqual(follow([40, 0, 1, 4, 9, 8, 30, 47, 1]), [{ lo: 0, hi: 47 }]);
  assert.deepEqual(follow(range(0, 47)), []);
});

test('a loop plays from its kept frames once all are kept, or after a few passes with short gaps only', () => {
  // The slots of a span 1..8 as kept ('x') or left out ('.'), slot 0 first.
  const cases = [
    // kept, passes, covered
    ['.xxxxxxxx', 1, true],
    ['.xxx.xxxx', 2, false],
    ['.xxx.xxxx', 3, true],
    ['.x.x.x..x', 3, true],
    ['.xx...xxx', 9, false],
    ['..xxxxxxx', 9, false],
    ['.xxxxxxx.', 3, true],
    ['.xxxxxx..', 3, true],
  ];
  for (const [kept, passes, covered] of cases)
    assert.equal(loopCovered([...kept].map((c) => c === 'x'), { lo: 1, hi: 8 }, passes), covered, `${kept} after ${passes}`);
});

test('the kept loop steps through its span and wraps within it', () => {
  const cases = [
    // shown, steps, span, frame
    [-1, 1, { lo: 0, hi: 47 }, 0],
    [47, 1, { lo: 0, hi: 47 }, 0],
    [1, 1, { lo: 2, hi: 35 }, 2],
    [35, 1, { lo: 2, hi: 35 }, 2],
    [34, 3, { lo: 2, hi: 35 }, 3],
    [10, 34 * 5, { lo: 2, hi: 35 }, 10],
  ];
  for (const [shown, steps, span, frame] of cases) assert.equal(spanFrame(shown, steps, span), frame, `${shown} + ${steps}`);
});
