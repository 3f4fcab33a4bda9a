import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { startHarness } from './harness.js';

const anim = resolve(dirname(fileURLToPath(import.meta.url)), '../../resources/anim');

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.stop();
});

// Limits for a loaded machine: each wait ends as soon as its condition holds.
const waitFor = (page, predicate, arg, timeout = 60000) => page.waitForFunction(predicate, arg, { timeout });
const positionsSince = (page, from) =>
  page.evaluate((from) => __calls.slice(from).filter((call) => call.name === 'set_position').map((call) => call.args), from);

// Bibo from the real clips, served by the fake bridge the way the program answers load_anim.
const clipAnswers = (names) => ({
  'invoke:list_anims': { value: names },
  ...Object.fromEntries(names.map((name) => [`invoke:load_anim/${name}`, { value: readFileSync(join(anim, `${name}.mp4`)).toString('base64') }])),
});

test('"bring-pet-back" glides a window flush with the right edge 40 pixels inward and says so', async () => {
  // The clamp allows x 1680 (the body touches the right edge), so nothing moves it before.
  const { page, logs } = await harness.open({ answers: { 'window:outer_position': { value: { x: 1680, y: 300 } } } });
  await waitFor(page, () => document.querySelector('#bubble').classList.contains('visible'));
  const from = await page.evaluate(() => __calls.length);
  await page.evaluate(() => __emit('bring-pet-back', null));
  await waitFor(page, () => document.querySelector('#bubble').textContent === '哎呀,我跑出去啦…自己溜达回来~');
  const moves = await positionsSince(page, from);
  assert.ok(moves.length >= 3, JSON.stringify(moves));
  assert.deepEqual(moves.at(-1), { x: 1640, y: 300 });
  for (let i = 1; i < moves.length; i += 1) {
    assert.ok(moves[i].x <= moves[i - 1].x && moves[i].x >= 1640, JSON.stringify(moves));
    assert.equal(moves[i].y, 300);
  }
  assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  await page.close();
});

test('two covering frontmost windows in a row send the pet to the edge; a closed window ends it', async () => {
  const { page, logs } = await harness.open({ answers: { ...clipAnswers(['idle', 'perch']), 'invoke:frontmost_window': { manual: true } } });
  await waitFor(page, () => document.querySelector('#pet').dataset.renderer === 'VideoSkin');
  // The perch clip is the only one played without a loop: its end is the pet standing up again.
  await page.evaluate(() => {
    globalThis.__ended = 0;
    document.querySelector('#pet video').addEventListener('ended', () => (__ended += 1));
  });
  const perchLoads = () => page.evaluate(() => __calls.filter((call) => call.name === 'load_anim' && call.args.name === 'perch').length);
  const covering = { x: 0, y: 0, w: 1000, h: 800, owner: 'Editor' };
  const answerNext = async (value) => {
    await waitFor(page, () => __waiting('invoke:frontmost_window') === 1);
    await page.evaluate((value) => __answer('invoke:frontmost_window', value), value);
  };

  await answerNext(covering);
  await page.waitForTimeout(300);
  const from = await page.evaluate(() => __calls.length);
  assert.deepEqual(await positionsSince(page, from), [], 'one covering check does not move the pet');
  await answerNext(covering);
  // The window centre (280) lies left of the monitor's (960): a quarter of the window goes off the left edge.
  await waitFor(page, () => __calls.some((call) => call.name === 'load_anim' && call.args.name === 'perch'));
  const moves = await positionsSince(page, from);
  assert.deepEqual(moves.at(-1), { x: -94, y: 100 });
  assert.ok(moves.length >= 2 && moves.every((move) => move.x <= 100 && move.x >= -94), JSON.stringify(moves));
  // Held: the perch clip plays from its entry and loops inside its sustain stretch.
  await waitFor(page, () => {
    const video = document.querySelector('#pet video');
    return !video.paused && !video.loop && video.currentTime > 2.5;
  });

  const held = await page.evaluate(() => document.querySelector('#pet video').src);

  // Let go, the perch plays out: its end comes as the video's, or, when a starved machine stalls
  // the video, as the player's return to idle.
  await answerNext(null);
  await waitFor(page, (held) => __ended === 1 || document.querySelector('#pet video').src !== held, held);
  assert.equal(await perchLoads(), 1);
  assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  await page.close();
});
