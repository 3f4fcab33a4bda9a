// The parts every activity of the machine (activities.js) is built from: the facts an event
// carries, the roaming conditions, beginning and leaving an activity, and the walks, which the
// other outings fall back on. Pure, as the machine is.

import * as rules from './roaming_rules.js';
import { physicalSpeed } from './window_motion.js';

export const PEEK_CLIPS = ['peek_left', 'peek_right', 'peek_top'];

// Clip pixels per second at the read geometry's host height and scale, in physical pixels.
export const speedOf = (g, clipSpeed) => physicalSpeed(clipSpeed, g.layout.f, g.sf);

export const facts = (event) => event.facts ?? {};
export const draw = (event, i) => event.u?.[i] ?? 0.5;
export const clipsOf = (event) => facts(event).clips ?? [];
export const boxHolds = (f, ordered) => Boolean(f.boxes?.naming) || (!ordered && Boolean(f.boxes?.chat || f.boxes?.approval));

// The roaming conditions: only an idle pet starts something by itself.
export function mayRoam(state, f, ordered = false) {
  return (
    state.act.kind === 'idle' &&
    !f.chatBusy &&
    !f.agentActive &&
    !boxHolds(f, ordered) &&
    (ordered || !f.userActive) &&
    f.canRoam === true
  );
}

// A walk may replace an idle pet, a reflex or a talent, and an ordered one also a pet leaving its
// hiding place or standing up from a perch.
export function mayWalk(state, f, ordered) {
  const kind = state.act.kind;
  const replaceable = kind === 'idle' || kind === 'reflex' || kind === 'talent' ||
    (ordered && (kind === 'hide' && state.act.phase === 'exiting'));
  return replaceable && !f.chatBusy && !f.agentActive && !boxHolds(f, ordered) && f.canRoam === true;
}

// ── transitions ─────────────────────────────────────────────────────────────────────────────────

// What leaving an activity stops, when nothing else says how it ends: its window motion, its walk
// clip, and a pose it holds (a perch, a peek, a drag not yet let go), unless a drag takes over, whose clip replaces it.
export function leaving(act, next = 'idle') {
  const out = [];
  if (act.motion) out.push({ do: 'stopMotion' });
  if (act.walkClip) out.push({ do: 'stopWalk' });
  if (next !== 'dragged') {
    if (act.pose) out.push({ do: 'act', action: 'perch_end' });
    if (act.peekClip) out.push({ do: 'act', action: 'peek_end' });
    // A peek snapped into from a drop holds the drag's clip until its own plays.
    if (act.dragClip) out.push({ do: 'act', action: 'drag_end' });
  }
  return out;
}

export function begin(state, kind, now, data = {}, effects = []) {
  const id = state.seq + 1;
  const act = { kind, id, since: now, ...data };
  return { state: { ...state, seq: id, act }, effects: [...leaving(state.act, kind), ...effects] };
}

export const update = (state, data, effects = []) => ({ state: { ...state, act: { ...state.act, ...data } }, effects });
export const stay = (state) => ({ state, effects: [] });
export const idle = (state, now, effects = []) => begin(state, 'idle', now, {}, effects);

// ── walks ───────────────────────────────────────────────────────────────────────────────────────

export function planWalk(state, now, { direction, forced }) {
  return begin(state, 'walk', now, { phase: 'plan', direction, forced }, [{ do: 'read', what: 'roam' }]);
}

export function walkRead(state, event, now) {
  const a = state.act;
  const g = event.geo;
  if (!event.ok || !g?.monitor) return idle(state, now);
  const range = rules.patrolRange(g.monitor, g.size.width);
  if (!range) return idle(state, now);
  const { target, direction } = rules.patrolTarget(range, g.position.x, a.direction ?? 0, () => draw(event, 0));
  if (direction === 0) return idle(state, now);
  const gait = rules.gaitFor(facts(event).mood ?? 0.6, clipsOf(event));
  const speed = speedOf(g, rules.gaitSpeed(gait));
  return update(state, { phase: 'starting', direction, target, gait, speed, walkClip: true }, [
    { do: 'walkClip', direction, gait },
    { do: 'timer', name: 'stepWait', ms: rules.STEP_WAIT_MS },
  ]);
}

export function walkStep(state, event, now) {
  const a = state.act;
  if (event.type === 'read') return walkRead(state, event, now);
  if (event.type === 'acted' && !event.ok) return begin(state, 'idle', now, {}, leaving({ motion: a.motion }));
  if (event.type === 'stepReady' && a.phase === 'starting') {
    return update(state, { phase: 'stepping', motion: true }, [
      { do: 'walk', direction: a.direction, target: a.target, speed: a.speed, maxMs: rules.PATROL_MAX_MS, forced: a.forced },
    ]);
  }
  if (event.type === 'timer' && event.name === 'stepWait' && a.phase === 'starting') return idle(state, now);
  if (event.type === 'moved' && a.phase === 'stepping') return idle(state, now, []);
  return stay(state);
}

