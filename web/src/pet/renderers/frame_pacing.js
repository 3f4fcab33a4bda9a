// How often the pets move and draw. Pure: the frame loop (pet_renderer.js) feeds it times in
// milliseconds.

// A step never covers more than this, so a long pause (a busy machine, a page that was hidden)
// does not make the pet jump.
export const MAX_STEP = 0.05;

// Nothing draws more often than this.
export const DRAW_INTERVAL = 1 / 30;
const DRAW_MS = 1000 / 30;

// Display frames jitter; a frame up to half a 60 Hz frame early still counts as on time, or a
// 60 Hz display would miss every other slot and draw at 20 per second. Draws keep to a fixed
// grid, so the early ones never add up to more than 30 a second.
export const EARLY_MS = 8;

// Timers fire a little late; wake this much before the first frame that may draw.
const FRAME_MARGIN_MS = 2;

// Seconds from the previous step's time to this one, at most MAX_STEP; the first step after a
// (re)start moves nothing.
export function stepLength(previousMs, nowMs) {
  if (previousMs === null || previousMs === undefined) return 0;
  const seconds = (nowMs - previousMs) / 1000;
  if (!(seconds > 0)) return 0;
  return Math.min(MAX_STEP, seconds);
}

// The steps that bring a pet from a step at `previousMs` up to `nowMs` when the loop meant to
// sleep `plannedSeconds` in between: the whole wait in steps of at most MAX_STEP, so a pet that
// draws seldom still moves at its own pace; a longer stall (a busy machine) adds at most one
// MAX_STEP. None after a (re)start.
export function catchUpSteps(previousMs, nowMs, plannedSeconds) {
  if (previousMs === null || previousMs === undefined) return [];
  const seconds = Math.min((nowMs - previousMs) / 1000, Math.max(0, plannedSeconds) + MAX_STEP);
  if (!(seconds > 0)) return [];
  const count = Math.ceil(seconds / MAX_STEP - 1e-9);
  return new Array(count).fill(seconds / count);
}

// Keeps what `catchUpSteps` needs between draws: when the pet last stepped and how long the loop
// meant to sleep. `plan` records the sleep the loop asked for; `steps(dt, now)` gives the steps
// for a draw at `now` (dt is the loop's own capped step: 0 after a start).
export class StepPacer {
  constructor(planned) {
    this.last = null;
    this.planned = planned;
  }

  plan(seconds) {
    this.planned = seconds;
    return seconds;
  }

  steps(dt, now) {
    const steps = dt > 0 ? catchUpSteps(this.last, now, this.planned) : [dt];
    this.last = now;
    return steps;
  }
}

// A pet that only breathes and sways (see pet_motion.js) draws at most this often: every draw
// costs the engine a composite of the page, which is most of an idle pet's CPU, and those
// motions move the picture by a pixel or less. Glyphs that drift up by themselves and a happy
// dog's tail get the middle rate.
export const AMBIENT_INTERVAL = 1 / 4;
export const DRIFT_INTERVAL = 1 / 10;

// Whether a display frame at `nowMs` may step and draw, given when the next draw falls due
// (null: at once).
export function isDue(dueMs, nowMs) {
  return dueMs === null || nowMs >= dueMs - EARLY_MS;
}

// When the draw after one at `nowMs` falls due: `intervalSeconds` on from the last due time, or
// from now after a stall (a new grid rather than catching up).
export function nextDue(dueMs, nowMs, intervalSeconds = DRAW_INTERVAL) {
  const interval = intervalSeconds * 1000;
  const next = (dueMs ?? nowMs) + interval;
  return next <= nowMs ? nowMs + interval : next;
}

// How long the loop sleeps before its next draw: until just before it falls due, instead of
// waking on every display frame for nothing.
export function sleepFor(dueMs, nowMs) {
  return Math.max(0, dueMs - EARLY_MS - nowMs - FRAME_MARGIN_MS);
}

// Something happened (an emotion, a reflex): the next draw falls due at most one short interval
// after the last one.
export function hurry(dueMs, lastRunMs) {
  if (lastRunMs === null) return dueMs;
  const soon = lastRunMs + DRAW_INTERVAL * 1000;
  return dueMs === null ? soon : Math.min(dueMs, soon);
}
