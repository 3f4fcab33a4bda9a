// The pet window's page-wide state and the operations the behaviours share. Behaviours that are
// built later (walking, perching, peeking, hiding, making way) plug into `hooks`.

export function createPageState({ clock, rendererHost }) {
  return {
    get renderer() {
      return rendererHost.current;
    },
    clipNames: [],
    modelBytes: null,
    lastView: null,
    currentLevel: 1,
    currentMood: 0.6,
    chatBusy: false,
    expressionHold: 0,
    agentWindow: 0,
    actionBusy: false,
    walking: false,
    walkForced: false,
    hideState: null,
    edgePeeking: false,
    windowPerched: false,
    madeWay: false,
    dragging: false,
    lastInteractionAt: clock.now(),
    clock,
    hooks: {
      cancelDeferredView() {},
      stopWalkTimer() {},
      endMakeWay() {},
      cancelPerch() {},
      endPeek() {},
      leaveHiding() {},
      keepOnScreen() {},
      setClickThrough() {},
    },
  };
}

export function holdExpression(page, ms) {
  page.expressionHold = Math.max(page.expressionHold, page.clock.now() + ms);
}

export function clearExpressionHold(page) {
  page.expressionHold = 0;
  page.hooks.cancelDeferredView();
}

export function stopWalking(page) {
  page.hooks.stopWalkTimer();
  if (page.walking) {
    page.walking = false;
    page.renderer?.stopWalk?.();
  }
  page.walkForced = false;
}

// The user touched the pet.
export function interruptActivity(page) {
  page.lastInteractionAt = page.clock.now();
  if (page.madeWay) page.hooks.endMakeWay();
  if (page.windowPerched) page.hooks.cancelPerch();
  if (page.edgePeeking) page.hooks.endPeek();
  if (page.actionBusy) {
    page.actionBusy = false;
    page.renderer?.act?.('perch_end');
  }
  if (page.hideState === 'hidden' || page.hideState === 'peeking') {
    page.hooks.leaveHiding('fast');
    return;
  }
  if (page.hideState === 'going') page.hideState = null;
  stopWalking(page);
}

export function setEmotion(page, emotion, intensity = 0.5) {
  page.renderer?.setEmotion(emotion, intensity);
}
