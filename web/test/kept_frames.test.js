import { test } from 'node:test';
import assert from 'node:assert/strict';

import { KeptFrames } from '../src/pet/renderers/kept_frames.js';

// Timers on a fake clock that may fire late by `lateMs`, counting the wakeups.
function fakeTime(lateMs = 0) {
  const clock = { ms: 0, now: () => clock.ms };
  let pending = [];
  let id = 0;
  const win = {
    wakeups: 0,
    setTimeout: (fn, ms) => {
      pending.push({ id: ++id, at: clock.ms + ms + lateMs, fn });
      return id;
    },
    clearTimeout: (handle) => {
      pending = pending.filter((p) => p.id !== handle);
    },
  };
  const runUntil = (end) => {
    for (;;) {
      pending.sort((a, b) => a.at - b.at);
      const next = pending[0];
      if (!next || next.at > end) break;
      pending.shift();
      clock.ms = Math.max(clock.ms, next.at);
      win.wakeups += 1;
      next.fn();
    }
    clock.ms = end;
  };
  return { clock, win, runUntil };
}

test('a kept loop that holds still wakes only for the frames it has, and shows them on time', () => {
  // A 12-slot loop (one second) whose video showed frames 0, 6 and 11 alone, the others being the
  // same picture; played for three seconds from its start, timers on time and a little late.
  for (const late of [0, 3]) {
    const { clock, win, runUntil } = fakeTime(late);
    const drawn = [];
    const drawer = { drawKept: (texture) => drawn.push([texture, clock.ms]) };
    const kept = new KeptFrames({
      name: 'idle', stretch: { slots: 12, base: 0, wraps: true }, drawer, win, clock,
      doc: { visibilityState: 'visible' },
    });
    kept.textures = ['a', null, null, null, null, null, 'b', null, null, null, null, 'c'];
    kept.span = { lo: 0, hi: 11 };
    kept.play();
    runUntil(3050);
    kept.stop();
    const frames = drawn.map(([texture]) => texture).join('');
    assert.equal(frames, 'abcabcabca', `late ${late}`);
    // Each on the 1/12 s grid of its slot, within the timers' lateness.
    const slotOf = { a: 0, b: 6, c: 11 };
    drawn.forEach(([texture, at], i) => {
      const loop = Math.floor(i / 3);
      const due = (loop * 12 + slotOf[texture]) * (1000 / 12);
      assert.ok(at >= due && at <= due + late + 2, `late ${late}: ${texture} of loop ${loop} at ${at}, due ${due}`);
    });
    // One wakeup a frame shown, not twelve a second.
    assert.ok(win.wakeups <= drawn.length, `late ${late}: ${win.wakeups} wakeups for ${drawn.length} frames`);
  }
});
