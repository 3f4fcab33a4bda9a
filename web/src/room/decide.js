// What the room page shows, worked out from the native answers. No DOM, no calls.
import { foodTable, outfitTable, stageTable, talentTable } from '../shared/tables.js';

export const percentLabel = (value) => `${Math.round(Number(value) * 100)}%`;

export function tokenNumber(value) {
  const n = Number(value) || 0;
  // Rounding to one decimal can carry 999,950 up to a full thousand thousands: name it in M.
  if (n >= 999950) return `${(n / 1000000).toFixed(1)}M`;
  if (n >= 1000) return `${(n / 1000).toFixed(1)}k`;
  return String(n);
}

// The error text without its leading part up to the first colon and the blanks after it.
export function shortError(error, length) {
  const text = String(error?.message ?? error ?? '');
  const colon = text.indexOf(':');
  const rest = (colon >= 0 ? text.slice(colon + 1) : text).replace(/^\s+/, '');
  return rest.slice(0, length);
}

export const ownerSaveError = (error) => shortError(error, 36) || '资料保存失败';
export function updateError(error) {
  const rest = shortError(error, 42);
  return rest ? `更新失败：${rest}` : '更新失败，请稍后再试';
}
export const brainError = (error) => `安装失败：${String(error?.message ?? error ?? '').slice(0, 28)}`;
export const connectAnswer = (text) => {
  const s = String(text ?? '');
  return s.length > 22 ? `${s.slice(0, 22)}…` : s;
};
export const localBrainLabel = ({ phase, percent }) => `${phase} ${Math.round(Number(percent) * 100)}%`;
// The brain section's warning: why the endpoint in use last failed, until a chat through it works.
export const brainFailureLine = (status) => {
  const why = status?.endpoint_failure;
  return typeof why === 'string' && why !== '' ? `⚠️ 端点上次没接通：${why}。这期间由离线小脑回答` : '';
};

export function stageWithoutEmoji(stage) {
  const s = stage || '萌新';
  const at = s.search(/[\u4e00-\u9fa5A-Za-z0-9]/);
  return at < 0 ? '' : s.slice(at);
}

export function ageText(days) {
  const d = Number(days) || 0;
  if (d <= 0) return '今天认识你～';
  if (d < 30) return `和你在一起第 ${d} 天`;
  if (d < 365) return `和你在一起 ${Math.floor(d / 30)} 个月零 ${d % 30} 天`;
  return `和你在一起 ${Math.floor(d / 365)} 年多啦`;
}

const clampPercent = (v) => Math.round(Math.min(Math.max(Number(v) || 0, 0), 1) * 100);

export function viewTexts(view) {
  const quest = view.daily_quest;
  const expNext = Number(view.exp_next) || 0;
  return {
    name: petName(view.name),
    homeStage: stageWithoutEmoji(view.stage),
    homeStreak: `连续陪伴 ${view.streak ?? 0} 天`,
    homeCopy: quest?.done ? '今天已经好好见过面了，剩下时间就一起放松吧。' : `今天的小约定是“${quest ? quest.title : '和我说句话'}”。`,
    stage: view.stage || '🥜 萌新',
    lv: `Lv ${view.level ?? 1}`,
    age: ageText(view.age_days),
    // The tile's label already carries the heart.
    bond: String(Math.round(Number(view.bond) || 0)),
    mood: `${clampPercent(view.mood)}%`,
    energy: `${clampPercent(view.energy)}%`,
    exp: `${expNext === 0 ? 0 : Math.round(Math.min(Math.max((Number(view.exp) || 0) / expNext * 100, 0), 100))}%`,
    expText: `${view.exp ?? 0}/${view.exp_next ?? 0}`,
    streak: `${view.streak ?? 0} 天`,
    agent: `${view.agent_tasks ?? 0} 次`,
    acorns: String(view.acorns ?? 0),
  };
}

// Whether a pet view differs from the view before it in more than its token count. Agents report
// their tokens every few seconds, and the room shows no token count of the view's own (the growth
// tab reads them with the growth detail), nor does a token count ever add a story line; any other
// change (a level, a streak, a task, a name, an achievement, the life tick's mood) may show. Without
// a view before it, it does.
export function changedBeyondTokens(before, view) {
  if (!before || typeof before !== 'object') return true;
  const keys = new Set([...Object.keys(before), ...Object.keys(view ?? {})]);
  keys.delete('tokens_today');
  return [...keys].some((key) => JSON.stringify(before[key]) !== JSON.stringify(view?.[key]));
}

export function dailyCard(quest) {
  const done = Boolean(quest.done);
  return {
    done,
    title: done ? `完成啦 · ${quest.title}` : quest.title,
    desc: done ? "今天已经好好陪过彼此，剩下时间随心就好～" : quest.description,
    reward: quest.reward,
    state: done ? '✓ 今日完成' : `${quest.progress}/${quest.target}`,
    disabled: done || quest.kind === 'agent',
    action: done ? '已领取' : quest.kind === 'pat' ? '摸摸它' : quest.kind === 'chat' ? '去说句话' : '等 Agent 完工',
  };
}

export function roadmap(level, memoryLevel) {
  const labels = new Map();
  const add = (lv, label) => {
    if (!labels.has(lv)) labels.set(lv, []);
    labels.get(lv).push(label);
  };
  for (const t of talentTable) add(t.level, `🎓 ${t.name}`);
  for (const s of stageTable) add(s.level, `⭐ ${s.name}阶段`);
  add(memoryLevel, '🧠 记忆回忆');
  const levels = [...labels.keys()].sort((a, b) => a - b);
  const next = levels.find((lv) => lv > level);
  const rows = levels.map((lv) => {
    const state = lv <= level ? 'done' : lv === next ? 'next' : 'locked';
    return { level: lv, state, text: labels.get(lv).join(' · '), status: { done: '✓ 已解锁', next: '下一站', locked: '🔒' }[state] };
  });
  const nextText = next === undefined
    ? '🎊 全部解锁啦，你把我养满啦～'
    : `下一站：Lv${next}（${labels.get(next).join('、')}），还差 ${next - level} 级`;
  return { rows, next: nextText };
}

export const talentChips = (level) => talentTable.map((t) => (level >= t.level
  ? { locked: false, text: t.name }
  : { locked: true, text: `${t.name}·Lv${t.level}` }));

// The pet's stored name as the room shows it: "Bibo" until it has one.
export const petName = (name) => (typeof name === 'string' && name.trim() !== '' ? name.trim() : DEFAULT_NAME);
export const DEFAULT_NAME = 'Bibo';
// A room text that names the pet: "{name}" stands where the name goes.
export const withName = (template, name) => template.replaceAll('{name}', petName(name));

export function memoryText(count, level, unlockLevel, name = DEFAULT_NAME) {
  if (level >= unlockLevel) {
    return count > 0 ? `${petName(name)}记住了 ${count} 件事，偶尔会主动跟你回忆起来～` : '记忆已解锁～等你多跟我聊聊、或让 agent 记点事，我就会记住啦。';
  }
  return `已经记住了 ${count} 件事；长到 Lv.${unlockLevel}（黏人阶段）我就会主动跟你回忆咯。`;
}

export const tokenText = (tokens, estimated) => `${Number(estimated) > 0 ? '≈' : ''}${tokenNumber(tokens)}`;

export const storyDate = (ts) => {
  const d = new Date(Number(ts));
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}.${two(d.getMonth() + 1)}.${two(d.getDate())}`;
};

export function identityTexts(p) {
  const call = p.owner_call || p.owner_name;
  let birthday = '补充资料后，我会记得你的生日。';
  if (p.owner_birthday) birthday = `生日 ${p.owner_birthday}${p.owner_age != null ? `，今年 ${p.owner_age} 岁` : ''}`;
  return {
    petName: petName(p.pet_name),
    number: p.resident_id ?? '',
    birthday: p.pet_birthday || '未知',
    age: Number(p.pet_age_days) === 0 ? '出生第 1 天' : `${Number(p.pet_age_days) + 1} 天`,
    personality: p.personality || '温柔好奇',
    stage: stageWithoutEmoji(p.stage),
    owner: call ? `${petName(p.pet_name)}会叫你“${call}”` : '还不知道怎么称呼你',
    ownerBirthday: birthday,
    privacy: p.privacy_note ?? '',
  };
}

export const foodCards = () => foodTable.map((f) => ({
  emoji: f.emoji, name: f.name, button: `喂 · ${f.price}🌰`,
  args: { cost: f.price, moodUp: f.mood, energyUp: f.energy, bondUp: f.bond, label: `${f.emoji}${f.name}` },
}));

export const outfitCards = (owned, worn) => outfitTable.map((o) => {
  if (owned.includes(o.id) && worn === o.id) return { emoji: o.emoji, name: o.name, id: o.id, button: '脱下', kind: 'on' };
  if (owned.includes(o.id)) return { emoji: o.emoji, name: o.name, id: o.id, button: '穿上', kind: 'owned' };
  return { emoji: o.emoji, name: o.name, id: o.id, button: `买 · ${o.price}🌰`, kind: 'buy', cost: o.price };
});

export const agentMark = ([, approved, denied]) => (approved ? '✅' : denied ? '⛔' : '⏳');
export const tokenWarnValue = (input) => Math.max(0, Math.floor(Number(input) || 0));

// The update row's hint: what this build does about updates.
export const updateHint = (hasUpdateHost) => (hasUpdateHost
  ? '启动时和每 6 小时检查，装好后自动重启'
  : '这个版本没有设置更新服务器，不会自动检查更新');

// A skin's name in the room: the clip pet and the built-in pets by what they are, a folder skin by
// its folder.
const BUILTIN_SKINS = { clips: '🐿️ Bibo（动画）', dog: '🐶 小狗', jelly: '🫧 果冻', 'dev-penguin': '🐧 企鹅' };
export const skinLabel = (id) => (Object.hasOwn(BUILTIN_SKINS, id) ? BUILTIN_SKINS[id] : id);

// The answer of list_skins as rows: { id, label, on }; nothing usable gives no rows.
export function skinRows(answer) {
  const ids = Array.isArray(answer?.ids) ? answer.ids.filter((id) => typeof id === 'string') : [];
  return ids.map((id) => ({ id, label: skinLabel(id), on: id === answer.selected }));
}

// The birthday as typed: year, month and day in that order, apart by "-", "/", "." or blanks, or
// written 1995年6月18日 or 19950618, full-width digits too; sent as YYYY-MM-DD. Anything else goes
// as typed (trimmed), for the program to refuse with its own message.
export function birthdayValue(typed) {
  const text = String(typed ?? '').trim().replace(/[０-９]/g, (digit) => String(digit.charCodeAt(0) - 0xff10));
  const parts = text.match(/^(\d{4})\s*(?:[-/.\s年－／．]\s*(\d{1,2})\s*[-/.\s月－／．]\s*(\d{1,2})\s*日?|(\d{2})(\d{2}))$/);
  if (!parts) return text;
  const [year, month, day] = parts[2] !== undefined ? [parts[1], parts[2], parts[3]] : [parts[1], parts[4], parts[5]];
  return `${year}-${month.padStart(2, '0')}-${day.padStart(2, '0')}`;
}
