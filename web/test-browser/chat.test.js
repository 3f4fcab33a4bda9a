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

const callsOf = (page, name) => page.evaluate((name) => __calls.filter((call) => call.name === name), name);
const bubbleText = (page) => page.locator('#bubble').textContent();
// Limits for a loaded machine: each wait ends as soon as its condition holds.
const waitFor = (page, predicate, arg) => page.waitForFunction(predicate, arg, { timeout: 60000 });
const barClasses = (page) => page.evaluate(() => [...document.querySelector('#chatbar').classList].sort().join(' '));
const pageErrors = (logs) => logs.filter((line) => line.startsWith('pageerror'));

// Opens the bar with a right click on the pet and waits until the input has the focus.
async function openBar(page) {
  await waitFor(page, () => __calls.some((call) => call.name === 'get_state'));
  await page.mouse.click(180, 130, { button: 'right' });
  await waitFor(page, () => document.activeElement === document.querySelector('#chatinput'));
}

async function say(page, text) {
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

test('a right click opens the bar beside a near monitor side and focuses it; another closes it', async () => {
  const cases = [
    { x: 100, classes: 'open' },
    { x: 1540, classes: 'edge-right open' },
    { x: 20, classes: 'edge-left open' },
    // Let down so low that the bar would open below the screen: the window comes up 40 px.
    { x: 100, y: 870, classes: 'open', lifted: [{ x: 100, y: 830 }] },
  ];
  for (const { x, y = 300, classes, lifted = [] } of cases) {
    const { page, logs } = await harness.open({ answers: { 'window:outer_position': { value: { x, y } } } });
    await openBar(page);
    // The bar takes the keyboard before it is placed: wait for the placing, and let the asserts
    // say what did not come.
    await waitFor(page, ({ classes, count }) => [...document.querySelector('#chatbar').classList].sort().join(' ') === classes
      && __calls.filter((call) => call.name === 'set_position').length >= count, { classes, count: lifted.length }).catch(() => {});
    assert.equal(await barClasses(page), classes, `window at ${x}`);
    assert.deepEqual((await callsOf(page, 'set_position')).map((call) => call.args), lifted, `window at ${x}, ${y}`);
    await page.mouse.click(180, 130, { button: 'right' });
    assert.equal(await barClasses(page), '');
    assert.deepEqual(pageErrors(logs), []);
    await page.close();
  }
});

test('keys typed as soon as the bar shows land in it while the bar is still being placed', async () => {
  // Placing asks the shell where the window and its monitor are: on a loaded machine that takes
  // a while, and a person types meanwhile.
  const { page, logs } = await harness.open({ answers: { 'window:current_monitor': { manual: true } } });
  await waitFor(page, () => __calls.some((call) => call.name === 'get_state'));
  await page.mouse.click(180, 130, { button: 'right' });
  await waitFor(page, () => document.querySelector('#chatbar').classList.contains('open'));
  await waitFor(page, () => __waiting('window:current_monitor') > 0);
  await page.keyboard.type('你好');
  assert.equal(await page.inputValue('#chatinput'), '你好');
  await page.evaluate(() => {
    while (__waiting('window:current_monitor') > 0) {
      __answer('window:current_monitor', { name: 'fake', position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 });
    }
  });
  await page.keyboard.type('呀');
  assert.equal(await page.inputValue('#chatinput'), '你好呀');
  assert.deepEqual(pageErrors(logs), []);
  await page.close();
});

test('Enter sends the line; deltas show live only while it waits; markup stays text', async () => {
  const { page, logs } = await harness.open({ answers: { 'invoke:chat_message': { manual: true } } });
  await openBar(page);
  await say(page, '  讲个故事吧  ');
  await waitFor(page, () => __waiting('invoke:chat_message') === 1);
  assert.deepEqual((await callsOf(page, 'chat_message')).map((call) => call.args), [{ text: '讲个故事吧' }]);
  assert.equal(await page.inputValue('#chatinput'), '');
  assert.equal(await bubbleText(page), '……');

  // A second line cannot be sent while the first waits.
  await say(page, '还有吗');
  assert.equal((await callsOf(page, 'chat_message')).length, 1);

  await page.evaluate(() => __emit('chat-delta', '从前<i>有</i>'));
  assert.equal(await bubbleText(page), '从前<i>有</i>');
  await page.evaluate(() => __answer('invoke:chat_message', { say: ' 从前<b>有座山</b> ', emotion: 'happy', actions: ['wave', 'dance'] }));
  await waitFor(page, () => document.querySelector('#bubble').textContent === '从前<b>有座山</b>');
  assert.equal(await page.locator('#bubble *').count(), 0);
  await page.evaluate(() => __emit('chat-delta', '迟到的'));
  assert.equal(await bubbleText(page), '从前<b>有座山</b>');
  assert.ok(await page.locator('#chatbar').evaluate((bar) => bar.classList.contains('open')), 'the bar stays open');
  assert.deepEqual(pageErrors(logs), []);
  await page.close();
});

test('Enter that confirms an input method candidate sends nothing; the next Enter sends', async () => {
  const { page } = await harness.open({ answers: { 'invoke:chat_message': { value: { say: '嗯嗯' } } } });
  await openBar(page);
  await page.keyboard.type('你好呀');
  await page.dispatchEvent('#chatinput', 'keydown', { key: 'Enter', isComposing: true });
  assert.equal(await page.inputValue('#chatinput'), '你好呀');
  await page.keyboard.press('Enter');
  await waitFor(page, () => document.querySelector('#bubble').textContent === '嗯嗯');
  assert.deepEqual((await callsOf(page, 'chat_message')).map((call) => call.args), [{ text: '你好呀' }]);
  await page.close();
});

test('a failing chat command gets an offline reply; a trick line never reaches the brain', async () => {
  const { page, logs } = await harness.open({ answers: { 'invoke:chat_message': { error: '大脑不在家' } } });
  await openBar(page);
  await say(page, '今天好累');
  await waitFor(page, () => document.querySelector('#bubble').textContent.includes('休息') || document.querySelector('#bubble').textContent.includes('眯一会儿'));
  assert.ok(logs.some((line) => line.startsWith('chat_message failed')), logs.join('\n'));
  assert.equal((await callsOf(page, 'chat_message')).length, 1);

  await say(page, '转个圈');
  await say(page, '鼓腮');
  await waitFor(page, () => document.querySelector('#bubble').textContent === '「鼓腮」我还没学会呢，等我长到 Lv.6 就会啦～');
  assert.equal((await callsOf(page, 'chat_message')).length, 1);
  assert.deepEqual(pageErrors(logs), []);
  await page.close();
});

test('the gear opens the settings window, a failure of that is only logged; open-chat opens the bar', async () => {
  const { page, logs } = await harness.open({ answers: { 'invoke:open_settings_window': { error: '没有窗口' } } });
  await waitFor(page, () => __calls.some((call) => call.name === 'get_state'));
  await page.evaluate(() => __emit('open-chat', null));
  await waitFor(page, () => document.activeElement === document.querySelector('#chatinput'));
  await page.click('#chatgear');
  await waitFor(page, () => __calls.some((call) => call.name === 'open_settings_window'));
  const failed = (line) => line.startsWith('open_settings_window failed');
  if (!logs.some(failed))
    await page.waitForEvent('console', { predicate: (message) => failed(message.text()), timeout: 60000 });
  assert.ok(logs.some(failed), logs.join('\n'));

  // Escape closes; open-chat opens again and the input takes the keys.
  await page.focus('#chatinput');
  await page.keyboard.press('Escape');
  assert.equal(await barClasses(page), '');
  await page.evaluate(() => __emit('open-chat', null));
  await waitFor(page, () => document.activeElement === document.querySelector('#chatinput'));
  await page.keyboard.type('嗨');
  assert.equal(await page.inputValue('#chatinput'), '嗨');
  assert.deepEqual(pageErrors(logs), []);
  await page.close();
});

test('on a fresh day the reply keeps the bubble while it streams and is read; the check-in comes after', async () => {
  const { page, logs } = await harness.open({ answers: { 'invoke:chat_message': { manual: true } } });
  await openBar(page);
  await say(page, '讲个笑话');
  await waitFor(page, () => __waiting('invoke:chat_message') === 1);
  // The chat's own interaction is the day's first: its pet view brings the check-in and an
  // achievement, then the reply streams in at once.
  const reply = '小熊说：我今天不想冬眠啦';
  await page.evaluate((reply) => {
    __emit('pet-state', { name: 'Bibo', named: true, level: 1, mood: 0.7, energy: 0.8, emotion: 'idle', checkin: 2, new_achievements: ['初次聊天'] });
    for (let i = 1; i <= reply.length; i += 1) __emit('chat-delta', reply.slice(0, i));
  }, reply);
  assert.equal(await bubbleText(page), reply, 'the reply at the end of the stream');
  // Every text the bubble shows from here on, with the page's own time: what is judged is the
  // order and the page's timing, however late this test gets to look.
  await page.evaluate(() => {
    const bubble = document.querySelector('#bubble');
    globalThis.__shown = [[performance.now(), bubble.textContent]];
    new MutationObserver(() => {
      if (bubble.textContent !== __shown.at(-1)[1]) __shown.push([performance.now(), bubble.textContent]);
    }).observe(bubble, { childList: true, characterData: true, subtree: true });
  });
  // The check-in would have come 300 ms after the view, the achievement 800 ms after it.
  await page.waitForTimeout(1200);
  const answeredAt = await page.evaluate((reply) => {
    __answer('invoke:chat_message', { say: reply, emotion: 'happy' });
    return performance.now();
  }, reply);
  const checkin = '今天也见到你啦！我们已连续 2 天在一起～';
  const achievement = '🏆 达成成就「初次聊天」！';
  await waitFor(page, (achievement) => __shown.some(([, text]) => text === achievement), achievement);
  const shown = await page.evaluate(() => __shown);
  assert.deepEqual(shown.map(([, text]) => text), [reply, checkin, achievement],
    'nothing covers the reply while it is awaited or read; the news comes after, one line after another');
  // Read for 2600 + 110 · 12 ms.
  const readingMs = 2600 + 110 * reply.length;
  assert.ok(shown[1][0] - answeredAt >= readingMs - 50,
    `the check-in came ${Math.round(shown[1][0] - answeredAt)} ms after the reply, before its reading time of ${readingMs} ms was over`);
  assert.deepEqual(pageErrors(logs), []);
  await page.close();
});
