// The chat bar under the pet: a right click opens it, Enter sends the line. Short trick lines are
// acted out here; everything else goes to the brain, whose reply streams into the bubble. The
// decisions live in chat_rules.js; this module only wires them to the DOM and the bridge.

import { canMove, playAction, runAction } from './actions.js';
import { offlineReply, offlineShowMs, replyOutcome, talentCommandFor, THINKING_LINE } from './chat_rules.js';
import { clearExpressionHold, holdExpression, setEmotion } from './page_state.js';
import { BUBBLE_FADE_MS } from './speech_bubble.js';

// How close (in logical pixels) to a monitor's side the window must be for the bar to move over.
export const EDGE_MARGIN = 44;

// A talent played from the bar owns the pet this long (ms) before it may go off by itself.
export const TALENT_MS = 3000;

// `activities` is the roaming runner (roaming.js): a line sent or a press on the bar takes the pet
// from what it does, and the walks and peeks the user orders go to it.
export function installChat({
  page, bubble, elements, root, invoke, listen, win, currentMonitor, primaryMonitor, activities, log = console.log,
}) {
  const { bar, input, gear } = elements;
  // Bumped at every opening and closing, so a slow placing never touches a later state.
  let generation = 0;

  const isOpen = () => bar.classList.contains('open');

  async function place(mine) {
    bar.classList.remove('edge-left', 'edge-right');
    try {
      const [position, size] = await Promise.all([win.outerPosition(), win.outerSize()]);
      const monitor = (await currentMonitor()) ?? (await primaryMonitor());
      if (!monitor || mine !== generation) return;
      const margin = EDGE_MARGIN * (monitor.scaleFactor || 1);
      const monitorRight = monitor.position.x + monitor.size.width;
      if (monitorRight - (position.x + size.width) < margin) bar.classList.add('edge-right');
      else if (position.x - monitor.position.x < margin) bar.classList.add('edge-left');
      // The bar is the window's bottom row: a pet let down low on the screen would open it out of
      // sight, so the window comes up until the bar shows.
      const below = position.y + size.height - (monitor.position.y + monitor.size.height);
      if (below > 0) await win.setPosition({ x: position.x, y: position.y - below });
    } catch {
      // The bar stays centred.
    }
  }

  async function open() {
    const mine = ++generation;
    bar.classList.add('open');
    // The field takes the keyboard at once: a person types as soon as the bar shows, and placing
    // it waits on the shell, which on a busy machine takes a while.
    input.focus();
    await place(mine);
  }

  function close() {
    generation++;
    bar.classList.remove('open');
  }

  function toggle() {
    activities.send({ type: 'touch' });
    if (isOpen()) {
      close();
      bar.classList.remove('edge-left', 'edge-right');
    } else {
      open();
    }
  }

  function openOrFocus() {
    if (isOpen()) input.focus();
    else open();
  }

  // A local command. False when the pet cannot play it at all: the line then goes to the brain.
  function runCommand(step) {
    if (step.needs && !canMove(step.needs, page.renderer, page.clipNames ?? [])) return false;
    if (step.action && !playAction(page.renderer, step.action, step.fallback)) return false;
    if (step.action) activities.send({ type: 'talent', ms: TALENT_MS });
    if (step.say) bubble.show(step.say[0], step.say[1]);
    if (step.emotion) setEmotion(page, step.emotion[0], step.emotion[1]);
    if (step.peek) activities.send({ type: 'order', what: 'peek' });
    // Walks ordered here go with the bar still open and the user still typing, as ordered walks.
    if (step.walk) activities.send({ type: 'order', what: 'walk', direction: step.walk });
    if (step.patrol) activities.send({ type: 'order', what: 'walk', direction: 0 });
    return true;
  }

  // The reply keeps the bubble for its reading time: the pet's news waits until then.
  function showReply(line, ms) {
    page.chatReplyUntil = page.clock.now() + ms + BUBBLE_FADE_MS;
    bubble.show(line, ms);
  }

  async function sendChat(text) {
    activities.send({ type: 'touch' });
    clearExpressionHold(page);
    const local = talentCommandFor(text, { level: page.currentLevel, clipNames: page.clipNames, random: page.random });
    if (local && runCommand(local)) return;
    page.chatBusy = true;
    setEmotion(page, 'thinking', 0.6);
    bubble.setLive(THINKING_LINE);
    let reply;
    try {
      reply = await invoke('chat_message', { text });
    } catch (error) {
      page.chatBusy = false;
      log('chat_message failed', error);
      const answer = offlineReply(text, { view: page.lastView, random: page.random });
      showReply(answer.line, offlineShowMs(answer.line));
      if (answer.emotion) {
        setEmotion(page, answer.emotion, 0.8);
        holdExpression(page, 2500);
      }
      if (answer.action) runAction(page.renderer, answer.action);
      return;
    }
    page.chatBusy = false;
    const outcome = replyOutcome(reply);
    showReply(outcome.line, outcome.ms);
    if (outcome.emotion) {
      setEmotion(page, outcome.emotion, 0.8);
      holdExpression(page, 3000);
    }
    for (const action of outcome.actions) runAction(page.renderer, action);
  }

  listen('chat-delta', (event) => {
    if (page.chatBusy && typeof event.payload === 'string') bubble.setLive(event.payload);
  });
  listen('open-chat', () => openOrFocus());

  root.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    toggle();
  });

  input.addEventListener('keydown', (event) => {
    event.stopPropagation();
    // Enter that confirms an input method's candidate is not a send.
    if (event.isComposing) return;
    if (event.key === 'Escape') {
      close();
    } else if (event.key === 'Enter') {
      const text = input.value.trim();
      if (text === '' || page.chatBusy) return;
      input.value = '';
      sendChat(text);
    }
  });

  // A press on the gear leaves the keyboard in the field: back from the room, a person types on
  // or puts the bar away with Esc.
  gear.addEventListener('mousedown', (event) => event.preventDefault());
  gear.addEventListener('click', () => {
    activities.send({ type: 'touch' });
    invoke('open_settings_window').catch((error) => log('open_settings_window failed', error));
  });

  return { sendChat, openOrFocus, toggle };
}
