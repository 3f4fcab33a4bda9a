// The clip pet: Bibo drawn from short MP4 clips whose frames carry the premultiplied picture in
// their upper part and its opacity in the lower part. A hidden video element plays the current
// clip; WebGL puts picture and opacity back together on a canvas standing on the render host's
// bottom edge. It is the only renderer that walks, perches, peeks and hides. The rules of time and
// place are in clip_timing.js.
//
// "idle" loops seamlessly and plays most of the time: while it plays from the video, each drawn
// frame is copied into a small texture of the canvas's own size; once the whole loop is kept, the
// video is paused and the loop plays from those copies, drawn into the same canvas (so hit tests,
// bounds and cross-fades read what is on screen). Uploading full video frames is what costs the
// CPU. Any other clip goes back to the video; returning to idle shows the kept loop at once.
//
// Failures never leave the pet invisible: a clip that cannot be fetched or decoded leaves (or puts)
// the pet on "idle". When "idle" itself cannot be shown, `ready` rejects and the page puts another
// pet in its place; without WebGL `mount` throws.

import { invoke as nativeInvoke } from '../../shared/native.js';
import {
  HIT_SLACK, IDLE_FPS, OPAQUE_MIN, anyOpaque, boxToViewport, canvasFit, clipLoopTable, clipStep, entrySeek, footZone,
  followLoop, hitBlock, isLoco, keptAdvance, layoutUniform, loopFrameCount, loopFrameIndex, opaqueBox, spanFrame, walkClip,
} from './clip_timing.js';
import { DRAW_INTERVAL } from './frame_pacing.js';
import { glyphFont } from './pet_motion.js';
import { FrameLoop } from './pet_renderer.js';

const GLYPH_LIFE = 1.5;
const GLYPH_Y = 46;
const Z_EVERY = 1.6;
const FIRST_SIGH = 2.5;
const FADE_MS = 200;
const BURST_EVERY_MS = 60;
// Draw a new video frame at most this often (ms), with half a 60 Hz frame of jitter allowed.
const DRAW_MS = DRAW_INTERVAL * 1000 - 8;
// The clips fetched at mount, besides "idle": the ones the pet plays most.
const AHEAD = ['walk', 'hop', 'drag', 'sad', 'sleep'];
const PEEKS = ['peek_left', 'peek_right', 'peek_top'];
const ONCE_ACTIONS = ['face_tease', 'hug_leaf', 'spin', 'spin2', 'wave', 'scratch', 'cheek', 'yawn', 'alert', 'thinking'];
// Ticks while nothing times or moves on the overlay (seconds between them).
const QUIET_INTERVAL = 0.25;
// The longest idle loop kept as drawn frames (a longer one plays from the video); it bounds the
// memory to this many frames of the canvas's backing size.
const KEPT_MAX_FRAMES = 48;

const BOUNCE = 'cubic-bezier(.34,1.56,.64,1)';
const REFLEX_ANIMATIONS = {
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

const VERTEX_SHADER = `
attribute vec2 a_position;
varying vec2 v_uv;
void main() {
  v_uv = vec2((a_position.x + 1.0) * 0.5, (1.0 - a_position.y) * 0.5);
  gl_Position = vec4(a_position, 0.0, 1.0);
}`;

// The colour picture is premultiplied: no channel may exceed the opacity, which also removes what
// is left of the green backdrop at the edges; green above both other channels is pulled back.
const FRAGMENT_SHADER = `
precision mediump float;
uniform sampler2D u_video;
uniform vec2 u_layout;
varying vec2 v_uv;
void main() {
  vec3 colour = texture2D(u_video, vec2(v_uv.x, v_uv.y * u_layout.x)).rgb;
  float opacity = texture2D(u_video, vec2(v_uv.x, u_layout.y + v_uv.y * u_layout.x)).r;
  colour = min(colour, vec3(opacity));
  float spill = colour.g - max(colour.r, colour.b);
  if (spill > 0.0) colour.g -= 0.7 * spill;
  gl_FragColor = vec4(colour, opacity);
}`;

// A kept frame is a copy of the canvas, rows from the bottom, drawn back pixel for pixel.
const KEPT_SHADER = `
precision mediump float;
uniform sampler2D u_frame;
varying vec2 v_uv;
void main() {
  gl_FragColor = texture2D(u_frame, vec2(v_uv.x, 1.0 - v_uv.y));
}`;

// A new texture, bound, that samples with `filter` and clamps at its edges.
function pictureTexture(gl, filter) {
  const texture = gl.createTexture();
  gl.bindTexture(gl.TEXTURE_2D, texture);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, filter);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, filter);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
  return texture;
}

function decodeBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function compile(gl, type, source) {
  const shader = gl.createShader(type);
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) throw new Error(`shader: ${gl.getShaderInfoLog(shader)}`);
  return shader;
}

function link(gl, vertex, fragment) {
  const program = gl.createProgram();
  gl.attachShader(program, compile(gl, gl.VERTEX_SHADER, vertex));
  gl.attachShader(program, compile(gl, gl.FRAGMENT_SHADER, fragment));
  gl.bindAttribLocation(program, 0, 'a_position');
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error(`shader program: ${gl.getProgramInfoLog(program)}`);
  return program;
}

function place(element, fit) {
  const s = element.style;
  s.position = 'absolute';
  s.left = `${fit.left}px`;
  s.top = `${fit.top}px`;
  s.width = `${fit.width}px`;
  s.height = `${fit.height}px`;
}

export class VideoSkin {
  constructor({ clipNames = [], onFailure = null, invoke = nativeInvoke, random = Math.random, log = console } = {}) {
    this.available = new Set(clipNames);
    this.onFailure = onFailure;
    this.invoke = invoke;
    this.random = random;
    this.log = log;
    this.urls = new Map();
    this.fetching = new Map();
    this.created = [];
    this.broken = new Set();
    this.playSeq = 0;
    // The clip the latest play waits for while it is fetched.
    this.pendingClip = null;
    this.cur = null;
    this.sustain = false;
    this.moved = false;
    this.onWalkReady = null;
    this.emotion = 'idle';
    this.emotionClip = null;
    // The hold asked for with a clip still being fetched ({ sustain, emotion }): it takes effect
    // with the clip, so a clip that never comes leaves the current one held as it was.
    this.pendingHold = null;
    this.pendingSeek = null;
    this.justLoaded = false;
    this.fadePending = false;
    this.fade = null;
    this.drawn = false;
    this.signature = 0;
    this.fit = null;
    this.fitKey = '';
    // The idle loop's drawn frames ({ frames, textures, pass, span }), and whether idle shows from
    // them.
    this.kept = null;
    this.fromKept = false;
    this.keptShown = -1;
    this.keptDue = 0;
    this.keptTimer = null;
    this.fitVideo = null;
    this.frameHandle = null;
    this.pendingTime = null;
    this.glyphs = [];
    this.overlayDirty = false;
    this.overlayKey = '';
    this.zTimer = 0;
    this.sighTimer = FIRST_SIGH;
    this.t = 0;
    this.timers = new Set();
    this.animations = new Set();
    this.lastDraw = -Infinity;
    this.framePending = false;
    this.lastFrameTime = -1;
    this.gl = null;
    this.destroyed = false;
    this.mounted = false;
    let settle;
    // Resolves once "idle" shows its first frame; rejects when it cannot be fetched or decoded.
    this.ready = new Promise((resolve, reject) => {
      settle = { resolve, reject };
    });
    this.ready.catch(() => {});
    this.settleReady = settle;
    this.readySettled = false;
  }

  has(name) {
    return this.available.has(name) && !this.broken.has(name);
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

  build(host) {
    const doc = this.doc;
    const wrapper = doc.createElement('div');
    Object.assign(wrapper.style, { position: 'absolute', inset: '0', transformOrigin: '50% 100%', pointerEvents: 'none' });
    this.wrapper = wrapper;

    const video = doc.createElement('video');
    video.muted = true;
    video.defaultMuted = true;
    video.playsInline = true;
    video.setAttribute('playsinline', '');
    video.setAttribute('muted', '');
    video.preload = 'auto';
    Object.assign(video.style, { position: 'absolute', left: '0', top: '0', width: '1px', height: '1px', opacity: '0', pointerEvents: 'none' });
    this.video = video;
    this.onLoadedData = () => this.loadedData();
    this.onEnded = () => this.ended();
    this.onError = () => this.failed();
    video.addEventListener('loadeddata', this.onLoadedData);
    video.addEventListener('ended', this.onEnded);
    video.addEventListener('error', this.onError);

    const canvas = doc.createElement('canvas');
    canvas.style.position = 'absolute';
    canvas.style.pointerEvents = 'none';
    this.canvas = canvas;
    const snapshot = doc.createElement('canvas');
    Object.assign(snapshot.style, { position: 'absolute', opacity: '0', pointerEvents: 'none' });
    this.snapshotCanvas = snapshot;
    wrapper.append(video, canvas, snapshot);

    const width = host.clientWidth || 240;
    const height = host.clientHeight || 240;
    const ratio = Math.min(2, this.win.devicePixelRatio || 1);
    const overlay = doc.createElement('canvas');
    overlay.width = Math.round(width * ratio);
    overlay.height = Math.round(height * ratio);
    Object.assign(overlay.style, { position: 'absolute', left: '0', top: '0', width: `${width}px`, height: `${height}px`, pointerEvents: 'none' });
    this.overlay = overlay;
    this.overlaySize = { width, height, ratio };
    this.overlayCtx = overlay.getContext('2d');

    this.setUpGl(canvas);
    host.append(wrapper, overlay);

    this.loop = new FrameLoop({
      update: (dt) => this.tick(dt),
      draw: () => this.drawPass(),
      interval: () => this.interval(),
      win: this.win,
      doc,
    });
    this.watchFrames();
    this.onVisibility = () => this.keptVisibility();
    doc.addEventListener('visibilitychange', this.onVisibility);
    // Only "idle" that cannot be fetched fails the pet: a clip played before it has arrived
    // supersedes its play, not its fetch.
    this.url('idle').then((url) => {
      if (!url && !this.destroyed) this.failReady(new Error('the clip "idle" cannot be fetched'));
    });
    this.play('idle', true);
    for (const name of AHEAD) if (this.has(name)) this.url(name);
    this.loop.start();
  }

  setUpGl(canvas) {
    const gl = canvas.getContext('webgl', { premultipliedAlpha: true, alpha: true, preserveDrawingBuffer: true, antialias: false });
    if (!gl) {
      this.log.warn('WebGL 不可用');
      throw new Error('WebGL 不可用');
    }
    const program = link(gl, VERTEX_SHADER, FRAGMENT_SHADER);
    const keptProgram = link(gl, VERTEX_SHADER, KEPT_SHADER);
    gl.useProgram(keptProgram);
    gl.uniform1i(gl.getUniformLocation(keptProgram, 'u_frame'), 0);
    gl.useProgram(program);
    const quad = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, quad);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, -1, 1, 1, -1, 1, 1]), gl.STATIC_DRAW);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
    const texture = pictureTexture(gl, gl.LINEAR);
    gl.uniform1i(gl.getUniformLocation(program, 'u_video'), 0);
    gl.disable(gl.BLEND);
    gl.clearColor(0, 0, 0, 0);
    this.gl = gl;
    this.glThings = { program, keptProgram, quad, texture, layout: gl.getUniformLocation(program, 'u_layout') };
  }

  // ── Clips ──────────────────────────────────────────────────────────────────────────────────────

  // The object URL of a clip, fetched once per page life; null when it cannot be had.
  async url(name) {
    if (!this.has(name)) return null;
    if (this.urls.has(name)) return this.urls.get(name);
    if (!this.fetching.has(name)) {
      this.fetching.set(name, (async () => {
        try {
          const answer = await this.invoke('load_anim', { name });
          if (typeof answer !== 'string' || !answer) throw new Error('empty answer');
          const bytes = decodeBase64(answer);
          if (this.destroyed) return null;
          const made = URL.createObjectURL(new Blob([bytes], { type: 'video/mp4' }));
          this.created.push(made);
          this.urls.set(name, made);
          return made;
        } catch (error) {
          this.log.warn('load_anim failed:', name, error);
          return null;
        } finally {
          this.fetching.delete(name);
        }
      })());
    }
    return this.fetching.get(name);
  }

  // Starts a clip; only the latest request takes effect, and with it the `hold` it was asked with
  // unless released meanwhile. False when the clip cannot be had.
  async play(name, loop = false, fromEntry = false, hold = null) {
    this.playSeq += 1;
    const seq = this.playSeq;
    this.pendingClip = name;
    const url = await this.url(name);
    if (seq === this.playSeq) this.pendingClip = null;
    if (!url || seq !== this.playSeq || this.destroyed) {
      if (hold && hold === this.pendingHold) this.pendingHold = null;
      // A clip that took the place of "idle" before anything showed leaves the pet on idle.
      if (!url && seq === this.playSeq && !this.destroyed && this.cur === null && name !== 'idle') this.play('idle', true);
      return false;
    }
    this.snapshot();
    if (hold && hold === this.pendingHold) {
      this.sustain = hold.sustain;
      if (hold.emotion) this.emotionClip = hold.emotion;
    }
    this.pendingHold = null;
    this.cur = name;
    this.moved = false;
    if (name === 'idle' && loop && this.keptComplete()) {
      this.video.loop = true;
      this.showKept(this.kept.span.lo - 1, this.win.performance.now());
      this.stepKept();
      return true;
    }
    this.leaveKept();
    // A loop is followed only through passes the video plays without a break.
    if (this.kept) this.kept.pass = null;
    this.pendingSeek = entrySeek(name, fromEntry);
    this.lastFrameTime = -1;
    this.pendingTime = null;
    const video = this.video;
    video.loop = loop;
    video.src = url;
    const started = video.play();
    started?.catch?.(() => {});
    this.loop?.wake();
    return true;
  }

  // Plays a clip held (when it has a sustain stretch); a clip that cannot be had holds nothing.
  holdAndPlay(name, fromEntry, { emotion = false } = {}) {
    return this.playWith(name, false, fromEntry, { sustain: Object.hasOwn(clipLoopTable, name), emotion: emotion ? name : null });
  }

  playWith(name, loop, fromEntry, hold) {
    this.pendingHold = hold;
    return this.play(name, loop, fromEntry, hold);
  }

  // The emotion clip held, or about to be once its clip arrives.
  heldEmotion() {
    return this.pendingHold?.emotion ?? this.emotionClip;
  }

  // An end (of a walk, a drag, a perch, a peek) that comes while its clip is still being fetched
  // stops that clip from ever playing; a pet that shows nothing yet goes on to idle.
  dropPending(ended) {
    if (this.pendingClip === null || !ended(this.pendingClip)) return;
    this.playSeq += 1;
    this.pendingClip = null;
    this.pendingHold = null;
    if (this.cur === null && !this.destroyed) this.play('idle', true);
  }

  release() {
    this.sustain = false;
    this.emotionClip = null;
    this.pendingHold = null;
  }

  backToIdle() {
    this.release();
    this.play('idle', true);
  }

  // Events of a video left paused under the kept idle loop come from a clip no longer shown.
  loadedData() {
    if (this.destroyed || this.fromKept) return;
    this.justLoaded = true;
    if (this.pendingSeek !== null) {
      try {
        this.video.currentTime = this.pendingSeek;
      } catch {
        // a clip shorter than its entry plays from the start
      }
      this.pendingSeek = null;
    }
    this.framePending = true;
    this.loop?.wake();
  }

  ended() {
    if (this.destroyed || this.fromKept || this.video.loop) return;
    this.backToIdle();
  }

  // The current clip cannot be decoded: it is not tried again, and the pet goes back to idle.
  failed() {
    if (this.destroyed || !this.cur || this.fromKept) return;
    const name = this.cur;
    this.log.warn('clip cannot be played:', name, this.video.error?.message ?? this.video.error?.code ?? '');
    this.broken.add(name);
    if (name === 'idle') {
      this.failReady(new Error('the clip "idle" cannot be decoded'));
      return;
    }
    this.onWalkReady = null;
    this.backToIdle();
  }

  failReady(error) {
    if (this.readySettled) return;
    this.readySettled = true;
    this.settleReady.reject(error);
    if (!this.destroyed) this.onFailure?.(error);
  }

  // ── Frames ─────────────────────────────────────────────────────────────────────────────────────

  hasData() {
    return this.video.readyState >= 2;
  }

  // New video frames mark a draw pending; the draw itself happens at most 30 times a second.
  watchFrames() {
    const video = this.video;
    this.frameCallbacks = typeof video.requestVideoFrameCallback === 'function';
    this.onVideoFrame = (_now, metadata) => {
      this.frameHandle = null;
      if (this.destroyed || this.fromKept) return;
      this.askForFrame();
      this.framePending = true;
      this.pendingTime = metadata?.mediaTime ?? video.currentTime;
      if (this.doc.visibilityState === 'hidden') return;
      const now = this.win.performance.now();
      if (now - this.lastDraw >= DRAW_MS) this.drawFrame(this.pendingTime);
      else this.loop?.wake();
    };
    this.askForFrame();
  }

  // No frame is asked for while the kept loop plays: a request left waiting on the paused video
  // keeps the engine updating the page at the display's rate.
  askForFrame() {
    if (this.frameCallbacks && this.frameHandle === null && !this.destroyed && !this.fromKept)
      this.frameHandle = this.video.requestVideoFrameCallback(this.onVideoFrame);
  }

  stopAskingForFrames() {
    if (this.frameHandle !== null) this.video.cancelVideoFrameCallback?.(this.frameHandle);
    this.frameHandle = null;
  }

  drawPass() {
    if (!this.fromKept) {
      // Without frame callbacks the frame's position is the video's; a frame left over from a
      // callback that came too soon has the position that callback gave.
      const polled = !this.frameCallbacks;
      if (polled && this.hasData() && this.video.currentTime !== this.lastFrameTime) this.framePending = true;
      if (this.framePending && this.win.performance.now() - this.lastDraw >= DRAW_MS)
        this.drawFrame(polled ? this.video.currentTime : this.pendingTime);
    }
    this.drawOverlay();
  }

  // Draws the video's current frame; `time` is its playback position when known, and only then is
  // an idle frame kept.
  drawFrame(time = null) {
    this.framePending = false;
    const gl = this.gl;
    const video = this.video;
    if (!gl || this.destroyed || this.fromKept || !this.hasData() || !video.videoWidth) return;
    const signature = video.videoWidth * 65536 + video.videoHeight;
    if (signature !== this.signature || this.fitKeyFor(video.videoWidth, video.videoHeight) !== this.fitKey)
      this.refit(video.videoWidth, video.videoHeight);
    gl.useProgram(this.glThings.program);
    gl.bindTexture(gl.TEXTURE_2D, this.glThings.texture);
    try {
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, video);
    } catch {
      return;
    }
    if (gl.getError() !== gl.NO_ERROR) return;
    gl.clear(gl.COLOR_BUFFER_BIT);
    gl.drawArrays(gl.TRIANGLES, 0, 6);
    this.drawn = true;
    this.lastDraw = this.win.performance.now();
    this.lastFrameTime = video.currentTime;
    if (time !== null) this.keep(time);
    if (this.justLoaded) {
      this.justLoaded = false;
      if (this.fadePending) this.startFade();
      if (this.cur === 'idle' && !this.readySettled) {
        this.readySettled = true;
        this.settleReady.resolve(true);
      }
    }
  }

  // What the canvas's size depends on: the video's size, the host's size and the pixel ratio.
  fitKeyFor(videoWidth, videoHeight) {
    const ratio = Math.min(2, this.win.devicePixelRatio || 1);
    return `${videoWidth}x${videoHeight} ${this.host.clientWidth}x${this.host.clientHeight} ${ratio}`;
  }

  refit(videoWidth, videoHeight) {
    this.signature = videoWidth * 65536 + videoHeight;
    this.fitKey = this.fitKeyFor(videoWidth, videoHeight);
    this.fitVideo = [videoWidth, videoHeight];
    this.dropKept();
    const fit = canvasFit({
      hostWidth: this.host.clientWidth,
      hostHeight: this.host.clientHeight,
      videoWidth,
      videoHeight,
      ratio: Math.min(2, this.win.devicePixelRatio || 1),
    });
    this.fit = fit;
    this.canvas.width = fit.backingWidth;
    this.canvas.height = fit.backingHeight;
    place(this.canvas, fit);
    const gl = this.gl;
    gl.viewport(0, 0, fit.backingWidth, fit.backingHeight);
    gl.useProgram(this.glThings.program);
    gl.uniform2f(this.glThings.layout, ...layoutUniform(videoHeight));
  }

  // The frame on screen covers the switch to another clip and dissolves once the new clip's first
  // frame is drawn.
  snapshot() {
    if (!this.drawn || !(this.fromKept || this.hasData()) || !this.fit) return;
    this.cancelFade();
    const shot = this.snapshotCanvas;
    shot.width = this.canvas.width;
    shot.height = this.canvas.height;
    place(shot, this.fit);
    const ctx = shot.getContext('2d');
    if (!ctx) return;
    ctx.clearRect(0, 0, shot.width, shot.height);
    ctx.drawImage(this.canvas, 0, 0);
    shot.style.opacity = '1';
    this.fadePending = true;
  }

  startFade() {
    this.fadePending = false;
    this.cancelFade();
    const shot = this.snapshotCanvas;
    if (typeof shot.animate !== 'function') {
      shot.style.opacity = '0';
      return;
    }
    this.fade = shot.animate([{ opacity: 1 }, { opacity: 0 }], { duration: FADE_MS, easing: 'ease-out', fill: 'forwards' });
  }

  cancelFade() {
    if (this.fade) this.fade.cancel();
    this.fade = null;
  }

  // ── The kept idle loop ───────────────────────────────────────────────────────────────────────

  // Copies the idle frame just drawn from the video (playback position `time`) into its texture;
  // once every frame of the loop is kept, the loop goes on from them.
  keep(time) {
    const video = this.video;
    if (this.cur !== 'idle' || !video.loop || video.seeking || video.playbackRate !== 1) return;
    const frames = loopFrameCount(video.duration);
    if (!frames || frames > KEPT_MAX_FRAMES) return;
    if (this.kept?.frames !== frames) {
      this.dropKept();
      this.kept = { frames, textures: new Array(frames).fill(null), pass: null, span: null };
    }
    const index = loopFrameIndex(time, frames);
    if (index === null) return;
    const kept = this.kept;
    const followed = followLoop(kept.pass, index, frames);
    kept.pass = followed.pass;
    // The loop is the widest the video has shown: a pass may miss a frame at either end.
    if (followed.span)
      kept.span = kept.span ? { lo: Math.min(kept.span.lo, followed.span.lo), hi: Math.max(kept.span.hi, followed.span.hi) } : followed.span;
    if (!kept.textures[index]) {
      const gl = this.gl;
      const texture = pictureTexture(gl, gl.NEAREST);
      gl.copyTexImage2D(gl.TEXTURE_2D, 0, gl.RGBA, 0, 0, this.canvas.width, this.canvas.height, 0);
      gl.bindTexture(gl.TEXTURE_2D, this.glThings.texture);
      if (gl.getError() !== gl.NO_ERROR) {
        gl.deleteTexture(texture);
        return;
      }
      kept.textures[index] = texture;
    }
    if (this.keptComplete() && !this.justLoaded) this.showKept(index, this.lastDraw + 1000 / IDLE_FPS);
  }

  // Every frame of a whole loop, as the video shows it, is kept.
  keptComplete() {
    const span = this.kept?.span;
    if (!span || !this.fitKey) return false;
    for (let index = span.lo; index <= span.hi; index += 1) if (!this.kept.textures[index]) return false;
    return true;
  }

  // Idle goes on from the kept frames, after frame `shown`, the next one due at `dueMs`; the video
  // rests.
  showKept(shown, dueMs) {
    this.fromKept = true;
    this.keptShown = shown;
    this.keptDue = dueMs;
    this.framePending = false;
    this.pendingSeek = null;
    this.justLoaded = false;
    this.video.pause();
    this.stopAskingForFrames();
    this.scheduleKept();
  }

  scheduleKept() {
    if (this.keptTimer !== null) this.win.clearTimeout(this.keptTimer);
    this.keptTimer = null;
    if (!this.fromKept || this.destroyed || this.doc.visibilityState === 'hidden') return;
    const wait = Math.max(0, this.keptDue - this.win.performance.now());
    this.keptTimer = this.win.setTimeout(() => {
      this.keptTimer = null;
      this.stepKept();
    }, wait);
  }

  leaveKept() {
    this.fromKept = false;
    this.askForFrame();
    this.scheduleKept();
  }

  // Nothing is drawn while the page is out of sight; back in view, the loop goes on.
  keptVisibility() {
    if (!this.fromKept) return;
    this.keptDue = this.win.performance.now();
    this.scheduleKept();
  }

  // Draws the next kept frame and sets the timer for the one after.
  stepKept() {
    const gl = this.gl;
    if (!gl || this.destroyed || !this.fromKept) return;
    if (!this.keptComplete() || this.fitKeyFor(...this.fitVideo) !== this.fitKey) {
      // The canvas has another size now: idle plays from the video again and is kept anew.
      this.leaveKept();
      this.dropKept();
      this.fitKey = '';
      this.play('idle', true);
      return;
    }
    const now = this.win.performance.now();
    const { steps, due } = keptAdvance(this.keptDue, now);
    const kept = this.kept;
    const index = spanFrame(this.keptShown, steps, kept.span);
    gl.useProgram(this.glThings.keptProgram);
    gl.bindTexture(gl.TEXTURE_2D, kept.textures[index]);
    gl.clear(gl.COLOR_BUFFER_BIT);
    gl.drawArrays(gl.TRIANGLES, 0, 6);
    this.keptShown = index;
    this.keptDue = due;
    this.drawn = true;
    this.lastDraw = now;
    if (this.fadePending) this.startFade();
    this.scheduleKept();
  }

  dropKept() {
    if (this.keptTimer !== null) this.win.clearTimeout(this.keptTimer);
    this.keptTimer = null;
    if (this.kept && this.gl) for (const texture of this.kept.textures) if (texture) this.gl.deleteTexture(texture);
    this.kept = null;
  }

  // ── Time ───────────────────────────────────────────────────────────────────────────────────────

  interval() {
    const timing = Object.hasOwn(clipLoopTable, this.cur ?? '');
    if (timing || this.glyphs.length || this.timers.size) return DRAW_INTERVAL;
    if (!this.fromKept && (!this.frameCallbacks || this.framePending)) return DRAW_INTERVAL;
    return this.emotion === 'thinking' ? DRAW_INTERVAL * 3 : QUIET_INTERVAL;
  }

  tick(dt) {
    if (this.destroyed) return;
    this.t += dt;
    const video = this.video;
    if (this.cur && Object.hasOwn(clipLoopTable, this.cur) && this.hasData()) {
      const step = clipStep({ name: this.cur, time: video.currentTime, held: this.sustain, moved: this.moved });
      if (step.stepReady) {
        this.moved = true;
        const ready = this.onWalkReady;
        this.onWalkReady = null;
        ready?.();
      }
      if (step.jumpTo !== null) video.currentTime = step.jumpTo;
    }
    const centre = this.overlaySize.width / 2;
    if (this.cur === 'sleep' && this.sustain) {
      this.zTimer -= dt;
      if (this.zTimer <= 0) {
        this.zTimer = Z_EVERY;
        this.spawn('Z', '#a9b8dd', 13);
      }
    } else {
      this.zTimer = 0;
    }
    if (this.cur === 'sad' && this.sustain) {
      this.sighTimer -= dt;
      if (this.sighTimer <= 0) {
        this.sighTimer = 3.5 + this.random() * 2;
        this.spawn('…', '#9aa3b2', 15);
      }
    }
    if (this.glyphs.length) {
      for (const g of this.glyphs) {
        g.y -= g.vy * dt;
        g.life -= dt;
      }
      this.glyphs = this.glyphs.filter((g) => g.life > 0);
      this.overlayDirty = true;
    }
    const dots = this.emotion === 'thinking' && this.cur === 'idle' ? 1 + (Math.floor(this.t * 2) % 3) : 0;
    const key = dots ? `dots${dots}` : '';
    if (key !== this.overlayKey) this.overlayDirty = true;
    this.overlayKey = key;
    this.dots = dots ? { count: dots, x: centre + 65, y: 52 } : null;
  }

  drawOverlay() {
    if (!this.overlayDirty || !this.overlayCtx) return;
    this.overlayDirty = this.glyphs.length > 0;
    const ctx = this.overlayCtx;
    const { ratio } = this.overlaySize;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, this.overlay.width, this.overlay.height);
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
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
      ctx.fillText('.'.repeat(this.dots.count), this.dots.x, this.dots.y);
    }
  }

  spawn(text, color, size, offset = 0) {
    if (this.destroyed) return;
    const centre = (this.overlaySize?.width ?? 240) / 2;
    this.glyphs.push({
      x: centre + offset + this.random() * 40 - 20,
      y: GLYPH_Y,
      vy: 24 + this.random() * 14,
      life: GLYPH_LIFE,
      text,
      size,
      color,
    });
    this.overlayDirty = true;
    this.loop?.wake();
  }

  later(ms, action) {
    const timer = this.win.setTimeout(() => {
      this.timers.delete(timer);
      if (!this.destroyed) action();
    }, ms);
    this.timers.add(timer);
  }

  burst(count, text, color) {
    for (let i = 0; i < count; i += 1)
      this.later(i * BURST_EVERY_MS, () => this.spawn(text, color, 12 + this.random() * 8, this.random() * 100 - 50));
  }

  // ── The renderer's operations ──────────────────────────────────────────────────────────────────

  setEmotion(emotion) {
    if (this.destroyed) return;
    this.emotion = emotion;
    this.loop?.wake();
    if (this.heldEmotion() && emotion !== 'sad' && emotion !== 'sleepy') this.release();
    const held = { sad: 'sad', sleepy: 'sleep' }[emotion];
    if (held && this.has(held)) {
      if (this.heldEmotion() !== held) this.holdAndPlay(held, true, { emotion: true });
      return;
    }
    const once = { excited: 'celebrate', thinking: 'thinking' }[emotion];
    if (once && this.has(once)) {
      if (this.cur === 'idle') this.play(once, false, true);
      return;
    }
    if (emotion === 'alert') {
      if (this.has('alert') && this.cur === 'idle') this.play('alert', false, false);
      else this.spawn('!', '#e8814a', 18);
    }
  }

  reflex(kind) {
    if (this.destroyed || !this.wrapper) return;
    const animation = REFLEX_ANIMATIONS[kind];
    if (animation && typeof this.wrapper.animate === 'function') {
      const keyframes = animation.frames.map(([offset, transform]) => ({ offset, transform }));
      const running = this.wrapper.animate(keyframes, { duration: animation.duration, easing: animation.easing });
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
    if ((kind === 'poke' || kind === 'double_click') && this.heldEmotion() === 'sleep') this.release();
  }

  act(action) {
    if (this.destroyed) return false;
    const idle = this.cur === 'idle';
    switch (action) {
      case 'drag_start':
        if (!this.has('drag')) return false;
        this.holdAndPlay('drag', true);
        return true;
      case 'drag_end':
        if (this.cur === 'drag') this.release();
        this.dropPending((name) => name === 'drag');
        return true;
      case 'perch':
        if (!this.has('perch') || !idle) return false;
        this.holdAndPlay('perch', true);
        return true;
      case 'perch_window':
        if (!this.has('perch_window') || !idle) return false;
        this.holdAndPlay('perch_window', false);
        return true;
      case 'perch_end':
        if (this.cur === 'perch' || this.cur === 'perch_window') this.release();
        this.dropPending((name) => name === 'perch' || name === 'perch_window');
        return true;
      case 'peek_end':
        if (PEEKS.includes(this.cur)) this.play('idle', true);
        this.dropPending((name) => PEEKS.includes(name));
        return true;
      case 'celebrate':
      case 'jump':
        if (!this.has('celebrate')) return false;
        if (idle) this.play('celebrate', false, true);
        return true;
      case 'sleep':
        this.setEmotion('sleepy');
        return true;
      case 'wake':
        if (this.heldEmotion() === 'sleep') this.release();
        return true;
      default:
        break;
    }
    if (PEEKS.includes(action)) {
      if (!this.has(action)) return false;
      if (idle || this.cur === 'drag') this.playWith(action, true, false, { sustain: false, emotion: null });
      return true;
    }
    if (ONCE_ACTIONS.includes(action)) {
      if (!this.has(action)) return false;
      if (idle) this.play(action, false, true);
      return true;
    }
    return false;
  }

  setVitals() {}

  startWalk(direction, onStepReady, gait) {
    if (this.destroyed || this.cur !== 'idle') return false;
    const clip = walkClip(direction, gait, (name) => this.has(name));
    if (!clip) return false;
    this.onWalkReady = typeof onStepReady === 'function' ? onStepReady : null;
    this.holdAndPlay(clip, true);
    return true;
  }

  stopWalk() {
    if (isLoco(this.cur)) this.release();
    this.dropPending(isLoco);
    this.onWalkReady = null;
  }

  playHide(clip, sustain = false) {
    if (this.destroyed) return false;
    if (clip === 'idle') {
      this.release();
      this.play('idle', true);
      return true;
    }
    if (!this.has(clip)) return false;
    this.playWith(clip, false, false, { sustain: Boolean(sustain) && Object.hasOwn(clipLoopTable, clip), emotion: null });
    return true;
  }

  canRoam() {
    return this.cur === 'idle' && !this.heldEmotion();
  }

  charRectVp() {
    if (!this.canvas?.isConnected) return null;
    const r = this.canvas.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) return null;
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  }

  charBoundsVp() {
    const rect = this.charRectVp();
    if (!rect) return null;
    try {
      const { width, height } = this.canvas;
      const scratch = this.doc.createElement('canvas');
      scratch.width = width;
      scratch.height = height;
      const ctx = scratch.getContext('2d', { willReadFrequently: true });
      if (!ctx) return rect;
      ctx.drawImage(this.canvas, 0, 0);
      const box = opaqueBox(ctx.getImageData(0, 0, width, height).data, width, height);
      return box ? boxToViewport(box, rect, width, height) : rect;
    } catch {
      return rect;
    }
  }

  hitTest(x, y) {
    const rect = this.charRectVp();
    if (!rect) return false;
    if (x < rect.left - HIT_SLACK || x > rect.right + HIT_SLACK || y < rect.top - HIT_SLACK || y > rect.bottom + HIT_SLACK) return false;
    const gl = this.gl;
    if (!gl) return true;
    const block = hitBlock({ rect, backingWidth: this.canvas.width, backingHeight: this.canvas.height, x, y });
    if (block === 'miss') return false;
    try {
      const pixels = new Uint8Array(block.width * block.height * 4);
      gl.readPixels(block.x, block.y, block.width, block.height, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
      if (gl.getError() !== gl.NO_ERROR) return true;
      return anyOpaque(pixels, OPAQUE_MIN);
    } catch {
      return true;
    }
  }

  footAt(x, y) {
    return footZone(this.charRectVp(), x, y);
  }

  destroy() {
    if (this.destroyed) return;
    this.destroyed = true;
    this.failReady(new Error('the clip pet was taken down'));
    this.onFailure = null;
    this.loop?.stop();
    this.loop = null;
    if (this.onVisibility) this.doc.removeEventListener('visibilitychange', this.onVisibility);
    this.leaveKept();
    this.cancelFade();
    for (const timer of this.timers) this.win?.clearTimeout(timer);
    this.timers.clear();
    for (const running of this.animations) running.cancel();
    this.animations.clear();
    this.onWalkReady = null;
    const video = this.video;
    if (video) {
      this.stopAskingForFrames();
      video.removeEventListener('loadeddata', this.onLoadedData);
      video.removeEventListener('ended', this.onEnded);
      video.removeEventListener('error', this.onError);
      video.pause();
      video.removeAttribute('src');
      video.load();
    }
    if (this.gl) {
      const { program, keptProgram, quad, texture } = this.glThings;
      this.dropKept();
      this.gl.deleteTexture(texture);
      this.gl.deleteBuffer(quad);
      this.gl.deleteProgram(program);
      this.gl.deleteProgram(keptProgram);
      this.gl.getExtension('WEBGL_lose_context')?.loseContext();
    }
    this.wrapper?.remove();
    this.overlay?.remove();
    for (const made of this.created) URL.revokeObjectURL(made);
    this.created = [];
    this.urls.clear();
    this.gl = null;
    this.glyphs = [];
  }
}
