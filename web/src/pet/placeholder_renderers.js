// Stand-ins for the canvas pets and the model renderer, until the real renderers land in
// renderers/. Each keeps the PetRenderer contract: one mount, a full destroy, and drawing only
// when something changed (no frame loop at all). ModelPet needs WebGL, as the real one does.

const FACE_COLORS = { happy: '#ffb3c6', excited: '#ffd54f', sad: '#9aa0ff', sleepy: '#a9b8dd', alert: '#ff7043', thinking: '#b9a58f', idle: '#ffffff' };

class PlaceholderPet {
  constructor(body) {
    this.body = body;
    this.emotion = 'idle';
    this.canvases = [];
  }

  makeCanvas(host) {
    const canvas = document.createElement('canvas');
    const ratio = Math.min(2, globalThis.devicePixelRatio || 1);
    canvas.width = 240 * ratio;
    canvas.height = 240 * ratio;
    // Square and centred in the wide render host, not stretched.
    canvas.style.cssText = 'position:absolute;left:50%;top:0;height:100%;aspect-ratio:1;transform:translateX(-50%);pointer-events:none';
    host.appendChild(canvas);
    this.canvases.push(canvas);
    return canvas;
  }

  mount(host) {
    this.canvas = this.makeCanvas(host);
    this.draw();
  }

  draw() {
    const context = this.canvas?.getContext('2d');
    if (!context) return;
    const scale = this.canvas.width / 240;
    context.setTransform(scale, 0, 0, scale, 0, 0);
    context.clearRect(0, 0, 240, 240);
    context.fillStyle = this.body;
    context.beginPath();
    context.ellipse(120, 140, 70, 62, 0, 0, Math.PI * 2);
    context.fill();
    context.fillStyle = FACE_COLORS[this.emotion] ?? '#ffffff';
    context.beginPath();
    context.ellipse(120, 150, 40, 22, 0, 0, Math.PI * 2);
    context.fill();
    context.fillStyle = '#2d2350';
    for (const x of [96, 144]) {
      context.beginPath();
      context.arc(x, 124, 7, 0, Math.PI * 2);
      context.fill();
    }
  }

  destroy() {
    for (const canvas of this.canvases) canvas.remove();
    this.canvases = [];
    this.canvas = null;
  }

  setEmotion(emotion) {
    if (emotion === this.emotion) return;
    this.emotion = emotion;
    this.draw();
  }

  reflex() {}
}

export class JellyPet extends PlaceholderPet {
  constructor() {
    super('#b9a8ff');
  }
}

export class PenguinPet extends PlaceholderPet {
  constructor() {
    super('#5a6b96');
  }

  setVitals() {}

  act(action) {
    return action === 'wave';
  }
}

export class ModelPet extends PlaceholderPet {
  constructor({ modelBytes = null } = {}) {
    super('#f7ecd9');
    this.modelBytes = modelBytes;
  }

  mount(host) {
    const gl = this.makeCanvas(host);
    const context = gl.getContext('webgl2') || gl.getContext('webgl');
    if (!context) throw new Error('Error creating WebGL context.');
    this.gl = context;
    super.mount(host);
  }

  destroy() {
    super.destroy();
    this.gl?.getExtension('WEBGL_lose_context')?.loseContext();
    this.gl = null;
  }

  setVitals() {}

  act(action) {
    return action === 'wave';
  }
}
