// Places the speech bubble and the approval bar where float_layout.js says, from the window's
// place on its monitor and where the pet is drawn. Effects only: it measures the text in the
// element itself and writes the element's style.

import {
  LINE, PAD_Y, PAGE_WIDTH, barLayout, bubbleLayout, cutToLines, drawnPet, fitName, heightOf, visibleArea,
} from './float_layout.js';

// The approval bar's usual place: this far above the page's bottom.
const BAR_BOTTOM = 44;
const BAR_MIN_WIDTH = 280;
// Where the pet stands is read again after this long (the clip pet's bounds cost a read back).
const PET_FRESH_MS = 1000;
// Geometry is asked for again at most this often while the window moves.
const REFRESH_MS = 250;

export function createFloatPlacer({
  win, currentMonitor, primaryMonitor = async () => null, doc = globalThis.document, page, petHost, bubble, bar,
  bars = [], timers = globalThis, now = () => performance.now(),
}) {
  let position = null;
  let size = null;
  let monitor = null;
  let pet = null;
  let petAt = -Infinity;
  let refreshing = null;
  let refreshTimer = null;
  // The text the bubble shows and its measurements by width.
  let shown = null;

  async function refresh() {
    refreshing ??= (async () => {
      try {
        // The window's moves bring its position; it is asked for only until the first one.
        const [where, outer] = await Promise.all([position ?? win.outerPosition(), win.outerSize()]);
        const screen = (await currentMonitor()) ?? (await primaryMonitor());
        position ??= where;
        size = outer;
        if (screen) monitor = screen;
      } catch {
        // What was known stays.
      } finally {
        refreshing = null;
      }
    })();
    return refreshing;
  }

  // Page pixels per viewport pixel: the display scale shrinks or grows the whole page.
  function pageScale() {
    const width = doc.documentElement.getBoundingClientRect().width;
    return width > 0 ? width / PAGE_WIDTH : 1;
  }

  function petBox() {
    if (pet && now() - petAt < PET_FRESH_MS) return pet;
    const s = pageScale();
    const toPage = (r) => ({ left: r.left / s, right: r.right / s, top: r.top / s, bottom: r.bottom / s });
    const bounds = page.renderer?.charBoundsVp?.();
    if (bounds && bounds.bottom > bounds.top) pet = toPage(bounds);
    else {
      const host = petHost.getBoundingClientRect();
      pet = drawnPet({ left: host.left / s, top: host.top / s, width: host.width / s, height: host.height / s });
    }
    petAt = now();
    return pet;
  }

  // Measured at the page's left edge: where it stood last would narrow the width it may take.
  function measureAt(element, maxWidth) {
    element.style.right = 'auto';
    element.style.margin = '0';
    element.style.left = '0px';
    element.style.maxWidth = `${maxWidth}px`;
    element.style.maxHeight = 'none';
    return {
      width: element.offsetWidth,
      lines: Math.max(1, Math.round((element.scrollHeight - 2 * PAD_Y) / LINE)),
    };
  }

  // The bars at the page's bottom (the chat bar, the approval bar) take the mouse and the eye:
  // the bubble stays above the ones that are open.
  function freeArea() {
    const visible = visibleArea(position, size, monitor);
    const s = pageScale();
    for (const element of bars) {
      if (!element.classList.contains('open')) continue;
      const top = element.getBoundingClientRect().top / s;
      if (top > visible.top) visible.bottom = Math.min(visible.bottom, top);
    }
    return visible;
  }

  function placeBubble() {
    const element = bubble;
    if (!shown) return;
    const visible = freeArea();
    const measure = (maxWidth) => {
      if (!shown.sizes.has(maxWidth)) {
        if (element.textContent !== shown.text) element.textContent = shown.text;
        shown.sizes.set(maxWidth, measureAt(element, maxWidth));
      }
      return shown.sizes.get(maxWidth);
    };
    let layout = bubbleLayout({ visible, pet: petBox(), measure });
    let text = shown.text;
    if (layout.cut) {
      const linesOf = (candidate) => {
        element.textContent = candidate;
        return measureAt(element, layout.maxWidth).lines;
      };
      text = cutToLines(shown.text, layout.lines, linesOf);
      element.textContent = text;
      const cut = measureAt(element, layout.maxWidth);
      layout = { ...layout, width: cut.width, lines: Math.min(cut.lines, layout.lines) };
      layout.height = heightOf(layout.lines);
    }
    if (element.textContent !== text) element.textContent = text;
    const style = element.style;
    style.right = 'auto';
    style.margin = '0';
    style.left = `${layout.left}px`;
    style.top = `${layout.top}px`;
    style.maxWidth = `${layout.maxWidth}px`;
    style.maxHeight = `${layout.height}px`;
  }

  // The bubble is about to show `text`: measured and placed now from what is known, and again
  // once the window's place has been read afresh.
  function fitBubble(text) {
    shown = { text, sizes: new Map() };
    placeBubble();
    const mine = shown;
    refresh().then(() => {
      if (shown === mine) placeBubble();
    });
  }

  function placeBar() {
    if (!bar || !bar.box.classList.contains('open')) return;
    const visible = visibleArea(position, size, monitor);
    const style = bar.box.style;
    style.transform = 'none';
    style.bottom = 'auto';
    const full = bar.fullName ?? '';
    // The whole name first: the bar is as wide as it needs, up to what the window shows.
    style.left = '0px';
    style.maxWidth = 'none';
    style.minWidth = `${BAR_MIN_WIDTH}px`;
    bar.name.textContent = full;
    const layout = barLayout({ visible, width: bar.box.offsetWidth, height: bar.box.offsetHeight, bottom: BAR_BOTTOM });
    style.maxWidth = `${layout.maxWidth}px`;
    style.minWidth = `${Math.min(BAR_MIN_WIDTH, layout.maxWidth)}px`;
    const fits = (candidate) => {
      bar.name.textContent = candidate;
      return bar.name.scrollWidth <= bar.name.clientWidth + 0.5;
    };
    bar.name.textContent = fitName(full, fits);
    bar.name.title = full;
    const placed = barLayout({ visible, width: bar.box.offsetWidth, height: bar.box.offsetHeight, bottom: BAR_BOTTOM });
    style.left = `${placed.left}px`;
    style.top = `${placed.top}px`;
  }

  function fitBar(name) {
    if (!bar) return;
    bar.fullName = name;
    placeBar();
    refresh().then(placeBar);
  }

  const bubbleShows = () => bubble.classList.contains('visible');
  const barShows = () => bar?.box.classList.contains('open');

  // A move keeps what shows on the monitor; the monitor is read again now and then.
  win.onMoved?.(({ payload } = {}) => {
    if (payload && typeof payload.x === 'number') position = { x: payload.x, y: payload.y };
    if (!bubbleShows() && !barShows()) return;
    if (bubbleShows()) placeBubble();
    placeBar();
    if (refreshTimer === null) {
      refreshTimer = timers.setTimeout(() => {
        refreshTimer = null;
        refresh().then(() => {
          if (bubbleShows()) placeBubble();
          placeBar();
        });
      }, REFRESH_MS);
    }
  });
  refresh();

  return { fitBubble, fitBar, refresh };
}
