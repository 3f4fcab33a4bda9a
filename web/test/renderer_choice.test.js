import assert from 'node:assert/strict';
import { test } from 'node:test';

import { planSkin, wantsClips } from '../src/pet/renderer_choice.js';
import { RendererHost } from '../src/pet/renderer_host.js';
import { LazyRenderer } from '../src/pet/renderers/pet_renderer.js';
import { fakeElement, fakeRenderer } from './fakes.js';

test('the skin answer decides the renderer', () => {
  const cases = [
    [null, { kind: 'builtin', id: 'dog', renderer: 'ModelPet' }],
    [{ builtin: 'dog' }, { kind: 'builtin', id: 'dog', renderer: 'ModelPet' }],
    [{ builtin: 'jelly' }, { kind: 'builtin', id: 'jelly', renderer: 'JellyPet' }],
    [{ builtin: 'dev-penguin' }, { kind: 'builtin', id: 'dev-penguin', renderer: 'PenguinPet' }],
    [{ builtin: 'future' }, { kind: 'builtin', id: 'future', renderer: 'ModelPet' }],
    [{ manifest: null, riv_base64: 'AA==', skin_id: 'moss' }, { kind: 'draft', skinId: 'moss', riv: 'AA==' }],
    [{ manifest: null, riv_base64: 'AA==' }, { kind: 'draft', skinId: '', riv: 'AA==' }],
    [{ manifest: { name: '苔' }, riv_base64: '', skin_id: 'moss' }, { kind: 'rive', manifest: { name: '苔' }, riv: '', name: '苔' }],
    [{ manifest: {}, riv_base64: '', skin_id: 'moss' }, { kind: 'rive', manifest: {}, riv: '', name: '皮肤' }],
  ];
  for (const [answer, plan] of cases) assert.deepEqual(planSkin(answer), plan, JSON.stringify(answer));
  assert.equal(wantsClips(['walk', 'idle']), true);
  assert.equal(wantsClips(['walk']), false);
  assert.equal(wantsClips(null), false);
});

function hostWith(factories) {
  const element = fakeElement();
  const logged = [];
  const host = new RendererHost({ host: element, factories, log: (...line) => logged.push(line.join(' ')) });
  return { host, element, logged };
}

test('replacing destroys the old renderer first, and a stale ticket changes nothing', () => {
  const made = [];
  const make = (name) => () => {
    const renderer = fakeRenderer(name);
    made.push(renderer);
    return renderer;
  };
  const { host, element } = hostWith({ ModelPet: make('dog'), JellyPet: make('jelly'), PenguinPet: make('penguin') });
  assert.equal(host.replace('ModelPet'), 'ModelPet');
  const slow = host.ticket();
  assert.equal(host.replace('PenguinPet'), 'PenguinPet');
  assert.equal(host.replace('ModelPet', {}, slow), null);
  assert.equal(host.currentName, 'PenguinPet');
  assert.deepEqual(element.children, ['penguin']);
  assert.deepEqual(made[0].told, [['mount'], ['destroy']]);
  assert.equal(made.length, 2);
});

test('the clip pet replaces the pet on screen once its first picture is up, or fails to the jelly', async () => {
  const settled = () => new Promise((done) => setImmediate(done));
  const withReady = (name, ready) => ({ ...fakeRenderer(name), ready });
  let show;
  const clip = withReady('clip', new Promise((resolve) => { show = resolve; }));
  const dog = fakeRenderer('dog');
  const { host, element } = hostWith({ ModelPet: () => dog, VideoSkin: () => clip, JellyPet: () => fakeRenderer('jelly') });
  host.replace('ModelPet');
  assert.equal(host.replaceWhenReady('VideoSkin'), 'VideoSkin');
  assert.equal(host.currentName, 'VideoSkin');
  assert.deepEqual(element.children, ['dog', 'clip'], 'the dog stays on screen meanwhile');
  assert.deepEqual(host.shown, [clip, dog], 'and is there for the pointer to find');
  assert.deepEqual(dog.told, [['mount']]);
  show(true);
  await settled();
  assert.deepEqual(element.children, ['clip']);
  assert.deepEqual(host.shown, [clip]);
  assert.deepEqual(dog.told, [['mount'], ['destroy']]);

  // A clip pet that fails: the page replaces it (with the jelly), and the dog goes with it.
  const dog2 = fakeRenderer('dog');
  const failing = withReady('clip', new Promise(() => {}));
  const second = hostWith({ ModelPet: () => dog2, VideoSkin: () => failing, JellyPet: () => fakeRenderer('jelly') });
  second.host.replace('ModelPet');
  second.host.replaceWhenReady('VideoSkin');
  second.host.replace('JellyPet');
  assert.deepEqual(second.element.children, ['jelly']);
  assert.deepEqual(dog2.told, [['mount'], ['destroy']]);
  // One that cannot even mount leaves the jelly alone on screen at once.
  const broken = hostWith({ ModelPet: () => fakeRenderer('dog'), VideoSkin: () => { throw new Error('no WebGL'); }, JellyPet: () => fakeRenderer('jelly') });
  broken.host.replace('ModelPet');
  assert.equal(broken.host.replaceWhenReady('VideoSkin'), 'JellyPet');
  assert.deepEqual(broken.element.children, ['jelly']);
});

test('a renderer that throws while built or mounted, or that this build lacks, gives way to the jelly', () => {
  const jelly = fakeRenderer('jelly');
  const broken = { ...fakeRenderer('broken'), mount(host) { host.appendChild('half'); throw new Error('Error creating WebGL context.'); } };
  const cases = [
    ['ModelPet', { ModelPet: () => broken }],
    ['ModelPet', { ModelPet: () => { throw new Error('no WebGL'); } }],
    ['VideoSkin', {}],
    ['RiveSkin', {}],
  ];
  for (const [name, factories] of cases) {
    const { host, element, logged } = hostWith({ JellyPet: () => jelly, ...factories });
    assert.equal(host.replace(name), 'JellyPet', name);
    assert.deepEqual(element.children, ['jelly'], 'nothing of the broken one stays');
    assert.equal(element.dataset.renderer, 'JellyPet');
    assert.equal(logged.length, 1);
  }
  const lost = hostWith({ ModelPet: () => fakeRenderer('dog'), JellyPet: () => fakeRenderer('jelly') });
  lost.host.replace('ModelPet');
  lost.element.listeners.webglcontextlost();
  assert.equal(lost.host.currentName, 'JellyPet');
});

test('the jelly put in for a broken renderer leaves a choice still waiting for its answer to decide', () => {
  const factories = { ModelPet: () => fakeRenderer('dog'), JellyPet: () => fakeRenderer('jelly'), PenguinPet: () => fakeRenderer('penguin') };
  const breaks = [
    ['a lost WebGL context', ({ element }) => element.listeners.webglcontextlost()],
    ['a renderer that reports its own failure', ({ host }) => host.fallBack()],
  ];
  for (const [what, fail] of breaks) {
    const shown = hostWith(factories);
    shown.host.replace('ModelPet');
    const waiting = shown.host.ticket();
    fail(shown);
    assert.equal(shown.host.currentName, 'JellyPet', what);
    assert.equal(shown.host.replace('PenguinPet', {}, waiting), 'PenguinPet', what);
    assert.deepEqual(shown.element.children, ['penguin'], what);
  }
});

test('a renderer whose module loads once chosen takes what it was told meanwhile, and one that never arrives gives way to the jelly', async () => {
  const settled = () => new Promise((done) => setImmediate(done));
  const element = { ...fakeElement(), ownerDocument: {} };
  let arrive;
  const module = new Promise((resolve) => { arrive = resolve; });
  const dog = fakeRenderer('dog', { act: (action) => action === 'wave' });
  const factories = {
    ModelPet: (options, { onBroken }) => new LazyRenderer({ load: () => module, make: ({ Dog }) => new Dog(options), onBroken }),
    JellyPet: () => fakeRenderer('jelly'),
  };
  const logged = [];
  const host = new RendererHost({ host: element, factories, log: (...line) => logged.push(line.join(' ')) });
  assert.equal(host.replace('ModelPet', { modelBytes: 'glb' }), 'ModelPet');
  const standIn = host.current;
  let ready = false;
  standIn.ready.then(() => { ready = true; });
  standIn.setEmotion('sad', 0.4);
  standIn.setEmotion('happy', 0.8);
  standIn.setVitals(0.3, 0.9);
  standIn.reflex('poke');
  assert.equal(standIn.act('wave'), false, 'nothing is drawn yet to wave');
  assert.deepEqual(element.children, []);
  let madeWith = null;
  arrive({ Dog: function Dog(options) { madeWith = options; return dog; } });
  await settled();
  assert.deepEqual(madeWith, { modelBytes: 'glb' });
  assert.deepEqual(element.children, ['dog']);
  assert.deepEqual(dog.told, [['mount'], ['emotion', 'happy', 0.8], ['vitals', 0.3, 0.9]], 'only the latest, and no reflex');
  assert.equal(ready, true);
  assert.equal(standIn.act('wave'), true);
  standIn.reflex('pat');
  host.replace('JellyPet');
  assert.deepEqual(dog.told.slice(3), [['act', 'wave'], ['reflex', 'pat'], ['destroy']]);

  const broken = { ...fakeRenderer('broken'), mount(parent) { parent.appendChild('half'); throw new Error('Error creating WebGL context.'); } };
  const failures = [
    ['a module that does not load', () => Promise.reject(new Error('404')), () => dog],
    ['a renderer that cannot be made', () => Promise.resolve({}), () => { throw new Error('no WebGL'); }],
    ['a renderer that does not mount', () => Promise.resolve({}), () => broken],
  ];
  for (const [what, load, make] of failures) {
    const shown = { ...fakeElement(), ownerDocument: {} };
    const lines = [];
    const failing = new RendererHost({
      host: shown,
      factories: { ModelPet: (options, { onBroken }) => new LazyRenderer({ load, make, onBroken }), JellyPet: () => fakeRenderer('jelly') },
      log: (...line) => lines.push(line.join(' ')),
    });
    failing.replace('ModelPet');
    const standing = failing.current;
    let rejected = false;
    standing.ready.catch(() => { rejected = true; });
    await settled();
    assert.equal(failing.currentName, 'JellyPet', what);
    assert.deepEqual(shown.children, ['jelly'], what);
    assert.equal(rejected, true, what);
    assert.equal(lines.length, 1, what);
  }

  // Taken down before its module arrived: the renderer is never made.
  let late;
  let made = 0;
  const early = new RendererHost({
    host: { ...fakeElement(), ownerDocument: {} },
    factories: {
      ModelPet: (options, { onBroken }) => new LazyRenderer({ load: () => new Promise((resolve) => { late = resolve; }), make: () => { made += 1; return dog; }, onBroken }),
      PenguinPet: () => fakeRenderer('penguin'),
    },
  });
  early.replace('ModelPet');
  await settled();
  early.replace('PenguinPet');
  late({});
  await settled();
  assert.equal(made, 0);
  assert.equal(early.currentName, 'PenguinPet');
});
