// Playing a named action on whatever renderer runs: the renderer's own `act` first, then a reflex
// or an emotion that says the same.

const fallbacks = {
  celebrate: { reflex: 'double_click' },
  jump: { reflex: 'double_click' },
  wave: { reflex: 'pat' },
  look_around: { emotion: 'alert', intensity: 0.8 },
  sleep: { emotion: 'sleepy', intensity: 0.8 },
  wake: { emotion: 'idle', intensity: 0.5 },
};

// The spin of a double click, a chat line or an idle turn: "spin2" half of the time when the pet
// has that clip, else "spin".
export function spinChoice(clipNames, random) {
  return clipNames.includes('spin2') && random() < 0.5 ? 'spin2' : 'spin';
}

export function actionFallback(action) {
  return Object.hasOwn(fallbacks, action) ? fallbacks[action] : null;
}

// Plays an action: the renderer's own `act` first, then `fallback` ({ reflex } or { emotion,
// intensity }) when the renderer shows that. False when nothing was played. A renderer that has
// only some reflexes or emotions (a folder skin's manifest decides) says so with `hasReflex` and
// `hasEmotion`; any other has them all.
export function playAction(renderer, action, fallback = actionFallback(action)) {
  if (!renderer) return false;
  if (typeof renderer.act === 'function' && renderer.act(action) === true) return true;
  if (fallback?.reflex) {
    if (renderer.hasReflex?.(fallback.reflex) === false) return false;
    renderer.reflex(fallback.reflex);
    return true;
  }
  if (fallback?.emotion) {
    if (renderer.hasEmotion?.(fallback.emotion) === false) return false;
    renderer.setEmotion(fallback.emotion, fallback.intensity);
    return true;
  }
  return false;
}

export function runAction(renderer, action) {
  playAction(renderer, action);
}

// Whether the pet can walk (`needs` "walk") or peek around an edge (`needs` "peek") at all, with
// the clips it has: a renderer without `canRoam` never does either.
export function canMove(needs, renderer, clipNames) {
  if (typeof renderer?.canRoam !== 'function' || typeof renderer.startWalk !== 'function') return false;
  if (needs === 'walk') return clipNames.includes('walk');
  if (needs === 'peek') return ['peek_left', 'peek_right', 'peek_top'].some((clip) => clipNames.includes(clip));
  return true;
}
