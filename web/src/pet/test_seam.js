// Builds made for the end-to-end tests let the program fix the page's clock and chance draws,
// so an idle pet perches or walks at once instead of after minutes of waiting. The setting is a
// JSON object the program puts on the page at start-up:
//   idleOffsetMs  added to every reading of the page clock (the pet has been left alone that long)
//   random        the chance draws, used in turn and repeated
// Normal builds leave this module out.

export function seamFrom(setting, clock) {
  const seam = {};
  if (!setting || typeof setting !== 'object') return seam;
  const offset = setting.idleOffsetMs;
  if (typeof offset === 'number' && Number.isFinite(offset)) seam.clock = { now: () => clock.now() + offset };
  const draws = setting.random;
  if (Array.isArray(draws) && draws.length > 0 && draws.every((d) => typeof d === 'number' && d >= 0 && d < 1)) {
    let next = 0;
    seam.random = () => {
      const value = draws[next];
      next = (next + 1) % draws.length;
      return value;
    };
  }
  return seam;
}

// The page's clock and chance draws as the program's setting fixes them (the page state is built
// with them), and the line the end-to-end tests wait for.
export function pageSeam(setting, clock, log = console.log) {
  const seam = seamFrom(setting, clock);
  if (seam.clock || seam.random) log(`[seam] clock ${seam.clock ? 'offset' : 'real'}, random ${seam.random ? 'fixed' : 'real'}`);
  return seam;
}
