#!/usr/bin/env python3
"""Memory of the real program with the room window: the proportional set size (PSS) of the whole
process tree (the web processes included) with the pet window alone, with the room window open
next to it, after the room window has been opened and closed 20 times, and open once more. The
room opens from the tray's "打开Bibo设置" and closes with its own close button.

Usage: /usr/bin/python3 room_pss.py PATH_TO_QUILLMOSS [--cycles 20]
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'page'))
from bench_program import (Program, VirtualDesktop, load_average, rerun_in_private_session,  # noqa: E402
                           tree_pss, wait_for)
from desktop import find_windows  # noqa: E402

E2E = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'e2e')
ROOM_WIDTH, ROOM_HEIGHT = 480, 700
# The close button: the right end of the header row (16 px padding, a 36 px row 14 px down).
CLOSE_AT = (ROOM_WIDTH - 36, 32)
SETTLE = 15
ROOM_SETTLE = 4
# Growth that counts, in KiB.
NOISE_KIB = 8192


class Tray:
    """The tray's menu on the private session bus, found through the StatusNotifierWatcher."""

    def __init__(self, watcher_out):
        from gi.repository import Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        line = wait_for(lambda: next((l for l in open(watcher_out).read().splitlines()
                                      if l.startswith('registered ')), None), 30, 'the tray icon')
        _, self.name, path = line.split()
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.menu = self.bus.call_sync(self.name, path, 'org.freedesktop.DBus.Properties', 'Get',
                                       GLib.Variant('(ss)', ('org.kde.StatusNotifierItem', 'Menu')), None,
                                       Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]

    def click(self, label):
        Gio, GLib = self.Gio, self.GLib
        layout = self.bus.call_sync(self.name, self.menu, 'com.canonical.dbusmenu', 'GetLayout',
                                    GLib.Variant('(iias)', (0, -1, [])), None, Gio.DBusCallFlags.NONE,
                                    5000, None).unpack()
        item = next(child[0] for child in layout[1][2] if child[1].get('label') == label)
        self.bus.call_sync(self.name, self.menu, 'com.canonical.dbusmenu', 'Event',
                           GLib.Variant('(isvu)', (item, 'clicked', GLib.Variant('i', 0), 0)), None,
                           Gio.DBusCallFlags.NONE, 5000, None)


def mib(kib):
    return f'{kib / 1024:8.1f}'


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('binary')
    parser.add_argument('--cycles', type=int, default=20)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    outer = rerun_in_private_session(__file__, binary, '--cycles', str(args.cycles))
    if outer is not None:
        return outer
    with VirtualDesktop() as desktop:
        env = desktop.env()
        x = lambda *argv: subprocess.run(list(argv), env=env, capture_output=True, text=True).stdout  # noqa: E731
        watcher_out = os.path.join(desktop.log_dir, 'watcher.out')
        watcher = subprocess.Popen([sys.executable, os.path.join(E2E, 'sni_watcher.py')], env=env,
                                   stdout=open(watcher_out, 'wb'))
        try:
            wait_for(lambda: 'ready' in open(watcher_out).read(), 10, 'the StatusNotifierWatcher')
            with Program(binary, desktop=desktop) as program:
                tray = Tray(watcher_out)
                rooms = lambda: find_windows(env, '--onlyvisible', '--name', '^Bibo的小屋$')  # noqa: E731

                def open_room():
                    tray.click('打开Bibo设置')
                    window = wait_for(rooms, 30, 'the room window')[0]
                    geometry = dict(l.split('=', 1) for l in x('xdotool', 'getwindowgeometry', '--shell', window).split()
                                    if '=' in l)
                    return int(geometry['X']), int(geometry['Y'])

                def close_room(at):
                    x('xdotool', 'mousemove', str(at[0] + CLOSE_AT[0]), str(at[1] + CLOSE_AT[1]), 'click', '1')
                    wait_for(lambda: not rooms(), 15, 'the room window to close')
                    # Park the pointer away from both windows.
                    x('xdotool', 'mousemove', '10', '10')

                time.sleep(SETTLE)
                rows = []

                def sample(what):
                    program.alive()
                    total, web = tree_pss(program.process.pid)
                    rows.append((what, total, web, len(program.tree())))
                    print(f'{what:<34} {mib(total)} {mib(web)} {len(program.tree()):5d}  {load_average()}', flush=True)
                    return total

                print(f"{'':<34} {'tree MiB':>8} {'web MiB':>8} {'procs':>5}  load average", flush=True)
                alone = sample('pet window alone')
                at = open_room()
                time.sleep(ROOM_SETTLE)
                first_open = sample('room window open')
                close_room(at)
                for _ in range(args.cycles - 1):
                    at = open_room()
                    time.sleep(1)
                    close_room(at)
                time.sleep(ROOM_SETTLE)
                closed = sample(f'after {args.cycles} opens and closes')
                at = open_room()
                time.sleep(ROOM_SETTLE)
                again = sample('room window open again')
                close_room(at)
        finally:
            watcher.terminate()
            watcher.wait(5)
    grew = [closed - alone, again - first_open]
    verdict = 'grew' if any(g > NOISE_KIB for g in grew) else 'did not grow'
    print(f'closed: {(closed - alone) / 1024:+.1f} MiB against the pet window alone; open: '
          f'{(again - first_open) / 1024:+.1f} MiB against the first open: {verdict} '
          f'(noise {NOISE_KIB // 1024} MiB)')
    return 0


if __name__ == '__main__':
    sys.exit(main())
