import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { artifacts, startHarness } from './harness.js';
import { DRAWN_PET, LINE, PAD_Y } from '../src/pet/float_layout.js';

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.stop();
});

const waitFor = (page, predicate, arg) => page.waitForFunction(predicate, arg, { timeout: 60000 });
const rectOf = (page, selector) => page.locator(selector).evaluate((node) => {
  const r = node.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, height: r.height };
});
const at = (x, y) => ({ answers: { 'window:outer_position': { value: { x, y } } } });
const chatting = (scenario, say) => ({ answers: { ...scenario.answers, 'invoke:chat_message': { value: { say, emotion: 'happy', actions: [] } } } });
const LONG = '这是一段很长的回复，用来看看气泡有多高：第一行第二行第三行第四行第五行第六行第七行第八行，还有更多的字放在后面，看看最后一行会不会被切掉一半。';

test('a five-line line with the pet at the top edge shows whole, in whole lines, clear of the pet', async () => {
  const cases = [
    // [what, window position, text, whole]
    ['at the top edge', at(800, -45), LONG, true],
    ['in the middle of the screen', at(800, 500), LONG, true],
    ['80 px off the right edge', at(1640, 500), LONG, true],
    // A chat reply is not shortened before it shows.
    ['a chat reply longer than any place', chatting(at(800, -45), LONG.repeat(4)), LONG.repeat(4), false],
  ];
  for (const [what, scenario, text, whole] of cases) {
    const { page } = await harness.open(scenario);
    await waitFor(page, () => document.querySelector('#bubble').textContent === '嗨～我在这儿！');
    const shown = scenario.answers['invoke:chat_message'] ? text : text.length > 72 ? `${text.slice(0, 71)}…` : text;
    if (scenario.answers['invoke:chat_message']) {
      await page.mouse.click(180, 130, { button: 'right' });
      await page.locator('#chatinput').fill('给我讲一个很长很长的故事吧谢谢');
      await page.locator('#chatinput').press('Enter');
    } else {
      await page.evaluate((text) => __emit('pbp-command', { type: 'say', text }), text);
    }
    await waitFor(page, (start) => document.querySelector('#bubble').textContent.startsWith(start), shown.slice(0, 8));
    const box = await rectOf(page, '#bubble');
    const y = scenario.answers['window:outer_position'].value.y;
    const x = scenario.answers['window:outer_position'].value.x;
    const visibleTop = Math.max(0, -y);
    const visibleRight = Math.min(360, 1920 - x);
    assert.ok(box.top >= visibleTop, `${what}: top ${box.top}`);
    assert.ok(box.right <= visibleRight && box.left >= 0 && box.bottom <= 250, `${what}: ${JSON.stringify(box)}`);
    const lines = (box.height - 2 * PAD_Y) / LINE;
    assert.ok(Math.abs(lines - Math.round(lines)) < 0.05, `${what}: ${lines} lines`);
    const covers = box.left < DRAWN_PET.right && DRAWN_PET.left < box.right && box.top < DRAWN_PET.bottom && DRAWN_PET.top < box.bottom;
    assert.ok(!covers, `${what}: covers the pet ${JSON.stringify(box)}`);
    const chatbar = await rectOf(page, '#chatbar');
    if (chatbar.height > 0) assert.ok(box.bottom <= chatbar.top, `${what}: behind the chat bar ${JSON.stringify(box)}`);
    const content = await page.locator('#bubble').evaluate((node) => ({ text: node.textContent, fits: node.scrollHeight <= node.clientHeight + 1 }));
    assert.ok(content.fits, `${what}: the text overflows the bubble`);
    if (whole) assert.equal(content.text, shown, what);
    else assert.ok(content.text.endsWith('…') && content.text.length < shown.length, `${what}: ${content.text}`);
    await page.screenshot({ path: join(artifacts, `bubble-${what.replaceAll(' ', '-')}.png`) });
    await page.close();
  }
});

test('the approval bar stays on screen at the right edge and tells similar names apart', async () => {
  const shown = [];
  for (const name of ['conformance-test-client', 'conformance-dns-rebinding-test']) {
    // Asleep at the right edge: the window 80 px off the screen.
    const { page } = await harness.open(at(1640, 600));
    await waitFor(page, () => document.querySelector('#bubble').textContent === '嗨～我在这儿！');
    await page.evaluate((name) => __emit('agent-request', name), name);
    await waitFor(page, () => document.querySelector('#approve').classList.contains('open'));
    // Placed once the window's place has been read.
    await waitFor(page, () => document.querySelector('#approve').getBoundingClientRect().right <= 280);
    for (const selector of ['#approve', '#btn-allow', '#btn-deny']) {
      const box = await rectOf(page, selector);
      assert.ok(box.left >= 0 && box.right <= 280, `${selector} ${JSON.stringify(box)}`);
    }
    const name_ = await page.locator('#approve-name').evaluate((node) => ({ text: node.textContent, title: node.title, fits: node.scrollWidth <= node.clientWidth + 0.5 }));
    assert.equal(name_.title, name);
    assert.ok(name_.fits, name_.text);
    shown.push(name_.text);
    await page.screenshot({ path: join(artifacts, `approval-${name}.png`) });
    await page.close();
  }
  assert.notEqual(shown[0], shown[1]);
  assert.ok(shown[0].endsWith('client') && shown[1].endsWith('test'), shown.join(' '));
  assert.ok(shown.every((text) => text.length >= 12), shown.join(' '));
});

test('a line after a short one takes the width it needs over the head, wherever the short one stood', async () => {
  const { page } = await harness.open(at(800, 500));
  await waitFor(page, () => document.querySelector('#bubble').textContent === '嗨～我在这儿！');
  await page.evaluate(() => __emit('pbp-command', { type: 'say', text: '……' }));
  await waitFor(page, () => document.querySelector('#bubble').textContent === '……');
  // Two lines at most fit over the dog's head: a line of 39 characters takes the window's width.
  const line = '从前有一只小松鼠，它住在一片长满青苔的森林里，每天都在树上晒太阳，听风讲故事。';
  await page.evaluate((text) => __emit('pbp-command', { type: 'say', text }), line);
  await waitFor(page, (line) => document.querySelector('#bubble').textContent === line, line);
  const box = await rectOf(page, '#bubble');
  assert.ok(box.bottom <= DRAWN_PET.top, `not over the head: ${JSON.stringify(box)}`);
  assert.ok(Math.abs((box.height - 2 * PAD_Y) / LINE - 2) < 0.05, `${box.height} px high`);
  await page.close();
});
