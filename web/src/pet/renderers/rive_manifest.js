// What a folder skin's manifest says and what its draft report holds. Pure: no runtime, no DOM.

export const INTENSITY_MS = 300;
export const BOOL_PULSE_MS = 1200;
export const START_INTENSITY = 0.5;

export const DRAFT_NOTE = '皮肤体检报告：该 .riv 的全部画板/状态机/输入。据此编写 manifest.json（见 protocol/pbp-v1.md §11）。';

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const text = (value) => (typeof value === 'string' && value !== '' ? value : undefined);
const entry = (map, key) => (isObject(map) && Object.hasOwn(map, key) && isObject(map[key]) ? map[key] : null);

// The manifest's fields as the renderer uses them; anything missing or of the wrong type is absent.
export function readManifest(manifest) {
  const m = isObject(manifest) ? manifest : {};
  const rive = isObject(m.rive) ? m.rive : {};
  const inputs = isObject(m.inputs) ? m.inputs : {};
  return {
    artboard: text(rive.artboard),
    stateMachine: text(rive.state_machine),
    emotionInput: text(inputs.emotion),
    intensityInput: text(inputs.intensity),
    emotions: isObject(m.emotions) ? m.emotions : {},
    reflexes: isObject(m.reflexes) ? m.reflexes : {},
    actions: isObject(m.actions) ? m.actions : {},
    extras: isObject(m.extras) ? m.extras : {},
  };
}

// The value the emotion input takes for an emotion, or undefined when the manifest gives none.
export function emotionValue(skin, emotion) {
  return Object.hasOwn(skin.emotions, emotion) ? skin.emotions[emotion] : undefined;
}

// The reflex's inputs: { trigger, bool }, each a name or undefined. The drag starts as "drag".
export function reflexInputs(skin, kind) {
  const found = entry(skin.reflexes, kind === 'drag_start' ? 'drag' : kind);
  return { trigger: text(found?.trigger), bool: text(found?.bool) };
}

// The trigger an action fires: its entry in `actions`, or else in `extras`.
export function actionTrigger(skin, action) {
  return text((entry(skin.actions, action) ?? entry(skin.extras, action))?.trigger);
}

export const easeOut = (p) => p * (2 - p);

// The intensity `elapsed` ms into a move from `from` to `to`; `done` once the move is over.
export function intensityAt(from, to, elapsed) {
  const p = Math.min(1, Math.max(0, elapsed / INTENSITY_MS));
  return { value: from + (to - from) * easeOut(p), done: p >= 1 };
}

// An input type as the draft names it. `types` is the runtime's table of type constants (both
// directions: name → number and number → name).
export function inputTypeName(type, types) {
  if (type === types.Number) return 'number';
  if (type === types.Trigger) return 'trigger';
  if (type === types.Boolean) return 'boolean';
  const own = types[type];
  return typeof own === 'string' ? own : String(type);
}

// The draft report from the runtime's contents of a file.
export function draftReport(contents, types) {
  const list = (value) => (Array.isArray(value) ? value : []);
  return {
    note: DRAFT_NOTE,
    artboards: list(contents?.artboards).map((artboard) => ({
      name: artboard.name,
      animations: list(artboard.animations),
      stateMachines: list(artboard.stateMachines).map((machine) => ({
        name: machine.name,
        inputs: list(machine.inputs).map((input) => ({ name: input.name, type: inputTypeName(input.type, types) })),
      })),
    })),
  };
}

// The last component of a path, for the bubble.
export function fileName(path) {
  const parts = String(path ?? '').split('/');
  return parts[parts.length - 1];
}
