import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  EMPTY_SAY, LOCAL_BRAIN_HINT, idleChatLines, offlineReply, offlineShowMs, replyOutcome, talentCommandFor, talentCommands,
} from '../src/pet/chat_rules.js';

const always = (value) => () => value;

const SPIN = { reflex: 'double_click' };

test('short lines naming a trick are acted out, checked against the level', () => {
  const cases = [
    // text, level, clips, random, outcome
    ['转个圈', 1, [], 0.9, { action: 'spin', fallback: SPIN }],
    ['转个圈', 1, ['idle', 'spin2'], 0.2, { action: 'spin2', fallback: SPIN }],
    ['转个圈', 1, ['idle', 'spin2'], 0.7, { action: 'spin', fallback: SPIN }],
    ['你能转个圈给我看看吗', 1, [], 0.9, { action: 'spin', fallback: SPIN }],
    ['鼓腮', 5, [], 0.5, { say: ['「鼓腮」我还没学会呢，等我长到 Lv.6 就会啦～', 3600], emotion: ['thinking', 0.6] }],
    ['鼓腮', 6, [], 0.5, { action: 'cheek', fallback: { reflex: 'poke' } }],
    ['躲猫猫吧', 7, [], 0.5, { say: ['「躲猫猫」我还没学会呢，等我长到 Lv.8 就会啦～', 3600], emotion: ['thinking', 0.6] }],
    ['躲猫猫吧', 8, [], 0.5, { peek: true, needs: 'peek' }],
    ['往左走', 1, [], 0.5, { walk: -1, needs: 'walk' }],
    ['去右边', 1, [], 0.5, { walk: 1, needs: 'walk' }],
    ['出去溜达', 1, [], 0.5, { patrol: true, needs: 'walk' }],
    ['趴下', 1, [], 0.5, { action: 'perch' }],
    ['晚安啦', 1, [], 0.5, { emotion: ['sleepy', 0.8] }],
    ['快醒醒', 1, [], 0.5, { emotion: ['idle', 0.6] }],
    ['啃橡果', 1, [], 0.5, { action: 'hug_leaf' }],
    // Row 1's 转转 comes before row 16's 走走.
    ['转转走走', 1, [], 0.9, { action: 'spin', fallback: SPIN }],
    ['你好', 1, [], 0.5, null],
    ['你能不能转圈给我大家看看呀', 1, [], 0.5, null],
  ];
  for (const [text, level, clipNames, draw, outcome] of cases)
    assert.deepEqual(talentCommandFor(text, { level, clipNames, random: always(draw) }), outcome, text);
  assert.equal('你能不能转圈给我大家看看呀'.length, 13);
  assert.equal(talentCommands.length, 16);
});

test('offline replies answer by keyword, then questions get the local-brain hint, then idle talk', () => {
  const cases = [
    // text, view, random, outcome
    ['为什么天是蓝的', null, 0, { line: LOCAL_BRAIN_HINT, emotion: 'thinking', action: null }],
    ['这是一句很长很长很长很长很长很长很长的话没有问号', null, 0, { line: LOCAL_BRAIN_HINT, emotion: 'thinking', action: null }],
    ['今天好累', null, 0, { line: '有点困了…要不要一起眯一会儿~', emotion: 'sleepy', action: null }],
    ['HELLO', null, 0.99, { line: '嘿！正等着你呢~', emotion: 'happy', action: null }],
    ['好无聊', null, 0, { line: '好呀好呀！我给你转个圈~', emotion: 'excited', action: 'celebrate' }],
    ['你叫什么', { name: '  ' }, 0, { line: '我叫你的小伙伴呀，是你的桌面小伙伴！', emotion: 'happy', action: null }],
    ['你叫什么', null, 0.9, { line: '你的小伙伴就是我啦～', emotion: 'happy', action: null }],
    ['你叫什么', { name: ' 团子 ' }, 0.9, { line: '团子就是我啦～', emotion: 'happy', action: null }],
    ['嗯', null, 0.3, { line: idleChatLines[2], emotion: 'happy', action: null }],
  ];
  for (const [text, view, draw, outcome] of cases)
    assert.deepEqual(offlineReply(text, { view, random: always(draw) }), outcome, text);

  const draws = [0.99, 0.4];
  assert.deepEqual(offlineReply('嗯', { view: null, random: () => draws.shift() }), { line: idleChatLines[7], emotion: null, action: null });
  assert.equal(offlineShowMs(LOCAL_BRAIN_HINT), 6000);
});

test('the brain reply: trimmed say or the empty line, its duration, the seven emotions, string actions', () => {
  assert.deepEqual(replyOutcome({ say: '  ', emotion: 'happy', actions: ['wave', 3, 'spin'] }), { line: EMPTY_SAY, ms: 3920, emotion: 'happy', actions: ['wave', 'spin'] });
  assert.deepEqual(replyOutcome({}), { line: EMPTY_SAY, ms: 3920, emotion: null, actions: [] });
  assert.deepEqual(replyOutcome({ say: ' 你好 ', emotion: 'Happy' }), { line: '你好', ms: 2820, emotion: null, actions: [] });
  assert.equal(replyOutcome({ say: 'x'.repeat(200) }).ms, 12000);
});
