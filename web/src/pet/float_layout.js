// Where the page's floating boxes go (the speech bubble, the approval bar) so that they show whole
// on the monitor, in whole lines, without covering the pet. Pure: the effects in float_place.js
// pass in the geometry and a way to measure text.
//
// Coordinates are page pixels (the page is 360 x 250 before the display scale); the window and
// the monitor are physical pixels.

import { boxInHost } from './on_screen_rules.js';

export const PAGE_WIDTH = 360;
export const PAGE_HEIGHT = 250;
// Room kept free between a box and the monitor's (or the window's) edge, and between the bubble
// and the pet.
export const EDGE = 6;
export const GAP = 4;
// The bubble's text: 13 px at line height 1.4, padding 6 px by 12 px.
export const LINE = 18.2;
export const PAD_Y = 6;
export const PAD_X = 12;
export const BUBBLE_WIDTH = 200;
// The pet as drawn at display scale 1 when its renderer cannot say: the dog's ears to its feet.
export const DRAWN_PET = { left: 138, right: 222, top: 68, bottom: 190 };

const clamp = (value, low, high) => Math.min(Math.max(value, low), Math.max(low, high));

// The part of the window that lies on the monitor, in page pixels; the whole page without a
// usable geometry.
export function visibleArea(position, size, monitor) {
  const whole = { left: 0, top: 0, right: PAGE_WIDTH, bottom: PAGE_HEIGHT };
  if (!position || !size || !monitor || !(size.width > 0)) return whole;
  const k = size.width / PAGE_WIDTH;
  const m = monitor.position;
  const area = {
    left: Math.max(0, (m.x - position.x) / k),
    top: Math.max(0, (m.y - position.y) / k),
    right: Math.min(PAGE_WIDTH, (m.x + monitor.size.width - position.x) / k),
    bottom: Math.min(PAGE_HEIGHT, (m.y + monitor.size.height - position.y) / k),
  };
  return area.right > area.left && area.bottom > area.top ? area : whole;
}

// The drawn pet for the render host's rectangle (page pixels), as characterBox scales its box.
export function drawnPet(hostRect) {
  return boxInHost(hostRect, DRAWN_PET);
}

const linesIn = (height) => Math.floor((height - 2 * PAD_Y + 0.5) / LINE);
export const heightOf = (lines) => lines * LINE + 2 * PAD_Y;

// The places the bubble may take, in the order they are preferred: above the pet's head at its
// usual width, then as wide as the window shows, then beside the pet (the wider side first), then
// under its feet. Each is { placement, maxWidth, room: the height it may take, place(width,
// height) -> { left, top } }.
function candidates(visible, pet) {
  const left = visible.left + EDGE;
  const right = visible.right - EDGE;
  const top = visible.top + EDGE;
  const bottom = visible.bottom - EDGE;
  const centre = (pet.left + pet.right) / 2;
  const across = (maxWidth) => (width) => clamp(centre - width / 2, left, right - width);
  const above = (placement, maxWidth) => ({
    placement,
    maxWidth,
    room: pet.top - GAP - top,
    place: (width, height) => ({ left: across(maxWidth)(width), top: pet.top - GAP - height }),
  });
  // Beside the pet: level with its head, moved down as far as the visible part needs.
  const side = (placement, from, to) => ({
    placement,
    maxWidth: to - from,
    room: bottom - top,
    place: (width, height) => ({
      left: placement === 'left' ? to - width : from,
      top: clamp(pet.top - LINE, top, bottom - height),
    }),
  });
  const leftSide = side('left', left, pet.left - GAP);
  const rightSide = side('right', pet.right + GAP, right);
  const sides = leftSide.maxWidth >= rightSide.maxWidth ? [leftSide, rightSide] : [rightSide, leftSide];
  return [
    above('above', Math.min(BUBBLE_WIDTH, right - left)),
    above('above', right - left),
    ...sides,
    {
      placement: 'below',
      maxWidth: Math.min(BUBBLE_WIDTH, right - left),
      room: bottom - (pet.bottom + GAP),
      place: (width) => ({ left: across(BUBBLE_WIDTH)(width), top: pet.bottom + GAP }),
    },
  ];
}

// Where the bubble goes and how many lines it shows. `measure(maxWidth)` gives the text's
// { width, lines } with the bubble at most that wide (padding included). The first place that
// shows every line wins; when none does, the one that shows the largest share, at least one
// line. Answers { placement, left, top, width, maxWidth, lines, height, cut }.
export function bubbleLayout({ visible, pet, measure }) {
  let best = null;
  for (const place of candidates(visible, pet)) {
    if (place.maxWidth < 2 * PAD_X + LINE) continue;
    const room = linesIn(place.room);
    if (room < 1) continue;
    const text = measure(place.maxWidth);
    const lines = Math.min(room, text.lines);
    const share = lines / Math.max(1, text.lines);
    if (best === null || share > best.share) best = { place, text, lines, share };
    if (share >= 1) break;
  }
  if (best === null) {
    // Nowhere whole: the usual place, one line.
    const place = candidates(visible, pet)[0];
    const maxWidth = Math.max(2 * PAD_X + LINE, place.maxWidth);
    best = { place: { ...place, maxWidth }, text: measure(maxWidth), lines: 1 };
  }
  const height = heightOf(best.lines);
  const width = Math.min(best.text.width, best.place.maxWidth);
  const at = best.place.place(width, height);
  return {
    placement: best.place.placement,
    left: Math.round(at.left),
    top: Math.round(at.top),
    width,
    maxWidth: best.place.maxWidth,
    lines: best.lines,
    height,
    cut: best.lines < best.text.lines,
  };
}

// The longest start of the text that, followed by "…", takes at most `lines` lines;
// `linesOf(text)` measures one. Never splits a surrogate pair.
export function cutToLines(text, lines, linesOf) {
  if (linesOf(text) <= lines) return text;
  let low = 0;
  let high = text.length;
  while (low < high) {
    const mid = Math.ceil((low + high) / 2);
    if (linesOf(`${text.slice(0, mid).trimEnd()}…`) <= lines) low = mid;
    else high = mid - 1;
  }
  let cut = low;
  if (cut > 0 && isHighSurrogate(text.charCodeAt(cut - 1))) cut -= 1;
  return `${text.slice(0, cut).trimEnd()}…`;
}

const isHighSurrogate = (code) => code >= 0xd800 && code <= 0xdbff;

// The approval bar, as wide as it needs up to what the window shows, kept inside that part of
// the window: { left, top, maxWidth } for a bar of the given size whose usual place is centred,
// `bottom` page pixels above the page's bottom.
export function barLayout({ visible, width, height, bottom }) {
  const maxWidth = Math.max(0, visible.right - visible.left - 2 * EDGE);
  const w = Math.min(width, maxWidth);
  return {
    left: Math.round(clamp((PAGE_WIDTH - w) / 2, visible.left + EDGE, visible.right - EDGE - w)),
    top: Math.round(clamp(PAGE_HEIGHT - bottom - height, visible.top + EDGE, visible.bottom - EDGE - height)),
    maxWidth: Math.floor(maxWidth),
  };
}

// A name cut in its middle to `keep` characters plus "…", so that names sharing a start (or an
// end) still read apart. Surrogate pairs stay whole.
export function elideMiddle(name, keep) {
  const chars = Array.from(name);
  if (chars.length <= keep) return name;
  const tail = Math.max(1, Math.floor((keep - 1) / 2));
  const head = Math.max(1, keep - 1 - tail);
  return `${chars.slice(0, head).join('')}…${chars.slice(chars.length - tail).join('')}`;
}

// The longest middle-elided form of the name for which `fits(text)` holds (the whole name when
// it fits; at least three characters and the ellipsis).
export function fitName(name, fits) {
  if (fits(name)) return name;
  const total = Array.from(name).length;
  let low = 3;
  let high = total - 1;
  while (low < high) {
    const mid = Math.ceil((low + high) / 2);
    if (fits(elideMiddle(name, mid))) low = mid;
    else high = mid - 1;
  }
  return elideMiddle(name, Math.min(low, total));
}
