import { installRoaming } from '../src/pet/roaming.js';

// Fakes for the effect modules: a clock and timers the test steps by hand, elements with just
// what the modules touch, and a renderer that records what it was told.

export function fakeTime(start = 0) {
  let now = start;
  let nextId = 1;
  const pending = new Map();
  return {
    clock: { now: () => now },
    timers: {
      setTimeout(callback, ms) {
        const id = nextId++;
        pending.set(id, { at: now + ms, callback });
        return id;
      },
      clearTimeout(id) {
        pending.delete(id);
      },
    },
    // Runs every timer due up to now + ms, in time order.
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...pending.entries()].filter(([, timer]) => timer.at <= end).sort((a, b) => a[1].at - b[1].at || a[0] - b[0]);
        if (due.length === 0) break;
        const [id, timer] = due[0];
        pending.delete(id);
        now = timer.at;
        timer.callback();
      }
      now = end;
    },
  };
}

export function fakeElement() {
  const classes = new Set();
  return {
    textContent: '',
    hidden: false,
    style: {},
    dataset: {},
    children: [],
    classList: {
      add: (name) => classes.add(name),
      remove: (name) => classes.delete(name),
      contains: (name) => classes.has(name),
    },
    listeners: {},
    addEventListener(name, callback) {
      this.listeners[name] = callback;
    },
    replaceChildren() {
      this.children = [];
    },
    appendChild(child) {
      this.children.push(child);
    },
    removeChild(child) {
      this.children = this.children.filter((other) => other !== child);
    },
  };
}

export function fakeRenderer(name = 'fake', { act } = {}) {
  const told = [];
  return {
    name,
    told,
    mount(host) {
      told.push(['mount']);
      host.appendChild(name);
    },
    destroy() {
      told.push(['destroy']);
    },
    setEmotion(emotion, intensity) {
      told.push(['emotion', emotion, intensity]);
    },
    reflex(kind) {
      told.push(['reflex', kind]);
    },
    setVitals(mood, energy) {
      told.push(['vitals', mood, energy]);
    },
    ...(act ? { act: (action) => { told.push(['act', action]); return act(action); } } : {}),
  };
}

// A small seeded generator of numbers in [0, 1), so a long random run is the same every time.
export function seeded(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// The real activity machine on a page whose desktop cannot be read: its intervals never run, so
// nothing starts by itself, and what the page tells it is decided as on the desktop.
export function stillActivities(page, timers) {
  return installRoaming({
    page,
    win: { outerPosition: async () => ({ x: 0, y: 0 }), outerSize: async () => ({ width: 360, height: 250 }), setPosition: async () => {} },
    motion: { walkEvery: async () => true, slideTo: async () => true, glide: async () => true, stopWalkTimer() {} },
    invoke: async () => null,
    currentMonitor: async () => null,
    timers: { ...timers, setInterval: () => 0, clearInterval() {} },
    log: () => {},
  });
}
