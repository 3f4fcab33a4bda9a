// How the model renderer poses its pet, decided from the shared pet state (pet_motion.js): the
// root's scale, lift and turns, the procedural dog's head, ears, tail and front feet, the bones of
// a loaded model by name, and what the dog's painted face shows. Pure; model_pet.js applies it.
// Rotations are three.js Euler angles: x pitches the top towards the viewer, y turns about the
// upright axis, z rolls counter-clockwise as the viewer sees it. Rounded to what can be seen, so
// unchanged poses compare equal.

import { anticElapsed, blinkClosure, isDragged, isHungry, spinAngle, tailMotion, thinkingDots, waveEnvelope } from './pet_motion.js';
import { glyphScene } from './canvas_scenes.js';

// Steps are powers of two, so whole values such as 1 stay exact.
const q = (value, step) => Math.round(value / step) * step;
const ANGLE = 1 / 256;
const UNIT = 1 / 256;
const SCALE = 1 / 256;

export const BONE_NAMES = Object.freeze(['Spine01', 'Spine02', 'Head', 'L_Upperarm', 'R_Upperarm', 'L_Forearm', 'R_Forearm']);

export const FOOT_HOME = Object.freeze({ left: [-0.32, -1.06, 0.5], right: [0.32, -1.06, 0.5] });

const round3 = (v, step) => v.map((x) => q(x, step));

function breath(state, depth) {
  return Math.sin(state.t * (state.emotion === 'sleepy' ? 1.2 : 2)) * depth;
}

// The faceplant as factors on the root: tip sideways, land on the face, lie flat, spring back.
export function faceplantRoot(elapsed) {
  const e = elapsed;
  const none = { height: 1, width: 1, drop: 0, pitch: 0, roll: 0 };
  if (e < 0) return none;
  if (e < 0.38) return { ...none, roll: 0.4 * (e / 0.38) ** 2 };
  if (e < 0.52) {
    const x = (e - 0.38) / 0.14;
    return { height: 1 - 0.62 * x, width: 1 + 0.45 * x, drop: 0.5 * x, pitch: 0.5 * x, roll: 0.4 * (1 - x) };
  }
  if (e < 1.75) return { height: 0.38, width: 1.45 + Math.sin(11 * (e - 0.52)) * 0.05, drop: 0.5, pitch: 0.5, roll: 0 };
  const p = Math.min(1, (e - 1.75) / 0.5);
  return {
    height: 0.38 + 0.62 * p + Math.sin(p * Math.PI) * 0.14,
    width: 1.45 - 0.45 * p,
    drop: 0.5 * (1 - p),
    pitch: 0.5 * (1 - p),
    roll: 0,
  };
}

// `shape` is "dog" (procedural), "bones" (a model with a skeleton) or "rigid" (a model without).
export function rootPose(state, shape) {
  const e = state.emotion;
  const hungry = isHungry(state);
  const b = breath(state, 0.02);
  const j = e === 'excited' ? Math.sin(9 * state.t) * 0.02 : 0;
  let height = 1 + b + j - state.squash;
  let width = 1 - (b + j) * 0.6 + state.squash * 0.6;
  if (isDragged(state)) {
    height *= 1.1;
    width *= 0.94;
  }
  if (hungry && !state.antic) {
    height *= 0.9;
    width *= 1.05;
  }
  const plant = faceplantRoot(anticElapsed(state, 'faceplant'));
  height *= plant.height;
  width *= plant.width;
  let pitch = plant.pitch;
  let roll = plant.roll;
  let yaw = 0;
  const fart = anticElapsed(state, 'fart');
  if (fart >= 0) yaw = -0.35 * Math.sin(Math.min(1, (1.4 * fart) / 1.5) * Math.PI);
  else if (state.spin >= 0) yaw = spinAngle(state);
  const lift = e === 'excited' ? Math.abs(Math.sin(9 * state.t)) * 0.12 : 0;
  if (shape === 'rigid') {
    if (e === 'sad' || hungry) pitch += 0.1;
    if (e === 'thinking') roll += 0.08;
    if (e === 'sleepy') roll += Math.sin(1.2 * state.t) * 0.05;
    if (e === 'excited') pitch -= 0.05;
    roll += state.earSwing * 0.15;
  }
  return {
    scale: round3([width, height, (width + 1) / 2], SCALE),
    y: q(lift - plant.drop, UNIT),
    rotation: round3([pitch, yaw, roll], ANGLE),
  };
}

// Rotations added to each named bone's rest rotation.
export function bonePose(state) {
  const e = state.emotion;
  const t = state.t;
  const hungry = isHungry(state);
  const s = breath(state, 0.03);
  const head = [0, 0, 0];
  if (e === 'thinking') {
    head[2] = 0.14;
    head[1] = 0.18;
  } else if (e === 'sad' || hungry) head[0] = 0.2;
  else if (e === 'sleepy') head[0] = 0.16 + Math.sin(1.2 * t) * 0.05;
  else if (e === 'excited') {
    head[0] = -0.1;
    head[1] = Math.sin(9 * t) * 0.04;
  } else if (e === 'alert') head[0] = -0.12;
  else if (e === 'idle') head[1] = Math.sin(0.35 * t) * 0.12;
  head[2] += state.earSwing * 0.25;

  let a = 0;
  let b = 0;
  let p = -0.9;
  let qq = 0.9;
  let f = -0.25;
  let g = 0.25;
  if (state.wave >= 0) {
    const k = waveEnvelope(state.wave);
    qq = 0.9 - 2.4 * k;
    g = 0.25 + (-0.65 + Math.sin(14 * state.wave) * 0.45) * k;
  } else if (hungry) {
    a = b = 0.5;
    p = -0.4;
    qq = 0.4;
    f = 1;
    g = -1;
  } else if (e === 'sad') {
    a = b = 0.08;
    p = -1.05;
    qq = 1.05;
  } else if (e === 'excited') {
    const k = Math.sin(9 * t) * 0.12;
    p = -0.65 + k;
    qq = 0.65 - k;
  }
  const r = (v) => round3(v, ANGLE);
  return {
    Spine01: r([s, 0, 0]),
    Spine02: r([0.7 * s, 0, 0]),
    Head: r(head),
    L_Upperarm: r([a, 0, p]),
    R_Upperarm: r([b, 0, qq]),
    L_Forearm: r([0, 0, f]),
    R_Forearm: r([0, 0, g]),
  };
}

// The procedural dog's moving parts.
export function dogParts(state) {
  const e = state.emotion;
  const t = state.t;
  const hungry = isHungry(state);
  const head = [0, 0, 0];
  if (e === 'thinking') head[2] = 0.12;
  else if (e === 'sad' || hungry) head[0] = 0.16;
  else if (e === 'sleepy') head[0] = 0.2 + Math.sin(1.2 * t) * 0.05;
  else if (e === 'excited') head[0] = -0.08;

  // Spread: how far the floppy ears tuck in under the head (rolled towards the middle); the swing
  // sways both alike.
  let spread = 0.28;
  if (e === 'sad' || e === 'sleepy' || hungry) spread = 0.12;
  else if (e === 'alert' || e === 'excited') spread = 0.55;
  const swing = state.earSwing + Math.sin(1.7 * t) * 0.04;
  const earPitch = state.earSwing / 2;

  const tail = tailMotion(state);
  const tailRoll = -0.3 + Math.sin(state.tailPhase) * tail.amplitude;

  let left = { at: [...FOOT_HOME.left], roll: 0 };
  let right = { at: [...FOOT_HOME.right], roll: 0 };
  const pawsIn = hungry && !state.antic;
  if (pawsIn) left = { at: [-0.2, -0.66, 0.6], roll: 0 };
  if (state.wave >= 0) {
    const k = waveEnvelope(state.wave);
    right = { at: [0.62, -1.06 + 0.9 * k, 0.42], roll: Math.sin(14 * state.wave) * 0.5 * k };
  } else if (anticElapsed(state, 'scratch_belly') >= 0) right = { at: [0.2, -0.72 + Math.sin(12 * t) * 0.05, 0.66], roll: 0 };
  else if (anticElapsed(state, 'pat_head') >= 0) right = { at: [0.3, 0.2 + Math.sin(10 * t) * 0.04, 0.62], roll: 0 };
  else if (pawsIn) right = { at: [0.2, -0.66, 0.6], roll: 0 };

  const foot = (f) => ({ at: round3(f.at, UNIT), roll: q(f.roll, ANGLE) });
  return {
    head: round3(head, ANGLE),
    earLeft: round3([earPitch, 0, spread + swing], ANGLE),
    earRight: round3([earPitch, 0, -spread + swing], ANGLE),
    tail: q(tailRoll, ANGLE),
    footLeft: foot(left),
    footRight: foot(right),
  };
}

const BLINK_STEPS = 3;

export function dogFace(state) {
  const e = state.emotion;
  const fp = anticElapsed(state, 'faceplant');
  const squint = fp >= 0.38 && fp < 1.9;
  const arcs = !squint && (e === 'happy' || e === 'excited');
  const base = { sleepy: 0.3, sad: 0.8, alert: 1.2 }[e] ?? 1;
  // A blink shuts the eyes in BLINK_STEPS steps and opens them in as many: the renderer keeps
  // each face it painted, and a blink then shows the same few faces every time.
  const openness = base * (1 - Math.round(blinkClosure(state) * BLINK_STEPS) / BLINK_STEPS);
  let mouth = 'smile';
  if (squint) mouth = 'flat';
  else if (e === 'excited') mouth = 'open';
  else if (e === 'happy') mouth = 'double_arc';
  else if (e === 'sad' || isHungry(state)) mouth = 'frown';
  else if (e === 'alert') mouth = 'tall_o';
  else if (e === 'sleepy') mouth = 'small_o';
  const eyes = squint ? 'chevron' : arcs ? 'arc' : 'oval';
  // Closed arcs and chevrons do not blink: a blink leaves such a face as it was.
  const oval = eyes === 'oval';
  return {
    eyes,
    eyeWidth: 17,
    eyeHeight: oval ? q(Math.max(2, 21 * openness), 0.5) : 0,
    highlight: oval && openness > 0.35,
    shiftX: e === 'thinking' ? 7 : 0,
    shiftY: e === 'thinking' ? -8 : 0,
    brows: !squint && e === 'sad',
    cheeks: arcs ? 0.55 : 0.32,
    mouth,
  };
}

// The 2D overlay above the 3D picture: glyphs and the thinking dots.
export function overlayScene(state) {
  return {
    dots: state.emotion === 'thinking' ? thinkingDots(state.t) : 0,
    glyphs: glyphScene(state.glyphs),
  };
}

// How far parts reach from the point they turn or scale about, in the scene's units: the top of
// the dog's head from the root, the head's and an ear's radius, a front foot's, the tail's length,
// and what one bone of a loaded model (2.35 units tall) may swing.
const REACH = { height: 1.45, width: 0.85, depth: 0.1, turn: 1.45, head: 0.85, ear: 0.8, foot: 0.21, tail: 0.55, bone: 1.2 };

// A resting dog looks through its kept pictures with poseShift on every frame: plain loops, so
// that this makes no garbage. With closures and destructured pairs here, a dog at rest made the
// engine collect its whole heap every 15 s or so.
function most(a, b, reach) {
  let m = 0;
  for (let i = 0; i < a.length; i++) m = Math.max(m, Math.abs(a[i] - b[i]) * reach);
  return m;
}

function faced(rotation) {
  for (let i = 0; i < rotation.length; i++) if (rotation[i] !== 0) return false;
  return true;
}

// How far, in scene units, the most-moved point of the picture goes from pose `a` to pose `b`
// (poses as model_pet.js builds them: shape, root, parts, bones). The dog's tail hangs behind its
// body while the root faces the viewer, so its wag moves nothing then.
export function poseShift(a, b) {
  if (!a || !b || a.shape !== b.shape) return Infinity;
  const ra = a.root;
  const rb = b.root;
  let shift = Math.max(
    Math.abs(ra.scale[0] - rb.scale[0]) * REACH.width,
    Math.abs(ra.scale[1] - rb.scale[1]) * REACH.height,
    Math.abs(ra.scale[2] - rb.scale[2]) * REACH.depth,
    Math.abs(ra.y - rb.y),
    most(ra.rotation, rb.rotation, REACH.turn),
  );
  if (a.parts && b.parts) {
    const pa = a.parts;
    const pb = b.parts;
    shift = Math.max(
      shift,
      most(pa.head, pb.head, REACH.head),
      most(pa.earLeft, pb.earLeft, REACH.ear),
      most(pa.earRight, pb.earRight, REACH.ear),
      most(pa.footLeft.at, pb.footLeft.at, 1),
      most(pa.footRight.at, pb.footRight.at, 1),
      Math.abs(pa.footLeft.roll - pb.footLeft.roll) * REACH.foot,
      Math.abs(pa.footRight.roll - pb.footRight.roll) * REACH.foot,
      faced(ra.rotation) && faced(rb.rotation) ? 0 : Math.abs(pa.tail - pb.tail) * REACH.tail,
    );
  }
  if (a.bones && b.bones) {
    for (const name of BONE_NAMES) shift = Math.max(shift, most(a.bones[name], b.bones[name], REACH.bone));
  }
  return shift;
}
