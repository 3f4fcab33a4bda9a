// The procedural dog in Chromium, resting on kept pictures: an instance of the renderer built from
// its module and mounted in a host of the render host's size, on the page the fake bridge serves.

import assert from 'node:assert/strict';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { build } from 'vite';

import { startHarness } from './harness.js';

const here = dirname(fileURLToPath(import.meta.url));
// Limits for a loaded machine: each wait ends as soon as its condition holds.
const waitFor = (page, predicate, arg, timeout = 60000) => page.waitForFunction(predicate, arg, { timeout });

let harness;
let bundle;
before(async () => {
  harness = await startHarness();
  const out = await build({
    configFile: false,
    logLevel: 'error',
    build: { write: false, minify: false, lib: { entry: resolve(here, '../src/pet/renderers/model_pet.js'), formats: ['iife'], name: 'Dog', fileName: 'dog' } },
  });
  bundle = (Array.isArray(out) ? out : [out])[0].output[0].code;
});
after(async () => {
  await harness?.stop();
});

// Mounts the dog with no antics and no blinks (a dog that only breathes and sways its ears), and
// records every picture that reaches the canvas, read back from the drawing buffer as it is drawn:
// `__live` and `__back` count the scene's renders and the kept pictures drawn back, `__mismatch`
// the kept pictures that came back otherwise than they were taken, `__lively` the kept pictures
// drawn while the dog was lively.
async function openDog() {
  const { page, logs } = await harness.open();
  await page.addScriptTag({ content: bundle });
  await page.evaluate(() => {
    for (const element of document.body.children) element.style.visibility = 'hidden';
    const host = document.createElement('div');
    Object.assign(host.style, { position: 'absolute', left: '0', top: '58px', width: '360px', height: '140px' });
    document.body.append(host);
    const dog = new Dog.ModelPet();
    globalThis.dog = dog;
    dog.mount(host);
    const calm = () => {
      dog.state = { ...dog.state, antic: null, idleClock: -Infinity, blink: -1, untilBlink: Infinity };
    };
    calm();
    globalThis.__calm = calm;
    const gl = dog.renderer.getContext();
    const canvas = dog.renderer.domElement;
    // What the drawing buffer holds: a hash of its bytes and its opaque pixels.
    const picture = () => {
      const bytes = new Uint8Array(canvas.width * canvas.height * 4);
      gl.readPixels(0, 0, canvas.width, canvas.height, gl.RGBA, gl.UNSIGNED_BYTE, bytes);
      let hash = 2166136261;
      let opaque = 0;
      for (let i = 0; i < bytes.length; i++) hash = Math.imul(hash ^ bytes[i], 16777619);
      for (let i = 3; i < bytes.length; i += 4) if (bytes[i] > 40) opaque += 1;
      return { hash, opaque };
    };
    const taken = new Map();
    Object.assign(globalThis, { __live: 0, __back: 0, __mismatch: 0, __lively: 0, __opaque: [] });
    const keep = dog.kept.keep.bind(dog.kept);
    dog.kept.keep = (face, pose, texture) => {
      taken.set(texture, picture().hash);
      return keep(face, pose, texture);
    };
    const show = dog.show.bind(dog);
    dog.show = (pose, face, resting) => {
      show(pose, face, resting);
      const shown = picture();
      __opaque.push(shown.opaque);
      if (!dog.fromKept) {
        __live += 1;
        return;
      }
      __back += 1;
      if (!resting) __lively += 1;
      if (taken.get(dog.keptMaterial.uniforms.picture.value) !== shown.hash) __mismatch += 1;
    };
  });
  return { page, logs };
}

test('the resting dog goes on from kept pictures drawn back as taken; a touch renders it live at once', async () => {
  const { page, logs } = await openDog();
  // A few breaths: the poses come round again and their pictures come back from the shelf.
  await waitFor(page, () => __back >= 8);
  const resting = await page.evaluate(() => ({ back: __back, live: __live, mismatch: __mismatch, kept: dog.kept.size, opaque: Math.min(...__opaque) }));
  assert.equal(resting.mismatch, 0, 'kept pictures come back as they were taken');
  assert.ok(resting.opaque > 2000, `the dog is on the canvas in every picture: ${resting.opaque} opaque pixels at least`);
  assert.ok(resting.kept > 0 && resting.kept <= 48, `${resting.kept} pictures kept`);

  // A poke squashes the dog and sets its ears swinging: every picture from then on is a render
  // of the scene until it rests again.
  const before = await page.evaluate(() => {
    const counts = { live: __live, back: __back };
    dog.reflex('poke');
    return counts;
  });
  await waitFor(page, (before) => __live >= before.live + 5, before);
  const touched = await page.evaluate(() => ({ lively: __lively, live: __live }));
  assert.equal(touched.lively, 0, 'no kept picture is drawn while the dog moves');

  // Calm again, it goes back to the shelf.
  await page.evaluate(() => __calm());
  await waitFor(page, (back) => __back > back + 3, await page.evaluate(() => __back));
  assert.equal(await page.evaluate(() => __mismatch), 0);
  assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);

  await page.evaluate(() => dog.destroy());
  assert.equal(await page.evaluate(() => dog.kept.size), 0, 'destroy lets go of every kept picture');
  await page.close();
});
