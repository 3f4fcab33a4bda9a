// The pet window's background habits, as effects: the soft clamp after moves, the watchdog and
// the walk back (also when the tray brings the pet back), stepping aside from the frontmost
// window, idle talk and memory recall. The rules are in on_screen_rules.js.

import * as defaultNative from '../shared/native.js';
import { chatBubbleFor, holdExpression, setEmotion } from './page_state.js';
import {
  IDLE_TALK_MS,
  MAKE_WAY_MS,
  RECALL_MS,
  WATCHDOG_MS,
  characterBox,
  idleTalkLine,
  keepOnScreenTarget,
  physicalBox,
  recallContext,
  recallLine,
  shouldRecall,
  visibleFraction,
} from './on_screen_rules.js';

// The soft clamp after moves: the body stays on the current monitor (else the primary one).
// `petHost` is the render host, whose laid-out box moves and grows with the display scale.
export function createKeepOnScreen({ win, petHost, native = defaultNative }) {
  return async function keepOnScreen() {
    try {
      const [position, screen] = await Promise.all([win.outerPosition(), monitorOf(native)]);
      if (!screen) return;
      const target = keepOnScreenTarget(position, screen, characterBox(petHost?.getBoundingClientRect?.()), screen.scaleFactor);
      if (target) await win.setPosition(target);
    } catch {
      // The next move or tick tries again.
    }
  };
}

async function monitorOf(native) {
  return (await native.currentMonitor()) ?? (await native.primaryMonitor());
}

// Whether the window at `position` has the pet's body mostly off its monitor.
export async function startsOffScreen({ win, petHost, native = defaultNative }) {
  try {
    const [position, screen] = await Promise.all([win.outerPosition(), monitorOf(native)]);
    if (!screen) return false;
    return visibleFraction(physicalBox(position, characterBox(petHost?.getBoundingClientRect?.()), screen.scaleFactor), screen) < 0.5;
  } catch {
    return false;
  }
}

// `activities` is the roaming runner (roaming.js): the watchdog and the make-way check tell its
// machine what they see, and it decides.
export function installOnScreen({
  page,
  win,
  activities,
  bubble,
  petHost,
  native = defaultNative,
  timers = globalThis,
  date = () => new Date(),
  doc = globalThis.document,
}) {
  let checking = false;

  // The body's box as the page is laid out now (the display scale moves and grows it).
  const box = () => characterBox(petHost?.getBoundingClientRect?.());

  async function watchdog() {
    // Unheard (a drag, a peek, a perch, a chat): the tick only tells the machine to start counting
    // afresh, and nothing is read.
    if (!activities.heeds('watchdog')) {
      activities.send({ type: 'watchdog', fraction: 1 });
      return;
    }
    try {
      const [position, screen] = await Promise.all([win.outerPosition(), monitorOf(native)]);
      if (!screen) return;
      const fraction = visibleFraction(physicalBox(position, box(), screen.scaleFactor), screen);
      activities.send({ type: 'watchdog', fraction });
    } catch {
      // The next tick tries again.
    }
  }

  function bringBack() {
    activities.send({ type: 'bringBack' });
  }

  async function makeWay() {
    if (checking || !activities.heeds('makeWay')) return;
    checking = true;
    try {
      const front = await native.invoke('frontmost_window').catch(() => null);
      const monitor = await native.currentMonitor();
      if (!monitor) return;
      const [position, size] = await Promise.all([win.outerPosition(), win.outerSize()]);
      activities.send({ type: 'makeWay', front, monitor, position, size });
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
    dragging: activities.dragging(),
    walking: activities.walking(),
    madeWay: activities.activity.kind === 'madeWay',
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

  return { bringBack, watchdog, makeWay, idleTalk, recall, stop };
}
