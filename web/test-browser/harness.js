// Builds the pages once, serves them over HTTP on loopback with the fake bridge put in front of
// the page scripts, and drives Debian's Chromium through playwright-core.

import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, '..');
export const artifacts = process.env.QM_PAGE_ARTIFACTS ?? join(here, 'artifacts');

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.wasm': 'application/wasm', '.glb': 'model/gltf-binary' };

// One renderer module of the pages as a script for a page's <script> tag, its exports under `name`.
export async function bundleRenderer(file, name) {
  const { build } = await import('vite');
  const out = await build({
    configFile: false,
    logLevel: 'error',
    build: { write: false, minify: false, lib: { entry: resolve(web, 'src/pet/renderers', file), formats: ['iife'], name, fileName: name } },
  });
  return (Array.isArray(out) ? out : [out])[0].output[0].code;
}

function buildPages() {
  const out = mkdtempSync(join(tmpdir(), 'quillmoss-pages-'));
  execFileSync(process.execPath, [join(web, 'node_modules/vite/bin/vite.js'), 'build', '--outDir', out, '--emptyOutDir', '--logLevel', 'error'], { cwd: web, stdio: 'inherit' });
  return out;
}

function serve(root) {
  const fake = readFileSync(join(here, 'fake_bridge.js'));
  const server = createServer((request, response) => {
    const path = new URL(request.url, 'http://localhost').pathname;
    if (path === '/__fake/bridge.js') {
      response.writeHead(200, { 'content-type': 'text/javascript' });
      response.end(fake);
      return;
    }
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!file.startsWith(root)) {
      response.writeHead(403).end();
      return;
    }
    let body;
    try {
      body = readFileSync(file);
    } catch {
      response.writeHead(404).end();
      return;
    }
    if (extname(file) === '.html')
      body = Buffer.from(body.toString('utf8').replace('<head>', '<head><script src="/__fake/bridge.js"></script>'));
    response.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
    response.end(body);
  });
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

export async function startHarness() {
  const root = buildPages();
  const server = await serve(root);
  const profile = mkdtempSync(join(tmpdir(), 'quillmoss-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 360, height: 250 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  mkdirSync(artifacts, { recursive: true });
  const url = `http://127.0.0.1:${server.address().port}/index.html`;

  // A fresh page with its own scenario. `noWebGL` makes every WebGL context request fail.
  async function open(scenario = {}, { noWebGL = false } = {}) {
    const page = await context.newPage();
    const logs = [];
    page.on('console', (message) => logs.push(message.text()));
    page.on('pageerror', (error) => logs.push(`pageerror: ${error.message}`));
    await page.addInitScript(({ scenario, noWebGL }) => {
      globalThis.__scenario = scenario;
      if (noWebGL) {
        const getContext = HTMLCanvasElement.prototype.getContext;
        HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
          return /webgl/.test(kind) ? null : getContext.call(this, kind, ...rest);
        };
      }
    }, { scenario, noWebGL });
    await page.goto(url);
    return { page, logs };
  }

  async function stop() {
    await context.close();
    await new Promise((done) => server.close(done));
    rmSync(root, { recursive: true, force: true });
    rmSync(profile, { recursive: true, force: true });
  }

  return { open, stop };
}
