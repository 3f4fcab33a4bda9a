// The room page in Chromium with the fake bridge: tabs, the shop, markup in agent names, a
// command that never answers. Screenshots of each tab go to the artifacts folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, '..');
const artifacts = process.env.QM_PAGE_ARTIFACTS ?? join(here, 'artifacts');
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

let root, server, profile, context, base;
const outside = [];

before(async () => {
  root = mkdtempSync(join(tmpdir(), 'quillmoss-room-'));
  execFileSync(process.execPath, [join(web, 'node_modules/vite/bin/vite.js'), 'build', '--outDir', root, '--emptyOutDir', '--logLevel', 'error'], { cwd: web, stdio: 'inherit' });
  const fake = readFileSync(join(here, 'fake_bridge.js'));
  server = createServer((request, response) => {
    const path = new URL(request.url, 'http://localhost').pathname;
    if (path === '/__fake/bridge.js') {
      response.writeHead(200, { 'content-type': 'text/javascript' }).end(fake);
      return;
    }
    const file = normalize(join(root, path));
    let body;
    try {
      if (!file.startsWith(root)) throw new Error('outside');
      body = readFileSync(file);
    } catch {
      response.writeHead(404).end();
      return;
    }
    if (extname(file) === '.html')
      body = Buffer.from(body.toString('utf8').replace('<head>', '<head><script src="/__fake/bridge.js"></script>'));
    response.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' }).end(body);
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  base = `http://127.0.0.1:${server.address().port}`;
  profile = mkdtempSync(join(tmpdir(), 'quillmoss-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 480, height: 700 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  await context?.close();
  await new Promise((done) => server.close(done));
  rmSync(root, { recursive: true, force: true });
  rmSync(profile, { recursive: true, force: true });
});

const view = {
  name: '豆豆', level: 5, stage: '🌱 熟络', mood: 0.6, energy: 0.4, bond: 12.4, exp: 30, exp_next: 100,
  streak: 3, agent_tasks: 2, acorns: 10, equipped: '', age_days: 45,
  daily_quest: { kind: 'pat', title: '摸摸我', description: '轻轻一下就好', progress: 0, target: 1, done: false, reward: '+12 成长 · +8 🌰' },
};
const markup = '<img src=x onerror="window.__pwned=1">';

const answers = {
  'invoke:get_state': { value: view },
  'invoke:get_think': { manual: true },
  'invoke:get_identity_profile': { value: { pet_name: '豆豆', resident_id: 'BB-1a2b-3c4d-5e6f-7a8b', pet_birthday: '2026-11-01', pet_age_days: 44, personality: '', stage: '🌱 熟络', owner_name: '小明', owner_call: '', owner_birthday: '', privacy_note: '资料只保存在本机，不会上传。' } },
  'invoke:get_milestones': { value: [{ ts: 1772841600, kind: 'met', text: '我们第一次见面啦' }] },
  'invoke:get_growth_detail': { value: { tokens_today: 1500, tokens_total: 1234567, estimated_tokens_today: 10, estimated_tokens_total: 0, achievements: [{ id: 'a', label: '第一次摸摸', earned: true }, { id: 'b', label: '老朋友', earned: false }], agents: [{ name: markup, tasks: 2, tokens: 1500, estimated_tokens: 0 }] } },
  'invoke:get_memory_info': { value: { count: 2, unlocked: false, unlock_level: 6 } },
  'invoke:get_owned_outfits': { value: ['bow'] },
  'invoke:buy_outfit': { error: '橡果不够' },
  'invoke:list_brain_options': { value: [{ id: 'brain-agent', label: '用 Agent 聊天', checked: true }, { id: 'brain-local', label: '本地大脑', checked: false }] },
  'invoke:list_agents': { value: [[markup, true, false], ['codex', false, false]] },
  'invoke:get_autostart': { error: '这个功能还没有做好' },
  'invoke:check_update_now': { error: '这个功能还没有做好' },
  'invoke:list_skins': { value: { ids: ['dog', 'jelly', 'dev-penguin', markup], selected: 'dog' } },
};

test('the room page fills while get_think waits, switches tabs, shows markup as text and refuses a purchase it cannot pay', async () => {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('request', (request) => { if (!request.url().startsWith(base)) outside.push(request.url()); });
  await page.addInitScript((scenario) => { globalThis.__scenario = scenario; }, { answers });
  await page.goto(`${base}/settings.html`);

  // Everything but the think switch fills although get_think never answers.
  await page.waitForFunction(() => document.getElementById('home-name').textContent === '豆豆');
  assert.equal(await page.title(), 'Bibo · 设置');
  assert.equal(await page.textContent('#id-number'), 'BB-1a2b-3c4d-5e6f-7a8b');
  // Renamed: every text that names the pet uses its stored name; the window's title stays.
  assert.equal(await page.textContent('#owner-summary'), '豆豆会叫你“小明”');
  assert.equal(await page.textContent('#home-pat'), '摸摸豆豆');
  assert.equal(await page.textContent('.head-title'), '豆豆的小屋');
  assert.equal(await page.textContent('#quit'), '退出豆豆');
  assert.equal(await page.getAttribute('.hero', 'aria-label'), '豆豆的房间');
  assert.equal(await page.textContent('.story-row .story-date'), '2026.03.07');
  await page.screenshot({ path: join(artifacts, 'room-story.png') });

  await page.click('.tab[data-tab="growth"]');
  assert.equal(await page.isVisible('#tab-growth'), true);
  assert.equal(await page.isVisible('#tab-story'), false);
  await page.waitForFunction(() => document.getElementById('g-memory').textContent !== '…');
  assert.equal(await page.textContent('#g-age'), '和你在一起 1 个月零 15 天');
  assert.equal(await page.textContent('#g-bond'), '12');
  assert.equal(await page.textContent('#g-tok-today'), '≈1.5k');
  assert.equal(await page.textContent('#g-tok-total'), '1.2M');
  assert.equal(await page.textContent('#g-next'), '下一站：Lv6（🎓 鼓腮、⭐ 熟络阶段、🧠 记忆回忆），还差 1 级');
  assert.equal(await page.textContent('#g-agents .arow span'), `🤖 ${markup}`);
  assert.equal(await page.locator('#g-agents img').count(), 0);
  await page.screenshot({ path: join(artifacts, 'room-growth.png') });

  await page.click('.tab[data-tab="shop"]');
  assert.equal(await page.textContent('#s-acorns'), '10');
  const buttons = await page.locator('#shop-outfits .si-btn').allTextContents();
  assert.deepEqual(buttons.slice(0, 2), ['穿上', '买 · 30🌰']);
  await page.locator('#shop-outfits .si-btn').nth(1).click();
  await page.waitForFunction(() => document.getElementById('toast').textContent === '橡果不够啦～');
  const calls = await page.evaluate(() => globalThis.__calls.map((c) => c.name));
  assert.ok(calls.includes('buy_outfit'));
  assert.ok(!calls.includes('equip_outfit'), 'an outfit it could not pay is not worn');
  await page.screenshot({ path: join(artifacts, 'room-shop.png') });

  await page.click('.tab[data-tab="settings"]');
  await page.waitForSelector('#agents .arow');
  assert.equal(await page.textContent('#agents .agent-name'), markup);
  assert.equal(await page.locator('#agents img').count(), 0);
  assert.deepEqual(await page.locator('#brains .opt').evaluateAll((rows) => rows.map((r) => r.className)), ['opt on', 'opt']);
  await page.evaluate(() => globalThis.__emit('local-brain-progress', { phase: '下载模型', downloaded: 1, total: 2, percent: 0.5 }));
  assert.equal(await page.textContent('#brains .opt.busy .opt-label'), '下载模型 50%');
  // The skins the native side lists, the chosen one marked; a click chooses through choose_skin.
  await page.waitForSelector('#skins .opt');
  assert.deepEqual(await page.locator('#skins .opt').evaluateAll((rows) => rows.map((r) => [r.className, r.textContent])),
    [['opt on', '🐶 小狗'], ['opt', '🫧 果冻'], ['opt', '🐧 企鹅'], ['opt', markup]]);
  await page.locator('#skins .opt').nth(1).click();
  await page.waitForFunction(() => document.getElementById('toast').textContent === '换上「🫧 果冻」啦');
  assert.deepEqual((await page.evaluate(() => globalThis.__calls.filter((c) => c.name === 'choose_skin'))).map((c) => c.args), [{ skinId: 'jelly' }]);
  // These pages were built as for a program without an update host.
  assert.equal(await page.textContent('#update-hint'), '这个版本没有设置更新服务器，不会自动检查更新');
  await page.click('#check-update');
  await page.waitForFunction(() => document.getElementById('toast').textContent === '更新失败：这个功能还没有做好');
  await page.screenshot({ path: join(artifacts, 'room-settings.png') });

  assert.equal(await page.evaluate(() => globalThis.__pwned), undefined);
  assert.deepEqual(errors, []);
  assert.deepEqual(outside, []);
  await page.close();
});

test('the brain section shows why the endpoint last failed until it works again, never as markup', async () => {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  const failing = { ...answers, 'invoke:get_brain_status': { manual: true } };
  await page.addInitScript((scenario) => { globalThis.__scenario = scenario; }, { answers: failing });
  await page.goto(`${base}/settings.html`);
  await page.click('.tab[data-tab="settings"]');
  await page.waitForFunction(() => globalThis.__waiting('invoke:get_brain_status') === 1);
  assert.equal(await page.isVisible('#brain-failure'), false);
  await page.evaluate((why) => globalThis.__answer('invoke:get_brain_status', { endpoint_failure: why }),
    `401 Unauthorized：密钥不对或没有权限（${markup}）`);
  await page.waitForSelector('#brain-failure', { state: 'visible' });
  assert.equal(await page.textContent('#brain-failure'), `⚠️ 端点上次没接通：401 Unauthorized：密钥不对或没有权限（${markup}）。这期间由离线小脑回答`);
  assert.equal(await page.locator('#brain-failure img').count(), 0);
  await page.screenshot({ path: join(artifacts, 'room-brain-failure.png') });

  // A chat through the endpoint worked: the native side says the brain changed, and the line goes.
  await page.evaluate(() => globalThis.__emit('brain-options-changed', null));
  await page.waitForFunction(() => globalThis.__waiting('invoke:get_brain_status') === 1);
  await page.evaluate(() => globalThis.__answer('invoke:get_brain_status', { endpoint_failure: null }));
  await page.waitForSelector('#brain-failure', { state: 'hidden' });
  assert.equal(await page.evaluate(() => globalThis.__pwned), undefined);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a purchase the wallet can pay wears the outfit, an owned one is put on, and the owner form keeps its limits', async () => {
  const page = await context.newPage();
  const rich = { ...answers, 'invoke:get_state': { value: { ...view, acorns: 100 } }, 'invoke:buy_outfit': { value: null } };
  await page.addInitScript((scenario) => { globalThis.__scenario = scenario; }, { answers: rich });
  await page.goto(`${base}/settings.html`);
  await page.click('.tab[data-tab="shop"]');
  await page.waitForFunction(() => document.getElementById('s-acorns').textContent === '100');
  await page.locator('#shop-outfits .si-btn').nth(1).click();
  await page.waitForFunction(() => document.getElementById('toast').textContent === '买了草帽，穿上啦～');
  await page.locator('#shop-outfits .si-btn').nth(0).click();
  await page.waitForFunction(() => globalThis.__calls.filter((c) => c.name === 'equip_outfit').length === 2);
  const shop = await page.evaluate(() => globalThis.__calls.filter((c) => ['buy_outfit', 'equip_outfit'].includes(c.name)).map((c) => [c.name, c.args]));
  assert.deepEqual(shop, [['buy_outfit', { id: 'straw', cost: 30 }], ['equip_outfit', { id: 'straw' }], ['equip_outfit', { id: 'bow' }]]);

  await page.click('.tab[data-tab="story"]');
  await page.click('#edit-owner');
  await page.fill('#owner-name', 'n'.repeat(30));
  await page.fill('#owner-call', 'c'.repeat(30));
  await page.click('#save-owner');
  await page.waitForFunction(() => globalThis.__calls.some((c) => c.name === 'update_owner_profile'));
  const sent = await page.evaluate(() => globalThis.__calls.find((c) => c.name === 'update_owner_profile').args);
  assert.deepEqual(sent, { ownerName: 'n'.repeat(20), ownerCall: 'c'.repeat(12), ownerBirthday: '' });
  await page.close();
});
