// Which video frames the clip pet may keep: the frame period its frame callbacks show, and whether
// a frame uploaded some time after the engine put it up is still that frame.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createPacing, pace, paceAll, stillShows } from '../src/pet/renderers/clip_pacing.js';

// Frame callbacks at these media times, far enough apart in wall time that each is drawn.
const framesAt = (times) => times.map((mediaTime, i) => ({ type: 'frame', now: 1000 + i * 100, mediaTime, presentedAt: 1000 + i * 100 }));

test('the frame period is the shortest step that came twice', () => {
  const cases = [
    // WebKitGTK after a seek into the sleep clip (24 a second): the first frame carries the
    // seek's time, 25 ms short of the next frame's.
    { times: [1.433333, 1.458333, 1.5, 1.541666, 1.583333], period: 1 / 24 },
    // Chromium playing idle (12 a second), one frame skipped under load.
    { times: [0, 0.083333, 0.166667, 0.333333, 0.416667], period: 1 / 12 },
    // A loop wrapping back and a frame given twice add no step.
    { times: [6.625, 6.666666, 6.708333, 4.791666, 4.791666, 4.833333], period: 1 / 24 },
    // One step of each kind: no period yet, so nothing is kept.
    { times: [0, 0.025, 0.066667], period: null },
  ];
  for (const { times, period } of cases) {
    const { state } = paceAll(createPacing(true), framesAt(times));
    if (period === null) assert.equal(state.period, null, `${times}`);
    else assert.ok(Math.abs(state.period - period) < 1e-5, `${times}: ${state.period}`);
  }
});

test('a frame is kept only when it was uploaded well within a frame of its putting up', () => {
  const cases = [
    { period: 1 / 24, late: 1, kept: true },
    // A callback a display frame late, as Chromium runs them under load: the next frame may be up.
    { period: 1 / 24, late: 17, kept: false },
    { period: 1 / 12, late: 34, kept: true },
    { period: 1 / 12, late: 60, kept: false },
    { period: null, late: 0, kept: false },
  ];
  for (const { period, late, kept } of cases) {
    const state = { ...createPacing(true), period };
    assert.equal(stillShows(state, 1000 + late, 1000), kept, `period ${period}, ${late} ms late`);
    const drawn = pace(state, { type: 'drawn', started: 1000 + late, time: 2, presentedAt: 1000 });
    assert.equal(drawn.out.keep, kept, `drawn, period ${period}, ${late} ms late`);
  }
  const state = { ...createPacing(true), period: 1 / 12 };
  assert.equal(stillShows(state, 1000, null), false, 'no time of putting up');
  assert.equal(stillShows(createPacing(false), 1000, null), true, 'polled frames are the video\'s own');
});
