// The pages' only door to native code. The shell injects a small channel object into every page
// of the program (`globalThis.__quillmoss`); everything here goes through it:
// - `invoke` reaches the program's command dispatcher;
// - `listen` receives the events the native side sends, in the order they were sent;
// - the window and monitor functions are the shell's own operations, which it checks against the
//   window's permission grant. Each is named here once, as `windowOperation('<name>'`; a native
//   test holds these names to the shell's table of window operations.
// Geometry is in physical pixels, except `setSize`, which takes logical pixels.

function channel() {
  const bridge = globalThis.__quillmoss;
  if (!bridge) throw new Error('the native bridge is not available');
  return bridge;
}

// Promises from the channel reject with whatever the engine makes of the native error; pages
// always get the error text itself.
function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

async function call(kind, name, args) {
  let answer;
  try {
    answer = await channel().post(kind, name, JSON.stringify(args ?? {}));
  } catch (error) {
    throw errorText(error);
  }
  return answer === undefined || answer === '' ? null : JSON.parse(answer);
}

// Calls a program command; resolves with its JSON answer, rejects with its error text.
export function invoke(name, args = {}) {
  return call('invoke', name, args);
}

// Prints one line on the program's standard error (the shell keeps it to one short line of plain
// text); never throws.
export function report(line) {
  return call('report', 'stderr', { line: String(line) }).catch(() => null);
}

// Calls `callback({ event, payload })` for every event of that name; returns a function that
// stops listening.
export function listen(name, callback) {
  return channel().listen(name, callback);
}

function windowOperation(operation, args) {
  return call('window', operation, args);
}

const toPoint = ({ x, y }) => ({ x, y });
const toSize = ({ width, height }) => ({ width, height });

function monitorOf(value) {
  if (!value) return null;
  return {
    name: value.name,
    position: toPoint(value.position),
    size: toSize(value.size),
    scaleFactor: value.scaleFactor,
  };
}

// The window this page runs in.
export function currentWindow() {
  return {
    label: channel().label,
    outerPosition: () => windowOperation('outer_position').then(toPoint),
    outerSize: () => windowOperation('outer_size').then(toSize),
    scaleFactor: () => windowOperation('scale_factor'),
    isVisible: () => windowOperation('is_visible'),
    setPosition: ({ x, y }) => windowOperation('set_position', { x, y }),
    setSize: ({ width, height }) => windowOperation('set_size', { width, height }),
    show: () => windowOperation('show'),
    hide: () => windowOperation('hide'),
    close: () => windowOperation('close'),
    setFocus: () => windowOperation('set_focus'),
    setAlwaysOnTop: (on) => windowOperation('set_always_on_top', { on: Boolean(on) }),
    startDragging: () => windowOperation('start_dragging'),
    // `callback({ payload: { x, y } })` with the new outer position after every move.
    onMoved: (callback) => channel().listen(channel().movedEvent, callback),
  };
}

// The monitor that holds most of this window, or null.
export function currentMonitor() {
  return windowOperation('current_monitor').then(monitorOf);
}

export function primaryMonitor() {
  return windowOperation('primary_monitor').then(monitorOf);
}

export function availableMonitors() {
  return windowOperation('available_monitors').then((list) => list.map(monitorOf));
}
