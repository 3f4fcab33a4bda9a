// A user-made skin: a Rive file played by the Rive canvas runtime, with the page's emotions,
// reflexes and actions mapped onto its state machine's inputs as the skin's manifest says. The
// runtime animates by itself; the only frame loop here is the short intensity move.
//
// A file that cannot be loaded, or that lacks the artboard or state machine the manifest names, is
// reported through `onFailure` (the page then puts the jelly back) instead of leaving an empty
// canvas behind.
//
// The runtime (its script and its WebAssembly) loads with the first folder skin: a pet that never
// wears one never pays for it.

import {
  BOOL_PULSE_MS,
  START_INTENSITY,
  actionTrigger,
  emotionValue,
  intensityAt,
  readManifest,
  reflexInputs,
} from './rive_manifest.js';
import { RendererLife } from './pet_renderer.js';

export const RIVE_CANVAS_SIDE = 480;

export const loadRuntime = () => import('./rive_runtime.js');

export class RiveSkin extends RendererLife {
  constructor({ manifest = null, riv = new Uint8Array(), onFailure = () => {} } = {}) {
    super();
    this.skin = readManifest(manifest);
    this.riv = riv;
    this.onFailure = onFailure;
    this.inputs = new Map();
    this.intensity = START_INTENSITY;
    this.frame = null;
    this.pulses = new Map();
    this.rive = null;
    this.canvas = null;
  }

  build(host) {
    const doc = this.doc;
    const canvas = doc.createElement('canvas');
    canvas.width = RIVE_CANVAS_SIDE;
    canvas.height = RIVE_CANVAS_SIDE;
    const s = canvas.style;
    s.position = 'absolute';
    s.left = '0';
    s.top = '0';
    s.width = '100%';
    s.height = '100%';
    s.display = 'block';
    // The square picture keeps its shape in the wide host.
    s.objectFit = 'contain';
    host.appendChild(canvas);
    this.canvas = canvas;
    const { artboard, stateMachine } = this.skin;
    loadRuntime().then(({ createRive }) => {
      if (this.destroyed) return;
      this.rive = createRive({
        buffer: bufferOf(this.riv),
        canvas,
        artboard,
        stateMachines: stateMachine,
        autoplay: true,
        onLoad: () => this.loaded(),
        onLoadError: (event) => this.fail(new Error(`riv 加载失败: ${event?.data ?? 'unknown'}`)),
      });
    }).catch((error) => this.fail(error));
  }

  loaded() {
    if (this.destroyed) return;
    const { stateMachine } = this.skin;
    if (stateMachine === undefined) return;
    // A name the file has no state machine of may have been taken for an animation instead.
    const inputs = this.rive.stateMachineInputs(stateMachine);
    if (!Array.isArray(inputs)) {
      this.fail(new Error(`the skin has no state machine named ${stateMachine}`));
      return;
    }
    for (const input of inputs) this.inputs.set(input.name, input);
  }

  fail(error) {
    if (this.destroyed) return;
    this.inputs.clear();
    // Out of the runtime's callback: the page destroys this renderer in answer.
    queueMicrotask(() => {
      if (!this.destroyed) this.onFailure(error);
    });
  }

  input(name) {
    return name === undefined ? undefined : this.inputs.get(name);
  }

  setEmotion(emotion, intensity = 0.5) {
    const emotionInput = this.input(this.skin.emotionInput);
    const value = emotionValue(this.skin, emotion);
    if (emotionInput && value !== undefined) emotionInput.value = value;
    const intensityInput = this.input(this.skin.intensityInput);
    if (intensityInput) this.moveIntensity(intensityInput, intensity);
  }

  // From wherever the intensity is now, one step per display frame.
  moveIntensity(input, target) {
    this.cancelMove();
    const from = this.intensity;
    let start = null;
    const step = (time) => {
      this.frame = null;
      if (start === null) start = time;
      const { value, done } = intensityAt(from, target, time - start);
      this.intensity = value;
      input.value = value;
      if (!done) this.frame = this.win.requestAnimationFrame(step);
    };
    this.frame = this.win.requestAnimationFrame(step);
  }

  cancelMove() {
    if (this.frame !== null) this.win.cancelAnimationFrame(this.frame);
    this.frame = null;
  }

  reflex(kind) {
    const { trigger, bool } = reflexInputs(this.skin, kind);
    this.fire(trigger);
    const flag = this.input(bool);
    if (!flag) return;
    flag.value = true;
    this.win.clearTimeout(this.pulses.get(bool));
    this.pulses.set(bool, this.win.setTimeout(() => {
      this.pulses.delete(bool);
      flag.value = false;
    }, BOOL_PULSE_MS));
  }

  act(action) {
    return this.acted(action, () => this.fire(actionTrigger(this.skin, action)));
  }

  // Only what the manifest maps onto inputs the file has: the page gives a line that would
  // show nothing to the brain instead.
  hasReflex(kind) {
    const { trigger, bool } = reflexInputs(this.skin, kind);
    return Boolean(this.input(trigger) || this.input(bool));
  }

  hasEmotion(emotion) {
    return Boolean(this.input(this.skin.emotionInput)) && emotionValue(this.skin, emotion) !== undefined;
  }

  fire(name) {
    const trigger = this.input(name);
    if (!trigger || typeof trigger.fire !== 'function') return false;
    trigger.fire();
    return true;
  }

  teardown() {
    if (this.win) {
      this.cancelMove();
      for (const timer of this.pulses.values()) this.win.clearTimeout(timer);
    }
    this.pulses.clear();
    this.inputs.clear();
    try {
      this.rive?.cleanup();
    } finally {
      this.rive = null;
      this.canvas?.remove();
      this.canvas = null;
    }
  }
}

// The runtime wants the file as an ArrayBuffer of its own.
export function bufferOf(bytes) {
  if (bytes instanceof ArrayBuffer) return bytes;
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
}
