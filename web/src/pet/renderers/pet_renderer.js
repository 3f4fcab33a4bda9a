// The pet window holds exactly one renderer, mounted in the render host (#pet), and replaces it
// whole. Every renderer is an object with these operations (the optional ones are tested before
// use):
//
//   mount(host)                     required: attach the canvases to the host and start drawing
//   destroy()                       required: stop the frame loop and every timer, release what
//                                   was loaded (WebGL context, textures, object URLs), remove the
//                                   canvases; the object is not used again
//   setEmotion(emotion, intensity)  required: one of EMOTIONS, intensity 0..1 (default 0.5)
//   reflex(kind)                    required: one of REFLEXES
//   act(action) → bool              optional: play a named action, true when handled
//   setVitals(mood, energy)         optional: the pet view's mood and energy (0..1)
//   hasReflex(kind), hasEmotion(e)  optional: false when the renderer shows nothing for that
//                                   reflex or emotion (a folder skin has what its manifest maps);
//                                   without them it shows every one
//   startWalk, stopWalk, playHide, canRoam, charRectVp, charBoundsVp, hitTest, footAt: optional,
//   clip renderers only.
//   showsPicture() → bool          optional: whether the pet is on screen now, for the page's
//                                   watchdog (renderer_watch.js); the clip pet only.
//
// JellyPet has the four required operations; PenguinPet and ModelPet add act ("wave") and
// setVitals. This module holds what they share on the page side: their life cycle
// (RendererLife), a renderer whose module loads once it is chosen (LazyRenderer), the frame loop,
// the square canvas in the host, and painting glyphs. It loads nothing heavy itself.

import { DRAW_INTERVAL, hurry, isDue, nextDue, sleepFor, stepLength } from './frame_pacing.js';
import { fitSquare, backingSide, PICTURE } from './canvas_scenes.js';
import { glyphFont } from './pet_motion.js';

export { EMOTIONS, REFLEXES, isEmotion } from './pet_motion.js';

export function defaultClock() {
  return { now: () => performance.now() };
}

// The life cycle every renderer shares: mounted once into the render host, where `build(host)`
// makes its canvases (a failure takes down what was built and throws on); destroyed once, which
// stops the frame loop and then runs `teardown()`; a renderer that plays actions answers `act`
// through `acted` (nothing once destroyed; a played one wakes the loop); `wake()` makes the next
// draw come soon. Time is read from `clock` alone.
export class RendererLife {
  constructor({ clock = defaultClock() } = {}) {
    this.clock = clock;
    this.loop = null;
    this.host = null;
    this.doc = null;
    this.win = null;
    this.mounted = false;
    this.destroyed = false;
  }

  mount(host) {
    if (this.destroyed || this.mounted) return;
    this.mounted = true;
    this.host = host;
    this.doc = host.ownerDocument;
    this.win = this.doc.defaultView ?? globalThis;
    try {
      this.build(host);
    } catch (error) {
      this.destroy();
      throw error;
    }
  }

  build() {}

  // The frame loop on the renderer's clock, window and document; started at once.
  startLoop({ update, draw, interval, quiet = null }) {
    this.loop = new FrameLoop({ update, draw, interval, quiet, clock: this.clock, win: this.win, doc: this.doc });
    this.loop.start();
    return this.loop;
  }

  destroy() {
    if (this.destroyed) return;
    this.destroyed = true;
    this.loop?.stop();
    this.loop = null;
    this.teardown();
  }

  teardown() {}

  acted(action, play) {
    if (this.destroyed) return false;
    const handled = play(action) === true;
    if (handled) this.wake();
    return handled;
  }

  wake() {
    if (!this.destroyed) this.loop?.wake();
  }
}

// A renderer whose module loads only once it is chosen, with the libraries it brings (three for
// the dog): a pet that never shows the dog never holds three. `load()` imports the module and
// `make(module)` makes the renderer, which is mounted in the render host as soon as it is there;
// meanwhile this one stands in for it, keeps the latest emotion and vitals for it and drops
// reflexes and actions (nothing is drawn yet to play them). `ready` settles once it is mounted,
// or once its own `ready` settles when it has one. A module that does not load, or a renderer that
// does not mount, goes to `onBroken(error)` (the page puts the jelly in its place) and rejects
// `ready`. It passes on the required operations, act and setVitals: the clip pet's own are not.
export class LazyRenderer extends RendererLife {
  constructor({ load, make, onBroken = null, clock = defaultClock() }) {
    super({ clock });
    this.load = load;
    this.make = make;
    this.onBroken = onBroken;
    this.inner = null;
    this.emotion = null;
    this.vitals = null;
    let settle;
    this.ready = new Promise((resolve, reject) => {
      settle = { resolve, reject };
    });
    this.ready.catch(() => {});
    this.settle = settle;
  }

  build(host) {
    Promise.resolve()
      .then(() => this.load())
      .then((module) => (this.destroyed ? null : this.mountLoaded(module, host)))
      .then(
        (renderer) => {
          if (renderer === null) return this.settle.reject(new Error('taken down before it loaded'));
          return Promise.resolve(renderer.ready).then(() => this.settle.resolve(true), (error) => this.settle.reject(error));
        },
        (error) => {
          this.settle.reject(error);
          if (!this.destroyed) this.onBroken?.(error);
        },
      );
  }

  mountLoaded(module, host) {
    const renderer = this.make(module);
    try {
      renderer.mount(host);
    } catch (error) {
      try {
        renderer.destroy();
      } catch {
        // what it built goes with the host's children
      }
      throw error;
    }
    this.inner = renderer;
    if (this.emotion) renderer.setEmotion(...this.emotion);
    if (this.vitals) renderer.setVitals?.(...this.vitals);
    return renderer;
  }

  setEmotion(emotion, intensity) {
    if (this.destroyed) return;
    if (this.inner) this.inner.setEmotion(emotion, intensity);
    else this.emotion = [emotion, intensity];
  }

  setVitals(mood, energy) {
    if (this.destroyed) return;
    if (this.inner) this.inner.setVitals?.(mood, energy);
    else this.vitals = [mood, energy];
  }

  reflex(kind) {
    if (!this.destroyed) this.inner?.reflex(kind);
  }

  act(action) {
    return !this.destroyed && this.inner?.act?.(action) === true;
  }

  teardown() {
    const inner = this.inner;
    this.inner = null;
    this.onBroken = null;
    this.settle.reject(new Error('taken down'));
    inner?.destroy();
  }
}

// Steps and draws at most 30 times a second (fewer while the pet only breathes and sways), a step
// at most 0.05 s long, and nothing at all while the page is hidden: WebKitGTK keeps running frame
// callbacks in hidden windows. Between draws the loop sleeps on a timer, and draws when the timer
// fires; only the first draw after a start waits for a display frame. `update(dt)` moves the
// pet; `interval()` says how many seconds the next draw may wait; `draw(force)` paints it when
// what it shows changed (always when `force`, after a start or the page coming back). `wake()`
// after anything that changes the pet makes the next draw come soon. With `quiet()` (whether a
// draw now would change nothing on screen) the loop steps when its timer fires and draws only
// when that shows something.
// Why not a display frame for every draw: in WebKitGTK each one asked for keeps the display's
// refresh ticking both processes for a run of frames after it, and four a second kept it going
// at the full 60 a second (a rendering update each, drawn or not). A canvas drawn from a timer is
// put on screen by the one composite its change asks for, as a page drawing on any other event is.
export class FrameLoop {
  constructor({ update, draw, interval = () => DRAW_INTERVAL, quiet = null, clock = defaultClock(), win = globalThis, doc = globalThis.document }) {
    this.update = update;
    this.draw = draw;
    this.interval = interval;
    this.quiet = quiet;
    this.clock = clock;
    this.win = win;
    this.doc = doc;
    this.due = null;
    this.previous = null;
    this.handle = null;
    this.timer = null;
    // Whether the pet was stepped on the timer for the draw that comes next.
    this.stepped = false;
    this.running = false;
    this.forceNext = true;
    this.onVisibility = () => this.sync();
    this.tick = () => this.frame();
  }

  start() {
    if (this.running) return;
    this.running = true;
    this.doc?.addEventListener?.('visibilitychange', this.onVisibility);
    this.sync();
  }

  hidden() {
    return this.doc?.visibilityState === 'hidden';
  }

  sync() {
    if (!this.running) return;
    if (this.hidden()) {
      this.cancel();
      return;
    }
    if (this.handle === null && this.timer === null) {
      this.previous = null;
      this.stepped = false;
      this.due = null;
      this.forceNext = true;
      this.handle = this.win.requestAnimationFrame(this.tick);
    }
  }

  cancel() {
    if (this.handle !== null) this.win.cancelAnimationFrame(this.handle);
    if (this.timer !== null) this.win.clearTimeout(this.timer);
    this.handle = null;
    this.timer = null;
  }

  sleep(now) {
    this.timer = this.win.setTimeout(() => {
      this.timer = null;
      if (!this.running || this.hidden() || this.stepQuietly()) return;
      // The timer was set for this draw: it runs now, a little before it falls due.
      this.run(this.clock.now());
    }, sleepFor(this.due, now));
  }

  // On a timer wake: steps the pet, and when the draw would show nothing, plans the next one and
  // sleeps again; else the draw that follows shows this step.
  stepQuietly() {
    if (!this.quiet || this.forceNext || this.stepped) return false;
    const now = this.clock.now();
    this.update(stepLength(this.previous, now));
    this.previous = now;
    this.stepped = true;
    if (!this.quiet()) return false;
    this.stepped = false;
    this.due = nextDue(this.due, now, this.interval());
    this.sleep(now);
    return true;
  }

  wake() {
    if (!this.running || this.hidden() || this.timer === null) return;
    this.due = hurry(this.due, this.previous);
    this.win.clearTimeout(this.timer);
    this.timer = null;
    this.sleep(this.clock.now());
  }

  // The display frame after a start.
  frame() {
    this.handle = null;
    if (!this.running || this.hidden()) return;
    const now = this.clock.now();
    if (this.stepped || isDue(this.due, now)) {
      this.run(now);
      return;
    }
    this.sleep(now);
  }

  // Steps (unless the timer did) and draws, then sleeps until the next draw falls due.
  run(now) {
    if (!this.stepped) {
      this.update(stepLength(this.previous, now));
      this.previous = now;
    }
    this.stepped = false;
    this.draw(this.forceNext);
    this.forceNext = false;
    this.due = nextDue(this.due, now, this.interval());
    if (this.running) this.sleep(now);
  }

  stop() {
    this.running = false;
    this.cancel();
    this.doc?.removeEventListener?.('visibilitychange', this.onVisibility);
  }
}

// A canvas covering the square picture centred in the host. Returns the canvas and the factor
// from picture units to backing pixels.
export function squareCanvas(host, { overlay = false } = {}) {
  const doc = host.ownerDocument;
  const fit = fitSquare(host.clientWidth, host.clientHeight);
  const ratio = doc.defaultView?.devicePixelRatio ?? 1;
  const side = backingSide(fit.side, ratio);
  const canvas = doc.createElement('canvas');
  canvas.width = side;
  canvas.height = side;
  placeSquare(canvas, fit);
  if (overlay) canvas.style.pointerEvents = 'none';
  return { canvas, fit, scale: side / PICTURE, side, text: PICTURE / fit.side };
}

export function placeSquare(element, fit) {
  const s = element.style;
  s.position = 'absolute';
  s.left = `${fit.left}px`;
  s.top = `${fit.top}px`;
  s.width = `${fit.side}px`;
  s.height = `${fit.side}px`;
  s.display = 'block';
}

// Clears the whole canvas and sets the picture transform.
export function beginPicture(ctx, scale) {
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
  ctx.setTransform(scale, 0, 0, scale, 0, 0);
}

// Glyph sizes are page pixels: `text` is picture units per page pixel, so a 14 px star reads as
// 14 px however small the picture is drawn.
export function drawGlyphs(ctx, glyphs, text = 1) {
  if (!glyphs.length) return;
  ctx.save();
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  for (const g of glyphs) {
    ctx.globalAlpha = g.alpha;
    ctx.fillStyle = g.color;
    ctx.font = glyphFont(g.size * text);
    ctx.fillText(g.text, g.x, g.y);
  }
  ctx.restore();
}

// The "thinking" dots, left-aligned at (x, y).
export function drawDots(ctx, count, x, y, color, text = 1) {
  if (!count) return;
  ctx.save();
  ctx.fillStyle = color;
  ctx.font = glyphFont(16 * text);
  ctx.textAlign = 'left';
  ctx.textBaseline = 'middle';
  ctx.fillText('.'.repeat(count), x, y);
  ctx.restore();
}

// Keeps the last drawn scene and says whether a new one differs from it.
export class SceneMemo {
  constructor() {
    this.last = null;
  }

  changed(scene, force = false) {
    const key = JSON.stringify(scene);
    if (!force && key === this.last) return false;
    this.last = key;
    return true;
  }

  // As `changed`, without keeping the scene.
  differs(scene) {
    return JSON.stringify(scene) !== this.last;
  }
}
