// The clip pet: Bibo drawn from short MP4 clips whose frames carry the premultiplied picture in
// their upper part and its opacity in the lower part. A hidden video element plays the current
// clip and the drawer (clip_drawer.js) puts picture and opacity back together on a WebGL canvas
// standing on the render host's bottom edge. It is the only renderer that walks, perches, peeks
// and hides.
//
// Which clip shows is decided by the clip player (clip_player.js): this class feeds it the
// operations, the fetches and the video's events, and carries out its answers. The rules of time
// and place are in clip_timing.js.
//
// Loops rest on kept frames (kept_frames.js): while idle, or the sustain of a held clip such as
// sleep, plays from the video, each drawn frame is copied into a small texture of the canvas's own
// size; once the whole loop is kept, the video is paused and the loop plays from those copies,
// drawn into the same canvas (so hit tests, bounds and cross-fades read what is on screen).
// Uploading full video frames is what costs the CPU.
//
// Failures never leave the pet invisible: a clip that cannot be fetched or decoded leaves (or puts)
// the pet on "idle". When "idle" itself cannot be shown, `ready` rejects and the page puts another
// pet in its place; without WebGL `mount` throws.

import { invoke as nativeInvoke } from '../../shared/native.js';
import { ClipDrawer, place } from './clip_drawer.js';
import { ClipOverlay, dotCount } from './clip_overlay.js';
import { canRoam, createPlayer, current, heldEmotion, step, sustained } from './clip_player.js';
import {
  HIT_SLACK, IDLE_FPS, OPAQUE_MIN, anyOpaque, boxToViewport, canvasFit, clipLoopTable, footZone, hitBlock, opaqueBox,
} from './clip_timing.js';
import { DRAW_INTERVAL, DRIFT_INTERVAL, catchUpSteps } from './frame_pacing.js';
import { KeptFrames, keepsAt, stretchOf } from './kept_frames.js';
import { FrameLoop } from './pet_renderer.js';

const Z_EVERY = 1.6;
const FIRST_SIGH = 2.5;
const FADE_MS = 200;
// Draw a new video frame at most this often (ms), with half a 60 Hz frame of jitter allowed.
const DRAW_MS = DRAW_INTERVAL * 1000 - 8;
// The longest a new clip waits for the one loading (ms). Under heavy load a first clip has taken
// more than 4 s to load, and changing the source then froze the page just the same.
const LOAD_GATE_MS = 20000;
// How near its duration (s) a video stands at its end: WebKitGTK stops a hair short of it
// (5.999999999 of 6); any more would cut the last frame and its end event short.
const END_SLACK = 1e-6;
// Ticks while nothing times or moves on the overlay (seconds between them).
const QUIET_INTERVAL = 0.25;
// A video frame uploaded later than this (s) short of a frame period after it was put up may find
// the next one up: engines put frames up a little ahead of their time.
const PRESENT_LEAD = 0.03;

function decodeBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export class VideoSkin {
  constructor({ clipNames = [], onFailure = null, invoke = nativeInvoke, random = Math.random, log = console } = {}) {
    this.onFailure = onFailure;
    this.invoke = invoke;
    this.random = random;
    this.log = log;
    this.state = createPlayer(clipNames);
    this.urls = new Map();
    this.fetching = new Map();
    this.created = [];
    this.onWalkReady = null;
    // Who follows the top of the head (the worn outfit), and where it was last.
    this.onHead = null;
    this.lastHead = null;
    this.emotion = 'idle';
    this.justLoaded = false;
    // The video paused, or kept from starting, while the page is out of sight.
    this.pausedHidden = false;
    this.fadePending = false;
    this.fade = null;
    this.drawn = false;
    this.fitKey = '';
    this.fitVideo = null;
    // Kept loops by clip name: idle's, and the held clip's last kept.
    this.kept = new Map();
    this.resting = null;
    this.frameHandle = null;
    // The clip's frame period as its frame callbacks show it, the last position they gave, and how
    // often each step between two came (see notePeriod).
    this.framePeriod = null;
    this.lastMediaTime = null;
    this.frameSteps = new Map();
    // When the video's current source began loading (null once loaded), and the clip waiting.
    this.loadingSince = null;
    this.nextLoad = null;
    this.zTimer = 0;
    this.sighTimer = FIRST_SIGH;
    this.t = 0;
    // When the glyphs and the dots were last moved on (ms), by the frame loop or the kept loop.
    this.advancedAt = null;
    this.lastDraw = -Infinity;
    this.framePending = false;
    this.lastFrameTime = -1;
    this.drawer = null;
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

  // What the player decided, for whoever inspects the pet.
  get cur() {
    return current(this.state);
  }

  get sustain() {
    return this.state.held;
  }

  get emotionClip() {
    return heldEmotion(this.state);
  }

  get broken() {
    return new Set(this.state.broken);
  }

  get fromKept() {
    return this.state.shown?.source === 'kept';
  }

  get keptShown() {
    return this.resting?.shown ?? -1;
  }

  get gl() {
    return this.drawer?.gl ?? null;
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
    this.onEnded = () => this.send({ type: 'ended' });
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

    this.overlay = new ClipOverlay({ doc, win: this.win, width: host.clientWidth || 240, height: host.clientHeight || 240, random: this.random });
    this.overlay.onSpawn = () => this.loop?.wake();
    this.drawer = new ClipDrawer(canvas, this.log);
    host.append(wrapper, this.overlay.canvas);

    const clock = { now: () => this.win.performance.now() };
    this.loop = new FrameLoop({
      update: (dt) => this.tick(dt, clock.now()),
      draw: () => this.drawPass(),
      interval: () => this.interval(),
      clock,
      win: this.win,
      doc,
    });
    this.watchFrames();
    this.onVisibility = () => this.visibilityChanged();
    doc.addEventListener('visibilitychange', this.onVisibility);
    this.send({ type: 'mount' });
    this.loop.start();
  }

  // ── The player ───────────────────────────────────────────────────────────────────────────────

  send(event) {
    if (this.destroyed && event.type !== 'destroy') return undefined;
    const { state, out } = step(this.state, event, this.win?.performance.now() ?? 0);
    this.state = state;
    if (out.show) this.show(out.show);
    if (out.seek !== null) this.seek(out.seek);
    if (out.play) this.play();
    if (out.stepReady) {
      const ready = this.onWalkReady;
      this.onWalkReady = null;
      ready?.();
    }
    if (out.glyph) this.overlay?.spawn(out.glyph, '#e8814a', 18);
    if (out.fail) this.failReady(new Error(out.fail));
    for (const name of out.fetch) this.fetchClip(name);
    return out.result;
  }

  // Fetches a clip's object URL once per page life and tells the player how it went, always after
  // the event that asked for it.
  fetchClip(name) {
    if (this.urls.has(name)) {
      Promise.resolve().then(() => this.send({ type: 'fetched', name }));
      return;
    }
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
    this.fetching.get(name).then((url) => this.send({ type: url ? 'fetched' : 'fetchFailed', name }));
  }

  // Puts the player's choice on screen.
  show(shown) {
    const video = this.video;
    if (shown.source === 'kept') {
      this.nextLoad = null;
      const kept = this.kept.get(shown.name);
      if (!shown.same) this.snapshot();
      // Handed over from the video, the loop goes on from the frame on screen.
      this.rest(kept, shown.same ? { fromSlot: kept.slotNear(this.lastFrameTime), dueMs: this.lastDraw + 1000 / IDLE_FPS } : {});
      return;
    }
    const resting = this.resting;
    this.wake();
    if (shown.resume) {
      // A held clip goes on from the kept frame on screen through its outro.
      try {
        if (resting) video.currentTime = resting.shownTime();
      } catch {
        // the clip goes on from where its video was paused
      }
      this.play();
      this.loop?.wake();
      return;
    }
    this.snapshot();
    for (const kept of this.kept.values()) kept.interrupt();
    this.lastFrameTime = -1;
    this.justLoaded = false;
    this.load(shown);
  }

  // WebKitGTK's media player can deadlock the page when a video's source changes while its
  // pipeline is still being built: the streaming thread waits on the main thread, which waits on
  // the stream. A new clip waits until the one loading has loaded or failed (or LOAD_GATE_MS).
  load(shown) {
    const now = this.win.performance.now();
    if (this.loadingSince !== null && now - this.loadingSince < LOAD_GATE_MS) {
      this.nextLoad = shown;
      return;
    }
    this.nextLoad = null;
    this.loadingSince = now;
    const video = this.video;
    video.loop = shown.loop;
    video.src = this.urls.get(shown.name);
    this.framePeriod = null;
    this.lastMediaTime = null;
    this.frameSteps.clear();
    this.play();
    this.loop?.wake();
  }

  // The loading clip has loaded or failed; true when another one was waiting and loads now.
  settleLoad() {
    this.loadingSince = null;
    const next = this.nextLoad;
    if (!next) return false;
    this.load(next);
    return true;
  }

  // Out of sight no clip is decoded for nobody: one asked to play then waits until the page shows.
  play() {
    if (this.doc.visibilityState === 'hidden') {
      this.pausedHidden = true;
      return;
    }
    this.video.play()?.catch?.(() => {});
  }

  // The video rests while a kept loop plays.
  rest(kept, from) {
    // Said for the end-to-end tests: only a real engine shows whether its frames are kept.
    if (this.resting !== kept) this.log.info?.(`[clip] ${kept.name} rests on kept frames`);
    this.resting = kept;
    this.framePending = false;
    this.justLoaded = false;
    this.video.pause();
    this.stopAskingForFrames();
    kept.play(from);
  }

  wake() {
    this.resting?.stop();
    this.resting?.interrupt();
    this.resting = null;
    this.askForFrame();
  }

  seek(time) {
    this.lastMediaTime = null;
    try {
      this.video.currentTime = time;
    } catch {
      // a clip shorter than its entry plays from the start
    }
  }

  // Events of a video left paused under a kept loop come from a clip no longer shown.
  loadedData() {
    if (this.destroyed || this.settleLoad() || this.fromKept) return;
    this.justLoaded = true;
    this.send({ type: 'loaded' });
    this.framePending = true;
    this.loop?.wake();
  }

  failed() {
    if (this.destroyed || this.settleLoad() || !this.cur || this.fromKept) return;
    this.log.warn('clip cannot be played:', this.cur, this.video.error?.message ?? this.video.error?.code ?? '');
    if (this.cur !== 'idle') this.onWalkReady = null;
    this.send({ type: 'decodeFailed' });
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
      const time = metadata?.mediaTime ?? video.currentTime;
      this.notePeriod(time);
      if (this.doc.visibilityState === 'hidden') return;
      const now = this.win.performance.now();
      if (now - this.lastDraw >= DRAW_MS) this.drawFrame(time, metadata?.presentationTime ?? _now);
      else this.loop?.wake();
    };
    this.askForFrame();
  }

  // The frame period is the shortest step between two callbacks that came at least twice: the
  // first frame after a seek carries the seek's time rather than its own (WebKitGTK), and a
  // single odd step would shrink the period below any frame's.
  notePeriod(time) {
    const step = this.lastMediaTime === null ? 0 : time - this.lastMediaTime;
    this.lastMediaTime = time;
    if (!(step > 0)) return;
    const key = Math.round(step * 1e4);
    const seen = (this.frameSteps.get(key) ?? 0) + 1;
    this.frameSteps.set(key, seen);
    if (seen >= 2 && (this.framePeriod === null || step < this.framePeriod)) this.framePeriod = step;
  }

  // No frame is asked for while a kept loop plays: a request left waiting on the paused video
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
      // Without frame callbacks the frame's position is the video's. A frame left over from a
      // callback that came too soon is drawn but not kept: by now the video may show the next
      // one, whose callback has not come yet.
      const polled = !this.frameCallbacks;
      if (polled && this.hasData() && this.video.currentTime !== this.lastFrameTime) this.framePending = true;
      if (this.framePending && this.win.performance.now() - this.lastDraw >= DRAW_MS)
        this.drawFrame(polled ? this.video.currentTime : null);
      this.overlay.draw();
    }
  }

  // Draws the video's current frame; `time` is its playback position when known, and only then is
  // the frame kept. `presentedAt` is when the engine put the frame up, from its frame callback.
  drawFrame(time = null, presentedAt = null) {
    this.framePending = false;
    const video = this.video;
    if (!this.drawer || this.destroyed || this.fromKept || !this.hasData() || !video.videoWidth) return;
    const key = this.fitKeyFor(video.videoWidth, video.videoHeight);
    const fit = key === this.fitKey ? this.drawer.fit : this.fitFor(video.videoWidth, video.videoHeight);
    // The cap on draws counts from each draw's start: a slow upload must not push the next
    // frame's draw out of its callback.
    const started = this.win.performance.now();
    // A frame that came out empty is neither drawn nor kept: the picture on screen stays.
    if (!this.drawer.drawVideo(video, fit, video.videoHeight)) return;
    if (key !== this.fitKey) {
      // The canvas has another size now: frames kept at the old one are of no use.
      this.fitKey = key;
      this.fitVideo = [video.videoWidth, video.videoHeight];
      this.dropKept();
    }
    this.drawn = true;
    this.lastDraw = started;
    this.lastFrameTime = video.currentTime;
    this.reportHead();
    if (time !== null && this.stillShows(started, presentedAt)) this.keep(time);
    if (this.justLoaded) {
      this.justLoaded = false;
      if (this.fadePending) this.startFade();
      if (this.cur === 'idle' && !this.readySettled) {
        this.readySettled = true;
        this.settleReady.resolve(true);
      }
    }
  }

  // Whether the picture uploaded at `started` is surely the frame its callback named: a callback
  // that runs nearly a frame after its frame was put up finds the next one up already, and the
  // picture taken is that one. Wall time, not the video's clock: engines put frames up at their
  // own distance ahead of it (Chromium about 17 ms, WebKitGTK two frames).
  stillShows(started, presentedAt) {
    if (!this.frameCallbacks) return true;
    return this.framePeriod !== null && presentedAt !== null
      && started - presentedAt < (this.framePeriod - PRESENT_LEAD) * 1000;
  }

  // What the canvas's size depends on: the video's size, the host's size and the pixel ratio.
  fitKeyFor(videoWidth, videoHeight) {
    const ratio = Math.min(2, this.win.devicePixelRatio || 1);
    return `${videoWidth}x${videoHeight} ${this.host.clientWidth}x${this.host.clientHeight} ${ratio}`;
  }

  fitFor(videoWidth, videoHeight) {
    return canvasFit({
      hostWidth: this.host.clientWidth,
      hostHeight: this.host.clientHeight,
      videoWidth,
      videoHeight,
      ratio: Math.min(2, this.win.devicePixelRatio || 1),
    });
  }

  // The frame on screen covers the switch to another clip and dissolves once the new clip's first
  // frame is drawn.
  snapshot() {
    const fit = this.drawer?.fit;
    if (!this.drawn || !(this.fromKept || this.resting || this.hasData()) || !fit) return;
    this.cancelFade();
    const shot = this.snapshotCanvas;
    shot.width = this.canvas.width;
    shot.height = this.canvas.height;
    place(shot, fit);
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

  // ── Kept loops ─────────────────────────────────────────────────────────────────────────────────

  // Keeps the frame just drawn from the video (playback position `time`) when it belongs to a loop
  // that can rest: idle looping, or a held clip in its sustain.
  keep(time) {
    const video = this.video;
    const shown = this.state.shown;
    const name = shown?.name;
    if (!shown || shown.source !== 'video' || video.seeking || video.playbackRate !== 1) return;
    if (name === 'idle' ? !shown.loop || !video.loop : !(sustained(this.state) && clipLoopTable[name].kind === 'hold')) return;
    const stretch = stretchOf(name, video.duration);
    if (!stretch) return;
    let kept = this.kept.get(name);
    if (kept?.stretch.slots !== stretch.slots) {
      this.dropKept(name);
      // Besides idle's, only the loop of the clip held now is kept.
      for (const other of this.kept.keys()) if (other !== 'idle') this.dropKept(other);
      kept = new KeptFrames({ name, stretch, drawer: this.drawer, win: this.win, doc: this.doc, onDrawn: (now) => this.keptDrawn(now) });
      this.kept.set(name, kept);
    }
    if (kept.keep(time) && !this.justLoaded && keepsAt(name, time)) this.send({ type: 'keptComplete', name });
  }

  // While a loop rests the glyphs move and draw with its frames: one composite of the page for
  // both rather than one for each.
  keptDrawn(now) {
    this.drawn = true;
    this.lastDraw = now;
    this.reportHead();
    if (this.fadePending) this.startFade();
    this.advanceTo(now);
    this.overlay.draw();
  }

  dropKept(name = null) {
    const names = name === null ? [...this.kept.keys()] : [name];
    for (const dropped of names) {
      const kept = this.kept.get(dropped);
      if (!kept) continue;
      if (kept === this.resting) this.resting = null;
      kept.drop();
      this.kept.delete(dropped);
      this.send({ type: 'keptLost', name: dropped });
    }
  }

  // Out of sight nothing is drawn, and a clip playing from the video is paused rather than decoded
  // for nobody; back in view it goes on.
  visibilityChanged() {
    this.resting?.visibilityChanged();
    const video = this.video;
    if (this.doc.visibilityState === 'hidden') {
      if (!this.fromKept && !video.paused && !video.ended) {
        video.pause();
        this.pausedHidden = true;
      }
    } else if (this.pausedHidden) {
      this.pausedHidden = false;
      if (!this.fromKept) video.play()?.catch?.(() => {});
    }
  }

  // ── Time ───────────────────────────────────────────────────────────────────────────────────────

  // Resting, the frame loop only keeps the player's time: the kept loop draws.
  interval() {
    if (this.fromKept) return this.overlay.busy ? DRAW_INTERVAL : QUIET_INTERVAL;
    if (Object.hasOwn(clipLoopTable, this.cur ?? '') || !this.frameCallbacks || this.framePending) return DRAW_INTERVAL;
    if (this.overlay.busy) return DRAW_INTERVAL;
    if (this.overlay.drifting) return DRIFT_INTERVAL;
    return this.emotion === 'thinking' ? DRAW_INTERVAL * 3 : QUIET_INTERVAL;
  }

  // One tick of the frame loop at `now` (ms; `dt` 0 after a start): the video's position to the
  // player, then the glyphs.
  tick(dt, now) {
    if (this.destroyed) return;
    if (this.nextLoad && this.win.performance.now() - this.loadingSince >= LOAD_GATE_MS) this.load(this.nextLoad);
    const state = this.state;
    if (state.want || Object.keys(state.fetchSince).length || (!this.fromKept && !state.loaded)) this.send({ type: 'tick' });
    if (!this.fromKept && this.cur && this.hasData()) {
      const video = this.video;
      // WebKitGTK can stop a clip on its last frame without ending it.
      const atEnd = !video.loop && (video.ended || video.currentTime >= video.duration - END_SLACK);
      const playing = !this.pausedHidden && this.doc.visibilityState !== 'hidden';
      this.send({ type: 'position', time: video.currentTime, atEnd, playing });
    }
    if (this.resting && this.fitVideo && this.fitKeyFor(...this.fitVideo) !== this.fitKey) {
      // The canvas has another size now: what rested plays from the video again and is kept anew.
      this.fitKey = '';
      this.dropKept();
    }
    if (!(dt > 0)) this.advancedAt = null;
    this.advanceTo(now);
  }

  // Moves the glyphs and the dots on to `now` in steps of at most MAX_STEP, however seldom the pet
  // draws; a longer stall (a busy machine) counts as one quiet interval.
  advanceTo(now) {
    const steps = catchUpSteps(this.advancedAt, now, QUIET_INTERVAL);
    this.advancedAt = now;
    if (!steps.length) steps.push(0);
    for (const dt of steps) this.advance(dt);
  }

  advance(dt) {
    this.t += dt;
    const held = sustained(this.state);
    if (this.cur === 'sleep' && held) {
      this.zTimer -= dt;
      if (this.zTimer <= 0) {
        this.zTimer = Z_EVERY;
        this.overlay.spawn('Z', '#a9b8dd', 13);
      }
    } else {
      this.zTimer = 0;
    }
    if (this.cur === 'sad' && held) {
      this.sighTimer -= dt;
      if (this.sighTimer <= 0) {
        this.sighTimer = 3.5 + this.random() * 2;
        this.overlay.spawn('…', '#9aa3b2', 15);
      }
    }
    this.overlay.advance(dt, this.emotion === 'thinking' && this.cur === 'idle' ? dotCount(this.t) : 0);
  }

  // ── The renderer's operations ──────────────────────────────────────────────────────────────────

  setEmotion(emotion) {
    if (this.destroyed) return;
    this.emotion = emotion;
    this.loop?.wake();
    this.send({ type: 'emotion', emotion });
  }

  reflex(kind) {
    if (this.destroyed || !this.wrapper) return;
    this.overlay.reflex(kind, this.wrapper);
    this.send({ type: 'reflex', kind });
  }

  act(action) {
    if (this.destroyed) return false;
    return this.send({ type: 'act', action });
  }

  setVitals() {}

  startWalk(direction, onStepReady, gait) {
    if (this.destroyed) return false;
    const previous = this.onWalkReady;
    this.onWalkReady = typeof onStepReady === 'function' ? onStepReady : null;
    const started = this.send({ type: 'walk', direction, gait });
    if (!started) this.onWalkReady = previous;
    return started;
  }

  stopWalk() {
    this.send({ type: 'stopWalk' });
    this.onWalkReady = null;
  }

  playHide(clip, sustain = false) {
    if (this.destroyed) return false;
    return this.send({ type: 'hide', clip, sustain });
  }

  canRoam() {
    return canRoam(this.state);
  }

  charRectVp() {
    if (!this.canvas?.isConnected) return null;
    const r = this.canvas.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) return null;
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  }

  // `callback({ x, top })` after each drawn frame whose top of the head moved (viewport pixels:
  // the top of the picture in the column through its middle), for the outfit worn on it; null
  // stops it. One thin column is read back per drawn frame, and only while someone watches.
  watchHead(callback) {
    this.onHead = typeof callback === 'function' ? callback : null;
    this.lastHead = null;
    if (this.onHead && this.drawn) this.reportHead();
  }

  reportHead() {
    if (!this.onHead || !this.drawer?.gl) return;
    const rect = this.charRectVp();
    if (!rect) return;
    const { width, height } = this.canvas;
    const columns = 3;
    const x = Math.max(0, Math.floor(width / 2) - 1);
    const pixels = this.drawer.read({ x, y: 0, width: columns, height });
    if (!pixels) return;
    // Rows come bottom first.
    let row = -1;
    for (let r = height - 1; r >= 0 && row < 0; r -= 1)
      for (let c = 0; c < columns; c += 1) if (pixels[(r * columns + c) * 4 + 3] >= OPAQUE_MIN) row = r;
    if (row < 0) return;
    const top = rect.top + ((height - 1 - row) / height) * (rect.bottom - rect.top);
    if (this.lastHead !== null && Math.abs(this.lastHead - top) < 0.25) return;
    this.lastHead = top;
    this.onHead({ x: (rect.left + rect.right) / 2, top });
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
    if (!this.drawer?.gl) return true;
    const block = hitBlock({ rect, backingWidth: this.canvas.width, backingHeight: this.canvas.height, x, y });
    if (block === 'miss') return false;
    const pixels = this.drawer.read(block);
    return pixels === null || anyOpaque(pixels, OPAQUE_MIN);
  }

  footAt(x, y) {
    return footZone(this.charRectVp(), x, y);
  }

  // Whether Bibo is on screen: the canvas in the host, not see-through, with an opaque pixel, or
  // the snapshot covering a switch. For the page's watchdog. Before the first picture it cannot
  // tell: a slow start is no vanishing, and idle that never comes fails the pet by itself.
  showsPicture() {
    if (this.destroyed || !this.mounted || !this.drawer || !this.drawn) return undefined;
    const shot = this.snapshotCanvas;
    const view = this.win;
    if (shot.isConnected && Number(view.getComputedStyle(shot).opacity) > 0.5) return true;
    const rect = this.charRectVp();
    const host = this.host.getBoundingClientRect();
    if (!rect || rect.right <= host.left || rect.left >= host.right || rect.bottom <= host.top || rect.top >= host.bottom) return false;
    for (const element of [this.canvas, this.wrapper]) {
      const style = view.getComputedStyle(element);
      if (style.visibility === 'hidden' || style.display === 'none' || Number(style.opacity) < 0.05) return false;
    }
    const pixels = this.drawer.read({ x: 0, y: 0, width: this.canvas.width, height: this.canvas.height });
    return pixels === null ? undefined : anyOpaque(pixels, OPAQUE_MIN);
  }

  destroy() {
    if (this.destroyed) return;
    this.destroyed = true;
    this.send({ type: 'destroy' });
    this.failReady(new Error('the clip pet was taken down'));
    this.onFailure = null;
    this.loop?.stop();
    this.loop = null;
    if (this.onVisibility) this.doc.removeEventListener('visibilitychange', this.onVisibility);
    this.resting?.stop();
    this.resting = null;
    this.cancelFade();
    this.overlay?.destroy();
    this.onWalkReady = null;
    this.onHead = null;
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
    for (const kept of this.kept.values()) kept.drop();
    this.kept.clear();
    this.drawer?.destroy();
    this.drawer = null;
    this.wrapper?.remove();
    for (const made of this.created) URL.revokeObjectURL(made);
    this.created = [];
    this.urls.clear();
  }
}
