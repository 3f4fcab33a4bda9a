// The rules behind the pet's gestures, kept free of the DOM, timers and the bridge: the press
// recogniser (poke, pat, drag, double click), the face-tease tracker, the stroke check, the
// input-activity rule and the click-through decision. Times are milliseconds on the caller's
// clock; points are page pixels unless said otherwise.

export const DRAG_THRESHOLD = 6;
export const PAT_HOLD_MS = 500;
export const DOUBLE_CLICK_MS = 300;
export const CLICK_THROUGH_POLL_MS = 90;
// Once the pointer has lain still this long, the click-through polls come this much less often:
// only the pet moving under it can change the decision then, and the report of a move decides at
// once.
export const CLICK_THROUGH_REST_AFTER_MS = 2000;
export const CLICK_THROUGH_REST_POLL_MS = 250;
export const DRAG_BUTTON_POLL_MS = 120;
export const DRAG_FALLBACK_MS = 250;
// After a drop, when the pet's place on the screen is checked again (ms).
export const DROP_RECHECK_MS = Object.freeze([400, 1500]);
export const ACTIVITY_POLL_MS = 1000;
export const SCALE_REFRESH_MS = 5000;
// How far around the window, in page pixels, the pointer still counts as near it.
export const NEAR_MARGIN = 32;
export const HOST_MISSES_TO_PASS = 3;

export const TEASE_MIN_MOVE = 3;
export const TEASE_WINDOW_MS = 1500;
export const TEASE_REVERSALS = 4;
export const TEASE_COOLDOWN_MS = 10000;

export const STROKE_EVERY_MS = 650;
export const STROKE_HINT_EVERY_MS = 4500;

// The recogniser. step(state, event, now) -> { state, effects }.
// Events: { type: 'press', x, y, inBox } with the screen point; { type: 'patTimer' };
// { type: 'move', x, y } (screen); { type: 'release', x, y } (page); { type: 'cancel' }.
// Effects: { timer: 'start', ms } / { timer: 'cancel' }, and the gestures { gesture: 'pat' },
// { gesture: 'dragStart' } (the caller then starts the window drag), { gesture: 'doubleClick' },
// { gesture: 'poke', x, y }.
export function createRecogniser() {
  return { pressed: false, moved: false, patted: false, pressX: 0, pressY: 0, lastClick: null };
}

export function step(state, event, now) {
  switch (event.type) {
  case 'press':
    // Typing or selecting in the page's own boxes is no gesture.
    if (event.inBox) return { state, effects: [] };
    return {
      state: { ...state, pressed: true, moved: false, patted: false, pressX: event.x, pressY: event.y },
      effects: [{ timer: 'start', ms: PAT_HOLD_MS }],
    };
  case 'patTimer':
    if (!state.pressed || state.moved) return { state, effects: [] };
    return { state: { ...state, patted: true }, effects: [{ gesture: 'pat' }] };
  case 'move': {
    // A press that became a pat is over: moving on starts nothing.
    if (!state.pressed || state.moved || state.patted) return { state, effects: [] };
    if (Math.hypot(event.x - state.pressX, event.y - state.pressY) <= DRAG_THRESHOLD) return { state, effects: [] };
    return {
      state: { ...state, moved: true, pressed: false },
      effects: [{ timer: 'cancel' }, { gesture: 'dragStart' }],
    };
  }
  case 'release': {
    const effects = [{ timer: 'cancel' }];
    let next = { ...state, pressed: false };
    if (state.pressed && !state.moved && !state.patted) {
      if (state.lastClick !== null && now - state.lastClick < DOUBLE_CLICK_MS) {
        next.lastClick = null;
        effects.push({ gesture: 'doubleClick' });
      } else {
        next.lastClick = now;
        effects.push({ gesture: 'poke', x: event.x, y: event.y });
      }
    }
    return { state: next, effects };
  }
  case 'cancel':
    return { state: { ...state, pressed: false }, effects: [{ timer: 'cancel' }] };
  default:
    return { state, effects: [] };
  }
}

// A pointer move over the pet stops a walk it took by itself. Peeking out of hiding and leaving it
// are no such walks: the pointer that passes over a hidden pet makes it peek out, and the peek
// then goes on at its own pace instead of rushing off.
export function moveStopsWalk({ walking, walkForced, hideState }) {
  return Boolean(walking) && !walkForced && hideState !== 'peeking' && hideState !== 'exiting';
}

// A poke on a foot of an idle pet that can roam is a kick: it walks off that way.
export function kickDirection(foot, { actionBusy, edgePeeking, windowPerched, walking, canRoam }) {
  if (foot !== -1 && foot !== 1) return 0;
  if (actionBusy || edgePeeking || windowPerched || walking || !canRoam) return 0;
  return foot;
}

// The face tease: the pointer swept back and forth over the pet's face.
export function createTease() {
  return { lastX: null, lastDir: 0, reversals: [], cooldownUntil: 0 };
}

// -> { state, tease } where tease says to play "face_tease" now.
export function teaseMove(state, x, now, { walking = false, chatBusy = false } = {}) {
  const dx = state.lastX === null ? 0 : x - state.lastX;
  const next = { ...state, lastX: x };
  if (Math.abs(dx) < TEASE_MIN_MOVE) return { state: next, tease: false };
  const dir = Math.sign(dx);
  let tease = false;
  if (state.lastDir !== 0 && state.lastDir !== dir) {
    next.reversals = [...state.reversals, now].filter((at) => now - at <= TEASE_WINDOW_MS);
    if (next.reversals.length >= TEASE_REVERSALS && now >= state.cooldownUntil && !walking && !chatBusy) {
      next.reversals = [];
      next.cooldownUntil = now + TEASE_COOLDOWN_MS;
      tease = true;
    }
  }
  next.lastDir = dir;
  return { state: next, tease };
}

// Stroking a sad pet: -> { state, stroke, hint }.
export function createStroke() {
  return { lastStroke: null, lastHint: null };
}

export function strokeMove(state, now, { sad, chatBusy }) {
  if (!sad || chatBusy) return { state, stroke: false, hint: false };
  if (state.lastStroke !== null && now - state.lastStroke < STROKE_EVERY_MS) return { state, stroke: false, hint: false };
  const hint = state.lastHint === null || now - state.lastHint > STROKE_HINT_EVERY_MS;
  return { state: { lastStroke: now, lastHint: hint ? now : state.lastHint }, stroke: true, hint };
}

// An `input_activity` answer as [keys, mouse], or null when it is not one.
export function activitySample(answer) {
  if (!Array.isArray(answer) || answer.length < 2) return null;
  const [keys, mouse] = answer;
  return Number.isFinite(keys) && Number.isFinite(mouse) ? [keys, mouse] : null;
}

// Two key presses or one mouse press since the previous sample count as the user being busy;
// a single key press does not (a modifier alone, a stray tap).
export function userWasActive(previous, sample) {
  if (!previous || !sample) return false;
  return sample[0] - previous[0] >= 2 || sample[1] - previous[1] >= 1;
}

// A `cursor_point` answer as { x, y } in points, or null when the cursor could not be read.
export function cursorOf(answer) {
  if (!Array.isArray(answer) || answer.length < 2) return null;
  const [x, y] = answer;
  if (!Number.isFinite(x) || !Number.isFinite(y) || x < 0) return null;
  return { x, y };
}

// The window takes the mouse whatever lies under the pointer: while the pet is dragged and while
// one of the page's boxes is open.
export const holdsMouse = ({ dragging, boxOpen }) => Boolean(dragging || boxOpen);

// The pointer (in points) as a point of the page of a window whose outer position is in physical
// pixels.
export function pagePoint({ point, outer, scaleFactor }) {
  const sf = scaleFactor > 0 ? scaleFactor : 1;
  return { x: point.x - outer.x / sf, y: point.y - outer.y / sf };
}

// Whether the pointer (in points) lies within NEAR_MARGIN of the window, whose outer position is in
// physical pixels and whose page is width × height; true when either is unknown.
export function pointerNear({ point, outer, scaleFactor, width, height }) {
  if (!point || !outer) return true;
  const { x, y } = pagePoint({ point, outer, scaleFactor });
  return x >= -NEAR_MARGIN && x <= width + NEAR_MARGIN && y >= -NEAR_MARGIN && y <= height + NEAR_MARGIN;
}

// Whether the window lets clicks through to what lies below the pointer at `point` (the cursor in
// points; null when it could not be read). `outer` is the window's outer position in physical
// pixels. `zoneAt(x, y)` names what the topmost element at a page point belongs to: 'box' (chat
// bar, approval bar, naming box), 'host' (the render host) or null; `hitTest(x, y)` is the
// renderer's, when it has one.
export function decideClickThrough({ dragging, boxOpen, point, outer, scaleFactor, width, height, zoneAt, hitTest }) {
  if (holdsMouse({ dragging, boxOpen }) || !point || !outer) return false;
  const { x, y } = pagePoint({ point, outer, scaleFactor });
  if (!(x >= 0 && x <= width && y >= 0 && y <= height)) return true;
  const zone = zoneAt(x, y);
  if (zone === 'box') return false;
  if (zone === 'host') return typeof hitTest === 'function' ? hitTest(x, y) !== true : false;
  return true;
}

// Where the window takes clicks only over Bibo (while it walks, and while the pointer is away from
// it), it takes them over its picture's box and this much around it.
export const PET_AREA_SLACK = 12;

// That area of a page `width` x `height` for the picture's box `rect` (page points), in whole
// points: { x, y, width, height }, or null without a box inside the page. The window server moves
// it with the window, so a pointer the pet walks under finds it without the page deciding first.
export function petInputArea(rect, { width, height }) {
  if (!rect) return null;
  const left = Math.max(0, Math.floor(rect.left - PET_AREA_SLACK));
  const top = Math.max(0, Math.floor(rect.top - PET_AREA_SLACK));
  const right = Math.min(width, Math.ceil(rect.right + PET_AREA_SLACK));
  const bottom = Math.min(height, Math.ceil(rect.bottom + PET_AREA_SLACK));
  if (!(right > left && bottom > top)) return null;
  return { x: left, y: top, width: right - left, height: bottom - top };
}

// What the window is told once the poll has decided: 'take' (every click), 'pass' (none) or the
// pet's input area (`area`, from petInputArea). Letting clicks through, it still takes them over
// the pet's box while the pointer is elsewhere: a pointer that comes onto the pet finds the window
// taking the press, however late the page gets to decide. Only with the pointer inside the box,
// where the page alone can tell Bibo's pixels from the holes around them, does everything pass.
// `point` is the pointer in page points.
export function clickShape({ ignore, point, area }) {
  if (!ignore) return 'take';
  if (!area || !point) return 'pass';
  const inside = point.x >= area.x && point.x <= area.x + area.width && point.y >= area.y && point.y <= area.y + area.height;
  return inside ? 'pass' : area;
}

// Whether a page point finds Bibo in one of the renderers on screen. One without a test of its own
// takes the whole host, as does a host with none: the window then keeps the mouse.
export function hitsShownPet(renderers, x, y) {
  if (renderers.length === 0) return true;
  return renderers.some((renderer) => typeof renderer.hitTest !== 'function' || renderer.hitTest(x, y) === true);
}

// The read-back of the render host's pixels now and then finds no pet where it stands (a frame
// between two clips): a pointer resting on Bibo would lose the window for a poll, and a press in
// that moment would go to the window below. A miss over the host lets clicks through only once
// three polls in a row have seen it; everywhere else the decision stands at once.
// -> { misses, apply } where apply says to send the decision now.
export function confirmHostMiss(misses, { ignore, overHost }) {
  if (!ignore || !overHost) return { misses: 0, apply: true };
  const seen = misses + 1;
  return { misses: seen, apply: seen >= HOST_MISSES_TO_PASS };
}
