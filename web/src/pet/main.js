// The pet window page: builds the page state, chooses the pet, then starts everything else.
// Each piece lives in its own module; this file only wires them.

import * as native from '../shared/native.js';
import { createPageState, holdExpression, setEmotion } from './page_state.js';
import { createReactions } from './reactions.js';
import { RendererHost } from './renderer_host.js';
import { startRendererWatch } from './renderer_watch.js';
import { rendererFactories } from './renderer_classes.js';
import { SpeechBubble } from './speech_bubble.js';
import { createFloatPlacer } from './float_place.js';
import { installOutfit } from './outfit.js';
import { createWindowMotion } from './window_motion.js';
import { installGestures } from './gestures.js';
import { createKeepOnScreen, installOnScreen, startsOffScreen } from './on_screen.js';
import { installChat } from './chat.js';
import { installRoaming } from './roaming.js';
import { pageSeam } from './test_seam.js';
import { GREETING_MS } from './greeting.js';
import { CLIP_PET_SKIN, applyUiConfig, createNamingBox, createSkins, greet, greetWhenShown, tellStorageNotice } from './startup.js';

const clock = { now: () => performance.now() };
const byId = (id) => document.getElementById(id);
const elements = {
  pet: byId('pet'),
  outfit: byId('outfit'),
  bubble: byId('bubble'),
  approve: byId('approve'),
  approveBefore: byId('approve-before'),
  approveName: byId('approve-name'),
  approveAfter: byId('approve-after'),
  approveAsk: byId('approve-ask'),
  allow: byId('btn-allow'),
  deny: byId('btn-deny'),
  chatbar: byId('chatbar'),
  naming: { box: byId('naming'), input: byId('nm-input'), ok: byId('nm-ok') },
};

// 1. No pet is drawn until the renderer choice below has picked the one that stays.
const host = new RendererHost({ host: elements.pet, factories: rendererFactories });
// A pet whose picture goes missing is mounted again, and the program's log says so.
startRendererWatch({ host, clock, report: native.report });
// End-to-end test builds only: the program may fix the page's clock and chance draws; its clock
// runs ahead of the page's start, as if the pet had been left alone that long.
const seam = __QM_PAGE_TEST_SEAM__ ? pageSeam(globalThis.__quillmossPageSeam, clock) : {};
const page = createPageState({
  clock: seam.clock ?? clock,
  startedAt: clock.now(),
  rendererHost: host,
  random: seam.random ?? Math.random,
  ui: {
    chatOpen: () => elements.chatbar.classList.contains('open'),
    namingOpen: () => elements.naming.box.classList.contains('open'),
    approvalOpen: () => elements.approve.classList.contains('open'),
  },
});
const win = native.currentWindow();
// The bubble and the approval bar stay whole on the monitor, clear of the pet.
const placer = createFloatPlacer({
  win,
  currentMonitor: native.currentMonitor,
  primaryMonitor: native.primaryMonitor,
  page,
  petHost: elements.pet,
  bubble: elements.bubble,
  bar: { box: elements.approve, name: elements.approveName },
  bars: [elements.chatbar, elements.approve],
});
const bubble = new SpeechBubble(elements.bubble, globalThis, placer);
const outfit = installOutfit({ element: elements.outfit, petHost: elements.pet, page });
const motion = createWindowMotion({ win, now: () => page.clock.now() });
const keepOnScreen = createKeepOnScreen({ win, petHost: elements.pet });
// What the pet does, decided by one machine; every behaviour below tells it what happened. A page
// loaded again (its web process ended) finds the window where the old page left it, possibly off
// the screen in a hiding place: the machine starts from what the page reads, as a new page does.
const activities = installRoaming({
  page,
  win,
  motion,
  invoke: native.invoke,
  currentMonitor: native.currentMonitor,
  hostElement: elements.pet,
  keepOnScreen,
  bubble,
});
startsOffScreen({ win, petHost: elements.pet }).then((off) => off && activities.send({ type: 'startedOffScreen' }));

const reactions = createReactions({
  page,
  bubble,
  activities,
  invoke: native.invoke,
  elements,
  isChatOpen: () => page.ui.chatOpen(),
  placeApproval: (name) => placer.fitBar(name),
  wearOutfit: (emoji) => outfit.wear(emoji),
});
const skins = createSkins({ page, host, bubble, invoke: native.invoke });
// Presses, drags, click-through and the user's activity.
const gestures = installGestures({
  page,
  activities,
  keepOnScreen,
  invoke: native.invoke,
  win,
  bubble,
  elements,
  applyPetView: reactions.applyPetView,
  moodEmotion: () => reactions.trackedEmotion(),
  currentMonitor: native.currentMonitor,
  listen: native.listen,
});

// 2. and 3.
native.listen('skin-changed', (event) => (event.payload === CLIP_PET_SKIN ? skins.showClips() : skins.applySkin(true)));
const chosen = skins.chooseRenderer();

// 4. Display preferences, the naming box and the event handlers.
const uiContext = { root: document.documentElement, petHost: elements.pet, outfit: elements.outfit, win, keepOnScreen };
native.invoke('get_ui_config').then((config) => applyUiConfig(config, uiContext)).catch(() => {});
native.listen('ui-config', (event) => applyUiConfig(event.payload, uiContext));

const naming = createNamingBox({
  page,
  activities,
  setClickThrough: gestures.setClickThrough,
  elements: elements.naming,
  bubble,
  invoke: native.invoke,
  applyPetView: reactions.applyPetView,
});

native.listen('pet-state', (event) => reactions.applyPetView(event.payload));
native.listen('pbp-command', (event) => reactions.onPetCommand(event.payload));
native.listen('agent-request', (event) => reactions.onAgentRequest(event.payload));
native.listen('brain-provider-found', (event) => reactions.onBrainOffer(event.payload));
native.listen('model-changed', (event) => reactions.modelChanged(event.payload));
native.listen('think-changed', (event) => reactions.thinkChanged(event.payload));
elements.allow.addEventListener('click', () => reactions.clickApproval(true));
elements.deny.addEventListener('click', () => reactions.clickApproval(false));
const chat = installChat({
  page,
  activities,
  bubble,
  elements: { bar: elements.chatbar, input: byId('chatinput'), gear: byId('chatgear') },
  root: document,
  invoke: native.invoke,
  listen: native.listen,
  win,
  currentMonitor: native.currentMonitor,
  primaryMonitor: native.primaryMonitor,
});

installOnScreen({ page, win, activities, bubble, petHost: elements.pet });

// 5. Staying on screen, once the window has settled.
keepOnScreen();
setTimeout(keepOnScreen, 600);
setTimeout(keepOnScreen, 2000);

// 6. The greeting, from the pet that stays, once it is on screen. An agent's line that came
// first is read before it, and before the storage notice.
greetWhenShown({
  chosen,
  host,
  skins,
  greet: () => greet({ page, bubble: reactions.news, invoke: native.invoke, applyPetView: reactions.applyPetView, naming }),
})
  .then(() => new Promise((resolve) => setTimeout(resolve, GREETING_MS)))
  .then(() => tellStorageNotice({ page, bubble: reactions.news, invoke: native.invoke }));

// For the behaviours built on this page and for tests that look inside.
export { page, host, reactions, skins, naming, bubble, motion, win, elements, setEmotion, holdExpression, chat, activities };
export { gestures };
