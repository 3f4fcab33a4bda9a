"""A virtual desktop for whole-program tests and benchmarks: Xvfb, openbox and xcompmgr."""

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


def _display_answers(display, env):
    return subprocess.run(['xdpyinfo', '-display', display], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


class VirtualDesktop:
    """Starts the three programs on a free display number; stop() ends them."""

    def __init__(self, width=1920, height=1080, compositor=True):
        self.width = width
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
        for number in range(140, 240):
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
        if process.poll() is None:
            try:
                os.killpg(process.pid, 15)
            except ProcessLookupError:
                pass
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, 9)
                process.wait()

    def stop(self):
        for process in reversed(self.processes):
            self._stop(process)
        self.processes = []
        shutil.rmtree(self.log_dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
