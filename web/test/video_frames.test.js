// Which video frames the clip pet draws and may keep: the frame period its frame callbacks show,
// whether a frame uploaded some time after the engine put it up is still that frame, and the same
// over frame callbacks recorded from WebKitGTK (the program's engine) and Chromium.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { DRAW_MS, createPacing, pace, paceAll, stillShows } from '../src/pet/renderers/clip_pacing.js';

// Frame callbacks at these media times, far enough apart in wall time that each is drawn.
const framesAt = (times) => times.map((mediaTime, i) => ({
  type: 'frame', now: 1000 + i * 100, callbackAt: 1000 + i * 100, metadata: { mediaTime, presentationTime: 1000 + i * 100 }, currentTime: mediaTime,
}));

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

const traces = ['webkitgtk', 'chromium'].map((name) => ({
  name, ...JSON.parse(readFileSync(new URL(`./fixtures/video_frames_${name}.json`, import.meta.url), 'utf8')),
}));

// Plays a recorded trace through the pacing as the clip pet does: where the clip changes its source
// is set and loads; a frame to draw is uploaded at once, at the time the callback ran.
function replay(trace) {
  let state = createPacing(true);
  let clip = null;
  const seen = [];
  for (const cb of trace.callbacks) {
    if (cb.clip !== clip) {
      clip = cb.clip;
      state = paceAll(state, [{ type: 'show' }, { type: 'load', now: cb.at, clip }, { type: 'loaded', now: cb.at }]).state;
    }
    const metadata = { mediaTime: cb.mediaTime, presentationTime: cb.presentationTime };
    const frame = pace(state, { type: 'frame', now: cb.at, callbackAt: cb.now, metadata, currentTime: cb.currentTime, hidden: false });
    state = frame.state;
    let kept = null;
    if (frame.out.draw) {
      const drawn = pace(state, { type: 'drawn', started: cb.at, ...frame.out.draw });
      state = drawn.state;
      if (drawn.out.keep) kept = frame.out.draw.time;
    }
    seen.push({ cb, drawn: Boolean(frame.out.draw), kept, period: state.period });
  }
  return seen;
}

const lagFrames = (cb, fps) => (cb.mediaTime - cb.currentTime) * fps;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

test('recorded frame callbacks give each clip its frame period within its first frames', () => {
  for (const trace of traces) {
    const seen = replay(trace);
    for (const [clip, fps] of Object.entries(trace.fps)) {
      const own = seen.filter((s) => s.cb.clip === clip);
      const known = own.findIndex((s) => s.period !== null);
      assert.ok(known >= 0 && known <= 4, `${trace.name} ${clip}: period known from callback ${known}`);
      for (const s of own.slice(known)) assert.ok(Math.abs(s.period - 1 / fps) < 1e-4, `${trace.name} ${clip} at ${s.cb.at}: ${s.period}`);
    }
  }
});

test('the frame kept is the one the callback named, not the video\'s position then', () => {
  // What the traces show of the engines: WebKitGTK's video position runs two frames behind its
  // callbacks, Chromium's within half a frame of them.
  const lags = { webkitgtk: [1.5, 2.5], chromium: [-0.5, 0.5] };
  for (const trace of traces) {
    const seen = replay(trace);
    const lag = median(seen.filter((s) => s.cb.currentTime > 0).map((s) => lagFrames(s.cb, trace.fps[s.cb.clip])));
    const [lo, hi] = lags[trace.name];
    assert.ok(lag > lo && lag < hi, `${trace.name}: the video runs ${lag} frames behind`);
    const kept = seen.filter((s) => s.kept !== null);
    assert.ok(kept.length >= seen.length / 2, `${trace.name}: ${kept.length} of ${seen.length} kept`);
    for (const s of kept) assert.equal(s.kept, s.cb.mediaTime, `${trace.name} at ${s.cb.at}`);
  }
});

test('a recorded callback that ran a display frame after its frame was put up is not kept', () => {
  let late = 0;
  for (const trace of traces) {
    for (const s of replay(trace)) {
      if (!s.drawn || s.period === null) continue;
      const lateness = s.cb.at - s.cb.presentationTime;
      if (lateness >= 15) {
        late += 1;
        assert.equal(s.kept, null, `${trace.name} at ${s.cb.at}, ${lateness} ms late`);
      } else if (lateness <= 3) assert.notEqual(s.kept, null, `${trace.name} at ${s.cb.at}, ${lateness} ms late`);
    }
  }
  assert.ok(late > 0, 'the Chromium trace has late callbacks');
});

test('each recorded frame is drawn when the last draw is long enough ago, and never sooner', () => {
  for (const trace of traces) {
    let last = -Infinity;
    for (const s of replay(trace)) {
      assert.equal(s.drawn, s.cb.at - last >= DRAW_MS, `${trace.name} at ${s.cb.at}, ${s.cb.at - last} ms after the last draw`);
      if (s.drawn) last = s.cb.at;
    }
  }
});
