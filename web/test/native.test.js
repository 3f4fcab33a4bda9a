import assert from 'node:assert/strict';
import { afterEach, beforeEach, test } from 'node:test';

import * as native from '../src/shared/native.js';

// A stand-in for the channel the shell injects: records posts and answers them from a table.
function fakeChannel(answers = {}) {
  const listeners = new Map();
  const posts = [];
  return {
    label: 'pet',
    movedEvent: 'quillmoss:moved',
    posts,
    post(kind, name, args) {
      posts.push({ kind, name, args: JSON.parse(args) });
      const answer = answers[`${kind}:${name}`];
      if (answer instanceof Error) return Promise.reject(answer);
      return Promise.resolve(answer ?? 'null');
    },
    listen(name, callback) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = { callback };
      listeners.get(name).add(entry);
      return () => listeners.get(name).delete(entry);
    },
    deliver(batch) {
      for (const [event, payload] of batch)
        for (const entry of [...(listeners.get(event) ?? [])]) entry.callback({ event, payload });
    },
  };
}

let channel;
beforeEach(() => {
  channel = fakeChannel({
    'invoke:get_state': '{"name":"Bibo","level":3}',
    'invoke:broken': new Error('宠物不见了'),
    'window:outer_position': '{"x":-240,"y":17}',
    'window:outer_size': '{"width":720,"height":500}',
    'window:current_monitor': '{"name":"DP-1","position":{"x":0,"y":0},"size":{"width":3840,"height":2160},"scaleFactor":2}',
    'window:primary_monitor': 'null',
    'window:available_monitors': '[{"name":"a","position":{"x":0,"y":0},"size":{"width":1,"height":1},"scaleFactor":1}]',
  });
  globalThis.__quillmoss = channel;
});
afterEach(() => {
  delete globalThis.__quillmoss;
});

test('invoke resolves with the parsed answer and sends an empty object when given no arguments', async () => {
  assert.deepEqual(await native.invoke('get_state'), { name: 'Bibo', level: 3 });
  assert.deepEqual(channel.posts[0], { kind: 'invoke', name: 'get_state', args: {} });
  assert.equal(await native.invoke('set_pet_name', { name: 'Mochi' }), null);
  assert.deepEqual(channel.posts[1].args, { name: 'Mochi' });
});

test('invoke rejects with the error text itself, whatever the engine wrapped it in', async () => {
  await assert.rejects(native.invoke('broken'), (error) => error === '宠物不见了');
  channel.post = () => Promise.reject('Command nope not found');
  await assert.rejects(native.invoke('nope'), (error) => error === 'Command nope not found');
});

test('listeners get events in the order sent and stop after unlisten', () => {
  const seen = [];
  const unlisten = native.listen('pet-state', (event) => seen.push(event.payload.n));
  native.listen('other', () => seen.push('other'));
  channel.deliver([['pet-state', { n: 1 }], ['pet-state', { n: 2 }], ['other', null], ['pet-state', { n: 3 }]]);
  unlisten();
  channel.deliver([['pet-state', { n: 4 }]]);
  assert.deepEqual(seen, [1, 2, 'other', 3]);
});

test('window operations travel as window messages with their arguments', async () => {
  const win = native.currentWindow();
  assert.equal(win.label, 'pet');
  assert.deepEqual(await win.outerPosition(), { x: -240, y: 17 });
  assert.deepEqual(await win.outerSize(), { width: 720, height: 500 });
  await win.setPosition({ x: 10, y: -5, extra: 1 });
  await win.setSize({ width: 360, height: 250 });
  await win.setAlwaysOnTop(1);
  for (const op of ['show', 'hide', 'close', 'setFocus', 'startDragging']) await win[op]();
  assert.deepEqual(channel.posts.map((post) => [post.kind, post.name, post.args]), [
    ['window', 'outer_position', {}],
    ['window', 'outer_size', {}],
    ['window', 'set_position', { x: 10, y: -5 }],
    ['window', 'set_size', { width: 360, height: 250 }],
    ['window', 'set_always_on_top', { on: true }],
    ['window', 'show', {}],
    ['window', 'hide', {}],
    ['window', 'close', {}],
    ['window', 'set_focus', {}],
    ['window', 'start_dragging', {}],
  ]);
});

test('monitors come back in one shape, and a missing monitor is null', async () => {
  assert.deepEqual(await native.currentMonitor(), {
    name: 'DP-1', position: { x: 0, y: 0 }, size: { width: 3840, height: 2160 }, scaleFactor: 2,
  });
  assert.equal(await native.primaryMonitor(), null);
  assert.equal((await native.availableMonitors()).length, 1);
});

test('onMoved listens to the window\'s own move event', () => {
  const moves = [];
  native.currentWindow().onMoved((event) => moves.push(event.payload));
  channel.deliver([['quillmoss:moved', { x: 5, y: 6 }]]);
  assert.deepEqual(moves, [{ x: 5, y: 6 }]);
});

test('without the shell\'s channel the calls fail loudly', async () => {
  delete globalThis.__quillmoss;
  await assert.rejects(native.invoke('get_state'), /native bridge is not available/);
});
