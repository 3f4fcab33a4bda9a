// The room page: wires the native answers to the DOM. What to show comes from decide.js; every
// text from the native side goes in with textContent.
import { currentWindow, invoke, listen } from '../shared/native.js';
import * as d from './decide.js';

const $ = (id) => document.getElementById(id);
const win = currentWindow();
const state = { name: d.DEFAULT_NAME, ui: { scale: 1, opacity: 1, always_on_top: true, token_warn: 500000 }, profile: null, quest: null, level: 1, memoryLevel: 6, worn: '', view: null, refresh: null, tab: 'story', stale: new Set(), drawn: {} };

// Nothing is written that would not change what shows: every write costs a repaint.
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}
function setWidth(node, width) {
  if (node.style.width !== width) node.style.width = width;
}
// Whether `data` differs from what `part` last drew; remembers it.
function changed(part, data) {
  const key = JSON.stringify(data ?? null);
  if (state.drawn[part] === key) return false;
  state.drawn[part] = key;
  return true;
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

let toastTimer = null;
function toast(text) {
  const node = $('toast');
  node.textContent = text;
  node.classList.add('show');
  // A newer toast restarts the timer, so the older one cannot hide the newer text early.
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => node.classList.remove('show'), 1600);
}
const closeLater = (ms) => setTimeout(() => win.close(), ms);
const named = (template) => d.withName(template, state.name);

// Every text of the page that names the pet follows its stored name.
function showName(name) {
  if (state.nameShown && d.petName(name) === state.name) return;
  state.nameShown = true;
  state.name = d.petName(name);
  for (const node of document.querySelectorAll('[data-named]')) node.textContent = named(node.dataset.named);
  for (const node of document.querySelectorAll('[data-named-label]')) node.setAttribute('aria-label', named(node.dataset.namedLabel));
  for (const node of document.querySelectorAll('[data-named-alt]')) node.alt = named(node.dataset.namedAlt);
}

// Frame.
$('close').addEventListener('click', () => win.close());
$('quit').addEventListener('click', () => invoke('quit_app').catch(() => {}));
$('drag').addEventListener('mousedown', (event) => {
  if (event.button !== 0 || event.target.closest('button')) return;
  win.startDragging().catch(() => {});
});
for (const tab of document.querySelectorAll('.tab')) {
  tab.addEventListener('click', () => {
    for (const other of document.querySelectorAll('.tab')) other.classList.toggle('active', other === tab);
    for (const pane of document.querySelectorAll('.tabpane')) pane.classList.toggle('active', pane.id === `tab-${tab.dataset.tab}`);
    $('main').scrollTop = 0;
    state.tab = tab.dataset.tab;
    reloadStale();
  });
}

// Story.
function showProfile(profile) {
  state.profile = profile;
  showName(profile.pet_name);
  const t = d.identityTexts(profile);
  $('id-pet-name').textContent = t.petName;
  $('id-number').textContent = t.number;
  $('id-birthday').textContent = t.birthday;
  $('id-age').textContent = t.age;
  $('id-personality').textContent = t.personality;
  $('id-stage').textContent = t.stage;
  $('owner-summary').textContent = t.owner;
  $('owner-birthday-summary').textContent = t.ownerBirthday;
  $('profile-privacy').textContent = t.privacy;
  $('owner-name').value = profile.owner_name ?? '';
  $('owner-call').value = profile.owner_call ?? '';
  $('owner-birthday').value = profile.owner_birthday ?? '';
}
const isProfile = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const loadProfile = () => invoke('get_identity_profile').then(showProfile, () => {});

async function loadStory() {
  const list = await invoke('get_milestones').catch(() => []);
  if (!changed('story', list)) return;
  const box = $('g-story');
  box.replaceChildren();
  if (!Array.isArray(list) || list.length === 0) {
    box.textContent = '我们的故事才刚开始，之后会记下我们一起经历的点点滴滴～';
    return;
  }
  for (const m of [...list].sort((a, b) => a.ts - b.ts)) {
    const row = el('div', 'story-row');
    row.append(el('span', 'story-date', d.storyDate(m.ts * 1000)), el('span', 'story-text', m.text));
    box.append(row);
  }
}

$('edit-owner').addEventListener('click', () => {
  $('profile-editor').classList.add('open');
  $('owner-name').focus();
});
$('cancel-owner').addEventListener('click', () => {
  $('profile-editor').classList.remove('open');
  if (state.profile) showProfile(state.profile);
});
$('profile-editor').addEventListener('submit', async (event) => {
  event.preventDefault();
  try {
    const profile = await invoke('update_owner_profile', { ownerName: $('owner-name').value, ownerCall: $('owner-call').value, ownerBirthday: d.birthdayValue($('owner-birthday').value) });
    // Saved, but the answer holds no profile: the stored one is read instead of blanking the card.
    if (isProfile(profile)) showProfile(profile);
    else invoke('get_identity_profile').then((fresh) => { if (isProfile(fresh)) showProfile(fresh); }, () => {});
    $('profile-editor').classList.remove('open');
    toast(named('资料已经放进{name}的记忆盒'));
  } catch (error) {
    toast(d.ownerSaveError(error));
  }
});
$('id-number').addEventListener('click', async () => {
  const id = state.profile?.resident_id ?? '';
  try {
    await navigator.clipboard.writeText(id);
    toast('居民号已复制');
  } catch {
    toast(id);
  }
});

// Growth.
function drawLevel() {
  if (!changed('level', [state.level, state.memoryLevel])) return;
  const map = d.roadmap(state.level, state.memoryLevel);
  $('g-next').textContent = map.next;
  $('g-roadmap').replaceChildren(...map.rows.map((r) => {
    const row = el('div', `rmrow ${r.state}`);
    row.append(el('b', '', `Lv${r.level}`), el('span', '', r.text), el('span', 'rm-status', r.status));
    return row;
  }));
  $('g-talents').replaceChildren(...d.talentChips(state.level).map((c) => el('span', c.locked ? 'chip locked' : 'chip', c.text)));
}

function showQuest(quest) {
  state.quest = quest;
  const c = d.dailyCard(quest);
  $('daily-card').classList.toggle('done', c.done);
  setText($('daily-title'), c.title);
  setText($('daily-desc'), c.desc);
  setText($('daily-reward'), c.reward);
  setText($('daily-state'), c.state);
  setText($('daily-action'), c.action);
  $('daily-action').disabled = c.disabled;
}

function applyView(view) {
  if (!view || typeof view !== 'object') return;
  state.view = view;
  const t = d.viewTexts(view);
  showName(view.name);
  setText($('g-name'), t.name);
  setText($('home-name'), t.name);
  setText($('home-stage'), t.homeStage);
  setText($('home-streak'), t.homeStreak);
  setText($('home-copy'), t.homeCopy);
  setText($('g-stage'), t.stage);
  setText($('g-lv'), t.lv);
  setText($('g-age'), t.age);
  setText($('g-bond'), t.bond);
  setWidth($('g-mood'), t.mood);
  setWidth($('g-energy'), t.energy);
  setWidth($('g-exp'), t.exp);
  setText($('g-exp-t'), t.expText);
  setText($('g-streak'), t.streak);
  setText($('g-agent'), t.agent);
  setText($('g-acorns'), t.acorns);
  if (view.daily_quest) showQuest(view.daily_quest);
  state.level = Number(view.level) || 1;
  // Acorns and the worn outfit come with every view: the shop follows them without asking, and
  // draws them when it is next shown.
  if (state.shop) {
    state.shop = { ...state.shop, acorns: view.acorns ?? 0, worn: view.equipped ?? '' };
    state.worn = state.shop.worn;
    if (state.tab === 'shop') drawShop(state.shop);
    else state.stale.add('shop');
  }
  drawLevel();
}

async function loadGrowthDetail() {
  let g;
  try { g = await invoke('get_growth_detail'); } catch { return; }
  if (!changed('growth', g)) return;
  $('g-tok-today').textContent = d.tokenText(g.tokens_today, g.estimated_tokens_today);
  $('g-tok-total').textContent = d.tokenText(g.tokens_total, g.estimated_tokens_total);
  $('g-achi').replaceChildren(...(g.achievements ?? []).map((a) => (a.earned ? el('span', 'chip earned', a.label) : el('span', 'chip locked', `🔒 ${a.label}`))));
  const agents = g.agents ?? [];
  const box = $('g-agents');
  if (agents.length === 0) box.replaceChildren(el('div', 'muted', '还没有 agent 陪你干过活'));
  else box.replaceChildren(...agents.map((a) => {
    const row = el('div', 'arow');
    row.append(el('span', '', `🤖 ${a.name}`), el('span', 'muted', `${a.tasks} 次 · ${d.tokenText(a.tokens, a.estimated_tokens)} tok`));
    return row;
  }));
}

async function loadMemory() {
  let info;
  try { info = await invoke('get_memory_info'); } catch { return; }
  if (info?.unlock_level != null) state.memoryLevel = Number(info.unlock_level);
  drawLevel();
  $('g-memory').textContent = d.memoryText(Number(info?.count) || 0, state.level, state.memoryLevel, state.name);
}

async function loadGrowth() {
  await invoke('get_state').then(applyView, () => {});
  await loadGrowthDetail();
  await loadMemory();
}

async function pat(okText, failText, andThen) {
  try {
    applyView(await invoke('record_interaction', { kind: 'pat' }));
    loadStory();
    toast(okText);
  } catch {
    toast(failText);
  }
}
$('home-pat').addEventListener('click', () => pat(named('{name}舒服得眯起眼睛了'), '再摸一次试试'));
$('home-chat').addEventListener('click', () => { toast(named('回到桌面，右键{name}就能聊天')); closeLater(650); });
$('home-quest').addEventListener('click', () => document.querySelector('.tab[data-tab="growth"]').click());
$('daily-action').addEventListener('click', () => {
  const q = state.quest;
  if (!q || q.done) return;
  if (q.kind === 'pat') pat('今天的陪伴完成啦', '再试一次吧');
  else if (q.kind === 'chat') { toast(named('右键{name}，随便说一句～')); closeLater(700); }
});
$('g-rename').addEventListener('click', () => {
  const box = $('g-rename-box');
  box.hidden = !box.hidden;
  if (!box.hidden) {
    $('g-name-input').value = $('g-name').textContent;
    $('g-name-input').focus();
  }
});
async function rename() {
  try {
    applyView(await invoke('set_pet_name', { name: $('g-name-input').value.trim() }));
    loadProfile();
    $('g-rename-box').hidden = true;
    toast('改好名字啦');
  } catch {
    toast('改名失败');
  }
}
$('g-name-ok').addEventListener('click', rename);
$('g-name-input').addEventListener('keydown', (event) => { if (event.key === 'Enter') rename(); });

// Shop.
async function loadShop() {
  const view = await invoke('get_state').catch(() => ({}));
  const owned = await invoke('get_owned_outfits').catch(() => []);
  drawShop({ acorns: view?.acorns ?? 0, worn: view?.equipped ?? '', owned: Array.isArray(owned) ? owned : [] });
}
function drawShop(shop) {
  state.shop = shop;
  state.worn = shop.worn;
  if (!changed('shop', shop)) return;
  $('s-acorns').textContent = String(shop.acorns);
  const card = (c, button) => {
    const node = el('div', 'shop-item');
    node.append(el('div', 'si-emoji', c.emoji), el('div', 'si-name', c.name), button);
    return node;
  };
  $('shop-foods').replaceChildren(...d.foodCards().map((c) => {
    const button = el('button', 'si-btn', c.button);
    button.addEventListener('click', () => shopAction(async () => {
      await invoke('feed_pet', c.args);
      toast(`喂了${c.name}，它好开心～`);
    }));
    return card(c, button);
  }));
  $('shop-outfits').replaceChildren(...d.outfitCards(shop.owned, state.worn).map((c) => {
    const button = el('button', c.kind === 'buy' ? 'si-btn' : `si-btn ${c.kind}`, c.button);
    button.addEventListener('click', () => shopAction(async () => {
      if (c.kind === 'on') await invoke('equip_outfit', { id: '' });
      else if (c.kind === 'owned') await invoke('equip_outfit', { id: c.id });
      else {
        await invoke('buy_outfit', { id: c.id, cost: c.cost });
        await invoke('equip_outfit', { id: c.id });
        toast(`买了${c.name}，穿上啦～`);
      }
    }));
    return card(c, button);
  }));
}
async function shopAction(action) {
  try {
    await action();
  } catch {
    toast('橡果不够啦～');
  }
  loadShop();
}

// Settings.
function showPercents() {
  $('scale-v').textContent = d.percentLabel($('scale').value);
  $('opacity-v').textContent = d.percentLabel($('opacity').value);
}
function sendDisplay() {
  showPercents();
  const scale = Number($('scale').value);
  const opacity = Number($('opacity').value);
  const alwaysOnTop = $('aot').checked;
  Object.assign(state.ui, { scale, opacity, always_on_top: alwaysOnTop });
  invoke('set_ui_config', { scale, opacity, alwaysOnTop }).catch(() => {});
}
$('scale').addEventListener('input', sendDisplay);
$('opacity').addEventListener('input', sendDisplay);
$('aot').addEventListener('change', sendDisplay);
$('token-warn').addEventListener('change', () => {
  const value = d.tokenWarnValue($('token-warn').value);
  state.ui.token_warn = value;
  invoke('set_token_warn', { value }).catch(() => {});
});
$('think').addEventListener('change', () => invoke('set_think', { on: $('think').checked }).catch(() => {}));
$('autostart').addEventListener('change', () => invoke('set_autostart', { on: $('autostart').checked }).catch(() => {}));
$('toggle-pet').addEventListener('click', () => invoke('toggle_pet').catch(() => {}));
$('bring-pet-back').addEventListener('click', () => invoke('bring_pet_back').then(() => toast(named('{name}已经回到主屏右下角')), () => toast(named('暂时没找到{name}'))));
$('update-hint').textContent = d.updateHint(__QM_UPDATE_HOST_SET__);
$('check-update').addEventListener('click', async () => {
  toast('检查中…');
  try { toast(String(await invoke('check_update_now'))); } catch (error) { toast(d.updateError(error)); }
});

// The skins: the same choice as the settings menu's, made through the same road, so the pet
// window hears "skin-changed" and dresses itself.
async function loadSkins() {
  const rows = d.skinRows(await invoke('list_skins').catch(() => null));
  const box = $('skins');
  if (rows.length === 0) {
    box.replaceChildren(el('div', 'muted', '没找到皮肤'));
    return;
  }
  box.replaceChildren(...rows.map((skin) => {
    const row = el('div', skin.on ? 'opt on' : 'opt');
    row.dataset.id = skin.id;
    row.append(el('span', 'dot'), el('span', 'opt-label', skin.label));
    row.addEventListener('click', async () => {
      if (row.classList.contains('on')) return;
      try {
        await invoke('choose_skin', { skinId: skin.id });
        toast(`换上「${skin.label}」啦`);
      } catch {
        toast('换皮肤失败');
      }
      loadSkins();
    });
    return row;
  }));
}

// Why the endpoint last failed, or nothing; a read that fails shows nothing.
async function loadBrainStatus() {
  const line = d.brainFailureLine(await invoke('get_brain_status').catch(() => null));
  const node = $('brain-failure');
  node.textContent = line;
  node.hidden = line === '';
}

async function loadBrains() {
  loadBrainStatus();
  const list = await invoke('list_brain_options').catch(() => []);
  const box = $('brains');
  box.replaceChildren();
  if (!Array.isArray(list) || list.length === 0) {
    box.textContent = '暂无可用大脑';
    return;
  }
  for (const option of list) {
    const row = el('div', option.checked ? 'opt on' : 'opt');
    row.dataset.id = option.id;
    const label = el('span', 'opt-label', option.label);
    row.append(el('span', 'dot'), label);
    row.addEventListener('click', async () => {
      if (row.classList.contains('busy')) return;
      const local = option.id === 'brain-local';
      if (local) {
        row.classList.add('busy');
        label.textContent = '准备本地大脑…';
      }
      try {
        await invoke('choose_brain', { id: option.id });
        toast(local ? '本地大脑已自动连接' : '已切换大脑');
      } catch (error) {
        toast(d.brainError(error));
      }
      loadBrains();
    });
    box.append(row);
  }
}
$('refresh-brains').addEventListener('click', () => { toast('刷新中…'); loadBrains(); });
$('connect-agents').addEventListener('click', async () => {
  try { toast(d.connectAnswer(await invoke('connect_agents_cmd'))); } catch { toast('接入失败'); }
  loadAgents();
});

async function loadAgents() {
  const list = await invoke('list_agents').catch(() => []);
  const box = $('agents');
  if (!Array.isArray(list) || list.length === 0) {
    box.replaceChildren(el('div', 'muted', '还没有 agent 来敲过门'));
    return;
  }
  box.replaceChildren(...list.map((entry) => {
    const [name, approved] = entry;
    const row = el('div', 'arow');
    const button = el('button', 'small', approved ? '撤销' : '允许');
    button.addEventListener('click', () => invoke('set_agent_approval', { name, approved: !approved }).then(loadAgents, () => {}));
    row.append(el('span', '', d.agentMark(entry)), el('span', 'agent-name', name), button);
    return row;
  }));
}

// What a pet view may have changed beyond itself, by the tab that shows it. The tab showing is
// read again a moment after the view (views come in bursts); the others when they are opened.
const reloads = { story: () => loadStory(), growth: () => loadGrowthDetail(), shop: () => drawShop(state.shop) };
function reloadStale() {
  if (!state.stale.has(state.tab)) return;
  state.stale.delete(state.tab);
  reloads[state.tab]?.();
}

// Events, registered before any load finishes.
listen('pet-state', ({ payload }) => {
  state.stale.add('growth');
  if (d.changedBeyondTokens(state.view, payload)) {
    applyView(payload);
    state.stale.add('story');
  }
  if (state.refresh || !state.stale.has(state.tab)) return;
  state.refresh = setTimeout(() => {
    state.refresh = null;
    reloadStale();
  }, 800);
});
listen('agent-request', () => loadAgents());
listen('skin-changed', () => loadSkins());
listen('brain-options-changed', () => loadBrains().then(loadAgents));
listen('local-brain-progress', ({ payload }) => {
  const row = [...document.querySelectorAll('#brains .opt')].find((r) => r.dataset.id === 'brain-local');
  if (!row) return;
  row.classList.add('busy');
  row.querySelector('.opt-label').textContent = d.localBrainLabel(payload ?? {});
});

// Start-up. Each section fills in when its own answer arrives: a command that waits (get_think
// behind a chat reply holding the brain) must not keep the rest of the page empty.
invoke('get_ui_config').then((ui) => {
  Object.assign(state.ui, ui ?? {});
  $('scale').value = state.ui.scale;
  $('opacity').value = state.ui.opacity;
  $('aot').checked = state.ui.always_on_top !== false;
  $('token-warn').value = state.ui.token_warn ?? 500000;
  showPercents();
}, () => {});
invoke('get_think').then((on) => { $('think').checked = Boolean(on); }, () => {});
invoke('get_autostart').then((on) => { $('autostart').checked = Boolean(on); }, () => {});
loadStory();
loadProfile();
loadShop();
loadBrains();
loadSkins();
loadAgents();
loadGrowth();
drawLevel();
