"""A virtual desktop for whole-program tests and benchmarks: Xvfb, openbox and xcompmgr; and the
small helpers the scripts share to start the program on it and find its pet window."""

import ctypes
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time


def lone_binary(binary, folder):
    """The binary under a folder with nothing else in it, so that no clips beside it reach the
    program (it finds its shipped data beside itself): a hard link, a copy across file systems."""
    path = os.path.join(folder, os.path.basename(binary))
    try:
        os.link(binary, path)
    except OSError:
        shutil.copy2(binary, path)
    return path


# How long the program may take to start and show its first window, page or tray icon: a test
# build (sanitizers) with its web process on a machine loaded by parallel builds and suites.
START_TIMEOUT = 120


def wait_for(predicate, timeout, what):
    """The first true value of predicate(), polled every 0.1 s; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f'timed out after {timeout} s waiting for {what}')


def rerun_in_private_session(script, *argv):
    """Runs the script again inside its own session bus, once; returns its exit code, or None
    when this already is that run. The tray, its watcher and the program then share one bus."""
    if os.environ.get('QM_E2E_SESSION'):
        return None
    env = dict(os.environ, QM_E2E_SESSION='1')
    return subprocess.run(['dbus-run-session', '--', sys.executable, os.path.abspath(script), *argv],
                          env=env).returncode


def pss_kib(pid):
    """The proportional set size of one process in KiB, 0 when it has gone."""
    try:
        with open(f'/proc/{pid}/smaps_rollup') as f:
            for line in f:
                if line.startswith('Pss:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def process_tree(root):
    """The pid and every descendant of it (the web processes of the program included)."""
    children = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def page_process(session):
    """The live web process in the program's session: the pet page's, while no room is open."""
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            with open(f'/proc/{pid}/stat') as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index('(') + 1:stat.rindex(')')]
        state, _, _, sid = stat[stat.rindex(')') + 2:].split()[:4]
        if name.startswith('WebKitWebProces') and int(sid) == session and state != 'Z':
            return int(pid)
    return None


PET_W, PET_H = 360, 250
DATA_ID = 'com.quillmoss.desktop'
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# A window of the test's own: x y width height title prgname. It prints "mapped" once shown and
# "press" for every button press it gets.
TEST_WINDOW = r'''
import sys
import gi
gi.require_version('Gtk', '3.0')
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk, GLib, Gtk
GLib.set_prgname(sys.argv[6])
window = Gtk.Window(title=sys.argv[5])
window.set_default_size(int(sys.argv[3]), int(sys.argv[4]))
window.move(int(sys.argv[1]), int(sys.argv[2]))
window.add_events(Gdk.EventMask.BUTTON_PRESS_MASK)
window.connect('button-press-event', lambda *_: print('press', flush=True))
window.connect('map-event', lambda *_: print('mapped', flush=True))
window.connect('destroy', Gtk.main_quit)
window.show_all()
Gtk.main()
'''


def run(env, *argv):
    """The standard output of a command, as text."""
    return subprocess.run(argv, env=env, capture_output=True, text=True).stdout


def read_text(path):
    """A file's text (a log still being written included); empty when it cannot be read."""
    try:
        with open(path, 'rb') as f:
            return f.read().decode('utf-8', 'replace')
    except OSError:
        return ''


def find_windows(env, *search):
    """The ids xdotool search finds, as text. xdotool gives up with an X error when a window goes
    while it walks the tree (a web process that ends takes its windows with it), and that is no
    answer: it is asked again."""
    for _ in range(20):
        done = subprocess.run(['xdotool', 'search', *search], env=env, capture_output=True, text=True)
        if 'X Error' not in done.stderr:
            return done.stdout.split()
    raise AssertionError(f'xdotool search {" ".join(search)} kept failing: {done.stderr.strip()}')


def pet_window(env, width=PET_W, height=PET_H):
    """(window id, x, y) of the program's pet window, told from its other windows by its size."""
    for wid in find_windows(env, '--name', '^Pet$'):
        out = run(env, 'xdotool', 'getwindowgeometry', '--shell', wid)
        values = dict(line.split('=', 1) for line in out.split() if '=' in line)
        if int(values.get('WIDTH', 0)) == width and int(values.get('HEIGHT', 0)) == height:
            return int(wid), int(values['X']), int(values['Y'])
    return None


def pet_geometry(env, width=PET_W, height=PET_H):
    """(x, y) of the pet window, or None."""
    found = pet_window(env, width, height)
    return found[1:] if found else None


def grab(env, x, y, path, width=PET_W, height=PET_H):
    """A screenshot of the root window's rectangle at (x, y), saved to path; its raw RGB bytes."""
    subprocess.run(['import', '-window', 'root', '-crop', f'{width}x{height}+{x}+{y}', '+repage', path],
                   env=env, check=True)
    return subprocess.run(['convert', path, '-depth', '8', 'rgb:-'], capture_output=True, check=True).stdout


def grab_window(env, window, path):
    """What the window itself holds (its own picture, read from the window rather than from the
    screen), saved to path; its raw RGB bytes. Unlike a screenshot it does not depend on how soon
    the compositor has drawn a window that moves."""
    subprocess.run(['import', '-window', str(window), path], env=env, check=True)
    return subprocess.run(['convert', path, '-depth', '8', 'rgb:-'], capture_output=True, check=True).stdout


def count_pixels(raw, box, test, width=PET_W):
    """How many pixels of a box (left, top, right, bottom) in raw RGB pass test(r, g, b)."""
    left, top, right, bottom = box
    hits = 0
    for row in range(top, bottom):
        start = (row * width + left) * 3
        chunk = raw[start:start + (right - left) * 3]
        for i in range(0, len(chunk), 3):
            if test(chunk[i], chunk[i + 1], chunk[i + 2]):
                hits += 1
    return hits


def is_fur(r, g, b):
    # The dog's cream fur under toon light: warm, light, red over green over blue.
    return r >= 150 and r >= g >= b and r - b >= 20


def is_bubble_white(r, g, b):
    return r >= 240 and g >= 240 and b >= 240 and max(r, g, b) - min(r, g, b) <= 8


def pet_env(desktop, home):
    """The environment for the program on the desktop, with its HOME and XDG folders under home,
    and an mcp.json there that has the program listen on a port of its own (see own_mcp_port)."""
    env = desktop.env()
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, '.local/share'),
               XDG_CONFIG_HOME=os.path.join(home, '.config'),
               XDG_CACHE_HOME=os.path.join(home, '.cache'), QM_TEST_HOOKS='1', NO_AT_BRIDGE='1')
    # Runtime files (sockets of the session's services) would be shared with every other program.
    env.pop('XDG_RUNTIME_DIR', None)
    # No accessibility bus for the web processes: on a loaded machine starting its registry in
    # the test's session bus held a page up for its D-Bus timeout (25 s), more than once.
    env['WEBKIT_A11Y_BUS_ADDRESS'] = 'unix:path=' + os.path.join(home, 'no-accessibility-bus')
    # Mesa's shader cache outlives a run, as a person's does between starts. In a fresh cache the
    # software rasteriser compiles every shader of a page's first frame again, in every program
    # of every parallel run: on a loaded machine that kept a page's first picture off the screen
    # for more than two minutes. Compiled shaders depend only on the shader and the driver.
    env.setdefault('MESA_SHADER_CACHE_DIR', os.path.join(tempfile.gettempdir(),
                                                          f'quillmoss-e2e-shader-cache-{os.getuid()}'))
    # GStreamer's plugin registry too: built in a fresh cache it held the first clip's load up
    # for 10-14 s at a load average of 40, the window in which a new source can freeze the page.
    env.setdefault('GST_REGISTRY', os.path.join(tempfile.gettempdir(),
                                                f'quillmoss-e2e-gst-registry-{os.getuid()}.bin'))
    # GTK and WebKit keep caches until exit, which LeakSanitizer would call leaks (and end the
    # program with an error): off, whatever else the caller asked AddressSanitizer for.
    options = [option for option in env.get('ASAN_OPTIONS', '').split(':')
               if option and not option.startswith('detect_leaks=')]
    env['ASAN_OPTIONS'] = ':'.join(options + ['detect_leaks=0'])
    own_mcp_port(data_dir(home))
    return env


def data_dir(home):
    return os.path.join(home, '.local/share', DATA_ID)


def own_mcp_port(data, enabled=True, token=''):
    """An mcp.json (unless the test wrote one) asking for port 0: the system picks a free port, so
    that neither a pet the user runs on the default port nor another test's program meets this
    one. The token is the test's own, so that requests know what to send."""
    path = os.path.join(data, 'mcp.json')
    if os.path.exists(path):
        return
    os.makedirs(data, exist_ok=True)
    with open(path, 'w') as f:
        json.dump({'enabled': enabled, 'port': 0, 'token': token}, f)


# The line the program prints at start: where its data folder is and where its MCP endpoint listens.
START_LINE = re.compile(r'^Quillmoss: data folder (?P<data>.+); MCP endpoint (?P<where>.+)$', re.M)


def start_line(output):
    """(data folder, where the endpoint listens) from the program's output, or None."""
    found = START_LINE.search(output)
    return (found.group('data'), found.group('where')) if found else None


def mcp_port(output):
    """The port the program's MCP endpoint listens on, from its start line; None before it."""
    found = start_line(output)
    port = re.fullmatch(r'http://127\.0\.0\.1:(\d+)/mcp', found[1]) if found else None
    return int(port.group(1)) if port else None


def write_pet_state(data, name='Bibo', **changes):
    """A pet named already: no naming box takes the mouse or the keyboard, and no achievement
    announcement takes the bubble. `changes` go into petstate.json as the program's own."""
    os.makedirs(data, exist_ok=True)
    now = int(time.time())
    with open(os.path.join(data, 'petstate.json'), 'w') as f:
        json.dump({'mood': 0.7, 'energy': 0.8, 'last_interaction': now, 'updated': now,
                   'name': name, 'named': True, 'achievements': ['named'], **changes}, f)


def link_user_clips(data):
    """The repository's clip set as the user's own clips (the data folder's anim)."""
    os.makedirs(data, exist_ok=True)
    os.symlink(os.path.join(REPO, 'resources', 'anim'), os.path.join(data, 'anim'))


def start_program(binary, env, log_path):
    """The program in a session of its own, its output to log_path."""
    with open(log_path, 'wb') as log:
        return subprocess.Popen([binary], env=env, stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True)


def open_test_window(env, x, y, width, height, title, prgname, stdout=subprocess.DEVNULL):
    """Starts TEST_WINDOW in a session of its own."""
    return subprocess.Popen(['/usr/bin/python3', '-c', TEST_WINDOW, str(x), str(y), str(width), str(height),
                             title, prgname], env=env, stdout=stdout, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, start_new_session=True)


def stop_group(process, timeout=10):
    """Ends a process started in a session of its own, and all of that session: TERM, then KILL."""
    if process and process.poll() is None:
        try:
            os.killpg(process.pid, 15)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(process.pid, 9)
            except ProcessLookupError:
                pass
            process.wait()


def _lock_holder(number):
    """The pid in the X server lock file of a display, None without one."""
    try:
        with open(f'/tmp/.X{number}-lock') as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def _display_answers(display, env):
    return subprocess.run(['xdpyinfo', '-display', display], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


class _Rectangle(ctypes.Structure):
    _fields_ = [('x', ctypes.c_short), ('y', ctypes.c_short), ('width', ctypes.c_ushort),
                ('height', ctypes.c_ushort)]


class _Image(ctypes.Structure):
    # The leading fields of Xlib's XImage, up to the pixel layout.
    _fields_ = [('width', ctypes.c_int), ('height', ctypes.c_int), ('xoffset', ctypes.c_int),
                ('format', ctypes.c_int), ('data', ctypes.POINTER(ctypes.c_ubyte)), ('byte_order', ctypes.c_int),
                ('bitmap_unit', ctypes.c_int), ('bitmap_bit_order', ctypes.c_int), ('bitmap_pad', ctypes.c_int),
                ('depth', ctypes.c_int), ('bytes_per_line', ctypes.c_int), ('bits_per_pixel', ctypes.c_int)]


class _X11:
    """The few Xlib calls the command-line tools do not make: whether a display has a compositing
    manager, a window's input shape (where it takes the pointer), and a quick look at the screen."""

    SHAPE_INPUT = 2
    Z_PIXMAP = 2

    def __init__(self):
        lib = self.lib = ctypes.CDLL('libX11.so.6')
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XGetSelectionOwner.restype = ctypes.c_ulong
        lib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        lib.XFree.argtypes = [ctypes.c_void_p]
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        lib.XTranslateCoordinates.restype = ctypes.c_int
        lib.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                              ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                              ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong)]
        lib.XGetImage.restype = ctypes.POINTER(_Image)
        lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        # Xlib's own handler ends the process on any X error, such as asking about a window that has
        # just gone; this one lets the call fail instead.
        handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
        self._ignore_errors = handler_type(lambda display, event: 0)
        lib.XSetErrorHandler.restype = ctypes.c_void_p
        lib.XSetErrorHandler.argtypes = [handler_type]
        lib.XSetErrorHandler(self._ignore_errors)
        lib.XDisplayKeycodes.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
        lib.XGetKeyboardMapping.restype = ctypes.POINTER(ctypes.c_ulong)
        lib.XGetKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
        lib.XChangeKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                               ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]
        lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.XQueryPointer.restype = ctypes.c_int
        lib.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.POINTER(ctypes.c_ulong)] * 2 \
            + [ctypes.POINTER(ctypes.c_int)] * 4 + [ctypes.POINTER(ctypes.c_uint)]
        ext = self.ext = ctypes.CDLL('libXext.so.6')
        ext.XShapeGetRectangles.restype = ctypes.POINTER(_Rectangle)
        ext.XShapeGetRectangles.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                            ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]

    def _connect(self, display):
        connection = self.lib.XOpenDisplay(display.encode())
        if not connection:
            raise RuntimeError(f'cannot open the display {display}')
        return connection

    def has_owner(self, display, selection):
        try:
            connection = self._connect(display)
        except RuntimeError:
            return False
        try:
            return self.lib.XGetSelectionOwner(connection, self.lib.XInternAtom(connection, selection, 0)) != 0
        finally:
            self.lib.XCloseDisplay(connection)

    def origin(self, display, window):
        """Where the window's top-left pixel is on the screen; None once it has gone."""
        connection = self._connect(display)
        try:
            x, y, child = ctypes.c_int(0), ctypes.c_int(0), ctypes.c_ulong(0)
            root = self.lib.XDefaultRootWindow(connection)
            if not self.lib.XTranslateCoordinates(connection, window, root, 0, 0, ctypes.byref(x), ctypes.byref(y),
                                                  ctypes.byref(child)):
                return None
            return x.value, y.value
        finally:
            self.lib.XCloseDisplay(connection)

    def screen_rgb(self, display, x, y, width, height):
        """The raw RGB bytes of a rectangle of the screen (the root window as composited)."""
        connection = self._connect(display)
        try:
            image = self.lib.XGetImage(connection, self.lib.XDefaultRootWindow(connection), x, y, width, height,
                                       0xFFFFFFFF, self.Z_PIXMAP)
            if not image:
                raise RuntimeError(f'cannot read the screen of {display} at {x}, {y}')
            try:
                picture = image.contents
                if picture.bits_per_pixel != 32 or picture.byte_order != 0:
                    raise RuntimeError(f'unexpected screen format ({picture.bits_per_pixel} bits per pixel)')
                stride = picture.bytes_per_line
                raw = ctypes.string_at(picture.data, stride * height)
            finally:
                self.lib.XFree(image.contents.data)
                self.lib.XFree(image)
        finally:
            self.lib.XCloseDisplay(connection)
        rgb = bytearray(width * height * 3)
        for row in range(height):
            line = raw[row * stride:row * stride + width * 4]
            rgb[row * width * 3 + 0:(row + 1) * width * 3:3] = line[2::4]
            rgb[row * width * 3 + 1:(row + 1) * width * 3:3] = line[1::4]
            rgb[row * width * 3 + 2:(row + 1) * width * 3:3] = line[0::4]
        return bytes(rgb)

    def bind_keys(self, display, text):
        """Gives every character of text that the keyboard lacks a key of its own, on keys that
        have none. xdotool types such a character by binding a spare key to it for that one press
        and taking it back at once; a loaded client reads the press only after that and gets
        another character or none. A character with a key of its own is typed as a plain press."""
        connection = self._connect(display)
        try:
            low, high = ctypes.c_int(0), ctypes.c_int(0)
            self.lib.XDisplayKeycodes(connection, ctypes.byref(low), ctypes.byref(high))
            count = high.value - low.value + 1
            per = ctypes.c_int(0)
            table = self.lib.XGetKeyboardMapping(connection, low.value, count, ctypes.byref(per))
            rows = [[table[code * per.value + i] for i in range(per.value)] for code in range(count)]
            self.lib.XFree(table)
            bound = {sym for row in rows for sym in row}
            spare = [code for code in range(count) if not any(rows[code])]
            for char in dict.fromkeys(text):
                point = ord(char)
                sym = point if 0x20 <= point <= 0x7E or 0xA0 <= point <= 0xFF else 0x01000000 | point
                if sym in bound:
                    continue
                if not spare:
                    raise RuntimeError(f'no spare key left on {display} for {char!r}')
                code = spare.pop()
                keysyms = (ctypes.c_ulong * per.value)(*([sym] * per.value))
                self.lib.XChangeKeyboardMapping(connection, low.value + code, per.value, keysyms, 1)
                bound.add(sym)
            self.lib.XSync(connection, 0)
        finally:
            self.lib.XCloseDisplay(connection)

    def windows_at_pointer(self, display):
        """The windows under the pointer from the root's child down to the deepest, the one a click
        there goes to: input shapes count, the window manager's frames too."""
        connection = self._connect(display)
        try:
            chain = []
            window = self.lib.XDefaultRootWindow(connection)
            root, child = ctypes.c_ulong(0), ctypes.c_ulong(0)
            at = [ctypes.c_int(0) for _ in range(4)]
            mask = ctypes.c_uint(0)
            while self.lib.XQueryPointer(connection, window, ctypes.byref(root), ctypes.byref(child),
                                         *(ctypes.byref(value) for value in at), ctypes.byref(mask)) and child.value:
                window = child.value
                chain.append(window)
            return chain
        finally:
            self.lib.XCloseDisplay(connection)

    def input_rectangles(self, display, window):
        """The rectangles of the window's input shape, in its own pixels (all of it when unshaped)."""
        connection = self._connect(display)
        try:
            count, ordering = ctypes.c_int(0), ctypes.c_int(0)
            found = self.ext.XShapeGetRectangles(connection, window, self.SHAPE_INPUT, ctypes.byref(count),
                                                 ctypes.byref(ordering))
            rectangles = [(found[i].x, found[i].y, found[i].width, found[i].height) for i in range(count.value)]
            if found:
                self.lib.XFree(found)
            return rectangles
        finally:
            self.lib.XCloseDisplay(connection)


_x11 = None


def _xlib():
    global _x11
    _x11 = _x11 or _X11()
    return _x11


def type_text(env, text, delay_ms=60):
    """Types text with xdotool, every character on a key of its own (see _X11.bind_keys)."""
    _xlib().bind_keys(env['DISPLAY'], text)
    run(env, 'xdotool', 'type', '--delay', str(delay_ms), text)


def look(env, x, y, width=PET_W, height=PET_H):
    """The raw RGB bytes of the screen's rectangle at (x, y), as count_pixels reads them: read
    straight from the X server, so quick enough to catch a bubble that shows for a second on a
    loaded machine (grab saves a picture besides, at the cost of two programs)."""
    return _xlib().screen_rgb(env['DISPLAY'], x, y, width, height)


def look_at_window(env, window, width=PET_W, height=PET_H):
    """What the screen shows where the window is, as look() reads it; None once it has gone. Quicker
    than finding the window again with xdotool: for a bubble that shows for its reading time only."""
    where = _xlib().origin(env['DISPLAY'], window)
    return look(env, *where, width, height) if where else None


def takes_pointer(env, window, x, y):
    """Whether the window takes the pointer at its own pixel (x, y): the pet window lets it through
    (an empty input shape) wherever the page finds nothing of the pet under it."""
    return any(left <= x < left + width and top <= y < top + height
               for left, top, width, height in _xlib().input_rectangles(env['DISPLAY'], window))


def pointer_over(env, window):
    """Whether a click where the pointer is goes to the window (or a window inside it). The window
    manager copies the pet window's input shape onto its frame in its own time, and until then a
    click goes where the old shape sends it."""
    return window in _xlib().windows_at_pointer(env['DISPLAY'])


def rest_pointer(env, window, x, y, taken=True, timeout=30):
    """Moves the pointer to the window's pixel (x, y) and waits until the pet page has seen it
    there and the window manager has caught up: a click there goes to the window (taken) or
    through it (not taken)."""
    geometry = run(env, 'xdotool', 'getwindowgeometry', '--shell', str(window))
    values = dict(line.split('=', 1) for line in geometry.split() if '=' in line)
    run(env, 'xdotool', 'mousemove', str(int(values['X']) + x), str(int(values['Y']) + y))
    wait_for(lambda: takes_pointer(env, window, x, y) == taken and pointer_over(env, window) == taken, timeout,
             f'the pet window to {"take" if taken else "let through"} the pointer at {x}, {y}')


class VirtualDesktop:
    """Starts the three programs on a free display number of `displays`; stop() ends them. Each start waits
    until its program is ready (the display answers, the window manager manages, the compositor
    composites), so that nothing the tests start meets a half-made desktop however loaded the
    machine is."""

    # Limits for a machine under heavy load; on a quiet one each takes well under a second.
    READY_TIMEOUT = 60

    def __init__(self, width=1920, height=1080, compositor=True, displays=range(140, 240)):
        self.width = width
        self.displays = displays
        self.height = height
        self.compositor = compositor
        self.processes = []
        self.display = None
        self.log_dir = tempfile.mkdtemp(prefix='quillmoss-desktop-')

    def _spawn(self, name, argv, env, pass_fds=()):
        path = os.path.join(self.log_dir, name + '.log')
        with open(path, 'ab') as log:
            process = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL, start_new_session=True, pass_fds=pass_fds)
        process.log_path = path
        self.processes.append(process)
        return process

    def _start_xvfb(self, number, env):
        """Xvfb on :number, once it accepts connections; None when the number is taken. Xvfb takes
        the display's lock file atomically and writes its pid there; another server on the same
        number makes it exit. The display is ours once the lock holds our pid and it answers, so
        that no other server answering on that number can be taken for ours."""
        display = f':{number}'
        # Without -noreset the server resets when its last client leaves (the check below), and
        # turns away whoever connects meanwhile: the window manager, now and then. Without -r a key
        # that xdotool releases late on a loaded machine repeats itself ("stooooory").
        xvfb = self._spawn('xvfb', ['Xvfb', display, '-screen', '0', f'{self.width}x{self.height}x24',
                                    '-nolisten', 'tcp', '-noreset', '-r'], env)
        deadline = time.monotonic() + self.READY_TIMEOUT
        while xvfb.poll() is None and time.monotonic() < deadline:
            if _lock_holder(number) == xvfb.pid and _display_answers(display, env):
                return xvfb
            time.sleep(0.05)
        self._stop(xvfb)
        self.processes.remove(xvfb)
        return None

    def _wait(self, ready, what):
        deadline = time.monotonic() + self.READY_TIMEOUT
        while not ready():
            for process in self.processes:
                if process.poll() is not None:
                    raise RuntimeError(f'{process.args[0]} ended ({process.returncode}) while waiting for {what} on '
                                       f'{self.display}:\n{read_text(process.log_path)[-2000:]}')
            if time.monotonic() > deadline:
                raise RuntimeError(f'timed out after {self.READY_TIMEOUT} s waiting for {what} on {self.display}')
            time.sleep(0.05)

    def start(self):
        try:
            return self._start_all()
        except BaseException:
            self.stop()
            raise

    def _start_all(self):
        env = dict(os.environ)
        for number in self.displays:
            if os.path.exists(f'/tmp/.X{number}-lock') or os.path.exists(f'/tmp/.X11-unix/X{number}'):
                continue
            if self._start_xvfb(number, env):
                self.display = f':{number}'
                break
        if not self.display:
            raise RuntimeError('no free display for Xvfb')
        env['DISPLAY'] = self.display
        self._spawn('openbox', ['openbox'], env)
        # The window manager is ready when it has set its check window.
        self._wait(lambda: 'window id' in subprocess.run(['xprop', '-root', '_NET_SUPPORTING_WM_CHECK'], env=env,
                                                         capture_output=True, text=True).stdout,
                   'the window manager')
        if self.compositor:
            self._spawn('xcompmgr', ['xcompmgr'], env)
            # A window made before the compositor runs would get no see-through visual.
            x11 = _X11()
            self._wait(lambda: x11.has_owner(self.display, b'_NET_WM_CM_S0'), 'the compositor')
        return self

    def env(self, base=None):
        env = dict(base if base is not None else os.environ)
        env['DISPLAY'] = self.display
        return env

    @staticmethod
    def _stop(process):
        stop_group(process, 5)

    def stop(self):
        for process in reversed(self.processes):
            self._stop(process)
        self.processes = []
        shutil.rmtree(self.log_dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
