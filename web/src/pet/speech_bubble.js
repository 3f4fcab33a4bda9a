// The speech bubble. Text is always set as text, never as markup.

// How long the bubble takes to fade out (the page's transition): a line that waited for another
// to be read shows once that one has gone, instead of swapping the text under the reader.
export const BUBBLE_FADE_MS = 200;

export class SpeechBubble {
  constructor(element, timers = globalThis) {
    this.element = element;
    this.timers = timers;
    this.hideTimer = null;
  }

  show(text, ms = 3000) {
    this.element.textContent = text;
    this.element.classList.add('visible');
    this.cancelHide();
    this.hideTimer = this.timers.setTimeout(() => {
      this.hideTimer = null;
      this.element.classList.remove('visible');
    }, ms);
  }

  // Stays until the next show runs out.
  setLive(text) {
    this.element.textContent = text;
    this.element.classList.add('visible');
    this.cancelHide();
  }

  cancelHide() {
    if (this.hideTimer !== null) this.timers.clearTimeout(this.hideTimer);
    this.hideTimer = null;
  }
}
