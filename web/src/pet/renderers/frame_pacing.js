// How often the pets move and draw. Pure: the frame loop (pet_renderer.js) feeds it times.

// A step never covers more than this, so a long pause (a busy machine, a page that was hidden)
// does not make the pet jump.
export const MAX_STEP = 0.05;

// Nothing draws more often than this.
export const DRAW_INTERVAL = 1 / 30;

// Display frames jitter by a millisecond or two; without some slack a 60 Hz display would miss
// every other 30 Hz slot and draw at 20 per second.
const SLACK = 0.002;

// Seconds from the previous frame time to this one (milliseconds), at most MAX_STEP; the first
// frame after a (re)start moves nothing.
export function stepLength(previousMs, nowMs) {
  if (previousMs === null || previousMs === undefined) return 0;
  const seconds = (nowMs - previousMs) / 1000;
  if (!(seconds > 0)) return 0;
  return Math.min(MAX_STEP, seconds);
}

// The draw budget: seconds gathered since the last draw.
export function createPacer() {
  return { gathered: 0 };
}

// Adds a step; `due` says whether a draw may happen now, and the budget restarts when it may.
export function pace(pacer, dt) {
  const gathered = pacer.gathered + dt;
  if (gathered + SLACK >= DRAW_INTERVAL) return { pacer: { gathered: 0 }, due: true };
  return { pacer: { gathered }, due: false };
}
