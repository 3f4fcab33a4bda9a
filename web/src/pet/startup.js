// Start-up of the pet window: the renderer choice and skin changes, the display preferences, the
// naming box and the greeting. Effects only; the rules are in renderer_choice.js, display.js and
// greeting.js.

import { displayFromConfig } from './display.js';
import { NAMING_OPEN_DELAY_MS, greetingFor, namedLine } from './greeting.js';
import { holdExpression, setEmotion } from './page_state.js';
import { FALLBACK, SKIN_FAILED_LINE, planSkin, wantsClips } from './renderer_choice.js';
import { probeSkin } from './renderers/skin_probe.js';

// The skin id under which the skin lists offer the clip pet (it has no skin.json of its own).
export const CLIP_PET_SKIN = 'clips';

export function decodeBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export const SKIN_FAILED_MS = 4000;

export function createSkins({ page, host, bubble, invoke, log = console.log, warn = console.warn }) {
  // Until then the bubble shows a line about the skin (it failed, or what its probe found); the
  // greeting comes after it.
  let skinLineUntil = 0;
  const skinBubble = {
    show(line, ms) {
      bubble.show(line, ms);
      skinLineUntil = page.clock.now() + ms;
    },
  };
  function skinFailed(error) {
    warn('load skin failed', error);
    skinBubble.show(SKIN_FAILED_LINE, SKIN_FAILED_MS);
    if (host.currentName !== FALLBACK) host.fallBack();
  }

  async function applySkin(announce, ticket = host.ticket()) {
    let answer;
    try {
      answer = await invoke('load_skin');
    } catch (error) {
      if (host.isCurrent(ticket)) skinFailed(error);
      return;
    }
    // A newer skin choice has been made meanwhile: it decides.
    if (!host.isCurrent(ticket)) return;
    let plan;
    try {
      plan = planSkin(answer);
    } catch (error) {
      skinFailed(error);
      return;
    }
    if (plan.kind === 'builtin') {
      if (host.currentName !== plan.renderer) {
        const options = plan.renderer === 'ModelPet' ? { modelBytes: page.modelBytes } : {};
        host.replace(plan.renderer, options, ticket);
      }
      if (announce) bubble.show('汪！', 2000);
      return;
    }
    let riv;
    try {
      riv = decodeBase64(plan.riv);
    } catch (error) {
      skinFailed(error);
      return;
    }
    if (plan.kind === 'draft') {
      await probeSkin({ skinId: plan.skinId, riv, page, bubble: skinBubble, invoke });
      return;
    }
    // The file loads after the mount: a file the runtime cannot play is a skin failure too, as
    // long as that skin is still the one shown.
    let skin = null;
    const onFailure = (error) => {
      if (skin !== null && host.current === skin) skinFailed(error);
    };
    const mounted = host.replace('RiveSkin', { manifest: plan.manifest, riv, onFailure }, ticket);
    if (mounted === null) return;
    if (mounted !== 'RiveSkin') {
      skinFailed(new Error(`folder skin ${plan.name} did not mount`));
      return;
    }
    skin = host.current;
    if (announce) {
      bubble.show(`新衣服「${plan.name}」真好看！`, 3000);
      setEmotion(page, 'excited', 1);
      holdExpression(page, 2000);
    }
  }

  // Runs once at start-up, before any pet is drawn: the first pet on screen is the one that
  // stays, never a placeholder replaced a moment later. Gives up as soon as a newer choice (a skin
  // change) overtakes it. Resolves once the chosen pet is mounted.
  async function chooseRenderer() {
    const ticket = host.ticket();
    try {
      const names = await invoke('list_anims');
      page.clipNames = Array.isArray(names) ? names : [];
    } catch (error) {
      warn('list_anims failed', error);
    }
    // A skin chosen meanwhile replaces the clip pet anyway; the model is still loaded for it.
    if (host.isCurrent(ticket) && wantsClips(page.clipNames)) {
      // "idle" loads after the mount: when it cannot be shown (or there is no WebGL), the clip pet
      // gives way as a failed skin does, as long as it is still the one shown. One mounted again
      // from the same options (the watchdog's) is still that choice.
      let mountedOptions = null;
      const onFailure = (error) => {
        if (mountedOptions !== null && host.currentOptions === mountedOptions) skinFailed(error);
      };
      const options = { clipNames: page.clipNames, onFailure };
      const mounted = host.replaceWhenReady('VideoSkin', options, ticket);
      if (mounted === null) return;
      if (mounted !== 'VideoSkin') {
        skinFailed(new Error('the clip pet did not mount'));
        return;
      }
      mountedOptions = options;
      log(`[bibo] 视频皮肤启用，片段: ${page.clipNames.join(',')}`);
      return;
    }
    try {
      const model = await invoke('load_model');
      if (model && typeof model.glb_base64 === 'string') {
        page.modelBytes = decodeBase64(model.glb_base64);
        if (!host.isCurrent(ticket)) giveModel();
      }
    } catch (error) {
      warn('load_model failed, 使用程序化Bibo', error);
    }
    if (!host.isCurrent(ticket)) return;
    // The skin decides the first pet; the dog (with the model when there is one) when the skin
    // leaves the pet as it was: a folder skin still without its manifest.
    await applySkin(false, ticket);
    if (host.current === null && host.isCurrent(ticket)) host.replace('ModelPet', { modelBytes: page.modelBytes }, ticket);
  }

  // The clip pet chosen from a skin list ("skin-changed" with CLIP_PET_SKIN): it shows again as it
  // does at start, from the clips listed then; without clips the choice is read as any other.
  function showClips() {
    if (!wantsClips(page.clipNames)) return applySkin(true);
    if (host.currentName === 'VideoSkin') return undefined;
    let mountedOptions = null;
    const onFailure = (error) => {
      if (mountedOptions !== null && host.currentOptions === mountedOptions) skinFailed(error);
    };
    const options = { clipNames: page.clipNames, onFailure };
    const mounted = host.replaceWhenReady('VideoSkin', options, host.ticket());
    if (mounted === null) return undefined;
    if (mounted !== 'VideoSkin') skinFailed(new Error('the clip pet did not mount'));
    else mountedOptions = options;
    return undefined;
  }

  // The model arrived after a skin change overtook the start-up choice. A dog drawn without it
  // (the skin change chose "dog" first) takes it now; a skin choice still waiting for its answer
  // keeps its ticket and finds the model when it decides.
  function giveModel() {
    if (host.currentName !== 'ModelPet' || host.currentOptions?.modelBytes) return;
    host.replace('ModelPet', { modelBytes: page.modelBytes }, host.generation);
  }

  return { applySkin, chooseRenderer, showClips, lineLeftMs: () => Math.max(0, skinLineUntil - page.clock.now()) };
}

// The longest the greeting waits for the chosen pet's first picture (ms).
export const FIRST_PICTURE_WAIT_MS = 20000;

// Resolves once the pet mounted now shows its first picture: at once for one that draws from its
// first frame, when its `ready` settles for the clip pet, and after `limitMs` whatever happens.
export function petShown(host, { timers = globalThis, limitMs = FIRST_PICTURE_WAIT_MS } = {}) {
  const ready = host.current?.ready;
  if (!ready) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = timers.setTimeout(resolve, limitMs);
    Promise.resolve(ready).then(resolve, resolve).finally(() => timers.clearTimeout(timer));
  });
}

// The greeting comes from the pet that stays: once the start-up choice has mounted it and it
// shows, and after a line about the skin said on the way has been read.
export async function greetWhenShown({ chosen, host, skins, timers = globalThis, greet: sayHello }) {
  try {
    await chosen;
  } catch (error) {
    console.warn('renderer choice failed', error);
  }
  await petShown(host, { timers });
  const left = skins.lineLeftMs();
  if (left > 0) await new Promise((resolve) => timers.setTimeout(resolve, left));
  return sayHello();
}

export function applyUiConfig(config, { root, petHost, outfit = null, win, timers = globalThis, keepOnScreen }) {
  const display = displayFromConfig(config);
  if (display.scale === 1) {
    root.style.transform = '';
    root.style.transformOrigin = '';
    root.style.width = '';
    root.style.height = '';
  } else {
    root.style.transformOrigin = 'top left';
    root.style.width = '360px';
    root.style.height = '250px';
    root.style.transform = `scale(${display.scale})`;
  }
  Promise.resolve().then(() => win.setSize({ width: display.width, height: display.height })).catch(() => {});
  petHost.style.opacity = String(display.opacity);
  // The worn outfit is part of the pet.
  if (outfit) outfit.style.opacity = String(display.opacity);
  Promise.resolve().then(() => win.setAlwaysOnTop(display.alwaysOnTop)).catch(() => {});
  timers.setTimeout(() => keepOnScreen(), 60);
  return display;
}

// The first-meeting naming box. `activities` is the roaming runner; `setClickThrough` the
// gestures' click-through setter.
export function createNamingBox({ page, elements, bubble, invoke, applyPetView, activities, setClickThrough, timers = globalThis }) {
  const { box, input, ok } = elements;
  let submitting = false;

  // The pet holds still under the box while the user types its name: whatever it was doing
  // stops here, and the roaming waits for the box to close.
  function open() {
    activities.send({ type: 'touch' });
    box.classList.add('open');
    setClickThrough(false);
    timers.setTimeout(() => input.focus(), 60);
  }

  const isOpen = () => box.classList.contains('open');

  async function submit() {
    if (submitting || !isOpen()) return;
    submitting = true;
    const name = input.value.trim();
    try {
      const view = await invoke('set_pet_name', { name });
      box.classList.remove('open');
      setEmotion(page, 'happy', 0.9);
      holdExpression(page, 1600);
      bubble.show(namedLine(view), 4000);
      applyPetView(view);
    } catch (error) {
      console.warn('set_pet_name failed', error);
      box.classList.remove('open');
    } finally {
      submitting = false;
    }
  }

  ok.addEventListener('click', submit);
  input.addEventListener('keydown', (event) => {
    event.stopPropagation();
    if (event.key === 'Enter' || event.key === 'Escape') {
      event.preventDefault();
      submit();
    }
  });
  return { open, isOpen, submit };
}

// The line that the data folder cannot be written, when the program has one to say: asked for
// once the greeting has been read, so neither hides the other. A save that fails later is said
// by the program itself, as a pet command.
export const STORAGE_NOTICE_MS = 5000;

export async function tellStorageNotice({ page, bubble, invoke }) {
  let line;
  try {
    line = await invoke('take_storage_notice');
  } catch (error) {
    console.warn('take_storage_notice failed', error);
    return;
  }
  if (typeof line !== 'string' || line === '') return;
  setEmotion(page, 'sad', 0.8);
  holdExpression(page, 2500);
  bubble.show(line, STORAGE_NOTICE_MS);
}

export async function greet({ page, bubble, invoke, applyPetView, naming, timers = globalThis }) {
  let view;
  try {
    view = await invoke('get_state');
  } catch (error) {
    console.warn('get_state failed', error);
    return;
  }
  setEmotion(page, 'happy', 0.8);
  holdExpression(page, 2000);
  applyPetView(view);
  const greeting = greetingFor(view ?? {});
  bubble.show(greeting.line, greeting.ms);
  if (greeting.openNaming) timers.setTimeout(() => naming.open(), NAMING_OPEN_DELAY_MS);
}
