// What the pet is doing, as one machine: it is in exactly one activity at a time (idle, a walk, a
// clip action, a perch on the floor or on a window, a peek, hiding, making way, a reflex, a
// talent, being dragged, walking back on screen). `step(state, event, now)` → { state, effects }.
// Starting an activity replaces the current one; what the old one leaves behind (a walk clip, a
// window motion) is stopped by that transition. Answers to what an activity asked for (a
// geometry read, a walk step, a motion's end, a timer) carry its id and are dropped once another
// activity has taken over.
//
// Pure: no DOM, no timers, no clock of its own. Events carry the facts they need: `facts`
// (canRoam, userActive, chatBusy, agentActive, boxes { chat, naming, approval }, hidden, clips,
// level, mood) and `u`, chance draws in [0, 1). The effects are carried out by roaming.js:
//   { do: 'act', action, report }      renderer act; with report, { type: 'acted', ok } follows
//   { do: 'walkClip', direction, gait } startWalk; 'stepReady' or { type: 'acted', ok: false }
//   { do: 'stopWalk' }, { do: 'playHide', clip, sustain }
//   { do: 'walk', direction, target, speed, maxMs, forced }  window walk; then 'moved'
//   { do: 'slide', target | by, speed }, { do: 'glide', to | by, ms }, { do: 'place', to }
//   { do: 'stopMotion' }
//   { do: 'read', what }               'roam' | 'front' (geometry with the frontmost window) |
//                                      'snap' (also the character's rectangle); then 'read'
//   { do: 'timer', name, ms }          then { type: 'timer', name }
//   { do: 'watch', name, every }       repeated { type: 'watch', name, front?, pointerOver? }
//   { do: 'unwatch', name }              that watch ends
//   { do: 'hold', ms }, { do: 'say', line, ms }, { do: 'emotion', emotion, intensity },
//   { do: 'reflex', kind }, { do: 'runAction', action }

import { spinChoice } from './actions.js';
import * as rules from './roaming_rules.js';
import {
  begin, clipsOf, draw, facts, idle, mayRoam, mayWalk, planWalk, stay, update, walkStep,
} from './activity_core.js';
import { descend, hideStep, leaveHiding, peekStep, perchStep, retreat, snapRead } from './activity_outings.js';
import { madeWayStep, makeWay, makeWayPaused, walkBack, walkBackStep, watchdog, watchdogPaused } from './activity_screen.js';

export { mayRoam };

export const KINDS = Object.freeze([
  'idle', 'reflex', 'talent', 'action', 'floorPerch', 'walk', 'windowPerch', 'peek', 'hide', 'madeWay', 'dragged', 'walkBack',
]);

const FLOOR_PERCH_END_MS = 2500;

// `leftAloneSince`: when the user last touched the pet, as far as the page knows (its start).
export function createActivities(now, { offScreen = false, leftAloneSince = now } = {}) {
  return {
    act: { kind: 'idle', id: 1, since: now },
    seq: 1,
    lastTouch: leftAloneSince,
    // The watchdog: since when the body has been mostly off the monitor (null: it is not). A page
    // that starts with its window off the monitor (the old page left it hidden or peeking) counts
    // from its start.
    offSince: offScreen ? now : null,
    makeWayCount: 0,
    lastWave: 0,
  };
}


// The activity's own answers are dropped once another one has taken over.
const ANSWERS = new Set(['read', 'stepReady', 'moved', 'timer', 'watch', 'acted']);

// ── the user touches the pet ────────────────────────────────────────────────────────────────────

// The pose of the activity is ended by what follows, not by leaving it.
const ended = (state) => ({ ...state, act: { ...state.act, pose: false, peekClip: false } });

// How each activity ends when the user touches the pet (interruptActivity).
function touched(state, now) {
  const a = state.act;
  switch (a.kind) {
  case 'madeWay':
    return idle(ended(state), now, [{ do: 'act', action: 'perch_end' }, { do: 'emotion', emotion: 'happy', intensity: 0.6 }]);
  case 'windowPerch':
    return a.phase === 'descend' ? stay(state) : descend(state, now);
  case 'peek':
    return a.phase === 'peeking' || a.phase === 'placing' ? retreat(state, now) : a.phase === 'plan' ? idle(state, now) : stay(state);
  case 'action':
    return idle(state, now, [{ do: 'act', action: 'perch_end' }]);
  case 'floorPerch':
    // It stands up at once and keeps its face a moment, as at the end of its time.
    return idle(ended(state), now, [{ do: 'act', action: 'perch_end' }, { do: 'hold', ms: FLOOR_PERCH_END_MS }]);
  case 'hide':
    if (a.phase === 'hidden' || a.phase === 'peeking') return leaveHiding(state, now, true);
    if (a.phase === 'exiting') return a.target === null ? stay(state) : idle(state, now, [{ do: 'place', to: { x: a.target } }]);
    return idle(state, now);
  case 'walk':
  case 'reflex':
  case 'talent':
    return idle(state, now);
  default:
    // A drag and a walk back go on.
    return stay(state);
  }
}

// ── the idle timer ──────────────────────────────────────────────────────────────────────────────

function idleTick(state, event, now) {
  const f = facts(event);
  if (f.hidden) return stay(state);
  const clips = clipsOf(event);
  let i = 0;
  const pull = () => draw(event, i++);
  const tick = rules.idleDraw({ now, lastInteractionAt: state.lastTouch, level: f.level ?? 1, clips, random: pull });
  if (tick === 'none') return stay(state);
  if (tick === 'hide') return start(state, event, now, 'hide', []);
  const choice = rules.pickWeighted(rules.idleCandidates(clips), pull());
  if (!choice) return stay(state);
  const what = choice.run === 'action' ? choice.name : choice.run;
  return start(state, event, now, what, [pull(), pull()]);
}

// Starts what the idle timer picked (`what`: 'hide', 'patrol', 'peekAtEdge', 'perchOnWindow',
// 'perchOnFloor' or a clip action of the idle table), under the roaming conditions. `u` are the
// chance draws it takes.
function start(state, event, now, what, u = event.u ?? []) {
  const f = facts(event);
  const clips = clipsOf(event);
  if (!mayRoam(state, f)) return stay(state);
  const pull = (i) => u[i] ?? 0.5;
  if (what === 'hide') {
    if (!rules.hasClip(clips, 'sneak') || !rules.hasClip(clips, 'peek')) return stay(state);
    return begin(state, 'hide', now, { phase: 'plan', target: null }, [{ do: 'read', what: 'roam' }]);
  }
  if (what === 'patrol') return planWalk(state, now, { direction: 0, forced: false });
  if (what === 'peekAtEdge') return begin(state, 'peek', now, { phase: 'plan', ordered: false }, [{ do: 'read', what: 'front' }]);
  if (what === 'perchOnWindow') {
    const clip = rules.hasClip(clips, 'perch_window') ? 'perch_window' : 'perch';
    return begin(state, 'windowPerch', now, { phase: 'plan', clip, m: 0.22 + pull(0) * 0.56 }, [{ do: 'read', what: 'front' }]);
  }
  if (what === 'perchOnFloor') {
    return begin(state, 'floorPerch', now, { phase: 'asking', standAt: 5000 + pull(0) * 6000 }, [{ do: 'act', action: 'perch', report: true }]);
  }
  const row = rules.idleCandidates(clips).find((c) => c.run === 'action' && c.name === what);
  if (!row) return stay(state);
  const action = what === 'spin' ? spinChoice(clips, () => pull(0)) : what;
  return begin(state, 'action', now, { phase: 'asking', action, ms: row.ms }, [{ do: 'act', action, report: true }]);
}

// ── clip actions and the floor perch ────────────────────────────────────────────────────────────

function actionStep(state, event, now) {
  const a = state.act;
  if (event.type === 'acted' && a.phase === 'asking') {
    if (!event.ok) return idle(state, now);
    return update(state, { phase: 'playing' }, [{ do: 'hold', ms: a.ms }, { do: 'timer', name: 'end', ms: a.ms }]);
  }
  if (event.type === 'timer' && event.name === 'end') return idle(state, now);
  return stay(state);
}

function floorPerchStep(state, event, now) {
  const a = state.act;
  if (event.type === 'acted' && a.phase === 'asking') {
    if (!event.ok) return idle(state, now);
    return update(state, { phase: 'down', pose: true }, [{ do: 'hold', ms: 60000 }, { do: 'timer', name: 'standUp', ms: a.standAt }]);
  }
  if (event.type === 'timer' && event.name === 'standUp' && a.phase === 'down') {
    return update(state, { phase: 'up', pose: false }, [
      { do: 'act', action: 'perch_end' },
      { do: 'hold', ms: FLOOR_PERCH_END_MS },
      { do: 'timer', name: 'end', ms: FLOOR_PERCH_END_MS },
    ]);
  }
  if (event.type === 'timer' && event.name === 'end') return idle(state, now);
  return stay(state);
}

// ── touches and orders ──────────────────────────────────────────────────────────────────────────

// A reflex (a pat, a double click) or a talent from the chat bar: a touch first, then the pet
// shows it for `ms`, unless the touch left it on its way out of something.
function reflexOrTalent(state, event, now) {
  const t = touched({ ...state, lastTouch: now }, now);
  if (t.state.act.kind !== 'idle') return t;
  const next = begin(t.state, event.type, now, { ms: event.ms });
  return { state: next.state, effects: [...t.effects, ...next.effects, { do: 'timer', name: 'over', ms: event.ms }] };
}

// A poke on a foot of an idle pet that can roam is a kick: it walks off that way. Anywhere else,
// or while it is busy, it flinches.
function poke(state, event, now) {
  const f = facts(event);
  const kind = state.act.kind;
  const kick = (event.foot === -1 || event.foot === 1) && (kind === 'idle' || kind === 'reflex' || kind === 'talent') && f.canRoam === true;
  const t = touched({ ...state, lastTouch: now }, now);
  if (kick) {
    const walk = order(t.state, { ...event, what: 'walk', direction: event.foot }, now);
    return { state: walk.state, effects: [...t.effects, ...walk.effects] };
  }
  const shown = reflexOrTalent(state, { type: 'reflex', ms: 800 }, now);
  return { state: shown.state, effects: [...shown.effects, { do: 'reflex', kind: 'poke' }, { do: 'hold', ms: 800 }] };
}

// A walk, patrol or peek the user asked for (a kick, a chat line): it goes with the chat bar open
// and while the user types.
function order(state, event, now) {
  if (!mayWalk(state, facts(event), true)) return stay(state);
  if (event.what === 'peek' && state.act.kind === 'hide') return stay(state);
  if (event.what === 'peek') return begin(state, 'peek', now, { phase: 'plan', ordered: true }, [{ do: 'read', what: 'front' }]);
  return planWalk(state, now, { direction: event.direction ?? 0, forced: true });
}

// ── the machine ─────────────────────────────────────────────────────────────────────────────────

const OWN_STEPS = {
  walk: walkStep,
  action: actionStep,
  floorPerch: floorPerchStep,
  windowPerch: perchStep,
  peek: peekStep,
  hide: hideStep,
  walkBack: walkBackStep,
  madeWay: madeWayStep,
};

const TIMED = { reflex: true, talent: true };

export function step(state, event, now) {
  if (ANSWERS.has(event.type)) {
    if (event.id !== state.act.id) return stay(state);
    if (event.type === 'timer' && event.name === 'over' && TIMED[state.act.kind]) return idle(state, now);
    if (event.type === 'read' && event.what === 'snap') return snapRead(state, event, now);
    const own = OWN_STEPS[state.act.kind];
    return own ? own(state, event, now) : stay(state);
  }
  switch (event.type) {
  case 'tick':
    return idleTick(state, event, now);
  case 'start':
    return start(state, event, now, event.what);
  case 'touch':
    return touched({ ...state, lastTouch: now }, now);
  case 'noticed':
    // The user played with the pet without stopping it (a face tease).
    return stay({ ...state, lastTouch: now });
  case 'reflex':
  case 'talent':
    return reflexOrTalent(state, event, now);
  case 'poke':
    return poke(state, event, now);
  case 'order':
    return order(state, event, now);
  case 'dragStart':
    // A peek or a perch stops where it stands: the drag clip replaces its pose, and its own move
    // back would fight the drag.
    return begin({ ...state, lastTouch: now }, 'dragged', now, { dragClip: true });
  case 'dragEnd':
    if (state.act.kind !== 'dragged') return stay(state);
    return update(state, { phase: 'dropped' }, [{ do: 'read', what: 'snap' }]);
  case 'pointerMove': {
    // A pointer over the pet stops a walk it took by itself; over a hidden pet it peeks out.
    const a = state.act;
    if (a.kind === 'hide' && a.phase === 'hidden') return hideStep(state, { type: 'pointerOver' }, now);
    if (event.pressed) return stay(state);
    if (a.kind === 'walk' && !a.forced) return touched({ ...state, lastTouch: now }, now);
    if (a.kind === 'hide' && (a.phase === 'starting' || a.phase === 'going')) return touched({ ...state, lastTouch: now }, now);
    return stay(state);
  }
  case 'view': {
    // A pet turning sleepy or sad stops walking; a hidden one lets its walk clip go.
    const a = state.act;
    if (event.emotion !== 'sleepy' && event.emotion !== 'sad') return stay(state);
    if (a.kind === 'walk' || (a.kind === 'hide' && (a.phase === 'starting' || a.phase === 'going'))) return idle(state, now);
    if (a.kind === 'hide' && a.phase === 'hidden' && a.walkClip) return update(state, { walkClip: false }, [{ do: 'stopWalk' }]);
    return stay(state);
  }
  case 'watchdog':
    return watchdog(state, event, now);
  case 'makeWay':
    return makeWay(state, event, now);
  case 'bringBack':
    // A drag wins: the drop keeps the pet on screen.
    return dragging(state) ? stay(state) : walkBack(state, now);
  case 'startedOffScreen':
    return stay({ ...state, offSince: state.offSince ?? now });
  case 'renderer':
    // Another pet is drawn: nothing the old one played goes on, but a drag goes on with the new.
    return dragging(state) ? stay(state) : idle(state, now, []);
  default:
    return stay(state);
  }
}

// Whether the watchdog's or the make-way check's reading of the desktop would be heard now: a
// check that would be ignored reads nothing. The soft clamp after a drop ('dropClamp') is left out
// while the pet is dragged again or has gone on to peek, hide or perch, whose places are off the
// clamp's rules.
export function heeds(state, check, f) {
  if (check === 'watchdog') return !watchdogPaused(state, f);
  if (check === 'makeWay') return !makeWayPaused(state, f);
  if (check === 'dropClamp') return !['dragged', 'peek', 'hide', 'windowPerch'].includes(state.act.kind);
  return true;
}

// What the other habits of the page ask about the pet.
export const dragging = (state) => state.act.kind === 'dragged' && state.act.phase !== 'dropped';
export const walking = (state) => state.act.kind === 'walk' || (state.act.kind === 'hide' && state.act.phase !== 'plan');
