// The pet window's page-wide facts and the operations the behaviours share. What the pet is doing
// (walking, perching, peeking, hiding, making way, being dragged) is not here: the activity
// machine (activities.js) alone knows it.

export const USER_ACTIVE_MS = 4000;

// `ui` answers which of the page's boxes are open (main.js answers from the DOM). `startedAt` is
// when the page started, on `clock`'s scale: a test's clock that runs ahead of it has the pet left
// alone that much longer.
export function createPageState({ clock, rendererHost, random = Math.random, ui = {}, startedAt = clock.now() }) {
  return {
    get renderer() {
      return rendererHost.current;
    },
    get shownRenderers() {
      return rendererHost.shown ?? [rendererHost.current].filter(Boolean);
    },
    clipNames: [],
    modelBytes: null,
    lastView: null,
    currentLevel: 1,
    currentMood: 0.6,
    chatBusy: false,
    // Until then the chat's reply owns the speech bubble (its reading time).
    chatReplyUntil: 0,
    // Until then an agent's line owns it, as a chat reply does.
    agentLineUntil: 0,
    expressionHold: 0,
    agentWindow: 0,
    // Bumped whenever the expression hold is cleared: a pet view deferred until the hold ended
    // is then dropped.
    holdCleared: 0,
    // When the page started (the pet has been left alone since then).
    startedAt,
    // The desktop as the gestures last read it.
    scaleFactor: 1,
    lastCursorPoint: null,
    lastUserActivityAt: null,
    clock,
    // Every chance draw of the behaviours goes through here, so tests can fix them.
    random,
    // Which of the page's boxes are open.
    ui: {
      chatOpen: () => false,
      namingOpen: () => false,
      approvalOpen: () => false,
      ...ui,
    },
  };
}

// The user typed or clicked somewhere on the desktop within the last four seconds.
export function userActive(page) {
  return page.lastUserActivityAt !== null && page.clock.now() - page.lastUserActivityAt < USER_ACTIVE_MS;
}

// Any of the page's own boxes is open (they take the mouse and pause the roaming).
export function anyBoxOpen(page) {
  return page.ui.chatOpen() || page.ui.namingOpen() || page.ui.approvalOpen();
}

// How many more ms the chat owns the speech bubble: while a reply is awaited or streams in (its
// end unknown: Infinity), and for the reading time of the line shown last, a chat reply's or an
// agent's.
export function chatBubbleFor(page) {
  if (page.chatBusy) return Infinity;
  return Math.max(0, Math.max(page.chatReplyUntil, page.agentLineUntil) - page.clock.now());
}

export function holdExpression(page, ms) {
  page.expressionHold = Math.max(page.expressionHold, page.clock.now() + ms);
}

export function clearExpressionHold(page) {
  page.expressionHold = 0;
  page.holdCleared += 1;
}

export function setEmotion(page, emotion, intensity = 0.5) {
  page.renderer?.setEmotion(emotion, intensity);
}
