// Which renderer the page wants, from the answers of the skin, model and clip commands. Pure.

// Renderers this build can make; a choice that needs another is handled as a skin that failed to
// load.
export const AVAILABLE = Object.freeze(['ModelPet', 'JellyPet', 'PenguinPet', 'RiveSkin', 'VideoSkin']);
export const FALLBACK = 'JellyPet';

export const isAvailable = (name) => AVAILABLE.includes(name);

// Start-up: the clip renderer when the clips hold an idle one.
export function wantsClips(clipNames) {
  return Array.isArray(clipNames) && clipNames.includes('idle');
}

// The renderer for the built-in skin ids; any other built-in id is the dog.
export function builtinRenderer(id) {
  if (id === 'dev-penguin') return 'PenguinPet';
  if (id === 'jelly') return 'JellyPet';
  return 'ModelPet';
}

// The answer of load_skin as a plan:
//   { kind: 'builtin', id, renderer }          keep the current renderer when it is of that class
//   { kind: 'draft', skinId, riv }            a folder skin without a manifest: probe and save a draft
//   { kind: 'rive', manifest, riv, name }      a folder skin with its manifest
export function planSkin(answer) {
  if (answer === null || answer === undefined || typeof answer.builtin === 'string') {
    const id = answer?.builtin ?? 'dog';
    return { kind: 'builtin', id, renderer: builtinRenderer(id) };
  }
  if (answer.manifest === null || answer.manifest === undefined)
    return { kind: 'draft', skinId: answer.skin_id ?? '', riv: answer.riv_base64 ?? '' };
  const name = typeof answer.manifest?.name === 'string' && answer.manifest.name ? answer.manifest.name : '皮肤';
  return { kind: 'rive', manifest: answer.manifest, riv: answer.riv_base64 ?? '', name };
}

export const SKIN_FAILED_LINE = '皮肤加载失败，先穿回果冻装～';
