// The pet living on the desktop by moving its own window: the idle timer and its activities,
// walks, perches on the floor and on the frontmost window, peeks around edges and hiding off the
// right edge of the screen. Effects only; the rules are in roaming_rules.js.

import { spinChoice } from './actions.js';
import { holdExpression, stopWalking, userActive } from './page_state.js';
import { characterBox } from './on_screen_rules.js';
import * as rules from './roaming_rules.js';
import { physicalSpeed } from './window_motion.js';

const PEEK_CLIPS = ['peek_left', 'peek_right', 'peek_top'];
// The render host of the page (#pet) when no element is at hand.
const DEFAULT_HOST = { top: 58, height: 140 };
const HIDDEN_POLL_MS = 250;
const FLOOR_PERCH_END_MS = 2500;
const POSE_RETRY_EVERY_MS = 150;
// Whatever happens to the walk out of hiding, the pet is back on the screen this long after the
// walk should have ended.
const LEAVE_SLACK_MS = 3000;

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

export function installRoaming({
  page,
  win,
  motion,
  invoke,
  currentMonitor,
  hostElement = null,
  timers = globalThis,
  log = console.warn,
  doc = globalThis.document,
}) {
  const now = () => page.clock.now();
  const renderer = () => page.renderer;
  const clips = () => page.clipNames ?? [];
  const sleep = (ms) => new Promise((resolve) => timers.setTimeout(resolve, ms));
  const act = (action) => {
    try {
      return renderer()?.act?.(action) === true;
    } catch (error) {
      log('act failed', action, error);
      return false;
    }
  };
  const canRoam = () => {
    try {
      return renderer()?.canRoam?.() === true;
    } catch {
      return false;
    }
  };
  const withinAgentWindow = () => now() < page.agentWindow;

  // actionBusy belongs to the activity that set it last: an older activity's timer never clears
  // a newer one's.
  let busyToken = 0;
  const holdBusy = () => {
    page.actionBusy = true;
    busyToken += 1;
    return busyToken;
  };
  const releaseBusy = (token) => {
    if (token === busyToken) page.actionBusy = false;
  };

  let lastMonitor = null;
  async function geometry() {
    // No current monitor (between display changes, say) means no roaming until there is one
    // again: a monitor remembered from before may no longer be where the window is.
    const [position, size, monitor] = await Promise.all([win.outerPosition(), win.outerSize(), currentMonitor()]);
    if (monitor) lastMonitor = monitor;
    const sf = monitor?.scaleFactor || page.scaleFactor || 1;
    // The host as drawn, display scale included.
    const box = hostElement?.getBoundingClientRect?.() ?? DEFAULT_HOST;
    const layout = rules.frameLayout({ windowWidth: size.width, sf, hostTop: box.top, hostHeight: box.height });
    // Where the pet's body begins in the window, which the display scale moves too.
    const bodyLeft = characterBox(box).left;
    return { position, size, monitor, sf, layout, bodyLeft, speed: (clipSpeed) => physicalSpeed(clipSpeed, layout.f, sf) };
  }

  async function frontmost() {
    try {
      return (await invoke('frontmost_window')) ?? null;
    } catch {
      return null;
    }
  }

  // The pet stays under a box the user is answering: the naming box holds everything, the approval
  // bar and the chat bar whatever the pet does by itself. An ordered walk or peek comes from the
  // chat bar (or a kick) while that bar is open.
  const boxHolds = (ordered) => page.ui.namingOpen() || (!ordered && (page.ui.chatOpen() || page.ui.approvalOpen()));

  // A peek the user asked for from the chat bar comes while the bar is open and the user has just
  // typed: it waits for neither.
  function roamingAllowed(ordered = false) {
    return (
      !page.actionBusy &&
      !page.walking &&
      !page.hideState &&
      !page.chatBusy &&
      !withinAgentWindow() &&
      !page.madeWay &&
      !boxHolds(ordered) &&
      (ordered || !userActive(page)) &&
      canRoam()
    );
  }

  function clipAction(action, ms) {
    if (!act(action)) return;
    const token = holdBusy();
    holdExpression(page, ms);
    timers.setTimeout(() => releaseBusy(token), ms);
  }

  function perchOnFloor() {
    if (!act('perch')) return;
    const token = holdBusy();
    holdExpression(page, 60000);
    // Also when the user interrupted the pose meanwhile: the pet stands up and keeps its face a
    // moment, and the flag is cleared only if no newer activity has taken it.
    timers.setTimeout(() => {
      act('perch_end');
      holdExpression(page, FLOOR_PERCH_END_MS);
      timers.setTimeout(() => releaseBusy(token), FLOOR_PERCH_END_MS);
    }, 5000 + page.random() * 6000);
  }

  // --- walking -------------------------------------------------------------------------------

  let walkGeneration = 0;

  // A walk the user ordered from the chat bar starts with the bar open (it stays open after
  // sending), so only an unforced walk waits for the bar to close.
  async function patrol(direction, forced = false) {
    try {
      if (page.walking || page.chatBusy || withinAgentWindow() || boxHolds(forced) || !canRoam()) return;
      const g = await geometry();
      if (!g.monitor || page.walking) return;
      const range = rules.patrolRange(g.monitor, g.size.width);
      if (!range) return;
      const { target, direction: dir } = rules.patrolTarget(range, g.position.x, direction ?? 0, page.random);
      if (dir === 0) return;
      const gait = rules.gaitFor(page.currentMood, clips());
      const speed = g.speed(rules.gaitSpeed(gait));
      const walk = ++walkGeneration;
      let begun = false;
      const onStep = () => {
        if (begun || !page.walking || walk !== walkGeneration) return;
        begun = true;
        step(walk, g, dir, target, speed, forced);
      };
      if (renderer()?.startWalk?.(dir, onStep, gait) !== true) return;
      page.walking = true;
      page.walkForced = Boolean(forced);
      timers.setTimeout(() => {
        if (!begun && page.walking && walk === walkGeneration) stopWalking(page);
      }, rules.STEP_WAIT_MS);
    } catch (error) {
      log('patrol failed', error);
      stopWalking(page);
    }
  }

  async function step(walk, g, dir, target, speed, forced) {
    const started = now();
    const y = g.position.y;
    let x = g.position.x;
    try {
      await motion.walkEvery(async (elapsed) => {
        if (!page.walking || walk !== walkGeneration) return false;
        x += dir * speed * elapsed;
        const near = rules.walkStopsNearPointer({
          forced,
          userActive: userActive(page),
          cursor: cursorOf(page.lastCursorPoint),
          win: { x, y, width: g.size.width, height: g.size.height },
          sf: g.sf,
        });
        if (near) {
          stopWalking(page);
          return false;
        }
        const arrived = dir > 0 ? x >= target : x <= target;
        if (arrived) x = target;
        await win.setPosition({ x: Math.round(x), y });
        if (arrived || now() - started >= rules.PATROL_MAX_MS) {
          stopWalking(page);
          return false;
        }
        return true;
      });
    } catch (error) {
      log('patrol failed', error);
      stopWalking(page);
    }
  }

  // An approach walk that does not set `walking`. Resolves true on arrival only: false when it
  // never got going, `stillCurrent` turned false, another walk took the window over, or 12 s of
  // walking did not get it there (a perch is on its window or nowhere).
  function walkTo(targetX, g, gait, stillCurrent) {
    return new Promise((resolve) => {
      const dir = Math.sign(targetX - g.position.x);
      // Already there: nothing to walk, and the walk has arrived as long as its caller still wants it.
      if (dir === 0) {
        resolve(stillCurrent());
        return;
      }
      let begun = false;
      let finished = false;
      const finish = (value) => {
        if (finished) return;
        finished = true;
        try {
          renderer()?.stopWalk?.();
        } catch (error) {
          log('stopWalk failed', error);
        }
        resolve(value);
      };
      const speed = g.speed(rules.gaitSpeed(gait));
      const onStep = () => {
        if (begun || finished) return;
        begun = true;
        const started = now();
        let x = g.position.x;
        motion
          .walkEvery(async (elapsed) => {
            if (!stillCurrent()) {
              finish(false);
              return false;
            }
            x += dir * speed * elapsed;
            const arrived = dir > 0 ? x >= targetX : x <= targetX;
            if (arrived) x = targetX;
            await win.setPosition({ x: Math.round(x), y: g.position.y });
            if (arrived || now() - started >= rules.APPROACH_MAX_MS) {
              finish(arrived);
              return false;
            }
            return true;
          })
          .then(() => finish(false))
          .catch((error) => {
            log('walk failed', error);
            finish(false);
          });
      };
      let started = false;
      try {
        started = renderer()?.startWalk?.(dir, onStep, gait) === true;
      } catch (error) {
        log('startWalk failed', error);
      }
      if (!started) {
        resolve(false);
        return;
      }
      timers.setTimeout(() => {
        if (!begun) finish(false);
      }, rules.STEP_WAIT_MS);
    });
  }

  // --- perching on a window ------------------------------------------------------------------

  let perchGeneration = 0;
  let cancelPerch = null;
  let cancelPerchInPlace = null;

  async function perchOnWindow() {
    if (!roamingAllowed()) return;
    const clip = rules.hasClip(clips(), 'perch_window') ? 'perch_window' : 'perch';
    let front;
    try {
      front = await invoke('frontmost_window');
    } catch {
      return;
    }
    if (!front) {
      patrol();
      return;
    }
    let g;
    let target;
    try {
      g = await geometry();
      if (!g.monitor) return;
      target = rules.perchTarget({
        front,
        sf: g.sf,
        monitor: g.monitor,
        pet: { width: g.size.width },
        layout: g.layout,
        m: 0.22 + page.random() * 0.56,
      });
    } catch (error) {
      log('perch failed', error);
      return;
    }
    if (!target) {
      patrol();
      return;
    }
    if (!roamingAllowed()) return;

    const generation = ++perchGeneration;
    const current = () => generation === perchGeneration;
    const token = holdBusy();
    page.windowPerched = true;
    holdExpression(page, 60000);
    const floorY = g.position.y;
    let watch = null;

    const close = () => {
      page.windowPerched = false;
      cancelPerch = null;
      cancelPerchInPlace = null;
      if (watch !== null) timers.clearInterval(watch);
      watch = null;
    };
    async function end() {
      if (!page.windowPerched) return;
      close();
      act('perch_end');
      try {
        const at = await win.outerPosition();
        await motion.glide(at, { x: at.x, y: floorY }, rules.PERCH_GLIDE_DOWN_MS);
      } catch (error) {
        log('perch end failed', error);
      }
      releaseBusy(token);
    }
    cancelPerch = () => {
      perchGeneration += 1;
      return end();
    };
    // A drag takes the pet from where it sits: no glide down to fight the window manager's move,
    // and no "perch_end", since the drag clip replaces the pose.
    cancelPerchInPlace = () => {
      perchGeneration += 1;
      if (!page.windowPerched) return;
      close();
      releaseBusy(token);
    };

    try {
      const walked = await walkTo(target.x, g, rules.gaitFor(page.currentMood, clips()), current);
      if (!walked || !current()) {
        if (current()) await end();
        return;
      }
      const at = await win.outerPosition();
      const up = await motion.glide({ x: at.x, y: floorY }, { x: at.x, y: target.y }, rules.PERCH_GLIDE_UP_MS, current);
      if (!up || !current()) return;
      await pose(clip, current);
      if (!current()) return;
      const posedAt = now();
      watch = timers.setInterval(async () => {
        if (!current()) return;
        const seen = await frontmost();
        if (!current() || !page.windowPerched) return;
        if (rules.perchShouldEnd({ front: seen, perched: target.window, sf: g.sf, elapsedMs: now() - posedAt })) end();
      }, rules.PERCH_WATCH_MS);
    } catch (error) {
      log('perch failed', error);
      if (current()) await end();
    }
  }

  // The walk clip may still play its outro when the glide ends; the pose is asked again until
  // the renderer takes it.
  async function pose(clip, current) {
    const until = now() + rules.PERCH_POSE_RETRY_MS;
    while (current()) {
      if (act(clip)) return true;
      if (now() >= until) return false;
      await sleep(POSE_RETRY_EVERY_MS);
    }
    return false;
  }

  // --- peeking -------------------------------------------------------------------------------

  let peekGeneration = 0;
  let retreatPeek = null;
  let cancelPeekInPlace = null;

  function startPeek({ clip, place, retreat, floor, owner, rect, sf }) {
    const generation = ++peekGeneration;
    const current = () => generation === peekGeneration;
    const token = holdBusy();
    page.edgePeeking = true;
    holdExpression(page, 60000);
    const startedAt = now();
    let watch = null;
    const close = () => {
      page.edgePeeking = false;
      retreatPeek = null;
      cancelPeekInPlace = null;
      if (watch !== null) timers.clearInterval(watch);
      watch = null;
    };
    retreatPeek = async () => {
      peekGeneration += 1;
      if (!page.edgePeeking) return;
      close();
      try {
        const at = await win.outerPosition();
        await motion.glide(at, { x: at.x + retreat.dx, y: at.y + retreat.dy }, rules.PEEK_RETREAT_MS);
      } catch (error) {
        log('peek retreat failed', error);
      }
      act('peek_end');
      try {
        await win.setPosition(floor);
      } catch (error) {
        log('peek retreat failed', error);
      }
      releaseBusy(token);
    };
    cancelPeekInPlace = () => {
      peekGeneration += 1;
      if (!page.edgePeeking) return;
      close();
      releaseBusy(token);
    };

    (async () => {
      try {
        await win.setPosition(place);
      } catch (error) {
        log('peek failed', error);
        if (current()) cancelPeekInPlace?.();
        return;
      }
      if (!current()) return;
      act(clip);
      watch = timers.setInterval(async () => {
        if (!current()) return;
        const seen = owner === null ? null : await frontmost();
        if (!current()) return;
        if (rules.peekShouldEnd({ front: seen, owner, rect, sf, elapsedMs: now() - startedAt })) retreatPeek?.();
      }, rules.PERCH_WATCH_MS);
    })();
  }

  async function peekAtEdge(ordered = false) {
    const instead = () => patrol(undefined, ordered);
    try {
      if (!roamingAllowed(ordered)) return;
      const have = PEEK_CLIPS.filter((clip) => rules.hasClip(clips(), clip));
      if (have.length === 0) return;
      const front = await frontmost();
      const g = await geometry();
      if (!g.monitor) return;
      const { sf } = g;
      let rect;
      let owner;
      let usable;
      if (front && page.random() < 0.55) {
        rect = { left: front.x * sf, top: front.y * sf, width: front.w * sf, height: front.h * sf };
        owner = front.owner;
        usable = have;
      } else {
        const m = g.monitor;
        rect = { left: m.position.x, top: m.position.y, width: m.size.width, height: m.size.height };
        owner = null;
        usable = have.filter((clip) => clip !== 'peek_top');
      }
      if (usable.length === 0) {
        instead();
        return;
      }
      const clip = usable[Math.min(usable.length - 1, Math.floor(page.random() * usable.length))];
      const box = rules.charBox(clip, g.layout);
      const placed = rules.peekPlacement({ clip, rect, box, sf, random: page.random });
      if (rules.peekOutsideMonitor({ place: placed, windowSize: g.size, monitor: g.monitor, layout: g.layout, sf })) {
        instead();
        return;
      }
      if (!roamingAllowed(ordered)) return;
      startPeek({ clip, place: { x: placed.x, y: placed.y }, retreat: placed.retreat, floor: g.position, owner, rect, sf });
    } catch (error) {
      log('peek failed', error);
    }
  }

  async function snapToPeek() {
    try {
      if (!PEEK_CLIPS.some((clip) => rules.hasClip(clips(), clip))) return false;
      const r = renderer();
      const rect = edgesOf(r?.charBoundsVp?.() ?? null) ?? edgesOf(r?.charRectVp?.() ?? null);
      if (!rect) return false;
      const g = await geometry();
      if (!g.monitor) return false;
      const { sf, position } = g;
      const character = {
        left: position.x + rect.left * sf,
        right: position.x + rect.right * sf,
        bottom: position.y + rect.bottom * sf,
      };
      const front = await frontmost();
      const choice = rules.snapChoice({ clips: clips(), character, monitor: g.monitor, front, sf });
      if (!choice) return false;
      const clip = `peek_${choice.edge}`;
      const box = rules.charBox(clip, g.layout);
      const win = { x: position.x, y: position.y, width: g.size.width };
      const { place, floor, retreat } = rules.snapPlacement({ choice, box, sf, win, monitor: g.monitor });
      startPeek({ clip, place, retreat, floor, owner: choice.owner, rect: choice.rect, sf });
      return true;
    } catch (error) {
      log('snap failed', error);
      return false;
    }
  }

  // --- hiding --------------------------------------------------------------------------------

  let peekOutTimer = null;
  let hiddenPoll = null;
  let leaveRun = 0;

  async function sneakAway() {
    try {
      if (
        page.walking || page.hideState || page.chatBusy || withinAgentWindow() || page.madeWay ||
        userActive(page) || boxHolds(false) || !canRoam()
      ) return;
      const g = await geometry();
      if (!g.monitor || page.walking || page.hideState) return;
      const target = rules.hideTarget(g.monitor, g.position.x, g.sf, g.bodyLeft);
      if (target === null) return;
      let begun = false;
      const onStep = () => {
        if (begun || page.hideState !== 'going') return;
        begun = true;
        sneak(g, target);
      };
      if (renderer()?.startWalk?.(1, onStep, 'sneak') !== true) return;
      page.walking = true;
      page.hideState = rules.hideTransition(null, 'sneak');
      timers.setTimeout(() => {
        if (page.hideState === 'going' && !begun) {
          page.hideState = rules.hideTransition('going', 'stepTimeout');
          stopWalking(page);
        }
      }, rules.HIDE_STEP_WAIT_MS);
    } catch (error) {
      hideFailed(error);
    }
  }

  function hideFailed(error) {
    log('hide failed', error);
    if (page.hideState === 'going') page.hideState = rules.hideTransition('going', 'failed');
    stopWalking(page);
  }

  async function sneak(g, target) {
    try {
      const arrived = await motion.slideTo(target, g.speed(rules.SPEED.sneak));
      if (page.hideState !== 'going') return;
      if (arrived) {
        page.hideState = rules.hideTransition('going', 'arrived');
        watchWhileHidden();
      } else {
        // Another walk took the window over: the pet is no longer on its way.
        page.hideState = rules.hideTransition('going', 'stopped');
        stopWalking(page);
      }
    } catch (error) {
      hideFailed(error);
    }
  }

  function stopHiddenPoll() {
    if (hiddenPoll !== null) timers.clearInterval(hiddenPoll);
    hiddenPoll = null;
  }

  // The visible strip of a hidden pet lets the mouse through, so no page event says that the
  // pointer came by: the pointer is compared with the window's rectangle instead.
  function watchWhileHidden() {
    stopHiddenPoll();
    let busy = false;
    hiddenPoll = timers.setInterval(async () => {
      if (page.hideState !== 'hidden') {
        stopHiddenPoll();
        return;
      }
      if (busy) return;
      busy = true;
      try {
        let point = null;
        try {
          point = cursorOf(await invoke('cursor_point'));
        } catch {
          point = cursorOf(page.lastCursorPoint);
        }
        if (!point || point[0] < 0 || page.hideState !== 'hidden') return;
        const [position, size] = await Promise.all([win.outerPosition(), win.outerSize()]);
        const sf = lastMonitor?.scaleFactor || page.scaleFactor || 1;
        const px = point[0] * sf;
        const py = point[1] * sf;
        if (px >= position.x && px <= position.x + size.width && py >= position.y && py <= position.y + size.height) {
          peekOut();
        }
      } catch (error) {
        log('hidden watch failed', error);
      } finally {
        busy = false;
      }
    }, HIDDEN_POLL_MS);
  }

  async function peekOut() {
    if (page.hideState !== 'hidden') return;
    page.hideState = rules.hideTransition('hidden', 'pointer');
    stopHiddenPoll();
    // Set first: whatever happens to the slide, the pet leaves its hiding place.
    peekOutTimer = timers.setTimeout(() => {
      peekOutTimer = null;
      leaveHiding(false);
    }, rules.PEEK_OUT_MS);
    try {
      renderer()?.playHide?.('peek');
    } catch (error) {
      log('peek out failed', error);
    }
    try {
      const g = await geometry();
      if (page.hideState !== 'peeking') return;
      await motion.slideTo(rules.peekOutTarget(g.position.x, g.sf), g.speed(rules.SPEED.peekOut));
    } catch (error) {
      log('peek out failed', error);
    }
  }

  async function leaveHiding(fast) {
    if (page.hideState !== 'peeking' && page.hideState !== 'hidden') return;
    const run = ++leaveRun;
    // A walk the user orders meanwhile owns the window, `walking` and the walk clip from then on.
    const walksBefore = walkGeneration;
    const takenOver = () => walkGeneration !== walksBefore;
    page.hideState = rules.hideTransition(page.hideState, fast ? 'interrupt' : 'leave');
    if (peekOutTimer !== null) timers.clearTimeout(peekOutTimer);
    peekOutTimer = null;
    stopHiddenPoll();
    let safety = null;
    let target = null;
    const finish = () => {
      if (run !== leaveRun || page.hideState !== 'exiting') return;
      if (safety !== null) timers.clearTimeout(safety);
      safety = null;
      page.hideState = rules.hideTransition('exiting', 'done');
      if (!takenOver()) page.walking = false;
    };
    // A walk that stalls or is taken over still ends with the pet placed on the screen.
    const placeDirectly = async () => {
      if (target === null || takenOver() || run !== leaveRun) return;
      try {
        const at = await win.outerPosition();
        await win.setPosition({ x: target, y: at.y });
      } catch (error) {
        log('leave hiding failed', error);
      }
    };
    try {
      const g = await geometry();
      if (!g.monitor) throw new Error('no monitor');
      target = rules.leaveHidingTarget(g.monitor, g.size.width, g.sf);
      const speed = g.speed(fast ? rules.SPEED.leaveFast : rules.SPEED.leave);
      const expected = (Math.abs(g.position.x - target) / Math.max(speed, 1)) * 1000;
      safety = timers.setTimeout(async () => {
        safety = null;
        if (run !== leaveRun || page.hideState !== 'exiting') return;
        motion.stopWalkTimer();
        await placeDirectly();
        finish();
      }, expected + LEAVE_SLACK_MS);
      try {
        renderer()?.playHide?.('sneak', true);
      } catch (error) {
        log('leave hiding failed', error);
      }
      const arrived = await motion.slideTo(target, speed);
      if (!arrived && run === leaveRun && page.hideState === 'exiting') await placeDirectly();
    } catch (error) {
      log('leave hiding failed', error);
      await placeDirectly();
    }
    try {
      if (!takenOver()) renderer()?.stopWalk?.();
    } catch (error) {
      log('stopWalk failed', error);
    }
    finish();
  }

  // Something else brought the pet back on the screen (the watchdog's walk back, the tray): the
  // hiding is over wherever it stood, and a leave in progress no longer finishes or moves it.
  function endHiding() {
    if (!page.hideState) return;
    leaveRun += 1;
    if (peekOutTimer !== null) timers.clearTimeout(peekOutTimer);
    peekOutTimer = null;
    stopHiddenPoll();
    page.hideState = null;
  }

  // --- the idle timer ------------------------------------------------------------------------

  function pickIdleActivity() {
    if (!roamingAllowed()) return;
    const choice = rules.pickWeighted(rules.idleCandidates(clips()), page.random());
    if (!choice) return;
    if (choice.run === 'patrol') patrol();
    else if (choice.run === 'peekAtEdge') peekAtEdge();
    else if (choice.run === 'perchOnWindow') perchOnWindow();
    else if (choice.run === 'perchOnFloor') perchOnFloor();
    else clipAction(choice.name === 'spin' ? spinChoice(clips(), page.random) : choice.name, choice.ms);
  }

  function idleTick() {
    // A pet whose window is hidden goes nowhere on its own: a walk or a perch would move the
    // window, read the desktop and play clips for nobody, and it shows again where it was.
    if (doc?.visibilityState === 'hidden') return;
    const draw = rules.idleDraw({
      now: now(),
      lastInteractionAt: page.lastInteractionAt,
      level: page.currentLevel,
      clips: clips(),
      random: page.random,
    });
    if (draw === 'hide') sneakAway();
    else if (draw === 'activity') pickIdleActivity();
  }

  const idleTimer = timers.setInterval(idleTick, rules.IDLE_TICK_MS);

  page.hooks.patrol = (direction, forced = false) => patrol(direction, forced);
  page.hooks.peekAtEdge = (ordered = false) => peekAtEdge(ordered);
  page.hooks.snapToPeek = () => snapToPeek();
  page.hooks.peekOut = () => peekOut();
  page.hooks.leaveHiding = (fast) => leaveHiding(Boolean(fast));
  page.hooks.endHiding = () => endHiding();
  page.hooks.cancelPerch = () => cancelPerch?.();
  page.hooks.cancelPerchInPlace = () => cancelPerchInPlace?.();
  page.hooks.endPeek = () => retreatPeek?.();
  page.hooks.cancelPeekInPlace = () => cancelPeekInPlace?.();

  return {
    idleTick,
    pickIdleActivity,
    patrol,
    perchOnWindow,
    perchOnFloor,
    peekAtEdge,
    snapToPeek,
    sneakAway,
    peekOut,
    leaveHiding,
    endHiding,
    stop() {
      timers.clearInterval(idleTimer);
      stopHiddenPoll();
    },
  };
}
