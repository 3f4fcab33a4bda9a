// The outings of the activity machine (activities.js): perching on the frontmost window,
// peeking around an edge (also the snap into a peek after a drag) and hiding off the right edge of
// the screen. Pure, as the machine is.

import * as rules from './roaming_rules.js';
import {
  PEEK_CLIPS, begin, boxHolds, clipsOf, draw, facts, idle, leaving, mayWalk, speedOf, stay, update, walkRead,
} from './activity_core.js';

const POSE_RETRY_EVERY_MS = 150;
// Whatever happens to the walk out of hiding, the pet is back on the screen this long after the
// walk should have ended.
const LEAVE_SLACK_MS = 3000;
const HIDDEN_POLL_MS = 250;

// ── perching on a window ────────────────────────────────────────────────────────────────────────

export function descend(state, now) {
  const a = state.act;
  const effects = [...leaving(a), { do: 'act', action: 'perch_end' }];
  if (a.floorY === undefined) return idle({ ...state, act: { ...a, motion: false, walkClip: false, pose: false } }, now, effects);
  return {
    state: { ...state, act: { ...a, phase: 'descend', motion: true, walkClip: false, pose: false } },
    effects: [...effects, { do: 'glide', to: { y: a.floorY }, ms: rules.PERCH_GLIDE_DOWN_MS }],
  };
}

export function perchStep(state, event, now) {
  const a = state.act;
  const f = facts(event);
  switch (a.phase) {
  case 'plan': {
    if (event.type !== 'read') return stay(state);
    // The frontmost window could not be asked: no perch at all.
    if (!event.ok || event.frontFailed) return idle(state, now);
    const g = event.geo;
    if (!g?.monitor) return idle(state, now);
    if (!event.front) return walkInstead(state, event, now, false);
    const target = rules.perchTarget({ front: event.front, sf: g.sf, monitor: g.monitor, pet: { width: g.size.width }, layout: g.layout, m: a.m });
    if (!target) return walkInstead(state, event, now, false);
    if (f.canRoam !== true || f.chatBusy || f.agentActive || boxHolds(f, false) || f.userActive) return idle(state, now);
    const dir = Math.sign(target.x - g.position.x);
    const data = { target, floorY: g.position.y, sf: g.sf, x: g.position.x };
    const hold = { do: 'hold', ms: 60000 };
    if (dir === 0) return climb(update(state, data, [hold]), now);
    const gait = rules.gaitFor(f.mood ?? 0.6, clipsOf(event));
    return update(state, { ...data, phase: 'approach', dir, speed: speedOf(g, rules.gaitSpeed(gait)), walkClip: true }, [
      hold,
      { do: 'walkClip', direction: dir, gait },
      { do: 'timer', name: 'stepWait', ms: rules.STEP_WAIT_MS },
    ]);
  }
  case 'approach':
    if (event.type === 'acted' && !event.ok) return descend({ ...state, act: { ...a, walkClip: false } }, now);
    if (event.type === 'stepReady' && !a.motion) {
      return update(state, { motion: true }, [
        { do: 'walk', direction: a.dir, target: a.target.x, speed: a.speed, maxMs: rules.APPROACH_MAX_MS, forced: true },
      ]);
    }
    if (event.type === 'timer' && event.name === 'stepWait' && !a.motion) return descend(state, now);
    // Only an approach that arrived perches: one that timed out would sit on thin air.
    if (event.type === 'moved') return event.arrived ? climb(update(state, { motion: false }), now) : descend({ ...state, act: { ...a, motion: false } }, now);
    return stay(state);
  case 'climb':
    if (event.type === 'moved') {
      if (!event.arrived) return descend({ ...state, act: { ...a, motion: false } }, now);
      return update(state, { phase: 'pose', motion: false, poseUntil: now + rules.PERCH_POSE_RETRY_MS }, [{ do: 'act', action: a.clip, report: true }]);
    }
    return stay(state);
  case 'pose':
    if (event.type === 'acted') {
      if (event.ok || now >= a.poseUntil) return update(state, { phase: 'posed', posedAt: now, pose: event.ok }, [{ do: 'watch', name: 'front', every: rules.PERCH_WATCH_MS }]);
      return update(state, {}, [{ do: 'timer', name: 'pose', ms: POSE_RETRY_EVERY_MS }]);
    }
    if (event.type === 'timer' && event.name === 'pose') return update(state, {}, [{ do: 'act', action: a.clip, report: true }]);
    return stay(state);
  case 'posed':
    if (event.type === 'watch' && rules.perchShouldEnd({ front: event.front ?? null, perched: a.target.window, sf: a.sf, elapsedMs: now - a.posedAt })) {
      return descend(state, now);
    }
    return stay(state);
  case 'descend':
    if (event.type === 'moved') return idle({ ...state, act: { ...a, motion: false } }, now);
    return stay(state);
  default:
    return stay(state);
  }
}

// The walk up to the window's top edge: the walk clip stops as the glide begins.
function climb(result, now) {
  const a = result.state.act;
  return {
    state: { ...result.state, act: { ...a, phase: 'climb', motion: true, walkClip: false, climbAt: now } },
    effects: [...result.effects, ...(a.walkClip ? [{ do: 'stopWalk' }] : []), { do: 'glide', to: { y: a.target.y }, ms: rules.PERCH_GLIDE_UP_MS }],
  };
}

// A perch or peek with nowhere to go walks instead, from the geometry already read.
function walkInstead(state, event, now, ordered) {
  const next = begin(state, 'walk', now, { phase: 'plan', direction: 0, forced: ordered });
  if (!mayWalk({ ...state, act: { kind: 'idle' } }, facts(event), ordered)) return idle(state, now);
  return walkRead(next.state, event, now);
}

// ── peeking around an edge ──────────────────────────────────────────────────────────────────────

export function retreat(state, now) {
  const a = state.act;
  if (a.phase === 'placing') return idle(state, now);
  return {
    state: { ...state, act: { ...a, phase: 'retreat', motion: true } },
    effects: [{ do: 'glide', by: { dx: a.retreat.dx, dy: a.retreat.dy }, ms: rules.PEEK_RETREAT_MS }],
  };
}

function peekPlan(state, event, now) {
  const a = state.act;
  const f = facts(event);
  const clips = clipsOf(event);
  const g = event.geo;
  if (!event.ok || !g?.monitor) return idle(state, now);
  const have = PEEK_CLIPS.filter((clip) => rules.hasClip(clips, clip));
  if (have.length === 0) return idle(state, now);
  const { sf } = g;
  let rect;
  let owner;
  let usable;
  const front = event.front ?? null;
  if (front && draw(event, 0) < 0.55) {
    rect = { left: front.x * sf, top: front.y * sf, width: front.w * sf, height: front.h * sf };
    owner = front.owner;
    usable = have;
  } else {
    const m = g.monitor;
    rect = { left: m.position.x, top: m.position.y, width: m.size.width, height: m.size.height };
    owner = null;
    usable = have.filter((clip) => clip !== 'peek_top');
  }
  if (usable.length === 0) return walkInstead(state, event, now, a.ordered);
  const clip = usable[Math.min(usable.length - 1, Math.floor(draw(event, 1) * usable.length))];
  const box = rules.charBox(clip, g.layout);
  const placed = rules.peekPlacement({ clip, rect, box, sf, random: () => draw(event, 2) });
  if (rules.peekOutsideMonitor({ place: placed, windowSize: g.size, monitor: g.monitor, layout: g.layout, sf })) {
    return walkInstead(state, event, now, a.ordered);
  }
  if (f.canRoam !== true || f.chatBusy || f.agentActive || boxHolds(f, a.ordered) || (!a.ordered && f.userActive)) return idle(state, now);
  return startPeek(state, now, { clip, place: { x: placed.x, y: placed.y }, retreat: placed.retreat, floor: g.position, owner, rect, sf });
}

function startPeek(state, now, peek) {
  const next = begin(state, 'peek', now, { ...peek, phase: 'placing', motion: true }, [
    { do: 'hold', ms: 60000 },
    { do: 'place', to: peek.place },
  ]);
  return next;
}

export function peekStep(state, event, now) {
  const a = state.act;
  switch (a.phase) {
  case 'plan':
    return event.type === 'read' ? peekPlan(state, event, now) : stay(state);
  case 'placing':
    if (event.type !== 'moved') return stay(state);
    if (!event.arrived) return idle({ ...state, act: { ...a, motion: false } }, now);
    return update(state, { phase: 'peeking', motion: false, peekAt: now, peekClip: true, dragClip: false }, [
      { do: 'act', action: a.clip },
      { do: 'watch', name: 'front', every: rules.PERCH_WATCH_MS, needsFront: a.owner !== null },
    ]);
  case 'peeking':
    if (event.type === 'watch' && rules.peekShouldEnd({ front: event.front ?? null, owner: a.owner, rect: a.rect, sf: a.sf, elapsedMs: now - a.since })) {
      return retreat(state, now);
    }
    return stay(state);
  case 'retreat':
    if (event.type !== 'moved') return stay(state);
    return idle({ ...state, act: { ...a, motion: false, peekClip: false } }, now, [{ do: 'act', action: 'peek_end' }, { do: 'place', to: a.floor }]);
  default:
    return stay(state);
  }
}

// After a drag: the nearest edge within reach, or none.
export function snapRead(state, event, now) {
  const g = event.geo;
  // The drop ends the drag's clip itself, or the peek's clip replaces it.
  state = { ...state, act: { ...state.act, dragClip: false } };
  const land = () => idle(state, now, [{ do: 'act', action: 'drag_end' }, { do: 'hold', ms: 2300 }, ...(event.ok ? [] : [{ do: 'keepOnScreen' }])]);
  const clips = clipsOf(event);
  if (!event.ok || !g?.monitor || !event.rect || !PEEK_CLIPS.some((clip) => rules.hasClip(clips, clip))) return land();
  const { sf, position } = g;
  const character = { left: position.x + event.rect.left * sf, right: position.x + event.rect.right * sf, bottom: position.y + event.rect.bottom * sf };
  const choice = rules.snapChoice({ clips, character, monitor: g.monitor, front: event.front ?? null, sf });
  if (!choice) return land();
  const clip = `peek_${choice.edge}`;
  const box = rules.charBox(clip, g.layout);
  const { place, floor, retreat: back } = rules.snapPlacement({ choice, box, sf, win: { x: position.x, y: position.y, width: g.size.width }, monitor: g.monitor });
  return startPeek(state, now, { clip, place, retreat: back, floor, owner: choice.owner, rect: choice.rect, sf, dragClip: true });
}

// ── hiding off the right edge ───────────────────────────────────────────────────────────────────

export function hideStep(state, event, now) {
  const a = state.act;
  switch (a.phase) {
  case 'plan': {
    if (event.type !== 'read') return stay(state);
    const g = event.geo;
    if (!event.ok || !g?.monitor) return idle(state, now);
    const target = rules.hideTarget(g.monitor, g.position.x, g.sf, g.bodyLeft);
    if (target === null) return idle(state, now);
    return update(state, { phase: 'starting', target, speed: speedOf(g, rules.SPEED.sneak), sf: g.sf, exitTarget: rules.leaveHidingTarget(g.monitor, g.size.width, g.sf), walkClip: true }, [
      { do: 'walkClip', direction: 1, gait: 'sneak' },
      { do: 'timer', name: 'stepWait', ms: rules.HIDE_STEP_WAIT_MS },
    ]);
  }
  case 'starting':
    if (event.type === 'acted' && !event.ok) return idle({ ...state, act: { ...a, walkClip: false } }, now);
    if (event.type === 'stepReady') return update(state, { phase: 'going', motion: true }, [{ do: 'slide', target: a.target, speed: a.speed }]);
    if (event.type === 'timer' && event.name === 'stepWait') return idle(state, now);
    return stay(state);
  case 'going':
    if (event.type !== 'moved') return stay(state);
    // Another walk took the window over: the pet is no longer on its way.
    if (!event.arrived) return idle({ ...state, act: { ...a, motion: false } }, now);
    // The walk clip stays held while hidden.
    return update(state, { phase: 'hidden', motion: false }, [{ do: 'watch', name: 'pointer', every: HIDDEN_POLL_MS }]);
  case 'hidden':
    if ((event.type === 'watch' && event.pointerOver) || event.type === 'pointerOver') {
      return update(state, { phase: 'peeking', motion: true }, [
        { do: 'unwatch', name: 'pointer' },
        { do: 'timer', name: 'leave', ms: rules.PEEK_OUT_MS },
        { do: 'playHide', clip: 'peek', sustain: false },
        { do: 'slide', by: -150 * a.sf, speed: (a.speed / rules.SPEED.sneak) * rules.SPEED.peekOut },
      ]);
    }
    return stay(state);
  case 'peeking':
    if (event.type === 'timer' && event.name === 'leave') return leaveHiding(state, now, false);
    if (event.type === 'moved') return update(state, { motion: false });
    return stay(state);
  case 'exiting':
    if (event.type === 'moved' || (event.type === 'timer' && event.name === 'safety')) {
      const placeIt = event.type === 'timer' || !event.arrived ? [{ do: 'stopMotion' }, { do: 'place', to: { x: a.target } }] : [];
      return idle({ ...state, act: { ...a, motion: false, walkClip: false } }, now, [...placeIt, { do: 'stopWalk' }]);
    }
    return stay(state);
  default:
    return stay(state);
  }
}

export function leaveHiding(state, now, fast) {
  const a = state.act;
  const speed = (a.speed / rules.SPEED.sneak) * (fast ? rules.SPEED.leaveFast : rules.SPEED.leave);
  const target = a.exitTarget;
  // The distance is not known here; the slide from the hiding place is at most the window's way
  // back plus its width.
  const expected = (Math.abs(a.target - target + 150 * a.sf) / Math.max(speed, 1)) * 1000;
  return update(state, { phase: 'exiting', target, motion: true, walkClip: true }, [
    { do: 'playHide', clip: 'sneak', sustain: true },
    { do: 'slide', target, speed },
    { do: 'timer', name: 'safety', ms: expected + LEAVE_SLACK_MS },
  ]);
}

