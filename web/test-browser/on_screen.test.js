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

const waitFor = (page, predicate, arg, timeout = 15000) => page.waitForFunction(predicate, arg, { timeout });
const positionsSince = (page, from) =>
  page.evaluate((from) => __calls.slice(from).filter((call) => call.name === 'set_position').map((call) => call.args), from);

// The renderers of this build cannot roam (only the clip renderer can). This makes every renderer
// say it can, and records the actions sent to the first one asked.
function roamingRenderer() {
  Object.defineProperty(Object.prototype, 'canRoam', {
    configurable: true,
    value() {
      if (typeof this.reflex === 'function' && !globalThis.__renderer) {
        const own = typeof this.act === 'function' ? this.act.bind(this) : () => false;
        const actions = [];
        this.act = (action) => {
          actions.push(action);
          return own(action);
        };
        globalThis.__renderer = this;
        globalThis.__actions = actions;
      }
      return true;
    },
  });
}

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
  const { page, logs } = await harness.open({ answers: { 'invoke:frontmost_window': { manual: true } } });
  await page.addInitScript(roamingRenderer);
  await page.reload();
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
  await waitFor(page, () => __actions.includes('perch'));
  const moves = await positionsSince(page, from);
  assert.deepEqual(moves.at(-1), { x: -94, y: 100 });
  assert.ok(moves.length >= 2 && moves.every((move) => move.x <= 100 && move.x >= -94), JSON.stringify(moves));

  await answerNext(null);
  await waitFor(page, () => __actions.includes('perch_end'));
  assert.deepEqual(await page.evaluate(() => __actions), ['perch', 'perch_end']);
  assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  await page.close();
});
