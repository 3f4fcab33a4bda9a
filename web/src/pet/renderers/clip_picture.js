// Reading back what the clip pet has on screen: where its canvas stands, where the picture's
// opaque pixels are (bounds, hit tests, the top of the head), and whether it shows at all. Each
// reads the canvas as drawn (video frame or kept frame alike); `drawer` reads its pixels back.

import {
  HIT_SLACK, OPAQUE_MIN, anyOpaque, boxToViewport, canvasFit, footZone, hitBlock, opaqueBox,
} from './clip_timing.js';

// What the canvas's size depends on: the video's size, the host's size and the pixel ratio.
export function fitKeyOf(host, win, videoWidth, videoHeight) {
  const ratio = Math.min(2, win.devicePixelRatio || 1);
  return `${videoWidth}x${videoHeight} ${host.clientWidth}x${host.clientHeight} ${ratio}`;
}

// The canvas's size and place for a video of that size in the host.
export function fitOf(host, win, videoWidth, videoHeight) {
  const ratio = Math.min(2, win.devicePixelRatio || 1);
  return canvasFit({ hostWidth: host.clientWidth, hostHeight: host.clientHeight, videoWidth, videoHeight, ratio });
}

// The canvas's rectangle in the viewport, or null while it is not laid out.
export function canvasRect(canvas) {
  if (!canvas?.isConnected) return null;
  const r = canvas.getBoundingClientRect();
  if (r.width < 1 || r.height < 1) return null;
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
}

// The top of the picture in the column through its middle (viewport pixels), or null: one thin
// column is read back.
export function headTop(drawer, canvas, rect) {
  if (!rect) return null;
  const { width, height } = canvas;
  const columns = 3;
  const x = Math.max(0, Math.floor(width / 2) - 1);
  const pixels = drawer.read({ x, y: 0, width: columns, height });
  if (!pixels) return null;
  // Rows come bottom first.
  let row = -1;
  for (let r = height - 1; r >= 0 && row < 0; r -= 1)
    for (let c = 0; c < columns; c += 1) if (pixels[(r * columns + c) * 4 + 3] >= OPAQUE_MIN) row = r;
  if (row < 0) return null;
  return rect.top + ((height - 1 - row) / height) * (rect.bottom - rect.top);
}

// The box around the picture's opaque pixels in the viewport; the canvas's rectangle when they
// cannot be read.
export function opaqueBounds(doc, canvas, rect) {
  if (!rect) return null;
  try {
    const { width, height } = canvas;
    const scratch = doc.createElement('canvas');
    scratch.width = width;
    scratch.height = height;
    const ctx = scratch.getContext('2d', { willReadFrequently: true });
    if (!ctx) return rect;
    ctx.drawImage(canvas, 0, 0);
    const box = opaqueBox(ctx.getImageData(0, 0, width, height).data, width, height);
    return box ? boxToViewport(box, rect, width, height) : rect;
  } catch {
    return rect;
  }
}

// Whether the viewport point (x, y) is on the picture (a few pixels of slack around it).
export function hits(drawer, canvas, rect, x, y) {
  if (!rect) return false;
  if (x < rect.left - HIT_SLACK || x > rect.right + HIT_SLACK || y < rect.top - HIT_SLACK || y > rect.bottom + HIT_SLACK) return false;
  if (!drawer?.gl) return true;
  const block = hitBlock({ rect, backingWidth: canvas.width, backingHeight: canvas.height, x, y });
  if (block === 'miss') return false;
  const pixels = drawer.read(block);
  return pixels === null || anyOpaque(pixels, OPAQUE_MIN);
}

export function footOf(rect, x, y) {
  return footZone(rect, x, y);
}

// Whether the picture is on screen: the snapshot covering a switch, or the canvas inside the host,
// not see-through, with an opaque pixel. Undefined when the pixels cannot be read.
export function pictureShows({ win, host, canvas, wrapper, snapshot, drawer }) {
  if (snapshot.isConnected && Number(win.getComputedStyle(snapshot).opacity) > 0.5) return true;
  const rect = canvasRect(canvas);
  const box = host.getBoundingClientRect();
  if (!rect || rect.right <= box.left || rect.left >= box.right || rect.bottom <= box.top || rect.top >= box.bottom) return false;
  for (const element of [canvas, wrapper]) {
    const style = win.getComputedStyle(element);
    if (style.visibility === 'hidden' || style.display === 'none' || Number(style.opacity) < 0.05) return false;
  }
  const pixels = drawer.read({ x: 0, y: 0, width: canvas.width, height: canvas.height });
  return pixels === null ? undefined : anyOpaque(pixels, OPAQUE_MIN);
}

const FADE_MS = 200;

// The frame on screen, copied to a canvas over the pet, covers the switch to another clip and
// dissolves once the new clip's first frame is drawn.
export class SwitchCover {
  constructor(doc) {
    const canvas = doc.createElement('canvas');
    Object.assign(canvas.style, { position: 'absolute', opacity: '0', pointerEvents: 'none' });
    this.canvas = canvas;
    // Covering, waiting for the new clip's first frame to fade.
    this.pending = false;
    this.fade = null;
  }

  // Covers with what `source` shows, placed by `fit`.
  cover(source, fit, placeAt) {
    this.cancel();
    const shot = this.canvas;
    shot.width = source.width;
    shot.height = source.height;
    placeAt(shot, fit);
    const ctx = shot.getContext('2d');
    if (!ctx) return;
    ctx.clearRect(0, 0, shot.width, shot.height);
    ctx.drawImage(source, 0, 0);
    shot.style.opacity = '1';
    this.pending = true;
  }

  // The new clip's frame is drawn: the cover fades, if there is one.
  uncover() {
    if (!this.pending) return;
    this.pending = false;
    this.cancel();
    const shot = this.canvas;
    if (typeof shot.animate !== 'function') {
      shot.style.opacity = '0';
      return;
    }
    this.fade = shot.animate([{ opacity: 1 }, { opacity: 0 }], { duration: FADE_MS, easing: 'ease-out', fill: 'forwards' });
  }

  cancel() {
    if (this.fade) this.fade.cancel();
    this.fade = null;
  }
}

// The clip pet's elements: a wrapper standing on the host's bottom edge, holding the hidden video
// that plays the clip, the canvas it is drawn on, and the cover over switches of clip.
export function clipElements(doc) {
  const wrapper = doc.createElement('div');
  Object.assign(wrapper.style, { position: 'absolute', inset: '0', transformOrigin: '50% 100%', pointerEvents: 'none' });
  const video = doc.createElement('video');
  video.muted = true;
  video.defaultMuted = true;
  video.playsInline = true;
  video.setAttribute('playsinline', '');
  video.setAttribute('muted', '');
  video.preload = 'auto';
  Object.assign(video.style, { position: 'absolute', left: '0', top: '0', width: '1px', height: '1px', opacity: '0', pointerEvents: 'none' });
  const canvas = doc.createElement('canvas');
  canvas.style.position = 'absolute';
  canvas.style.pointerEvents = 'none';
  const cover = new SwitchCover(doc);
  wrapper.append(video, canvas, cover.canvas);
  return { wrapper, video, canvas, cover };
}

// Tells its callback `{ x, top }` after each drawn frame on which the top of the head moved
// (viewport pixels), for the outfit worn on it. The canvas is read back only while someone watches.
export class HeadWatch {
  constructor() {
    this.callback = null;
    this.last = null;
  }

  // Null stops it; says whether someone watches now.
  watch(callback) {
    this.callback = typeof callback === 'function' ? callback : null;
    this.last = null;
    return this.callback !== null;
  }

  report(drawer, canvas) {
    if (!this.callback || !drawer?.gl) return;
    const rect = canvasRect(canvas);
    const top = headTop(drawer, canvas, rect);
    if (top === null || (this.last !== null && Math.abs(this.last - top) < 0.25)) return;
    this.last = top;
    this.callback({ x: (rect.left + rect.right) / 2, top });
  }
}
