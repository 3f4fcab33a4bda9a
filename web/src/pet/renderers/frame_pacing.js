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
const EARLY_MS = 8;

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

// What a display frame at `nowMs` does, given when the next draw falls due (null: at once).
// Either it steps and draws (`run`) or it came too early; then the loop sleeps `sleepMs` and
// asks for another display frame. Between draws the loop sleeps instead of waking on every
// display frame for nothing.
export function frameDecision(dueMs, nowMs) {
  if (dueMs !== null && nowMs < dueMs - EARLY_MS) {
    return { run: false, dueMs, sleepMs: Math.max(0, dueMs - EARLY_MS - nowMs - FRAME_MARGIN_MS) };
  }
  let next = (dueMs ?? nowMs) + DRAW_MS;
  // Far behind (a stall): start a new grid rather than catch up.
  if (next <= nowMs) next = nowMs + DRAW_MS;
  return { run: true, dueMs: next, sleepMs: Math.max(0, next - EARLY_MS - nowMs - FRAME_MARGIN_MS) };
}
