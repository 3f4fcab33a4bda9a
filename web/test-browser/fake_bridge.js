// A stand-in for the channel the shell injects into its pages, loaded by the page tests before
// the page's own scripts. The test sets `__scenario` (answers by "kind:name") with an init script
// and reads `__calls`; an answer keyed "kind:name/value" applies only when the argument `name` has
// that value; `__emit(name, payload)` delivers an event, and an answer marked `manual`
// waits until the test calls `__answer(key, value)` or `__fail(key, text)`.
(() => {
  const scenario = globalThis.__scenario ?? {};
  const defaults = {
    'invoke:get_state': { value: { name: 'Bibo', named: true, level: 1, mood: 0.7, energy: 0.8, emotion: 'idle', equipped: '', bond: 0, streak: 0, age_days: 1 } },
    'invoke:get_ui_config': { value: { scale: 1, opacity: 1, always_on_top: true } },
    'invoke:list_anims': { value: [] },
    'invoke:load_model': { value: null },
    'invoke:load_skin': { value: { builtin: 'dog' } },
    'window:outer_position': { value: { x: 100, y: 100 } },
    'window:outer_size': { value: { width: 360, height: 250 } },
    'window:current_monitor': { value: { name: 'fake', position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 } },
    'window:primary_monitor': { value: { name: 'fake', position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 } },
    'invoke:frontmost_window': { value: null },
    'invoke:recall_memory': { value: null },
  };
  const answers = { ...defaults, ...(scenario.answers ?? {}) };
  const listeners = new Map();
  const waiting = new Map();
  const calls = [];
  globalThis.__calls = calls;

  globalThis.__emit = (name, payload) => {
    for (const callback of [...(listeners.get(name) ?? [])]) callback({ event: name, payload });
  };
  const settle = (key, how) => {
    const queue = waiting.get(key) ?? [];
    const next = queue.shift();
    if (!next) throw new Error(`nothing waits for ${key}`);
    how(next);
  };
  globalThis.__answer = (key, value) => settle(key, (next) => next.resolve(JSON.stringify(value ?? null)));
  globalThis.__fail = (key, text) => settle(key, (next) => next.reject(new Error(text)));
  globalThis.__waiting = (key) => (waiting.get(key) ?? []).length;

  globalThis.__quillmoss = {
    label: 'pet',
    movedEvent: 'quillmoss:moved',
    post(kind, name, args) {
      const key = `${kind}:${name}`;
      const parsed = JSON.parse(args);
      calls.push({ kind, name, args: parsed });
      // An answer for one argument value ("invoke:load_anim/idle") wins over the command's own.
      const byName = typeof parsed?.name === 'string' ? answers[`${key}/${parsed.name}`] : undefined;
      const entry = byName ?? answers[key] ?? { value: null };
      if (entry.manual) {
        return new Promise((resolve, reject) => {
          if (!waiting.has(key)) waiting.set(key, []);
          waiting.get(key).push({ resolve, reject });
        });
      }
      return new Promise((resolve, reject) => {
        const finish = () => (entry.error !== undefined
          ? reject(new Error(entry.error))
          : resolve(JSON.stringify(entry.value ?? null)));
        setTimeout(finish, entry.delayMs ?? 0);
      });
    },
    listen(name, callback) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(callback);
      return () => listeners.get(name).delete(callback);
    },
  };
})();
