// What the canvas pets draw, decided from their state: where the picture sits in the render host
// and every shape's size, turn and colour choice. Pure; jelly_pet.js and penguin_pet.js only
// paint what these return. Numbers are rounded to what can be seen, so two scenes that look the
// same compare equal and the frame loop can skip the draw.

import { anticElapsed, blinkClosure, isDragged, isHungry, spinAngle, thinkingDots } from './pet_motion.js';

// Every pet is drawn in a square picture of this many logical units.
export const PICTURE = 240;

// The render host is 360 × 140; a pet keeps its proportions: the square picture is as large as
// the host's shorter side and centred.
export function fitSquare(width, height) {
  const w = width > 0 ? width : 360;
  const h = height > 0 ? height : 140;
  const side = Math.min(w, h);
  return { side, left: (w - side) / 2, top: (h - side) / 2 };
}

// Backing-store pixels for a square of `side` CSS pixels: the device pixel ratio, at most 2.
export function pixelRatio(devicePixelRatio) {
  const r = Number(devicePixelRatio);
  return r > 0 ? Math.min(2, r) : 1;
}

export function backingSide(side, devicePixelRatio) {
  return Math.max(1, Math.round(side * pixelRatio(devicePixelRatio)));
}

// Steps are powers of two, so whole values such as 1 stay exact.
const q = (value, step) => Math.round(value / step) * step;
const SCALE = 1 / 128;
const PX = 0.5;
const ANGLE = 1 / 256;

export function glyphScene(glyphs) {
  return glyphs.map((g) => ({
    text: g.text,
    size: g.size,
    color: g.color,
    x: q(g.x, 0.5),
    y: q(g.y, 0.5),
    alpha: q(Math.max(0, g.life / g.maxLife), 0.02),
  }));
}

const JELLY = { breath: 2.2, breathDepth: 0.02, jiggle: 0.02, bounce: 6, drag: [1.12, 0.92] };
const PENGUIN = { breath: 2, breathDepth: 0.016, jiggle: 0.015, bounce: 5, drag: [1.1, 0.93] };

// Breathing, the excited jiggle and bounce, the squash spring, a drag's stretch and a turn.
function bodyPose(state, tune) {
  const sleepy = state.emotion === 'sleepy';
  const excited = state.emotion === 'excited';
  const b = Math.sin(state.t * (sleepy ? 1.2 : tune.breath)) * tune.breathDepth;
  const j = excited ? Math.sin(9 * state.t) * tune.jiggle : 0;
  let sy = 1 + b + j - state.squash;
  let sx = 1 - (b + j) * 0.7 + state.squash * 0.7;
  if (isDragged(state)) {
    sy *= tune.drag[0];
    sx *= tune.drag[1];
  }
  const lift = excited ? Math.abs(Math.sin(9 * state.t)) * tune.bounce : 0;
  // A turn about the upright axis: the picture narrows, flips and comes back.
  const turn = Math.cos(spinAngle(state));
  return { sx, sy, lift, turn };
}

const JELLY_MOUTH = {
  happy: 'smile',
  excited: 'open',
  sad: 'frown',
  sleepy: 'small_o',
  alert: 'tall_o',
  thinking: 'slant',
  idle: 'small_smile',
};

export function jellyFace(state) {
  const e = state.emotion;
  const arcs = e === 'happy' || e === 'excited';
  const base = { sleepy: 0.28, sad: 0.75, alert: 1.25 }[e] ?? 1;
  const openness = base * (1 - blinkClosure(state));
  return {
    eyes: arcs ? 'arc' : 'oval',
    eyeHeight: q(Math.max(0.8, 8.5 * openness), PX),
    highlight: !arcs && openness > 0.3,
    shiftX: e === 'thinking' ? 3 : 0,
    shiftY: e === 'thinking' ? -4 : 0,
    brows: e === 'sad',
    cheeks: arcs ? 0.5 : 0,
    mouth: JELLY_MOUTH[e],
  };
}

// The jelly: a purple blob standing on the floor line y = 215.7 (centre (120, 148), radii
// 72 × 67.7); it squashes and stretches about its base.
export function jellyScene(state) {
  const pose = bodyPose(state, JELLY);
  return {
    x: 120,
    ground: 148 + 67.7,
    rx: 72,
    ry: 67.7,
    sx: q(pose.sx * pose.turn, SCALE),
    sy: q(pose.sy, SCALE),
    lift: q(pose.lift, PX),
    face: pose.turn > 0 ? jellyFace(state) : null,
    dots: state.emotion === 'thinking' ? thinkingDots(state.t) : 0,
    glyphs: glyphScene(state.glyphs),
  };
}

// The penguin's faceplant: tip over, land flat, lie there wobbling, spring back up. The penguin
// is drawn about its feet, so flattening alone lands it on the floor.
export function faceplantPose(elapsed) {
  const e = elapsed;
  if (e < 0) return { sx: 1, sy: 1, tilt: 0 };
  if (e < 0.38) return { sx: 1, sy: 1, tilt: 0.45 * (e / 0.38) ** 2 };
  if (e < 0.52) {
    const x = (e - 0.38) / 0.14;
    return { sx: 1 + 0.52 * x, sy: 1 - 0.68 * x, tilt: 0.45 * (1 - x) };
  }
  if (e < 1.75) return { sx: 1.52 + Math.sin(11 * (e - 0.52)) * 0.06, sy: 0.32, tilt: 0 };
  const p = Math.min(1, (e - 1.75) / 0.5);
  return {
    sx: 1.52 - 0.52 * p,
    sy: 0.32 + 0.68 * p + Math.sin(p * Math.PI) * 0.16,
    tilt: 0,
  };
}

// Flipper angles in radians on the canvas (positive turns clockwise): 0 hangs straight down, the
// left flipper (viewer's left) swings out with a positive angle, the right one with a negative.
export function penguinFlippers(state, hungry) {
  const left = { angle: 0.22, dy: 0 };
  let right = { angle: -0.22, dy: 0 };
  if (state.wave >= 0) right = { angle: -2.2 + Math.sin(14 * state.wave) * 0.9, dy: 0 };
  else if (anticElapsed(state, 'scratch_belly') >= 0) right = { angle: 1.05, dy: Math.sin(12 * state.t) * 3.5 };
  else if (anticElapsed(state, 'pat_head') >= 0) right = { angle: -3.5, dy: Math.sin(10 * state.t) * 2.5 };
  else if (hungry) {
    left.angle = -0.62;
    right = { angle: 0.62, dy: 0 };
  }
  return {
    left: { angle: q(left.angle, ANGLE), dy: q(left.dy, PX) },
    right: { angle: q(right.angle, ANGLE), dy: q(right.dy, PX) },
  };
}

export function penguinFace(state, hungry) {
  const e = state.emotion;
  const fp = anticElapsed(state, 'faceplant');
  const squint = fp >= 0.38 && fp < 1.75;
  const arcs = !squint && (e === 'happy' || e === 'excited');
  const base = { sleepy: 0.26, sad: 0.75, alert: 1.25 }[e] ?? 1;
  const openness = base * (1 - blinkClosure(state));
  let beak = 'closed';
  if (e === 'excited') beak = 'open_wide';
  else if (e === 'alert') beak = 'open';
  else if (e === 'sad' || hungry) beak = 'down';
  return {
    eyes: squint ? 'chevron' : arcs ? 'arc' : 'oval',
    eyeHeight: q(Math.max(0.8, 8 * openness), PX),
    brows: !squint && e === 'sad',
    cheeks: arcs ? 0.5 : 0,
    beak,
  };
}

// The penguin: body radii 66 × 74 around (120, 146), standing on y = 220.
export function penguinScene(state) {
  const pose = bodyPose(state, PENGUIN);
  const hungry = isHungry(state) && !state.antic;
  let { sx, sy } = pose;
  if (hungry) {
    sy *= 0.9;
    sx *= 1.06;
  }
  const plant = faceplantPose(anticElapsed(state, 'faceplant'));
  sx *= plant.sx;
  sy *= plant.sy;
  let tilt = plant.tilt;
  const fart = anticElapsed(state, 'fart');
  if (fart >= 0) tilt = -0.14 * Math.sin(Math.min(1, (1.4 * fart) / 1.5) * Math.PI);
  return {
    x: 120,
    ground: 146 + 74,
    rx: 66,
    ry: 74,
    sx: q(sx * pose.turn, SCALE),
    sy: q(sy, SCALE),
    lift: q(pose.lift, PX),
    tilt: q(tilt, ANGLE),
    flippers: penguinFlippers(state, hungry),
    scarfSway: q(Math.sin(2.2 * state.t) * 4, PX),
    face: pose.turn > 0 ? penguinFace(state, hungry) : null,
    dots: state.emotion === 'thinking' ? thinkingDots(state.t) : 0,
    glyphs: glyphScene(state.glyphs),
  };
}
