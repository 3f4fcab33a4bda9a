#!/usr/bin/env python3
"""End-to-end tests of the real program on a virtual desktop.

Runs build/quillmoss under its own D-Bus session (dbus-run-session) on Xvfb with openbox and
xcompmgr, in a throw-away HOME, and checks what a user would see: the pet window and its
attributes, the transparent background, the page and its bridge, the saved window position,
single instance, the tray icon over D-Bus, and a clean exit on SIGTERM.

    run_e2e.py <path of the quillmoss binary>
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import START_TIMEOUT, VirtualDesktop, find_windows, mcp_port, pet_env, rerun_in_private_session, start_line, wait_for  # noqa: E402

BINARY = None
IDENTIFIER = 'com.quillmoss.desktop'


class Program:
    """One run of the binary with its output captured to files."""

    def __init__(self, env, name):
        self.out_path = os.path.join(env['HOME'], f'{name}.out')
        self.err_path = os.path.join(env['HOME'], f'{name}.err')
        self.process = subprocess.Popen([BINARY], env=env, stdin=subprocess.DEVNULL,
                                        stdout=open(self.out_path, 'wb'), stderr=open(self.err_path, 'wb'))

    def stdout(self):
        with open(self.out_path, encoding='utf-8', errors='replace') as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, encoding='utf-8', errors='replace') as f:
            return f.read()

    def wait_line(self, start, timeout=START_TIMEOUT):
        return wait_for(lambda: next((line for line in self.stdout().splitlines() if line.startswith(start)), None),
                        timeout, f'a line starting with {start!r} in the output')

    def terminate(self, timeout=30):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class EndToEnd(unittest.TestCase):
    """The cases share one desktop and run in the order of their names."""

    @classmethod
    def setUpClass(cls):
        # Class cleanups run also when this fails half-way, so that nothing is left running.
        cls.desktop = VirtualDesktop().start()
        cls.addClassCleanup(cls.desktop.stop)
        cls.home = tempfile.mkdtemp(prefix='quillmoss-e2e-home-')
        cls.addClassCleanup(shutil.rmtree, cls.home, ignore_errors=True)
        # A port of its own for the endpoint (mcp.json asks for 0), read back from the start line.
        cls.env = env = pet_env(cls.desktop, cls.home)
        cls.data = os.path.join(cls.home, '.local/share', IDENTIFIER)
        cls.watcher = None
        cls.addClassCleanup(cls.stop_watcher)
        cls.start_watcher()
        cls.program = Program(env, 'first')
        cls.addClassCleanup(lambda: cls.program.kill())
        cls.window = wait_for(cls.pet_window, START_TIMEOUT, 'the window "Pet"')

    @classmethod
    def start_watcher(cls, *options):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'sni_watcher.py')
        cls.watcher_out = os.path.join(cls.home, 'watcher.out')
        cls.watcher = subprocess.Popen([sys.executable, script, *options], env=cls.env,
                                       stdout=open(cls.watcher_out, 'wb'))
        wait_for(lambda: 'ready' in cls.watcher_lines(), 30, 'the StatusNotifierWatcher')

    @classmethod
    def stop_watcher(cls):
        if cls.watcher and cls.watcher.poll() is None:
            cls.watcher.terminate()
            cls.watcher.wait(5)
        cls.watcher = None

    @classmethod
    def watcher_lines(cls):
        with open(cls.watcher_out, encoding='utf-8') as f:
            return f.read().splitlines()

    @classmethod
    def registrations(cls):
        return [line for line in cls.watcher_lines() if line.startswith('registered ')]

    @classmethod
    def x(cls, *argv):
        return subprocess.run(list(argv), env=cls.env, capture_output=True, text=True).stdout

    @classmethod
    def pet_windows(cls):
        return find_windows(cls.env, '--onlyvisible', '--name', '^Pet$')

    @classmethod
    def pet_window(cls):
        windows = cls.pet_windows()
        return windows[0] if windows else None

    def geometry(self):
        info = self.x('xwininfo', '-id', self.window)
        values = {}
        for line in info.splitlines():
            key, _, value = line.strip().partition(':')
            values[key] = value.strip()
        return (int(values['Absolute upper-left X']), int(values['Absolute upper-left Y']),
                int(values['Width']), int(values['Height']))

    def pixel(self, shot, x, y):
        raw = subprocess.run(['convert', shot, '-crop', f'1x1+{x}+{y}', '-depth', '8', 'rgb:-'],
                             capture_output=True, check=True).stdout
        return tuple(raw[:3])

    def assert_close(self, color, expected, tolerance, what):
        self.assertTrue(all(abs(a - b) <= tolerance for a, b in zip(color, expected)),
                        f'{what}: {color} is not close to {expected}')

    def test_01_the_pet_window_has_its_size_and_attributes(self):
        _, _, width, height = self.geometry()
        self.assertEqual((width, height), (360, 250))
        states = self.x('xprop', '-id', self.window, '_NET_WM_STATE')
        self.assertIn('_NET_WM_STATE_ABOVE', states)
        self.assertIn('_NET_WM_STATE_SKIP_TASKBAR', states)
        self.assertIn('_NET_WM_STATE_SKIP_PAGER', states)
        # The window manager sets the extents once it has taken the window in.
        def extents():
            out = self.x('xprop', '-id', self.window, '_NET_FRAME_EXTENTS')
            return out if '=' in out else None
        self.assertIn('= 0, 0, 0, 0', wait_for(extents, 30, 'the frame extents'), 'the window manager drew a frame')
        # Motif hints: the decorations field (third value) is zero.
        motif = self.x('xprop', '-id', self.window, '_MOTIF_WM_HINTS').split('=')[1].split(',')
        self.assertEqual(int(motif[2], 16), 0)
        self.assertIn('Depth: 32', self.x('xwininfo', '-id', self.window), 'no RGBA visual')

    def test_02_the_page_loads_with_webgl_and_answers_over_the_bridge(self):
        # Test builds probe the bridge from every page (see the shell's test hooks).
        self.program.wait_line('[page pet] log: [probe] webgl ok')
        answer = self.program.wait_line('[page pet] log: [probe] invoke get_state')
        # A command that reached the dispatcher and came back with the pet's view.
        self.assertIn('resolved {', answer)
        self.assertIn('"level"', answer)
        window = self.program.wait_line('[page pet] log: [probe] window pet')
        self.assertIn('{"height":250,"width":360} 1.0 {"name":', window)
        refused = self.program.wait_line('[page pet] log: [probe] window set_title')
        self.assertIn('refused window.set_title is not allowed for the window pet', refused)

    def test_02a_the_start_line_says_where_the_data_and_the_endpoint_are(self):
        data, where = wait_for(lambda: start_line(self.program.stdout()), 30, 'the start line')
        self.assertEqual(data, self.data)
        port = mcp_port(self.program.stdout())
        self.assertIsNotNone(port, where)
        self.assertEqual(self.program.stdout().count(f'; MCP endpoint {where}'), 1)
        # The endpoint answers there, with the token of the test's own mcp.json (none).
        with open(os.path.join(self.data, 'mcp.json')) as f:
            token = json.load(f)['token']
        headers = {'Content-Type': 'application/json', **({'Authorization': f'Bearer {token}'} if token else {})}
        request = urllib.request.Request(where, data=b'{"jsonrpc":"2.0","id":1,"method":"ping"}', headers=headers)
        with urllib.request.urlopen(request, timeout=30) as reply:
            self.assertEqual(json.loads(reply.read()), {'jsonrpc': '2.0', 'id': 1, 'result': {}})

    def window_pixels(self, shot, left, top, width, height):
        raw = subprocess.run(['convert', shot, '-crop', f'{width}x{height}+{left}+{top}', '-depth', '8', 'rgb:-'],
                             capture_output=True, check=True).stdout
        return [tuple(raw[i:i + 3]) for i in range(0, len(raw), 3)]

    def test_03_the_desktop_shows_through_the_transparent_part(self):
        left, top, width, height = self.geometry()
        shot = os.path.join(self.home, 'screen.png')

        def drawn():
            if subprocess.run(['import', '-window', 'root', shot], env=self.env).returncode != 0:
                return None
            desktop = self.pixel(shot, 5, 5)
            pixels = self.window_pixels(shot, left, top, width, height)
            same = sum(1 for p in pixels if all(abs(a - b) <= 3 for a, b in zip(p, desktop)))
            # The pet is drawn and most of the window still shows the desktop.
            return (desktop, same, len(pixels)) if 0.3 * len(pixels) < same < 0.98 * len(pixels) else None

        desktop, same, total = wait_for(drawn, 60, 'the pet drawn over the visible desktop')
        self.assert_close(self.pixel(shot, left + 2, top + 2), desktop, 3, 'the window corner')
    def test_04_a_move_reaches_the_page_and_is_saved(self):
        self.x('xdotool', 'windowmove', self.window, '400', '300')
        self.program.wait_line('[page pet] log: [probe] moved 400 300')
        winpos = os.path.join(self.data, 'winpos.json')
        wait_for(lambda: os.path.exists(winpos) and json.load(open(winpos)) == [400, 300], 60,
                 'winpos.json with the new position')

    def test_05_a_second_start_exits_and_leaves_one_window(self):
        second = Program(self.env, 'second')
        self.addCleanup(second.kill)
        self.assertEqual(second.process.wait(START_TIMEOUT), 0)
        lines = second.stderr().strip().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn('already running', lines[0])
        # Whatever the second copy made went with it.
        self.assertEqual(len(self.pet_windows()), 1)

    def test_06_the_tray_icon_registers_and_its_menu_works_over_dbus(self):
        from gi.repository import Gio, GLib
        line = wait_for(lambda: next(iter(self.registrations()), None), START_TIMEOUT, 'the tray icon to register')
        _, name, path = line.split()
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

        def get(interface, prop):
            answer = bus.call_sync(name, path, 'org.freedesktop.DBus.Properties', 'Get',
                                   GLib.Variant('(ss)', (interface, prop)), None, Gio.DBusCallFlags.NONE, 5000, None)
            return answer.unpack()[0]

        self.assertEqual(get('org.kde.StatusNotifierItem', 'Title'), 'Quillmoss')
        self.assertEqual(get('org.kde.StatusNotifierItem', 'Status'), 'Active')
        menu_path = get('org.kde.StatusNotifierItem', 'Menu')
        layout = bus.call_sync(name, menu_path, 'com.canonical.dbusmenu', 'GetLayout',
                               GLib.Variant('(iias)', (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None).unpack()
        items = [(child[0], child[1].get('label')) for child in layout[1][2]]
        self.assertEqual([label for _, label in items], ['打开Bibo设置', '找回Bibo', '退出Bibo'])
        self.__class__.quit_item = (bus, name, menu_path, items[2][0])

    def test_07_sigterm_ends_the_program_with_code_zero(self):
        self.assertEqual(self.program.terminate(), 0)
        wait_for(lambda: not self.pet_windows(), 30, 'the window to go')

    def test_08_a_restart_puts_the_window_back_and_the_tray_quit_ends_it(self):
        from gi.repository import GLib
        before = len(self.registrations())
        self.__class__.program = Program(self.env, 'restart')
        self.__class__.window = wait_for(self.pet_window, START_TIMEOUT, 'the window "Pet" after the restart')
        wait_for(lambda: self.geometry()[:2] == (400, 300), 30, 'the window at its saved place')
        line = wait_for(lambda: self.registrations()[before:] and self.registrations()[before], START_TIMEOUT,
                        'the tray icon to register again')
        _, name, _ = line.split()
        bus, _, menu_path, _ = self.quit_item
        # The program replaces its first tray menu once it has refreshed it: an item read just
        # before may be gone when the click comes, and the click then goes to the menu read again.
        for attempt in range(3):
            layout = bus.call_sync(name, menu_path, 'com.canonical.dbusmenu', 'GetLayout',
                                   GLib.Variant('(iias)', (0, -1, [])), None, 0, 5000, None).unpack()
            quit_id = next(child[0] for child in layout[1][2] if child[1].get('label') == '退出Bibo')
            try:
                bus.call_sync(name, menu_path, 'com.canonical.dbusmenu', 'Event',
                              GLib.Variant('(isvu)', (quit_id, 'clicked', GLib.Variant('i', 0), 0)), None, 0, 5000,
                              None)
                break
            except GLib.Error as error:
                if 'does not refer to a menu item' in error.message and attempt < 2:
                    continue
                # The program may be gone, or busy ending, before it answers the click that ended it.
                self.assertTrue('NoReply' in error.message or 'Timeout' in error.message, error.message)
                break
        self.assertEqual(self.program.process.wait(30), 0)

    def test_09_without_a_tray_host_the_program_still_starts(self):
        self.stop_watcher()
        self.__class__.program = Program(self.env, 'no-tray-host')
        self.__class__.window = wait_for(self.pet_window, START_TIMEOUT, 'the window "Pet" without a tray host')
        self.program.wait_line('[page pet] log: [probe] webgl ok')
        wait_for(lambda: 'no tray host' in self.program.stderr(), 30, 'the note that there is no tray host')
        self.assertEqual(self.program.stderr().count('no tray host'), 1)
        self.assertEqual(self.program.terminate(), 0)

    def test_10_a_tray_icon_the_host_turned_away_registers_again(self):
        # AppIndicator tries again by itself only when its menu changes. The host turns every try
        # away for longer than the program waits before it makes the indicator anew (15 s).
        self.start_watcher('--refuse-for', '16')
        self.__class__.program = Program(self.env, 'refused')
        wait_for(lambda: any(line.startswith('refused ') for line in self.watcher_lines()), START_TIMEOUT,
                 'the first registration, turned away')
        wait_for(lambda: self.registrations(), START_TIMEOUT, 'the tray icon to register anew')
        self.assertIn('[tray] the tray icon has not registered', self.program.stderr())
        self.assertEqual(self.program.terminate(), 0)


def main():
    global BINARY
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    BINARY = os.path.abspath(sys.argv[1])
    outer = rerun_in_private_session(__file__, BINARY)
    if outer is not None:
        return outer
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(EndToEnd)
    result = unittest.TextTestRunner(verbosity=2, failfast=True).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
