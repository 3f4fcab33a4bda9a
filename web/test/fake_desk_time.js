// Timeouts, intervals and a clock that a test moves by hand, for the behaviours that move the
// window; promises settle between the steps.
export function fakeDeskTime() {
  let now = 0;
  let nextId = 1;
  const pending = new Map();
  const add = (callback, ms, every) => {
    const id = nextId++;
    pending.set(id, { at: now + Math.max(ms, 1), callback, every });
    return id;
  };
  const settle = async () => {
    for (let i = 0; i < 20; i += 1) await new Promise((resolve) => setImmediate(resolve));
  };
  return {
    clock: { now: () => now },
    timers: {
      setTimeout: (callback, ms = 0) => add(callback, ms, null),
      setInterval: (callback, ms) => add(callback, ms, ms),
      clearTimeout: (id) => pending.delete(id),
      clearInterval: (id) => pending.delete(id),
    },
    settle,
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        await settle();
        const due = [...pending.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at || a[0] - b[0]);
        if (due.length === 0) break;
        const [id, timer] = due[0];
        now = timer.at;
        if (timer.every) timer.at = now + timer.every;
        else pending.delete(id);
        timer.callback();
      }
      now = end;
      await settle();
    },
  };
}

