import assert from 'node:assert/strict';
import { test } from 'node:test';
import { seeded } from './fakes.js';

import {
  AHEAD, FETCH_TIMEOUT_MS, LOAD_TIMEOUT_MS, STALL_MS, canRoam, createPlayer, current, heldEmotion, run, step, sustained,
} from '../src/pet/renderers/clip_player.js';
import { clipLoopTable } from '../src/pet/renderers/clip_timing.js';

const ALL = ['alert', 'celebrate', 'cheek', 'drag', 'face_tease', 'hop', 'hop_left', 'hug_leaf', 'idle', 'peek', 'peek_left',
  'peek_right', 'peek_top', 'perch', 'perch_window', 'sad', 'scratch', 'sleep', 'sneak', 'spin', 'spin2', 'thinking', 'walk',
  'walk_left', 'wave', 'yawn'];
const inTable = (name) => Object.hasOwn(clipLoopTable, name ?? '');

// ── The world around the player: fetches that answer, a video that loads and plays on ──────────

// The events the world may send now, given the state: a fetch under way may answer, the video of
// the clip on screen may load, play on and end, and the kept frames complete only while idle loops
// from the video (that is where they are kept). `failures` are the fetches and videos that fail.
function worldEvents(state) {
  const events = [];
  const failures = [];
  for (const [name, status] of Object.entries(state.fetches)) {
    if (status !== 'fetching') continue;
    events.push({ type: 'fetched', name });
    failures.push({ type: 'fetchFailed', name });
  }
  const shown = state.shown;
  if (shown?.source === 'video') {
    failures.push({ type: 'decodeFailed' });
    if (!state.loaded) events.push({ type: 'loaded' });
    else {
      events.push({ type: 'position', time: 0.5 }, { type: 'position', time: 2.4 }, { type: 'position', time: 8.5 });
      if (!shown.loop) events.push({ type: 'ended' }, { type: 'position', time: 9, atEnd: true });
      if (shown.name === 'idle' ? shown.loop : sustained(state)) events.push({ type: 'keptComplete', name: shown.name });
    }
  }
  if (Object.keys(state.kept).length) failures.push({ type: 'keptLost' });
  return { events, failures };
}

const valid = (state, event) => {
  switch (event.type) {
    case 'fetched':
    case 'fetchFailed':
      return state.fetches[event.name] === 'fetching';
    case 'loaded':
      return state.shown?.source === 'video' && !state.loaded;
    case 'position':
    case 'ended':
      return state.shown?.source === 'video' && state.loaded && (event.type !== 'ended' || !state.shown.loop);
    case 'decodeFailed':
      return state.shown?.source === 'video';
    case 'keptComplete':
      return state.shown?.name === event.name && state.shown.source === 'video' && state.loaded
        && (event.name === 'idle' ? state.shown.loop : sustained(state));
    default:
      return true;
  }
};

// How the page ends what it started on the pet: a peek, a walk, a drag, a perch, an emotion clip,
// a sneak held by playHide.
function ending(state) {
  const name = current(state);
  if (state.shown?.loop && name !== 'idle') return { type: 'act', action: 'peek_end' };
  if (!sustained(state)) return null;
  if (clipLoopTable[name].kind === 'loco') return { type: 'stopWalk' };
  if (name === 'drag') return { type: 'act', action: 'drag_end' };
  if (name === 'perch') return { type: 'act', action: 'perch_end' };
  if (name === heldEmotion(state)) return name === 'sleep' ? { type: 'act', action: 'wake' } : { type: 'emotion', emotion: 'idle' };
  return { type: 'hide', clip: 'idle' };
}

// Lets the world run on with nobody touching the pet: every fetch answers (or, with `fail`, every
// fetch but idle's fails: idle that cannot be had fails the pet, and the page mounts another),
// every video loads and plays to its end. With `end`, the page also ends whatever holds the pet,
// as it always does in time. Returns the state it comes to rest in and whether it did.
function settle(state, { fail = false, end = false, now = 0 } = {}) {
  let s = state;
  const answer = (name) => ({ type: fail && name !== 'idle' ? 'fetchFailed' : 'fetched', name });
  for (let i = 0; i < 60; i += 1) {
    const fetching = Object.keys(s.fetches).find((name) => s.fetches[name] === 'fetching');
    let event = null;
    if (s.want) event = answer(s.want.name);
    else if (s.shown?.source === 'video' && !s.loaded) event = { type: 'loaded' };
    else if (s.shown?.source === 'video' && !s.shown.loop && !sustained(s)) event = { type: 'ended' };
    else if (fetching) event = answer(fetching);
    else if (end) event = ending(s);
    if (!event) return { state: s, rested: true };
    s = step(s, event, now).state;
  }
  return { state: s, rested: false };
}

// What a person relies on, checked after every step: Bibo is on screen or on the way, nothing
// waits on a fetch that is not under way, idle comes back once nothing holds the pet, and the
// sleeping and waking go together.
function broken(state, event, before) {
  if (state.destroyed || state.failed) return null;
  if (state.mounted && state.shown === null && state.want === null) return 'nothing is shown and nothing is coming';
  if (state.want && state.fetches[state.want.name] !== 'fetching') return `the play of ${state.want.name} waits on no fetch`;
  const shown = state.shown;
  if (shown?.source === 'kept' && !(state.kept[shown.name] && (shown.name === 'idle' ? shown.loop : sustained(state))))
    return 'kept frames show what is not kept or not held';
  if (canRoam(state) && current(state) !== 'idle') return 'the pet roams from a clip other than idle';
  if (current(state) === 'idle' && state.emotionClip) return `idle shows while ${state.emotionClip} is still held`;
  if (event.type === 'act' && event.action === 'wake' && heldEmotion(state) === 'sleep') return 'a wake leaves the pet asleep';
  if (event.type === 'act' && event.action === 'sleep' && state.available.includes('sleep') && !state.broken.includes('sleep')
      && heldEmotion(state) !== 'sleep') return 'a sleep leaves the pet awake';
  if (!state.mounted) return null;
  for (const fail of [false, true]) {
    const how = fail ? ' when fetches fail' : '';
    const rest = settle(state, { fail });
    if (!rest.rested) return `the pet never comes to rest${how}`;
    const s = rest.state;
    if (s.shown === null) return `nothing is on screen at rest${how}`;
    const name = s.shown.name;
    const peeking = s.shown.loop && name !== 'idle';
    if (name !== 'idle' && !sustained(s) && !peeking) return `the pet rests on ${name}${how}`;
    if (peeking && s.shown.source !== 'video') return 'a peek from kept frames';
    // Once the page has ended what it started, Bibo is back on idle with nothing held.
    const ended = settle(state, { fail, end: true });
    if (!ended.rested) return `the pet never gets back to idle${how}`;
    if (current(ended.state) !== 'idle') return `the pet stays on ${current(ended.state)} once everything has ended${how}`;
    if (heldEmotion(ended.state) || ended.state.held) return `idle shows while ${heldEmotion(ended.state) ?? 'a hold'} is still held${how}`;
  }
  void before;
  return null;
}

// ── Random sequences ───────────────────────────────────────────────────────────────────────────

const EMOTIONS = ['idle', 'happy', 'sad', 'excited', 'thinking', 'sleepy', 'alert'];
const ACTIONS = ['drag_start', 'drag_end', 'perch', 'perch_window', 'perch_end', 'peek_left', 'peek_right', 'peek_top', 'peek_end',
  'celebrate', 'jump', 'sleep', 'wake', 'wave', 'spin', 'thinking', 'yawn', 'dance'];
const HIDES = ['peek', 'sneak', 'idle', 'peek_left', 'wave'];

// Every event a person (or the page) can send, one entry each.
const USER_EVENTS = [
  ...EMOTIONS.map((emotion) => ({ type: 'emotion', emotion })),
  ...['poke', 'pat', 'drag_start', 'double_click'].map((kind) => ({ type: 'reflex', kind })),
  ...ACTIONS.map((action) => ({ type: 'act', action })),
  ...[-1, 1].flatMap((direction) => ['walk', 'hop'].map((gait) => ({ type: 'walk', direction, gait }))),
  { type: 'stopWalk' },
  ...HIDES.flatMap((clip) => [false, true].map((sustain) => ({ type: 'hide', clip, sustain }))),
  { type: 'release' },
  ...[100, 2000, LOAD_TIMEOUT_MS, FETCH_TIMEOUT_MS].map((advance) => ({ type: 'tick', advance })),
];

// The events that do something with these clips: an act, a hide or a walk whose clip is missing
// is refused at once and tells little.
function relevant(clipNames) {
  const has = (name) => clipNames.includes(name);
  const clipOf = { drag_start: 'drag', drag_end: 'drag', perch_end: 'perch', peek_end: 'peek_left', celebrate: 'celebrate', jump: 'celebrate', sleep: 'sleep', wake: 'sleep' };
  return USER_EVENTS.filter((event) => {
    if (event.type === 'act') return event.action === 'dance' || has(clipOf[event.action] ?? event.action);
    if (event.type === 'hide') return event.clip === 'idle' || has(event.clip);
    if (event.type === 'walk') return has('walk') || has('hop');
    return true;
  });
}

// Each sequence draws its user events from a small handful of its own ("swarm" testing), so deep
// states, such as a peek out of a drag out of sleep, come up far more often than when every
// sequence mixes all of them; mostly the world answers between two of them, as it does.
function swarm(random, clipNames) {
  const events = relevant(clipNames);
  const size = 2 + Math.floor(random() * 5);
  return Array.from({ length: size }, () => events[Math.floor(random() * events.length)]);
}

function randomEvent(random, state, user) {
  const pick = (list) => list[Math.floor(random() * list.length)];
  if (random() < 0.5) {
    const { events, failures } = worldEvents(state);
    const world = failures.length && (random() < 0.08 || !events.length) ? failures : events;
    if (world.length) return pick(world);
  }
  return pick(user);
}

// Plays a sequence, skipping events the world could not send in the state reached; returns the
// first broken invariant with the step it broke at.
function replay(clipNames, events) {
  let state = step(createPlayer(clipNames), { type: 'mount' }, 0).state;
  let now = 0;
  const played = [];
  for (const event of events) {
    if (!valid(state, event)) continue;
    if (event.type === 'tick') now += event.advance;
    const before = state;
    state = step(state, event, now).state;
    played.push(event);
    const why = broken(state, event, before);
    if (why) return { why, played };
  }
  return null;
}

// The shortest sequence that still breaks an invariant, found by leaving out events one by one.
function shrink(clipNames, events) {
  let shortest = events;
  let changed = true;
  while (changed) {
    changed = false;
    for (let i = 0; i < shortest.length; i += 1) {
      const fewer = [...shortest.slice(0, i), ...shortest.slice(i + 1)];
      if (replay(clipNames, fewer)) {
        shortest = fewer;
        changed = true;
        i -= 1;
      }
    }
  }
  return replay(clipNames, shortest);
}

const CLIP_SETS = [
  ALL,
  ['idle'],
  ['idle', 'walk', 'drag', 'sleep', 'sad', 'peek_left', 'perch'],
  ['idle', 'hop', 'walk_left', 'celebrate', 'alert', 'thinking', 'perch_window', 'sneak', 'peek'],
];

test('random sequences of events keep Bibo on screen and always bring it back to idle', () => {
  const seeds = Number(process.env.QM_CLIP_SEEDS ?? 4000);
  const first = Number(process.env.QM_CLIP_SEED ?? 1);
  for (let seed = first; seed < first + seeds; seed += 1) {
    const random = seeded(seed);
    const clipNames = CLIP_SETS[seed % CLIP_SETS.length];
    let state = step(createPlayer(clipNames), { type: 'mount' }, 0).state;
    const user = swarm(random, clipNames);
    const events = [];
    for (let i = 0; i < 100; i += 1) {
      const event = randomEvent(random, state, user);
      if (!valid(state, event)) continue;
      events.push(event);
      state = step(state, event, 0).state;
    }
    const found = replay(clipNames, events);
    if (found) {
      const shortest = shrink(clipNames, found.played);
      assert.fail(`seed ${seed} (clips ${clipNames.join(',')}): ${shortest.why}\n${shortest.played.map((e) => JSON.stringify(e)).join('\n')}`);
    }
  }
});

// ── Named sequences ────────────────────────────────────────────────────────────────────────────

// Mounts a player with the clips, lets the clips fetched at mount arrive and idle load, then runs
// the events; `now` advances by each tick's `advance`.
function scenario(clipNames, events, { arrive = true, unserved = [] } = {}) {
  let s = step(createPlayer(clipNames), { type: 'mount' }, 0).state;
  const outs = [];
  if (arrive) {
    for (const name of ['idle', ...AHEAD])
      if (s.fetches[name] === 'fetching') s = step(s, { type: unserved.includes(name) ? 'fetchFailed' : 'fetched', name }, 0).state;
    s = step(s, { type: 'loaded' }, 0).state;
  }
  let now = 0;
  for (const event of events) {
    if (event.type === 'tick') now += event.advance;
    const next = step(s, event, now);
    s = next.state;
    outs.push(next.out);
  }
  return { state: s, outs, last: outs.at(-1) };
}

const e = {
  act: (action) => ({ type: 'act', action }),
  emotion: (emotion) => ({ type: 'emotion', emotion }),
  fetched: (name) => ({ type: 'fetched', name }),
  failed: (name) => ({ type: 'fetchFailed', name }),
  loaded: { type: 'loaded' },
  ended: { type: 'ended' },
  at: (time, atEnd = false, playing = true) => ({ type: 'position', time, atEnd, playing }),
  kept: { type: 'keptComplete' },
  lost: { type: 'keptLost' },
  walk: (direction = 1, gait = 'walk') => ({ type: 'walk', direction, gait }),
  stopWalk: { type: 'stopWalk' },
  hide: (clip, sustain = false) => ({ type: 'hide', clip, sustain }),
  reflex: (kind) => ({ type: 'reflex', kind }),
  tick: (advance) => ({ type: 'tick', advance }),
  decodeFailed: { type: 'decodeFailed' },
};

test('mount shows idle once it is fetched and fetches the most played clips ahead', () => {
  const { state, outs } = scenario(['idle', 'walk', 'drag', 'wave'], [], { arrive: false });
  void outs;
  assert.deepEqual(Object.keys(state.fetches).sort(), ['drag', 'idle', 'walk']);
  assert.equal(state.shown, null);
  const next = step(state, e.fetched('idle'), 5);
  assert.deepEqual(next.out.show, { name: 'idle', loop: true, seek: null, source: 'video', id: 1, since: 5 });
  const lone = step(createPlayer(['walk']), { type: 'mount' }, 0);
  assert.equal(lone.out.fail, 'the clip "idle" cannot be fetched');
});

test('named sequences: each behaviour and each road to a stuck or empty pet found so far', () => {
  const cases = [
    // name, clips, events, expected: current clip, held, emotion clip, and the last answer
    ['drag from start to end, through the outro back to idle', ALL,
      [e.act('drag_start'), e.loaded, e.at(6.1), e.act('drag_end'), e.at(6.3), e.ended], { cur: 'idle', held: false }],
    ['the held drag loops back near the end of its sustain', ALL, [e.act('drag_start'), e.loaded, e.at(6.08)], { cur: 'drag', held: true, seek: 4.125 }],
    ['drag end while the drag clip is still fetched: it never plays', ['idle', 'drag2', 'perch'],
      [e.act('perch'), e.act('perch_end'), e.fetched('perch')], { cur: 'idle', held: false, want: null }],
    ['drag end before the drag clip arrives, from a pet that shows nothing yet', ['idle', 'drag'],
      [e.act('drag_start'), e.act('drag_end'), e.fetched('drag'), e.fetched('idle')], { cur: 'idle', held: false }, { arrive: false }],
    ['a pat on the sleeping pet, then the pet view wakes it', ALL,
      [e.act('sleep'), e.loaded, e.at(6.7), e.reflex('pat'), e.emotion('happy'), e.at(6.9), e.ended], { cur: 'idle', held: false, emotionClip: null }],
    ['a poke wakes the sleeping pet; after the outro it is on idle', ALL,
      [e.emotion('sleepy'), e.loaded, e.reflex('poke'), e.ended], { cur: 'idle', held: false, emotionClip: null }],
    ['a pat alone lets the pet sleep on', ALL, [e.emotion('sleepy'), e.loaded, e.reflex('pat')], { cur: 'sleep', held: true, emotionClip: 'sleep' }],
    ['a clip that cannot be fetched leaves the current one running and held', ['idle', 'walk', 'sad'],
      [e.walk(), e.loaded, e.emotion('sad'), e.failed('sad')], { cur: 'walk', held: true, emotionClip: null }, { unserved: ['sad'] }],
    ['a clip that cannot be decoded is not tried again, and idle comes back', ALL,
      [e.act('wave'), e.fetched('wave'), e.decodeFailed, e.act('wave')], { cur: 'idle', result: false }],
    ['an end before its clip arrives: stopWalk while the walk is fetched', ['idle', 'walk'],
      [e.fetched('idle'), e.loaded, e.walk(), e.stopWalk, e.fetched('walk')], { cur: 'idle', held: false }, { arrive: false }],
    ['a clip played before idle arrives shows, and idle follows it', ['idle', 'drag'],
      [e.act('drag_start'), e.fetched('drag'), e.loaded, e.act('drag_end'), e.ended, e.fetched('idle')], { cur: 'idle' }, { arrive: false }],
    ['a sad pet whose clip cannot be fetched shows idle after all', ['idle', 'sad'],
      [e.emotion('sad'), e.failed('sad'), e.fetched('idle')], { cur: 'idle', emotionClip: null }, { arrive: false }],
    ['a walk is refused while sad is held, and starts once idle is back', ALL,
      [e.emotion('sad'), e.loaded, e.walk(), e.emotion('idle'), e.ended, e.walk()], { cur: 'walk', result: true }],
    ['a walk announces its step once', ALL, [e.walk(), e.loaded, e.at(1.72)], { cur: 'walk', stepReady: true }],
    ['perch while wave plays is refused; face_tease is taken without playing', ALL,
      [e.act('wave'), e.fetched('wave'), e.act('face_tease')], { cur: 'wave', result: true }],
    ['two plays in quick succession: only the second shows', ALL,
      [e.act('wave'), e.hide('peek'), e.fetched('wave'), e.fetched('peek')], { cur: 'peek' }],
    ['a peek asked for while the drag clip is still fetched replaces the drag, and peek_end brings idle', ['idle', 'drag', 'peek_left'],
      [e.act('drag_start'), e.act('peek_left'), e.fetched('drag'), e.fetched('idle'), e.fetched('peek_left'), e.loaded, e.act('peek_end')],
      { cur: 'idle', held: false }, { arrive: false }],
    ['a peek from a drag loops until peek_end', ALL,
      [e.act('drag_start'), e.loaded, e.act('peek_left'), e.fetched('peek_left'), e.loaded, e.act('peek_end')], { cur: 'idle', held: false }],
    ['the sleeping pet rests on its kept frames', ALL,
      [e.act('sleep'), e.loaded, e.at(5), { type: 'keptComplete', name: 'sleep' }], { cur: 'sleep', source: 'kept', held: true }],
    ['a sleeping pet woken on its kept frames plays its outro from the video, then idle', ALL,
      [e.act('sleep'), e.loaded, e.at(5), { type: 'keptComplete', name: 'sleep' }, e.act('wake')], { cur: 'sleep', source: 'video', held: false }],
    ['asleep again, the pet plays the intro from the video and rests once in the sustain', ALL,
      [e.act('sleep'), e.loaded, { type: 'keptComplete', name: 'sleep' }, e.act('wake'), e.ended, e.act('sleep'), e.loaded, e.at(2), e.at(4.8)],
      { cur: 'sleep', source: 'kept' }],
    ['idle goes on from the kept frames and back to the video when they are lost', ALL,
      [e.at(1), e.kept, e.lost], { cur: 'idle', source: 'video' }],
    ['a walk ends straight on the kept idle loop', ALL, [e.kept, e.walk(), e.loaded, e.stopWalk, e.ended], { cur: 'idle', source: 'kept' }],
    ['a fetch that never answers is given up and the hold with it', ['idle', 'walk', 'perch'],
      [e.act('perch'), e.tick(FETCH_TIMEOUT_MS)], { cur: 'idle', held: false, want: null }],
    ['a clip whose video never loads gives the pet back to idle', ALL,
      [e.act('drag_start'), e.tick(LOAD_TIMEOUT_MS)], { cur: 'idle', held: false }],
    ['an engine that stops at the end without an end event still brings idle back', ALL,
      [e.act('wave'), e.fetched('wave'), e.loaded, e.at(4.08, true)], { cur: 'idle' }],
    ['a clip stopped on its last frame without ending: the stall brings idle back', ALL,
      [e.act('perch_window'), e.fetched('perch_window'), e.loaded, e.act('perch_end'), e.at(5.9), e.tick(STALL_MS), e.at(5.9)],
      { cur: 'idle', held: false }],
    ['a once clip whose video hangs mid-clip gives idle back within 2 s', ALL,
      [e.act('spin'), e.fetched('spin'), e.loaded, e.at(2.5), e.tick(2000), e.at(2.5)], { cur: 'idle' }],
    ['a video that moves on, however slowly, is no stall', ALL,
      [e.act('spin'), e.fetched('spin'), e.loaded, e.at(2.5), e.tick(1000), e.at(2.5), e.tick(400), e.at(2.54), e.tick(1000), e.at(2.54)],
      { cur: 'spin' }],
    ['a held clip whose video stalls is played again from where it stands', ALL,
      [e.act('drag_start'), e.loaded, e.at(5), e.tick(STALL_MS), e.at(5)], { cur: 'drag', held: true, seek: 5, play: true }],
    ['a video paused out of sight is no stall', ALL,
      [e.act('wave'), e.fetched('wave'), e.loaded, e.at(2, false, false), e.tick(STALL_MS), e.at(2, false, false)], { cur: 'wave' }],
    ['playHide of idle releases a held sneak', ALL, [e.hide('sneak', true), e.fetched('sneak'), e.hide('idle')], { cur: 'idle', held: false }],
    ['alert without its clip raises "!"', ['idle'], [e.emotion('alert')], { cur: 'idle', glyph: '!' }],
  ];
  for (const [name, clips, events, expected, options] of cases) {
    const { state, last } = scenario(clips, events, options);
    const seen = {
      cur: current(state),
      ...('held' in expected ? { held: sustained(state) } : {}),
      ...('emotionClip' in expected ? { emotionClip: heldEmotion(state) } : {}),
      ...('want' in expected ? { want: state.want } : {}),
      ...('source' in expected ? { source: state.shown?.source } : {}),
      ...('result' in expected ? { result: last.result } : {}),
      ...('seek' in expected ? { seek: last.seek } : {}),
      ...('play' in expected ? { play: last.play } : {}),
      ...('stepReady' in expected ? { stepReady: last.stepReady } : {}),
      ...('glyph' in expected ? { glyph: last.glyph } : {}),
    };
    assert.deepEqual(seen, expected, name);
  }
});

test('a destroyed player does nothing and answers no', () => {
  const { state } = scenario(ALL, [{ type: 'destroy' }]);
  const { outs } = run(state, [e.act('wave'), e.walk(), e.hide('peek'), e.emotion('sad')]);
  assert.deepEqual(outs.map((out) => [out.show, out.fetch.length, out.result ?? null]), [[null, 0, false], [null, 0, false], [null, 0, false], [null, 0, null]]);
  void inTable;
});
