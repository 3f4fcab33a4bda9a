// A desktop for the activity machine to live on, in Node and on a clock the test moves: a monitor,
// the pet window, a frontmost window, the pointer, the page's boxes and facts, and the clip pet as
// its real clip player decides (videos that load and play on; every fetch answers). Effects are
// carried out as roaming.js carries them out; the page's clocks (the idle timer, the watchdog, the
// make-way check, the drag's button poll) run as the page runs them.

import { KINDS, createActivities, dragging, heeds, step } from '../src/pet/activities.js';
import { characterBox, keepOnScreenTarget, physicalBox, visibleFraction } from '../src/pet/on_screen_rules.js';
import * as rules from '../src/pet/roaming_rules.js';
import { canRoam, createPlayer, current, step as playerStep } from '../src/pet/renderers/clip_player.js';
import { clipLoopTable } from '../src/pet/renderers/clip_timing.js';
import { seeded } from './fakes.js';

export const CLIPS = ['alert', 'celebrate', 'cheek', 'drag', 'face_tease', 'hop', 'hop_left', 'hug_leaf', 'idle', 'peek', 'peek_left',
  'peek_right', 'peek_top', 'perch', 'perch_window', 'sad', 'scratch', 'sleep', 'sneak', 'spin', 'spin2', 'thinking', 'walk',
  'walk_left', 'wave', 'yawn'];
export const MONITOR = Object.freeze({ position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 });
export const SIZE = Object.freeze({ width: 360, height: 250 });
const HOST = { left: 0, top: 58, width: 360, height: 140 };
const BOX = characterBox(HOST);
const LAYOUT = rules.frameLayout({ windowWidth: SIZE.width, sf: 1, hostTop: HOST.top, hostHeight: HOST.height });
export const QUANTUM_MS = 100;
const DRAG_POLL_MS = 120;

// How long each clip's video lasts (s): the held ones a little past their sustain.
const duration = (name) => (Object.hasOwn(clipLoopTable, name) ? clipLoopTable[name].le + 1.2 : name === 'idle' ? 4 : 3);

// The clip pet: its real player, a video that plays on, and the renderer's operations as
// VideoSkin offers them.
class ClipPet {
  constructor(clips, now) {
    this.now = now;
    this.state = createPlayer(clips);
    this.video = null;
    this.fetches = [];
    this.onWalkReady = null;
    this.send({ type: 'mount' });
  }

  send(event) {
    const { state, out } = playerStep(this.state, event, this.now());
    this.state = state;
    if (out.show) this.video = { name: out.show.name, loop: out.show.loop, t: 0, loaded: false };
    if (out.seek !== null && this.video) this.video.t = out.seek;
    if (out.stepReady) {
      const ready = this.onWalkReady;
      this.onWalkReady = null;
      ready?.();
    }
    this.fetches.push(...out.fetch);
    return out.result;
  }

  // One quantum of the page: fetches answer; in sight, the video loads, plays on and ends.
  advance(dt, hidden) {
    for (const name of this.fetches.splice(0)) this.send({ type: 'fetched', name });
    const video = this.video;
    if (!video || hidden) return;
    if (!video.loaded) {
      video.loaded = true;
      this.send({ type: 'loaded' });
      return;
    }
    const length = duration(video.name);
    video.t += dt;
    if (video.loop && video.t >= length) video.t -= length;
    const atEnd = !video.loop && video.t >= length;
    if (atEnd) video.t = length;
    this.send({ type: 'position', time: video.t, atEnd, playing: true });
    if (atEnd && this.video === video) this.send({ type: 'ended' });
  }

  act(action) {
    return this.send({ type: 'act', action }) === true;
  }

  startWalk(direction, onStep, gait) {
    const previous = this.onWalkReady;
    this.onWalkReady = onStep;
    const started = this.send({ type: 'walk', direction, gait });
    if (!started) this.onWalkReady = previous;
    return started === true;
  }

  stopWalk() {
    this.send({ type: 'stopWalk' });
    this.onWalkReady = null;
  }

  playHide(clip, sustain) {
    return this.send({ type: 'hide', clip, sustain });
  }

  setEmotion(emotion) {
    this.send({ type: 'emotion', emotion });
  }

  reflex(kind) {
    this.send({ type: 'reflex', kind });
  }

  canRoam() {
    return canRoam(this.state);
  }

  get clip() {
    return current(this.state);
  }
}

export function createWorld({ seed = 1, at = { x: 1000, y: 830 }, clips = CLIPS } = {}) {
  let rng = seeded(seed);
  const w = {
    now: 0,
    desk: { position: { ...at }, front: null, cursor: null, buttonDown: false },
    facts: { chatBusy: false, agentUntil: 0, userUntil: -Infinity, hidden: false, level: 1, mood: 0.6, boxes: { chat: false, naming: false, approval: false } },
    clips,
    trace: [],
    outings: 0,
    // Broken promises, found while the world runs.
    faults: [],
  };
  const clock = () => w.now;
  let state;
  let pet;
  let timers;
  let watches;
  let motion;
  let answers;
  let started;

  // A new page (at start, or loaded again); `again` draws its chances afresh from that seed.
  function newPage(again = null) {
    if (again !== null) rng = seeded(again);
    pet = new ClipPet(clips, clock);
    timers = [];
    watches = [];
    motion = null;
    answers = [];
    started = w.now;
    // The page keeps the pet on screen at once, and the machine starts from what the page reads.
    keepOnScreen();
    state = createActivities(w.now, { offScreen: fraction() < 0.5 });
  }

  const fraction = () => visibleFraction(physicalBox(w.desk.position, BOX, 1), MONITOR);

  function facts() {
    const f = w.facts;
    return {
      canRoam: pet.canRoam(),
      userActive: w.now < f.userUntil,
      chatBusy: f.chatBusy,
      agentActive: w.now < f.agentUntil,
      boxes: { ...f.boxes },
      hidden: f.hidden,
      clips,
      level: f.level,
      mood: f.mood,
    };
  }

  function keepOnScreen() {
    const target = keepOnScreenTarget(w.desk.position, MONITOR, BOX, 1);
    if (target) w.desk.position = target;
  }

  function send(event) {
    const full = { ...event, facts: facts(), u: [rng(), rng(), rng(), rng()] };
    const before = state;
    const result = step(state, full, w.now);
    state = result.state;
    // An outing the pet began by itself.
    if ((event.type === 'tick' || event.type === 'start') && before.act.kind === 'idle' && state.act.kind !== 'idle') w.outings += 1;
    w.trace.push([w.now, event.type, state.act.kind, state.act.phase ?? '']);
    check(before, full, result);
    if (state.act.id !== before.act.id) {
      timers = [];
      watches = [];
    }
    for (const effect of result.effects) carryOut(effect, state.act.id);
    return state;
  }

  const answer = (id, event) => {
    if (state.act.id === id) send({ ...event, id });
  };

  // What the machine promises on every step.
  function check(before, event, result) {
    const a = result.state.act;
    if (!KIND_SET.has(a.kind) || a.id !== result.state.seq) w.faults.push(`not one activity: ${JSON.stringify(a)}`);
    if (event.type === 'dragStart' && a.kind !== 'dragged') w.faults.push(`a drag lost to ${a.kind}`);
    if (dragging(before) && !dragging(result.state) && event.type !== 'dragEnd') w.faults.push(`a drag lost to ${event.type}`);
    if (dragging(before) && dragging(result.state)) {
      const moves = result.effects.filter((e) => ['walk', 'slide', 'glide', 'place'].includes(e.do));
      if (moves.length) w.faults.push(`the window moved during a drag: ${JSON.stringify(moves)}`);
    }
  }

  function carryOut(effect, id) {
    switch (effect.do) {
    case 'act': {
      const ok = pet.act(effect.action);
      if (effect.report) answer(id, { type: 'acted', ok });
      break;
    }
    case 'walkClip': {
      const onStep = effect.noStep ? () => {} : () => answers.push(() => answer(id, { type: 'stepReady' }));
      if (!pet.startWalk(effect.direction, onStep, effect.gait)) answer(id, { type: 'acted', ok: false });
      break;
    }
    case 'stopWalk':
      pet.stopWalk();
      break;
    case 'playHide':
      pet.playHide(effect.clip, effect.sustain);
      break;
    case 'walk':
    case 'slide':
    case 'glide':
    case 'place':
      startMotion(effect, id);
      break;
    case 'stopMotion':
      motion = null;
      break;
    case 'read':
      answers.push(() => answer(id, readAnswer(effect.what)));
      break;
    case 'timer':
      timers.push({ at: w.now + effect.ms, id, name: effect.name });
      break;
    case 'watch':
      watches.push({ id, name: effect.name, every: effect.every, next: w.now + effect.every, needsFront: effect.needsFront !== false });
      break;
    case 'unwatch':
      watches = watches.filter((watch) => watch.name !== effect.name);
      break;
    case 'emotion':
      pet.setEmotion(effect.emotion);
      break;
    case 'reflex':
      pet.reflex(effect.kind);
      break;
    case 'runAction':
      if (!pet.act(effect.action)) pet.reflex('pat');
      break;
    case 'keepOnScreen':
      keepOnScreen();
      break;
    default:
      break;
    }
  }

  function readAnswer(what) {
    if (what === 'snap') keepOnScreen();
    const geo = { position: { ...w.desk.position }, size: { ...SIZE }, monitor: MONITOR, sf: 1, layout: LAYOUT, box: BOX, bodyLeft: BOX.left };
    return {
      type: 'read', what, ok: true, geo, front: what === 'roam' ? null : w.desk.front, frontFailed: false,
      rect: what === 'snap' ? { left: BOX.left, top: BOX.top, right: BOX.right, bottom: BOX.bottom } : null,
    };
  }

  // One motion at a time, as the page's walk timer and glides go: a new one replaces the old.
  function startMotion(effect, id) {
    const from = { ...w.desk.position };
    if (effect.do === 'place') {
      motion = null;
      w.desk.position = { x: effect.to.x, y: effect.to.y ?? from.y };
      answers.push(() => answer(id, { type: 'moved', arrived: true }));
      return;
    }
    if (effect.do === 'walk') {
      motion = { id, kind: 'walk', from, startedAt: w.now, ...effect };
      return;
    }
    if (effect.do === 'slide') {
      const target = effect.by === undefined ? effect.target : from.x + effect.by;
      motion = { id, kind: 'slide', from, target, speed: effect.speed };
      return;
    }
    const to = effect.by ? { x: from.x + effect.by.dx, y: from.y + effect.by.dy } : { x: effect.to.x ?? from.x, y: effect.to.y ?? from.y };
    motion = { id, kind: 'glide', from, to, startedAt: w.now, ms: effect.ms };
  }

  function moveOn(dt) {
    const m = motion;
    if (!m) return;
    if (m.id !== state.act.id) {
      motion = null;
      return;
    }
    const p = w.desk.position;
    let done = null;
    if (m.kind === 'walk') {
      let x = p.x + m.direction * m.speed * dt;
      const near = rules.walkStopsNearPointer({
        forced: m.forced, userActive: w.now < w.facts.userUntil, cursor: w.desk.cursor, win: { x, y: p.y, ...SIZE }, sf: 1,
      });
      if (near) done = false;
      else {
        const arrived = m.direction > 0 ? x >= m.target : x <= m.target;
        if (arrived) x = m.target;
        w.desk.position = { x: Math.round(x), y: p.y };
        if (arrived) done = true;
        else if (w.now - m.startedAt >= m.maxMs) done = false;
      }
    } else if (m.kind === 'slide') {
      const s = m.speed;
      const dir = Math.sign(m.target - p.x);
      let x = p.x + dir * s * dt;
      const arrived = dir === 0 || (dir > 0 ? x >= m.target : x <= m.target);
      if (arrived) x = m.target;
      w.desk.position = { x: Math.round(x), y: p.y };
      if (arrived) done = true;
    } else {
      const k = Math.min(1, (w.now - m.startedAt) / Math.max(1, m.ms));
      const e = k * k * (3 - 2 * k);
      w.desk.position = { x: Math.round(m.from.x + (m.to.x - m.from.x) * e), y: Math.round(m.from.y + (m.to.y - m.from.y) * e) };
      if (k >= 1) done = true;
    }
    if (done !== null) {
      motion = null;
      answer(m.id, { type: 'moved', arrived: done });
    }
  }

  // The page's own clocks, each due at a multiple of its period since the page started.
  const due = (period) => Math.floor((w.now - started) / period) > Math.floor((w.now - QUANTUM_MS - started) / period);

  function clocks() {
    if (due(rules.IDLE_TICK_MS)) send({ type: 'tick' });
    if (!w.facts.hidden && due(4000)) {
      if (heeds(state, 'watchdog', facts())) send({ type: 'watchdog', fraction: fraction() });
      else send({ type: 'watchdog', fraction: 1 });
    }
    if (!w.facts.hidden && due(2500) && heeds(state, 'makeWay', facts())) {
      send({ type: 'makeWay', front: w.desk.front, monitor: MONITOR, position: { ...w.desk.position }, size: { ...SIZE } });
    }
    if (dragging(state) && due(DRAG_POLL_MS) && !w.desk.buttonDown) send({ type: 'dragEnd' });
  }

  function timersDue() {
    for (const timer of [...timers].sort((a, b) => a.at - b.at)) {
      if (timer.at > w.now || !timers.includes(timer)) continue;
      timers.splice(timers.indexOf(timer), 1);
      answer(timer.id, { type: 'timer', name: timer.name });
    }
    for (const watch of [...watches]) {
      if (watch.next > w.now || !watches.includes(watch)) continue;
      watch.next += watch.every;
      if (watch.name === 'front') answer(watch.id, { type: 'watch', name: 'front', front: watch.needsFront ? w.desk.front : null });
      else if (pointerOver()) answer(watch.id, { type: 'watch', name: 'pointer', pointerOver: true });
    }
  }

  function pointerOver() {
    const c = w.desk.cursor;
    const p = w.desk.position;
    return c !== null && c[0] >= p.x && c[0] <= p.x + SIZE.width && c[1] >= p.y && c[1] <= p.y + SIZE.height;
  }

  // Moves the clock on by `ms`, a quantum at a time.
  function advance(ms) {
    const end = w.now + ms;
    while (w.now < end) {
      w.now += QUANTUM_MS;
      for (const run of answers.splice(0)) run();
      pet.advance(QUANTUM_MS / 1000, w.facts.hidden);
      moveOn(QUANTUM_MS / 1000);
      timersDue();
      clocks();
      watchScreen();
    }
  }

  // Staying on screen: the body is never more than half off the monitor for longer than the
  // watchdog takes to notice and walk it back, except where the watchdog rests.
  let offSince = null;
  function watchScreen() {
    const a = state.act;
    const rests = ['walkBack', 'dragged', 'peek', 'windowPerch'].includes(a.kind) || w.facts.chatBusy || w.facts.boxes.chat || w.facts.hidden;
    if (rests || fraction() >= 0.5) {
      offSince = null;
      return;
    }
    offSince ??= w.now;
    if (w.now - offSince > OFF_SCREEN_LIMIT_MS) {
      w.faults.push(`off the screen for ${w.now - offSince} ms in ${a.kind} ${a.phase ?? ''} at ${JSON.stringify(w.desk.position)}`);
      offSince = w.now;
    }
  }

  newPage();
  Object.assign(w, { send, advance, reload: (again = null) => newPage(again), fraction, keepOnScreen });
  Object.defineProperties(w, {
    state: { get: () => state },
    pet: { get: () => pet },
    startedAt: { get: () => started },
  });
  return w;
}

const KIND_SET = new Set(KINDS);
// The watchdog notices within a tick, walks back after 5 s more, on its next tick, over 1 s.
export const OFF_SCREEN_LIMIT_MS = 5000 + 2 * 4000 + 1000 + 2 * QUANTUM_MS;
