import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createWorld } from './activity_world.js';
import { apply, calmsDown, explain, fault, happening } from './activity_happenings.js';
import { seeded } from './fakes.js';

test('over thousands of random runs the pet is in one activity, on screen, never stuck, and a drag always wins', () => {
  const runs = 2000;
  for (let seed = 1; seed <= runs; seed += 1) {
    const rng = seeded(seed * 7919);
    const happenings = Array.from({ length: 30 }, () => happening(rng));
    if (fault(seed, happenings)) assert.fail(explain(seed, happenings));
  }
});

test('a page loaded again, wherever the old one left the window, behaves as a new one', () => {
  // The old page hid the pet, peeked at an edge, perched or was dragged off: the new page starts
  // from where the window is, and the same happenings give the same activities as a page that was
  // started there; left alone, it roams.
  const places = [{ x: 1800, y: 830 }, { x: -200, y: 500 }, { x: 520, y: 212 }, { x: 2100, y: 1200 }, { x: 1000, y: 830 }];
  const since = (w) => w.trace.length;
  const lived = (w, from) => w.trace.slice(from).map(([t, type, kind, phase]) => `${t - w.startedAt} ${type} ${kind} ${phase}`);
  for (const at of places) {
    for (let seed = 1; seed <= 40; seed += 1) {
      const rng = seeded(seed * 104729);
      const happenings = Array.from({ length: 25 }, () => happening(rng)).filter((e) => e.type !== 'reload');
      const old = createWorld({ seed: seed + 1 });
      for (const e of Array.from({ length: 10 }, () => happening(rng))) apply(old, e);
      old.desk.position = { ...at };
      Object.assign(old.facts, { chatBusy: false, agentUntil: 0, userUntil: -Infinity, boxes: { chat: false, naming: false, approval: false } });
      old.desk.buttonDown = false;
      old.reload(seed);
      const fresh = createWorld({ seed, at });
      fresh.facts = { ...old.facts, boxes: { ...old.facts.boxes } };
      fresh.desk = { ...old.desk, position: { ...old.desk.position } };
      const [a, b] = [old, fresh].map((w) => {
        const from = since(w);
        for (const e of happenings) apply(w, e);
        return lived(w, from);
      });
      assert.deepEqual(a, b, `seed ${seed}, the old page left the window at ${JSON.stringify(at)}`);
      assert.equal(calmsDown(old), null, `seed ${seed} at ${JSON.stringify(at)}`);
    }
  }
});

// The faults met so far, each as the happenings that showed it and what must hold instead.
const ran = (w, kind, phase) => w.trace.some(([, , k, p]) => k === kind && (phase === undefined || p === phase));
const FRONT = { x: 400, y: 400, w: 600, h: 400, owner: 'xterm' };
const NAMED = [
  ['hiding froze roaming: the watchdog walks a hidden pet back and it roams again',
    [{ type: 'advance', ms: 1000 }, { type: 'start', what: 'hide' }, { type: 'advance', ms: 45000 }],
    (w) => ran(w, 'hide', 'hidden') && ran(w, 'walkBack') && calmsDown(w) === null],
  ['a peek over a sad pet held the emotion clip: dropped at the edge, it peeks, then roams once glad',
    [{ type: 'view', emotion: 'sad' }, { type: 'advance', ms: 3000 }, { type: 'drag' }, { type: 'drop', at: { x: -100, y: 830 } },
      { type: 'advance', ms: 20000 }],
    (w) => ran(w, 'peek', 'peeking') && calmsDown(w) === null],
  ['a reloaded page never roamed: loaded again with the pet hidden off the right edge, it roams',
    [{ type: 'advance', ms: 1000 }, { type: 'start', what: 'hide' }, { type: 'advance', ms: 23000 }, { type: 'reload' }],
    (w) => w.fraction() >= 0.5 && calmsDown(w) === null],
  ['the approach walk that timed out perched on thin air: a window out of reach is not perched on',
    [{ type: 'level', level: 1, mood: 0.8 }, { type: 'front', front: { ...FRONT, x: 1300 } }, { type: 'place', at: { x: 100, y: 830 } },
      { type: 'advance', ms: 1000 }, { type: 'start', what: 'perchOnWindow' }, { type: 'advance', ms: 20000 }],
    (w) => !ran(w, 'windowPerch', 'posed') && !ran(w, 'windowPerch', 'climb') && w.desk.position.y === 830],
  ['the tray brought a dragged pet back and the drag was lost with its clip held',
    [{ type: 'advance', ms: 1000 }, { type: 'drag' }, { type: 'bringBack' }, { type: 'drop', at: { x: 900, y: 700 } }, { type: 'advance', ms: 3000 }],
    (w) => !ran(w, 'walkBack') && calmsDown(w) === null],
  ['the tray brought a peeking pet back and the peek clip looped for good',
    [{ type: 'advance', ms: 1000 }, { type: 'order', what: 'peek' }, { type: 'advance', ms: 1500 }, { type: 'bringBack' }, { type: 'advance', ms: 3000 }],
    (w) => ran(w, 'peek', 'peeking') && ran(w, 'walkBack') && calmsDown(w) === null],
  ['a drop snapped into a peek and touched before the peek showed kept the drag clip',
    [{ type: 'advance', ms: 1000 }, { type: 'drag' }, { type: 'drop', at: { x: -100, y: 830 } }, { type: 'advance', ms: 200 }, { type: 'doubleClick' }],
    (w) => ran(w, 'peek', 'placing') && calmsDown(w) === null],
  ['a drop snapped into a peek before the drag clip arrived held the drag for good',
    [{ type: 'visibility', hidden: true }, { type: 'drag' }, { type: 'drop', at: { x: -100, y: 830 } }, { type: 'advance', ms: 300 },
      { type: 'visibility', hidden: false }, { type: 'advance', ms: 16000 }],
    (w) => ran(w, 'peek', 'peeking') && calmsDown(w) === null],
  ['a pet touched while it leaves its hiding place is put back on the screen at once',
    [{ type: 'advance', ms: 1000 }, { type: 'start', what: 'hide' }, { type: 'advance', ms: 23000 }, { type: 'pointer', over: true }, { type: 'advance', ms: 3500 },
      { type: 'pointer', over: false }, { type: 'touch' }],
    (w) => ran(w, 'hide', 'exiting') && w.state.act.kind === 'idle' && w.desk.position.x === 1920 - 360 - 24],
  ['a drag takes a perched pet where it sits, with nothing of the perch moving it',
    [{ type: 'front', front: FRONT }, { type: 'advance', ms: 1000 }, { type: 'start', what: 'perchOnWindow' }, { type: 'advance', ms: 12000 }, { type: 'drag' }, { type: 'advance', ms: 3000 }],
    (w) => ran(w, 'windowPerch', 'posed') && w.state.act.kind === 'dragged' && w.desk.position.y < 400],
  ['the naming box holds the pet: nothing starts, nothing is ordered',
    [{ type: 'level', level: 51, mood: 0.6 }, { type: 'box', box: 'naming', open: true }, { type: 'advance', ms: 300000 },
      { type: 'order', what: 'walk', direction: 1 }],
    (w) => w.outings === 0 && w.state.act.kind === 'idle'],
  ['a kick walks off even while an agent owns the pet',
    [{ type: 'advance', ms: 1000 }, { type: 'agent' }, { type: 'poke', foot: 1 }],
    (w) => w.state.act.kind === 'walk' && w.state.act.forced === true],
  ['a pet whose window is hidden starts nothing on its own',
    [{ type: 'level', level: 51, mood: 0.6 }, { type: 'visibility', hidden: true }, { type: 'advance', ms: 600000 }],
    (w) => w.outings === 0],
  ['the hide-and-seek line from the chat bar peeks at once, the bar open',
    [{ type: 'advance', ms: 1000 }, { type: 'box', box: 'chat', open: true }, { type: 'order', what: 'peek' }, { type: 'advance', ms: 3000 }],
    (w) => w.state.act.kind === 'peek' && w.state.act.phase === 'peeking'],
  ['a walk ordered from the chat bar goes while the bar is open',
    [{ type: 'advance', ms: 1000 }, { type: 'box', box: 'chat', open: true }, { type: 'order', what: 'walk', direction: 1 }, { type: 'advance', ms: 2000 }],
    (w) => w.state.act.kind === 'walk' && w.state.act.phase === 'stepping' && w.state.act.forced === true],
  ['a pointer over a hidden pet makes it peek out, not rush off',
    [{ type: 'advance', ms: 1000 }, { type: 'start', what: 'hide' }, { type: 'advance', ms: 23000 }, { type: 'pointer', over: true }, { type: 'advance', ms: 300 }],
    (w) => w.state.act.kind === 'hide' && w.state.act.phase === 'peeking' && w.pet.clip === 'peek'],
  ['stepped aside, the pet waves once standing and perches again once the wave is over',
    [{ type: 'advance', ms: 1000 }, { type: 'front', front: { x: 880, y: 500, w: 900, h: 500, owner: 'browser' } }, { type: 'advance', ms: 240000 }],
    (w) => {
      const phases = w.trace.filter(([, , k]) => k === 'madeWay').map(([, , , p]) => p);
      const waved = phases.indexOf('waving');
      return waved > 0 && phases.indexOf('aside', waved) > waved && w.pet.clip === 'perch';
    }],
  ['a dozing pet, reloaded or not, stays asleep and still, and roams once the view wakes it',
    [{ type: 'level', level: 51, mood: 0.6 }, { type: 'advance', ms: 1000 }, { type: 'view', emotion: 'sleepy' }, { type: 'advance', ms: 300000 },
      { type: 'reload' }, { type: 'view', emotion: 'sleepy' }, { type: 'advance', ms: 600000 }],
    (w) => w.outings === 0 && w.pet.clip === 'sleep' && calmsDown(w) === null],
  ['a pet laid down from the chat bar lies until it is picked up, and then roams',
    [{ type: 'advance', ms: 1000 }, { type: 'talent', action: 'perch' }, { type: 'advance', ms: 60000 }],
    (w) => w.pet.clip === 'perch' && calmsDown(w) === null],
];

test('the faults met so far stay mended', async (s) => {
  for (const [name, happenings, holds] of NAMED) {
    await s.test(name, () => {
      const w = createWorld({ seed: 7 });
      for (const e of happenings) apply(w, e);
      assert.deepEqual(w.faults, [], name);
      assert.ok(holds(w), `${name}\n  ${w.trace.slice(-12).map((t) => t.join(' ')).join('\n  ')}`);
    });
  }
});
