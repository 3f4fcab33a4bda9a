// Start-up of the pet window: the renderer choice and skin changes, the display preferences, the
// naming box and the greeting. Effects only; the rules are in renderer_choice.js, display.js and
// greeting.js.

import { displayFromConfig } from './display.js';
import { NAMING_OPEN_DELAY_MS, greetingFor, namedLine } from './greeting.js';
import { holdExpression, interruptActivity, setEmotion } from './page_state.js';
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

export function createSkins({ page, host, bubble, invoke, log = console.log, warn = console.warn }) {
  function skinFailed(error) {
    warn('load skin failed', error);
    bubble.show(SKIN_FAILED_LINE, 4000);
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
      await probeSkin({ skinId: plan.skinId, riv, page, bubble, invoke });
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

  // Runs once at start-up. Gives up as soon as a newer choice (a skin change) overtakes it.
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
      // The pet drawn so far stays until the clip pet's first picture is up.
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
        if (host.isCurrent(ticket)) host.replace('ModelPet', { modelBytes: page.modelBytes }, ticket);
        else giveModel();
      }
    } catch (error) {
      warn('load_model failed, 使用程序化Bibo', error);
    }
    if (!host.isCurrent(ticket)) return;
    await applySkin(false, ticket);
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
    if (host.currentName !== 'ModelPet' || host.current?.modelBytes) return;
    host.replace('ModelPet', { modelBytes: page.modelBytes }, host.generation);
  }

  return { applySkin, chooseRenderer, showClips };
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

// The first-meeting naming box.
export function createNamingBox({ page, elements, bubble, invoke, applyPetView, timers = globalThis }) {
  const { box, input, ok } = elements;
  let submitting = false;

  // The pet holds still under the box while the user types its name: whatever it was doing
  // stops here, and the roaming waits for the box to close.
  function open() {
    interruptActivity(page);
    box.classList.add('open');
    page.hooks.setClickThrough(false);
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
