// The speech bubble. Text is always set as text, never as markup.

// How long the bubble takes to fade out (the page's transition): a line that waited for another
// to be read shows once that one has gone, instead of swapping the text under the reader.
export const BUBBLE_FADE_MS = 200;

export class SpeechBubble {
  // `placer.fitBubble(text)` (float_place.js) sets the text where it shows whole; without one the
  // text goes in as it is.
  constructor(element, timers = globalThis, placer = null) {
    this.element = element;
    this.timers = timers;
    this.hideTimer = null;
    this.placer = placer;
  }

  setText(text) {
    if (this.placer) this.placer.fitBubble(text);
    else this.element.textContent = text;
  }

  show(text, ms = 3000) {
    this.setText(text);
    this.element.classList.add('visible');
    this.cancelHide();
    this.hideTimer = this.timers.setTimeout(() => {
      this.hideTimer = null;
      this.element.classList.remove('visible');
    }, ms);
  }

  // Stays until the next show runs out.
  setLive(text) {
    this.setText(text);
    this.element.classList.add('visible');
    this.cancelHide();
  }

  cancelHide() {
    if (this.hideTimer !== null) this.timers.clearTimeout(this.hideTimer);
    this.hideTimer = null;
  }
}
