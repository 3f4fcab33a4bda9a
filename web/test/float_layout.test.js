import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  DRAWN_PET, EDGE, LINE, PAD_X, PAD_Y, barLayout, bubbleLayout, cutToLines, drawnPet, elideMiddle, fitName, visibleArea,
} from '../src/pet/float_layout.js';

const monitor = { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 } };
const size = { width: 360, height: 250 };
// Bibo from the clips: its crest about 110 px down the page, its feet about 192.
const clipPet = { left: 142, right: 218, top: 110, bottom: 192 };
const dog = { ...DRAWN_PET };

// Chinese text: 13 px a character, wrapped at the bubble's inner width.
const measureChars = (count) => (maxWidth) => {
  const perLine = Math.max(1, Math.floor((maxWidth - 2 * PAD_X) / 13));
  return { width: Math.min(maxWidth, count * 13 + 2 * PAD_X), lines: Math.ceil(count / perLine) };
};

const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

test('the bubble shows whole lines on the visible part of the window and leaves the pet uncovered', () => {
  const cases = [
    // [what, window position, pet, characters, placement, cut]
    ['a short line over the clip pet', { x: 800, y: 600 }, clipPet, 6, 'above', false],
    ['two lines over the dog', { x: 800, y: 600 }, dog, 26, 'above', false],
    ['a five-line reply beside the dog, whose head leaves two lines above it', { x: 800, y: 600 }, dog, 70, 'left', false],
    ['a five-line reply with the pet dragged to the top edge', { x: 800, y: -45 }, clipPet, 70, 'left', false],
    ['a line with the window 80 px off the right edge', { x: 1640, y: 600 }, clipPet, 12, 'above', false],
    ['a five-line reply with the window off the left edge: the right side is wider', { x: -110, y: 600 }, clipPet, 70, 'right', false],
    ['a reply longer than any place: its last whole line ends it', { x: 800, y: -45 }, clipPet, 500, 'left', true],
    ['the pet low on the screen, its head still on it', { x: 800, y: 960 }, clipPet, 12, 'above', false],
  ];
  for (const [what, position, pet, chars, placement, cut] of cases) {
    const visible = visibleArea(position, size, monitor);
    const measure = measureChars(chars);
    const layout = bubbleLayout({ visible, pet, measure });
    assert.equal(layout.placement, placement, what);
    assert.equal(layout.cut, cut, what);
    assert.equal(layout.height, layout.lines * LINE + 2 * PAD_Y, `${what}: whole lines`);
    const box = { left: layout.left, top: layout.top, right: layout.left + layout.width, bottom: layout.top + layout.height };
    // Rounding to whole pixels may cost half a pixel of the margin.
    assert.ok(box.left >= visible.left + EDGE - 0.5 && box.right <= visible.right - EDGE + 0.5, `${what}: across ${JSON.stringify(box)}`);
    assert.ok(box.top >= visible.top + EDGE - 0.5 && box.bottom <= visible.bottom - EDGE + 0.5, `${what}: down ${JSON.stringify(box)}`);
    assert.ok(!overlaps(box, pet), `${what}: covers the pet ${JSON.stringify(box)}`);
    if (!cut) assert.equal(layout.lines, measure(layout.maxWidth).lines, `${what}: every line`);
  }
});

test('the visible part of the window follows the display scale and the monitor', () => {
  const big = { width: 648, height: 450 };
  assert.deepEqual(visibleArea({ x: 100, y: -81 }, big, monitor), { left: 0, top: 45, right: 360, bottom: 250 });
  assert.deepEqual(visibleArea({ x: 1800, y: 0 }, size, monitor), { left: 0, top: 0, right: 120, bottom: 250 });
  const second = { position: { x: 1920, y: 0 }, size: { width: 1280, height: 1024 } };
  assert.deepEqual(visibleArea({ x: 1900, y: 10 }, size, second), { left: 20, top: 0, right: 360, bottom: 250 });
  // Nothing on the monitor (or nothing known): the whole page.
  assert.deepEqual(visibleArea({ x: 5000, y: 0 }, size, monitor), { left: 0, top: 0, right: 360, bottom: 250 });
  assert.deepEqual(visibleArea(null, size, monitor), { left: 0, top: 0, right: 360, bottom: 250 });
  // The drawn pet scales with the render host.
  assert.deepEqual(drawnPet({ left: 0, top: 58, width: 360, height: 140 }), DRAWN_PET);
  assert.deepEqual(drawnPet({ left: 0, top: 116, width: 720, height: 280 }), { left: 276, right: 444, top: 136, bottom: 380 });
});

test('a cut text ends with an ellipsis on its last whole line', () => {
  // Ten characters a line.
  const linesOf = (text) => Math.ceil(Array.from(text).length / 10);
  assert.equal(cutToLines('短', 1, linesOf), '短');
  const cut = cutToLines('一二三四五六七八九十甲乙丙丁戊己庚辛壬癸子丑', 2, linesOf);
  assert.equal(cut, '一二三四五六七八九十甲乙丙丁戊己庚辛壬…');
  // An emoji at the cut is left out whole rather than halved.
  const emoji = cutToLines(`${'字'.repeat(8)}🎉🎉🎉`, 1, (text) => (text.length > 10 ? 2 : 1));
  assert.equal(emoji, `${'字'.repeat(8)}…`);
});

test('the approval bar stays on the visible part of the window', () => {
  const cases = [
    // [window position, bar width, left, top, max width]
    [{ x: 800, y: 600 }, 300, 30, 172, 348],
    // Asleep at the right edge, 80 px off screen: the bar moves left and may be no wider than what shows.
    [{ x: 1640, y: 600 }, 300, 0 + EDGE, 172, 268],
    [{ x: 1640, y: 600 }, 268, EDGE, 172, 268],
    [{ x: -80, y: 600 }, 268, 86, 172, 268],
    // Low on the screen: it comes up into what shows.
    [{ x: 800, y: 1000 }, 300, 30, 46, 348],
  ];
  for (const [position, width, left, top, maxWidth] of cases) {
    const visible = visibleArea(position, size, monitor);
    assert.deepEqual(barLayout({ visible, width, height: 28, bottom: 44 + 6 }), { left, top, maxWidth }, JSON.stringify(position));
  }
});

test('names that differ only at the end still read apart when cut', () => {
  // Eighteen characters fit.
  const fits = (text) => Array.from(text).length <= 18;
  const a = fitName('conformance-test-client', fits);
  const b = fitName('conformance-dns-rebinding-test', fits);
  assert.equal(a, 'conforman…t-client');
  assert.notEqual(a, b);
  assert.ok(fits(a) && fits(b), `${a} ${b}`);
  assert.equal(b, 'conforman…ing-test');
  assert.equal(fitName('codex', fits), 'codex');
  assert.equal(elideMiddle('代理🤖程序名字很长', 5), '代理…很长');
  assert.equal(elideMiddle('ab', 5), 'ab');
});
