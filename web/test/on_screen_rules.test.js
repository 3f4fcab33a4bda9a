import assert from 'node:assert/strict';
import { test } from 'node:test';
import { seeded } from './fakes.js';

import {
  BASE_BOX,
  characterBox,
  cutMemory,
  idleTalkCandidates,
  idleTalkLine,
  keepOnScreenTarget,
  makeWayStep,
  makeWayZone,
  overlaps,
  physicalBox,
  recallContext,
  recallLine,
  shouldRecall,
  stepAsideX,
  visibleFraction,
  walkBackTarget,
  watchdogTick,
} from '../src/pet/on_screen_rules.js';

const monitor = (x, y, width, height, scaleFactor = 1) => ({ position: { x, y }, size: { width, height }, scaleFactor });
const primary = monitor(0, 0, 1920, 1080);
// The render host's rectangle at display scale 1.8: the page scaled from its top-left corner.
const host18 = { left: 0, top: 58 * 1.8, width: 360 * 1.8, height: 140 * 1.8 };

test('the character box follows the render host, and is the plain box at display scale 1', () => {
  assert.deepEqual(characterBox({ left: 0, top: 58, width: 360, height: 140 }), BASE_BOX);
  assert.deepEqual(characterBox(null), BASE_BOX);
  const scaled = characterBox(host18);
  for (const side of ['left', 'right', 'top', 'bottom']) assert.ok(Math.abs(scaled[side] - BASE_BOX[side] * 1.8) < 1e-9, side);
});

test('keepOnScreen clamps the window so the body stays on its monitor', () => {
  const cases = [
    { name: 'inside: no move', screen: primary, at: { x: 100, y: 100 }, want: null },
    { name: 'far left', screen: primary, at: { x: -500, y: 100 }, want: { x: -120, y: 100 } },
    { name: 'below and right', screen: primary, at: { x: 1800, y: 2000 }, want: { x: 1680, y: 910 } },
    { name: 'flush right is allowed', screen: primary, at: { x: 1680, y: 100 }, want: null },
    { name: 'second monitor right of the primary', screen: monitor(1920, 0, 2560, 1440), at: { x: 4400, y: 100 }, want: { x: 4240, y: 100 } },
    { name: 'monitor left of the primary', screen: monitor(-1920, 0, 1920, 1080), at: { x: -2100, y: 50 }, want: { x: -2040, y: 50 } },
    { name: 'monitor above the primary', screen: monitor(0, -1080, 1920, 1080), at: { x: 100, y: -1200 }, want: { x: 100, y: -1125 } },
    { name: 'scale factor 2', screen: monitor(0, 0, 3840, 2160, 2), at: { x: 3700, y: 2100 }, want: { x: 3360, y: 1820 } },
    { name: 'display scale 1.8: body 432 px from the window edge', screen: primary, at: { x: 1600, y: 900 }, host: host18, want: { x: 1488, y: 774 } },
    { name: 'display scale 1.8 on the left', screen: primary, at: { x: -300, y: 100 }, host: host18, want: { x: -216, y: 100 } },
    { name: 'monitor narrower than the body', screen: monitor(0, 0, 100, 100), at: { x: 500, y: 500 }, want: { x: -120, y: -45 } },
  ];
  for (const { name, screen, at, host, want } of cases)
    assert.deepEqual(keepOnScreenTarget(at, screen, characterBox(host), screen.scaleFactor), want, name);
});

test('a walk back brings the body 40 scaled pixels inside the edges it crossed', () => {
  const cases = [
    { name: 'flush right moves 40 inward', screen: primary, at: { x: 1680, y: 100 }, want: { x: 1640, y: 100, dx: -40, dy: 0 } },
    { name: 'flush right at scale factor 2 moves 80 inward', screen: monitor(0, 0, 3840, 2160, 2), at: { x: 3360, y: 100 }, want: { x: 3280, y: 100, dx: -80, dy: 0 } },
    { name: 'off the left and the top', screen: primary, at: { x: -300, y: -100 }, want: { x: -80, y: -5, dx: 220, dy: 95 } },
    { name: 'on a monitor above the primary', screen: monitor(0, -1080, 1920, 1080), at: { x: 100, y: 0 }, want: { x: 100, y: -210, dx: 0, dy: -210 } },
    { name: 'display scale 1.8, flush right', screen: primary, at: { x: 1488, y: 100 }, host: host18, want: { x: 1448, y: 100, dx: -40, dy: 0 } },
    { name: 'well inside', screen: primary, at: { x: 500, y: 300 }, want: null },
  ];
  for (const { name, screen, at, host, want } of cases)
    assert.deepEqual(walkBackTarget(at, screen, characterBox(host), screen.scaleFactor), want, name);
});

test('the visible fraction is the share of the body on the monitor', () => {
  const box = (x, y, host) => physicalBox({ x, y }, characterBox(host), 1);
  assert.equal(visibleFraction(box(100, 100), primary), 1);
  assert.equal(visibleFraction(box(1740, 100), primary), 0.5);
  assert.equal(visibleFraction(box(2000, 100), primary), 0);
  // At display scale 1.8 a window at 1600 leaves most of the body off the screen.
  assert.ok(visibleFraction(box(1600, 100, host18), primary) < 0.5);
  assert.equal(visibleFraction({ left: 5, right: 5, top: 0, bottom: 10 }, primary), 1);
});

test('the watchdog walks back on the second tick after the one that noticed, never while paused', () => {
  const run = (ticks) => {
    let since = null;
    return ticks.map(({ now, fraction = 0, paused = false }) => {
      const tick = watchdogTick({ since, paused, fraction, now });
      since = tick.since;
      return tick.walkBack;
    });
  };
  assert.deepEqual(run([{ now: 0 }, { now: 4000 }, { now: 8000 }]), [false, false, true]);
  assert.deepEqual(run([{ now: 1000 }, { now: 5000 }, { now: 9000, fraction: 0.5 }, { now: 13000 }, { now: 17000 }]), [false, false, false, false, false]);
  // Dragged, peeking or perched: every paused tick starts the count again.
  assert.deepEqual(run([{ now: 0 }, { now: 4000, paused: true }, { now: 8000 }, { now: 12000, paused: true }, { now: 16000 }]), [false, false, false, false, false]);
});

test('rectangles that only share an edge do not overlap', () => {
  const a = { left: 0, right: 10, top: 0, bottom: 10 };
  assert.equal(overlaps(a, { left: 10, right: 20, top: 0, bottom: 10 }), false);
  assert.equal(overlaps(a, { left: 0, right: 10, top: 10, bottom: 20 }), false);
  assert.equal(overlaps(a, { left: 9.5, right: 20, top: 9.5, bottom: 20 }), true);
});

test('the pet makes way after two covering checks in a row, not after one', () => {
  const zone = makeWayZone({ x: 100, y: 100 }, { width: 360, height: 250 });
  const covering = { x: 0, y: 0, w: 1000, h: 800, owner: 'Editor' };
  // Touches the zone's right part but not with its core.
  const edgeOnly = { x: 340, y: 0, w: 400, h: 800, owner: 'Editor' };
  const run = (fronts, sf = 1) => {
    let counter = 0;
    return fronts.map((front) => {
      const step = makeWayStep({ madeWay: false, counter, zone, front, sf, waveDue: false });
      counter = step.counter;
      return step.kind;
    });
  };
  assert.deepEqual(run([covering, covering]), ['count', 'stepAside']);
  assert.deepEqual(run([covering, null, covering, edgeOnly, covering]), ['count', 'reset', 'count', 'reset', 'count']);
  // Points become physical pixels: half of the covering window at scale factor 2 is in the same place.
  assert.deepEqual(run([{ x: 0, y: 0, w: 500, h: 400 }, { x: 0, y: 0, w: 500, h: 400 }], 2), ['count', 'stepAside']);
  const aside = (front, waveDue = false) => makeWayStep({ madeWay: true, counter: 0, zone, front, sf: 1, waveDue }).kind;
  assert.equal(aside(null), 'end');
  assert.equal(aside({ x: 1000, y: 0, w: 500, h: 500 }), 'end');
  assert.equal(aside(edgeOnly), 'stay');
  assert.equal(aside(covering, true), 'wave');
});

test('stepping aside goes to the edge on the side of the window centre', () => {
  const size = { width: 360, height: 250 };
  const cases = [
    { at: { x: 100, y: 0 }, screen: primary, want: -94 },
    { at: { x: 1200, y: 0 }, screen: primary, want: 1654 },
    { at: { x: -1500, y: 0 }, screen: monitor(-1920, 0, 1920, 1080), want: -1920 - 94 },
    { at: { x: -1000, y: 0 }, screen: monitor(-1920, 0, 1920, 1080), want: -266 },
    { at: { x: 780, y: 0 }, screen: primary, want: -94 },
  ];
  for (const { at, screen, want } of cases) assert.equal(stepAsideX(at, size, screen), want, JSON.stringify(at));
});

const sequence = (...values) => () => values.shift();
const calm = { chatBusy: false, dragging: false, walking: false, madeWay: false, chatOpen: false, now: 1000, expressionHold: 0, agentWindow: 0 };
const talkAt = (level, view, extra = {}) => ({ ...calm, level, view: { name: 'Bibo', ...view }, ...extra });

test('idle talk speaks with the probability of its level', () => {
  for (const [level, p] of [[1, 0.12], [5, 0.12], [6, 0.24], [16, 0.38], [31, 0.5], [51, 0.65], [80, 0.65]]) {
    assert.notEqual(idleTalkLine(talkAt(level, { bond: 40 }), sequence(p - 0.001, 0)), null, `level ${level} below ${p}`);
    assert.equal(idleTalkLine(talkAt(level, { bond: 40 }), sequence(p, 0)), null, `level ${level} at ${p}`);
  }
  const count = (view) => {
    const random = seeded(7);
    let spoken = 0;
    for (let i = 0; i < 5000; i += 1) if (idleTalkLine(talkAt(3, view), random)) spoken += 1;
    return spoken / 5000;
  };
  assert.equal(count({ bond: 20 }), 0);
  const share = count({ bond: 35 });
  assert.ok(share > 0.1 && share < 0.14, String(share));
});

test('idle talk stays quiet while the pet is busy or owned by someone else', () => {
  const cases = [
    { view: null },
    { chatBusy: true },
    { dragging: true },
    { walking: true },
    { madeWay: true },
    { chatOpen: true },
    { expressionHold: 1001 },
    { agentWindow: 5000 },
  ];
  for (const extra of cases) {
    assert.equal(idleTalkLine(talkAt(60, { bond: 200 }, extra), () => 0), null, JSON.stringify(extra));
  }
});

test('idle talk draws from the lines that fit the pet view', () => {
  // "Bibo" sums to 380: the interjection "呼噜噜".
  const full = { name: 'Bibo', age_days: 12, streak: 4, agent_tasks: 7, last_agent: 'Claude Code', bond: 150 };
  assert.deepEqual(idleTalkCandidates(full, 51), [
    '我们都认识 12 天啦，时间过得好快呀～',
    '连着 4 天见到你，我都习惯有你在身边啦。',
    '陪你干了 7 个活咯，咱俩越来越默契了～',
    '呼噜噜，Claude Code 又来干活啦？你俩老搭子了哈。',
    '跟你处久了，我好像越来越懂你在想啥了呢。',
    '老朋友不用一直说话，我趴这儿陪你就很安心。',
    '呼噜噜…就是突然想跟你说会儿话嘛。',
  ]);
  const fresh = { name: 'Bibo', age_days: 0, streak: 2, agent_tasks: 4, bond: 119 };
  assert.deepEqual(idleTalkCandidates(fresh, 5), ['呼噜噜…就是突然想跟你说会儿话嘛。']);
  for (const [level, line] of [[31, '挚友的默契就是——你忙你的，我一直都在。'], [16, '我现在有点黏你了，路过也想跟你打个招呼～'], [6, '我们越来越熟啦，我可以偶尔来找你玩吗？']])
    assert.equal(idleTalkCandidates(fresh, level)[0], line);
  // The second draw picks uniformly: 0.99 is the last line, 0 the first.
  assert.equal(idleTalkLine(talkAt(51, full), sequence(0, 0.99)), '呼噜噜…就是突然想跟你说会儿话嘛。');
  assert.equal(idleTalkLine(talkAt(51, full), sequence(0, 0)), '我们都认识 12 天啦，时间过得好快呀～');
});

test('memory recall asks from level 6 with probability 0.35, and not while busy', () => {
  const at = (level, extra = {}) => ({ ...calm, level, view: {}, ...extra });
  assert.equal(shouldRecall(at(6), () => 0.65), true);
  assert.equal(shouldRecall(at(6), () => 0.6499), false);
  assert.equal(shouldRecall(at(5), () => 0.99), false);
  for (const extra of [{ chatBusy: true }, { dragging: true }, { walking: true }, { chatOpen: true }, { expressionHold: 2000 }, { agentWindow: 2000 }])
    assert.equal(shouldRecall(at(20, extra), () => 0.99), false, JSON.stringify(extra));
  assert.equal(shouldRecall(at(20, { madeWay: true }), () => 0.99), true);
});

test('the recall context follows the local hour', () => {
  const hourOf = (h, m) => new Date(2025, 0, 1, h, m).getHours();
  const cases = [[hourOf(3, 30), 'night'], [hourOf(4, 30), 'idle'], [23, 'night'], [0, 'night'], [5, 'morning'], [9, 'morning'], [10, 'idle'], [22, 'idle']];
  for (const [hour, context] of cases) assert.equal(recallContext(hour), context, String(hour));
});

test('a recalled memory is cut to 24 code units and said in the line of its context or category', () => {
  const thirty = '一二三四五六七八九十'.repeat(3);
  assert.equal(cutMemory(thirty), `${thirty.slice(0, 24)}…`);
  assert.equal(cutMemory(thirty.slice(0, 24)), thirty.slice(0, 24));
  // A cut never leaves half of an emoji behind.
  assert.equal(cutMemory(`${'a'.repeat(23)}😀xyz`), `${'a'.repeat(23)}…`);
  const memory = (category) => ({ content: '写完登录接口', category });
  const cases = [
    [recallContext(new Date(2025, 0, 1, 3, 30).getHours()), memory('project'), '这么晚还在忙呀…我记着你说过「写完登录接口」，别太拼，早点歇会儿哦～'],
    ['morning', memory('habit'), '早呀～新的一天，你提过「写完登录接口」，今天也加油鸭！'],
    [recallContext(new Date(2025, 0, 1, 4, 30).getHours()), memory('project'), '想起你在弄「写完登录接口」，进展还顺吗？'],
    ['idle', memory('promise'), '突然想起你答应过「写完登录接口」，还算数吧？'],
    ['idle', memory('preference'), '我记着呢，你说你喜欢「写完登录接口」～'],
    ['idle', memory('emotion'), '我一直记得你说「写完登录接口」，我在这儿陪你呢。'],
    ['idle', memory('habit'), '记得你说过：写完登录接口'],
    ['idle', memory('toString'), '记得你说过：写完登录接口'],
    ['idle', { content: thirty, category: 'general' }, `记得你说过：${thirty.slice(0, 24)}…`],
  ];
  for (const [context, item, line] of cases) assert.equal(recallLine(context, item), line, `${context} ${item.category}`);
});
