// The pet window's background habits, as effects: the soft clamp after moves, the watchdog and
// the walk back (also when the tray brings the pet back), stepping aside from the frontmost
// window, idle talk and memory recall. The rules are in on_screen_rules.js.

import * as defaultNative from '../shared/native.js';
import { runAction } from './actions.js';
import { chatBubbleFor, holdExpression, setEmotion, stopWalking, userActive } from './page_state.js';
import {
  IDLE_TALK_MS,
  MAKE_WAY_MS,
  RECALL_MS,
  STEP_ASIDE_MS,
  WALK_BACK_LINE,
  WALK_BACK_LINE_MS,
  WALK_BACK_MS,
  WATCHDOG_MS,
  WAVE_EVERY_MS,
  WAVE_PERCH_AGAIN_MS,
  characterBox,
  idleTalkLine,
  keepOnScreenTarget,
  makeWayStep,
  makeWayZone,
  physicalBox,
  recallContext,
  recallLine,
  shouldRecall,
  stepAsideX,
  visibleFraction,
  walkBackTarget,
  watchdogTick,
} from './on_screen_rules.js';

// How often and how long the wave waits for the renderer to finish standing up.
const IDLE_POLL_MS = 100;
const IDLE_WAIT_MS = 4000;

const canRoam = (renderer) => typeof renderer?.canRoam === 'function' && renderer.canRoam() === true;

export function installOnScreen({
  page,
  win,
  motion,
  bubble,
  petHost,
  native = defaultNative,
  timers = globalThis,
  date = () => new Date(),
  doc = globalThis.document,
}) {
  let walkingBack = false;
  let offScreenSince = null;
  let makeWayCounter = 0;
  let lastWave = 0;
  let checking = false;

  // The body's box as the page is laid out now (the display scale moves and grows it).
  const box = () => characterBox(petHost?.getBoundingClientRect?.());

  async function monitor() {
    return (await native.currentMonitor()) ?? (await native.primaryMonitor());
  }

  async function keepOnScreen() {
    try {
      const [position, screen] = await Promise.all([win.outerPosition(), monitor()]);
      if (!screen) return;
      const target = keepOnScreenTarget(position, screen, box(), screen.scaleFactor);
      if (target) await win.setPosition(target);
    } catch {
      // The next move or tick tries again.
    }
  }

  async function walkBack() {
    if (walkingBack) return;
    walkingBack = true;
    try {
      stopWalking(page);
      const [position, screen] = await Promise.all([win.outerPosition(), monitor()]);
      if (!screen) return;
      const target = walkBackTarget(position, screen, box(), screen.scaleFactor);
      if (!target) return;
      // Back on the screen means out of hiding: roaming and making way go on afterwards.
      page.hooks.endHiding();
      const renderer = page.renderer;
      let walked = false;
      if (Math.abs(target.dx) >= Math.abs(target.dy) && canRoam(renderer) && typeof renderer.startWalk === 'function')
        walked = renderer.startWalk(Math.sign(target.dx), () => {}, 'walk') === true;
      await motion.glide(position, { x: target.x, y: target.y }, WALK_BACK_MS);
      if (walked) renderer.stopWalk?.();
      bubble.show(WALK_BACK_LINE, WALK_BACK_LINE_MS);
    } catch {
      // Ends quietly; the watchdog tries again.
    } finally {
      walkingBack = false;
      offScreenSince = null;
    }
  }

  async function watchdog() {
    const paused = walkingBack || page.dragging || page.edgePeeking || page.windowPerched || page.chatBusy || page.ui.chatOpen();
    if (paused) {
      offScreenSince = null;
      return;
    }
    try {
      const [position, screen] = await Promise.all([win.outerPosition(), monitor()]);
      if (!screen) return;
      const fraction = visibleFraction(physicalBox(position, box(), screen.scaleFactor), screen);
      const tick = watchdogTick({ since: offScreenSince, paused: false, fraction, now: page.clock.now() });
      offScreenSince = tick.since;
      if (tick.walkBack) await walkBack();
    } catch {
      // The next tick tries again.
    }
  }

  function bringBack() {
    if (page.edgePeeking) page.hooks.cancelPeekInPlace();
    page.hooks.endHiding();
    page.hideState = null;
    offScreenSince = null;
    return walkBack();
  }

  function endMakeWay() {
    page.madeWay = false;
    makeWayCounter = 0;
    releaseWave();
    page.renderer?.act?.('perch_end');
    setEmotion(page, 'happy', 0.6);
  }

  const makeWayPaused = () =>
    page.dragging || page.edgePeeking || page.hideState || page.windowPerched || page.ui.chatOpen() || page.ui.namingOpen()
    || (!page.madeWay && !canRoam(page.renderer));

  // The wave holds actionBusy until the pet perches again, or until making way ends: from then on
  // the flag belongs to whatever the user starts next.
  let waveHolds = false;
  function releaseWave() {
    if (!waveHolds) return;
    waveHolds = false;
    page.actionBusy = false;
  }

  // Counted in polls, so a clock that tests hold still cannot keep it waiting.
  async function untilIdle() {
    for (let poll = 0; poll < IDLE_WAIT_MS / IDLE_POLL_MS && page.madeWay && !idle(); poll += 1) await sleep(IDLE_POLL_MS);
  }

  // The perch clip holds the pet down, so it stands up first and waves once it is idle again; the
  // wave plays longer than the pause before the perch, which waits for the wave to end.
  async function waveWhileAside() {
    lastWave = page.clock.now();
    page.actionBusy = true;
    waveHolds = true;
    page.renderer?.act?.('perch_end');
    await untilIdle();
    if (page.madeWay) runAction(page.renderer, 'wave');
    timers.setTimeout(async () => {
      try {
        await untilIdle();
        if (page.madeWay && waveHolds) page.renderer?.act?.('perch');
      } catch {
        // The next make-way check goes on from wherever the pet stands.
      } finally {
        releaseWave();
      }
    }, WAVE_PERCH_AGAIN_MS);
  }

  // A renderer that cannot tell has nothing to wait for.
  const idle = () => typeof page.renderer?.canRoam !== 'function' || page.renderer.canRoam() === true;
  const sleep = (ms) => new Promise((done) => timers.setTimeout(done, ms));

  async function stepAside(position, size, screen) {
    page.madeWay = true;
    makeWayCounter = 0;
    lastWave = page.clock.now();
    stopWalking(page);
    page.actionBusy = true;
    try {
      const x = stepAsideX(position, size, screen);
      const arrived = await motion.glide(position, { x, y: position.y }, STEP_ASIDE_MS, () => page.madeWay);
      if (arrived && page.madeWay) page.renderer?.act?.('perch');
    } finally {
      page.actionBusy = false;
    }
  }

  async function makeWay() {
    if (checking || makeWayPaused()) return;
    checking = true;
    try {
      const front = await native.invoke('frontmost_window').catch(() => null);
      const screen = await native.currentMonitor();
      if (!screen || makeWayPaused()) return;
      const [position, size] = await Promise.all([win.outerPosition(), win.outerSize()]);
      const now = page.clock.now();
      const step = makeWayStep({
        madeWay: page.madeWay,
        counter: makeWayCounter,
        zone: makeWayZone(position, size),
        front,
        sf: screen.scaleFactor,
        waveDue: now - lastWave > WAVE_EVERY_MS && !userActive(page),
      });
      makeWayCounter = step.counter;
      if (step.kind === 'end') endMakeWay();
      else if (step.kind === 'wave') await waveWhileAside();
      else if (step.kind === 'stepAside') await stepAside(position, size, screen);
    } catch {
      // The next check tries again.
    } finally {
      checking = false;
    }
  }

  const snapshot = () => ({
    view: page.lastView,
    level: page.currentLevel,
    // A chat reply still being read owns the bubble as much as one being awaited.
    chatBusy: chatBubbleFor(page) > 0,
    dragging: page.dragging,
    walking: page.walking,
    madeWay: page.madeWay,
    chatOpen: page.ui.chatOpen(),
    now: page.clock.now(),
    expressionHold: page.expressionHold,
    agentWindow: page.agentWindow,
  });

  function speak(line, ms, hold) {
    bubble.show(line, ms);
    setEmotion(page, 'happy', 0.7);
    holdExpression(page, hold);
  }

  function idleTalk() {
    const line = idleTalkLine(snapshot(), page.random);
    if (line) speak(line, 4200, 1400);
  }

  async function recall() {
    if (!shouldRecall(snapshot(), page.random)) return;
    const context = recallContext(date().getHours());
    let memory;
    try {
      memory = await native.invoke('recall_memory', { context });
    } catch {
      return;
    }
    if (!memory || typeof memory.content !== 'string') return;
    speak(recallLine(context, memory), 4800, 1600);
  }

  page.hooks.keepOnScreen = keepOnScreen;
  page.hooks.walkBack = walkBack;
  page.hooks.endMakeWay = endMakeWay;
  const stopListening = native.listen('bring-pet-back', () => bringBack());
  const intervals = [timers.setInterval(idleTalk, IDLE_TALK_MS), timers.setInterval(recall, RECALL_MS)];
  // A hidden window is neither off screen nor in anyone's way: the two checks that read the
  // desktop every few seconds pause while the page is hidden and start again when it shows.
  const hidden = () => doc?.visibilityState === 'hidden';
  let checks = [];
  function startChecks() {
    if (checks.length > 0 || hidden()) return;
    checks = [timers.setInterval(watchdog, WATCHDOG_MS), timers.setInterval(makeWay, MAKE_WAY_MS)];
  }
  function stopChecks() {
    for (const id of checks) timers.clearInterval(id);
    checks = [];
  }
  const onVisibility = () => (hidden() ? stopChecks() : startChecks());
  doc?.addEventListener?.('visibilitychange', onVisibility);
  startChecks();

  function stop() {
    for (const id of intervals) timers.clearInterval(id);
    stopChecks();
    doc?.removeEventListener?.('visibilitychange', onVisibility);
    stopListening?.();
  }

  return { keepOnScreen, walkBack, bringBack, endMakeWay, watchdog, makeWay, idleTalk, recall, stop };
}
