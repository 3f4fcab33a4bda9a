"""A virtual desktop for whole-program tests and benchmarks: Xvfb, openbox and xcompmgr; and the
small helpers the scripts share to start the program on it and find its pet window."""

import json
import os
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


def pet_window(env, width=PET_W, height=PET_H):
    """(window id, x, y) of the program's pet window, told from its other windows by its size."""
    for wid in run(env, 'xdotool', 'search', '--name', '^Pet$').split():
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
    """The environment for the program on the desktop, with its HOME and XDG folders under home."""
    env = desktop.env()
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, '.local/share'),
               XDG_CONFIG_HOME=os.path.join(home, '.config'),
               XDG_CACHE_HOME=os.path.join(home, '.cache'), QM_TEST_HOOKS='1')
    env.setdefault('ASAN_OPTIONS', 'detect_leaks=0')
    return env


def data_dir(home):
    return os.path.join(home, '.local/share', DATA_ID)


def write_pet_state(data, name='Bibo'):
    """A pet named already: no naming box takes the mouse or the keyboard, and no achievement
    announcement takes the bubble."""
    os.makedirs(data, exist_ok=True)
    now = int(time.time())
    with open(os.path.join(data, 'petstate.json'), 'w') as f:
        json.dump({'mood': 0.7, 'energy': 0.8, 'last_interaction': now, 'updated': now,
                   'name': name, 'named': True, 'achievements': ['named']}, f)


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


def _display_answers(display, env):
    return subprocess.run(['xdpyinfo', '-display', display], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


class VirtualDesktop:
    """Starts the three programs on a free display number of `displays`; stop() ends them."""

    def __init__(self, width=1920, height=1080, compositor=True, displays=range(140, 240)):
        self.width = width
        self.displays = displays
        self.height = height
        self.compositor = compositor
        self.processes = []
        self.display = None
        self.log_dir = tempfile.mkdtemp(prefix='quillmoss-desktop-')

    def _spawn(self, name, argv, env):
        log = open(os.path.join(self.log_dir, name + '.log'), 'wb')
        process = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, start_new_session=True)
        self.processes.append(process)
        return process

    def start(self):
        env = dict(os.environ)
        for number in self.displays:
            if os.path.exists(f'/tmp/.X{number}-lock') or os.path.exists(f'/tmp/.X11-unix/X{number}'):
                continue
            display = f':{number}'
            xvfb = self._spawn('xvfb', ['Xvfb', display, '-screen', '0', f'{self.width}x{self.height}x24',
                                        '-nolisten', 'tcp'], env)
            for _ in range(100):
                if xvfb.poll() is not None or _display_answers(display, env):
                    break
                time.sleep(0.05)
            if xvfb.poll() is None and _display_answers(display, env):
                self.display = display
                break
            self._stop(xvfb)
            self.processes.remove(xvfb)
        if not self.display:
            raise RuntimeError('no free display for Xvfb')
        env['DISPLAY'] = self.display
        self._spawn('openbox', ['openbox'], env)
        if self.compositor:
            self._spawn('xcompmgr', ['xcompmgr'], env)
        # The window manager is ready when it has set its check window.
        for _ in range(100):
            out = subprocess.run(['xprop', '-root', '_NET_SUPPORTING_WM_CHECK'], env=env,
                                 capture_output=True, text=True).stdout
            if 'window id' in out:
                break
            time.sleep(0.05)
        time.sleep(0.3)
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
