// Bibo never hides unnoticed: every second the page asks the mounted renderer whether its picture
// shows anything, and when it has shown nothing for a few seconds while the pet is meant to be
// seen (the page in view), the current skin is mounted again and the page says so on the
// program's standard error. Renderers that cannot tell (no `showsPicture`, or it answers neither
// true nor false) are never re-mounted.

export const WATCH_EVERY_MS = 1000;
// How long the picture may stay empty before the skin is mounted again; a renderer just mounted
// gets longer, for its first picture to arrive.
export const BLANK_MS = 3000;
export const FIRST_PICTURE_MS = 12000;
export const WATCH_TAG = '[watchdog]';

export function createWatch() {
  return { renderer: null, since: null, blankSince: null };
}

// One look: `renderer` is the one mounted (any value that tells renderers apart), `shows` what it
// answered, `visible` whether the pet is meant to be seen. `remount` says to mount the skin anew.
export function watchStep(state, { renderer, shows, visible }, now) {
  const fresh = renderer !== state.renderer;
  const next = { renderer, since: fresh ? now : state.since, blankSince: fresh ? null : state.blankSince };
  if (renderer === null || !visible || shows !== false) return { state: { ...next, blankSince: null }, remount: false };
  if (next.blankSince === null) next.blankSince = now;
  if (now - next.blankSince < BLANK_MS || now - next.since < FIRST_PICTURE_MS) return { state: next, remount: false };
  return { state: { ...next, blankSince: null }, remount: true };
}

export function watchLine(name, blankMs) {
  return `${WATCH_TAG} the pet window showed no Bibo for ${Math.round(blankMs / 1000)} s; mounting ${name} again`;
}

// Starts looking; returns a function that stops. `host` is the RendererHost, `report(line)` puts
// a line on standard error. A hidden page has nothing to look at: the looks pause until it shows.
export function startRendererWatch({ host, doc = globalThis.document, timers = globalThis, clock, report, log = console.warn }) {
  let state = createWatch();
  let timer = null;
  const hidden = () => doc?.visibilityState === 'hidden';
  const look = () => {
    timer = hidden() ? null : timers.setTimeout(look, WATCH_EVERY_MS);
    const renderer = host.current;
    let shows;
    try {
      shows = typeof renderer?.showsPicture === 'function' ? renderer.showsPicture() : undefined;
    } catch {
      shows = undefined;
    }
    const now = clock.now();
    const blankSince = state.blankSince;
    const stepped = watchStep(state, { renderer, shows, visible: !hidden() }, now);
    state = stepped.state;
    if (!stepped.remount) return;
    const line = watchLine(host.currentName, now - (blankSince ?? now));
    log(line);
    report(line);
    host.remount();
  };
  const onVisibility = () => {
    if (timer === null && !hidden()) timer = timers.setTimeout(look, WATCH_EVERY_MS);
  };
  doc?.addEventListener?.('visibilitychange', onVisibility);
  timer = timers.setTimeout(look, WATCH_EVERY_MS);
  return () => {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
    doc?.removeEventListener?.('visibilitychange', onVisibility);
  };
}
