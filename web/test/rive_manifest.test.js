import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  DRAFT_NOTE,
  actionTrigger,
  draftReport,
  emotionValue,
  fileName,
  inputTypeName,
  intensityAt,
  readManifest,
  reflexInputs,
} from '../src/pet/renderers/rive_manifest.js';

// The runtime's table of input types, both directions, as it ships it.
const types = { 56: 'Number', 58: 'Trigger', 59: 'Boolean', Number: 56, Trigger: 58, Boolean: 59 };

test('input types read as number, trigger and boolean, anything else as the runtime names it', () => {
  const cases = [[56, 'number'], [58, 'trigger'], [59, 'boolean'], [57, '57'], ['Enum', 'Enum']];
  for (const [type, name] of cases) assert.equal(inputTypeName(type, types), name, String(type));
  assert.equal(inputTypeName(60, { ...types, 60: 'Color', Color: 60 }), 'Color');
});

test('the intensity moves over 300 ms on p·(2 − p), and a new move starts where the last one got to', () => {
  const cases = [
    [0, 0.5], [75, 0.5 + 0.5 * 0.4375], [150, 0.5 + 0.5 * 0.75], [300, 1], [900, 1],
  ];
  for (const [elapsed, value] of cases) assert.ok(Math.abs(intensityAt(0.5, 1, elapsed).value - value) < 1e-12, String(elapsed));
  assert.deepEqual([intensityAt(0.5, 1, 299).done, intensityAt(0.5, 1, 300).done], [false, true]);
  const halfway = intensityAt(0.5, 1, 150).value;
  assert.equal(intensityAt(halfway, 0, 0).value, halfway);
  assert.ok(Math.abs(intensityAt(halfway, 0, 150).value - halfway * 0.25) < 1e-12);
});

test('the manifest maps emotions, reflexes and actions to inputs; missing parts map to nothing', () => {
  const skin = readManifest({
    rive: { artboard: 'A', state_machine: 'S' },
    inputs: { emotion: 'mood', intensity: 'power' },
    emotions: { happy: 2, sad: 0 },
    reflexes: { poke: { trigger: 'ouch' }, drag: { trigger: 'lift', bool: 'held' }, pat: 'not an entry' },
    actions: { wave: { trigger: 'hello' } },
    extras: { wave: { trigger: 'other' }, spin: { trigger: 'twirl' } },
  });
  assert.deepEqual([skin.artboard, skin.stateMachine, skin.emotionInput, skin.intensityInput], ['A', 'S', 'mood', 'power']);
  assert.deepEqual(['happy', 'sad', 'alert', 'toString'].map((e) => emotionValue(skin, e)), [2, 0, undefined, undefined]);
  const reflexes = [
    ['poke', { trigger: 'ouch', bool: undefined }],
    ['drag_start', { trigger: 'lift', bool: 'held' }],
    ['drag', { trigger: 'lift', bool: 'held' }],
    ['pat', { trigger: undefined, bool: undefined }],
    ['double_click', { trigger: undefined, bool: undefined }],
  ];
  for (const [kind, inputs] of reflexes) assert.deepEqual(reflexInputs(skin, kind), inputs, kind);
  assert.deepEqual(['wave', 'spin', 'jump', 'constructor'].map((a) => actionTrigger(skin, a)), ['hello', 'twirl', undefined, undefined]);

  const bare = readManifest({ name: 'x' });
  assert.deepEqual([bare.artboard, bare.stateMachine, bare.emotions], [undefined, undefined, {}]);
  assert.equal(emotionValue(bare, 'happy'), undefined);
  assert.equal(actionTrigger(readManifest(null), 'wave'), undefined);
});

test('the draft lists every artboard, animation, state machine and input, keys in order', () => {
  const contents = {
    artboards: [
      { name: 'Main', animations: ['idle', 'wave'], stateMachines: [{ name: 'SM', inputs: [{ name: 'go', type: 58 }, { name: 'level', type: 56 }, { name: 'on', type: 59 }] }] },
      { name: 'Empty', animations: [], stateMachines: [] },
    ],
  };
  const draft = draftReport(contents, types);
  assert.equal(JSON.stringify(draft), JSON.stringify({
    note: DRAFT_NOTE,
    artboards: [
      { name: 'Main', animations: ['idle', 'wave'], stateMachines: [{ name: 'SM', inputs: [{ name: 'go', type: 'trigger' }, { name: 'level', type: 'number' }, { name: 'on', type: 'boolean' }] }] },
      { name: 'Empty', animations: [], stateMachines: [] },
    ],
  }));
  assert.deepEqual(draftReport({}, types).artboards, []);
  assert.deepEqual(['/a/b/draft-manifest.json', 'draft.json', ''].map(fileName), ['draft-manifest.json', 'draft.json', '']);
});
