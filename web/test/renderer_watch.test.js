import assert from 'node:assert/strict';
import { test } from 'node:test';

import { BLANK_MS, FIRST_PICTURE_MS, WATCH_TAG, createWatch, startRendererWatch, watchLine, watchStep } from '../src/pet/renderer_watch.js';
import { fakeDeskTime } from './fake_desk_time.js';

// Looks once a second at a renderer mounted at 0, which a re-mount replaces by a new one; `seen`
// lists what each look finds ([shows, visible]); returns the times of the re-mounts.
function remounts(seen) {
  let renderer = 0;
  let state = watchStep(createWatch(), { renderer, shows: true, visible: true }, 0).state;
  const at = [];
  seen.forEach(([shows, visible], i) => {
    const now = (i + 1) * 1000;
    const stepped = watchStep(state, { renderer, shows, visible }, now);
    state = stepped.state;
    if (stepped.remount) {
      at.push(now);
      renderer += 1;
    }
  });
  return at;
}

const blank = (n, visible = true) => new Array(n).fill([false, visible]);
const shown = (n) => new Array(n).fill([true, true]);

test('a picture missing for a few seconds while the pet is meant to be seen brings a re-mount', () => {
  const cases = [
    // what the looks find, the re-mounts
    ['a picture all along', shown(30), []],
    ['blank from the mount: the first picture gets its time', blank(FIRST_PICTURE_MS / 1000 - 1), []],
    ['blank from the mount and on: the new one gets its time too', blank(FIRST_PICTURE_MS / 1000 * 2 + 1), [FIRST_PICTURE_MS, FIRST_PICTURE_MS * 2 + 1000]],
    ['shown, then blank for good', [...shown(15), ...blank(8)], [16000 + BLANK_MS]],
    ['blank for less than the allowance, twice', [...shown(15), ...blank(2), ...shown(1), ...blank(2), ...shown(3)], []],
    ['blank while the page is out of sight', [...shown(15), ...blank(20, false)], []],
    ['a renderer that cannot tell', [...shown(15), ...new Array(20).fill([undefined, true])], []],
  ];
  for (const [name, seen, expected] of cases) assert.deepEqual(remounts(seen), expected, name);
});

test('another renderer starts its own watch', () => {
  let state = watchStep(createWatch(), { renderer: 'a', shows: false, visible: true }, 0).state;
  state = watchStep(state, { renderer: 'a', shows: false, visible: true }, 20000).state;
  const next = watchStep(state, { renderer: 'b', shows: false, visible: true }, 21000);
  assert.equal(next.remount, false);
  assert.equal(next.state.since, 21000);
  assert.ok(watchLine('VideoSkin', 3200).startsWith(`${WATCH_TAG} `));
  assert.match(watchLine('VideoSkin', 3200), /3 s; mounting VideoSkin again$/);
});

test('the watch sleeps while the page is hidden and looks again once it shows', async () => {
  const time = fakeDeskTime();
  const doc = new EventTarget();
  const show = (state) => {
    doc.visibilityState = state;
    doc.dispatchEvent(new Event('visibilitychange'));
  };
  doc.visibilityState = 'visible';
  let looks = 0;
  const blankRenderer = () => ({ showsPicture: () => (looks += 1) && false });
  const host = { current: blankRenderer(), currentName: 'VideoSkin', remounts: 0 };
  host.remount = () => {
    host.remounts += 1;
    host.current = blankRenderer();
  };
  const lines = [];
  const stop = startRendererWatch({ host, doc, timers: time.timers, clock: time.clock, report: (line) => lines.push(line), log() {} });
  show('hidden');
  await time.advance(120000);
  assert.ok(looks <= 1, `looked ${looks} times while hidden`);
  assert.equal(host.remounts, 0);
  show('visible');
  await time.advance(BLANK_MS + 1500);
  assert.equal(host.remounts, 1);
  assert.equal(lines.length, 1);
  stop();
  const before = looks;
  await time.advance(60000);
  assert.equal(looks, before, 'no look after the stop');
});
