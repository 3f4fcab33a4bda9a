// Moving the pet window by itself: slides at a walking speed (one shared walk timer, so a new
// walk replaces the old one) and glides along a smooth curve. Positions are physical pixels.

export const MOVE_STEP_MS = 33;
// The clip frame is 620 pixels high; its speeds are in clip pixels per second.
export const CLIP_FRAME = 620;

export const ease = (p) => p * p * (3 - 2 * p);

// Clip pixels per second → physical pixels per second for a render host of that height.
export function physicalSpeed(clipSpeed, hostHeight, scaleFactor) {
  return clipSpeed * (hostHeight / CLIP_FRAME) * scaleFactor;
}

// One step of a slide toward `target`: the next x, and whether it has arrived.
export function slideStep(x, target, speed, elapsedSeconds) {
  const direction = Math.sign(target - x);
  if (direction === 0) return { x: target, arrived: true };
  const next = x + direction * speed * elapsedSeconds;
  const arrived = direction > 0 ? next >= target : next <= target;
  return { x: arrived ? target : next, arrived };
}

// The point of a glide at elapsed fraction p (clamped to [0, 1]).
export function glidePoint(from, to, p) {
  const k = ease(Math.min(1, Math.max(0, p)));
  return { x: Math.round(from.x + (to.x - from.x) * k), y: Math.round(from.y + (to.y - from.y) * k) };
}

export function createWindowMotion({
  win,
  now = () => performance.now(),
  timers = globalThis,
  nextFrame = (callback) => globalThis.requestAnimationFrame(callback),
}) {
  let walkTimer = null;
  let walkEnd = null;

  function stopWalkTimer() {
    if (walkTimer !== null) timers.clearInterval(walkTimer);
    walkTimer = null;
    const end = walkEnd;
    walkEnd = null;
    end?.(false);
  }

  // Calls `step(elapsedSeconds)` every 33 ms on the shared walk timer until it returns false or
  // another walk replaces it. Resolves true when the step ended it, false when it was replaced.
  // A step that throws ends the walk and rejects.
  function walkEvery(step) {
    stopWalkTimer();
    return new Promise((resolve, reject) => {
      let last = now();
      let busy = false;
      const finish = (value, error) => {
        if (walkTimer === timer) {
          timers.clearInterval(timer);
          walkTimer = null;
          walkEnd = null;
        }
        if (error === undefined) resolve(value);
        else reject(error);
      };
      const timer = timers.setInterval(async () => {
        // A position set that has not answered yet delays the step instead of piling up.
        if (busy) return;
        busy = true;
        const t = now();
        const elapsed = (t - last) / 1000;
        last = t;
        try {
          if ((await step(elapsed)) === false && walkTimer === timer) finish(true);
        } catch (error) {
          if (walkTimer === timer) finish(false, error);
        } finally {
          busy = false;
        }
      }, MOVE_STEP_MS);
      walkTimer = timer;
      walkEnd = (value) => resolve(value);
    });
  }

  // Slides horizontally to x at `speed` physical pixels per second. Resolves true on arrival.
  async function slideTo(x, speed) {
    const start = await win.outerPosition();
    let current = start.x;
    const target = Math.round(x);
    return walkEvery(async (elapsed) => {
      const step = slideStep(current, target, speed, elapsed);
      current = step.x;
      await win.setPosition({ x: Math.round(current), y: start.y });
      return !step.arrived;
    });
  }

  // Glides from one point to another over `ms`, one step per display frame. Stops early, with
  // false, as soon as `stillCurrent()` is false.
  function glide(from, to, ms, stillCurrent = () => true) {
    return new Promise((resolve, reject) => {
      const started = now();
      const frame = async () => {
        if (!stillCurrent()) {
          resolve(false);
          return;
        }
        const p = ms > 0 ? (now() - started) / ms : 1;
        try {
          await win.setPosition(glidePoint(from, to, p));
        } catch (error) {
          reject(error);
          return;
        }
        if (p >= 1) resolve(true);
        else nextFrame(frame);
      };
      nextFrame(frame);
    });
  }

  return { walkEvery, slideTo, glide, stopWalkTimer };
}
