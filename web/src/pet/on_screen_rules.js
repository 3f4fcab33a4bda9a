// Rules of the pet window's background habits: keeping the pet's body on a monitor, stepping
// aside from the window the user works in, idle talk and memory recall. No DOM, no timers: the
// effects in on_screen.js feed these with geometry, page state, a random source and the hour.
//
// Geometry: positions and sizes of windows and monitors are physical pixels; the character box
// is logical pixels inside the pet window; sf is the monitor's scale factor.

import { interjection } from './text.js';

// The render host as the page lays it out at display scale 1 (logical pixels in the window).
export const BASE_HOST = { left: 0, top: 58, width: 360, height: 140 };
// Where the pet's body sits in the window at display scale 1.
export const BASE_BOX = { left: 120, right: 240, top: 45, bottom: 170 };

export const WATCHDOG_MS = 4000;
export const OFF_SCREEN_MS = 5000;
export const WALK_BACK_MARGIN = 40;
export const WALK_BACK_MS = 1000;
export const WALK_BACK_LINE = '哎呀,我跑出去啦…自己溜达回来~';
export const WALK_BACK_LINE_MS = 2600;
export const MAKE_WAY_MS = 2500;
export const STEP_ASIDE_MS = 650;
export const WAVE_EVERY_MS = 210000;
export const WAVE_PERCH_AGAIN_MS = 1800;
export const IDLE_TALK_MS = 180000;
export const RECALL_MS = 240000;

// The character box for the render host's real rectangle (logical pixels in the window). The
// page, render host included, is scaled by the display scale from its top-left corner, so the
// body keeps its place relative to the host: horizontally centred, 120/140 of the host's height
// wide, from 13/140 of it above the host's top to 112/140 below it. Without a usable rectangle
// (nothing laid out yet) the box of display scale 1.
export function characterBox(hostRect) {
  return boxInHost(hostRect, BASE_BOX);
}

// A box given for the render host at display scale 1 (`base`), where it stands for the host's
// real rectangle: centred across it and scaled with its height from its top.
export function boxInHost(hostRect, base) {
  if (!hostRect || !(hostRect.height > 0) || !(hostRect.width > 0)) return { ...base };
  const k = hostRect.height / BASE_HOST.height;
  const centre = hostRect.left + hostRect.width / 2;
  const half = ((base.right - base.left) / 2) * k;
  return {
    left: centre - half,
    right: centre + half,
    top: hostRect.top + (base.top - BASE_HOST.top) * k,
    bottom: hostRect.top + (base.bottom - BASE_HOST.top) * k,
  };
}

// The box in physical pixels for a window at `position`.
export function physicalBox(position, box, sf) {
  return {
    left: position.x + box.left * sf,
    right: position.x + box.right * sf,
    top: position.y + box.top * sf,
    bottom: position.y + box.bottom * sf,
  };
}

export function monitorRect(monitor) {
  return {
    left: monitor.position.x,
    top: monitor.position.y,
    right: monitor.position.x + monitor.size.width,
    bottom: monitor.position.y + monitor.size.height,
  };
}

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

// The soft clamp: the window may go as far as the body touching the monitor's edges from inside.
// Returns the new position, or null when the rounded position does not change.
export function keepOnScreenTarget(position, monitor, box, sf) {
  const m = monitorRect(monitor);
  const minX = m.left - box.left * sf;
  const minY = m.top - box.top * sf;
  const x = Math.round(clamp(position.x, minX, Math.max(minX, m.right - box.right * sf)));
  const y = Math.round(clamp(position.y, minY, Math.max(minY, m.bottom - box.bottom * sf)));
  return x === position.x && y === position.y ? null : { x, y };
}

// Where a walk back takes the window: the body 40·sf inside the monitor's edges it crossed.
// Returns { x, y, dx, dy }, or null when nothing moves.
export function walkBackTarget(position, monitor, box, sf) {
  const m = monitorRect(monitor);
  const b = physicalBox(position, box, sf);
  const margin = WALK_BACK_MARGIN * sf;
  let dx = 0;
  if (b.left < m.left + margin) dx = m.left + margin - b.left;
  else if (b.right > m.right - margin) dx = m.right - margin - b.right;
  let dy = 0;
  if (b.top < m.top + margin) dy = m.top + margin - b.top;
  else if (b.bottom > m.bottom - margin) dy = m.bottom - margin - b.bottom;
  const x = Math.round(position.x + dx);
  const y = Math.round(position.y + dy);
  if (x === position.x && y === position.y) return null;
  return { x, y, dx: x - position.x, dy: y - position.y };
}

// The share of the body's area that lies on the monitor (1 for a box without area).
export function visibleFraction(physical, monitor) {
  const area = (physical.right - physical.left) * (physical.bottom - physical.top);
  if (!(area > 0)) return 1;
  const m = monitorRect(monitor);
  const w = Math.max(0, Math.min(physical.right, m.right) - Math.max(physical.left, m.left));
  const h = Math.max(0, Math.min(physical.bottom, m.bottom) - Math.max(physical.top, m.top));
  return (w * h) / area;
}

// One watchdog tick. `since` is when the body was first seen mostly off the monitor (null: not
// seen). `paused`: a walk back runs, the pet is dragged, peeks, perches, chats or the chat bar is
// open. Returns the new `since` and whether to walk back now.
export function watchdogTick({ since, paused, fraction, now }) {
  if (paused || fraction >= 0.5) return { since: null, walkBack: false };
  if (since === null) return { since: now, walkBack: false };
  return { since, walkBack: now - since > OFF_SCREEN_MS };
}

// The part of the pet window whose covering makes the pet step aside.
export function makeWayZone(position, size) {
  return {
    left: position.x + size.width * 0.28,
    right: position.x + size.width * 0.72,
    top: position.y + size.height * 0.25,
    bottom: position.y + size.height * 0.92,
  };
}

// The frontmost window (points) in physical pixels.
export function frontmostRect(front, sf) {
  return { left: front.x * sf, top: front.y * sf, right: (front.x + front.w) * sf, bottom: (front.y + front.h) * sf };
}

// The window less 12 % of its width and height on each side.
export function windowCore(rect) {
  const dx = (rect.right - rect.left) * 0.12;
  const dy = (rect.bottom - rect.top) * 0.12;
  return { left: rect.left + dx, right: rect.right - dx, top: rect.top + dy, bottom: rect.bottom - dy };
}

// Strict: rectangles that only share an edge do not overlap.
export function overlaps(a, b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// One make-way check. `front` is the frontmost window (points) or null. `waveDue`: more than 210 s
// since the last wave and the user is not active. Returns what to do:
// "end" | "wave" | "stay" (stepped aside, nothing to do) | "count" | "stepAside" | "reset",
// with the new counter.
export function makeWayStep({ madeWay, counter, zone, front, sf, waveDue }) {
  const rect = front ? frontmostRect(front, sf) : null;
  const touching = rect !== null && overlaps(zone, rect);
  const covering = rect !== null && overlaps(zone, windowCore(rect));
  if (madeWay) {
    if (!touching) return { kind: 'end', counter: 0 };
    return { kind: waveDue ? 'wave' : 'stay', counter };
  }
  if (covering) return counter + 1 >= 2 ? { kind: 'stepAside', counter: 0 } : { kind: 'count', counter: counter + 1 };
  return { kind: 'reset', counter: 0 };
}

// The x the window steps aside to: about a quarter of the window off the screen, on the side of
// the monitor where the window's centre lies.
export function stepAsideX(position, size, monitor) {
  const m = monitorRect(monitor);
  const centre = position.x + size.width / 2;
  if (centre > (m.left + m.right) / 2) return m.right - Math.round(0.74 * size.width);
  return m.left - Math.round(0.26 * size.width);
}

export function idleTalkChance(level) {
  if (level >= 51) return 0.65;
  if (level >= 31) return 0.5;
  if (level >= 16) return 0.38;
  if (level >= 6) return 0.24;
  return 0.12;
}

const levelLines = [
  [51, '老朋友不用一直说话，我趴这儿陪你就很安心。'],
  [31, '挚友的默契就是——你忙你的，我一直都在。'],
  [16, '我现在有点黏你了，路过也想跟你打个招呼～'],
  [6, '我们越来越熟啦，我可以偶尔来找你玩吗？'],
];

// Everything the pet might say idly, for this pet view and level.
export function idleTalkCandidates(view, level) {
  const tic = interjection(view.name ?? '');
  const lines = [];
  if ((view.age_days ?? 0) >= 1) lines.push(`我们都认识 ${view.age_days} 天啦，时间过得好快呀～`);
  if ((view.streak ?? 0) >= 3) lines.push(`连着 ${view.streak} 天见到你，我都习惯有你在身边啦。`);
  if ((view.agent_tasks ?? 0) >= 5) lines.push(`陪你干了 ${view.agent_tasks} 个活咯，咱俩越来越默契了～`);
  if (view.last_agent) lines.push(`${tic}，${view.last_agent} 又来干活啦？你俩老搭子了哈。`);
  if ((view.bond ?? 0) >= 120) lines.push('跟你处久了，我好像越来越懂你在想啥了呢。');
  const byLevel = levelLines.find(([from]) => level >= from);
  if (byLevel) lines.push(byLevel[1]);
  lines.push(`${tic}…就是突然想跟你说会儿话嘛。`);
  return lines;
}

const busyForTalk = (s) => s.chatBusy || s.dragging || s.walking || s.chatOpen || s.now < s.expressionHold || s.now < s.agentWindow;

// One idle-talk tick: the line to say, or null. `s` is a snapshot of the page: view (the last pet
// view or null), level, chatBusy, dragging, walking, madeWay, chatOpen, now, expressionHold,
// agentWindow.
export function idleTalkLine(s, random) {
  if (!s.view) return null;
  if (s.level < 4 && (s.view.bond ?? 0) < 30) return null;
  if (s.madeWay || busyForTalk(s)) return null;
  if (!(random() < idleTalkChance(s.level))) return null;
  const lines = idleTalkCandidates(s.view, s.level);
  return lines[Math.min(lines.length - 1, Math.floor(random() * lines.length))];
}

// One memory-recall tick: whether to ask for a memory now (probability 0.35 from level 6).
export function shouldRecall(s, random) {
  if (s.level < 6 || busyForTalk(s)) return false;
  return !(random() < 0.65);
}

export function recallContext(hour) {
  if (hour >= 23 || hour <= 3) return 'night';
  if (hour >= 5 && hour <= 9) return 'morning';
  return 'idle';
}

const isHighSurrogate = (code) => code >= 0xd800 && code <= 0xdbff;

// The first 24 code units and "…" when longer; a cut never leaves half a surrogate pair.
export function cutMemory(text, n = 24) {
  const t = String(text ?? '');
  if (t.length <= n) return t;
  const end = isHighSurrogate(t.charCodeAt(n - 1)) ? n - 1 : n;
  return `${t.slice(0, end)}…`;
}

const categoryLines = {
  promise: (t) => `突然想起你答应过「${t}」，还算数吧？`,
  preference: (t) => `我记着呢，你说你喜欢「${t}」～`,
  emotion: (t) => `我一直记得你说「${t}」，我在这儿陪你呢。`,
  project: (t) => `想起你在弄「${t}」，进展还顺吗？`,
};

// What the pet says about a recalled memory ({ content, category }) in a context.
export function recallLine(context, memory) {
  const t = cutMemory(memory.content);
  if (context === 'night') return `这么晚还在忙呀…我记着你说过「${t}」，别太拼，早点歇会儿哦～`;
  if (context === 'morning') return `早呀～新的一天，你提过「${t}」，今天也加油鸭！`;
  const line = Object.hasOwn(categoryLines, memory.category) ? categoryLines[memory.category] : null;
  return line ? line(t) : `记得你说过：${t}`;
}
