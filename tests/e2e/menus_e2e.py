#!/usr/bin/env python3
"""The tray menu and the settings menu of the real program on a virtual desktop.

Runs the program (built with a page script that asks for the settings menu once the test has put
the pointer in place) under its own D-Bus session on Xvfb with openbox, beside a stand-in
StatusNotifierWatcher, and checks: the tray menu over D-Bus after the first refresh replaced it,
the settings menu popped up at the pointer with a working keyboard grab, and the tray's items
still acting after the refresh.

    menus_e2e.py <path of the menus driver binary>
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import START_TIMEOUT, VirtualDesktop, find_windows, own_mcp_port, pet_env, rerun_in_private_session, wait_for  # noqa: E402

BINARY = None
IDENTIFIER = 'com.quillmoss.desktop'


class Menus(unittest.TestCase):
    """The cases share one run of the program and go in the order of their names."""

    @classmethod
    def setUpClass(cls):
        # Class cleanups run also when this fails half-way, so that nothing is left running.
        cls.desktop = VirtualDesktop().start()
        cls.addClassCleanup(cls.desktop.stop)
        cls.home = tempfile.mkdtemp(prefix='quillmoss-menus-home-')
        cls.addClassCleanup(shutil.rmtree, cls.home, ignore_errors=True)
        data = os.path.join(cls.home, '.local/share', IDENTIFIER)
        # No MCP server: the menus do not need one.
        own_mcp_port(data, enabled=False)
        cls.env = env = pet_env(cls.desktop, cls.home)
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'sni_watcher.py')
        cls.watcher_out = os.path.join(cls.home, 'watcher.out')
        cls.watcher = subprocess.Popen([sys.executable, script], env=env, stdout=open(cls.watcher_out, 'wb'))
        cls.addClassCleanup(cls.stop_watcher)
        wait_for(lambda: 'ready' in open(cls.watcher_out).read(), 30, 'the StatusNotifierWatcher')
        cls.out_path = os.path.join(cls.home, 'program.out')
        cls.err_path = os.path.join(cls.home, 'program.err')
        cls.program = subprocess.Popen([BINARY], env=env, stdin=subprocess.DEVNULL,
                                       stdout=open(cls.out_path, 'wb'), stderr=open(cls.err_path, 'wb'))
        cls.addClassCleanup(cls.stop_program)
        cls.window = wait_for(cls.pet_window, START_TIMEOUT, 'the window "Pet"')

    @classmethod
    def stop_watcher(cls):
        cls.watcher.terminate()
        cls.watcher.wait(5)

    @classmethod
    def stop_program(cls):
        if cls.program.poll() not in (None, 0):
            with open(cls.err_path, encoding='utf-8', errors='replace') as f:
                print(f'the program ended with {cls.program.returncode}:\n' + f.read()[-6000:], file=sys.stderr)
        if cls.program.poll() is None:
            cls.program.send_signal(signal.SIGTERM)
            try:
                cls.program.wait(15)
            except subprocess.TimeoutExpired:
                cls.program.kill()

    @classmethod
    def x(cls, *argv):
        return subprocess.run(list(argv), env=cls.env, capture_output=True, text=True).stdout

    @classmethod
    def pet_window(cls):
        windows = find_windows(cls.env, '--onlyvisible', '--name', '^Pet$')
        return windows[0] if windows else None

    @classmethod
    def output(cls):
        with open(cls.out_path, encoding='utf-8', errors='replace') as f:
            return f.read()

    @classmethod
    def popup_menus(cls):
        """Mapped override-redirect windows that say they are popup menus."""
        menus = []
        for line in cls.x('xwininfo', '-root', '-children').splitlines():
            line = line.strip()
            if not line.startswith('0x'):
                continue
            window = line.split()[0]
            info = cls.x('xwininfo', '-id', window)
            if 'Map State: IsViewable' not in info or 'Override Redirect State: yes' not in info:
                continue
            if '_NET_WM_WINDOW_TYPE_POPUP_MENU' in cls.x('xprop', '-id', window, '_NET_WM_WINDOW_TYPE'):
                menus.append(window)
        return menus

    def tray(self):
        from gi.repository import Gio, GLib
        try:
            line = wait_for(lambda: next((l for l in open(self.watcher_out).read().splitlines()
                                          if l.startswith('registered ')), None), START_TIMEOUT,
                            'the tray icon to register')
        except AssertionError as error:
            with open(self.err_path, encoding='utf-8', errors='replace') as f:
                raise AssertionError(f'{error}; the program said:\n{f.read()[-4000:]}') from None
        _, name, path = line.split()
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        answer = bus.call_sync(name, path, 'org.freedesktop.DBus.Properties', 'Get',
                               GLib.Variant('(ss)', ('org.kde.StatusNotifierItem', 'Menu')), None,
                               Gio.DBusCallFlags.NONE, 5000, None)
        menu_path = answer.unpack()[0]

        def layout():
            return bus.call_sync(name, menu_path, 'com.canonical.dbusmenu', 'GetLayout',
                                 GLib.Variant('(iias)', (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000,
                                 None).unpack()

        def click(item_id):
            bus.call_sync(name, menu_path, 'com.canonical.dbusmenu', 'Event',
                          GLib.Variant('(isvu)', (item_id, 'clicked', GLib.Variant('i', 0), 0)), None,
                          Gio.DBusCallFlags.NONE, 5000, None)
        return layout, click

    def test_1_the_tray_menu_has_its_three_items(self):
        layout, _ = self.tray()
        items = [child[1].get('label') for child in layout()[1][2]]
        self.assertEqual(items, ['打开Bibo设置', '找回Bibo', '退出Bibo'])

    def test_2_the_settings_menu_pops_up_at_the_pointer_and_its_items_act(self):
        layout, _ = self.tray()
        # Room below and to the right of the pointer, so the menu opens with its corner there.
        self.x('xdotool', 'windowmove', self.window, '100', '100')
        wait_for(lambda: 'Absolute upper-left X:  100\n  Absolute upper-left Y:  100\n'
                 in self.x('xwininfo', '-id', self.window), 30, 'the window moved')
        self.x('xdotool', 'mousemove', '--window', self.window, '60', '60')
        wait_for(lambda: 'X=160\nY=160\n' in self.x('xdotool', 'getmouselocation', '--shell'), 30,
                 'the pointer over the window')
        # The page asks for the menu once this file is there.
        open(os.path.join(self.home, 'pointer-placed'), 'w').close()
        try:
            wait_for(lambda: '[menus] settings menu asked for' in self.output(), START_TIMEOUT,
                     'the page to ask for the menu')
        except AssertionError as error:
            with open(self.err_path, encoding='utf-8', errors='replace') as f:
                raise AssertionError(f'{error}\n{self.output()[-3000:]}\n{f.read()[-3000:]}')
        menus = wait_for(self.popup_menus, 30, 'a popup menu on screen')
        shot = os.path.join(self.home, 'settings-menu.png')
        subprocess.run(['import', '-window', 'root', shot], env=self.env)
        if os.environ.get('QM_MENUS_SHOT'):
            shutil.copy(shot, os.environ['QM_MENUS_SHOT'])
        info = self.x('xwininfo', '-id', menus[0])
        values = dict(l.strip().split(': ', 1) for l in info.splitlines() if ': ' in l)
        pointer = dict(l.split('=') for l in self.x('xdotool', 'getmouselocation', '--shell').split())
        self.assertLessEqual(abs(int(values['Absolute upper-left X']) - int(pointer['X'])), 8, info)
        self.assertLessEqual(abs(int(values['Absolute upper-left Y']) - int(pointer['Y'])), 8, info)

        revision = layout()[0]
        # The menu has the keyboard: seven steps down (the status line cannot be chosen) is
        # "开机自启", which writes the autostart entry and refreshes the tray menu.
        self.x('xdotool', 'key', '--delay', '150', *(['Down'] * 7), 'Return')
        entry = os.path.join(self.home, '.config/autostart/quillmoss.desktop')
        wait_for(lambda: os.path.exists(entry), 30, 'the autostart entry')
        with open(entry) as f:
            self.assertIn(f'Exec="{BINARY}"', f.read())
        wait_for(lambda: not self.popup_menus(), 30, 'the menu to close')
        wait_for(lambda: layout()[0] > revision, 30, 'the tray menu to be replaced by the refresh')
        self.assertEqual([child[1].get('label') for child in layout()[1][2]], ['打开Bibo设置', '找回Bibo', '退出Bibo'])

    def test_3_the_refreshed_tray_menu_still_acts(self):
        layout, click = self.tray()
        back = next(child[0] for child in layout()[1][2] if child[1].get('label') == '找回Bibo')
        click(back)
        wait_for(lambda: 'Absolute upper-left X:  100' not in self.x('xwininfo', '-id', self.window), 60,
                 'the pet window to come back to the lower right')
        quit_id = next(child[0] for child in layout()[1][2] if child[1].get('label') == '退出Bibo')
        from gi.repository import GLib
        try:
            click(quit_id)
        except GLib.Error as error:
            # The program may be gone, or busy ending, before it answers the click that ended it.
            self.assertTrue('NoReply' in error.message or 'Timeout' in error.message, error.message)
        self.assertEqual(self.program.wait(30), 0)


def main():
    global BINARY
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    BINARY = os.path.abspath(sys.argv[1])
    outer = rerun_in_private_session(__file__, BINARY)
    if outer is not None:
        return outer
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(Menus)
    result = unittest.TextTestRunner(verbosity=2, failfast=True).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
