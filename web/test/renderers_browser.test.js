// The renderers in a real browser: Debian's Chromium, driven by playwright-core, against a test
// page built by Vite and served over HTTP on loopback. Screenshots of the pets are kept in
// test-artifacts/renderers/ for a look by eye.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const CHROMIUM = '/usr/bin/chromium';
const ARTIFACTS = join(here, '..', 'test-artifacts', 'renderers');
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };

let server;
let origin;
let context;
let page;
let outDir;
let profile;
const blocked = [];
const consoleLines = [];

async function buildPage() {
  const { build } = await import('vite');
  outDir = mkdtempSync(join(tmpdir(), 'renderers-page-'));
  await build({
    root: join(here, 'fixtures', 'renderers'),
    configFile: false,
    logLevel: 'error',
    base: '/',
    build: { outDir, emptyOutDir: true, assetsInlineLimit: 0 },
  });
}

function serve() {
  return new Promise((resolve) => {
    server = createServer((req, res) => {
      const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
      const file = join(outDir, path === '/' ? 'index.html' : path);
      if (!file.startsWith(outDir) || !existsSync(file)) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(readFileSync(file));
    });
    server.listen(0, '127.0.0.1', () => {
      origin = `http://127.0.0.1:${server.address().port}`;
      resolve();
    });
  });
}

async function freshPage() {
  await page?.close();
  page = await context.newPage();
  page.on('console', (m) => consoleLines.push({ type: m.type(), text: m.text() }));
  page.on('pageerror', (e) => consoleLines.push({ type: 'pageerror', text: String(e) }));
  await page.goto(`${origin}/index.html`);
  await page.waitForFunction(() => window.harnessReady === true);
}

// Mounts a pet; `make` is evaluated in the page with the harness and returns the pet.
async function mountPet(kind, setup = '') {
  await freshPage();
  await page.evaluate(
    async ({ kind, setup }) => {
      const h = window.harness;
      let pet;
      if (kind === 'jelly') pet = new h.JellyPet();
      else if (kind === 'penguin') pet = new h.PenguinPet();
      else if (kind === 'dog') pet = new h.ModelPet();
      else if (kind === 'glb-bones') pet = new h.ModelPet({ modelBytes: new Uint8Array(await h.makeGlb(['Spine01', 'Spine02', 'Head', 'L_Upperarm', 'R_Upperarm'])) });
      else if (kind === 'glb-rigid') pet = new h.ModelPet({ modelBytes: await h.makeGlb([]) });
      else if (kind === 'glb-meshopt') pet = new h.ModelPet({ modelBytes: await h.makeMeshoptGlb() });
      else if (kind === 'glb-broken') pet = new h.ModelPet({ modelBytes: new Uint8Array([0x67, 0x6c, 0x54, 0x46, 2, 0, 0, 0, 9, 9, 9]) });
      window.pet = pet;
      pet.mount(document.getElementById('pet'));
      if (setup) new Function('pet', setup)(pet);
    },
    { kind, setup },
  );
}

const settle = (ms = 700) => page.waitForTimeout(ms);

async function shoot(name) {
  const png = await page.locator('#pet').screenshot({ omitBackground: true });
  mkdirSync(ARTIFACTS, { recursive: true });
  writeFileSync(join(ARTIFACTS, `${name}.png`), png);
  return png;
}

// Opaque pixels of a screenshot of the render host: how many, and their bounding box in CSS
// pixels of the host.
async function opaque(png) {
  return page.evaluate(async (b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const c = new OffscreenCanvas(bitmap.width, bitmap.height);
    const ctx = c.getContext('2d');
    ctx.drawImage(bitmap, 0, 0);
    const { data, width, height } = ctx.getImageData(0, 0, bitmap.width, bitmap.height);
    let count = 0;
    let left = width;
    let top = height;
    let right = -1;
    let bottom = -1;
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        if (data[(y * width + x) * 4 + 3] > 96) {
          count++;
          left = Math.min(left, x);
          right = Math.max(right, x);
          top = Math.min(top, y);
          bottom = Math.max(bottom, y);
        }
      }
    }
    const k = width / 360;
    return { count: count / (k * k), left: left / k, top: top / k, right: (right + 1) / k, bottom: (bottom + 1) / k };
  }, png.toString('base64'));
}

const hostState = () =>
  page.evaluate(() => ({
    canvases: document.querySelectorAll('#pet canvas').length,
    children: document.getElementById('pet').children.length,
  }));

describe('renderers in Chromium', { skip: !existsSync(CHROMIUM) && 'Debian chromium is not installed' }, () => {
  before(async () => {
    await buildPage();
    await serve();
    const { chromium } = await import('playwright-core');
    profile = mkdtempSync(join(tmpdir(), 'renderers-chromium-'));
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
      viewport: { width: 360, height: 250 },
      deviceScaleFactor: 2,
    });
    await context.route('**/*', (route) => {
      const url = route.request().url();
      if (url.startsWith(origin)) return route.continue();
      blocked.push(url);
      return route.abort();
    });
    mkdirSync(ARTIFACTS, { recursive: true });
    // Screenshots are artefacts of a run, never sources.
    writeFileSync(join(ARTIFACTS, '..', '.gitignore'), '*\n');
  });

  after(async () => {
    await context?.close();
    server?.close();
    if (outDir) rmSync(outDir, { recursive: true, force: true });
    if (profile) rmSync(profile, { recursive: true, force: true });
  });

  test('each pet is drawn centred in the render host and keeps its proportions', async () => {
    // Width over height of the drawn pet (shadow included) at rest; stretched to the host it
    // would be about 2.6 times as wide.
    const expected = { jelly: [0.9, 1.35], penguin: [0.75, 1.2], dog: [0.6, 1.2] };
    for (const [kind, [low, high]] of Object.entries(expected)) {
      await mountPet(kind);
      await settle();
      const box = await opaque(await shoot(kind));
      const ratio = (box.right - box.left) / (box.bottom - box.top);
      assert.ok(box.count > 3000, `${kind} draws something (${box.count} px)`);
      assert.ok(ratio >= low && ratio <= high, `${kind} keeps its proportions (${ratio.toFixed(2)})`);
      assert.ok(Math.abs((box.left + box.right) / 2 - 180) < 14, `${kind} is centred (${box.left}..${box.right})`);
      assert.ok(box.left >= 110 && box.right <= 250, `${kind} stays in the square picture`);
      assert.deepEqual(await hostState(), { canvases: kind === 'dog' ? 2 : 1, children: kind === 'dog' ? 2 : 1 });
    }
  });

  test('emotions, reflexes and antics show on every pet', async () => {
    const looks = {
      'dog-happy': ['dog', "pet.setEmotion('happy', 0.9)"],
      'dog-sad': ['dog', "pet.setEmotion('sad', 0.3)"],
      'dog-sleepy': ['dog', "pet.setEmotion('sleepy', 0.5)"],
      'dog-excited': ['dog', "pet.setEmotion('excited', 1)"],
      'dog-thinking': ['dog', "pet.setEmotion('thinking', 0.6)"],
      'dog-alert': ['dog', "pet.setEmotion('alert', 0.8)"],
      'dog-hungry': ['dog', 'pet.setVitals(0.3, 0.1)'],
      'dog-wave': ['dog', "pet.act('wave')"],
      'dog-pat': ['dog', "pet.reflex('pat')"],
      'dog-faceplant': ['dog', "pet.state = { ...pet.state, antic: { name: 'faceplant', elapsed: 0.9 } }"],
      'jelly-happy': ['jelly', "pet.setEmotion('happy', 0.9)"],
      'jelly-sad': ['jelly', "pet.setEmotion('sad', 0.3)"],
      'jelly-thinking': ['jelly', "pet.setEmotion('thinking', 0.6)"],
      'jelly-poke': ['jelly', "pet.reflex('poke')"],
      'penguin-excited': ['penguin', "pet.setEmotion('excited', 1)"],
      'penguin-sad': ['penguin', "pet.setEmotion('sad', 0.3)"],
      'penguin-hungry': ['penguin', 'pet.setVitals(0.3, 0.1)'],
      'penguin-wave': ['penguin', "pet.act('wave')"],
      'penguin-faceplant': ['penguin', "pet.state = { ...pet.state, antic: { name: 'faceplant', elapsed: 0.9 } }"],
    };
    for (const [name, [kind, setup]] of Object.entries(looks)) {
      await mountPet(kind, setup);
      await settle(450);
      const box = await opaque(await shoot(name));
      assert.ok(box.count > 2000, `${name} draws something`);
    }
    assert.deepEqual(
      consoleLines.filter((l) => l.type === 'error' || l.type === 'pageerror'),
      [],
    );
  });

  test('a GLB model is shown and posed by bone name; one without bones as one body', async () => {
    consoleLines.length = 0;
    await mountPet('glb-bones');
    await page.waitForFunction(() => window.pet.shape === 'bones');
    await settle(300);
    const posed = await page.evaluate(() => ({
      head: window.pet.bones.get('Head').rotation.toArray().slice(0, 3),
      rest: window.pet.rest.get('Head').toArray().slice(0, 3),
    }));
    assert.ok(posed.head.some((v, i) => v !== posed.rest[i]), 'the head bone moves off its rest pose');
    assert.ok((await opaque(await shoot('glb-bones'))).count > 3000);
    assert.ok(consoleLines.some((l) => l.text === '[bibo] 骨骼: Spine01,Spine02,Head,L_Upperarm,R_Upperarm'), 'the bones are logged');

    await mountPet('glb-rigid');
    await page.waitForFunction(() => window.pet.shape === 'rigid');
    await settle(300);
    assert.ok((await opaque(await shoot('glb-rigid'))).count > 3000);

    // Compressed geometry decodes with the bundled meshopt decoder, fetching nothing.
    await mountPet('glb-meshopt');
    await page.waitForFunction(() => window.pet.shape !== 'loading');
    assert.equal(await page.evaluate(() => window.pet.shape), 'rigid');
    await settle(300);
    assert.ok((await opaque(await shoot('glb-meshopt'))).count > 3000);
  });

  test('a GLB that cannot be read is logged and the dog stands in', async () => {
    consoleLines.length = 0;
    await mountPet('glb-broken');
    await page.waitForFunction(() => window.pet.shape === 'dog');
    await settle();
    const box = await opaque(await shoot('glb-broken'));
    assert.ok(box.count > 3000, 'the dog is drawn, not only a shadow');
    assert.ok(consoleLines.some((l) => l.type === 'warning' && l.text.startsWith('GLB 模型加载失败，Bibo隐身了：')));
    assert.deepEqual(await hostState(), { canvases: 2, children: 2 });
  });

  test('destroy removes the canvases, stops the frame loop and gives the WebGL context back', async () => {
    for (const kind of ['jelly', 'penguin', 'dog']) {
      await mountPet(kind);
      await settle(200);
      const steps = await page.evaluate(async () => {
        let frames = 0;
        const loop = window.pet.loop;
        const original = loop.update;
        loop.update = (dt) => {
          frames++;
          original(dt);
        };
        window.pet.destroy();
        await new Promise((r) => setTimeout(r, 300));
        return frames;
      });
      assert.equal(steps, 0, `${kind} takes no step after destroy`);
      assert.deepEqual(await hostState(), { canvases: 0, children: 0 });
    }
    // Browsers keep only a handful of WebGL contexts; renderers replaced again and again must
    // not use them up.
    consoleLines.length = 0;
    const lost = await page.evaluate(async () => {
      const host = document.getElementById('pet');
      for (let i = 0; i < 24; i++) {
        const pet = new window.harness.ModelPet();
        pet.mount(host);
        await new Promise((r) => requestAnimationFrame(r));
        pet.destroy();
      }
      const last = new window.harness.ModelPet();
      last.mount(host);
      window.pet = last;
      await new Promise((r) => setTimeout(r, 200));
      return last.renderer.getContext().isContextLost();
    });
    assert.equal(lost, false);
    assert.equal(consoleLines.filter((l) => /too many active webgl contexts/i.test(l.text)).length, 0);
    assert.deepEqual(await hostState(), { canvases: 2, children: 2 });
  });

  test('without WebGL the model renderer throws from mount and leaves nothing behind', async () => {
    await freshPage();
    const out = await page.evaluate(() => {
      const original = HTMLCanvasElement.prototype.getContext;
      HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
        return /webgl/.test(kind) ? null : original.call(this, kind, ...rest);
      };
      const pet = new window.harness.ModelPet();
      let error = null;
      try {
        pet.mount(document.getElementById('pet'));
      } catch (e) {
        error = String(e.message ?? e);
      }
      HTMLCanvasElement.prototype.getContext = original;
      return { error, destroyed: pet.destroyed, loop: pet.loop };
    });
    assert.ok(out.error, 'mount throws');
    assert.equal(out.destroyed, true);
    assert.equal(out.loop, null);
    assert.deepEqual(await hostState(), { canvases: 0, children: 0 });
  });

  test('drawing is capped at 30 a second and stops while the page is hidden', async (t) => {
    for (const kind of ['jelly', 'penguin', 'dog']) {
      // Excited pets move all the time, so every allowed draw happens.
      await mountPet(kind, "pet.setEmotion('excited', 1)");
      const counts = await page.evaluate(async () => {
        const pet = window.pet;
        let draws = 0;
        let renderMs = 0;
        if (pet.renderer) {
          const render = pet.renderer.render.bind(pet.renderer);
          pet.renderer.render = (...args) => {
            const started = performance.now();
            render(...args);
            renderMs += performance.now() - started;
            draws++;
          };
        } else {
          const paint = pet.paint;
          pet.paint = (...args) => {
            const started = performance.now();
            paint(...args);
            renderMs += performance.now() - started;
            draws++;
          };
        }
        let steps = 0;
        const update = pet.loop.update;
        pet.loop.update = (dt) => {
          steps++;
          update(dt);
        };
        const wait = (ms) => new Promise((r) => setTimeout(r, ms));
        await wait(2000);
        const visible = draws;
        const visibleSteps = steps;
        const visibleMs = renderMs;
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
        document.dispatchEvent(new Event('visibilitychange'));
        draws = 0;
        const stepsBefore = pet.state.t;
        await wait(1000);
        const hidden = draws;
        const movedWhileHidden = pet.state.t !== stepsBefore;
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
        document.dispatchEvent(new Event('visibilitychange'));
        await wait(500);
        return { visible, visibleSteps, visibleMs, hidden, movedWhileHidden, resumed: draws };
      });
      t.diagnostic(`${kind}: ${counts.visible} draws in 2 s, ${(counts.visibleMs / Math.max(1, counts.visible)).toFixed(2)} ms each`);
      assert.ok(counts.visible <= 62 && counts.visible >= 10, `${kind} draws ${counts.visible} times in 2 s`);
      // The loop wakes only when a draw can be due, not on every display frame.
      assert.ok(counts.visibleSteps <= 64, `${kind} steps ${counts.visibleSteps} times in 2 s`);
      assert.equal(counts.hidden, 0, `${kind} draws nothing while hidden`);
      assert.equal(counts.movedWhileHidden, false);
      assert.ok(counts.resumed > 0, `${kind} draws again once visible`);
    }
  });

  test('an idle pet draws only when its picture changes', async (t) => {
    for (const kind of ['jelly', 'penguin', 'dog']) {
      await mountPet(kind);
      await settle(300);
      const draws = await page.evaluate(async () => {
        const pet = window.pet;
        // Antics are moves of their own, drawn smoothly: what counts here is a pet that only
        // breathes and blinks.
        if (pet.state) pet.state = { ...pet.state, antic: null, idleClock: -Infinity };
        let n = 0;
        if (pet.renderer) {
          const render = pet.renderer.render.bind(pet.renderer);
          pet.renderer.render = (...a) => {
            n++;
            render(...a);
          };
        } else {
          const paint = pet.paint;
          pet.paint = (...a) => {
            n++;
            paint(...a);
          };
        }
        await new Promise((r) => setTimeout(r, 3000));
        return n;
      });
      t.diagnostic(`${kind} idle: ${(draws / 3).toFixed(1)} draws a second`);
      // Four a second while it only breathes, plus short bursts for blinks.
      assert.ok(draws <= 30, `${kind} idle draws ${draws} times in 3 s`);
    }
  });

  test('nothing is fetched from outside the page', () => {
    assert.deepEqual(blocked, []);
  });
});
