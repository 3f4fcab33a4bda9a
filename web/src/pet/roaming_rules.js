// What the pet does when it is left alone: walking, clip actions, perching on the floor and on
// windows, peeking around edges and hiding off the right edge of the screen. Pure rules: no DOM,
// no timers; chance draws come in as `random` functions. Window and monitor geometry is physical
// pixels; `frontmost_window` answers in points, multiplied here by the scale factor sf.

import { CLIP_FRAME } from './window_motion.js';

export const IDLE_TICK_MS = 15000;
export const IDLE_CHANCE = 0.28;
export const HIDE_CHANCE = 0.25;

export const SPEED = Object.freeze({ walk: 356, hop: 190, sneak: 161, peekOut: 280, leave: 161, leaveFast: 320 });
export const STEP_WAIT_MS = 6000;
export const HIDE_STEP_WAIT_MS = 8000;
export const PATROL_MAX_MS = 30000;
export const APPROACH_MAX_MS = 12000;
export const PATROL_MARGIN = 24;
export const PATROL_NEAR = 280;
export const FOOT_LINE = 595 / CLIP_FRAME;

export const PERCH_GLIDE_UP_MS = 640;
export const PERCH_GLIDE_DOWN_MS = 480;
export const PERCH_WATCH_MS = 900;
export const PERCH_MAX_MS = 16000;
export const PERCH_MOVE_TOLERANCE = 8;
// A perch pose refused while the walk clip plays its outro is asked again until then. A walk
// stopped soon after its step began plays on to its clip's end, up to about 4.7 s.
export const PERCH_POSE_RETRY_MS = 5000;
export const PEEK_RETREAT_MS = 320;
export const PEEK_MAX_MS = 14000;
export const PEEK_OUT_MS = 2800;
export const SNAP_DISTANCE = 100;

const IDLE_THRESHOLDS = [
  [51, 60000],
  [31, 75000],
  [16, 90000],
  [6, 120000],
];

export function idleThresholdMs(level) {
  for (const [from, ms] of IDLE_THRESHOLDS) if (level >= from) return ms;
  return 180000;
}

export const hasClip = (clips, name) => clips.includes(name);

// One tick of the idle timer: 'none', 'hide' or 'activity'. Draws only what it needs.
export function idleDraw({ now, lastInteractionAt, level, clips, random }) {
  if (!(now - lastInteractionAt > idleThresholdMs(level))) return 'none';
  if (!(random() < IDLE_CHANCE)) return 'none';
  if (hasClip(clips, 'sneak') && hasClip(clips, 'peek') && random() < HIDE_CHANCE) return 'hide';
  return 'activity';
}

// The idle activities in draw order: a clip action carries its action name and how long it holds
// the expression.
const ACTIVITIES = [
  { name: 'patrol', weight: 44, needs: [], run: 'patrol' },
  { name: 'spin', weight: 12, needs: ['spin'], run: 'action', ms: 3400 },
  { name: 'hug_leaf', weight: 9, needs: ['hug_leaf'], run: 'action', ms: 9200 },
  { name: 'alert', weight: 11, needs: ['alert'], run: 'action', ms: 3200 },
  { name: 'wave', weight: 8, needs: ['wave'], run: 'action', ms: 3400 },
  { name: 'scratch', weight: 8, needs: ['scratch'], run: 'action', ms: 8800 },
  { name: 'cheek', weight: 9, needs: ['cheek'], run: 'action', ms: 9600 },
  { name: 'yawn', weight: 8, needs: ['yawn'], run: 'action', ms: 9500 },
  { name: 'edge_peek', weight: 18, needs: ['peek_left', 'peek_right', 'peek_top'], run: 'peekAtEdge' },
  { name: 'window_perch', weight: 10, needs: ['perch', 'perch_window'], run: 'perchOnWindow' },
  { name: 'floor_perch', weight: 6, needs: ['perch'], run: 'perchOnFloor' },
  { name: 'thinking', weight: 6, needs: ['thinking'], run: 'action', ms: 4200 },
];

// `needs` lists alternatives: one of them is enough.
export function idleCandidates(clips) {
  return ACTIVITIES.filter((a) => a.needs.length === 0 || a.needs.some((clip) => hasClip(clips, clip)));
}

// r = u · total; the first candidate at which r, less the weights so far, reaches 0 or below.
export function pickWeighted(candidates, u) {
  if (candidates.length === 0) return null;
  let r = u * candidates.reduce((sum, c) => sum + c.weight, 0);
  for (const candidate of candidates) {
    r -= candidate.weight;
    if (r <= 0) return candidate;
  }
  return candidates[candidates.length - 1];
}

const monitorBox = (monitor) => ({
  left: monitor.position.x,
  top: monitor.position.y,
  right: monitor.position.x + monitor.size.width,
  bottom: monitor.position.y + monitor.size.height,
  width: monitor.size.width,
  height: monitor.size.height,
});

export function patrolRange(monitor, windowWidth) {
  const m = monitorBox(monitor);
  const low = m.left + PATROL_MARGIN;
  const high = m.right - windowWidth - PATROL_MARGIN;
  return high < low ? null : { low, high };
}

// The walk's target and direction. Without a direction a random point of the range; one within
// 280 px of the window gives way to the end farther from it.
export function patrolTarget(range, x, direction, random) {
  let target;
  if (direction > 0) target = range.high;
  else if (direction < 0) target = range.low;
  else {
    target = range.low + random() * (range.high - range.low);
    if (Math.abs(target - x) < PATROL_NEAR) target = x < (range.low + range.high) / 2 ? range.high : range.low;
  }
  return { target, direction: direction > 0 || direction < 0 ? Math.sign(direction) : Math.sign(target - x) };
}

export function gaitFor(mood, clips) {
  return mood >= 0.75 && hasClip(clips, 'hop') ? 'hop' : 'walk';
}

export function gaitSpeed(gait) {
  return gait === 'hop' ? SPEED.hop : SPEED.walk;
}

// An unforced walk stops when the user is busy and the pointer rests near the pet: the window's
// centre within 150 × 220 scaled pixels of the cursor.
export function walkStopsNearPointer({ forced, userActive, cursor, win, sf }) {
  if (forced || !userActive || !cursor) return false;
  const cx = win.x + win.width / 2;
  const cy = win.y + 0.55 * win.height;
  return Math.abs(cx - cursor[0] * sf) <= 150 * sf && Math.abs(cy - cursor[1] * sf) <= 220 * sf;
}

// The render host as the window shows it: its top and height in the window's logical pixels,
// with the display scale already applied, and the window's logical width.
export function frameLayout({ windowWidth, sf, hostTop, hostHeight }) {
  const f = hostHeight;
  return { f, fx: (windowWidth / sf - f) / 2, fy: hostTop, footLine: hostTop + FOOT_LINE * f };
}

export const peekCropTable = Object.freeze({
  peek_left: Object.freeze({ edge: 'left', left: 63, right: 317, top: 128, bottom: 532 }),
  peek_right: Object.freeze({ edge: 'right', left: 288, right: 546, top: 110, bottom: 529 }),
  peek_top: Object.freeze({ edge: 'top', left: 185, right: 437, top: 161, bottom: 467 }),
});

// The character of a peek clip in the window's logical pixels, and its centre (kx, ky).
export function charBox(clip, layout) {
  const crop = peekCropTable[clip];
  const at = (v) => (v / CLIP_FRAME) * layout.f;
  const box = {
    left: layout.fx + at(crop.left),
    right: layout.fx + at(crop.right),
    top: layout.fy + at(crop.top),
    bottom: layout.fy + at(crop.bottom),
  };
  return { ...box, width: box.right - box.left, height: box.bottom - box.top, kx: (box.left + box.right) / 2, ky: (box.top + box.bottom) / 2 };
}

const scaled = (front, sf) => ({
  left: Math.round(front.x * sf),
  top: Math.round(front.y * sf),
  width: Math.round(front.w * sf),
  height: Math.round(front.h * sf),
  owner: front.owner,
});

// Where a perch on the frontmost window lands, or null when the pet should patrol instead:
// windows narrower than 0.7 × the pet window, or with their top too close to the monitor's top
// or bottom. `m` is the random spot along the window (0.22 to 0.78).
export function perchTarget({ front, sf, monitor, pet, layout, m }) {
  const w = scaled(front, sf);
  const mon = monitorBox(monitor);
  if (w.width < 0.7 * pet.width) return null;
  const below = w.top - mon.top;
  if (below < 4 * sf || below > mon.height - 60 * sf) return null;
  let x = Math.round(w.left + m * w.width - pet.width / 2);
  x = Math.min(Math.max(x, w.left - 30 * sf), w.left + w.width - pet.width + 30 * sf);
  x = Math.min(Math.max(x, mon.left), mon.right - pet.width);
  const y = w.top - Math.round(layout.footLine * sf) + Math.round(4 * sf);
  return { x, y, window: w };
}

// A perch ends when the window is gone, belongs to someone else, moved more than 8 px, or after 16 s.
export function perchShouldEnd({ front, perched, sf, elapsedMs }) {
  if (elapsedMs > PERCH_MAX_MS || !front) return true;
  const w = scaled(front, sf);
  return (
    front.owner !== perched.owner ||
    Math.abs(w.left - perched.left) > PERCH_MOVE_TOLERANCE ||
    Math.abs(w.top - perched.top) > PERCH_MOVE_TOLERANCE
  );
}

// A peek with an owner retreats when its window is gone, changed hands, or moved or resized by
// more than 8 px; any peek retreats after 14 s.
export function peekShouldEnd({ front, owner, rect, sf, elapsedMs }) {
  if (elapsedMs > PEEK_MAX_MS) return true;
  if (owner === null || owner === undefined) return false;
  if (!front) return true;
  const w = { x: front.x * sf, y: front.y * sf, w: front.w * sf };
  return (
    front.owner !== owner ||
    Math.abs(w.x - rect.left) > PERCH_MOVE_TOLERANCE ||
    Math.abs(w.y - rect.top) > PERCH_MOVE_TOLERANCE ||
    Math.abs(w.w - rect.width) > PERCH_MOVE_TOLERANCE
  );
}

export const edgeOf = (clip) => peekCropTable[clip].edge;

export function peekRetreat(edge, box, sf) {
  if (edge === 'left') return { dx: -Math.round((box.width + 14) * sf), dy: 0 };
  if (edge === 'right') return { dx: Math.round((box.width + 14) * sf), dy: 0 };
  return { dx: 0, dy: -Math.round((box.height + 14) * sf) };
}

// The window position of a peek around a rectangle (L, T, W, H); `random` places it along the edge.
export function peekPlacement({ clip, rect, box, sf, random }) {
  const edge = edgeOf(clip);
  const retreat = peekRetreat(edge, box, sf);
  if (edge === 'top') {
    const x = Math.round(rect.left + rect.width * (0.3 + random() * 0.4) - box.kx * sf);
    return { x, y: Math.round(rect.top - box.bottom * sf + 8 * sf), retreat };
  }
  const x = edge === 'left' ? Math.round(rect.left - box.left * sf) : Math.round(rect.left + rect.width - box.right * sf);
  const y = Math.round(rect.top + rect.height * (0.15 + random() * 0.3) - box.ky * sf);
  return { x, y, retreat };
}

// A peek place too far outside the monitor (more than (f + 20)·sf beyond its left, right or top
// edge, or reaching below its bottom) is not used.
export function peekOutsideMonitor({ place, windowSize, monitor, layout, sf }) {
  const mon = monitorBox(monitor);
  const slack = (layout.f + 20) * sf;
  return (
    mon.left - place.x > slack ||
    place.x + windowSize.width - mon.right > slack ||
    mon.top - place.y > slack ||
    place.y + windowSize.height > mon.bottom
  );
}

// The edge a dropped pet snaps to: the nearest within 100·sf, the first listed among equals.
// `character` is its left, right and bottom edge in physical pixels.
export function snapChoice({ clips, character, monitor, front, sf }) {
  const mon = monitorBox(monitor);
  const reach = SNAP_DISTANCE * sf;
  const candidates = [];
  const screen = { left: mon.left, top: mon.top, width: mon.width, height: mon.height };
  if (hasClip(clips, 'peek_left') && character.left - mon.left < reach) {
    candidates.push({ edge: 'left', distance: character.left - mon.left, rect: screen, owner: null });
  }
  if (hasClip(clips, 'peek_right') && mon.right - character.right < reach) {
    candidates.push({ edge: 'right', distance: mon.right - character.right, rect: screen, owner: null });
  }
  if (front) {
    const w = { left: front.x * sf, top: front.y * sf, width: front.w * sf, height: front.h * sf };
    const near = (edge, clip, distance) => {
      if (hasClip(clips, clip) && distance < reach) candidates.push({ edge, distance, rect: w, owner: front.owner });
    };
    near('left', 'peek_left', Math.abs(character.left - w.left));
    near('right', 'peek_right', Math.abs(character.right - (w.left + w.width)));
    near('top', 'peek_top', Math.abs(character.bottom - w.top));
  }
  let best = null;
  for (const candidate of candidates) if (best === null || candidate.distance < best.distance) best = candidate;
  return best;
}

// Where the snapped peek puts the window, its retreat and the floor it returns to.
export function snapPlacement({ choice, box, sf, win, monitor }) {
  const mon = monitorBox(monitor);
  const { rect, edge } = choice;
  const floor = { x: Math.min(Math.max(win.x, mon.left + 10), mon.right - win.width - 10), y: win.y };
  let place;
  if (edge === 'left') place = { x: Math.round(rect.left - box.left * sf), y: win.y };
  else if (edge === 'right') place = { x: Math.round(rect.left + rect.width - box.right * sf), y: win.y };
  else place = { x: Math.round(win.x + win.width / 2 - box.kx * sf), y: Math.round(rect.top - box.bottom * sf + 8 * sf) };
  return { place, floor, retreat: peekRetreat(edge, box, sf) };
}

// Hiding: the character begins `bodyLeft` logical pixels into the window (120 at display scale
// 1), so this puts it just off the right edge. Null when that is less than 200·sf to the right of
// the window.
export function hideTarget(monitor, x, sf, bodyLeft = 120) {
  const target = monitorBox(monitor).right - Math.round(bodyLeft * sf);
  return target - x < 200 * sf ? null : target;
}

export function peekOutTarget(x, sf) {
  return x - 150 * sf;
}

export function leaveHidingTarget(monitor, windowWidth, sf) {
  return monitorBox(monitor).right - windowWidth - Math.round(24 * sf);
}

// The hiding states and what moves them on. Anything not listed keeps the state.
//   going:   the sneak walk is on its way to the edge
//   hidden:  arrived; waits for the pointer
//   peeking: the pointer came by; looks out, then leaves
//   exiting: walks back onto the screen
const HIDE_MOVES = {
  null: { sneak: 'going' },
  going: { arrived: 'hidden', stepTimeout: null, failed: null, stopped: null, interrupt: null },
  hidden: { pointer: 'peeking', leave: 'exiting', interrupt: 'exiting' },
  peeking: { leave: 'exiting', interrupt: 'exiting' },
  exiting: { done: null },
};

export function hideTransition(state, event) {
  const moves = HIDE_MOVES[state ?? 'null'];
  return moves && Object.hasOwn(moves, event) ? moves[event] : state;
}
