// When the clip pet draws a video frame, which drawn frames it may keep for its rested loops, and
// when a new clip's video may load: a pure function of what the video element reports (its frame
// callbacks, or its position when it has none) and of the clock readings that come with each
// event. `pace(state, event)` → { state, out }. VideoSkin carries out `out`:
//   draw   { time, presentedAt } draw the video's current frame now; `time` is its playback
//          position when known (only then may it be kept), `presentedAt` when the engine put it up
//   keep   the frame just drawn may be kept (answer to 'drawn')
//   wake   a draw is pending: the frame loop should come soon
//   load   { clip } set this clip's source now (it waited for the one loading, or needs none)
//   heard  the video's loaded or failed event belongs to the clip on screen (none was waiting)
//
// Events: 'frame' { now, callbackAt, metadata, currentTime, hidden } (a frame callback: its own
// time and metadata as the engine gave them, the video's position then), 'pass' { now,
// position } (the frame loop's draw pass; `position` is the video's when there are no frame
// callbacks), 'drawn' { started, time, presentedAt }, 'keptDrawn' { now }, 'rest', 'seek', 'show',
// 'load' { now, clip }, 'loaded' { now }, 'failed' { now }, 'tick' { now }. Times are ms, except
// media times (s).

import { DRAW_INTERVAL } from './frame_pacing.js';

// Draw a new video frame at most this often (ms), with half a 60 Hz frame of jitter allowed.
export const DRAW_MS = DRAW_INTERVAL * 1000 - 8;
// The longest a new clip waits for the one loading (ms). WebKitGTK's media player can deadlock the
// page when a video's source changes while its pipeline is still being built (the streaming
// thread waits on the main thread, which waits on the stream); under heavy load a first clip has
// taken more than 4 s to load, and changing the source then froze the page just the same.
export const LOAD_GATE_MS = 20000;
// A video frame uploaded later than this (s) short of a frame period after it was put up may find
// the next one up: engines put frames up a little ahead of their time.
export const PRESENT_LEAD = 0.03;

// `callbacks`: whether the video offers frame callbacks (requestVideoFrameCallback).
export function createPacing(callbacks = true) {
  return {
    callbacks,
    // The clip's frame period as its callbacks show it, the last media time they gave, and how
    // often each step between two came.
    period: null,
    lastMedia: null,
    steps: {},
    lastDraw: -Infinity,
    // The position last drawn from a polled video (no callbacks), to tell a new frame.
    lastPolled: null,
    pending: false,
    // When the current source began loading (null once loaded or failed), and the clip waiting.
    loadingSince: null,
    waiting: null,
  };
}

const none = () => ({ draw: null, keep: false, wake: false, load: null, heard: false });

// The frame period is the shortest step between two callbacks that came at least twice: the first
// frame after a seek carries the seek's time rather than its own (WebKitGTK), and a single odd step
// would shrink the period below any frame's.
function notePeriod(s, time) {
  const step = s.lastMedia === null ? 0 : time - s.lastMedia;
  s.lastMedia = time;
  if (!(step > 0)) return;
  const key = Math.round(step * 1e4);
  const seen = (s.steps[key] ?? 0) + 1;
  s.steps = { ...s.steps, [key]: seen };
  if (seen >= 2 && (s.period === null || step < s.period)) s.period = step;
}

// Whether the picture uploaded at `started` is surely the frame its callback named: a callback that
// runs nearly a frame after its frame was put up finds the next one up already, and the picture
// taken is that one. Wall time, not the video's clock: engines put frames up at their own distance
// ahead of it (Chromium about 17 ms, WebKitGTK two frames).
export function stillShows(s, started, presentedAt) {
  if (!s.callbacks) return true;
  return s.period !== null && presentedAt !== null && presentedAt !== undefined && started - presentedAt < (s.period - PRESENT_LEAD) * 1000;
}

function startLoad(s, out, clip, now) {
  s.waiting = null;
  s.loadingSince = now;
  s.period = null;
  s.lastMedia = null;
  s.steps = {};
  out.load = { clip };
}

// The loading clip has loaded or failed: one waiting loads now, else the event is the shown clip's.
function settle(s, out, now) {
  s.loadingSince = null;
  if (s.waiting) startLoad(s, out, s.waiting, now);
  else out.heard = true;
}

export function pace(state, event) {
  const s = { ...state };
  const out = none();
  switch (event.type) {
  case 'frame': {
    // The frame is the one the callback names: WebKitGTK's video position then runs two frames
    // behind it, Chromium's a little ahead.
    const time = event.metadata?.mediaTime ?? event.currentTime;
    s.pending = true;
    notePeriod(s, time);
    if (event.hidden) break;
    if (event.now - s.lastDraw >= DRAW_MS) {
      s.pending = false;
      out.draw = { time, presentedAt: event.metadata?.presentationTime ?? event.callbackAt ?? null };
    } else out.wake = true;
    break;
  }
  case 'pass': {
    // Without frame callbacks the frame's position is the video's. A frame left over from a
    // callback that came too soon is drawn but not kept: by now the video may show the next one,
    // whose callback has not come yet.
    const polled = !s.callbacks && event.position !== null && event.position !== undefined;
    if (polled && event.position !== s.lastPolled) s.pending = true;
    if (s.pending && event.now - s.lastDraw >= DRAW_MS) {
      s.pending = false;
      out.draw = { time: polled ? event.position : null, presentedAt: null };
    }
    break;
  }
  case 'drawn':
    // The cap on draws counts from each draw's start: a slow upload must not push the next frame's
    // draw out of its callback.
    s.lastDraw = event.started;
    if (!s.callbacks) s.lastPolled = event.time;
    out.keep = event.time !== null && event.time !== undefined && stillShows(s, event.started, event.presentedAt ?? null);
    break;
  case 'keptDrawn':
    s.lastDraw = event.now;
    break;
  case 'rest':
    s.pending = false;
    break;
  case 'seek':
    s.lastMedia = null;
    break;
  case 'show':
    // Another clip is on screen: whatever position it shows is a new frame.
    s.lastPolled = null;
    break;
  case 'load':
    if (s.loadingSince !== null && event.now - s.loadingSince < LOAD_GATE_MS) s.waiting = event.clip;
    else startLoad(s, out, event.clip, event.now);
    break;
  case 'loaded':
    settle(s, out, event.now);
    if (out.heard) {
      s.pending = true;
      out.wake = true;
    }
    break;
  case 'failed':
    settle(s, out, event.now);
    break;
  case 'tick':
    if (s.waiting && event.now - s.loadingSince >= LOAD_GATE_MS) startLoad(s, out, s.waiting, event.now);
    break;
  default:
    throw new Error(`clip pacing: unknown event ${event.type}`);
  }
  return { state: s, out };
}

// Runs events from a state: the last state and every output, for traces.
export function paceAll(state, events) {
  let s = state;
  const outs = [];
  for (const event of events) {
    const next = pace(s, event);
    s = next.state;
    outs.push(next.out);
  }
  return { state: s, outs };
}
