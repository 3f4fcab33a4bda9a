import assert from 'node:assert/strict';
import { test } from 'node:test';
import * as d from '../src/room/decide.js';

test('token numbers switch to k and M, and the last fifty below a million read 1.0M', () => {
  const cases = [[0, '0'], [999, '999'], [1000, '1.0k'], [1500, '1.5k'], [999949, '999.9k'], [999950, '1.0M'], [999999, '1.0M'], [1234567, '1.2M']];
  for (const [value, text] of cases) assert.equal(d.tokenNumber(value), text, `${value}`);
  assert.equal(d.tokenText(1500, 3), '≈1.5k');
  assert.equal(d.tokenText(1500, 0), '1.5k');
});

test('error texts lose everything up to the first colon and the blanks after it', () => {
  assert.equal(d.ownerSaveError(new Error('invalid profile:   名字太长')), '名字太长');
  assert.equal(d.ownerSaveError(new Error('nothing after:  ')), '资料保存失败');
  assert.equal(d.ownerSaveError('x'.repeat(50)), 'x'.repeat(36));
  assert.equal(d.updateError('update: a: b'), '更新失败：a: b');
  assert.equal(d.updateError('network:'), '更新失败，请稍后再试');
  assert.equal(d.updateError('y'.repeat(60)), `更新失败：${'y'.repeat(42)}`);
  assert.equal(d.brainError('z'.repeat(40)), `安装失败：${'z'.repeat(28)}`);
  assert.equal(d.connectAnswer('a'.repeat(22)), 'a'.repeat(22));
  assert.equal(d.connectAnswer('a'.repeat(23)), `${'a'.repeat(22)}…`);
});

test('the daily card for each quest kind and when done', () => {
  const quest = { kind: 'pat', title: '摸摸我', description: '轻轻一下', progress: 0, target: 1, done: false, reward: '+12 成长 · +8 🌰' };
  assert.deepEqual(d.dailyCard(quest), { done: false, title: '摸摸我', desc: '轻轻一下', reward: quest.reward, state: '0/1', disabled: false, action: '摸摸它' });
  assert.equal(d.dailyCard({ ...quest, kind: 'chat' }).action, '去说句话');
  const agent = d.dailyCard({ ...quest, kind: 'agent' });
  assert.equal(agent.action, '等 Agent 完工');
  assert.equal(agent.disabled, true);
  const done = d.dailyCard({ ...quest, progress: 1, done: true });
  assert.equal(done.title, '完成啦 · 摸摸我');
  assert.equal(done.state, '✓ 今日完成');
  assert.equal(done.action, '已领取');
  assert.equal(done.disabled, true);
  assert.equal(done.desc, '今天已经好好陪过彼此，剩下时间随心就好～');
});

test('at level 5 the next stop is level 6 with the talent, the stage and the memory in order', () => {
  const map = d.roadmap(5, 6);
  const six = map.rows.find((r) => r.level === 6);
  assert.equal(six.text, '🎓 鼓腮 · ⭐ 熟络阶段 · 🧠 记忆回忆');
  assert.equal(six.state, 'next');
  assert.equal(map.next, '下一站：Lv6（🎓 鼓腮、⭐ 熟络阶段、🧠 记忆回忆），还差 1 级');
  assert.deepEqual(map.rows.map((r) => r.level), [1, 2, 3, 4, 5, 6, 8, 10, 16, 31, 51]);
  assert.equal(map.rows.find((r) => r.level === 8).status, '🔒');
  assert.equal(map.rows.find((r) => r.level === 5).status, '✓ 已解锁');
  const full = d.roadmap(51, 6);
  assert.ok(full.rows.every((r) => r.state === 'done'));
  assert.equal(full.next, '🎊 全部解锁啦，你把我养满啦～');
});

test('talent chips, ages, stage names without emoji and the memory line', () => {
  assert.deepEqual(d.talentChips(5).slice(6, 8), [{ locked: false, text: '发呆思考' }, { locked: true, text: '鼓腮·Lv6' }]);
  assert.equal(d.ageText(0), '今天认识你～');
  assert.equal(d.ageText(-3), '今天认识你～');
  assert.equal(d.ageText(29), '和你在一起第 29 天');
  assert.equal(d.ageText(45), '和你在一起 1 个月零 15 天');
  assert.equal(d.ageText(400), '和你在一起 1 年多啦');
  assert.equal(d.stageWithoutEmoji('🥜 萌新'), '萌新');
  assert.equal(d.stageWithoutEmoji(''), '萌新');
  assert.equal(d.memoryText(3, 6, 6), 'Bibo记住了 3 件事，偶尔会主动跟你回忆起来～');
  assert.equal(d.memoryText(0, 7, 6), '记忆已解锁～等你多跟我聊聊、或让 agent 记点事，我就会记住啦。');
  assert.equal(d.memoryText(2, 5, 16), '已经记住了 2 件事；长到 Lv.16（黏人阶段）我就会主动跟你回忆咯。');
  assert.equal(d.memoryText(3, 6, 6, '小苔'), '小苔记住了 3 件事，偶尔会主动跟你回忆起来～');
});

test('texts that name the pet take its stored name, and "Bibo" while it has none', () => {
  const cases = [['小苔', '摸摸小苔'], ['  小苔 ', '摸摸小苔'], ['', '摸摸Bibo'], ['   ', '摸摸Bibo'], [undefined, '摸摸Bibo'], [42, '摸摸Bibo']];
  for (const [name, text] of cases) assert.equal(d.withName('摸摸{name}', name), text, JSON.stringify(name));
  assert.equal(d.withName('{name}的小屋，{name}在家', '小苔'), '小苔的小屋，小苔在家');
  assert.equal(d.viewTexts({ name: '小苔' }).name, '小苔');
  assert.equal(d.identityTexts({ pet_name: '小苔', owner_call: '阿明' }).owner, '小苔会叫你“阿明”');
  assert.equal(d.viewTexts({ bond: 12.4 }).bond, '12');
});

test('the update row says what the build does', () => {
  assert.equal(d.updateHint(true), '启动时和每 6 小时检查，装好后自动重启');
  assert.equal(d.updateHint(false), '这个版本没有设置更新服务器，不会自动检查更新');
});

test('shop cards: food arguments from the table, outfits bought, worn or taken off', () => {
  assert.deepEqual(d.foodCards()[0].args, { cost: 5, moodUp: 0.15, energyUp: 0.1, bondUp: 1, label: '🌰松果' });
  assert.equal(d.foodCards()[3].button, '喂 · 20🌰');
  const cards = d.outfitCards(['bow', 'straw'], 'bow');
  assert.deepEqual(cards.slice(0, 3).map((c) => [c.kind, c.button]), [['on', '脱下'], ['owned', '穿上'], ['buy', '买 · 35🌰']]);
  assert.equal(cards[2].cost, 35);
});

test('the brain failure line names the reason and is empty without a failure', () => {
  assert.equal(d.brainFailureLine({ endpoint_failure: '401 Unauthorized：密钥不对或没有权限' }),
    '⚠️ 端点上次没接通：401 Unauthorized：密钥不对或没有权限。这期间由离线小脑回答');
  for (const status of [{ endpoint_failure: null }, { endpoint_failure: '' }, {}, null, undefined, 'x'])
    assert.equal(d.brainFailureLine(status), '', JSON.stringify(status));
});

test('the local brain label, the token warning value, the identity texts and the agent mark', () => {
  assert.equal(d.localBrainLabel({ phase: '下载模型', percent: 0.426 }), '下载模型 43%');
  assert.deepEqual(['abc', '-5', '123456.7', ''].map(d.tokenWarnValue), [0, 0, 123456, 0]);
  const t = d.identityTexts({ pet_name: '', resident_id: 'BB-1', pet_age_days: 0, owner_name: '小明', owner_call: '', owner_birthday: '2000-01-02', owner_age: 26, stage: '🌱 熟络' });
  assert.equal(t.petName, 'Bibo');
  assert.equal(t.age, '出生第 1 天');
  assert.equal(t.owner, 'Bibo会叫你“小明”');
  assert.equal(t.ownerBirthday, '生日 2000-01-02，今年 26 岁');
  assert.equal(t.stage, '熟络');
  assert.equal(t.birthday, '未知');
  assert.equal(d.identityTexts({ pet_age_days: 9 }).age, '10 天');
  assert.deepEqual([[ 'a', true, false ], [ 'b', false, true ], [ 'c', false, false ]].map(d.agentMark), ['✅', '⛔', '⏳']);
});

test('the skin rows: built-in pets by name, folder skins by folder, the chosen one marked', () => {
  assert.deepEqual(d.skinRows({ ids: ['dog', 'jelly', 'dev-penguin', '苔藓'], selected: 'jelly' }), [
    { id: 'dog', label: '🐶 小狗', on: false },
    { id: 'jelly', label: '🫧 果冻', on: true },
    { id: 'dev-penguin', label: '🐧 企鹅', on: false },
    { id: '苔藓', label: '苔藓', on: false },
  ]);
  for (const answer of [null, {}, { ids: 'dog' }]) assert.deepEqual(d.skinRows(answer), [], JSON.stringify(answer));
  // The clip pet, offered first when its clips are installed, and marked while it shows.
  assert.deepEqual(d.skinRows({ ids: ['clips', 'dog'], selected: 'clips' }), [
    { id: 'clips', label: '🐿️ Bibo（动画）', on: true },
    { id: 'dog', label: '🐶 小狗', on: false },
  ]);
  assert.deepEqual(d.skinRows({ ids: ['dog', 7], selected: 'dog' }), [{ id: 'dog', label: '🐶 小狗', on: true }]);
});

test('a typed birthday is taken in the forms people type it, and anything else goes as typed', () => {
  const cases = [
    ['1995-06-18', '1995-06-18'],
    ['1995-6-8', '1995-06-08'],
    [' 1995/06/18 ', '1995-06-18'],
    ['1995.6.18', '1995-06-18'],
    ['1995 6 18', '1995-06-18'],
    ['19950618', '1995-06-18'],
    ['1995年6月18日', '1995-06-18'],
    ['１９９５－０６－１８', '1995-06-18'],
    ['１９９５年６月１８日', '1995-06-18'],
    ['', ''],
    ['06/18/1995', '06/18/1995'],
    ['1995-13-01', '1995-13-01'],
    ['明年', '明年'],
  ];
  for (const [typed, sent] of cases) assert.equal(d.birthdayValue(typed), sent, typed);
});

test('a view whose only change is the token count changes nothing the room draws from it; any other change may', () => {
  const view = { mood: 0.6, energy: 0.4, level: 5, streak: 3, agent_tasks: 2, tokens_today: 10, name: '豆豆', daily_quest: { done: false } };
  const cases = [
    ['no view before it', null, view, true],
    ['the same view', view, { ...view }, false],
    ['more tokens', view, { ...view, tokens_today: 11 }, false],
    ['the life tick moved the mood', view, { ...view, tokens_today: 11, mood: 0.59 }, true],
    ['a level up', view, { ...view, level: 6 }, true],
    ['a finished task', view, { ...view, agent_tasks: 3 }, true],
    ['a new name', view, { ...view, name: '阿豆' }, true],
    ['an achievement unlocked', view, { ...view, new_achievements: ['老朋友'] }, true],
    ['the last agent named for the first time', view, { ...view, last_agent: 'codex' }, true],
    ['the quest done', view, { ...view, daily_quest: { done: true } }, true],
  ];
  for (const [what, before, after, expected] of cases) assert.equal(d.changedBeyondTokens(before, after), expected, what);
});
