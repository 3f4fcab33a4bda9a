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
import { ClipOverlay, QUIET_INTERVAL } from './clip_overlay.js';
import { canRoam, createPlayer, current, heldEmotion, step, sustained } from './clip_player.js';
import { IDLE_FPS, clipLoopTable } from './clip_timing.js';
import { ClipFetcher } from './clip_fetch.js';
import { createPacing, pace } from './clip_pacing.js';
import {
  HeadWatch, canvasRect, clipElements, fitKeyOf, fitOf, footOf, hits, opaqueBounds, pictureShows,
} from './clip_picture.js';
import { DRAW_INTERVAL, DRIFT_INTERVAL } from './frame_pacing.js';
import { KeptFrames, keepsAt, stretchOf } from './kept_frames.js';
import { RendererLife, defaultClock } from './pet_renderer.js';

// How near its duration (s) a video stands at its end: WebKitGTK stops a hair short of it
// (5.999999999 of 6); any more would cut the last frame and its end event short.
const END_SLACK = 1e-6;

// Every time it reads comes from `clock` (the page's unless a test gives its own).
export class VideoSkin extends RendererLife {
  constructor({ clipNames = [], onFailure = null, invoke = nativeInvoke, random = Math.random, log = console, clock = defaultClock() } = {}) {
    super({ clock });
    this.onFailure = onFailure;
    this.random = random;
    this.log = log;
    this.state = createPlayer(clipNames);
    this.clips = new ClipFetcher({ invoke, log });
    this.onWalkReady = null;
    // Who follows the top of the head (the worn outfit).
    this.head = new HeadWatch();
    this.emotion = 'idle';
    this.justLoaded = false;
    // The video paused, or kept from starting, while the page is out of sight.
    this.pausedHidden = false;
    this.drawn = false;
    this.fitKey = '';
    this.fitVideo = null;
    // Kept loops by clip name: idle's, and the held clip's last kept.
    this.kept = new Map();
    this.resting = null;
    this.frameHandle = null;
    // Which video frames are drawn and kept, and when a clip's video may load (clip_pacing.js).
    this.pacing = createPacing(true);
    // The clips waiting for their video to load, by name.
    this.toShow = new Map();
    // Where a held clip whose video was let go goes on from once it has loaded again (s), and
    // whether it is still seeking there.
    this.resumeAt = null;
    this.resuming = false;
    // When a frame was last put on the canvas (ms), and the video's position then.
    this.lastDraw = -Infinity;
    this.lastFrameTime = -1;
    this.drawer = null;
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

  build(host) {
    const doc = this.doc;
    const { wrapper, video, canvas, cover } = clipElements(doc);
    Object.assign(this, { wrapper, video, canvas, cover, snapshotCanvas: cover.canvas });
    this.onLoadedData = () => this.loadedData();
    this.onEnded = () => this.send({ type: 'ended' });
    this.onError = () => this.failed();
    video.addEventListener('loadeddata', this.onLoadedData);
    video.addEventListener('ended', this.onEnded);
    video.addEventListener('error', this.onError);

    this.overlay = new ClipOverlay({ doc, win: this.win, width: host.clientWidth || 240, height: host.clientHeight || 240, random: this.random });
    this.overlay.onSpawn = () => this.loop?.wake();
    this.drawer = new ClipDrawer(canvas, this.log);
    host.append(wrapper, this.overlay.canvas);

    this.watchFrames();
    this.onVisibility = () => this.visibilityChanged();
    doc.addEventListener('visibilitychange', this.onVisibility);
    this.send({ type: 'mount' });
    this.startLoop({
      update: (dt) => this.tick(dt, this.clock.now()),
      draw: () => this.drawPass(),
      interval: () => this.interval(),
    });
  }

  // One step of the pacing (clip_pacing.js); its loads are carried out here.
  pace(event) {
    const { state, out } = pace(this.pacing, event);
    this.pacing = state;
    if (out.load) this.setSource(this.toShow.get(out.load.clip));
    if (out.wake) this.loop?.wake();
    return out;
  }

  // ── The player ───────────────────────────────────────────────────────────────────────────────

  send(event) {
    if (this.destroyed && event.type !== 'destroy') return undefined;
    const { state, out } = step(this.state, event, this.clock.now());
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
    for (const name of out.fetch) this.clips.fetch(name, (ok) => this.send({ type: ok ? 'fetched' : 'fetchFailed', name }));
    return out.result;
  }

  // Puts the player's choice on screen.
  show(shown) {
    const video = this.video;
    this.resumeAt = null;
    this.resuming = false;
    if (shown.source === 'kept') {
      this.pacing = { ...this.pacing, waiting: null };
      const kept = this.kept.get(shown.name);
      if (!shown.same) this.snapshot();
      // Handed over from the video, the loop goes on from the frame on screen.
      this.rest(kept, shown.same ? { fromSlot: kept.slotNear(this.lastFrameTime), dueMs: this.lastDraw + 1000 / IDLE_FPS } : {});
      return;
    }
    const resting = this.resting;
    this.leaveRest();
    if (shown.resume) {
      // A held clip goes on from the kept frame on screen through its outro. Its video, let go
      // while it rested, loads anew and is drawn from once it stands at that frame; until then
      // the canvas keeps the kept frame.
      if (!video.hasAttribute('src')) {
        this.resumeAt = resting ? resting.shownTime() : 0;
        this.justLoaded = false;
        this.load(shown);
        return;
      }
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

  // A new clip's source waits for the one loading (see LOAD_GATE_MS in clip_pacing.js).
  load(shown) {
    this.toShow.set(shown.name, shown);
    this.pace({ type: 'show' });
    this.pace({ type: 'load', now: this.clock.now(), clip: shown.name });
  }

  setSource(shown) {
    if (!shown) return;
    this.toShow.clear();
    const video = this.video;
    video.loop = shown.loop;
    video.src = this.clips.url(shown.name);
    this.play();
    this.loop?.wake();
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
    this.pace({ type: 'rest' });
    this.justLoaded = false;
    this.video.pause();
    this.stopAskingForFrames();
    // Resting on its frames, the clip lets its video go, its decoder and decoded frames with it:
    // the clip after idle loads its source anew in any case, and a held clip loads its own again
    // for its outro. A source still loading is left alone (see LOAD_GATE_MS).
    if (this.pacing.loadingSince === null) this.releaseVideo();
    kept.play(from);
  }

  releaseVideo() {
    const video = this.video;
    if (!video.hasAttribute('src')) return;
    video.removeAttribute('src');
    video.load();
    this.drawer?.releaseUpload();
  }

  // The video draws the pet again. Apart from `wake()`, which only brings the next draw soon: an
  // emotion that shows no clip of its own (each pet view tells one) must leave a resting loop be.
  leaveRest() {
    this.resting?.stop();
    this.resting?.interrupt();
    this.resting = null;
    this.askForFrame();
  }

  seek(time) {
    this.pace({ type: 'seek' });
    try {
      this.video.currentTime = time;
    } catch {
      // a clip shorter than its entry plays from the start
    }
  }

  // Events of a video left paused under a kept loop come from a clip no longer shown.
  loadedData() {
    if (this.destroyed || !this.pace({ type: 'loaded', now: this.clock.now() }).heard || this.fromKept) return;
    this.justLoaded = true;
    this.send({ type: 'loaded' });
    if (this.resumeAt !== null) {
      const at = this.resumeAt;
      this.resumeAt = null;
      this.resuming = true;
      this.seek(at);
    }
  }

  failed() {
    if (this.destroyed || !this.pace({ type: 'failed', now: this.clock.now() }).heard || !this.cur || this.fromKept) return;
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
    this.pacing = createPacing(this.frameCallbacks);
    this.onVideoFrame = (now, metadata) => {
      this.frameHandle = null;
      if (this.destroyed || this.fromKept) return;
      this.askForFrame();
      const hidden = this.doc.visibilityState === 'hidden';
      const out = this.pace({ type: 'frame', now: this.clock.now(), callbackAt: now, metadata, currentTime: video.currentTime, hidden });
      if (out.draw) this.drawFrame(out.draw.time, out.draw.presentedAt);
    };
    this.askForFrame();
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
    if (this.fromKept) return;
    const position = !this.frameCallbacks && this.hasData() ? this.video.currentTime : null;
    const out = this.pace({ type: 'pass', now: this.clock.now(), position });
    if (out.draw) this.drawFrame(out.draw.time);
    this.overlay.draw();
  }

  // Draws the video's current frame; `time` is its playback position when known, and only then is
  // the frame kept. `presentedAt` is when the engine put the frame up, from its frame callback.
  drawFrame(time = null, presentedAt = null) {
    const video = this.video;
    if (!this.drawer || this.destroyed || this.fromKept || !this.hasData() || !video.videoWidth) return;
    // A held clip loaded again for its outro shows nothing before the frame it rested on.
    if (this.resuming) {
      if (video.seeking) return;
      this.resuming = false;
    }
    const key = fitKeyOf(this.host, this.win, video.videoWidth, video.videoHeight);
    const fit = key === this.fitKey ? this.drawer.fit : fitOf(this.host, this.win, video.videoWidth, video.videoHeight);
    // The cap on draws counts from each draw's start: a slow upload must not push the next
    // frame's draw out of its callback.
    const started = this.clock.now();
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
    if (this.pace({ type: 'drawn', started, time, presentedAt }).keep) this.keep(time);
    if (this.justLoaded) {
      this.justLoaded = false;
      this.cover.uncover();
      if (this.cur === 'idle' && !this.readySettled) {
        this.readySettled = true;
        this.settleReady.resolve(true);
      }
    }
  }

  // The frame on screen covers the switch to another clip (clip_picture.js).
  snapshot() {
    const fit = this.drawer?.fit;
    if (this.drawn && (this.fromKept || this.resting || this.hasData()) && fit) this.cover.cover(this.canvas, fit, place);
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
      kept = new KeptFrames({ name, stretch, drawer: this.drawer, win: this.win, doc: this.doc, clock: this.clock, onDrawn: (now) => this.keptDrawn(now) });
      this.kept.set(name, kept);
    }
    if (kept.keep(time) && !this.justLoaded && keepsAt(name, time)) this.send({ type: 'keptComplete', name });
  }

  // While a loop rests the glyphs move and draw with its frames: one composite of the page for
  // both rather than one for each.
  keptDrawn(now) {
    this.drawn = true;
    this.lastDraw = now;
    this.pace({ type: 'keptDrawn', now });
    this.reportHead();
    this.cover.uncover();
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
    if (Object.hasOwn(clipLoopTable, this.cur ?? '') || !this.frameCallbacks || this.pacing.pending) return DRAW_INTERVAL;
    if (this.overlay.busy) return DRAW_INTERVAL;
    if (this.overlay.drifting) return DRIFT_INTERVAL;
    return this.emotion === 'thinking' ? DRAW_INTERVAL * 3 : QUIET_INTERVAL;
  }

  // One tick of the frame loop at `now` (ms; `dt` 0 after a start): the video's position to the
  // player, then the glyphs.
  tick(dt, now) {
    if (this.destroyed) return;
    this.pace({ type: 'tick', now });
    const state = this.state;
    if (state.want || Object.keys(state.fetchSince).length || (!this.fromKept && !state.loaded)) this.send({ type: 'tick' });
    if (!this.fromKept && this.cur && this.hasData()) {
      const video = this.video;
      // WebKitGTK can stop a clip on its last frame without ending it.
      const atEnd = !video.loop && (video.ended || video.currentTime >= video.duration - END_SLACK);
      const playing = !this.pausedHidden && this.doc.visibilityState !== 'hidden';
      this.send({ type: 'position', time: video.currentTime, atEnd, playing });
    }
    if (this.resting && this.fitVideo && fitKeyOf(this.host, this.win, ...this.fitVideo) !== this.fitKey) {
      // The canvas has another size now: what rested plays from the video again and is kept anew.
      this.fitKey = '';
      this.dropKept();
    }
    if (!(dt > 0)) this.overlay.restartClock();
    this.advanceTo(now);
  }

  // The glyphs and the dots move on to `now` (clip_overlay.js).
  advanceTo(now) {
    this.overlay.moveOnTo(now, { clip: this.cur, held: sustained(this.state), thinking: this.emotion === 'thinking' });
  }

  // ── The renderer's operations ──────────────────────────────────────────────────────────────────

  setEmotion(emotion) {
    if (this.destroyed) return;
    this.emotion = emotion;
    this.wake();
    this.send({ type: 'emotion', emotion });
  }

  reflex(kind) {
    if (this.destroyed || !this.wrapper) return;
    this.overlay.reflex(kind, this.wrapper);
    this.send({ type: 'reflex', kind });
  }

  act(action) {
    return this.acted(action, () => this.send({ type: 'act', action }));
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
    return canvasRect(this.canvas);
  }

  // `callback({ x, top })` after each drawn frame whose top of the head moved (viewport pixels),
  // for the outfit worn on it; null stops it. Read back only while someone watches.
  watchHead(callback) {
    if (this.head.watch(callback) && this.drawn) this.reportHead();
  }

  reportHead() {
    this.head.report(this.drawer, this.canvas);
  }

  charBoundsVp() {
    return opaqueBounds(this.doc, this.canvas, this.charRectVp());
  }

  hitTest(x, y) {
    return hits(this.drawer, this.canvas, this.charRectVp(), x, y);
  }

  footAt(x, y) {
    return footOf(this.charRectVp(), x, y);
  }

  // Whether Bibo is on screen, for the page's watchdog. Before the first picture it cannot tell:
  // a slow start is no vanishing, and idle that never comes fails the pet by itself.
  showsPicture() {
    if (this.destroyed || !this.mounted || !this.drawer || !this.drawn) return undefined;
    const { win, host, canvas, wrapper, snapshotCanvas: snapshot, drawer } = this;
    return pictureShows({ win, host, canvas, wrapper, snapshot, drawer });
  }

  teardown() {
    this.send({ type: 'destroy' });
    this.failReady(new Error('the clip pet was taken down'));
    this.onFailure = null;
    if (this.onVisibility) this.doc.removeEventListener('visibilitychange', this.onVisibility);
    this.resting?.stop();
    this.resting = null;
    this.cover?.cancel();
    this.overlay?.destroy();
    this.onWalkReady = null;
    this.head.watch(null);
    const video = this.video;
    if (video) {
      this.stopAskingForFrames();
      video.removeEventListener('loadeddata', this.onLoadedData);
      video.removeEventListener('ended', this.onEnded);
      video.removeEventListener('error', this.onError);
      video.pause();
      this.releaseVideo();
    }
    for (const kept of this.kept.values()) kept.drop();
    this.kept.clear();
    this.drawer?.destroy();
    this.drawer = null;
    this.wrapper?.remove();
    this.clips.close();
  }
}
