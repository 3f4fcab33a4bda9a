// Every talent line on every renderer, through the chat bar's own sending: what the pet plays,
// the nearest reflex or emotion when its skin cannot play the talent, or the brain when nothing
// fits. The renderers are the real classes; the folder skin's runtime is replaced by the inputs
// it would hand over once its file has loaded.

import assert from 'node:assert/strict';
import { register } from 'node:module';
import { test } from 'node:test';

import { installChat } from '../src/pet/chat.js';
import { talentCommands } from '../src/pet/chat_rules.js';
import { createPageState } from '../src/pet/page_state.js';
import { fakeElement, stillActivities } from './fakes.js';

// The Rive runtime and its WebAssembly module are for browsers: the skin never touches them
// before it is mounted.
const stubs = {
  '@rive-app/canvas': 'export class Rive {} export const RuntimeLoader = { setWasmUrl() {}, setWasmFallbackUrl() {} }; export const StateMachineInputType = {};',
};
register(`data:text/javascript,${encodeURIComponent(`
  const stubs = ${JSON.stringify(stubs)};
  export async function resolve(specifier, context, next) {
    if (Object.hasOwn(stubs, specifier)) return { url: 'data:text/javascript,' + encodeURIComponent(stubs[specifier]), shortCircuit: true };
    if (/\\.wasm(\\?url)?$/.test(specifier)) return { url: 'data:text/javascript,export default ""', shortCircuit: true };
    return next(specifier, context);
  }`)}`);
const { JellyPet, ModelPet, PenguinPet, RiveSkin, VideoSkin } = await import('../src/pet/renderers/index.js');

const ALL_CLIPS = ['alert', 'celebrate', 'cheek', 'drag', 'face_tease', 'hop', 'hop_left', 'hug_leaf', 'idle', 'peek',
  'peek_left', 'peek_right', 'peek_top', 'perch', 'perch_window', 'sad', 'scratch', 'sleep', 'sneak', 'spin', 'spin2',
  'thinking', 'walk', 'walk_left', 'wave', 'yawn'];

// A clip pet standing idle; its clips are never fetched here.
function clipPet(clipNames) {
  const pet = new VideoSkin({ clipNames, invoke: () => new Promise(() => {}), log: { warn() {}, log() {} } });
  // What the clip player holds once idle shows from the video.
  pet.state.shown = { name: 'idle', loop: true, seek: 0, source: 'video', id: 0, since: 0 };
  pet.state.loaded = true;
  return pet;
}

// A folder skin that maps the wave to a trigger, the double click to another and has an emotion
// input for "alert" only.
function riveSkin() {
  const skin = new RiveSkin({
    manifest: {
      rive: { artboard: 'Main', state_machine: 'Main' },
      inputs: { emotion: 'Mood' },
      emotions: { alert: 2 },
      reflexes: { double_click: { trigger: 'Spin' } },
      extras: { wave: { trigger: 'Click' } },
    },
  });
  skin.rive = { stateMachineInputs: () => [{ name: 'Click', fire() {} }, { name: 'Spin', fire() {} }, { name: 'Mood', value: 0 }] };
  skin.loaded();
  return skin;
}

// What one line does on a renderer: "brain" when it went to chat_message, else what the pet
// showed ("act:…" for an action the renderer took, "reflex:…", "emotion:…", "walk:…", "patrol",
// "peek").
async function outcome(renderer, clipNames, text) {
  const shown = [];
  const act = renderer.act?.bind(renderer);
  if (act) renderer.act = (action) => {
    const taken = act(action);
    if (taken === true) shown.push(`act:${action}`);
    return taken;
  };
  const reflex = renderer.reflex.bind(renderer);
  renderer.reflex = (kind) => {
    shown.push(`reflex:${kind}`);
    reflex(kind);
  };
  const setEmotion = renderer.setEmotion.bind(renderer);
  renderer.setEmotion = (emotion, intensity) => {
    shown.push(`emotion:${emotion}`);
    setEmotion(emotion, intensity);
  };
  const page = createPageState({ clock: { now: () => 0 }, rendererHost: { current: renderer }, random: () => 0.9 });
  page.clipNames = clipNames;
  page.currentLevel = 99;
  // The walks and peeks the line orders, as the activity machine is told them.
  const activities = stillActivities(page, globalThis);
  activities.watch((event) => {
    if (event.type !== 'order') return;
    if (event.what === 'peek') shown.push('peek');
    else shown.push(event.direction === 0 ? 'patrol' : `walk:${event.direction}`);
  });
  const asked = [];
  const chat = installChat({
    page,
    activities,
    bubble: { show() {}, setLive() {} },
    elements: { bar: fakeElement(), input: fakeElement(), gear: fakeElement() },
    root: fakeElement(),
    invoke: async (name, args) => {
      asked.push([name, args]);
      return { say: '嗯' };
    },
    listen: () => () => {},
    win: {},
    currentMonitor: async () => null,
    primaryMonitor: async () => null,
    log: () => {},
  });
  await chat.sendChat(text);
  if (asked.length > 0) {
    assert.deepEqual(asked, [['chat_message', { text }]], text);
    return 'brain';
  }
  assert.equal(shown.length, 1, `${text}: ${shown.join(', ')}`);
  return shown[0];
}

const LINES = ['转圈', '挥手', '庆祝', '挠痒', '鼓腮', '哈欠', '橡果', '东张西望', '思考', '趴下', '睡觉', '醒醒', '躲猫猫', '往左走', '往右走', '散步'];

// The drawn pets have every reflex and emotion but no walk: the nearest reflex or emotion stands
// in for a talent, eating, lying down, peeking and walking go to the brain.
const drawn = (wave) => [
  'reflex:double_click', wave, 'reflex:double_click', 'reflex:pat', 'reflex:poke', 'emotion:sleepy', 'brain',
  'emotion:alert', 'emotion:thinking', 'brain', 'emotion:sleepy', 'emotion:idle', 'brain', 'brain', 'brain', 'brain',
];
const RENDERERS = [
  ['the dog', () => new ModelPet(), [], drawn('act:wave')],
  ['the jelly', () => new JellyPet(), [], drawn('reflex:pat')],
  ['the penguin', () => new PenguinPet(), [], drawn('act:wave')],
  ['a folder skin', riveSkin, [], [
    'reflex:double_click', 'act:wave', 'reflex:double_click', 'brain', 'brain', 'brain', 'brain',
    'emotion:alert', 'brain', 'brain', 'emotion:sleepy', 'emotion:idle', 'brain', 'brain', 'brain', 'brain',
  ]],
  ['the clip pet with every clip', () => clipPet(ALL_CLIPS), ALL_CLIPS, [
    'act:spin', 'act:wave', 'act:celebrate', 'act:scratch', 'act:cheek', 'act:yawn', 'act:hug_leaf',
    'act:alert', 'act:thinking', 'act:perch', 'emotion:sleepy', 'emotion:idle', 'peek', 'walk:-1', 'walk:1', 'patrol',
  ]],
  ['the clip pet with only its idle clip', () => clipPet(['idle']), ['idle'], drawn('reflex:pat')],
];

test('every talent line on every renderer plays, stands in with the nearest reflex, or goes to the brain', async () => {
  assert.deepEqual(LINES.map((line) => talentCommands.findIndex((row) => row.keys.includes(line))), LINES.map((_, i) => i), 'one line per row');
  for (const [name, make, clipNames, expected] of RENDERERS) {
    const seen = [];
    for (const line of LINES) seen.push(await outcome(make(), clipNames, line));
    assert.deepEqual(Object.fromEntries(LINES.map((line, i) => [line, seen[i]])), Object.fromEntries(LINES.map((line, i) => [line, expected[i]])), name);
  }
});
