import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { artifacts, startHarness } from './harness.js';
import { CLICK_GUARD_MS } from '../src/pet/approvals.js';

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.stop();
});

const rendererOf = (page) => page.locator('#pet').getAttribute('data-renderer');
const canvasCount = (page) => page.locator('#pet canvas').count();
const callsOf = (page, name) => page.evaluate((name) => __calls.filter((call) => call.name === name), name);
const bubbleText = (page) => page.locator('#bubble').textContent();
// Limits for a loaded machine: each wait ends as soon as its condition holds.
const waitFor = (page, predicate, arg) => page.waitForFunction(predicate, arg, { timeout: 60000 });

test('start-up without clips or model shows the dog, greets, and asks for clips, model and skin in that order', async () => {
  const { page, logs } = await harness.open();
  await waitFor(page, () => document.querySelector('#bubble').classList.contains('visible'));
  assert.equal(await bubbleText(page), '嗨～我在这儿！');
  assert.equal(await rendererOf(page), 'ModelPet');
  const invoked = await page.evaluate(() => __calls.filter((call) => call.kind === 'invoke').map((call) => call.name));
  const order = ['list_anims', 'load_model', 'load_skin'].map((name) => invoked.indexOf(name));
  assert.ok(order.every((at, i) => at >= 0 && (i === 0 || at > order[i - 1])), invoked.join(','));
  assert.ok(invoked.includes('get_state') && invoked.includes('get_ui_config'));
  await page.screenshot({ path: join(artifacts, 'dog.png'), omitBackground: true });
  assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  await page.close();
});

// Every canvas the page puts in the render host, counted from before the renderer choice ends.
const countMountedCanvases = (page) => page.evaluate(() => {
  globalThis.__canvasesAdded = 0;
  new MutationObserver((changes) => {
    for (const change of changes) for (const node of change.addedNodes) if (node.tagName === 'CANVAS') __canvasesAdded += 1;
  }).observe(document.querySelector('#pet'), { childList: true, subtree: true });
});

test('with a model from load_model the first pet drawn is the model dog, and the skin "dog" keeps it', async () => {
  const { page } = await harness.open({ answers: { 'invoke:load_model': { manual: true } } });
  await waitFor(page, () => __waiting('invoke:load_model') === 1);
  await countMountedCanvases(page);
  assert.equal(await canvasCount(page), 0, 'nothing is drawn before the choice is made');
  assert.equal(await bubbleText(page), '', 'nor greeted');
  await page.evaluate(() => __answer('invoke:load_model', { glb_base64: 'Z2xURg==' }));
  await waitFor(page, () => document.querySelector('#pet').dataset.renderer === 'ModelPet');
  await waitFor(page, () => document.querySelector('#bubble').classList.contains('visible'));
  // One model pet, mounted once: its picture and its glyph overlay.
  assert.equal(await page.evaluate(() => __canvasesAdded), 2);
  const mounted = await page.locator('#pet canvas').first().elementHandle();
  await page.evaluate(() => __emit('skin-changed', null));
  await waitFor(page, () => document.querySelector('#bubble').textContent === '汪！');
  assert.equal(await mounted.evaluate((canvas) => canvas.isConnected), true, 'the model renderer stays');
  await page.close();
});

test('a skin change before the clip list answers still lets the model load, and the dog wears it', async () => {
  const { page } = await harness.open({ answers: { 'invoke:list_anims': { manual: true }, 'invoke:load_model': { value: { glb_base64: 'Z2xURg==' } } } });
  await waitFor(page, () => __waiting('invoke:list_anims') === 1);
  await page.evaluate(() => __emit('skin-changed', null));
  await waitFor(page, () => document.querySelector('#bubble').textContent === '汪！');
  const first = await page.locator('#pet canvas').first().elementHandle();
  await page.evaluate(() => __emit('skin-changed', null));
  await page.waitForTimeout(200);
  assert.equal(await first.evaluate((canvas) => canvas.isConnected), true, 'the skin "dog" keeps the dog it has');
  await page.evaluate(() => __answer('invoke:list_anims', []));
  await waitFor(page, () => __calls.some((call) => call.name === 'load_model'));
  await waitFor(page, (canvas) => !canvas.isConnected, first);
  assert.equal(await rendererOf(page), 'ModelPet');
  // One model pet: its picture and its glyph overlay.
  assert.equal(await canvasCount(page), 2);
  await page.close();
});

test('a data folder that cannot be written is told once the greeting has been read', async () => {
  const line = '存档文件夹写不进去…这次的事我都记不住啦';
  const { page } = await harness.open({ answers: { 'invoke:take_storage_notice': { value: line } } });
  await waitFor(page, () => document.querySelector('#bubble').textContent === '嗨～我在这儿！');
  assert.equal((await callsOf(page, 'take_storage_notice')).length, 0, 'not asked while the greeting shows');
  await waitFor(page, (line) => document.querySelector('#bubble').textContent === line, line);
  assert.equal((await callsOf(page, 'take_storage_notice')).length, 1);
  await page.close();
});

test('a skin that fails to load falls back to the jelly and says so', async () => {
  const { page } = await harness.open({ answers: { 'invoke:load_skin': { error: '皮肤文件夹不存在' } } });
  await waitFor(page, () => document.querySelector('#pet').dataset.renderer === 'JellyPet');
  assert.equal(await bubbleText(page), '皮肤加载失败，先穿回果冻装～');
  assert.equal(await canvasCount(page), 1);
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(artifacts, 'jelly.png'), omitBackground: true });
  await page.close();
});

test('the penguin skin mounts the penguin; a clip pet whose idle clip cannot load and a folder skin whose .riv cannot load give way to the jelly', async () => {
  const cases = [
    { answers: { 'invoke:load_skin': { value: { builtin: 'dev-penguin' } } }, renderer: 'PenguinPet', shot: 'penguin.png' },
    { answers: { 'invoke:list_anims': { value: ['idle', 'walk'] } }, renderer: 'JellyPet' },
    { answers: { 'invoke:load_skin': { value: { manifest: { name: 'moss' }, riv_base64: '', skin_id: 'moss' } } }, renderer: 'JellyPet' },
  ];
  for (const { answers, renderer, shot } of cases) {
    const { page, logs } = await harness.open({ answers });
    await waitFor(page, (name) => document.querySelector('#pet').dataset.renderer === name, renderer);
    await page.waitForTimeout(200);
    assert.equal(await rendererOf(page), renderer);
    assert.equal(await canvasCount(page), 1);
    if (shot) await page.screenshot({ path: join(artifacts, shot), omitBackground: true });
    assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
    await page.close();
  }
});

test('without WebGL the pet is the jelly, never nothing', async () => {
  const { page, logs } = await harness.open({}, { noWebGL: true });
  await waitFor(page, () => __calls.some((call) => call.name === 'load_skin'));
  await waitFor(page, () => document.querySelector('#pet').dataset.renderer === 'JellyPet');
  assert.equal(await canvasCount(page), 1);
  assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  await page.close();
});

test('an unnamed pet asks for a name, and Escape in the empty box keeps the default name', async () => {
  const { page } = await harness.open({
    answers: {
      'invoke:get_state': { value: { name: '', named: false, level: 1, mood: 0.6, energy: 0.8, emotion: 'idle' } },
      'invoke:set_pet_name': { value: { name: '', named: true, level: 1, mood: 0.6, energy: 0.8, emotion: 'happy' } },
    },
  });
  await waitFor(page, () => document.querySelector('#bubble').textContent === '我们第一次见面呀～');
  await waitFor(page, () => document.querySelector('#naming').classList.contains('open'));
  await waitFor(page, () => document.activeElement === document.querySelector('#nm-input'));
  // The window already takes the mouse, so nothing needs sending; it must never let clicks through.
  assert.ok((await callsOf(page, 'set_ignore_cursor_events')).every((call) => call.args.ignore === false));
  await page.keyboard.press('Escape');
  await waitFor(page, () => !document.querySelector('#naming').classList.contains('open'));
  assert.deepEqual((await callsOf(page, 'set_pet_name')).map((call) => call.args), [{ name: '' }]);
  assert.equal(await bubbleText(page), '我叫「Bibo」啦！以后要一直在一起哦～');
  await page.close();
});

test('foreign text is shown as text, never as markup', async () => {
  const { page } = await harness.open();
  const hostile = '<img src=x onerror="window.__pwned = 1">';
  await page.evaluate((text) => {
    __emit('pbp-command', { type: 'say', text, local: true });
    __emit('agent-request', text);
    __emit('pbp-command', { type: 'notify', title: text, body: '<b>x</b>', level: 'info' });
  }, hostile);
  await waitFor(page, () => document.querySelector('#approve-text').textContent !== '' && document.querySelector('#bubble').textContent.startsWith('🔔'));
  assert.equal(await page.locator('img').count(), 0);
  assert.equal(await page.locator('#approve-text').textContent(), `「${hostile}」想接入，允许吗？`);
  assert.match(await bubbleText(page), /^🔔 <img src=x/);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.close();
});

test('a double click on the approval bar answers one request, and the next one waits to be seen', async () => {
  const { page } = await harness.open({ answers: { 'invoke:resolve_agent': { manual: true } } });
  await page.evaluate(() => {
    __emit('brain-provider-found', { id: 'codex', name: 'Codex' });
    __emit('agent-request', 'Claude Code');
    __emit('agent-request', 'Cursor');
    __emit('agent-request', 'Claude Code');
  });
  assert.equal(await page.locator('#approve-text').textContent(), '「Claude Code」想接入，允许吗？');
  await page.waitForTimeout(700);
  await page.locator('#btn-allow').dblclick();
  await waitFor(page, () => __calls.some((call) => call.name === 'resolve_agent'));
  assert.deepEqual((await callsOf(page, 'resolve_agent')).map((call) => call.args), [{ name: 'Claude Code', approved: true }]);
  // The next request shows only after this answer, so a click within the guard of `answeredAt`
  // is surely within it of the show. A machine too slow to click that soon cannot tell.
  const answeredAt = await page.evaluate(() => {
    const at = performance.now();
    __answer('invoke:resolve_agent', null);
    return at;
  });
  await waitFor(page, () => document.querySelector('#approve-text').textContent === '「Cursor」想接入，允许吗？');
  assert.equal(await bubbleText(page), '欢迎「Claude Code」！干活我帮你盯着～');
  await page.locator('#btn-deny').click();
  const clickedBy = await page.evaluate(() => performance.now());
  if (clickedBy - answeredAt < CLICK_GUARD_MS)
    assert.equal((await callsOf(page, 'resolve_agent')).length, 1, 'a click right after a new request shows does nothing');
  await page.waitForTimeout(700);
  await page.locator('#btn-deny').click();
  await page.evaluate(() => __answer('invoke:resolve_agent', null));
  await waitFor(page, () => document.querySelector('#approve-text').textContent === '发现「Codex」，设为大脑？');
  assert.deepEqual((await callsOf(page, 'resolve_agent')).map((call) => call.args.approved), [true, false]);
  await page.close();
});

test('a slow model answer overtaken by a skin change is dropped, and swaps leave one set of canvases', async () => {
  const { page } = await harness.open({
    answers: {
      'invoke:load_model': { manual: true },
      'invoke:load_skin': { value: { builtin: 'jelly' } },
    },
  });
  await waitFor(page, () => __waiting('invoke:load_model') === 1);
  await page.evaluate(() => __emit('skin-changed', null));
  await waitFor(page, () => document.querySelector('#pet').dataset.renderer === 'JellyPet');
  await page.evaluate(() => __answer('invoke:load_model', { glb_base64: 'Z2xURg==' }));
  await page.waitForTimeout(200);
  assert.equal(await rendererOf(page), 'JellyPet');
  assert.equal(await canvasCount(page), 1);
  await page.evaluate(() => {
    for (let i = 0; i < 5; i += 1) __emit('skin-changed', null);
  });
  await page.waitForTimeout(200);
  assert.equal(await rendererOf(page), 'JellyPet');
  assert.equal(await canvasCount(page), 1);
  await page.close();
});

test('display preferences scale the page in a window of the scaled size and clamp the opacity', async () => {
  const { page } = await harness.open();
  await page.evaluate(() => __emit('ui-config', { scale: 1.8, opacity: 0.2, always_on_top: false }));
  await waitFor(page, () => __calls.some((call) => call.name === 'set_always_on_top'));
  const sizes = (await page.evaluate(() => __calls.filter((call) => call.name === 'set_size'))).map((call) => call.args);
  assert.deepEqual(sizes.at(-1), { width: 648, height: 450 });
  assert.equal(await page.evaluate(() => document.documentElement.style.transform), 'scale(1.8)');
  assert.equal(await page.evaluate(() => document.querySelector('#pet').style.opacity), '0.3');
  assert.deepEqual((await callsOf(page, 'set_always_on_top')).at(-1).args, { on: false });
  await page.close();
});

test('the approval bar fits the question and both buttons in the window; only a long client name gives way, in its middle', async () => {
  const { page } = await harness.open();
  const measure = () => page.evaluate(() => {
    const box = (id) => document.getElementById(id).getBoundingClientRect();
    const name = document.getElementById('approve-name');
    return {
      bar: box('approve'),
      ask: box('approve-ask'),
      allow: box('btn-allow'),
      deny: box('btn-deny'),
      nameCut: name.textContent !== name.title,
      shown: name.textContent,
      width: document.documentElement.clientWidth,
    };
  });
  const names = [
    ['Claude Code', false, 'approval-short.png'],
    // The name has the bar's first row to itself.
    ['Claude Code Desktop for the whole team', false, 'approval-long.png'],
    ['Claude Code Desktop for the whole team at the office downstairs', true, 'approval-longer.png'],
  ];
  for (const [name, cut, shot] of names) {
    await page.evaluate((name) => __emit('agent-request', name), name);
    await waitFor(page, (name) => document.getElementById('approve-name').title === name, name);
    const m = await measure();
    assert.ok(m.bar.left >= 0 && m.bar.right <= m.width, `${name}: the bar is inside the window`);
    assert.ok(m.ask.right <= m.allow.left && m.allow.right <= m.deny.left && m.deny.right <= m.bar.right, `${name}: the question's end and both buttons show`);
    assert.equal(m.nameCut, cut, name);
    if (cut) assert.ok(m.shown.startsWith('Claude') && m.shown.endsWith('downstairs') && m.shown.includes('…'), m.shown);
    await page.screenshot({ path: join(artifacts, shot), omitBackground: true });
    await page.waitForTimeout(700);
    await page.locator('#btn-deny').click();
  }
  await page.close();
});

test('three.js loads with the dog alone: the jelly and the penguin never fetch it, and a change to the dog does', async () => {
  const fetchedDog = (page) => page.evaluate(() => performance.getEntriesByType('resource').some((entry) => /\/model_pet-[^/]*\.js$/.test(entry.name)));
  const cases = [
    [{ builtin: 'jelly' }, 'JellyPet', false],
    [{ builtin: 'dev-penguin' }, 'PenguinPet', false],
    [{ builtin: 'dog' }, 'ModelPet', true],
  ];
  for (const [skin, renderer, dog] of cases) {
    const { page, logs } = await harness.open({ answers: { 'invoke:load_skin': { manual: true } } });
    await waitFor(page, () => __waiting('invoke:load_skin') === 1);
    await page.evaluate((skin) => __answer('invoke:load_skin', skin), skin);
    await waitFor(page, () => document.querySelector('#bubble').classList.contains('visible'));
    assert.equal(await rendererOf(page), renderer);
    assert.equal(await fetchedDog(page), dog, renderer);
    if (!dog) {
      await page.evaluate(() => __emit('skin-changed', 'dog'));
      await waitFor(page, () => __waiting('invoke:load_skin') === 1);
      await page.evaluate(() => __answer('invoke:load_skin', { builtin: 'dog' }));
      await waitFor(page, () => document.querySelector('#pet').dataset.renderer === 'ModelPet' && document.querySelectorAll('#pet canvas').length === 2);
      assert.equal(await fetchedDog(page), true, `${renderer}, then the dog`);
    }
    assert.equal(await canvasCount(page), 2, 'the dog draws: its picture and its glyphs');
    assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
    await page.close();
  }
});
