// Stand-in content of the pet window until the pet page lands: draws a small square with WebGL
// (a 2D fill when WebGL is missing) and proves every road of the bridge, reporting each result
// through `log`. The native side and the end-to-end test read those lines.

export function drawSquare(canvas) {
  const gl = canvas.getContext('webgl');
  if (gl) {
    gl.clearColor(0.9, 0.45, 0.15, 1.0);
    gl.clear(gl.COLOR_BUFFER_BIT);
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    const renderer = info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER);
    return { webgl: true, renderer: String(renderer) };
  }
  const context = canvas.getContext('2d');
  context.fillStyle = 'rgb(230, 115, 38)';
  context.fillRect(0, 0, canvas.width, canvas.height);
  return { webgl: false, renderer: '2d' };
}

export async function probeBridge(native, log) {
  const win = native.currentWindow();
  native.listen('pet-state', (event) => log(`event pet-state ${JSON.stringify(event.payload).slice(0, 80)}`));
  win.onMoved((event) => log(`moved ${event.payload.x} ${event.payload.y}`));
  try {
    const state = await native.invoke('get_state');
    log(`invoke get_state resolved ${JSON.stringify(state).slice(0, 80)}`);
  } catch (error) {
    log(`invoke get_state rejected ${error}`);
  }
  try {
    const [position, size, scale, monitor] = await Promise.all([
      win.outerPosition(), win.outerSize(), win.scaleFactor(), native.currentMonitor(),
    ]);
    log(`window ${win.label} at ${position.x} ${position.y} size ${size.width} ${size.height} scale ${scale} `
      + `monitor ${monitor ? monitor.name : 'none'}`);
  } catch (error) {
    log(`window query failed ${error}`);
  }
}
