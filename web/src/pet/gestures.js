// Touching the pet: presses on the page become pokes, pats, drags and double clicks; the window
// lets clicks through except over the pet's opaque pixels and the page's own boxes; the pointer
// moving over the pet can tease it or, when it is sad, stroke it; and the user's keyboard and
// mouse activity is sampled for the roaming. The rules live in gesture_rules.js.
//
// Written here for the other behaviours: `page.scaleFactor` (of the current monitor),
// `page.lastCursorPoint` ({ x, y } in points, as the click-through poll last read it, or null)
// and `page.lastUserActivityAt`. What a touch does to what the pet is doing, the activity
// machine decides: `activities` is the roaming runner (roaming.js).

import { spinChoice } from './actions.js';
import { anyBoxOpen, clearExpressionHold, holdExpression, setEmotion } from './page_state.js';
import { comfortHints, pick } from './view_reactions.js';
import * as rules from './gesture_rules.js';

export const ANNOYED_LINE = '呜…别一直戳啦！';

const act = (renderer, action) => typeof renderer?.act === 'function' && renderer.act(action) === true;

// The gesture callbacks and the drag's end. `win` is the pet window (startDragging).
export function createGestureCallbacks({
  page, invoke, win, bubble, applyPetView, activities, keepOnScreen = async () => {}, timers = globalThis, log = console.log,
}) {
  // Once `mouse_left_down` has failed, the window's move notifications end drags instead.
  let moveFallback = false;
  let watchTimer = null;
  let fallbackTimer = null;

  async function sendInteraction(kind) {
    page.agentWindow = 0;
    try {
      const view = await invoke('record_interaction', { kind });
      if (view?.reaction === 'annoyed') {
        holdExpression(page, 2500);
        setEmotion(page, 'alert', 1);
        bubble.show(ANNOYED_LINE, 2200);
      } else if (kind === 'pat') {
        holdExpression(page, 1800);
        setEmotion(page, 'happy', 1);
      }
      applyPetView(view);
    } catch (error) {
      log('record_interaction failed', error);
    }
  }

  // A kick or a flinch, the machine decides; a kick walks off even while an agent owns the pet,
  // since the user takes it back.
  function poke(x, y) {
    const renderer = page.renderer;
    const foot = typeof renderer?.footAt === 'function' ? renderer.footAt(x, y) ?? 0 : 0;
    if (foot === -1 || foot === 1) page.agentWindow = 0;
    activities.send({ type: 'poke', foot });
    return sendInteraction('poke');
  }

  function pat() {
    activities.send({ type: 'reflex', ms: 1500 });
    page.renderer?.reflex('pat');
    holdExpression(page, 1500);
    return sendInteraction('pat');
  }

  function stopWatching() {
    if (watchTimer !== null) timers.clearTimeout(watchTimer);
    watchTimer = null;
    if (fallbackTimer !== null) timers.clearTimeout(fallbackTimer);
    fallbackTimer = null;
  }

  // Asks the X server about the button every 120 ms: the system drag sends the page no release.
  function watchButton() {
    watchTimer = timers.setTimeout(async () => {
      watchTimer = null;
      if (!activities.dragging()) return;
      let down;
      try {
        down = await invoke('mouse_left_down');
      } catch (error) {
        log('mouse_left_down failed; drags now end when the window stops moving', error);
        moveFallback = true;
        windowMoved();
        return;
      }
      if (!activities.dragging()) return;
      if (down === false) endDrag();
      else if (watchTimer === null) watchButton();
    }, rules.DRAG_BUTTON_POLL_MS);
  }

  // Also armed when the fallback takes over a drag: a window that never moves again would
  // otherwise leave the drag, and the window taking the mouse, on for good.
  function windowMoved() {
    if (!moveFallback || !activities.dragging()) return;
    if (fallbackTimer !== null) timers.clearTimeout(fallbackTimer);
    fallbackTimer = timers.setTimeout(() => {
      fallbackTimer = null;
      endDrag();
    }, rules.DRAG_FALLBACK_MS);
  }

  function dragStart() {
    // A peek or a window perch stops where it stands: its own move back would fight the drag.
    activities.send({ type: 'dragStart' });
    stopWatching();
    if (moveFallback) windowMoved();
    else watchButton();
    page.renderer?.reflex('drag_start');
    act(page.renderer, 'drag_start');
    holdExpression(page, 60000);
    sendInteraction('drag');
    Promise.resolve()
      .then(() => win.startDragging())
      .catch((error) => log('start_dragging failed', error));
  }

  function doubleClick() {
    activities.send({ type: 'reflex', ms: 3000 });
    if (!act(page.renderer, spinChoice(page.clipNames ?? [], page.random))) page.renderer?.reflex('double_click');
    holdExpression(page, 3000);
    return sendInteraction('double_click');
  }

  // The window manager may still be placing the window when the button comes up: where it was
  // let go is checked again once it has settled, unless the pet has gone on to peek or hide.
  function recheckDrop() {
    for (const ms of rules.DROP_RECHECK_MS) {
      timers.setTimeout(() => {
        if (activities.heeds('dropClamp')) keepOnScreen();
      }, ms);
    }
  }

  // The machine keeps the pet on screen, then snaps it into a peek at a nearby edge or lands it.
  function endDrag() {
    if (!activities.dragging()) return;
    stopWatching();
    clearExpressionHold(page);
    activities.send({ type: 'dragEnd' });
    recheckDrop();
  }

  return { poke, pat, dragStart, doubleClick, sendInteraction, endDrag, windowMoved };
}

// When the click-through poll runs: every CLICK_THROUGH_POLL_MS while the pointer may be over the
// window. Once the native side has reported a pointer move ("cursor-moved", sent only while the
// pointer moves), that is while the pointer was last seen near the window, after the window moved
// and after the pointer left the page; a report while no poll is due decides at once from the point
// it carries. So a pointer lying still away from the pet wakes nothing. The reports follow every
// move, so from the first one on the polls decide from the point last reported: a pointer resting
// near the pet costs no round trip to the shell each time, and once it has lain still for
// CLICK_THROUGH_REST_AFTER_MS the polls slow to CLICK_THROUGH_REST_POLL_MS until it moves or the
// window does. Until the first report (a desktop that cannot report) the poll runs all the time
// and reads the pointer. Nothing runs while the page is hidden. `decide(point)` decides (point
// null: it reads the pointer itself) and resolves to whether the pointer is near the window.
export function createClickThroughPoll({ decide, timers = globalThis, hidden = () => false }) {
  // The point last reported; null before the first report.
  let reported = null;
  let near = true;
  let timer = null;
  // How long the polls have gone on since the last report or recheck.
  let still = 0;
  const resting = () => reported !== null && still >= rules.CLICK_THROUGH_REST_AFTER_MS;

  function schedule() {
    if (timer !== null || hidden() || (reported && !near)) return;
    const wait = resting() ? rules.CLICK_THROUGH_REST_POLL_MS : rules.CLICK_THROUGH_POLL_MS;
    timer = timers.setTimeout(() => {
      timer = null;
      still += wait;
      run(reported);
    }, wait);
  }

  async function run(point) {
    near = (await decide(point)) !== false;
    schedule();
  }

  // A slow poll due does not keep a pointer that moved, or a window that did, waiting.
  function wakeUp() {
    if (timer !== null && resting()) {
      timers.clearTimeout(timer);
      timer = null;
    }
    still = 0;
  }

  // Something may have brought the pointer over the window without it moving.
  function recheck() {
    wakeUp();
    near = true;
    schedule();
  }

  return {
    start: schedule,
    recheck,
    pointerMoved(point) {
      wakeUp();
      reported = point;
      if (timer === null && !hidden()) run(point);
    },
    visibilityChanged() {
      if (!hidden()) {
        recheck();
      } else if (timer !== null) {
        timers.clearTimeout(timer);
        timer = null;
      }
    },
  };
}

// Wires everything to the page and starts the polls. `elements` are main.js's; `moodEmotion()`
// is the emotion the mood phrases track. Returns the callbacks and `setClickThrough`.
export function installGestures({
  page, invoke, win, bubble, elements, applyPetView, moodEmotion, currentMonitor, activities, keepOnScreen, listen = () => {},
  doc = globalThis.document, timers = globalThis, log = console.log,
}) {
  const callbacks = createGestureCallbacks({ page, invoke, win, bubble, applyPetView, activities, keepOnScreen, timers, log });
  const now = () => page.clock.now();
  const boxes = [elements.chatbar, elements.approve, elements.naming.box];
  const inBox = (node) => boxes.some((box) => box?.contains(node));

  // Click-through: the window starts out taking the mouse. What was sent is true (clicks pass
  // through), false (the window takes them) or the key of an area that alone takes them. A failed
  // call forgets it, so the next poll sends again rather than trusting a window that may still
  // ignore the mouse.
  let sent = false;
  function send(value, command, args) {
    if (value === sent) return;
    sent = value;
    invoke(command, args).catch((error) => {
      if (sent === value) sent = null;
      log(`Failed to ${command}:`, error);
    });
  }
  const setClickThrough = (ignore) => send(ignore, 'set_ignore_cursor_events', { ignore });
  const setInputArea = (area) =>
    send(`${area.x},${area.y},${area.width},${area.height}`, 'set_input_area', area);

  // The recogniser.
  let recogniser = rules.createRecogniser();
  let patTimer = null;
  function dispatch(event) {
    const result = rules.step(recogniser, event, now());
    recogniser = result.state;
    for (const effect of result.effects) {
      if (effect.timer) {
        if (patTimer !== null) timers.clearTimeout(patTimer);
        patTimer = null;
        if (effect.timer === 'start') {
          patTimer = timers.setTimeout(() => {
            patTimer = null;
            patDue();
          }, effect.ms);
        }
      } else if (effect.gesture === 'poke') {
        callbacks.poke(effect.x, effect.y);
      } else if (effect.gesture) {
        callbacks[effect.gesture]();
      }
    }
  }

  // A loaded page may get the hand's move only after its pat timer has run out: the pointer is
  // read first, and a hand that has gone past the drag threshold is dragging, not patting.
  async function patDue() {
    let point = null;
    try {
      point = rules.cursorOf(await invoke('cursor_point'));
    } catch {
      // The press is judged from the events alone.
    }
    if (point) dispatch({ type: 'move', x: point.x, y: point.y });
    dispatch({ type: 'patTimer' });
  }

  const body = doc.body;
  body.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    dispatch({ type: 'press', x: event.screenX, y: event.screenY, inBox: inBox(event.target) });
  });
  body.addEventListener('pointerup', (event) => {
    if (event.button !== 0) return;
    dispatch({ type: 'release', x: event.clientX, y: event.clientY });
  });
  body.addEventListener('pointercancel', () => dispatch({ type: 'cancel' }));

  // Pointer moves: the recogniser, and, with no button down, the walk, the tease and the stroke.
  let tease = rules.createTease();
  let stroke = rules.createStroke();
  body.addEventListener('pointermove', (event) => {
    dispatch({ type: 'move', x: event.screenX, y: event.screenY });
    activities.send({ type: 'pointerMove', pressed: event.buttons !== 0 });
    if (event.buttons !== 0) return;

    const teased = rules.teaseMove(tease, event.clientX, now(), { walking: activities.walking(), chatBusy: page.chatBusy });
    tease = teased.state;
    if (teased.tease) {
      activities.send({ type: 'noticed' });
      if (act(page.renderer, 'face_tease')) holdExpression(page, 9800);
    }

    const stroked = rules.strokeMove(stroke, now(), { sad: moodEmotion() === 'sad', chatBusy: page.chatBusy });
    stroke = stroked.state;
    if (stroked.stroke) {
      if (stroked.hint) bubble.show(pick(comfortHints, page.random), 2500);
      page.agentWindow = 0;
      invoke('record_interaction', { kind: 'pat' }).then(applyPetView).catch(() => {});
    }
  });
  doc.documentElement.addEventListener('pointerleave', () => {
    setClickThrough(false);
    poll.recheck();
  });

  // The click-through poll.
  function zoneAt(x, y) {
    const element = doc.elementFromPoint(x, y);
    if (!element) return null;
    if (inBox(element)) return 'box';
    return elements.pet.contains(element) ? 'host' : null;
  }
  const holds = () => ({ dragging: activities.dragging(), boxOpen: anyBoxOpen(page) });
  // The window's outer position comes with every move notification; the poll asks for it only
  // when it has none (at start, and again with every scale-factor refresh in case a notification
  // went missing) instead of 11 times a second. A move notified while asking wins.
  let outerAt = null;
  async function outerPosition() {
    if (outerAt) return outerAt;
    const answer = await win.outerPosition();
    outerAt ??= answer;
    return outerAt;
  }
  let hostMisses = 0;
  // Whether the pointer is near the window afterwards; `reported` is a point the native side sent.
  async function pollClickThrough(reported = null) {
    try {
      if (rules.holdsMouse(holds())) {
        setClickThrough(false);
        return true;
      }
      const size = { width: doc.documentElement.clientWidth, height: doc.documentElement.clientHeight };
      const area = rules.petInputArea(page.renderer?.charRectVp?.() ?? elements.pet.getBoundingClientRect(), size);
      if (activities.walking() && area) {
        setInputArea(area);
        return true;
      }
      const point = reported ?? rules.cursorOf(await invoke('cursor_point'));
      if (!point) {
        setClickThrough(false);
        return true;
      }
      page.lastCursorPoint = point;
      const outer = await outerPosition();
      let overHost = false;
      const ignore = rules.decideClickThrough({
        ...holds(),
        point,
        outer,
        scaleFactor: page.scaleFactor,
        ...size,
        zoneAt: (x, y) => {
          const zone = zoneAt(x, y);
          overHost = zone === 'host';
          return zone;
        },
        // A pet that stays on screen until its successor has its first picture is what the
        // person sees meanwhile: a press on it must reach the window.
        hitTest: (x, y) => rules.hitsShownPet(page.shownRenderers, x, y),
      });
      const confirmed = rules.confirmHostMiss(hostMisses, { ignore, overHost });
      hostMisses = confirmed.misses;
      if (confirmed.apply) {
        const shape = rules.clickShape({ ignore, point: rules.pagePoint({ point, outer, scaleFactor: page.scaleFactor }), area });
        if (shape === 'take' || shape === 'pass') setClickThrough(shape === 'pass');
        else setInputArea(shape);
      }
      return rules.pointerNear({ point, outer, scaleFactor: page.scaleFactor, ...size });
    } catch {
      setClickThrough(false);
      return true;
    }
  }
  const hidden = () => doc.visibilityState === 'hidden';
  const poll = createClickThroughPoll({ decide: pollClickThrough, timers, hidden });

  function readScaleFactor() {
    outerAt = null;
    Promise.resolve()
      .then(() => currentMonitor())
      .then((monitor) => {
        if (monitor && monitor.scaleFactor > 0) page.scaleFactor = monitor.scaleFactor;
      })
      .catch(() => {});
  }

  let activity = null;
  async function sampleActivity() {
    try {
      const sample = rules.activitySample(await invoke('input_activity'));
      if (!sample) return;
      if (rules.userWasActive(activity, sample)) page.lastUserActivityAt = now();
      activity = sample;
    } catch {
      // The next sample tries again.
    }
  }

  win.onMoved(({ payload } = {}) => {
    outerAt = Number.isFinite(payload?.x) && Number.isFinite(payload?.y) ? { x: payload.x, y: payload.y } : null;
    callbacks.windowMoved();
    poll.recheck();
  });
  listen('cursor-moved', ({ payload } = {}) => {
    const point = rules.cursorOf(payload);
    if (point) poll.pointerMoved(point);
  });

  // The slower polls pause too while the page is hidden: a hidden pet has nothing to read them for.
  let slow = [];
  function startSlowPolls() {
    if (slow.length > 0 || hidden()) return;
    readScaleFactor();
    slow = [timers.setInterval(readScaleFactor, rules.SCALE_REFRESH_MS), timers.setInterval(sampleActivity, rules.ACTIVITY_POLL_MS)];
  }
  doc.addEventListener('visibilitychange', () => {
    poll.visibilityChanged();
    if (!hidden()) {
      startSlowPolls();
      return;
    }
    for (const id of slow) timers.clearInterval(id);
    slow = [];
  });
  startSlowPolls();
  poll.start();

  return { ...callbacks, setClickThrough };
}
