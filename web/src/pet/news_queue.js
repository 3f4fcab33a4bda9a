// The pet's news (what a pet view announces, the mood phrases) and the chat share one bubble. A
// chat reply owns it while it is awaited or streams in and for its reading time after: news that
// comes meanwhile waits, and then shows one line after another, each for its own time, instead of
// covering the reply or each other. News that finds the bubble free and nothing waiting shows at
// once.
//
// `ownedFor()` is how many ms the chat still owns the bubble (0: free; while a reply is awaited
// its end is unknown and the queue asks again after `pollMs`). `play(step)` shows a step
// ({ say: [text, ms], ... }); a step whose `unlessChatting` is set and for which `chatting()`
// holds when its turn comes is dropped.

export const NEWS_POLL_MS = 500;

export function createNewsQueue({ ownedFor, play, chatting = () => false, timers = globalThis, pollMs = NEWS_POLL_MS }) {
  const waiting = [];
  let timer = null;

  function wake(ms) {
    if (timer !== null) timers.clearTimeout(timer);
    timer = timers.setTimeout(next, Math.max(0, ms));
  }

  function show(step) {
    if (step.unlessChatting && chatting()) return 0;
    play(step);
    return step.say ? step.say[1] : 0;
  }

  function next() {
    timer = null;
    const owned = ownedFor();
    if (owned > 0) {
      wake(Math.min(owned, pollMs));
      return;
    }
    while (waiting.length > 0) {
      const shownFor = show(waiting.shift());
      if (shownFor > 0 && waiting.length > 0) {
        wake(shownFor);
        return;
      }
    }
  }

  return {
    offer(step) {
      // Nothing waits: news shows at its own time, as it always has (two that fall together
      // replace each other).
      if (waiting.length === 0 && timer === null && ownedFor() <= 0) {
        show(step);
        return;
      }
      waiting.push(step);
      if (timer === null) wake(0);
    },
    get length() {
      return waiting.length;
    },
  };
}
