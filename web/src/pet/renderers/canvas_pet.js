// What the two canvas pets share on the page: one square canvas in the render host, the frame
// loop, and the required renderer operations over the shared pet state. A subclass gives the
// kind, the scene function and the painter.

import { DRAW_INTERVAL, StepPacer } from './frame_pacing.js';
import { RendererLife, SceneMemo, beginPicture, defaultClock, squareCanvas } from './pet_renderer.js';
import { createPet, drawInterval, reflex, setEmotion, stepPet } from './pet_motion.js';

export class CanvasPet extends RendererLife {
  constructor(kind, scene, paint, { clock = defaultClock(), random = Math.random } = {}) {
    super({ clock });
    this.kind = kind;
    this.sceneOf = scene;
    this.paint = paint;
    this.random = random;
    this.state = createPet(kind, random);
    this.memo = new SceneMemo();
    this.pacer = new StepPacer(DRAW_INTERVAL);
    this.canvas = null;
    this.ctx = null;
  }

  build(host) {
    const { canvas, scale, text } = squareCanvas(host);
    const ctx = canvas.getContext('2d');
    if (!ctx) throw new Error('2D canvas unavailable');
    this.canvas = canvas;
    this.ctx = ctx;
    this.scale = scale;
    this.text = text;
    host.appendChild(canvas);
    this.startLoop({
      update: (dt) => this.advance(dt),
      draw: (force) => this.draw(force),
      interval: () => this.pacer.plan(drawInterval(this.state)),
    });
  }

  // The loop steps only when it draws; a step after a planned sleep covers all of it, so a pet
  // drawn four times a second still breathes and blinks at its own pace.
  advance(dt) {
    for (const step of this.pacer.steps(dt, this.clock.now())) this.state = stepPet(this.state, step, this.random);
  }

  draw(force) {
    const scene = this.sceneOf(this.state);
    if (!this.memo.changed(scene, force)) return;
    beginPicture(this.ctx, this.scale);
    this.paint(this.ctx, scene, this.text);
  }

  teardown() {
    if (this.canvas) {
      // Give the backing store back at once rather than at the next collection.
      this.canvas.width = 0;
      this.canvas.height = 0;
      this.canvas.remove();
    }
    this.canvas = null;
    this.ctx = null;
  }

  setEmotion(emotion, intensity = 0.5) {
    if (this.destroyed) return;
    this.state = setEmotion(this.state, emotion, intensity, this.random);
    this.wake();
  }

  reflex(kind) {
    if (this.destroyed) return;
    this.state = reflex(this.state, kind, this.random);
    this.wake();
  }
}
