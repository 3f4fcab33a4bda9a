// What a person does to the pet and what happens around it, as happenings a test applies to the
// world of activity_world.js; a check that the pet, left alone, goes out again; and the shortest
// run of happenings that still breaks a promise.

import { createWorld } from './activity_world.js';

// ── What a person does to the pet, and what happens around it ───────────────────────────────────

const FRONTS = [
  null,
  { x: 400, y: 400, w: 600, h: 400, owner: 'xterm' },
  { x: 0, y: 0, w: 1920, h: 1080, owner: 'editor' },
  { x: 1300, y: 300, w: 200, h: 500, owner: 'narrow' },
  { x: 880, y: 500, w: 900, h: 500, owner: 'browser' },
];

// One thing that happens, applied to the world.
export function apply(w, e) {
  const f = w.facts;
  switch (e.type) {
  case 'advance':
    w.advance(e.ms);
    break;
  case 'poke':
    if (e.foot !== 0) f.agentUntil = 0;
    w.send({ type: 'poke', foot: e.foot });
    break;
  case 'pat':
    w.send({ type: 'reflex', ms: 1500 });
    break;
  case 'doubleClick':
    w.send({ type: 'reflex', ms: 3000 });
    break;
  case 'drag':
    w.desk.buttonDown = true;
    w.send({ type: 'dragStart' });
    w.pet.act('drag_start');
    break;
  case 'drop':
    // The window manager carried the window meanwhile.
    if (w.desk.buttonDown) w.desk.position = { ...e.at };
    w.desk.buttonDown = false;
    break;
  case 'touch':
    w.send({ type: 'touch' });
    break;
  case 'place':
    // The window stands there (the program placed it).
    w.desk.position = { ...e.at };
    break;
  case 'agent':
    w.send({ type: 'touch' });
    f.agentUntil = w.now + 15000;
    break;
  case 'order':
    w.send({ type: 'order', what: e.what, direction: e.direction });
    break;
  case 'talent':
    w.send({ type: 'touch' });
    if (w.pet.act(e.action)) w.send({ type: 'talent', ms: 3000 });
    break;
  case 'pointer':
    w.desk.cursor = e.over ? [w.desk.position.x + 180, w.desk.position.y + 130] : null;
    if (e.over) w.send({ type: 'pointerMove', pressed: false });
    break;
  case 'view':
    w.pet.setEmotion(e.emotion);
    w.send({ type: 'view', emotion: e.emotion });
    break;
  case 'front':
    w.desk.front = e.front;
    break;
  case 'box':
    f.boxes[e.box] = e.open;
    break;
  case 'chat':
    f.chatBusy = e.busy;
    break;
  case 'user':
    f.userUntil = w.now + 4000;
    break;
  case 'visibility':
    f.hidden = e.hidden;
    break;
  case 'bringBack':
    w.send({ type: 'bringBack' });
    break;
  case 'level':
    f.level = e.level;
    f.mood = e.mood;
    break;
  case 'start':
    w.send({ type: 'start', what: e.what });
    break;
  case 'reload':
    // The web process ended and the page is loaded again: its boxes closed, no chat waiting, no
    // agent's time; the window stays where the old page left it.
    Object.assign(f, { chatBusy: false, agentUntil: 0, boxes: { chat: false, naming: false, approval: false } });
    w.desk.buttonDown = false;
    w.reload();
    break;
  default:
    throw new Error(`no such happening ${e.type}`);
  }
}

const pickFrom = (rng, list) => list[Math.min(list.length - 1, Math.floor(rng() * list.length))];

// A random happening; clock steps come most often.
export function happening(rng) {
  const r = rng();
  if (r < 0.4) return { type: 'advance', ms: pickFrom(rng, [100, 300, 900, 2000, 5000, 9000, 16000, 40000]) };
  return pickFrom(rng, [
    () => ({ type: 'poke', foot: pickFrom(rng, [-1, 0, 1]) }),
    () => ({ type: 'pat' }),
    () => ({ type: 'doubleClick' }),
    () => ({ type: 'drag' }),
    () => ({ type: 'drop', at: { x: Math.round(-400 + rng() * 2600), y: Math.round(500 + rng() * 700) } }),
    () => ({ type: 'touch' }),
    () => ({ type: 'agent' }),
    () => ({ type: 'order', what: pickFrom(rng, ['walk', 'peek']), direction: pickFrom(rng, [-1, 0, 1]) }),
    () => ({ type: 'talent', action: pickFrom(rng, ['spin', 'wave', 'perch', 'celebrate']) }),
    () => ({ type: 'pointer', over: rng() < 0.6 }),
    () => ({ type: 'view', emotion: pickFrom(rng, ['idle', 'happy', 'sad', 'sleepy']) }),
    () => ({ type: 'front', front: pickFrom(rng, FRONTS) }),
    () => ({ type: 'box', box: pickFrom(rng, ['chat', 'naming', 'approval']), open: rng() < 0.5 }),
    () => ({ type: 'chat', busy: rng() < 0.5 }),
    () => ({ type: 'user' }),
    () => ({ type: 'visibility', hidden: rng() < 0.3 }),
    () => ({ type: 'bringBack' }),
    () => ({ type: 'level', level: pickFrom(rng, [1, 6, 51]), mood: pickFrom(rng, [0.5, 0.8]) }),
    () => ({ type: 'start', what: pickFrom(rng, ['hide', 'patrol', 'peekAtEdge', 'perchOnWindow', 'perchOnFloor', 'spin', 'wave']) }),
    () => ({ type: 'reload' }),
  ])();
}

// Left alone on a calm desktop (the pointer away, no window in front, no box open, no chat, the
// button up, the pet in a plain mood), the pet comes back to idle and goes out again by itself.
const CALM_MS = 20 * 60 * 1000;
export function calmsDown(w) {
  apply(w, { type: 'drop', at: { ...w.desk.position } });
  Object.assign(w.facts, { chatBusy: false, agentUntil: 0, userUntil: -Infinity, hidden: false, boxes: { chat: false, naming: false, approval: false } });
  w.desk.cursor = null;
  w.desk.front = null;
  apply(w, { type: 'view', emotion: 'idle' });
  w.advance(3000);
  // A pet the user laid down (趴下) lies until it is dragged: the person picks it up.
  if (w.pet.clip === 'perch' && w.state.act.kind !== 'floorPerch' && w.state.act.kind !== 'madeWay') {
    apply(w, { type: 'drag' });
    apply(w, { type: 'drop', at: { ...w.desk.position } });
  }
  const before = w.outings;
  for (let t = 0; t < CALM_MS && w.outings === before; t += 5000) w.advance(5000);
  if (w.outings === before) {
    const a = w.state.act;
    return `stuck: left alone for 20 minutes in ${a.kind} ${a.phase ?? ''} (clip ${w.pet.clip}, window at ${JSON.stringify(w.desk.position)})`;
  }
  return null;
}

// The first broken promise of a run of happenings from a seed, or null.
export function fault(seed, happenings) {
  const w = createWorld({ seed });
  for (const e of happenings) {
    apply(w, e);
    if (w.faults.length) return w.faults[0];
  }
  return calmsDown(w) ?? w.faults[0] ?? null;
}

const show = (e) => {
  const { type, ...rest } = e;
  return Object.keys(rest).length ? `${type} ${JSON.stringify(rest)}` : type;
};

// The shortest run that still breaks it: happenings left out one by one, clock steps halved.
function shrink(seed, happenings) {
  let best = happenings;
  for (let changed = true; changed;) {
    changed = false;
    for (let i = 0; i < best.length; i += 1) {
      const fewer = [...best.slice(0, i), ...best.slice(i + 1)];
      if (fault(seed, fewer)) {
        best = fewer;
        changed = true;
        i -= 1;
      }
    }
    for (let i = 0; i < best.length; i += 1) {
      if (best[i].type !== 'advance' || best[i].ms <= 100) continue;
      const shorter = best.map((e, j) => (j === i ? { ...e, ms: Math.round(e.ms / 2) } : e));
      if (fault(seed, shorter)) {
        best = shorter;
        changed = true;
      }
    }
  }
  return best;
}

export function explain(seed, happenings) {
  const shortest = shrink(seed, happenings);
  return `${fault(seed, shortest)}\n  seed ${seed}, the shortest run (${shortest.length} happenings):\n    ${shortest.map(show).join('\n    ')}`;
}

