// The frames of a clip's loop kept as textures, so that the loop can go on with the video paused:
// uploading full video frames is what costs the CPU. A stretch is either a whole clip that the
// video loops by itself (idle) or the sustain stretch of a held clip, which the renderer loops by
// jumping back. Frames are kept on the 12-per-second grid the idle clip is made on; a clip made
// at 24 a second is kept at every other frame.
//
// `KeptFrames` keeps one stretch and plays it back on a timer, one frame every 1/12 s on a fixed
// grid, drawing through the clip drawer; `onDrawn(now)` follows every frame drawn back.

import { IDLE_FPS, LOOP_LEAD, clipLoopTable, followLoop, keptAdvance, loopCovered, loopFrameCount, spanFrame } from './clip_timing.js';

// The longest stretch kept (a longer one plays from the video); it bounds the memory to this many
// frames of the canvas's backing size.
export const KEPT_MAX_FRAMES = 48;

// A timer set past empty slots wakes this much after the frame falls due, so that counting the
// steps from its lateness never comes up one short.
const SKIP_SLACK_MS = 1;

// Which frames of a clip `duration` seconds long a stretch keeps: { slots, base, wraps }. The
// 12-per-second frame k goes in slot k - base (k modulo slots when the video wraps by itself).
// Null when the clip has no stretch to keep or it is too long.
export function stretchOf(name, duration) {
  const entry = clipLoopTable[name];
  if (entry) {
    if (entry.kind !== 'hold') return null;
    const base = Math.floor(entry.ls * IDLE_FPS);
    const slots = Math.ceil(entry.le * IDLE_FPS) - base + 1;
    return slots <= KEPT_MAX_FRAMES ? { slots, base, wraps: false } : null;
  }
  if (name !== 'idle') return null;
  const slots = loopFrameCount(duration);
  return slots && slots <= KEPT_MAX_FRAMES ? { slots, base: 0, wraps: true } : null;
}

// The slot a playback position shows, { slot, onGrid }, or null outside the stretch. A frame
// between two of the grid (a clip made at 24 a second) stands in for the one before it until that
// one is drawn: an engine that draws only every other frame of such a clip may never draw a
// frame of the grid.
export function slotAt(stretch, time) {
  if (!Number.isFinite(time) || time < 0) return null;
  const exact = time * IDLE_FPS;
  const nearest = Math.round(exact);
  const onGrid = Math.abs(exact - nearest) <= 0.3;
  const frame = onGrid ? nearest : Math.floor(exact);
  if (stretch.wraps) return { slot: frame % stretch.slots, onGrid };
  const slot = frame - stretch.base;
  return slot >= 0 && slot < stretch.slots ? { slot, onGrid } : null;
}

// The playback position of a slot's frame (for a held clip, where its video goes on from).
export function timeOfSlot(stretch, slot) {
  return (stretch.base + slot) / IDLE_FPS;
}

// A held clip is kept only inside its sustain: frames it shows just before the jump back are no
// part of the loop.
export function keepsAt(name, time) {
  const entry = clipLoopTable[name];
  return !entry || (time >= entry.ls && time < entry.le - LOOP_LEAD);
}

export class KeptFrames {
  // `win` gives the timers, `clock` the time (the clip pet's), `doc` the page's visibility.
  constructor({ name, stretch, drawer, win, doc, clock, onDrawn = () => {} }) {
    this.name = name;
    this.clock = clock;
    this.stretch = stretch;
    this.drawer = drawer;
    this.win = win;
    this.doc = doc;
    this.onDrawn = onDrawn;
    this.textures = new Array(stretch.slots).fill(null);
    // Whether each slot holds its own frame rather than the one after it.
    this.onGrid = new Array(stretch.slots).fill(false);
    // What the current pass of the video has shown, and the loop as the engine plays it: the
    // widest span a whole pass has shown (it may leave out a frame at either end).
    this.pass = null;
    this.span = null;
    this.passes = 0;
    this.lastSlot = null;
    this.playing = false;
    this.shown = -1;
    this.due = 0;
    this.timer = null;
  }

  // The frame just drawn from the video, at playback position `time`, is on the canvas: keep it.
  // True when the whole loop is kept now.
  keep(time) {
    if (!keepsAt(this.name, time)) {
      // Frames before the stretch belong to no pass of it. Those the video still shows past its
      // end before the jump back lands (a late tick, a slow seek) are left out, but the pass
      // goes on: the jump back is what closes it.
      if (time < (clipLoopTable[this.name]?.ls ?? 0)) this.pass = null;
      return this.complete();
    }
    const at = slotAt(this.stretch, time);
    if (at === null) return this.complete();
    const { slot, onGrid } = at;
    const followed = followLoop(this.pass, slot, this.stretch.slots);
    this.pass = followed.pass;
    if (followed.span) {
      this.span = this.span ? { lo: Math.min(this.span.lo, followed.span.lo), hi: Math.max(this.span.hi, followed.span.hi) } : followed.span;
      this.passes += 1;
    }
    if (!this.textures[slot] || (onGrid && !this.onGrid[slot])) {
      const texture = this.drawer.keepCanvas();
      if (texture) {
        this.drawer.dropTexture(this.textures[slot]);
        this.textures[slot] = texture;
        this.onGrid[slot] = onGrid;
      }
    }
    this.lastSlot = slot;
    return this.complete();
  }

  // The slot of the loop nearest to a playback position, within the loop as kept.
  slotNear(time) {
    const { lo, hi } = this.span;
    // As slotAt counts: a frame between two of the grid is the one before.
    const k = Math.floor(time * IDLE_FPS + 0.3);
    const slot = this.stretch.wraps ? ((k % this.stretch.slots) + this.stretch.slots) % this.stretch.slots : k - this.stretch.base;
    return Math.min(hi, Math.max(lo, Number.isFinite(slot) ? slot : lo));
  }

  // The video was not played through without a break (a seek, another clip): a pass starts anew.
  interrupt() {
    this.pass = null;
  }

  complete() {
    return this.span !== null && loopCovered(this.textures, this.span, this.passes);
  }

  // Plays the loop on from the frame on screen (`fromSlot`, the next one due at `dueMs`), or from
  // its start at once.
  play({ fromSlot = null, dueMs = null } = {}) {
    const now = this.clock.now();
    this.playing = true;
    if (fromSlot === null) {
      this.shown = this.span.lo - 1;
      this.due = now;
      this.stepFrame();
      return;
    }
    this.shown = fromSlot;
    this.due = dueMs ?? now + 1000 / IDLE_FPS;
    this.schedule();
  }

  stop() {
    this.playing = false;
    if (this.timer !== null) this.win.clearTimeout(this.timer);
    this.timer = null;
  }

  // Where the video goes on from when the loop hands back to it: the frame on screen.
  shownTime() {
    return timeOfSlot(this.stretch, Math.max(this.shown, this.span?.lo ?? 0));
  }

  // Sleeps until the next slot that holds a frame falls due: a loop that rests on a few frames
  // (the idle clip holds still for most of its length) wakes for those alone, and the lateness
  // steps the loop on past the slots between (keptAdvance).
  schedule() {
    if (this.timer !== null) this.win.clearTimeout(this.timer);
    this.timer = null;
    if (!this.playing || this.doc.visibilityState === 'hidden') return;
    const wait = Math.max(0, this.due + (this.stepsToFrame() - 1) * (1000 / IDLE_FPS) + SKIP_SLACK_MS - this.clock.now());
    this.timer = this.win.setTimeout(() => {
      this.timer = null;
      this.stepFrame();
    }, wait);
  }

  // Grid steps from the slot shown to the next one that holds a frame (a whole loop when none does).
  stepsToFrame() {
    const length = this.span.hi - this.span.lo + 1;
    for (let steps = 1; steps < length; steps++) if (this.textures[spanFrame(this.shown, steps, this.span)]) return steps;
    return length;
  }

  // Nothing is drawn while the page is out of sight; back in view, the loop goes on.
  visibilityChanged() {
    if (!this.playing) return;
    this.due = this.clock.now();
    this.schedule();
  }

  stepFrame() {
    if (!this.playing) return;
    const now = this.clock.now();
    const { steps, due } = keptAdvance(this.due, now);
    const slot = spanFrame(this.shown, steps, this.span);
    this.shown = slot;
    this.due = due;
    // A frame the video never showed: the one before stays on the canvas, and nothing is drawn.
    if (this.textures[slot]) {
      this.drawer.drawKept(this.textures[slot]);
      this.onDrawn(now);
    }
    this.schedule();
  }

  drop() {
    this.stop();
    for (const texture of this.textures) this.drawer.dropTexture(texture);
    this.textures = [];
    this.span = null;
  }
}
