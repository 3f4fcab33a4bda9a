// What the clip pet draws over its clips: the reflex animations of the picture (it squashes about
// its feet), the rising glyphs on a 2D canvas over the host, and the "thinking" dots.

import { catchUpSteps } from './frame_pacing.js';
import { glyphFont } from './pet_motion.js';

// Ticks while nothing times or moves on the overlay (seconds between them).
export const QUIET_INTERVAL = 0.25;
const Z_EVERY = 1.6;
const FIRST_SIGH = 2.5;

export const GLYPH_LIFE = 1.5;
const GLYPH_Y = 46;
const BURST_EVERY_MS = 60;

const BOUNCE = 'cubic-bezier(.34,1.56,.64,1)';
export const REFLEX_ANIMATIONS = {
  poke: {
    duration: 720,
    easing: BOUNCE,
    frames: [
      [0, 'scale(1,1) translateX(0)'], [0.18, 'scale(1.22,0.76) translateX(0)'], [0.4, 'scale(0.84,1.18) translateX(-4px)'],
      [0.62, 'scale(1.08,0.94) translateX(4px)'], [0.82, 'scale(0.98,1.02) translateX(-2px)'], [1, 'scale(1,1) translateX(0)'],
    ],
  },
  pat: {
    duration: 900,
    easing: 'linear',
    frames: [
      [0, 'rotate(0deg) scale(1,1)'], [0.25, 'rotate(-4deg) scale(1.03,0.98)'], [0.5, 'rotate(4deg) scale(1.03,0.98)'],
      [0.75, 'rotate(-3deg) scale(1.02,0.99)'], [1, 'rotate(0deg) scale(1,1)'],
    ],
  },
  drag_start: {
    duration: 700,
    easing: BOUNCE,
    frames: [[0, 'scale(1,1)'], [0.5, 'scale(0.92,1.12)'], [1, 'scale(1,1)']],
  },
  double_click: {
    duration: 680,
    easing: BOUNCE,
    frames: [[0, 'rotate(0deg) scale(1,1)'], [0.5, 'rotate(180deg) scale(1.1,1.1)'], [1, 'rotate(360deg) scale(1,1)']],
  },
};

// The dots while thinking: 1 + ⌊2t⌋ mod 3 of them, t in seconds.
export const dotCount = (t) => 1 + (Math.floor(t * 2) % 3);

export class ClipOverlay {
  // `win` gives the timers; the canvas covers the host (its size times the pixel ratio, at most 2).
  constructor({ doc, win, width, height, random }) {
    this.win = win;
    this.random = random;
    const ratio = Math.min(2, win.devicePixelRatio || 1);
    const canvas = doc.createElement('canvas');
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    Object.assign(canvas.style, { position: 'absolute', left: '0', top: '0', width: `${width}px`, height: `${height}px`, pointerEvents: 'none' });
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
    this.size = { width, height, ratio };
    this.glyphs = [];
    this.dots = 0;
    this.dirty = false;
    this.timers = new Set();
    this.animations = new Set();
    this.onSpawn = () => {};
    // The pet's own glyphs: the Zs of sleep and the sighs of sadness, and the time of the dots.
    this.zTimer = 0;
    this.sighTimer = FIRST_SIGH;
    this.t = 0;
    // When the glyphs and the dots were last moved on (ms), by the frame loop or the kept loop.
    this.movedAt = null;
  }

  restartClock() {
    this.movedAt = null;
  }

  // Moves everything on to `now` (ms) in steps of at most MAX_STEP, however seldom the pet draws;
  // a longer stall (a busy machine) counts as one quiet interval. `pet`: the clip on screen,
  // whether it is held, whether the pet is thinking.
  moveOnTo(now, pet) {
    const steps = catchUpSteps(this.movedAt, now, QUIET_INTERVAL);
    this.movedAt = now;
    if (!steps.length) steps.push(0);
    for (const dt of steps) this.moveOn(dt, pet);
  }

  moveOn(dt, { clip, held, thinking }) {
    this.t += dt;
    if (clip === 'sleep' && held) {
      this.zTimer -= dt;
      if (this.zTimer <= 0) {
        this.zTimer = Z_EVERY;
        this.spawn('Z', '#a9b8dd', 13);
      }
    } else {
      this.zTimer = 0;
    }
    if (clip === 'sad' && held) {
      this.sighTimer -= dt;
      if (this.sighTimer <= 0) {
        this.sighTimer = 3.5 + this.random() * 2;
        this.spawn('…', '#9aa3b2', 15);
      }
    }
    this.advance(dt, thinking && clip === 'idle' ? dotCount(this.t) : 0);
  }

  get centre() {
    return this.size.width / 2;
  }

  spawn(text, color, size, offset = 0) {
    this.glyphs.push({
      x: this.centre + offset + this.random() * 40 - 20,
      y: GLYPH_Y,
      vy: 24 + this.random() * 14,
      life: GLYPH_LIFE,
      text,
      size,
      color,
    });
    this.dirty = true;
    this.onSpawn();
  }

  later(ms, action) {
    const timer = this.win.setTimeout(() => {
      this.timers.delete(timer);
      action();
    }, ms);
    this.timers.add(timer);
  }

  burst(count, text, color) {
    for (let i = 0; i < count; i += 1)
      this.later(i * BURST_EVERY_MS, () => this.spawn(text, color, 12 + this.random() * 8, this.random() * 100 - 50));
  }

  // The animation and the glyphs of a reflex; the animation runs on `wrapper`.
  reflex(kind, wrapper) {
    const animation = REFLEX_ANIMATIONS[kind];
    if (animation && typeof wrapper.animate === 'function') {
      const keyframes = animation.frames.map(([offset, transform]) => ({ offset, transform }));
      const running = wrapper.animate(keyframes, { duration: animation.duration, easing: animation.easing });
      this.animations.add(running);
      running.onfinish = () => this.animations.delete(running);
      running.oncancel = () => this.animations.delete(running);
    }
    if (kind === 'poke') {
      this.spawn('!', '#e8814a', 20, -18);
      this.spawn('?', '#b9a58f', 15, 16);
      this.burst(3, '·', '#c9b8a0');
    } else if (kind === 'pat') {
      const sizes = [13, 18, 23];
      for (let i = 0; i < 6; i += 1)
        this.later(i * 90, () => this.spawn('♥', i % 2 ? '#ff6f9d' : '#ff9ec0', sizes[i % 3], this.random() * 90 - 45));
      this.later(240, () => this.spawn('♪', '#ffb3d1', 16, 30));
    } else if (kind === 'double_click') {
      this.burst(5, '✦', '#ffd54f');
    }
  }

  // Moves the glyphs on by dt seconds; `dots` is how many thinking dots show (0 for none).
  advance(dt, dots) {
    if (this.glyphs.length) {
      for (const g of this.glyphs) {
        g.y -= g.vy * dt;
        g.life -= dt;
      }
      this.glyphs = this.glyphs.filter((g) => g.life > 0);
      this.dirty = true;
    }
    if (dots !== this.dots) this.dirty = true;
    this.dots = dots;
  }

  draw() {
    if (!this.dirty || !this.ctx) return;
    this.dirty = this.glyphs.length > 0;
    const ctx = this.ctx;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
    ctx.setTransform(this.size.ratio, 0, 0, this.size.ratio, 0, 0);
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    for (const g of this.glyphs) {
      ctx.globalAlpha = Math.max(0, g.life / GLYPH_LIFE);
      ctx.fillStyle = g.color;
      ctx.font = glyphFont(g.size);
      ctx.fillText(g.text, g.x, g.y);
    }
    ctx.globalAlpha = 1;
    if (this.dots) {
      ctx.fillStyle = '#b9a58f';
      ctx.font = glyphFont(16);
      ctx.textAlign = 'left';
      ctx.fillText('.'.repeat(this.dots), this.centre + 65, 52);
    }
  }

  // Whether something moves on the overlay by itself, and whether glyphs are still to come.
  get drifting() {
    return this.glyphs.length > 0;
  }

  get busy() {
    return this.timers.size > 0;
  }

  destroy() {
    for (const timer of this.timers) this.win.clearTimeout(timer);
    this.timers.clear();
    for (const running of this.animations) running.cancel();
    this.animations.clear();
    this.glyphs = [];
    this.canvas.remove();
  }
}
