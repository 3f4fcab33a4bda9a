// The room page's owner form when the save answers with or without the stored profile.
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

// What the rest of the room page asks for at load.
const room = {
  'invoke:get_state': { value: { name: '豆豆', level: 5, stage: '🌱 熟络', mood: 0.6, energy: 0.4, bond: 12, exp: 30, exp_next: 100, streak: 3, agent_tasks: 2, acorns: 10, equipped: '', age_days: 45 } },
  'invoke:get_growth_detail': { value: { tokens_today: 0, tokens_total: 0, estimated_tokens_today: 0, estimated_tokens_total: 0, achievements: [], agents: [] } },
  'invoke:get_memory_info': { value: { count: 0, unlocked: false, unlock_level: 6 } },
  'invoke:get_milestones': { value: [] },
  'invoke:get_owned_outfits': { value: [] },
  'invoke:list_brain_options': { value: [] },
  'invoke:list_agents': { value: [] },
};
const stored = { pet_name: '豆豆', resident_id: 'BB-1a2b-3c4d-5e6f-7a8b', pet_birthday: '2026-11-01', pet_age_days: 44, personality: '', stage: '🌱 熟络', owner_name: '小明', owner_call: '', owner_birthday: '', owner_age: null, privacy_note: '资料只保存在本机。' };

test('saving the owner form shows the profile the save answers, or the stored one when it answers none', async () => {
  const cases = [
    ['a profile', { ...stored, owner_name: '阿青', owner_call: '青青' }, { name: '阿青', summary: '豆豆会叫你“青青”', reads: 1 }],
    ['null', null, { name: '小明', summary: '豆豆会叫你“小明”', reads: 2 }],
  ];
  for (const [what, answer, shown] of cases) {
    const { page, logs } = await harness.open({
      answers: { ...room, 'invoke:get_identity_profile': { value: stored }, 'invoke:update_owner_profile': { value: answer } },
    });
    await page.goto(page.url().replace('index.html', 'settings.html'));
    await page.waitForFunction(() => document.getElementById('id-number').textContent !== '');
    await page.click('#edit-owner');
    await page.fill('#owner-name', '阿青');
    await page.fill('#owner-call', '青青');
    await page.click('#save-owner');
    await page.waitForFunction(() => document.getElementById('toast').textContent === '资料已经放进豆豆的记忆盒');
    await page.waitForFunction((name) => document.getElementById('owner-name').value === name, shown.name);
    assert.equal(await page.locator('#owner-summary').textContent(), shown.summary, what);
    assert.equal(await page.evaluate(() => __calls.filter((call) => call.name === 'get_identity_profile').length), shown.reads, what);
    assert.equal(await page.locator('#id-number').textContent(), stored.resident_id, what);
    assert.equal(await page.evaluate(() => document.getElementById('profile-editor').classList.contains('open')), false, what);
    assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), [], what);
    await page.close();
  }
});

test('a birthday typed with the keyboard is taken, and the first click on 保存资料 saves it', async () => {
  const { page, logs } = await harness.open({
    answers: { ...room, 'invoke:get_identity_profile': { value: stored }, 'invoke:update_owner_profile': { value: { ...stored, owner_birthday: '1995-06-18', owner_age: 31 } } },
  });
  await page.goto(page.url().replace('index.html', 'settings.html'));
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
  await page.waitForFunction(() => document.getElementById('id-number').textContent !== '');
  await page.click('#edit-owner');
  // Typed key by key, as a person does, in the order a Chinese date is written.
  await page.click('#owner-birthday');
  await page.keyboard.type('1995/6/18');
  assert.equal(await page.locator('#owner-birthday').inputValue(), '1995/6/18');
  await page.click('#save-owner');
  await page.waitForFunction(() => __calls.some((call) => call.name === 'update_owner_profile'));
  const [call] = await page.evaluate(() => __calls.filter((c) => c.name === 'update_owner_profile'));
  assert.equal(call.args.ownerBirthday, '1995-06-18');
  await page.waitForFunction(() => document.getElementById('owner-birthday-summary').textContent === '生日 1995-06-18，今年 31 岁');
  assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  await page.close();
});

test('a pet view reloads only what the tab showing may have changed, and redraws only what did', async () => {
  const milestones = [{ ts: 1767000000, kind: 'named', text: '有了名字' }];
  const { page, logs } = await harness.open({
    answers: { ...room, 'invoke:get_identity_profile': { value: stored }, 'invoke:get_milestones': { value: milestones } },
  });
  await page.goto(page.url().replace('index.html', 'settings.html'));
  await page.waitForFunction(() => document.querySelector('#g-story .story-row') !== null);
  await page.waitForFunction(() => __calls.some((call) => call.name === 'get_growth_detail'));
  const count = (name) => page.evaluate((name) => __calls.filter((call) => call.name === name).length, name);
  const before = Object.fromEntries(await Promise.all(['get_milestones', 'get_growth_detail', 'get_state', 'get_owned_outfits']
    .map(async (name) => [name, await count(name)])));
  const row = await page.locator('#g-story .story-row').elementHandle();
  // The life tick's views come one after another: one reload of the story, none of the rest.
  const view = { ...room['invoke:get_state'].value, mood: 0.5, acorns: 12 };
  await page.evaluate((view) => { for (let i = 0; i < 3; i += 1) __emit('pet-state', { ...view, mood: 0.5 - i / 100 }); }, view);
  await page.waitForFunction((from) => __calls.filter((call) => call.name === 'get_milestones').length > from, before.get_milestones);
  await page.waitForTimeout(300);
  assert.equal(await count('get_milestones'), before.get_milestones + 1);
  assert.equal(await count('get_growth_detail'), before.get_growth_detail, 'the growth tab is not showing');
  assert.equal(await count('get_state'), before.get_state, 'the shop follows the view itself');
  assert.equal(await count('get_owned_outfits'), before.get_owned_outfits);
  assert.equal(await row.evaluate((node) => node.isConnected), true, 'the same story is not drawn again');
  // The growth tab, opened afterwards, reads what it missed once.
  await page.click('.tab[data-tab="growth"]');
  await page.waitForFunction((from) => __calls.filter((call) => call.name === 'get_growth_detail').length > from, before.get_growth_detail);
  await page.click('.tab[data-tab="story"]');
  await page.waitForTimeout(300);
  assert.equal(await count('get_growth_detail'), before.get_growth_detail + 1);
  assert.equal(await count('get_milestones'), before.get_milestones + 1, 'the story was read since the last view');
  // The shop, drawn when it shows, from the acorns the view brought.
  await page.click('.tab[data-tab="shop"]');
  await page.waitForFunction(() => document.getElementById('s-acorns').textContent === '12');
  assert.equal(await count('get_state'), before.get_state);
  assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  await page.close();
});

test('views that bring only a new token count read nothing again; the next other change reads the story once', async () => {
  const { page, logs } = await harness.open({ answers: { ...room, 'invoke:get_identity_profile': { value: stored } } });
  // Page time under the test's hand: the refresh after a view falls due only when the clock is run.
  await page.clock.install({ time: 0 });
  await page.goto(page.url().replace('index.html', 'settings.html'));
  await page.clock.pauseAt(60000);
  await page.clock.runFor(2000);
  const count = (name) => page.evaluate((name) => __calls.filter((call) => call.name === name).length, name);
  const reads = async () => ({ story: await count('get_milestones'), growth: await count('get_growth_detail') });
  const loaded = await reads();
  assert.equal(loaded.story, 1);
  const view = { ...room['invoke:get_state'].value, tokens_today: 10 };
  for (let i = 1; i <= 6; i += 1) {
    await page.evaluate((view) => __emit('pet-state', view), { ...view, tokens_today: 10 + i });
    await page.clock.runFor(5000);
  }
  assert.deepEqual(await reads(), loaded, 'an agent reporting its tokens changes nothing the story tab shows');
  await page.evaluate((view) => __emit('pet-state', view), { ...view, tokens_today: 20, mood: 0.55 });
  await page.clock.runFor(799);
  assert.equal(await count('get_milestones'), loaded.story);
  await page.clock.runFor(1);
  assert.equal(await count('get_milestones'), loaded.story + 1);
  // The growth tab missed the token counts and reads them once when it is opened.
  await page.click('.tab[data-tab="growth"]');
  await page.clock.runFor(100);
  assert.equal(await count('get_growth_detail'), loaded.growth + 1);
  assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  await page.close();
});
