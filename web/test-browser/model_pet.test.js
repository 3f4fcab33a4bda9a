// The procedural dog in Chromium, resting on kept pictures: an instance of the renderer built from
// its module and mounted in a host of the render host's size, on the page the fake bridge serves.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { bundleRenderer, startHarness } from './harness.js';

// Limits for a loaded machine: each wait ends as soon as its condition holds.
const waitFor = (page, predicate, arg, timeout = 60000) => page.waitForFunction(predicate, arg, { timeout });

let harness;
let bundle;
before(async () => {
  harness = await startHarness();
  bundle = await bundleRenderer('model_pet.js', 'Dog');
});
after(async () => {
  await harness?.stop();
});

// Mounts the dog with no antics (a dog that only breathes, sways its ears and blinks), with the
// drawing buffer read back as `__picture()` and every picture the frame loop shows counted in
// `__shown`: renders of the scene (`live`), kept bodies drawn back (`back`), and kept bodies drawn
// while the dog moved more than a resting dog does (`lively`).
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
    // Display frames the dog's frame loop took, and the draws it made.
    globalThis.__frames = 0;
    globalThis.__draws = 0;
    const tick = dog.loop.tick;
    dog.loop.tick = (time) => {
      __frames += 1;
      tick(time);
    };
    const draw = dog.loop.draw;
    dog.loop.draw = (force) => {
      __draws += 1;
      draw(force);
    };
    globalThis.__calm = () => {
      dog.state = { ...dog.state, antic: null, idleClock: -Infinity };
    };
    __calm();
    const gl = dog.renderer.getContext();
    const canvas = dog.renderer.domElement;
    globalThis.__picture = () => {
      const bytes = new Uint8Array(canvas.width * canvas.height * 4);
      gl.readPixels(0, 0, canvas.width, canvas.height, gl.RGBA, gl.UNSIGNED_BYTE, bytes);
      return bytes;
    };
    // How two pictures differ: the largest difference of a channel, and the pixels differing
    // by more than 2 in some channel.
    globalThis.__compare = (a, b) => {
      let most = 0;
      let pixels = 0;
      for (let i = 0; i < a.length; i += 4) {
        let pixel = 0;
        for (let k = 0; k < 4; k++) pixel = Math.max(pixel, Math.abs(a[i + k] - b[i + k]));
        most = Math.max(most, pixel);
        if (pixel > 2) pixels += 1;
      }
      return { most, pixels };
    };
    globalThis.__opaque = (bytes) => {
      let n = 0;
      for (let i = 3; i < bytes.length; i += 4) if (bytes[i] > 40) n += 1;
      return n;
    };
    globalThis.__shown = { live: 0, back: 0, lively: 0 };
    const show = dog.show.bind(dog);
    dog.show = (pose, resting) => {
      show(pose, resting);
      if (!dog.fromKept) __shown.live += 1;
      else {
        __shown.back += 1;
        if (!dog.resting()) __shown.lively += 1;
      }
    };
  });
  return { page, logs };
}

test('a kept body with the face drawn over it shows the dog as a render of the scene does, open-eyed and blinking', async () => {
  const { page, logs } = await openDog();
  const seen = await page.evaluate(() => {
    // The frame loop stands still: each picture below is drawn by hand.
    dog.loop.stop();
    const shot = (state, force) => {
      dog.state = state;
      dog.lastPose = null;
      dog.lastRender = -Infinity;
      dog.draw(force);
      return { bytes: __picture(), kept: dog.fromKept };
    };
    const resting = { ...dog.state, t: 1.3 };
    const live = shot(resting, true);
    const first = shot(resting, false);
    const back = shot(resting, false);
    const blinking = { ...resting, blink: 0.11 };
    const liveBlink = shot(blinking, true);
    const backBlink = shot(blinking, false);
    return {
      opaque: __opaque(live.bytes),
      first: { kept: first.kept, ...__compare(first.bytes, live.bytes) },
      back: { kept: back.kept, ...__compare(back.bytes, live.bytes) },
      blink: { kept: backBlink.kept, ...__compare(backBlink.bytes, liveBlink.bytes) },
      blinkShows: __compare(liveBlink.bytes, live.bytes).pixels,
      kept: dog.kept.size,
    };
  });
  assert.ok(seen.opaque > 2000, `${seen.opaque} opaque pixels`);
  assert.equal(seen.kept, 1, 'one body kept for the one pose');
  // Rendered and kept, drawn back, and drawn back under a blink: each as the scene renders it.
  for (const [name, shown, kept] of [['first', seen.first, false], ['back', seen.back, true], ['blink', seen.blink, true]]) {
    assert.equal(shown.kept, kept, `${name} drawn from the shelf: ${shown.kept}`);
    assert.ok(shown.most <= 3 && shown.pixels === 0, `${name}: ${JSON.stringify(shown)}`);
  }
  assert.ok(seen.blinkShows > 5, `a blink changes ${seen.blinkShows} pixels`);
  assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  await page.close();
});

test('the resting dog goes on from kept bodies; a touch renders it live at once', async () => {
  const { page, logs } = await openDog();
  // A few breaths: the poses come round again and their bodies come back from the shelf.
  await waitFor(page, () => __shown.back >= 6);
  const resting = await page.evaluate(() => ({ ...__shown, kept: dog.kept.size }));
  assert.ok(resting.kept > 0 && resting.kept <= 48, `${resting.kept} bodies kept`);

  // A poke squashes the dog and sets its ears swinging: every picture from then on is a render
  // of the scene until it rests again.
  const before = await page.evaluate(() => {
    const counts = { ...__shown };
    dog.reflex('poke');
    return counts;
  });
  await waitFor(page, (before) => __shown.live >= before.live + 5, before);
  assert.equal(await page.evaluate(() => __shown.lively), 0, 'no kept body is drawn while the dog moves');

  // Calm again, it goes back to the shelf.
  await page.evaluate(() => __calm());
  await waitFor(page, (back) => __shown.back > back + 3, await page.evaluate(() => __shown.back));
  assert.equal(await page.evaluate(() => __shown.lively), 0);
  assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);

  await page.evaluate(() => dog.destroy());
  assert.equal(await page.evaluate(() => dog.kept.size), 0, 'destroy lets go of every kept body');
  await page.close();
});

test('the resting dog draws only a picture it shows, and asks for no display frame for it', async () => {
  const { page, logs } = await openDog();
  await waitFor(page, () => __shown.back >= 2);
  const start = await page.evaluate(() => ({ frames: __frames, draws: __draws, shown: __shown.live + __shown.back }));
  // Breaths, sways and blinks for a few seconds: many wakes find the dog not yet a pixel further.
  await page.waitForTimeout(6000);
  const end = await page.evaluate(() => ({ frames: __frames, draws: __draws, shown: __shown.live + __shown.back }));
  const draws = end.draws - start.draws;
  const shown = end.shown - start.shown;
  assert.ok(shown >= 2, `${shown} pictures shown`);
  assert.equal(draws, shown, `${draws} draws, ${shown} pictures shown`);
  assert.equal(end.frames - start.frames, 0, 'display frames asked for');
  assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  await page.close();
});
