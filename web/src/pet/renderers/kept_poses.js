// Pictures of the 3D pet kept by the pose they show, so that a resting pet, which only breathes
// and sways its ears, goes on from pictures already drawn instead of rendering the scene again:
// on software GL a render of the dog costs several times the copy of a kept picture. Its rest
// motions move the picture by a pixel or two each way, so a few dozen pictures cover them all.
// Pure: a picture is whatever the renderer keeps (a texture); poses are dog_pose.js's.

import { poseShift } from './dog_pose.js';

// A kept picture stands in for a pose only when no point of the two differs by more than this
// many backing pixels: less than the live picture lags while it waits for a pixel's shift.
export const KEPT_TOLERANCE = 0.5;

// The most pictures kept; the one used longest ago goes first.
export const KEPT_MAX_PICTURES = 48;

export class KeptPoses {
  constructor({ limit = KEPT_MAX_PICTURES, tolerance = KEPT_TOLERANCE } = {}) {
    this.limit = limit;
    this.tolerance = tolerance;
    // { pose, picture, used }, in no order.
    this.entries = [];
    this.uses = 0;
  }

  get size() {
    return this.entries.length;
  }

  // The kept picture nearest to `pose`, when within the tolerance at `pixelsPerUnit` backing
  // pixels a scene unit; else null.
  find(pose, pixelsPerUnit) {
    let best = null;
    let nearest = Infinity;
    for (const entry of this.entries) {
      const pixels = poseShift(entry.pose, pose) * pixelsPerUnit;
      if (pixels < nearest) {
        nearest = pixels;
        best = entry;
      }
    }
    if (!best || !(nearest <= this.tolerance)) return null;
    best.used = ++this.uses;
    return best.picture;
  }

  // Keeps `picture` for the pose; returns the picture let go to make room (to be freed), or null.
  keep(pose, picture) {
    let dropped = null;
    if (this.entries.length >= this.limit) {
      let oldest = 0;
      for (let i = 1; i < this.entries.length; i++) if (this.entries[i].used < this.entries[oldest].used) oldest = i;
      dropped = this.entries[oldest].picture;
      this.entries.splice(oldest, 1);
    }
    this.entries.push({ pose, picture, used: ++this.uses });
    return dropped;
  }

  // Every kept picture, let go (the scene or the canvas changed): to be freed.
  clear() {
    const pictures = this.entries.map((entry) => entry.picture);
    this.entries = [];
    return pictures;
  }
}
