import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startHarness } from './harness.js';

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.stop();
});

const view = { name: 'Bibo', named: true, level: 1, mood: 0.7, energy: 0.8, emotion: 'idle', equipped: '', bond: 0, streak: 0, age_days: 1 };
// Limits for a loaded machine: each wait ends as soon as its condition holds.
const waitFor = (page, predicate, arg) => page.waitForFunction(predicate, arg, { timeout: 60000 });
const kinds = (page) => page.evaluate(() => __calls.filter((call) => call.name === 'record_interaction').map((call) => call.args.kind));
const ignores = (page, from = 0) => page.evaluate((from) => __calls.slice(from).filter((call) => call.name === 'set_ignore_cursor_events').map((call) => call.args.ignore), from);
const areas = (page) => page.evaluate(() => __calls.filter((call) => call.name === 'set_input_area').map((call) => call.args));
// The dog's render host (360 x 140 at the top 58) and the margin around it.
const dogArea = { x: 0, y: 46, width: 360, height: 164 };
const count = (page, name) => page.evaluate((name) => __calls.filter((call) => call.name === name).length, name);
// The middle of the render host, where the dog stands.
const pet = { x: 180, y: 128 };

async function openGreeted(answers = {}) {
  const opened = await harness.open({ answers });
  await waitFor(opened.page, () => document.querySelector('#bubble').textContent !== '');
  return opened;
}

test('a click on the pet pokes it, and an annoyed answer makes it say so', async () => {
  const { page, logs } = await openGreeted({ 'invoke:record_interaction': { value: { ...view, reaction: 'annoyed' } } });
  await page.mouse.click(pet.x, pet.y);
  await waitFor(page, () => document.querySelector('#bubble').textContent === '呜…别一直戳啦！');
  assert.deepEqual(await kinds(page), ['poke']);
  assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  await page.close();
});

test('a press held half a second is a pat, and its release no poke', async () => {
  const { page } = await openGreeted({ 'invoke:record_interaction': { value: view } });
  await page.mouse.move(pet.x, pet.y);
  await page.mouse.down();
  await waitFor(page, () => __calls.some((call) => call.name === 'record_interaction'));
  await page.mouse.move(pet.x + 10, pet.y);
  await page.mouse.up();
  await page.waitForTimeout(200);
  assert.deepEqual(await kinds(page), ['pat']);
  assert.equal(await count(page, 'start_dragging'), 0);
  await page.close();
});

test('a hand that moved on before its move reached the page drags, though the pat time ran out', async () => {
  // The pointer already stands 40 px on from the press when the pat timer asks where it is.
  const { page } = await openGreeted({
    'invoke:record_interaction': { value: view },
    'invoke:cursor_point': { value: [pet.x + 40, pet.y] },
    'invoke:mouse_left_down': { manual: true },
  });
  await page.mouse.move(pet.x, pet.y);
  await page.mouse.down();
  await waitFor(page, () => __calls.some((call) => call.name === 'start_dragging'));
  assert.deepEqual(await kinds(page), ['drag']);
  await page.close();
});

test('a drag starts the window drag and ends when the button is found up', async () => {
  const { page } = await openGreeted({
    'invoke:record_interaction': { value: view },
    'invoke:mouse_left_down': { manual: true },
    'invoke:cursor_point': { value: [-1, -1] },
  });
  await page.mouse.move(pet.x, pet.y);
  await page.mouse.down();
  await page.mouse.move(pet.x + 10, pet.y);
  await waitFor(page, () => __calls.some((call) => call.name === 'start_dragging'));
  assert.deepEqual(await kinds(page), ['drag']);
  // The system drag holds the pointer: the page sees no release, only the button polls.
  await waitFor(page, () => __waiting('invoke:mouse_left_down') === 1);
  const pointsBefore = await count(page, 'cursor_point');
  await page.evaluate(() => __answer('invoke:mouse_left_down', true));
  await waitFor(page, () => __waiting('invoke:mouse_left_down') === 1);
  assert.equal(await count(page, 'cursor_point'), pointsBefore, 'no click-through poll asks for the cursor while dragged');
  await page.evaluate(() => __answer('invoke:mouse_left_down', false));
  // Over: the click-through poll runs again and the button is no longer asked about.
  await waitFor(page, (before) => __calls.filter((call) => call.name === 'cursor_point').length > before + 2, pointsBefore);
  assert.equal(await page.evaluate(() => __waiting('invoke:mouse_left_down')), 0);
  await page.mouse.up();
  await page.mouse.click(pet.x, pet.y);
  await waitFor(page, () => __calls.filter((call) => call.name === 'record_interaction').length === 2);
  assert.deepEqual(await kinds(page), ['drag', 'poke']);
  await page.close();
});

test('with the naming box open the window takes the mouse everywhere, and typing is no gesture', async () => {
  // The cursor rests over an empty corner of the page at (100, 100): the window takes clicks only
  // over the pet's box.
  const { page } = await harness.open({
    answers: { 'invoke:get_state': { value: { ...view, named: false } }, 'invoke:cursor_point': { value: [105, 105] } },
  });
  await waitFor(page, () => __calls.some((call) => call.name === 'set_input_area'));
  await waitFor(page, () => document.querySelector('#naming').classList.contains('open'));
  const opened = await page.evaluate(() => __calls.length);
  await page.click('#nm-input');
  await page.keyboard.type('Momo');
  await page.waitForTimeout(500);
  assert.equal((await ignores(page)).at(-1), false);
  assert.ok(!(await ignores(page, opened)).includes(true));
  assert.ok(await page.evaluate((from) => __calls.slice(from).filter((call) => call.name === 'cursor_point').length === 0, opened),
    'the cursor is not even asked for');
  assert.deepEqual(await kinds(page), []);
  await page.close();
});

test('a failing cursor read takes the mouse back', async () => {
  const { page } = await harness.open({ answers: { 'invoke:cursor_point': { manual: true } } });
  await waitFor(page, () => __waiting('invoke:cursor_point') > 0);
  await page.evaluate(() => __answer('invoke:cursor_point', [105, 105]));
  await waitFor(page, () => __calls.some((call) => call.name === 'set_input_area'));
  await waitFor(page, () => __waiting('invoke:cursor_point') > 0);
  await page.evaluate(() => __fail('invoke:cursor_point', 'no display'));
  await waitFor(page, () => __calls.some((call) => call.name === 'set_ignore_cursor_events'));
  assert.deepEqual(await ignores(page), [false]);
  await page.close();
});

test('presses of the middle and right buttons are no gestures', async () => {
  const { page } = await openGreeted({ 'invoke:record_interaction': { value: view } });
  await page.mouse.click(pet.x, pet.y, { button: 'middle' });
  await page.mouse.click(pet.x, pet.y, { button: 'right' });
  await page.mouse.click(pet.x, pet.y, { button: 'middle' });
  await page.mouse.click(pet.x, pet.y);
  await waitFor(page, () => __calls.some((call) => call.name === 'record_interaction'));
  // The left click is a plain poke: nothing before it counted as a first click either.
  assert.deepEqual(await kinds(page), ['poke']);
  await page.close();
});

test('stroking a sad pet shows a comfort hint and records a pat', async () => {
  const sad = { ...view, emotion: 'sad', mood: 0.2 };
  const { page } = await openGreeted({ 'invoke:get_state': { value: sad }, 'invoke:record_interaction': { value: sad } });
  const hints = ['摸摸我 / 陪我玩会儿，我就不哭啦~', '多摸摸我头，我会开心起来的', '用鼠标轻轻蹭蹭我，我就不难过啦'];
  // The greeting holds the face for 2 s; then the view turns the pet sad and it says so.
  const sadLines = ['呜…我有点难过', '抱抱我好不好…', '陪陪我嘛…', '是不是把我忘了呀…', '我好想要人理…', '呜呜…摸摸我头吧', '今天都没人陪我玩…', '心情低低的…'];
  await waitFor(page, (lines) => lines.includes(document.querySelector('#bubble').textContent), sadLines);
  await page.mouse.move(pet.x - 20, pet.y);
  await page.mouse.move(pet.x + 20, pet.y, { steps: 4 });
  await waitFor(page, (hints) => hints.includes(document.querySelector('#bubble').textContent), hints);
  await waitFor(page, () => __calls.some((call) => call.name === 'record_interaction'));
  assert.deepEqual(await kinds(page), ['pat']);
  await page.close();
});

test('a click-through change that fails is sent again at the next poll', async () => {
  // The cursor rests over an empty corner of the page, so every poll wants clicks to pass but over
  // the pet's box; then inside that box just above the host, where every click is to pass.
  const { page } = await harness.open({
    answers: {
      'invoke:cursor_point': { value: [105, 105] },
      'invoke:set_input_area': { error: 'no window' },
      'invoke:set_ignore_cursor_events': { error: 'no window' },
    },
  });
  await waitFor(page, () => __calls.filter((call) => call.name === 'set_input_area').length >= 3);
  assert.deepEqual([...new Set((await areas(page)).map((area) => JSON.stringify(area)))], [JSON.stringify(dogArea)]);
  await page.evaluate(() => __scenario.answers['invoke:cursor_point'].value.splice(0, 2, 110, 150));
  await waitFor(page, () => __calls.filter((call) => call.name === 'set_ignore_cursor_events').length >= 3);
  assert.deepEqual([...new Set(await ignores(page))], [true]);
  await page.close();
});

test('the click-through poll places the cursor by the window position its move notifications bring', async () => {
  // The window stands at (100, 100) and the cursor rests over the dog.
  const { page } = await openGreeted({ 'invoke:cursor_point': { value: [100 + pet.x, 100 + pet.y] } });
  const polls = await count(page, 'cursor_point');
  await waitFor(page, (from) => __calls.filter((call) => call.name === 'cursor_point').length > from + 2, polls);
  assert.deepEqual(await ignores(page), [], 'over the dog the window keeps the mouse');
  const [askedBefore, polledBefore] = [await count(page, 'outer_position'), await count(page, 'cursor_point')];
  // Moved away under the resting cursor: clicks pass but over the pet's box; moved back: the
  // window takes them all again.
  await page.evaluate(() => __emit('quillmoss:moved', { x: 700, y: 500 }));
  await waitFor(page, () => __calls.some((call) => call.name === 'set_input_area'));
  assert.deepEqual(await areas(page), [dogArea]);
  await page.evaluate(() => __emit('quillmoss:moved', { x: 100, y: 100 }));
  await waitFor(page, () => __calls.some((call) => call.name === 'set_ignore_cursor_events'));
  assert.deepEqual(await ignores(page), [false]);
  await waitFor(page, (from) => __calls.filter((call) => call.name === 'cursor_point').length > from + 6, polledBefore);
  const asked = (await count(page, 'outer_position')) - askedBefore;
  assert.ok(asked <= 1, `${asked} position questions in the last polls`);
  await page.close();
});
