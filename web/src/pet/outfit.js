// The worn outfit: its emoji on top of the pet's head. A renderer that can say where the top of
// the head is in each frame it draws (`watchHead`, the clip pet) carries the outfit along as the
// pet bobs; for the others it sits where their head is drawn. The display's opacity applies to it
// as to the pet (startup.js).

import { PAGE_WIDTH, drawnPet } from './float_layout.js';

// The emoji's box (font size 26 px, line height 1) and how far it sinks into the head, so that it
// sits on the crest rather than above it.
export const OUTFIT_SIZE = 26;
export const OUTFIT_SINK = 6;

// Where the outfit's box goes for a head whose top centre is at { x, top } (page pixels).
export function outfitPlace(head) {
  return { left: Math.round(head.x - OUTFIT_SIZE / 2), top: Math.round(head.top - OUTFIT_SIZE + OUTFIT_SINK) };
}

export function installOutfit({ element, petHost, page, doc = globalThis.document, Observer = globalThis.MutationObserver }) {
  let worn = '';
  let watched = null;

  const pageScale = () => {
    const width = doc.documentElement.getBoundingClientRect().width;
    return width > 0 ? width / PAGE_WIDTH : 1;
  };

  function place(head) {
    const at = outfitPlace(head);
    const style = element.style;
    style.transform = 'none';
    style.left = `${at.left}px`;
    style.top = `${at.top}px`;
  }

  // Viewport pixels (the page scaled by the display scale) to page pixels.
  const fromViewport = (head) => {
    const s = pageScale();
    return { x: head.x / s, top: head.top / s };
  };

  function headNow() {
    const bounds = page.renderer?.charBoundsVp?.();
    if (bounds && bounds.bottom > bounds.top) return fromViewport({ x: (bounds.left + bounds.right) / 2, top: bounds.top });
    const s = pageScale();
    const host = petHost.getBoundingClientRect();
    const pet = drawnPet({ left: host.left / s, top: host.top / s, width: host.width / s, height: host.height / s });
    return { x: (pet.left + pet.right) / 2, top: pet.top };
  }

  function follow() {
    const renderer = page.renderer;
    if (watched && watched !== renderer) watched.watchHead?.(null);
    watched = null;
    if (!worn) {
      renderer?.watchHead?.(null);
      return;
    }
    place(headNow());
    if (typeof renderer?.watchHead === 'function') {
      watched = renderer;
      renderer.watchHead((head) => place(fromViewport(head)));
    }
  }

  // Another pet mounted (the host names it) has its head elsewhere.
  if (Observer && petHost) new Observer(follow).observe(petHost, { attributes: true, attributeFilter: ['data-renderer'] });

  return {
    wear(emoji) {
      if (emoji === worn) return;
      worn = emoji;
      element.textContent = emoji;
      element.hidden = emoji === '';
      follow();
    },
  };
}
