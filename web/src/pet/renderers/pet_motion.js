// The pets' life between frames, shared by the jelly, the penguin and the dog: the squash and ear
// springs, blinks, turns, drags, the floating glyphs, sleepy Zs, hunger growls and the idle
// antics. Pure: every operation returns a new state; randomness comes in as `random`.

import { AMBIENT_INTERVAL, DRAW_INTERVAL, DRIFT_INTERVAL } from './frame_pacing.js';

export const EMOTIONS = Object.freeze(['idle', 'happy', 'sad', 'excited', 'thinking', 'sleepy', 'alert']);
export const REFLEXES = Object.freeze(['poke', 'pat', 'drag_start', 'double_click']);

// Idle antics and how long each lasts, in seconds.
export const ANTICS = Object.freeze({ faceplant: 2.3, scratch_belly: 1.8, pat_head: 1.6, fart: 1.5 });

export const BLINK_LENGTH = 0.22;
export const DRAG_LENGTH = 1.4;
export const GLYPH_LIFE = 1.4;
export const Z_INTERVAL = 1.6;
export const GLYPH_FONT_FAMILY = '-apple-system, sans-serif';

const STAR = '#ffd54f';
const HEART = '#ff8fab';

// What differs between the pets. Glyph positions are in the pet's 240 × 240 picture.
export const KINDS = Object.freeze({
  jelly: {
    spinLength: 0.55,
    waveLength: 0,
    antics: false,
    ears: false,
    glyphY: 68,
    alertColor: '#ff7043',
    zColor: '#b0bde8',
    poke: { squash: 0.32, color: '#9aa0ff' },
  },
  penguin: {
    spinLength: 0.55,
    waveLength: 1.2,
    antics: true,
    ears: false,
    glyphY: 66,
    alertColor: '#e8814a',
    zColor: '#a9b8dd',
    poke: { squash: 0.3, color: '#5a6b96' },
    growl: {},
    faceplant: [
      { text: '吧唧', size: 13, color: '#5a6b96', x: 120, y: 156, vy: 14 },
      { text: '!', size: 14, color: '#e8814a', x: 80, y: 126, vy: 26 },
    ],
    fart: [
      { at: 0.35, glyph: { text: '○', size: 11, color: '#a9e3b5', x: 154, y: 188, vy: 26 } },
      { at: 0.6, glyph: { text: '○', size: 8, color: '#a9e3b5', x: 162, y: 182, vy: 20 } },
    ],
  },
  dog: {
    spinLength: 0.6,
    waveLength: 1.3,
    antics: true,
    ears: true,
    glyphY: 46,
    alertColor: '#e8814a',
    zColor: '#a9b8dd',
    poke: { squash: 0.28, color: '#b9a58f' },
    growl: { x: 100, y: 140, vy: 18 },
    faceplant: [
      { text: '吧唧', size: 13, color: '#b9a58f', x: 120, y: 150, vy: 14 },
      { text: '!', size: 14, color: '#e8814a', x: 80, y: 120, vy: 26 },
    ],
    fart: [
      { at: 0.35, glyph: { text: '○', size: 11, color: '#a9e3b5', x: 160, y: 185, vy: 26 } },
      { at: 0.6, glyph: { text: '○', size: 8, color: '#a9e3b5', x: 168, y: 178, vy: 20 } },
    ],
  },
});

// Ear kicks of the dog's reflexes (added to the ear spring's velocity).
const EAR_KICK = { poke: 6, pat: 3, drag_start: 8, double_click: 10 };

const FACEPLANT_HIT = 0.38;

export function isEmotion(value) {
  return EMOTIONS.includes(value);
}

function unit(value, fallback) {
  const n = Number(value);
  if (!Number.isFinite(n)) return fallback;
  return Math.min(1, Math.max(0, n));
}

export function createPet(kind, random = Math.random) {
  if (!KINDS[kind]) throw new Error(`unknown pet kind ${kind}`);
  return {
    kind,
    t: 0,
    emotion: 'idle',
    intensity: 0.5,
    mood: 0.7,
    energy: 0.8,
    squash: 0,
    squashVelocity: 0,
    earSwing: 0,
    earVelocity: 0,
    tailPhase: 0,
    blink: -1,
    untilBlink: 2 + random() * 3,
    spin: -1,
    wave: -1,
    drag: 0,
    antic: null,
    idleClock: 0,
    growl: 2,
    untilZ: 0,
    glyphs: [],
  };
}

// A glyph record; x is 120 ± 30 and the rise 22 to 32 px/s unless given. `calm` glyphs (the
// sleepy Zs, the hungry growl) come by themselves, again and again, and may drift less smoothly.
export function makeGlyph(spec, random, kind) {
  const x = spec.x ?? 120 + (random() - 0.5) * 60;
  const y = spec.y ?? KINDS[kind].glyphY;
  const vy = spec.vy ?? 22 + random() * 10;
  const glyph = { x, y, vy, life: GLYPH_LIFE, maxLife: GLYPH_LIFE, text: spec.text, size: spec.size, color: spec.color };
  if (spec.calm) glyph.calm = true;
  return glyph;
}

export function stepGlyphs(glyphs, dt) {
  const out = [];
  for (const g of glyphs) {
    const life = g.life - dt;
    if (life <= 0) continue;
    out.push({ ...g, y: g.y - g.vy * dt, life });
  }
  return out;
}

export function glyphFont(size) {
  return `bold ${size}px ${GLYPH_FONT_FAMILY}`;
}

// The penguin and the dog get hungry; the jelly never does.
export function isHungry(state) {
  if (!KINDS[state.kind].antics) return false;
  return state.energy < 0.25 && (state.emotion === 'idle' || state.emotion === 'sleepy' || state.emotion === 'sad');
}

export function isDragged(state) {
  return state.drag > 0;
}

// How far the eyes are shut by a blink: 0 open, 1 shut.
export function blinkClosure(state) {
  if (state.blink < 0) return 0;
  return Math.sin(Math.min(1, state.blink / BLINK_LENGTH) * Math.PI);
}

// The turn of a double click in radians (0 when none runs).
export function spinAngle(state) {
  if (state.spin < 0) return 0;
  return (state.spin / KINDS[state.kind].spinLength) * Math.PI * 2;
}

// How far the waving paw is raised: eases in over 0.2 s and out over the last 0.25 s.
export function waveEnvelope(elapsed) {
  if (elapsed < 0) return 0;
  const rise = Math.min(1, 5 * elapsed);
  const fall = elapsed > 1.05 ? Math.max(0, (1.3 - elapsed) * 4) : 1;
  return rise * fall;
}

export function thinkingDots(t) {
  return 1 + (Math.floor(2 * t) % 3);
}

// Whether the pet does more than breathe, sway its ears and wag its tail: anything the user caused
// or should see move smoothly.
export function isLively(state) {
  return (
    state.glyphs.some((g) => !g.calm) ||
    state.blink >= 0 ||
    state.spin >= 0 ||
    state.wave >= 0 ||
    state.drag > 0 ||
    state.antic !== null ||
    state.emotion === 'excited' ||
    Math.abs(state.squash) > 0.004 ||
    Math.abs(state.squashVelocity) > 0.05 ||
    Math.abs(state.earSwing) > 0.004 ||
    Math.abs(state.earVelocity) > 0.05
  );
}

// Seconds between draws that the pet needs now (see frame_pacing.js): smooth while lively, less
// for drifting Zs and a happy dog's wagging tail, least while it only breathes.
export function poseInterval(state) {
  if (isLively(state)) return DRAW_INTERVAL;
  if (state.kind === 'dog' && state.emotion === 'happy') return DRIFT_INTERVAL;
  return AMBIENT_INTERVAL;
}

export function drawInterval(state) {
  return state.glyphs.length ? Math.min(DRIFT_INTERVAL, poseInterval(state)) : poseInterval(state);
}

export function anticElapsed(state, name) {
  return state.antic && state.antic.name === name ? state.antic.elapsed : -1;
}

function mayStartAntic(state) {
  return (
    state.emotion === 'idle' &&
    !isHungry(state) &&
    !isDragged(state) &&
    state.spin < 0 &&
    state.wave < 0 &&
    Math.abs(state.squash) <= 0.05
  );
}

function pickAntic(random) {
  const r = random();
  if (r < 0.005) return 'faceplant';
  if (r < 0.023) return random() < 0.55 ? 'scratch_belly' : 'pat_head';
  if (r < 0.032) return 'fart';
  return null;
}

export function tailMotion(state) {
  const e = state.emotion;
  if (e === 'excited' || e === 'happy') return { speed: 9, amplitude: 0.5 };
  if (e === 'sad' || isHungry(state)) return { speed: 0.6, amplitude: 0.05 };
  if (e === 'sleepy') return { speed: 0.4, amplitude: 0.03 };
  return { speed: 1.5 + 4 * state.mood, amplitude: 0.12 + 0.3 * state.mood };
}

function passed(before, after, mark) {
  return before < mark && after >= mark;
}

// One step of dt seconds.
export function stepPet(state, dt, random = Math.random) {
  const kind = KINDS[state.kind];
  const s = { ...state };
  const born = [];
  const glyph = (spec) => born.push(makeGlyph(spec, random, s.kind));
  s.t += dt;

  s.squashVelocity += (-s.squash * 90 - s.squashVelocity * 8) * dt;
  s.squash += s.squashVelocity * dt;
  if (kind.ears) {
    s.earVelocity += (-s.earSwing * 60 - s.earVelocity * 5.5) * dt;
    s.earSwing += s.earVelocity * dt;
    // Tuned as 0.096·speed per frame at 60 frames a second.
    s.tailPhase += 0.096 * tailMotion(s).speed * dt * 60;
  }

  s.untilBlink -= dt;
  if (s.blink >= 0) {
    s.blink += dt;
    if (s.blink > BLINK_LENGTH) s.blink = -1;
  } else if (s.untilBlink <= 0) {
    s.blink = 0;
    s.untilBlink = 2 + random() * 4;
  }

  if (s.spin >= 0) {
    s.spin += dt;
    if (s.spin >= kind.spinLength) s.spin = -1;
  }
  if (s.wave >= 0) {
    s.wave += dt;
    if (s.wave >= kind.waveLength) s.wave = -1;
  }
  s.drag = Math.max(0, s.drag - dt);

  if (kind.antics) {
    if (s.antic) {
      const before = s.antic.elapsed;
      const after = before + dt;
      if (s.antic.name === 'faceplant' && passed(before, after, FACEPLANT_HIT)) kind.faceplant.forEach(glyph);
      if (s.antic.name === 'fart') {
        for (const puff of kind.fart) if (passed(before, after, puff.at)) glyph(puff.glyph);
      }
      s.antic = after > ANTICS[s.antic.name] ? null : { name: s.antic.name, elapsed: after };
    } else if (mayStartAntic(s)) {
      s.idleClock += dt;
      if (s.idleClock >= 1) {
        s.idleClock -= 1;
        const name = pickAntic(random);
        if (name) s.antic = { name, elapsed: 0 };
      }
    }
    if (isHungry(s) && !s.antic) {
      s.growl -= dt;
      if (s.growl <= 0) {
        glyph({ text: '咕～', size: 12, color: '#e8814a', calm: true, ...kind.growl });
        s.growl = 4 + random() * 3;
      }
    }
  }

  if (s.emotion === 'sleepy') {
    s.untilZ -= dt;
    if (s.untilZ <= 0) {
      glyph({ text: 'Z', size: 13, color: kind.zColor, calm: true });
      s.untilZ = Z_INTERVAL;
    }
  } else {
    s.untilZ = 0;
  }

  s.glyphs = stepGlyphs(s.glyphs, dt).concat(born);
  return s;
}

export function setEmotion(state, emotion, intensity = 0.5, random = Math.random) {
  if (!isEmotion(emotion)) return state;
  const s = { ...state, intensity: unit(intensity, 0.5) };
  if (emotion !== state.emotion) {
    if (emotion === 'alert') s.glyphs = [...s.glyphs, makeGlyph({ text: '!', size: 18, color: KINDS[s.kind].alertColor }, random, s.kind)];
    if (emotion === 'excited') s.glyphs = [...s.glyphs, makeGlyph({ text: '★', size: 14, color: STAR }, random, s.kind)];
  }
  s.emotion = emotion;
  return s;
}

export function setVitals(state, mood, energy) {
  return { ...state, mood: unit(mood, state.mood), energy: unit(energy, state.energy) };
}

export function reflex(state, kind, random = Math.random) {
  if (!REFLEXES.includes(kind)) return state;
  const pet = KINDS[state.kind];
  const s = { ...state, antic: null };
  const born = [];
  const glyph = (spec) => born.push(makeGlyph(spec, random, s.kind));
  if (kind === 'poke') {
    s.squash = pet.poke.squash;
    glyph({ text: '?', size: 14, color: pet.poke.color });
  } else if (kind === 'pat') {
    for (const size of [12, 15, 18]) glyph({ text: '♥', size, color: HEART });
  } else if (kind === 'drag_start') {
    s.drag = DRAG_LENGTH;
  } else if (kind === 'double_click') {
    s.spin = 0;
    glyph({ text: '✦', size: 14, color: STAR });
  }
  if (pet.ears) s.earVelocity += EAR_KICK[kind];
  s.glyphs = [...s.glyphs, ...born];
  return s;
}

// Only "wave" is a named action of these pets.
export function act(state, action) {
  const pet = KINDS[state.kind];
  if (action !== 'wave' || !pet.waveLength) return { state, handled: false };
  return { state: { ...state, antic: null, wave: 0 }, handled: true };
}
