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

export function runAction(renderer, action) {
  if (!renderer) return;
  if (typeof renderer.act === 'function' && renderer.act(action) === true) return;
  const fallback = actionFallback(action);
  if (fallback?.reflex) renderer.reflex(fallback.reflex);
  else if (fallback?.emotion) renderer.setEmotion(fallback.emotion, fallback.intensity);
}
