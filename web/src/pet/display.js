// The display preferences as the page applies them: the page scaled inside a window of its own
// size times the scale, and the render host's opacity.

export const PAGE_WIDTH = 360;
export const PAGE_HEIGHT = 250;

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));
const orOne = (value) => (typeof value === 'number' && Number.isFinite(value) && value !== 0 ? value : 1);

export function displayFromConfig(config) {
  const scale = clamp(orOne(config?.scale), 0.6, 1.8);
  const opacity = clamp(orOne(config?.opacity), 0.3, 1);
  return {
    scale,
    opacity,
    width: Math.round(PAGE_WIDTH * scale),
    height: Math.round(PAGE_HEIGHT * scale),
    alwaysOnTop: Boolean(config?.always_on_top),
  };
}
