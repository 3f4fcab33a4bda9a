// The clip pet's rules of time and place, kept apart from the video, WebGL and the DOM: when a
// walking clip's step begins, when a held clip loops back, where a clip starts, which foot a point
// is on, how the canvas sits in the host, and which pixels a hit test or the opaque-bounds scan
// reads. Pure: times in seconds, geometry in pixels.

// Per clip: `move` is when a walking clip's step begins (the window may start moving), `ls`..`le`
// the sustain stretch repeated while the clip is held; `loco` clips move the window, `hold` clips
// stay in place.
export const clipLoopTable = Object.freeze({
  walk: { move: 1.75, ls: 4.6667, le: 6.0417, kind: 'loco' },
  walk_left: { move: 2.3333, ls: 5.75, le: 6.75, kind: 'loco' },
  hop: { move: 1.75, ls: 4.7083, le: 6.6667, kind: 'loco' },
  hop_left: { move: 2.6667, ls: 4.2917, le: 6.5, kind: 'loco' },
  sad: { move: null, ls: 4.7917, le: 6.2917, kind: 'hold' },
  sleep: { move: null, ls: 4.7083, le: 6.7083, kind: 'hold' },
  drag: { move: null, ls: 4.125, le: 6.125, kind: 'hold' },
  perch: { move: null, ls: 6.8333, le: 8.3333, kind: 'hold' },
});

// Where a clip starts when played from its entry; the others start at 0.
export const clipEntrySeek = Object.freeze({
  spin: 0.1, spin2: 0.1, scratch: 1.25, cheek: 0.4, yawn: 0.45, hop_left: 2.5, walk_left: 2.15,
  drag: 2.6, perch: 2.5, celebrate: 1.7, sad: 1.7, sleep: 1.35, thinking: 1.35, hop: 1.25, walk: 1,
  wave: 0.7, alert: 0.7, hug_leaf: 0.35, face_tease: 0.3,
});

// The step is announced a little early and the loop jumps a little before its end, so that a
// tick arriving late still catches them.
export const STEP_LEAD = 0.03;
export const LOOP_LEAD = 0.05;

// The clips are made for a colour picture this high (and, for the peeks, this wide).
export const PICTURE_HEIGHT = 620;
// Rows between the colour picture and the opacity picture of a clip frame.
export const ALPHA_GAP = 8;

// Hit tests look this far (displayed pixels) around the pointer; opacity above this counts.
export const HIT_SLACK = 11;
export const OPAQUE_MIN = 40;

export const isLoco = (name) => clipLoopTable[name]?.kind === 'loco';

// The playback position a clip starts from: its entry when asked for and listed, else none.
export function entrySeek(name, fromEntry) {
  if (!fromEntry) return null;
  return Object.hasOwn(clipEntrySeek, name) ? clipEntrySeek[name] : null;
}

// What a tick does with the current clip at playback position `time`:
//   stepReady  the step of a walking clip begins now (announce it once)
//   jumpTo     the position to jump back to while the clip is held, or null
export function clipStep({ name, time, held, moved }) {
  const entry = clipLoopTable[name];
  if (!entry) return { stepReady: false, jumpTo: null };
  const stepReady = entry.kind === 'loco' && !moved && entry.move !== null && time >= entry.move - STEP_LEAD;
  const jumpTo = held && time >= entry.le - LOOP_LEAD ? entry.ls : null;
  return { stepReady, jumpTo };
}

// The walking clip for a direction (< 0 left) and gait, or null when the pet has none.
export function walkClip(direction, gait, has) {
  const base = gait === 'hop' && has('hop') ? 'hop' : 'walk';
  if (direction < 0 && has(`${base}_left`)) return `${base}_left`;
  return has(base) ? base : null;
}

// Colour rows of a clip frame of video height H, and the layout the shader reads it with:
// (colour height / H, start of the opacity picture / H).
export function pictureHeight(videoHeight) {
  return Math.max(1, (videoHeight - ALPHA_GAP) / 2);
}

export function layoutUniform(videoHeight) {
  const h = pictureHeight(videoHeight);
  return [h / videoHeight, (h + ALPHA_GAP) / videoHeight];
}

// How the canvas sits in the host: scaled so a colour picture of 620 rows fills the host's
// height, centred, standing on the host's bottom edge; its backing store follows the device pixel
// ratio (at most 2) but never exceeds the video's own resolution.
export function canvasFit({ hostWidth, hostHeight, videoWidth, videoHeight, ratio = 1 }) {
  const h = pictureHeight(videoHeight);
  const s = hostHeight / PICTURE_HEIGHT;
  // A ratio that is no ratio (0, NaN) counts as 1.
  const density = Math.min(1, s * Math.min(2, ratio > 0 ? ratio : 1));
  const width = Math.round(videoWidth * s);
  const height = Math.round(h * s);
  return {
    width,
    height,
    left: (hostWidth - width) / 2,
    top: hostHeight - height,
    backingWidth: Math.max(1, Math.round(videoWidth * density)),
    backingHeight: Math.max(1, Math.round(h * density)),
  };
}

// Which foot a viewport point is on, for a canvas rectangle {left, top, right, bottom}: none
// outside, 0 in the upper 55 % or the middle fifth, -1 the left 40 %, 1 the right 40 %.
export function footZone(rect, x, y) {
  if (!rect || x < rect.left || x > rect.right || y < rect.top || y > rect.bottom) return null;
  const width = rect.right - rect.left;
  const height = rect.bottom - rect.top;
  if (y < rect.top + height * 0.55) return 0;
  if (x < rect.left + width * 0.4) return -1;
  if (x > rect.right - width * 0.4) return 1;
  return 0;
}

// The block of backing pixels a hit test at viewport (x, y) reads, in WebGL's read-back
// coordinates (rows from the bottom): { x, y, width, height }. 'miss' when the point is more than
// the slack outside the canvas (or the canvas has no size).
export function hitBlock({ rect, backingWidth, backingHeight, x, y, slack = HIT_SLACK }) {
  const width = rect ? rect.right - rect.left : 0;
  const height = rect ? rect.bottom - rect.top : 0;
  if (!rect || width < 1 || height < 1) return 'miss';
  if (x < rect.left - slack || x > rect.right + slack || y < rect.top - slack || y > rect.bottom + slack) return 'miss';
  const sx = backingWidth / width;
  const sy = backingHeight / height;
  const bx = (x - rect.left) * sx;
  const by = (y - rect.top) * sy;
  const rx = Math.max(1, Math.round(slack * sx));
  const ry = Math.max(1, Math.round(slack * sy));
  const x0 = Math.max(0, Math.floor(bx - rx));
  const x1 = Math.min(backingWidth - 1, Math.floor(bx + rx));
  const top = Math.max(0, Math.floor(by - ry));
  const bottom = Math.min(backingHeight - 1, Math.floor(by + ry));
  if (x1 < x0 || bottom < top) return 'miss';
  return { x: x0, y: backingHeight - 1 - bottom, width: x1 - x0 + 1, height: bottom - top + 1 };
}

// Whether any pixel of RGBA bytes has opacity above the threshold.
export function anyOpaque(rgba, threshold = OPAQUE_MIN) {
  for (let i = 3; i < rgba.length; i += 4) if (rgba[i] > threshold) return true;
  return false;
}

// The opaque part of RGBA bytes (rows from the top, `width` pixels each), scanning every `step`-th
// row and column: { left, top, right, bottom } in pixels, or null when nothing is opaque.
export function opaqueBox(rgba, width, height, { step = 2, threshold = OPAQUE_MIN } = {}) {
  let left = Infinity;
  let right = -Infinity;
  let top = Infinity;
  let bottom = -Infinity;
  for (let row = 0; row < height; row += step) {
    const base = row * width * 4 + 3;
    for (let column = 0; column < width; column += step) {
      if (rgba[base + column * 4] <= threshold) continue;
      if (column < left) left = column;
      if (column > right) right = column;
      if (row < top) top = row;
      if (row > bottom) bottom = row;
    }
  }
  return right < 0 ? null : { left, top, right, bottom };
}

// A box of backing pixels mapped to the viewport through the canvas's displayed rectangle.
export function boxToViewport(box, rect, backingWidth, backingHeight) {
  const sx = (rect.right - rect.left) / backingWidth;
  const sy = (rect.bottom - rect.top) / backingHeight;
  return {
    left: rect.left + box.left * sx,
    top: rect.top + box.top * sy,
    right: rect.left + (box.right + 1) * sx,
    bottom: rect.top + (box.bottom + 1) * sy,
  };
}

// The idle clip loops seamlessly at this frame rate, so once each of its frames has been drawn
// the pet can play the loop from copies of its drawn frames and leave the video paused.
export const IDLE_FPS = 12;

// Frames in one loop of a clip `duration` seconds long (0 when the length is not known).
export function loopFrameCount(duration, fps = IDLE_FPS) {
  if (!Number.isFinite(duration) || duration <= 0) return 0;
  return Math.max(1, Math.round(duration * fps));
}

// Which frame of the loop shows at playback position `time`: its index, or null when `time`
// falls too far between two frames to tell (such a frame is not kept).
export function loopFrameIndex(time, frames, fps = IDLE_FPS) {
  if (!(frames > 0) || !Number.isFinite(time) || time < 0) return null;
  const exact = time * fps;
  const nearest = Math.round(exact);
  if (Math.abs(exact - nearest) > 0.3) return null;
  return nearest % frames;
}

// Following the frames a looping video shows, pass by pass: `pass` is what the current pass has
// shown ({ last, lo, hi, fromWrap }, null at first), `index` the frame shown now. A pass ends
// when the frames jump back by more than half the loop; the frames lo..hi of a pass that began
// at such a jump are one whole loop as the engine plays it (it may leave out a few frames at
// either end), returned as `span`.
export function followLoop(pass, index, frames) {
  if (!pass) return { pass: { last: index, lo: index, hi: index, fromWrap: false }, span: null };
  if (pass.last - index > frames / 2) {
    const span = pass.fromWrap ? { lo: pass.lo, hi: pass.hi } : null;
    return { pass: { last: index, lo: index, hi: index, fromWrap: true }, span };
  }
  return { pass: { last: index, lo: Math.min(pass.lo, index), hi: Math.max(pass.hi, index), fromWrap: pass.fromWrap }, span: null };
}

// Whole passes after which a loop kept with gaps plays: a loaded machine draws only some of a
// video's frames, and a held clip starts every pass from the same jump back, so the frames it
// leaves out may be the same each time. A frame left out then shows its predecessor a little
// longer; a gap longer than MAX_GAP frames would show as a halt.
export const GAP_PASSES = 3;
export const MAX_GAP = 2;

// Whether the frames kept of a loop (`kept[slot]` truthy) can play the span lo..hi, `passes`
// whole passes of it having been drawn from the video.
export function loopCovered(kept, { lo, hi }, passes) {
  let gap = 0;
  let longest = 0;
  for (let slot = lo; slot <= hi; slot += 1) {
    gap = kept[slot] ? 0 : gap + 1;
    longest = Math.max(longest, gap);
  }
  return longest === 0 || (passes >= GAP_PASSES && longest <= MAX_GAP && Boolean(kept[lo]));
}

// The frame `steps` on from frame `shown` in a loop of the frames lo..hi.
export function spanFrame(shown, steps, { lo, hi }) {
  const length = hi - lo + 1;
  return lo + ((((shown - lo + steps) % length) + length) % length);
}

// A loop played from kept frames on a timer, one frame every 1/fps s on a fixed grid: how many
// frames to step on when the timer fires at `nowMs` for the frame due at `dueMs` (more than one
// only when it fires a whole frame late), and when the next one is due.
export function keptAdvance(dueMs, nowMs, fps = IDLE_FPS) {
  const period = 1000 / fps;
  const late = Math.max(0, nowMs - dueMs);
  const steps = 1 + Math.floor(late / period);
  let next = dueMs + steps * period;
  if (next <= nowMs) next = nowMs + period;
  return { steps, due: next };
}
