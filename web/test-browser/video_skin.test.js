// The clip pet in Chromium with the real clips of resources/anim. The page's own start-up is
// driven through the fake bridge; the renderer's operations are driven on an instance of the
// renderer built from its module and mounted in a host of the render host's size.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { artifacts, bundleRenderer, startHarness } from './harness.js';

const here = dirname(fileURLToPath(import.meta.url));
const anim = resolve(here, '../../resources/anim');
const ALL = ['alert', 'celebrate', 'cheek', 'drag', 'face_tease', 'hop', 'hop_left', 'hug_leaf', 'idle', 'peek', 'peek_left',
  'peek_right', 'peek_top', 'perch', 'perch_window', 'sad', 'scratch', 'sleep', 'sneak', 'spin', 'spin2', 'thinking', 'walk',
  'walk_left', 'wave', 'yawn'];
const clip = (name) => readFileSync(join(anim, `${name}.mp4`)).toString('base64');
// Bytes that are no video at all.
const GARBAGE = Buffer.from('this is not an mp4 file, whatever its name says').toString('base64');
// Limits for a loaded machine: each wait ends as soon as its condition holds.
const waitFor = (page, predicate, arg, timeout = 60000) => page.waitForFunction(predicate, arg, { timeout });

let harness;
let bundle;
before(async () => {
  harness = await startHarness();
  bundle = await bundleRenderer('video_skin.js', 'ClipPet');
});
after(async () => {
  await harness?.stop();
});

// A page whose own pet is out of sight, with a clip pet mounted in a 360 × 140 host at the render
// host's place. `served` maps clip names to the base64 answer of load_anim; other listed names
// fail to load. Object URLs made and revoked are counted in `__urls`, failures reported by the pet
// in `__failures`. `early` lists calls ([operation, ...arguments]) made right after the mount, while
// "idle" is still being fetched; then `ready` is not awaited.
// `held` names clips whose fetch waits until the test calls `__letGo(name)`.
async function openSkin(served, { clipNames = ALL, early = [], held = [] } = {}) {
  const { page, logs } = await harness.open();
  await page.addScriptTag({ content: bundle });
  await page.evaluate(async ({ served, clipNames, early, held }) => {
    for (const element of document.body.children) element.style.visibility = 'hidden';
    const host = document.createElement('div');
    Object.assign(host.style, { position: 'absolute', left: '0', top: '58px', width: '360px', height: '140px' });
    document.body.append(host);
    globalThis.__urls = { made: [], revoked: [] };
    const make = URL.createObjectURL;
    const revoke = URL.revokeObjectURL;
    URL.createObjectURL = (blob) => {
      const url = make.call(URL, blob);
      __urls.made.push(url);
      return url;
    };
    URL.revokeObjectURL = (url) => {
      __urls.revoked.push(url);
      revoke.call(URL, url);
    };
    globalThis.__loads = [];
    const waiting = new Map(held.map((name) => [name, []]));
    globalThis.__letGo = (name) => {
      for (const go of waiting.get(name) ?? []) go();
      waiting.delete(name);
    };
    const invoke = async (command, { name }) => {
      __loads.push(name);
      if (waiting.has(name)) await new Promise((go) => waiting.get(name).push(go));
      if (command !== 'load_anim' || !(name in served)) throw '找不到片段';
      return served[name];
    };
    globalThis.__failures = [];
    const onFailure = (error) => __failures.push(String(error));
    globalThis.skin = new ClipPet.VideoSkin({ clipNames, invoke, onFailure });
    globalThis.skinHost = host;
    skin.mount(host);
    for (const [operation, ...args] of early) skin[operation](...args);
    if (!early.length) await skin.ready;
  }, { served, clipNames, early, held });
  return { page, logs };
}

const current = (page) => page.evaluate(() => skin.cur);
const waitForClip = (page, name, timeout) => waitFor(page, (name) => skin.cur === name && skin.video.readyState >= 2, name, timeout);

// A cheap picture of what a canvas shows, read back through a 2D canvas: its opaque pixels
// (opacity above 40) and the opacity of every 7th pixel.
const FINGERPRINT = `(source) => {
  const scratch = document.createElement('canvas');
  scratch.width = source.width;
  scratch.height = source.height;
  const ctx = scratch.getContext('2d');
  ctx.drawImage(source, 0, 0);
  const data = ctx.getImageData(0, 0, scratch.width, scratch.height).data;
  let opaque = 0;
  let print = '';
  for (let i = 3; i < data.length; i += 4) if (data[i] > 40) opaque += 1;
  for (let i = 3; i < data.length; i += 28) print += data[i].toString(36);
  return { opaque, print };
}`;
const OPAQUE_COUNT = `(source) => (${FINGERPRINT})(source).opaque`;
// Waits until a canvas (the pet's own by default) shows more than 2000 opaque pixels; says what
// it waited for when it gives up.
async function waitForDrawn(page, what, canvas = () => skin.canvas) {
  const source = { count: OPAQUE_COUNT, canvas: String(canvas) };
  const opaque = ({ count, canvas }) => new Function(`return ${count}`)()(new Function(`return ${canvas}`)()());
  try {
    await waitFor(page, `(${opaque})(${JSON.stringify(source)}) > 2000`);
  } catch (error) {
    const shown = await page.evaluate(opaque, source).catch(() => 'no');
    assert.fail(`${what}: ${shown} opaque pixels, not over 2000 (${error.message})`);
  }
}
// Waits for a line of the page's console that passes `test`.
async function waitForLog(logs, test, what, timeout = 60000) {
  for (const until = Date.now() + timeout; !logs.some(test);) {
    if (Date.now() > until) assert.fail(`no console line ${what} in ${timeout} ms:\n${logs.join('\n')}`);
    await new Promise((done) => setTimeout(done, 50));
  }
}

test('the hit test finds Bibo on opaque pixels, misses transparent ones, and reaches 11 pixels out', async () => {
  const { page, logs } = await openSkin({ idle: clip('idle') });
  const seen = await page.evaluate(() => {
    const rect = skin.charRectVp();
    // The leftmost opaque pixel of the frame on screen, in viewport pixels.
    const scratch = document.createElement('canvas');
    scratch.width = skin.canvas.width;
    scratch.height = skin.canvas.height;
    const ctx = scratch.getContext('2d');
    ctx.drawImage(skin.canvas, 0, 0);
    const { data, width, height } = ctx.getImageData(0, 0, scratch.width, scratch.height);
    let edge = null;
    for (let x = 0; x < width && !edge; x += 1)
      for (let y = 0; y < height; y += 1) if (data[(y * width + x) * 4 + 3] > 40) { edge = { x, y }; break; }
    const sx = (rect.right - rect.left) / width;
    const edgeX = rect.left + (edge.x + 0.5) * sx;
    const edgeY = rect.top + (edge.y + 0.5) * sx;
    const bounds = skin.charBoundsVp();
    const middle = [(bounds.left + bounds.right) / 2, (bounds.top + bounds.bottom) / 2];
    return {
      rect,
      bounds,
      body: skin.hitTest(...middle),
      corner: skin.hitTest(rect.left + 2, rect.top + 2),
      nearEdge: skin.hitTest(edgeX - 5, edgeY),
      farFromEdge: skin.hitTest(edgeX - 14, edgeY),
      outsideOverClear: skin.hitTest(rect.left - 10, rect.top + 10),
      wellOutside: skin.hitTest(rect.right + 12, (rect.top + rect.bottom) / 2),
      edgeInside: edgeX - rect.left,
    };
  });
  assert.deepEqual(seen.rect, { left: 110, top: 58, right: 250, bottom: 198 }, 'a 140 px picture on the host bottom, centred');
  assert.ok(seen.bounds.left > seen.rect.left && seen.bounds.right < seen.rect.right, JSON.stringify(seen.bounds));
  assert.ok(seen.edgeInside > 16, 'Bibo leaves room on the left of the frame');
  assert.equal(seen.body, true, 'the middle of Bibo');
  assert.equal(seen.corner, false, 'the transparent corner');
  assert.equal(seen.nearEdge, true, '5 px left of the leftmost opaque pixel');
  assert.equal(seen.farFromEdge, false, '14 px left of it');
  assert.equal(seen.outsideOverClear, false, '10 px outside over transparent pixels');
  assert.equal(seen.wellOutside, false);
  assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  await page.close();
});

test('the feet are the lower corners of the canvas, the body the rest, nothing outside', async () => {
  const { page } = await openSkin({ idle: clip('idle') });
  const feet = await page.evaluate(() => {
    const { left, top, right, bottom } = skin.charRectVp();
    const at = (fx, fy) => skin.footAt(left + (right - left) * fx, top + (bottom - top) * fy);
    return [at(0.3, 0.8), at(0.5, 0.8), at(0.7, 0.8), at(0.1, 0.3), at(0.9, 0.5), skin.footAt(left - 3, bottom - 5)];
  });
  assert.deepEqual(feet, [-1, 0, 1, 0, 0, null]);
  await page.close();
});

test('a walk is refused while "sad" is held, and starts once the pet is back on idle', async () => {
  const { page } = await openSkin({ idle: clip('idle'), sad: clip('sad'), walk: clip('walk') });
  await page.evaluate(() => skin.setEmotion('sad', 0.5));
  await waitForClip(page, 'sad');
  assert.deepEqual(await page.evaluate(() => [skin.startWalk(1, () => {}, 'walk'), skin.canRoam()]), [false, false]);
  await page.evaluate(() => skin.setEmotion('idle', 0.5));
  // The outro runs on to the end of the clip, then idle comes back.
  await waitForClip(page, 'idle');
  assert.equal(await page.evaluate(() => skin.canRoam()), true);
  assert.equal(await page.evaluate(() => skin.startWalk(1, () => {}, 'walk')), true);
  await waitForClip(page, 'walk');
  await page.close();
});

test('a walk announces its step once, loops while held and ends on idle after stopWalk', async () => {
  const { page } = await openSkin({ idle: clip('idle'), walk: clip('walk') });
  await page.evaluate(() => {
    globalThis.steps = [];
    return skin.startWalk(1, () => steps.push(skin.video.currentTime), 'walk');
  });
  await waitFor(page, () => steps.length > 0);
  const [first] = await page.evaluate(() => steps);
  assert.ok(first >= 1.72 && first < 2.2, `the step came at ${first} s`);
  // Near the end of the sustain the held clip jumps back to its start. The page itself watches
  // for the jump: a test process held up on a loaded machine can miss the second it lasts.
  await page.evaluate(() => {
    globalThis.jumpedBackTo = null;
    const watch = setInterval(() => {
      const time = skin.video.currentTime;
      if (skin.video.seeking || time < 4.6 || time >= 5.5) return;
      jumpedBackTo = time;
      clearInterval(watch);
    }, 10);
    skin.video.currentTime = 5.9;
  });
  await waitFor(page, () => jumpedBackTo !== null);
  assert.deepEqual(await page.evaluate(() => [steps.length, skin.cur, skin.canRoam()]), [1, 'walk', false]);
  await page.evaluate(() => skin.stopWalk());
  await waitForClip(page, 'idle');
  assert.equal(await page.evaluate(() => steps.length), 1);
  await page.close();
});

test('Bibo stays on screen through a clip switch, and the new clip shows', async () => {
  const { page } = await openSkin({ idle: clip('idle'), wave: clip('wave') });
  await waitForDrawn(page, 'idle on screen');
  const least = await page.evaluate(async (count) => {
    const measure = new Function(`return ${count}`)();
    if (!skin.act('wave')) return -1;
    let fewest = Infinity;
    const end = performance.now() + 1200;
    while (performance.now() < end) {
      // The snapshot covers the switch while it is mostly opaque.
      const covered = Number(getComputedStyle(skin.snapshotCanvas).opacity) > 0.5 ? measure(skin.snapshotCanvas) : 0;
      fewest = Math.min(fewest, Math.max(measure(skin.canvas), covered));
      await new Promise((done) => requestAnimationFrame(done));
    }
    return fewest;
  }, OPAQUE_COUNT);
  assert.ok(least > 2000, `at its thinnest the pet showed ${least} opaque pixels`);
  assert.equal(await current(page), 'wave');
  await page.screenshot({ path: join(artifacts, 'clip_pet_wave.png'), omitBackground: true });
  await waitForClip(page, 'idle');
  await page.close();
});

test('out of sight no clip is decoded: one asked for waits on its first frame, and plays once the page shows', async () => {
  const { page, logs } = await openSkin({ idle: clip('idle'), wave: clip('wave') });
  await waitForDrawn(page, 'idle on screen');
  const setVisibility = (state) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
    document.dispatchEvent(new Event('visibilitychange'));
  };
  await page.evaluate(`(${setVisibility})('hidden')`);
  assert.equal(await page.evaluate(() => skin.act('wave')), true);
  await waitFor(page, () => skin.cur === 'wave' && skin.video.readyState >= 2);
  const hidden = await page.evaluate(async () => {
    const seen = [];
    for (let i = 0; i < 10; i += 1) {
      seen.push({ paused: skin.video.paused, time: skin.video.currentTime });
      await new Promise((done) => setTimeout(done, 150));
    }
    return seen;
  });
  assert.ok(hidden.every((shot) => shot.paused && shot.time === hidden[0].time), JSON.stringify(hidden));
  await page.evaluate(`(${setVisibility})('visible')`);
  await waitFor(page, () => skin.cur === 'wave' && !skin.video.paused && skin.video.currentTime > 0.2, undefined, 20000);
  await waitForDrawn(page, 'the wave on screen');
  assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  await page.close();
});

// Changing a video's source while its pipeline is still being built can deadlock WebKitGTK's
// page: a clip asked for then waits until the loading one has loaded.
test('clips asked for in quick succession load one after another, and the last one shows', async () => {
  const { page } = await openSkin({ idle: clip('idle'), drag: clip('drag'), sleep: clip('sleep') });
  await waitForDrawn(page, 'idle on screen');
  const sources = await page.evaluate(() => {
    const video = skin.video;
    const setter = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'src').set;
    const sets = [];
    let settled = 0;
    // Caught on the way down, before the pet's own listeners see them.
    for (const type of ['loadeddata', 'error']) skin.wrapper.addEventListener(type, () => settled++, true);
    Object.defineProperty(video, 'src', {
      configurable: true,
      get: () => video.getAttribute('src') ?? '',
      set: (url) => {
        sets.push({ url, settledBefore: settled });
        setter.call(video, url);
      },
    });
    globalThis.__sets = sets;
    skin.act('drag_start');
    skin.act('sleep');
    return sets.length;
  });
  assert.equal(sources, 1, 'the sleep clip waits for the drag clip to load');
  await waitForClip(page, 'sleep');
  await waitFor(page, () => __sets.length === 2);
  const sets = await page.evaluate(() => __sets);
  assert.ok(sets[1].settledBefore > sets[0].settledBefore, JSON.stringify(sets));
  await waitForDrawn(page, 'asleep on screen');
  await page.close();
});

test('a clip that cannot be fetched or decoded leaves the pet on idle, and a broken clip is not tried again', async () => {
  const { page, logs } = await openSkin({ idle: clip('idle'), wave: GARBAGE, walk: GARBAGE });
  // Listed but not served.
  assert.equal(await page.evaluate(() => skin.act('spin')), true);
  await waitForLog(logs, (line) => line.startsWith('load_anim failed: spin'), 'load_anim failed: spin');
  assert.equal(await current(page), 'idle');
  // Served, but no video.
  assert.equal(await page.evaluate(() => skin.act('wave')), true);
  await waitFor(page, () => skin.broken.has('wave') && skin.cur === 'idle');
  await waitForDrawn(page, 'idle back on screen');
  assert.equal(await page.evaluate(() => skin.act('wave')), false);
  // A walk whose clip is broken gives the pet back for roaming.
  assert.equal(await page.evaluate(() => skin.startWalk(1, () => {}, 'walk')), true);
  await waitFor(page, () => skin.broken.has('walk') && skin.cur === 'idle');
  assert.equal(await page.evaluate(() => skin.canRoam()), true);
  await page.close();
});

test('a clip played before idle has arrived is no idle failure: it shows, and idle follows', async () => {
  const cases = [
    // A drag from the start: the drag shows, and idle comes once it is let go.
    [{ idle: clip('idle'), drag: clip('drag') }, [['act', 'drag_start']], 'drag', (skin) => skin.act('drag_end')],
    // A sad pet whose clip cannot be fetched: idle shows after all.
    [{ idle: clip('idle') }, [['setEmotion', 'sad', 0.5]], null, null],
  ];
  for (const [served, early, first, letGo] of cases) {
    const { page } = await openSkin(served, { early });
    if (first) {
      await waitForClip(page, first);
      await page.evaluate(`(${letGo})(skin)`);
    }
    await waitForClip(page, 'idle');
    assert.equal(await page.evaluate(() => skin.ready), true, JSON.stringify(early));
    assert.deepEqual(await page.evaluate(() => __failures), [], JSON.stringify(early));
    await page.close();
  }
});

test('a held walk or drag stays held when another clip cannot be fetched', async () => {
  const cases = [
    // held clip, how it starts, a position near the end of its sustain, its start
    ['walk', () => skin.startWalk(1, () => {}, 'walk'), 5.95, 4.66],
    ['drag', () => skin.act('drag_start'), 6.05, 4.12],
  ];
  for (const [name, start, nearEnd, loopStart] of cases) {
    const { page } = await openSkin({ idle: clip('idle'), [name]: clip(name) });
    await page.evaluate(`(${start})()`);
    await waitForClip(page, name);
    // "sad" and "peek_left" are listed but not served.
    await page.evaluate(() => skin.setEmotion('sad', 0.5));
    await waitFor(page, () => __loads.filter((n) => n === 'sad').length === 2);
    await page.waitForTimeout(200);
    if (name === 'drag') {
      assert.equal(await page.evaluate(() => skin.act('peek_left')), true);
      await page.waitForTimeout(300);
    }
    await page.evaluate((t) => {
      skin.video.currentTime = t;
    }, nearEnd);
    await waitFor(page, ({ name, loopStart }) => skin.cur === name && !skin.video.seeking
      && skin.video.currentTime >= loopStart && skin.video.currentTime < 5.5, { name, loopStart });
    assert.deepEqual(await page.evaluate(() => [skin.cur, skin.emotionClip]), [name, null]);
    await page.close();
  }
});

test('a walk, drag, perch or peek ended while its clip is still fetched never plays', async () => {
  const cases = [
    ['walk', () => skin.startWalk(1, () => {}, 'walk'), () => skin.stopWalk()],
    ['drag', () => skin.act('drag_start'), () => skin.act('drag_end')],
    ['perch', () => skin.act('perch'), () => skin.act('perch_end')],
    ['peek_left', () => skin.act('peek_left'), () => skin.act('peek_end')],
  ];
  for (const [name, start, end] of cases) {
    const { page } = await openSkin({ idle: clip('idle'), [name]: clip(name) }, { held: [name] });
    assert.equal(await page.evaluate(`(${start})()`), true, name);
    await page.evaluate(`(${end})()`);
    await page.evaluate((name) => __letGo(name), name);
    await page.waitForTimeout(700);
    assert.deepEqual(await page.evaluate(() => [skin.cur, skin.sustain]), ['idle', false], name);
    await page.close();
  }
});

test('destroy stops the pet, removes its elements and revokes every object URL', async () => {
  const { page } = await openSkin({ idle: clip('idle'), walk: clip('walk'), drag: clip('drag'), sad: clip('sad') });
  await waitFor(page, () => __urls.made.length === 4);
  const after = await page.evaluate(async () => {
    skin.destroy();
    await new Promise((done) => setTimeout(done, 200));
    return {
      children: skinHost.children.length,
      paused: skin.video.paused,
      revoked: [...__urls.revoked].sort(),
      made: [...__urls.made].sort(),
      walk: skin.startWalk(1, () => {}, 'walk'),
    };
  });
  assert.equal(after.children, 0);
  assert.equal(after.paused, true);
  assert.deepEqual(after.revoked, after.made);
  assert.equal(after.walk, false);
  await page.close();
});

// The page itself: the clips decide the pet at start-up, and a clip pet that cannot show "idle"
// gives way to the jelly.
const rendererOf = (page) => page.locator('#pet').getAttribute('data-renderer');
const served = (names) => Object.fromEntries(names.map((name) => [`invoke:load_anim/${name}`, { value: clip(name) }]));

test('with an idle clip the page shows the clip pet, and its picture is on the render host', async () => {
  const names = ['idle', 'walk', 'sad', 'wave'];
  const { page, logs } = await harness.open({ answers: { 'invoke:list_anims': { value: names }, ...served(names) } });
  await waitFor(page, () => document.querySelector('#pet').dataset.renderer === 'VideoSkin');
  assert.ok(logs.includes('[bibo] 视频皮肤启用，片段: idle,walk,sad,wave'), logs.join('\n'));
  await waitForDrawn(page, 'the clip pet on the render host', () => [...document.querySelectorAll('#pet canvas')].find((c) => c.getContext('webgl')));
  await page.screenshot({ path: join(artifacts, 'clip_pet.png'), omitBackground: true });
  assert.equal(await rendererOf(page), 'VideoSkin');
  assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  await page.close();
});

test('with an idle clip the first pet drawn is the clip pet, and it greets once its picture is up', async () => {
  const { page } = await harness.open({
    answers: { 'invoke:list_anims': { manual: true }, 'invoke:load_anim/idle': { manual: true }, ...served(['walk']) },
  });
  await waitFor(page, () => __waiting('invoke:list_anims') === 1);
  // Every pet the page mounts, and how much of the clip pet was drawn when the greeting came up.
  await page.evaluate((count) => {
    const opaque = new Function(`return ${count}`)();
    const pet = document.querySelector('#pet');
    const bubble = document.querySelector('#bubble');
    globalThis.__mounted = [];
    new MutationObserver(() => {
      if (pet.dataset.renderer && __mounted.at(-1) !== pet.dataset.renderer) __mounted.push(pet.dataset.renderer);
    }).observe(pet, { attributes: true, attributeFilter: ['data-renderer'] });
    new MutationObserver(() => {
      if (!bubble.classList.contains('visible') || globalThis.__drawnAtGreeting !== undefined) return;
      const canvas = [...pet.querySelectorAll('canvas')].find((c) => c.getContext('webgl'));
      globalThis.__drawnAtGreeting = canvas ? opaque(canvas) : 0;
    }).observe(bubble, { attributes: true, attributeFilter: ['class'] });
  }, OPAQUE_COUNT);
  assert.equal(await page.locator('#pet canvas').count(), 0, 'nothing is drawn before the clips are listed');
  await page.evaluate(() => __answer('invoke:list_anims', ['idle', 'walk']));
  await waitFor(page, () => __waiting('invoke:load_anim') === 1);
  await page.waitForTimeout(500);
  assert.equal(await page.evaluate(() => document.querySelector('#bubble').classList.contains('visible')), false,
    'no greeting while the clip pet has nothing to show');
  await page.evaluate((idle) => __answer('invoke:load_anim', idle), clip('idle'));
  await waitFor(page, () => globalThis.__drawnAtGreeting !== undefined);
  assert.ok(await page.evaluate(() => __drawnAtGreeting) > 2000, 'the greeting comes with Bibo on screen');
  assert.equal(await page.locator('#bubble').textContent(), '嗨～我在这儿！');
  assert.deepEqual(await page.evaluate(() => __mounted), ['VideoSkin']);
  await page.close();
});

test('a clip pet whose picture goes missing is mounted again, and the program is told', async () => {
  const names = ['idle', 'walk'];
  const { page, logs } = await harness.open({ answers: { 'invoke:list_anims': { value: names }, ...served(names) } });
  const webgl = () => [...document.querySelectorAll('#pet canvas')].find((c) => c.getContext('webgl'));
  await waitFor(page, () => document.querySelector('#pet').dataset.renderer === 'VideoSkin');
  // Bibo is hidden under the page's feet: the canvas turns see-through.
  await page.evaluate(`(${webgl})().style.opacity = '0'`);
  await waitFor(page, () => __calls.some((call) => call.kind === 'report'), undefined, 40000);
  const [report] = await page.evaluate(() => __calls.filter((call) => call.kind === 'report'));
  assert.equal(report.name, 'stderr');
  assert.match(report.args.line, /^\[watchdog\] the pet window showed no Bibo for \d+ s; mounting VideoSkin again$/);
  await waitFor(page, (source) => {
    const canvas = new Function(`return ${source}`)()();
    return canvas && canvas.style.opacity !== '0';
  }, String(webgl));
  await waitForDrawn(page, 'Bibo drawn again after the re-mount', webgl);
  assert.equal(await rendererOf(page), 'VideoSkin');
  assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  await page.close();
});

test('an idle clip that cannot be fetched or decoded, or no WebGL, gives the jelly instead', async () => {
  const cases = [
    [{ 'invoke:load_anim/idle': { value: GARBAGE } }, {}, null],
    [{ 'invoke:load_anim/idle': { error: '找不到片段 idle' } }, {}, 'load_anim failed:'],
    [served(['idle']), { noWebGL: true }, 'WebGL 不可用'],
  ];
  for (const [answers, options, line] of cases) {
    const { page, logs } = await harness.open({ answers: { 'invoke:list_anims': { value: ['idle', 'walk'] }, ...answers } }, options);
    await waitFor(page, () => document.querySelector('#pet').dataset.renderer === 'JellyPet');
    await waitForLog(logs, (text) => text.startsWith('load skin failed'), 'load skin failed');
    assert.equal(await page.locator('#pet canvas').count(), 1);
    if (line) await waitForLog(logs, (text) => text.startsWith(line), line);
    assert.deepEqual(logs.filter((text) => text.startsWith('pageerror')), []);
    await page.close();
  }
});


// Pictures of the canvas every 90 ms for `ms`, with whether the video was playing at each.
// The canvas every 90 ms for `ms`, and on until it has shown `pictures` different pictures (a
// loaded machine decodes and draws slower), for 20 s at the most.
const watchCanvas = (page, ms, pictures = 0) => page.evaluate(async ({ ms, pictures, fingerprint }) => {
  const measure = new Function(`return ${fingerprint}`)();
  const seen = [];
  const prints = new Set();
  const start = performance.now();
  while (performance.now() < start + ms || (prints.size < pictures && performance.now() < start + 20000)) {
    const shot = { ...measure(skin.canvas), playing: !skin.video.paused, clip: skin.cur };
    seen.push(shot);
    prints.add(shot.print);
    await new Promise((done) => setTimeout(done, 90));
  }
  return seen;
}, { ms, pictures, fingerprint: FINGERPRINT });

test('once a whole idle loop is drawn the video rests and Bibo goes on moving; a walk plays the video again', async () => {
  const { page, logs } = await openSkin({ idle: clip('idle'), walk: clip('walk') });
  // The picture of each loop frame as drawn from the video, and of each frame drawn back.
  await page.evaluate((fingerprint) => {
    const measure = new Function(`return ${fingerprint}`)();
    globalThis.fromVideo = {};
    globalThis.drawnBack = [];
    const keep = skin.keep.bind(skin);
    skin.keep = (time) => {
      const frame = Math.round(time * 12);
      if (Math.abs(time * 12 - frame) < 0.3) fromVideo[frame % 48] ??= measure(skin.canvas).print;
      keep(time);
    };
    const drawn = skin.keptDrawn.bind(skin);
    skin.keptDrawn = (now) => {
      drawn(now);
      if (skin.fromKept && drawnBack.length < 30) drawnBack.push([skin.keptShown, measure(skin.canvas).print]);
    };
    // Video-frame requests still waiting: one left on the resting video keeps the engine
    // updating the page at the display's rate.
    const video = skin.video;
    const request = video.requestVideoFrameCallback.bind(video);
    const cancel = video.cancelVideoFrameCallback.bind(video);
    const waiting = new Set();
    video.requestVideoFrameCallback = (callback) => {
      const id = request((...args) => {
        waiting.delete(id);
        callback(...args);
      });
      waiting.add(id);
      return id;
    };
    video.cancelVideoFrameCallback = (id) => {
      waiting.delete(id);
      cancel(id);
    };
    globalThis.framesAsked = () => waiting.size;
  }, FINGERPRINT);
  await waitFor(page, () => skin.video.paused && skin.cur === 'idle', undefined, 90000);
  const idle = await watchCanvas(page, 1500, 6);
  const compared = await page.evaluate(() => drawnBack.filter(([frame]) => frame in fromVideo).map(([frame, print]) => print === fromVideo[frame]));
  assert.ok(compared.length >= 10 && compared.every(Boolean), `frames drawn back as they were drawn: ${compared}`);
  assert.ok(idle.every((shot) => shot.opaque > 2000 && !shot.playing && shot.clip === 'idle'), JSON.stringify(idle.map((s) => s.opaque)));
  const pictures = new Set(idle.map((shot) => shot.print));
  assert.ok(pictures.size >= 6, `${pictures.size} different pictures in 1.5 s`);
  assert.equal(await page.evaluate(() => framesAsked()), 0, 'no video frame is asked for while the kept loop plays');
  const videoHeld = () => page.evaluate(() => ({ source: skin.video.hasAttribute('src'), data: skin.video.readyState }));
  assert.deepEqual(await videoHeld(), { source: false, data: 0 }, 'resting on its kept frames, idle has let its video go');
  assert.equal(await page.evaluate(() => {
    const b = skin.charBoundsVp();
    return skin.hitTest((b.left + b.right) / 2, (b.top + b.bottom) / 2);
  }), true, 'the middle of Bibo is hit on a drawn-back frame');

  assert.equal(await page.evaluate(() => skin.startWalk(1, () => {}, 'walk')), true);
  await waitForClip(page, 'walk');
  const walking = await watchCanvas(page, 600, 3);
  assert.ok(walking.every((shot) => shot.playing && shot.clip === 'walk' && shot.opaque > 2000));
  assert.ok(new Set(walking.map((shot) => shot.print)).size >= 3, 'the walk moves');
  assert.equal(await page.evaluate(() => framesAsked()), 1);
  await page.evaluate(() => skin.stopWalk());
  await waitFor(page, () => skin.cur === 'idle', undefined, 8000);
  // Straight back on the kept loop: the video stays paused and the picture goes on changing.
  const back = await watchCanvas(page, 900, 4);
  assert.ok(back.every((shot) => !shot.playing && shot.clip === 'idle' && shot.opaque > 2000), JSON.stringify(back));
  assert.ok(new Set(back.map((shot) => shot.print)).size >= 4);
  assert.equal(await page.evaluate(() => framesAsked()), 0);
  assert.deepEqual(await videoHeld(), { source: false, data: 0 }, 'and lets the walk\'s video go');
  assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  await page.close();
});

test('an emotion with no clip of its own, as every pet view tells, leaves the resting idle loop playing', async () => {
  const { page, logs } = await openSkin({ idle: clip('idle') });
  await page.evaluate(() => {
    globalThis.slotsBack = [];
    const drawn = skin.keptDrawn.bind(skin);
    skin.keptDrawn = (now) => {
      drawn(now);
      slotsBack.push(skin.keptShown);
    };
  });
  await waitFor(page, () => skin.video.paused && skin.fromKept && skin.cur === 'idle', undefined, 90000);
  for (const emotion of ['idle', 'happy', 'idle']) {
    const from = await page.evaluate((emotion) => {
      skin.setEmotion(emotion, 0.5);
      return slotsBack.length;
    }, emotion);
    // Each frame of the loop goes on showing in turn: twelve drawn back are twelve of its frames.
    try {
      await waitFor(page, (from) => slotsBack.length >= from + 12, from, 20000);
    } catch {
      assert.fail(`after "${emotion}" only ${(await page.evaluate(() => slotsBack.length)) - from} frames were drawn back`);
    }
    const after = await page.evaluate((from) => ({ slots: slotsBack.slice(from, from + 12), paused: skin.video.paused, kept: skin.fromKept }), from);
    assert.equal(new Set(after.slots).size, 12, `after "${emotion}": ${after.slots}`);
    assert.ok(after.paused && after.kept, `after "${emotion}" the video rests`);
  }
  assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  await page.close();
});

test('a video frame the engine uploads empty is neither drawn nor kept: Bibo never leaves the canvas', async () => {
  const { page, logs } = await openSkin({ idle: clip('idle') });
  const seen = await page.evaluate(async (count) => {
    const measure = new Function(`return ${count}`)();
    // As WebKitGTK does now and then: every fifth video frame reaches the texture as an empty
    // picture, without an error.
    const gl = skin.gl;
    const upload = gl.texImage2D.bind(gl);
    const empty = document.createElement('canvas');
    let uploads = 0;
    let emptied = 0;
    gl.texImage2D = (...args) => {
      const source = args[5];
      if (source instanceof HTMLVideoElement && (uploads += 1) % 5 === 0) {
        empty.width = source.videoWidth;
        empty.height = source.videoHeight;
        args[5] = empty;
        emptied += 1;
      }
      return upload(...args);
    };
    const drawnBack = [];
    const drawn = skin.keptDrawn.bind(skin);
    skin.keptDrawn = (now) => {
      drawn(now);
      drawnBack.push(measure(skin.canvas));
    };
    let fewest = Infinity;
    // Through the video's passes until the loop rests on its kept frames, then two of its passes.
    const end = performance.now() + 90000;
    while (performance.now() < end && drawnBack.length < 100) {
      fewest = Math.min(fewest, measure(skin.canvas));
      await new Promise((done) => requestAnimationFrame(done));
    }
    return { fewest, emptied, drawnBack: drawnBack.length, thinnestBack: Math.min(...drawnBack) };
  }, OPAQUE_COUNT);
  assert.ok(seen.emptied >= 10, `${seen.emptied} frames uploaded empty`);
  assert.equal(seen.drawnBack, 100, 'the idle loop rests on its kept frames');
  assert.ok(seen.fewest > 2000, `at its thinnest the canvas showed ${seen.fewest} opaque pixels`);
  assert.ok(seen.thinnestBack > 2000, `the thinnest frame drawn back showed ${seen.thinnestBack} opaque pixels`);
  assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  await page.close();
});

test('the sleeping pet rests on kept frames of its held loop even when the engine draws only frames between the grid', async () => {
  const { page, logs } = await openSkin({ idle: clip('idle'), sleep: clip('sleep') });
  await page.evaluate((fingerprint) => {
    const measure = new Function(`return ${fingerprint}`)();
    // As WebKitGTK does on a busy machine: of the sleep clip, made at 24 frames a second, only
    // every other frame reaches the page, and none of them on the 12-a-second grid.
    const video = skin.video;
    const request = video.requestVideoFrameCallback.bind(video);
    video.requestVideoFrameCallback = (callback) => {
      const skipGrid = (now, metadata) => {
        const exact = metadata.mediaTime * 12;
        if (skin.cur === 'sleep' && Math.abs(exact - Math.round(exact)) < 0.25) return request(skipGrid);
        return callback(now, metadata);
      };
      return request(skipGrid);
    };
    globalThis.fromVideo = {};
    globalThis.drawnBack = [];
    const keep = skin.keep.bind(skin);
    skin.keep = (time) => {
      if (skin.cur === 'sleep') fromVideo[Math.floor(time * 12 + 0.3) - 56] ??= measure(skin.canvas).print;
      keep(time);
    };
    // Once the kept frames play, the rising Zs are painted with them, never between them: one
    // composite of the page for both. (The turn that hands the loop over may paint once before.)
    globalThis.glyphPaints = { withFrames: 0, between: 0 };
    let inFrame = false;
    let keptPlays = false;
    const paint = skin.overlay.draw.bind(skin.overlay);
    skin.overlay.draw = () => {
      if (skin.fromKept && skin.overlay.dirty && (inFrame || keptPlays)) glyphPaints[inFrame ? 'withFrames' : 'between'] += 1;
      paint();
    };
    const drawn = skin.keptDrawn.bind(skin);
    skin.keptDrawn = (now) => {
      inFrame = true;
      drawn(now);
      inFrame = false;
      keptPlays = skin.fromKept;
      if (skin.fromKept && skin.cur === 'sleep' && drawnBack.length < 40) drawnBack.push([skin.keptShown, measure(skin.canvas).print]);
    };
    skin.setEmotion('sleepy');
  }, FINGERPRINT);
  await waitFor(page, () => skin.cur === 'sleep' && skin.fromKept && skin.video.paused && drawnBack.length >= 20, undefined, 120000);
  const asleep = await watchCanvas(page, 1500, 6);
  assert.ok(asleep.every((shot) => shot.opaque > 2000 && !shot.playing && shot.clip === 'sleep'), JSON.stringify(asleep.map((s) => s.opaque)));
  assert.ok(new Set(asleep.map((shot) => shot.print)).size >= 6, 'the sleeping pet breathes on');
  const compared = await page.evaluate(() => drawnBack.filter(([slot]) => slot in fromVideo).map(([slot, print]) => print === fromVideo[slot]));
  assert.ok(compared.length >= 10 && compared.every(Boolean), `frames drawn back as they were drawn: ${compared}`);
  const paints = await page.evaluate(() => glyphPaints);
  assert.ok(paints.withFrames >= 10 && paints.between === 0, JSON.stringify(paints));
  assert.equal(await page.evaluate(() => skin.video.hasAttribute('src')), false, 'asleep on its kept frames, it has let its video go');
  // Woken, it plays its outro from the video, loaded again and drawn from the frame it rested on
  // on, never blank meanwhile, and goes back to idle.
  await page.evaluate((count) => {
    const opaque = new Function(`return ${count}`)();
    globalThis.outro = { first: null, least: Infinity };
    const draw = skin.drawFrame.bind(skin);
    skin.drawFrame = (...args) => {
      const before = skin.lastDraw;
      draw(...args);
      if (skin.cur === 'sleep' && skin.lastDraw !== before && outro.first === null) outro.first = skin.lastFrameTime;
    };
    const watch = () => {
      if (skin.cur !== 'sleep') return;
      outro.least = Math.min(outro.least, opaque(skin.canvas));
      requestAnimationFrame(watch);
    };
    outro.rested = skin.resting.shownTime();
    skin.act('wake');
    requestAnimationFrame(watch);
  }, OPAQUE_COUNT);
  await waitForClip(page, 'idle', 30000);
  const woken = await page.evaluate(() => outro);
  assert.ok(woken.first !== null && woken.first >= woken.rested - 0.1, `the outro goes on from ${woken.rested} s: ${JSON.stringify(woken)}`);
  assert.ok(woken.least > 2000, `Bibo stays drawn while its video loads again: ${woken.least} opaque pixels`);
  assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  await page.close();
});

test('the worn outfit sits on the crest of the clip pet, bobs with it and takes the display opacity', async () => {
  const names = ['idle'];
  const view = { name: 'Bibo', named: true, level: 1, mood: 0.7, energy: 0.8, emotion: 'idle', equipped: 'bow', bond: 0, streak: 0, age_days: 1 };
  const { page, logs } = await harness.open({ answers: { 'invoke:list_anims': { value: names }, 'invoke:get_state': { value: view }, ...served(names) } });
  const webgl = () => [...document.querySelectorAll('#pet canvas')].find((c) => c.getContext('webgl'));
  await waitFor(page, () => document.querySelector('#pet').dataset.renderer === 'VideoSkin');
  await waitForDrawn(page, 'the clip pet', webgl);
  const outfitBox = () => page.locator('#outfit').evaluate((node) => {
    const r = node.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, centre: (r.left + r.right) / 2, hidden: node.hidden, text: node.textContent };
  });
  // It follows the frames: the idle loop bobs, and the bow goes up and down with it.
  const tops = new Set();
  for (const until = Date.now() + 30000; tops.size < 2 && Date.now() < until; await page.waitForTimeout(50))
    tops.add(Math.round((await outfitBox()).top));
  assert.ok(tops.size >= 2, `the outfit stayed at ${[...tops]}`);
  // Where the crest is, read from the page's picture without the outfit.
  const box = await outfitBox();
  assert.equal(box.text, '🎀');
  // The greeting's bubble, which waits for the pet to show, may stand just above the crest.
  const hideAll = (hidden) => page.evaluate((hidden) => {
    for (const id of ['outfit', 'bubble']) document.getElementById(id).style.visibility = hidden ? 'hidden' : '';
  }, hidden);
  await hideAll(true);
  const shot = (await page.screenshot({ omitBackground: true })).toString('base64');
  await hideAll(false);
  const crest = await page.evaluate(async ({ shot, x }) => {
    const image = new Image();
    image.src = `data:image/png;base64,${shot}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(image, 0, 0);
    const column = ctx.getImageData(Math.round(x) - 2, 0, 5, image.height).data;
    // Below the bubble: the pet starts under the render host's top.
    for (let y = 58; y < image.height; y += 1)
      for (let c = 0; c < 5; c += 1) if (column[(y * 5 + c) * 4 + 3] > 128) return y;
    return null;
  }, { shot, x: box.centre });
  assert.ok(crest !== null, 'no pet under the outfit');
  // Sitting on it: its lower edge a little into the crest, not floating above it. The frame may
  // have moved on by a pixel or two between the two looks.
  assert.ok(box.bottom >= crest && box.bottom <= crest + 12, `outfit bottom ${box.bottom}, crest ${crest}`);
  await page.evaluate(() => __emit('ui-config', { scale: 1, opacity: 0.3, always_on_top: true }));
  await waitFor(page, () => document.querySelector('#outfit').style.opacity === '0.3');
  assert.equal(await page.locator('#pet').evaluate((node) => node.style.opacity), '0.3');
  await page.screenshot({ path: join(artifacts, 'clip_pet_outfit.png'), omitBackground: true });
  assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  await page.close();
});

test('the clip pet chosen again from a skin list comes back after another skin replaced it', async () => {
  const names = ['idle', 'walk'];
  const { page, logs } = await harness.open({ answers: { 'invoke:list_anims': { value: names }, 'invoke:load_skin': { value: { builtin: 'jelly' } }, ...served(names) } });
  await waitFor(page, () => document.querySelector('#pet').dataset.renderer === 'VideoSkin');
  await page.evaluate(() => __emit('skin-changed', 'jelly'));
  await waitFor(page, () => document.querySelector('#pet').dataset.renderer === 'JellyPet');
  const skinReads = await page.evaluate(() => __calls.filter((call) => call.name === 'load_skin').length);
  await page.evaluate(() => __emit('skin-changed', 'clips'));
  await waitFor(page, () => document.querySelector('#pet').dataset.renderer === 'VideoSkin');
  await waitForDrawn(page, 'the clip pet again', () => [...document.querySelectorAll('#pet canvas')].find((c) => c.getContext('webgl')));
  // The clip pet has no skin.json: nothing is read for it.
  assert.equal(await page.evaluate(() => __calls.filter((call) => call.name === 'load_skin').length), skinReads);
  assert.deepEqual(logs.filter((line) => line.startsWith('pageerror')), []);
  await page.close();
});
