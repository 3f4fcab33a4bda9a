// Staying on screen and making way, as the activity machine (activities.js) decides them: the
// watchdog's walk back onto the monitor (also when the tray brings the pet back) and stepping
// aside from the window the user works in. Pure, as the machine is.

import * as screen from './on_screen_rules.js';
import { begin, facts, idle, stay, update } from './activity_core.js';

// How often and how long the wave while stepped aside waits for the pet to stand up.
const IDLE_POLL_MS = 100;
const IDLE_WAIT_POLLS = 40;

// ── staying on screen ───────────────────────────────────────────────────────────────────────────

export const watchdogPaused = (state, f) =>
  ['walkBack', 'dragged', 'peek', 'windowPerch'].includes(state.act.kind) || f.chatBusy || f.boxes?.chat;

export function watchdog(state, event, now) {
  const f = facts(event);
  if (watchdogPaused(state, f)) return stay({ ...state, offSince: null });
  const tick = screen.watchdogTick({ since: state.offSince, paused: false, fraction: event.fraction, now });
  const next = { ...state, offSince: tick.since };
  return tick.walkBack ? walkBack(next, now) : stay(next);
}

// Back on the screen means out of hiding, out of any walk: roaming goes on afterwards.
export function walkBack(state, now) {
  return begin({ ...state, offSince: null }, 'walkBack', now, { phase: 'plan' }, [{ do: 'read', what: 'roam' }]);
}

export function walkBackStep(state, event, now) {
  const a = state.act;
  if (a.phase === 'plan' && event.type === 'read') {
    const g = event.geo;
    if (!event.ok || !g?.monitor) return idle(state, now);
    const target = screen.walkBackTarget(g.position, g.monitor, g.box, g.monitor.scaleFactor);
    if (!target) return idle(state, now);
    const walks = Math.abs(target.dx) >= Math.abs(target.dy) && facts(event).canRoam === true;
    return update(state, { phase: 'walking', motion: true, walkClip: walks }, [
      ...(walks ? [{ do: 'walkClip', direction: Math.sign(target.dx), gait: 'walk', noStep: true }] : []),
      { do: 'glide', to: { x: target.x, y: target.y }, ms: screen.WALK_BACK_MS },
    ]);
  }
  if (a.phase === 'walking' && event.type === 'acted' && !event.ok) return update(state, { walkClip: false });
  if (a.phase === 'walking' && event.type === 'moved') {
    return idle({ ...state, act: { ...a, motion: false } }, now, [{ do: 'say', line: screen.WALK_BACK_LINE, ms: screen.WALK_BACK_LINE_MS }]);
  }
  return stay(state);
}

// ── making way ──────────────────────────────────────────────────────────────────────────────────

export function makeWayPaused(state, f) {
  const kind = state.act.kind;
  if (['dragged', 'peek', 'hide', 'windowPerch', 'walkBack'].includes(kind)) return true;
  if (f.boxes?.chat || f.boxes?.naming) return true;
  return kind !== 'madeWay' && f.canRoam !== true;
}

export function makeWay(state, event, now) {
  const f = facts(event);
  if (makeWayPaused(state, f) || !event.monitor) return stay(state);
  const a = state.act;
  const aside = a.kind === 'madeWay';
  const step = screen.makeWayStep({
    madeWay: aside,
    counter: state.makeWayCount,
    zone: screen.makeWayZone(event.position, event.size),
    front: event.front ?? null,
    sf: event.monitor.scaleFactor,
    waveDue: now - state.lastWave > screen.WAVE_EVERY_MS && !f.userActive,
  });
  const next = { ...state, makeWayCount: step.counter };
  if (step.kind === 'end') {
    return idle({ ...next, act: { ...a, pose: false } }, now, [{ do: 'act', action: 'perch_end' }, { do: 'emotion', emotion: 'happy', intensity: 0.6 }]);
  }
  if (step.kind === 'wave' && a.phase === 'aside') {
    return { state: { ...next, lastWave: now, act: { ...a, phase: 'standing', polls: 0, pose: false } }, effects: [{ do: 'act', action: 'perch_end' }, { do: 'timer', name: 'poll', ms: IDLE_POLL_MS }] };
  }
  if (step.kind === 'stepAside') {
    const x = screen.stepAsideX(event.position, event.size, event.monitor);
    return begin({ ...next, lastWave: now }, 'madeWay', now, { phase: 'stepping', motion: true }, [{ do: 'glide', to: { x, y: event.position.y }, ms: screen.STEP_ASIDE_MS }]);
  }
  return stay(next);
}

export function madeWayStep(state, event, now) {
  const a = state.act;
  const ready = facts(event).canRoam !== false;
  if (a.phase === 'stepping' && event.type === 'moved') {
    return update(state, { phase: 'aside', motion: false, pose: event.arrived }, event.arrived ? [{ do: 'act', action: 'perch' }] : []);
  }
  // The perch clip holds the pet down: it stands up, waves once idle, and perches again once the
  // wave is over.
  if (event.type === 'timer' && event.name === 'poll' && (a.phase === 'standing' || a.phase === 'waved')) {
    if (!ready && a.polls < IDLE_WAIT_POLLS) return update(state, { polls: a.polls + 1 }, [{ do: 'timer', name: 'poll', ms: IDLE_POLL_MS }]);
    if (a.phase === 'standing') {
      return update(state, { phase: 'waving' }, [{ do: 'runAction', action: 'wave' }, { do: 'timer', name: 'perchAgain', ms: screen.WAVE_PERCH_AGAIN_MS }]);
    }
    return update(state, { phase: 'aside', pose: true }, [{ do: 'act', action: 'perch' }]);
  }
  if (event.type === 'timer' && event.name === 'perchAgain' && a.phase === 'waving') {
    return update(state, { phase: 'waved', polls: 0 }, [{ do: 'timer', name: 'poll', ms: 0 }]);
  }
  return stay(state);
}

