// What the chat bar decides: which short lines the pet acts out itself, what it answers when the
// brain cannot be asked, and how long lines stay in the bubble. No DOM, no timers; chance comes
// from the random function the caller passes.

import { talentLevel, talentName } from '../shared/tables.js';
import { spinChoice } from './actions.js';
import { isEmotion, pick } from './view_reactions.js';

// Lines up to this many 16-bit code units may be talent commands.
export const TALENT_TEXT_MAX = 12;
export const NOT_LEARNED_MS = 3600;
export const EMPTY_SAY = '（它想了想，什么也没说）';
export const THINKING_LINE = '……';

// Commands: { action } plays a renderer action, { spin } the spin choice, { emotion } sets one,
// { peek } peeks at an edge, { walk: -1 | 1 } walks as the user ordered, { patrol } takes a walk.
// `fallback`: what a skin that cannot play the action shows instead, the nearest reflex or
// emotion it has; a row without one goes to the brain as an ordinary line on such a skin. `needs`:
// a walk or a peek needs a pet that walks (or peeks); on any other the line goes to the brain.
export const talentCommands = Object.freeze([
  { keys: ['转圈', '转个圈', '旋转', '转一转', '转身', '转转', '转一圈'], command: { spin: true }, fallback: { reflex: 'double_click' }, talent: 'spin' },
  { keys: ['挥手', '打招呼', '招呼', '挥爪', '招手'], command: { action: 'wave' }, fallback: { reflex: 'pat' }, talent: 'wave' },
  { keys: ['庆祝', '欢呼', '太棒', '好耶', '蹦一', '蹦个', '跳一', '跳个', '开心跳'], command: { action: 'celebrate' }, fallback: { reflex: 'double_click' }, talent: 'celebrate' },
  { keys: ['挠痒', '挠挠', '挠一', '抓痒'], command: { action: 'scratch' }, fallback: { reflex: 'pat' }, talent: 'scratch' },
  { keys: ['鼓腮', '腮帮', '塞满', '塞橡果', '鼓腮帮'], command: { action: 'cheek' }, fallback: { reflex: 'poke' }, talent: 'cheek' },
  { keys: ['哈欠', '懒腰', '好困', '打个哈欠'], command: { action: 'yawn' }, fallback: { emotion: 'sleepy', intensity: 0.8 }, talent: 'yawn' },
  { keys: ['橡果', '啃', '吃点'], command: { action: 'hug_leaf' }, talent: null },
  { keys: ['东张西望', '张望', '警觉', '看看四周'], command: { action: 'alert' }, fallback: { emotion: 'alert', intensity: 0.8 }, talent: 'alert' },
  { keys: ['思考', '想一想', '想想', '发呆'], command: { action: 'thinking' }, fallback: { emotion: 'thinking', intensity: 0.8 }, talent: 'thinking' },
  { keys: ['趴下', '趴着', '趴一', '休息一下'], command: { action: 'perch' }, talent: null },
  { keys: ['睡觉', '睡一', '晚安', '去睡', '睡吧'], command: { emotion: ['sleepy', 0.8] }, talent: null },
  { keys: ['醒醒', '起床', '醒一', '快醒'], command: { emotion: ['idle', 0.6] }, talent: null },
  { keys: ['躲猫猫', '躲起来', '藏起来', '偷看', '躲一'], command: { peek: true }, needs: 'peek', talent: 'peek' },
  { keys: ['往左走', '向左走', '去左边', '左边去'], command: { walk: -1 }, needs: 'walk', talent: 'walk' },
  { keys: ['往右走', '向右走', '去右边', '右边去'], command: { walk: 1 }, needs: 'walk', talent: 'walk' },
  { keys: ['散步', '走一走', '溜达', '走两步', '走走'], command: { patrol: true }, needs: 'walk', talent: 'walk' },
].map(Object.freeze));

const NAME_REPLIES = Symbol('name replies');

export const offlineReplies = Object.freeze([
  { keys: ['你好', '您好', 'hi', 'hello', '哈喽', '在吗', '在不在', '早', '早上好', '中午好', '下午好', '晚上好'], replies: ['嗨嗨~我在呢！', '你来啦，想我没有呀~', '嘿！正等着你呢~'], emotion: 'happy', action: null },
  { keys: ['名字', '叫什么', '你是谁', '你叫'], replies: NAME_REPLIES, emotion: 'happy', action: null },
  { keys: ['喜欢你', '爱你', '可爱', '好可爱', '乖', '么么', '亲亲', '抱抱', '摸摸'], replies: ['嘿嘿…你也超好的呀~', '被你夸得脸都红啦~', '我也最喜欢你啦！'], emotion: 'happy', action: null },
  { keys: ['在干嘛', '干什么', '干嘛呢', '忙吗', '怎么样', '还好吗', '好吗', '在做什么'], replies: ['蹲在这儿等你玩呀~', '刚打了个哈欠，现在精神啦！', '东张西望看看有没有人陪我~'], emotion: null, action: null },
  { keys: ['无聊', '没意思', '陪我', '一起玩', '玩游戏', '玩吗'], replies: ['好呀好呀！我给你转个圈~', '要我表演个节目吗？', '那我们玩会儿！'], emotion: 'excited', action: 'celebrate' },
  { keys: ['饿', '吃', '橡果', '吃饭', '零食', '美食'], replies: ['我最爱啃橡果啦，你饿不饿~', '一起吃点东西吧！'], emotion: null, action: 'hug_leaf' },
  { keys: ['困', '累', '睡', '晚安', '休息', '熬夜'], replies: ['有点困了…要不要一起眯一会儿~', '打个哈欠…你也早点休息呀'], emotion: 'sleepy', action: null },
  { keys: ['谢谢', '感谢', '多谢', '辛苦', '麻烦你'], replies: ['不客气啦~', '能帮到你我最开心啦！'], emotion: 'happy', action: null },
  { keys: ['再见', '拜拜', '走了', '下班', '先走', '88', 'bye'], replies: ['拜拜~记得回来找我玩！', '那我在这儿等你回来呀~'], emotion: null, action: null },
  { keys: ['会什么', '能做什么', '会做什么', '本领', '技能', '会啥'], replies: ['我会走、会跳、会转圈、会躲猫猫，还会陪你发呆~', '打招呼、鼓腮帮子、挠挠痒…可多啦！你打「转圈」「挥手」试试~'], emotion: 'happy', action: null },
  { keys: ['天气', '下雨', '冷', '热', '今天'], replies: ['不管什么天，有你在就暖暖的~', '窝在屏幕角落最舒服啦'], emotion: null, action: null },
  { keys: ['笨', '丑', '讨厌', '走开', '滚', '烦'], replies: ['呜…我会努力变可爱的…', '别不理我嘛~'], emotion: 'sad', action: null },
  { keys: ['哈哈', '嘻嘻', '开心', '高兴', '嘿嘿', '笑'], replies: ['嘿嘿，看你开心我也开心！', '一起笑一个~'], emotion: 'happy', action: null },
  { keys: ['加油', '努力', '上班', '工作', '累死'], replies: ['加油鸭！我在旁边给你打气~', '干完活咱们一起放松！'], emotion: 'excited', action: null },
].map(Object.freeze));

export const idleChatLines = Object.freeze([
  '嘿嘿~', '真的吗？我在听呢~', '嗯嗯，然后呢~', '陪着你真好呀~', '跟你聊天最开心啦~', '要不要摸摸我的头呀~', '我一直都在这儿哦~', '说给我听听嘛~',
]);

export const LOCAL_BRAIN_HINT = '这个问题超出离线小脑的能力啦。去「设置 → 大脑」免费下载本地大脑吧，装好会自动连接，断网可用、0 token 消耗～';
const QUESTION_MARKS = ['？', '?', '为什么', '怎么', '如何', '什么是', '能不能', '请问', '解释'];
const QUESTION_LENGTH = 20;
const DEFAULT_NAME = '你的小伙伴';

const firstMatch = (rows, text) => {
  const lower = text.toLowerCase();
  return rows.find((row) => row.keys.some((key) => lower.includes(key.toLowerCase()))) ?? null;
};

// A short line naming a trick: null when the line is not one (too long or no row matches), else
// what the page does: the row's command with its fallback and needs, or the not-learned answer
// when the level is too low.
export function talentCommandFor(text, { level, clipNames = [], random }) {
  if (text.length > TALENT_TEXT_MAX) return null;
  const row = firstMatch(talentCommands, text);
  if (!row) return null;
  if (row.talent !== null && talentLevel(row.talent) > level) {
    const line = `「${talentName(row.talent)}」我还没学会呢，等我长到 Lv.${talentLevel(row.talent)} 就会啦～`;
    return { say: [line, NOT_LEARNED_MS], emotion: ['thinking', 0.6] };
  }
  const extra = { ...(row.fallback ? { fallback: row.fallback } : {}), ...(row.needs ? { needs: row.needs } : {}) };
  if (row.command.spin) return { action: spinChoice(clipNames, random), ...extra };
  return { ...row.command, ...extra };
}

function nameReplies(view) {
  const trimmed = typeof view?.name === 'string' ? view.name.trim() : '';
  const name = trimmed === '' ? DEFAULT_NAME : trimmed;
  return [`我叫${name}呀，是你的桌面小伙伴！`, `${name}就是我啦～`];
}

// The page's own answer when the chat command fails: { line, emotion, action } (null for none).
export function offlineReply(text, { view, random }) {
  const row = firstMatch(offlineReplies, text);
  if (row) {
    const replies = row.replies === NAME_REPLIES ? nameReplies(view) : row.replies;
    return { line: pick(replies, random), emotion: row.emotion, action: row.action };
  }
  if (text.length > QUESTION_LENGTH || QUESTION_MARKS.some((mark) => text.includes(mark)))
    return { line: LOCAL_BRAIN_HINT, emotion: 'thinking', action: null };
  const line = pick(idleChatLines, random);
  return { line, emotion: random() < 0.4 ? 'happy' : null, action: null };
}

export const answerShowMs = (line) => Math.min(12000, 2600 + 110 * line.length);
export const offlineShowMs = (line) => Math.min(6000, 2600 + 110 * line.length);

// What the page does with the brain's reply: the line and how long it shows, the emotion when it
// is one of the seven, and the actions in order.
export function replyOutcome(reply) {
  const say = typeof reply?.say === 'string' ? reply.say.trim() : '';
  const line = say === '' ? EMPTY_SAY : say;
  const emotion = isEmotion(reply?.emotion) ? reply.emotion : null;
  const actions = Array.isArray(reply?.actions) ? reply.actions.filter((action) => typeof action === 'string') : [];
  return { line, ms: answerShowMs(line), emotion, actions };
}
