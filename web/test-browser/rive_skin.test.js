import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { artifacts, startHarness } from './harness.js';

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.stop();
});

const fixtures = new URL('../test/fixtures/rive/', import.meta.url);
const riv = (name) => readFileSync(new URL(name, fixtures)).toString('base64');
const SWITCH = riv('switch_event_example.riv');
const RATING = riv('rating_animation.riv');
const BROKEN = Buffer.from('RIVE but not really a rive file').toString('base64');

const switchManifest = (rive = {}) => ({
  name: '昼夜',
  rive: { file: 'switch_event_example.riv', artboard: 'Main Artboard', state_machine: 'Main State Machine', ...rive },
  extras: { wave: { trigger: 'Click' } },
});
const folderSkin = (manifest, riv_base64) => ({ value: { manifest, riv_base64, skin_id: 'moss' } });

const rendererOf = (page) => page.locator('#pet').getAttribute('data-renderer');
const bubbleText = (page) => page.locator('#bubble').textContent();
// Limits for a loaded machine: each wait ends as soon as its condition holds.
const waitFor = (page, predicate, arg) => page.waitForFunction(predicate, arg, { timeout: 60000 });

// A small copy of the skin's canvas, to tell whether the picture changed.
const snapshot = (page) => page.evaluate(() => {
  const canvas = document.querySelector('#pet canvas');
  const small = document.createElement('canvas');
  small.width = 48;
  small.height = 48;
  const ctx = small.getContext('2d');
  ctx.drawImage(canvas, 0, 0, 48, 48);
  return Array.from(ctx.getImageData(0, 0, 48, 48).data);
});
const difference = (a, b) => a.reduce((sum, value, i) => sum + Math.abs(value - b[i]), 0);

async function settledPicture(page) {
  let last = await snapshot(page);
  for (let i = 0; i < 20; i += 1) {
    await page.waitForTimeout(300);
    const next = await snapshot(page);
    if (difference(last, next) === 0 && next.some((value) => value !== 0)) return next;
    last = next;
  }
  throw new Error('the skin never came to rest');
}

test('a manifest skin plays from the bundled runtime without a single request off the page, and its action fires the trigger', async () => {
  const { page, logs } = await harness.open({ answers: { 'invoke:load_skin': { manual: true } } });
  const origin = new URL(page.url()).origin;
  const requests = [];
  page.on('request', (request) => requests.push(request.url()));
  await waitFor(page, () => __waiting('invoke:load_skin') === 1);
  await page.evaluate((answer) => __answer('invoke:load_skin', answer), folderSkin(switchManifest(), SWITCH).value);
  await waitFor(page, () => document.querySelector('#pet').dataset.renderer === 'RiveSkin');
  const canvas = await page.evaluate(() => [...document.querySelectorAll('#pet canvas')].map((c) => [c.width, c.height, c.style.width, c.style.height]));
  assert.deepEqual(canvas, [[480, 480, '100%', '100%']]);

  const before = await settledPicture(page);
  await page.evaluate(() => __emit('pbp-command', { type: 'act', action: 'wave', local: true }));
  let after = await snapshot(page);
  for (const until = Date.now() + 60000; difference(before, after) <= 10000 && Date.now() < until;) {
    await page.waitForTimeout(100);
    after = await snapshot(page);
  }
  assert.ok(difference(before, after) > 10000, 'the trigger turned day into night');
  await page.screenshot({ path: join(artifacts, 'rive-skin.png'), omitBackground: true });

  assert.equal(await rendererOf(page), 'RiveSkin');
  assert.deepEqual(requests.filter((url) => !url.startsWith(`${origin}/`)), []);
  assert.equal(requests.filter((url) => /^[^?]*\/assets\/[^/]*\.wasm$/.test(url)).length, 1, requests.join('\n'));
  assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  await page.close();
});

test('an action the manifest does not name leaves the skin as it is', async () => {
  const { page } = await harness.open({ answers: { 'invoke:load_skin': folderSkin(switchManifest(), SWITCH) } });
  await waitFor(page, () => document.querySelector('#pet').dataset.renderer === 'RiveSkin');
  const before = await settledPicture(page);
  await page.evaluate(() => __emit('pbp-command', { type: 'act', action: 'dance', local: true }));
  await page.waitForTimeout(1500);
  assert.equal(difference(before, await snapshot(page)), 0);
  await page.close();
});

test('a skin the runtime cannot play is a skin failure: the jelly comes back and says so', async () => {
  const cases = [
    ['a broken file', folderSkin(switchManifest(), BROKEN)],
    ['a missing artboard', folderSkin(switchManifest({ artboard: 'Nobody' }), SWITCH)],
    ['a missing state machine', folderSkin(switchManifest({ state_machine: 'Nothing' }), SWITCH)],
    ['a state machine named like one of its animations', folderSkin(switchManifest({ state_machine: 'OnHover' }), SWITCH)],
  ];
  for (const [what, answer] of cases) {
    const { page, logs } = await harness.open({ answers: { 'invoke:load_skin': answer } });
    await waitFor(page, () => document.querySelector('#pet').dataset.renderer === 'JellyPet');
    assert.equal(await bubbleText(page), '皮肤加载失败，先穿回果冻装～', what);
    assert.equal(await page.locator('#pet canvas').count(), 1, what);
    assert.ok(logs.some((line) => line.startsWith('load skin failed')), what);
    assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), [], what);
    await page.close();
  }
});

const ratingDraft = {
  note: '皮肤体检报告：该 .riv 的全部画板/状态机/输入。据此编写 manifest.json（见 protocol/pbp-v1.md §11）。',
  artboards: [{
    name: 'New Artboard',
    animations: ['Example', '5_stars', '4_stars', '3_stars', '2_stars', '1_star', 'Idle_empty'],
    stateMachines: [{ name: 'State Machine 1', inputs: [{ name: 'rating', type: 'number' }] }],
  }],
};

test('a folder skin without a manifest is probed: the draft is saved, the pet says where, and keeps its renderer', async () => {
  const path = '/home/someone/.local/share/quillmoss/skins/moss/draft-manifest.json';
  const { page, logs } = await harness.open({
    answers: {
      'invoke:load_skin': folderSkin(null, RATING),
      'invoke:save_skin_draft': { value: path },
    },
  });
  await waitFor(page, () => document.querySelector('#bubble').textContent.startsWith('新衣服'));
  assert.equal(await bubbleText(page), '新衣服我研究好了！说明书草稿：draft-manifest.json');
  const saved = await page.evaluate(() => __calls.filter((call) => call.name === 'save_skin_draft').map((call) => JSON.stringify(call.args)));
  assert.deepEqual(saved, [JSON.stringify({ skinId: 'moss', draft: ratingDraft })]);
  assert.equal(await rendererOf(page), 'ModelPet');
  assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  await page.close();
});

test('a probe of a broken file says it cannot read it, and saves nothing', async () => {
  const { page } = await harness.open({ answers: { 'invoke:load_skin': folderSkin(null, BROKEN) } });
  await waitFor(page, () => document.querySelector('#bubble').textContent === '这件衣服我看不懂…（riv 加载失败）');
  assert.equal(await page.evaluate(() => __calls.filter((call) => call.name === 'save_skin_draft').length), 0);
  assert.equal(await rendererOf(page), 'ModelPet');
  await page.close();
});

test('a skin that fails while a newer skin choice waits for its answer leaves that choice to decide', async () => {
  const { page } = await harness.open({ answers: { 'invoke:load_skin': { manual: true } } });
  await waitFor(page, () => __waiting('invoke:load_skin') === 1);
  // The tray's choice comes the moment the broken skin is on the host, before its file has failed.
  await page.evaluate((answer) => {
    const pet = document.querySelector('#pet');
    const watch = new MutationObserver(() => {
      if (pet.dataset.renderer !== 'RiveSkin') return;
      watch.disconnect();
      __emit('skin-changed', null);
    });
    watch.observe(pet, { attributes: true, attributeFilter: ['data-renderer'] });
    __answer('invoke:load_skin', answer);
  }, folderSkin(switchManifest(), BROKEN).value);
  await waitFor(page, () => document.querySelector('#pet').dataset.renderer === 'JellyPet');
  assert.equal(await page.evaluate(() => __waiting('invoke:load_skin')), 1);
  await page.evaluate(() => __answer('invoke:load_skin', { builtin: 'dev-penguin' }));
  await waitFor(page, () => document.querySelector('#pet').dataset.renderer === 'PenguinPet');
  await page.close();
});
