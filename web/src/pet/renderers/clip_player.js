// Which clip the clip pet shows, decided apart from the video, WebGL, timers and the DOM. The
// state is one plain object; `step(state, event, now)` takes one event and returns the next state
// with what to do:
//
//   show       { name, loop, seek, source, id }: put this clip on screen now, from the video
//              (`seek`: where to start once it has data, or null) or from its kept frames
//              (source 'kept': idle's loop, or the sustain of a held clip); `same` is set when
//              the picture goes on unbroken (a loop handed from the video to its kept frames),
//              so nothing needs to cover the switch; `resume` when a held clip goes on from its
//              kept frames back to its paused video (for its outro)
//   fetch      clip names whose fetch starts now
//   seek       a playback position to jump to now (a held clip looping back)
//   play       the video must be told to play again (it stalled)
//   stepReady  the step of the walking clip begins now
//   glyph      a glyph to raise ('!')
//   fail       why the pet cannot show "idle" at all (the page then mounts another pet)
//   result     the answer of an operation (act, startWalk, playHide)
//
// Events come from the renderer's operations (emotion, reflex, act, walk, stopWalk, hide,
// destroy), from the fetches (fetched, fetchFailed), from the video of the clip on screen
// (loaded, position, ended, decodeFailed) and from the kept frames (keptComplete, keptLost).
// Everything waits for something that comes: a clip asked for is fetched or fails, and a fetch
// or a video load that hangs is given up after a while (`tick` events bring the time).

import { clipLoopTable, entrySeek, isLoco, walkClip } from './clip_timing.js';

// The clips fetched at mount, besides "idle": the ones the pet plays most.
export const AHEAD = Object.freeze(['walk', 'hop', 'drag', 'sad', 'sleep']);
export const PEEKS = Object.freeze(['peek_left', 'peek_right', 'peek_top']);
export const ONCE_ACTIONS = Object.freeze(['face_tease', 'hug_leaf', 'spin', 'spin2', 'wave', 'scratch', 'cheek', 'yawn', 'alert', 'thinking']);
// A fetch or a video load still unanswered after this long (ms) counts as failed: the pet is never
// left waiting on it.
export const FETCH_TIMEOUT_MS = 15000;
export const LOAD_TIMEOUT_MS = 8000;
// A playing video whose position has not moved for this long (ms) has stalled: engines can stop
// on the last frame without ending, or hang mid-clip, and the pet would keep that pose for good.
// Under load WebKitGTK has hung a spin mid-turn, the pet edge-on and all but unseen: the pose is
// given up well before a person looking for the pet would give up on it.
export const STALL_MS = 1500;

const inTable = (name) => Object.hasOwn(clipLoopTable, name ?? '');

export function createPlayer(clipNames = []) {
  return {
    available: [...new Set(clipNames)],
    // Per clip: 'fetching' (with the time it began in `fetchSince`), 'ready' (its URL is in hand).
    fetches: {},
    fetchSince: {},
    broken: [],
    // The clip on screen ({ name, loop, seek, source, id, since }), null before the first one.
    shown: null,
    // Whether the video has data for the clip on screen (always true for kept frames).
    loaded: false,
    // The latest play waiting for its clip's fetch ({ name, loop, fromEntry, hold, id }): only the
    // latest takes effect, with the hold it was asked with unless released meanwhile.
    want: null,
    held: false,
    emotionClip: null,
    emotion: 'idle',
    moved: false,
    walkWaiting: false,
    // The video's last position and when it last moved, to tell a stall.
    lastTime: null,
    advancedAt: 0,
    // The clips whose loop is kept complete (idle, and held clips' sustain stretches).
    kept: {},
    seq: 0,
    failed: null,
    mounted: false,
    destroyed: false,
  };
}

// ── Reading the state ──────────────────────────────────────────────────────────────────────────

export const has = (state, name) => state.available.includes(name) && !state.broken.includes(name);
export const current = (state) => state.shown?.name ?? null;
// The emotion clip held, or about to be once its clip arrives.
export const heldEmotion = (state) => state.want?.hold?.emotion ?? state.emotionClip;
export const canRoam = (state) => current(state) === 'idle' && !heldEmotion(state);
// Whether the clip on screen stays in its sustain stretch.
export const sustained = (state) => state.held && inTable(current(state));

// ── Stepping ───────────────────────────────────────────────────────────────────────────────────

function emptyOut() {
  return { show: null, fetch: [], seek: null, play: false, stepReady: false, glyph: null, fail: null, result: undefined };
}

export function step(state, event, now = 0) {
  const s = { ...state, fetches: { ...state.fetches }, fetchSince: { ...state.fetchSince }, broken: [...state.broken], kept: { ...state.kept } };
  const out = emptyOut();
  if (s.destroyed) return { state: s, out: { ...out, result: event.type === 'walk' || event.type === 'hide' || event.type === 'act' ? false : undefined } };
  const handler = HANDLERS[event.type];
  if (!handler) throw new Error(`clip player: unknown event ${event.type}`);
  handler(s, event, out, now);
  return { state: s, out };
}

// Runs a list of events from `state`, returning the last state and every output.
export function run(state, events, now = 0) {
  const outs = [];
  let s = state;
  for (const event of events) {
    const next = step(s, event, now);
    s = next.state;
    outs.push(next.out);
  }
  return { state: s, outs };
}

function fail(s, out, why) {
  if (s.failed) return;
  s.failed = why;
  out.fail = why;
}

function startFetch(s, out, name, now) {
  if (s.fetches[name]) return;
  s.fetches[name] = 'fetching';
  s.fetchSince[name] = now;
  out.fetch.push(name);
}

// Starts a clip; false when it cannot be had at all. A clip whose fetch is under way shows when
// it arrives, unless a later play comes first.
function play(s, out, now, name, { loop = false, fromEntry = false, hold = null } = {}) {
  s.seq += 1;
  const id = s.seq;
  if (!has(s, name)) {
    s.want = null;
    afterMiss(s, out, now, name);
    return false;
  }
  if (s.fetches[name] === 'ready') {
    s.want = null;
    show(s, out, now, { name, loop, fromEntry, hold, id });
    return true;
  }
  s.want = { name, loop, fromEntry, hold, id };
  startFetch(s, out, name, now);
  return true;
}

function holdAndPlay(s, out, now, name, { fromEntry = true, emotion = false } = {}) {
  return play(s, out, now, name, { fromEntry, hold: { sustain: inTable(name), emotion: emotion ? name : null } });
}

// A clip that could not be had leaves the current one running; a pet that shows nothing yet goes
// on to idle.
function afterMiss(s, out, now, name) {
  if (name === 'idle') {
    fail(s, out, 'the clip "idle" cannot be fetched');
    return;
  }
  if (s.shown === null && s.want === null) play(s, out, now, 'idle', { loop: true });
}

function show(s, out, now, { name, loop, fromEntry, hold, id }) {
  if (hold) {
    s.held = hold.sustain;
    // A clip held over an emotion clip (a drag over sleep) keeps it until its own release; one
    // that stops holding (a peek) ends it.
    if (hold.emotion) s.emotionClip = hold.emotion;
    else if (!hold.sustain) s.emotionClip = null;
  }
  // Idle holds nothing: an emotion clip left over from before a peek would keep the pet from
  // roaming and from showing that emotion again.
  if (name === 'idle') {
    s.held = false;
    s.emotionClip = null;
  }
  const kept = name === 'idle' && loop && Boolean(s.kept.idle);
  s.shown = { name, loop, seek: kept ? null : entrySeek(name, fromEntry), source: kept ? 'kept' : 'video', id, since: now };
  s.loaded = kept;
  s.moved = false;
  s.lastTime = null;
  s.advancedAt = now;
  out.show = { ...s.shown };
}

// Lets the clip on screen run on through its outro; a held clip resting on its kept frames goes
// back to its video for that.
function release(s, out, now) {
  s.held = false;
  s.emotionClip = null;
  if (s.want?.hold) s.want = { ...s.want, hold: null };
  if (s.shown?.source === 'kept' && s.shown.name !== 'idle') resume(s, out, now);
}

function resume(s, out, now) {
  s.shown = { ...s.shown, source: 'video', seek: null, since: now };
  s.loaded = true;
  s.lastTime = null;
  s.advancedAt = now;
  out.show = { ...s.shown, resume: true };
}

function backToIdle(s, out, now) {
  release(s, out, now);
  play(s, out, now, 'idle', { loop: true });
}

// A loop kept complete takes over from the video: idle looping, or a held clip in its sustain.
function restable(s) {
  const shown = s.shown;
  if (!shown || shown.source !== 'video' || !s.loaded || !s.kept[shown.name]) return false;
  return shown.name === 'idle' ? shown.loop : sustained(s) && clipLoopTable[shown.name].kind === 'hold';
}

function rest(s, out, now) {
  s.shown = { ...s.shown, source: 'kept', seek: null, since: now };
  out.show = { ...s.shown, same: true };
}

// An end (of a walk, a drag, a perch, a peek) that comes while its clip is still being fetched
// stops that clip from ever playing; a pet that shows nothing yet goes on to idle.
function dropWant(s, out, now, ended) {
  if (!s.want || !ended(s.want.name)) return;
  s.want = null;
  if (s.shown === null) play(s, out, now, 'idle', { loop: true });
}

// A clip that plays on its own to an end counts as ended; a loop or a held clip is started again
// from where it stands.
function stalled(s, out, now) {
  s.advancedAt = now;
  if (!s.shown.loop && !s.held) {
    s.walkWaiting = false;
    backToIdle(s, out, now);
    return;
  }
  out.seek = s.lastTime;
  out.play = true;
}

// The video's events belong to the clip on screen only while it plays from the video.
const fromVideo = (s) => s.shown !== null && s.shown.source === 'video';

const HANDLERS = {
  mount(s, _event, out, now) {
    if (s.mounted) return;
    s.mounted = true;
    if (!has(s, 'idle')) {
      fail(s, out, 'the clip "idle" cannot be fetched');
      return;
    }
    play(s, out, now, 'idle', { loop: true });
    for (const name of AHEAD) if (has(s, name)) startFetch(s, out, name, now);
  },

  fetched(s, { name }, out, now) {
    s.fetches[name] = 'ready';
    delete s.fetchSince[name];
    if (s.want?.name === name) {
      const want = s.want;
      s.want = null;
      show(s, out, now, want);
    }
  },

  fetchFailed(s, { name }, out, now) {
    if (s.fetches[name] !== 'fetching') return;
    delete s.fetches[name];
    delete s.fetchSince[name];
    if (name === 'idle') fail(s, out, 'the clip "idle" cannot be fetched');
    if (s.want?.name !== name) return;
    s.want = null;
    if (name !== 'idle') afterMiss(s, out, now, name);
  },

  loaded(s, _event, out) {
    if (!fromVideo(s) || s.loaded) return;
    s.loaded = true;
    if (s.shown.seek !== null) out.seek = s.shown.seek;
    s.shown = { ...s.shown, seek: null };
  },

  // The video's position while it has data: the walking step and the held loop. `atEnd` says the
  // video stands at its end (some engines leave out the end event after a seek); `playing` is
  // false while the page keeps the video paused on purpose (out of sight).
  position(s, { time, atEnd = false, playing = true }, out, now) {
    if (!fromVideo(s) || !s.loaded) return;
    if (!playing || time !== s.lastTime) {
      s.lastTime = time;
      s.advancedAt = now;
    } else if (now - s.advancedAt >= STALL_MS) {
      stalled(s, out, now);
      return;
    }
    const entry = clipLoopTable[s.shown.name];
    if (entry) {
      if (entry.kind === 'loco' && !s.moved && entry.move !== null && time >= entry.move - 0.03) {
        s.moved = true;
        if (s.walkWaiting) out.stepReady = true;
        s.walkWaiting = false;
      }
      if (s.held && time >= entry.le - 0.05) {
        out.seek = entry.ls;
        return;
      }
      // Back in its sustain, a held clip whose loop is kept rests on it.
      if (time >= entry.ls && restable(s)) {
        rest(s, out, now);
        return;
      }
    }
    if (atEnd && !s.shown.loop) HANDLERS.ended(s, {}, out, now);
  },

  ended(s, _event, out, now) {
    if (!fromVideo(s) || s.shown.loop) return;
    backToIdle(s, out, now);
  },

  // The clip on screen cannot be decoded: it is not tried again, and the pet goes back to idle.
  decodeFailed(s, _event, out, now) {
    if (!fromVideo(s)) return;
    const name = s.shown.name;
    if (!s.broken.includes(name)) s.broken.push(name);
    if (name === 'idle') {
      fail(s, out, 'the clip "idle" cannot be decoded');
      return;
    }
    s.walkWaiting = false;
    backToIdle(s, out, now);
  },

  // The loop of the clip on screen is kept whole now (the drawer keeps only what it shows).
  keptComplete(s, { name = 'idle' }, out, now) {
    s.kept[name] = true;
    if (s.shown?.name === name && restable(s)) rest(s, out, now);
  },

  // Kept frames are gone (the canvas changed size): what rested on them plays from the video.
  keptLost(s, { name = null }, out, now) {
    for (const lost of name === null ? Object.keys(s.kept) : [name]) delete s.kept[lost];
    if (s.shown?.source !== 'kept' || s.kept[s.shown.name]) return;
    if (s.shown.name !== 'idle') {
      resume(s, out, now);
      return;
    }
    s.seq += 1;
    show(s, out, now, { name: 'idle', loop: true, fromEntry: false, hold: null, id: s.seq });
  },

  // Time passes: fetches and loads that never answer are given up.
  tick(s, _event, out, now) {
    for (const [name, since] of Object.entries(s.fetchSince))
      if (now - since >= FETCH_TIMEOUT_MS) HANDLERS.fetchFailed(s, { name }, out, now);
    if (fromVideo(s) && !s.loaded && now - s.shown.since >= LOAD_TIMEOUT_MS) {
      if (s.shown.name === 'idle') {
        // Idle is asked for again rather than given up: its data may still come.
        s.seq += 1;
        show(s, out, now, { name: 'idle', loop: true, fromEntry: false, hold: null, id: s.seq });
      } else {
        s.walkWaiting = false;
        backToIdle(s, out, now);
      }
    }
  },

  emotion(s, { emotion }, out, now) {
    s.emotion = emotion;
    if (heldEmotion(s) && emotion !== 'sad' && emotion !== 'sleepy') release(s, out, now);
    const held = { sad: 'sad', sleepy: 'sleep' }[emotion];
    if (held && has(s, held)) {
      if (heldEmotion(s) !== held) holdAndPlay(s, out, now, held, { emotion: true });
      return;
    }
    const once = { excited: 'celebrate', thinking: 'thinking' }[emotion];
    if (once && has(s, once)) {
      if (current(s) === 'idle') play(s, out, now, once, { fromEntry: true });
      return;
    }
    if (emotion === 'alert') {
      if (has(s, 'alert') && current(s) === 'idle') play(s, out, now, 'alert');
      else out.glyph = '!';
    }
  },

  // A poke or a double click wakes a sleeping pet.
  reflex(s, { kind }, out, now) {
    if ((kind === 'poke' || kind === 'double_click') && heldEmotion(s) === 'sleep') release(s, out, now);
  },

  act(s, { action }, out, now) {
    out.result = act(s, out, now, action);
  },

  walk(s, { direction, gait }, out, now) {
    out.result = false;
    if (current(s) !== 'idle') return;
    const clip = walkClip(direction, gait, (name) => has(s, name));
    if (!clip) return;
    s.walkWaiting = true;
    holdAndPlay(s, out, now, clip);
    out.result = true;
  },

  stopWalk(s, _event, out, now) {
    if (isLoco(current(s))) release(s, out, now);
    dropWant(s, out, now, isLoco);
    s.walkWaiting = false;
  },

  hide(s, { clip, sustain = false }, out, now) {
    if (clip === 'idle') {
      release(s, out, now);
      play(s, out, now, 'idle', { loop: true });
      out.result = true;
      return;
    }
    if (!has(s, clip)) {
      out.result = false;
      return;
    }
    play(s, out, now, clip, { hold: { sustain: Boolean(sustain) && inTable(clip), emotion: null } });
    out.result = true;
  },

  // The operations the issue names on their own; the renderer reaches them through the ones above.
  play(s, { name, loop = false, fromEntry = false }, out, now) {
    out.result = play(s, out, now, name, { loop, fromEntry });
  },

  hold(s, { name, fromEntry = true }, out, now) {
    out.result = holdAndPlay(s, out, now, name, { fromEntry });
  },

  release(s, _event, out, now) {
    release(s, out, now);
  },

  destroy(s) {
    s.destroyed = true;
    s.want = null;
    s.walkWaiting = false;
  },
};

function act(s, out, now, action) {
  const idle = current(s) === 'idle';
  switch (action) {
    case 'drag_start':
      if (!has(s, 'drag')) return false;
      holdAndPlay(s, out, now, 'drag');
      return true;
    case 'drag_end':
      if (current(s) === 'drag') release(s, out, now);
      dropWant(s, out, now, (name) => name === 'drag');
      return true;
    case 'perch':
      if (!has(s, 'perch') || !idle) return false;
      holdAndPlay(s, out, now, 'perch');
      return true;
    case 'perch_window':
      if (!has(s, 'perch_window') || !idle) return false;
      holdAndPlay(s, out, now, 'perch_window', { fromEntry: false });
      return true;
    case 'perch_end':
      if (current(s) === 'perch' || current(s) === 'perch_window') release(s, out, now);
      dropWant(s, out, now, (name) => name === 'perch' || name === 'perch_window');
      return true;
    case 'peek_end':
      if (PEEKS.includes(current(s))) play(s, out, now, 'idle', { loop: true });
      dropWant(s, out, now, (name) => PEEKS.includes(name));
      return true;
    case 'celebrate':
    case 'jump':
      if (!has(s, 'celebrate')) return false;
      if (idle) play(s, out, now, 'celebrate', { fromEntry: true });
      return true;
    case 'sleep':
      HANDLERS.emotion(s, { emotion: 'sleepy' }, out, now);
      return true;
    case 'wake':
      if (heldEmotion(s) === 'sleep') release(s, out, now);
      return true;
    default:
      break;
  }
  if (PEEKS.includes(action)) {
    if (!has(s, action)) return false;
    // A drag whose clip is still on its way counts as the drag: a drop that snaps into a peek
    // before it showed would else leave it held under the peek, and for good after.
    const dragging = current(s) === 'drag' || s.want?.name === 'drag';
    if (idle || dragging) play(s, out, now, action, { loop: true, hold: { sustain: false, emotion: null } });
    return true;
  }
  if (ONCE_ACTIONS.includes(action)) {
    if (!has(s, action)) return false;
    if (idle) play(s, out, now, action, { fromEntry: true });
    return true;
  }
  return false;
}
