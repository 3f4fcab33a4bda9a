// The pet living on the desktop: carries out what the activity machine (activities.js) decides.
// It moves the window, plays the renderer's clips, reads the desktop's geometry, and sets the
// timers an activity asks for; every answer goes back to the machine as an event tagged with the
// activity that asked, so nothing of an activity that has ended takes effect. It keeps no rules
// and no flags: what the pet is doing is the machine's state alone.

import { runAction } from './actions.js';
import * as machine from './activities.js';
import { clearExpressionHold, holdExpression, setEmotion, userActive } from './page_state.js';
import { characterBox } from './on_screen_rules.js';
import * as rules from './roaming_rules.js';

// The render host of the page (#pet) when no element is at hand.
const DEFAULT_HOST = { top: 58, height: 140 };
// The answers an activity gets; everything else is news from the page.
const ANSWERS = new Set(['read', 'stepReady', 'moved', 'timer', 'watch', 'acted']);
// Events whose decisions draw chances.
const DRAWS = new Set(['tick', 'read']);

const cursorOf = (point) => {
  if (Array.isArray(point) && point.length >= 2) return point;
  if (point && typeof point.x === 'number') return [point.x, point.y];
  return null;
};

// A renderer's rectangle in viewport pixels, whichever shape it comes in.
function edgesOf(rect) {
  if (!rect) return null;
  const left = rect.left ?? rect.x;
  const top = rect.top ?? rect.y;
  const right = rect.right ?? left + rect.width;
  const bottom = rect.bottom ?? top + rect.height;
  return [left, top, right, bottom].every(Number.isFinite) ? { left, top, right, bottom } : null;
}

// What the machine is told about the page with each event.
export function pageFacts(page, doc) {
  let canRoam = false;
  try {
    canRoam = page.renderer?.canRoam?.() === true;
  } catch {
    canRoam = false;
  }
  const now = page.clock.now();
  return {
    canRoam,
    userActive: userActive(page),
    chatBusy: page.chatBusy,
    agentActive: now < page.agentWindow,
    boxes: { chat: page.ui.chatOpen(), naming: page.ui.namingOpen(), approval: page.ui.approvalOpen() },
    hidden: doc?.visibilityState === 'hidden',
    clips: page.clipNames ?? [],
    level: page.currentLevel,
    mood: page.currentMood,
  };
}

export function installRoaming({
  page,
  win,
  motion,
  invoke,
  currentMonitor,
  hostElement = null,
  keepOnScreen = async () => {},
  bubble = { show() {} },
  timers = globalThis,
  log = console.warn,
  doc = globalThis.document,
}) {
  const now = () => page.clock.now();
  const renderer = () => page.renderer;
  let state = machine.createActivities(now(), { leftAloneSince: page.startedAt ?? now() });
  // Timers and watches of the current activity, let go when it ends.
  let owned = [];
  let ownedBy = state.act.id;
  // The window motion running now; a motion replaced or stopped reports nothing.
  let motionNo = 0;
  const queue = [];
  let stepping = false;
  // Who wants to hear of each step (tests, the probes of the end-to-end builds).
  const watchers = new Set();

  let drawn = renderer();
  function send(event) {
    // Another pet drawn since the last event: nothing the old one played goes on.
    if (renderer() !== drawn) {
      drawn = renderer();
      queue.push({ type: 'renderer' });
    }
    queue.push(event);
    if (stepping) return state;
    stepping = true;
    try {
      while (queue.length > 0) {
        const next = queue.shift();
        const full = { ...next, facts: next.facts ?? pageFacts(page, doc) };
        if (DRAWS.has(next.type) && !next.u) full.u = [page.random(), page.random(), page.random(), page.random()];
        const before = state;
        const result = machine.step(state, full, now());
        state = result.state;
        if (state.act.id !== ownedBy) letGo();
        for (const effect of result.effects) carryOut(effect, state.act.id);
        for (const watcher of watchers) watcher(full, before, state, result.effects);
      }
    } finally {
      stepping = false;
    }
    return state;
  }

  const answer = (id, event) => send({ ...event, id });
  const current = (id) => state.act.id === id;

  function letGo() {
    for (const { clear, handle } of owned) clear(handle);
    owned = [];
    ownedBy = state.act.id;
  }

  function own(clear, handle, name = null) {
    owned.push({ clear, handle, name });
  }

  function carryOut(effect, id) {
    try {
      switch (effect.do) {
      case 'act': {
        let ok = false;
        try {
          ok = renderer()?.act?.(effect.action) === true;
        } catch (error) {
          log('act failed', effect.action, error);
        }
        if (effect.report) answer(id, { type: 'acted', ok });
        break;
      }
      case 'walkClip': {
        let begun = false;
        const onStep = effect.noStep ? () => {} : () => {
          if (begun) return;
          begun = true;
          if (current(id)) answer(id, { type: 'stepReady' });
        };
        let ok = false;
        try {
          ok = renderer()?.startWalk?.(effect.direction, onStep, effect.gait) === true;
        } catch (error) {
          log('startWalk failed', error);
        }
        if (!ok) answer(id, { type: 'acted', ok: false });
        break;
      }
      case 'stopWalk':
        renderer()?.stopWalk?.();
        break;
      case 'playHide':
        renderer()?.playHide?.(effect.clip, effect.sustain);
        break;
      case 'walk':
      case 'slide':
      case 'glide':
      case 'place':
        move(effect, id);
        break;
      case 'stopMotion':
        motionNo += 1;
        motion.stopWalkTimer();
        break;
      case 'read':
        read(effect.what, id);
        break;
      case 'timer':
        own(timers.clearTimeout, timers.setTimeout(() => current(id) && answer(id, { type: 'timer', name: effect.name }), effect.ms));
        break;
      case 'watch':
        watch(effect, id);
        break;
      case 'unwatch':
        for (const entry of owned.filter((o) => o.name === effect.name)) {
          entry.clear(entry.handle);
          owned.splice(owned.indexOf(entry), 1);
        }
        break;
      case 'hold':
        holdExpression(page, effect.ms);
        break;
      case 'clearHold':
        clearExpressionHold(page);
        break;
      case 'say':
        bubble.show(effect.line, effect.ms);
        break;
      case 'emotion':
        setEmotion(page, effect.emotion, effect.intensity);
        break;
      case 'reflex':
        renderer()?.reflex(effect.kind);
        break;
      case 'runAction':
        runAction(renderer(), effect.action);
        break;
      case 'keepOnScreen':
        keepOnScreen();
        break;
      default:
        log('unknown effect', effect);
      }
    } catch (error) {
      log('roaming failed', effect.do, error);
    }
  }

  // ── the window's motions ───────────────────────────────────────────────────────────────────────

  async function move(effect, id) {
    motionNo += 1;
    const mine = motionNo;
    const live = () => mine === motionNo && current(id);
    let arrived = false;
    try {
      if (effect.do === 'walk') arrived = await walk(effect, live);
      else if (effect.do === 'slide') {
        const at = effect.by === undefined ? null : await win.outerPosition();
        if (!live()) return;
        arrived = await motion.slideTo(at ? at.x + effect.by : effect.target, effect.speed);
      } else if (effect.do === 'glide') {
        const at = await win.outerPosition();
        if (!live()) return;
        const to = effect.by
          ? { x: at.x + effect.by.dx, y: at.y + effect.by.dy }
          : { x: effect.to.x ?? at.x, y: effect.to.y ?? at.y };
        arrived = await motion.glide(at, to, effect.ms, live);
      } else {
        const at = effect.to.y === undefined ? await win.outerPosition() : null;
        await win.setPosition({ x: effect.to.x, y: effect.to.y ?? at.y });
        arrived = true;
      }
    } catch (error) {
      log('moving the pet failed', effect.do, error);
      arrived = false;
    }
    if (live()) answer(id, { type: 'moved', arrived });
  }

  // A walk along the bottom: every 33 ms a step at its speed until the target, its time limit or,
  // for a walk the pet took by itself, the pointer of a busy user close by.
  async function walk({ direction, target, speed, maxMs, forced }, live) {
    const start = await win.outerPosition();
    const size = await win.outerSize();
    const started = now();
    let x = start.x;
    let arrived = false;
    await motion.walkEvery(async (elapsed) => {
      if (!live()) return false;
      x += direction * speed * elapsed;
      const sf = lastMonitor?.scaleFactor || page.scaleFactor || 1;
      const near = rules.walkStopsNearPointer({
        forced,
        userActive: userActive(page),
        cursor: cursorOf(page.lastCursorPoint),
        win: { x, y: start.y, width: size.width, height: size.height },
        sf,
      });
      if (near) return false;
      arrived = direction > 0 ? x >= target : x <= target;
      if (arrived) x = target;
      await win.setPosition({ x: Math.round(x), y: start.y });
      return !(arrived || now() - started >= maxMs);
    });
    return arrived;
  }

  // ── reading the desktop ────────────────────────────────────────────────────────────────────────

  let lastMonitor = null;
  async function geometry() {
    // No current monitor (between display changes, say) means no roaming until there is one
    // again: a monitor remembered from before may no longer be where the window is.
    const [position, size, monitor] = await Promise.all([win.outerPosition(), win.outerSize(), currentMonitor()]);
    if (monitor) lastMonitor = monitor;
    const sf = monitor?.scaleFactor || page.scaleFactor || 1;
    // The host as drawn, display scale included.
    const host = hostElement?.getBoundingClientRect?.() ?? DEFAULT_HOST;
    const layout = rules.frameLayout({ windowWidth: size.width, sf, hostTop: host.top, hostHeight: host.height });
    const box = characterBox(hostElement?.getBoundingClientRect?.());
    // Where the pet's body begins in the window, which the display scale moves too.
    return { position, size, monitor: monitor ?? null, sf, layout, box, bodyLeft: characterBox(host).left };
  }

  async function frontmost() {
    try {
      return { front: (await invoke('frontmost_window')) ?? null, failed: false };
    } catch {
      return { front: null, failed: true };
    }
  }

  async function read(what, id) {
    let event;
    try {
      if (what === 'snap') await keepOnScreen();
      const r = renderer();
      const rect = what === 'snap' ? edgesOf(r?.charBoundsVp?.() ?? null) ?? edgesOf(r?.charRectVp?.() ?? null) : null;
      const seen = what === 'roam' ? { front: null, failed: false } : await frontmost();
      const geo = await geometry();
      event = { type: 'read', what, ok: true, geo, front: seen.front, frontFailed: seen.failed, rect };
    } catch (error) {
      log('reading the desktop failed', what, error);
      event = { type: 'read', what, ok: false };
    }
    if (current(id)) answer(id, event);
  }

  // Every `every` ms while the activity lasts: the frontmost window (a perch, a peek with an
  // owner), or whether the pointer is over the window (a hidden pet, whose visible strip lets the
  // mouse through, so no page event says that the pointer came by).
  function watch({ name, every, needsFront = true }, id) {
    let busy = false;
    const handle = timers.setInterval(async () => {
      if (!current(id) || busy) return;
      busy = true;
      try {
        if (name === 'front') {
          const seen = needsFront ? (await frontmost()).front : null;
          if (current(id)) answer(id, { type: 'watch', name, front: seen });
        } else if (await pointerOver()) {
          if (current(id)) answer(id, { type: 'watch', name, pointerOver: true });
        }
      } catch (error) {
        log('watch failed', name, error);
      } finally {
        busy = false;
      }
    }, every);
    own(timers.clearInterval, handle, name);
  }

  async function pointerOver() {
    let point = null;
    try {
      point = cursorOf(await invoke('cursor_point'));
    } catch {
      point = cursorOf(page.lastCursorPoint);
    }
    if (!point || point[0] < 0) return false;
    const [position, size] = await Promise.all([win.outerPosition(), win.outerSize()]);
    const sf = lastMonitor?.scaleFactor || page.scaleFactor || 1;
    const px = point[0] * sf;
    const py = point[1] * sf;
    return px >= position.x && px <= position.x + size.width && py >= position.y && py <= position.y + size.height;
  }

  // ── the idle timer ─────────────────────────────────────────────────────────────────────────────

  const idleTimer = timers.setInterval(() => send({ type: 'tick' }), rules.IDLE_TICK_MS);

  return {
    send,
    // What the pet is doing now (read only).
    get activity() {
      return state.act;
    },
    get state() {
      return state;
    },
    // Whether a check's reading of the desktop would be heard now ('watchdog', 'makeWay').
    heeds: (check) => machine.heeds(state, check, pageFacts(page, doc)),
    dragging: () => machine.dragging(state),
    walking: () => machine.walking(state),
    watch(callback) {
      watchers.add(callback);
      return () => watchers.delete(callback);
    },
    stop() {
      timers.clearInterval(idleTimer);
      letGo();
    },
  };
}
