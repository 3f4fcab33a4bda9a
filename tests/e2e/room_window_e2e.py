#!/usr/bin/env python3
"""The room window of the real program on a virtual desktop: the tray's "open-settings" opens it
centred at 480 x 700, a second click brings the same window forward, and its page draws.

    room_window_e2e.py <path of the quillmoss binary>
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import (START_TIMEOUT, VirtualDesktop, find_windows, grab_window, own_mcp_port, pet_env, read_text,  # noqa: E402
                     rerun_in_private_session, wait_for)

IDENTIFIER = 'com.quillmoss.desktop'
# How long a tray call may wait for the program's answer: its main loop, in a test build on a loaded
# machine, has been seen busy for more than the bus's usual few seconds.
BUS_TIMEOUT_MS = 60_000


def main():
    binary = os.path.abspath(sys.argv[1])
    outer = rerun_in_private_session(__file__, binary)
    if outer is not None:
        return outer
    from gi.repository import Gio, GLib
    shots = os.environ.get('QM_SMOKE_ARTIFACTS', tempfile.mkdtemp(prefix='quillmoss-room-shots-'))
    os.makedirs(shots, exist_ok=True)
    desktop = VirtualDesktop().start()
    home = tempfile.mkdtemp(prefix='quillmoss-room-home-')
    data = os.path.join(home, '.local/share', IDENTIFIER)
    # No MCP server: the room does not need one.
    own_mcp_port(data, enabled=False)
    env = pet_env(desktop, home)
    x = lambda *argv: subprocess.run(list(argv), env=env, capture_output=True, text=True).stdout  # noqa: E731
    watcher_out = os.path.join(home, 'watcher.out')
    watcher = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'sni_watcher.py')],
                               env=env, stdout=open(watcher_out, 'wb'))
    out_path = os.path.join(home, 'program.out')
    err_path = os.path.join(home, 'program.err')
    program = None
    ok = False
    try:
        wait_for(lambda: 'ready' in open(watcher_out).read(), 30, 'the StatusNotifierWatcher')
        program = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL,
                                   stdout=open(out_path, 'wb'), stderr=open(err_path, 'wb'))
        line = wait_for(lambda: next((l for l in open(watcher_out).read().splitlines()
                                      if l.startswith('registered ')), None), START_TIMEOUT, 'the tray icon')
        _, name, path = line.split()
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        menu_path = bus.call_sync(name, path, 'org.freedesktop.DBus.Properties', 'Get',
                                  GLib.Variant('(ss)', ('org.kde.StatusNotifierItem', 'Menu')), None,
                                  Gio.DBusCallFlags.NONE, BUS_TIMEOUT_MS, None).unpack()[0]

        # The program replaces its tray menu now and then (its items get new ids, and a host reads
        # the menu again): the item is looked up for every click, again when it went meanwhile.
        def click():
            for _ in range(5):
                layout = bus.call_sync(name, menu_path, 'com.canonical.dbusmenu', 'GetLayout',
                                       GLib.Variant('(iias)', (0, -1, [])), None, Gio.DBusCallFlags.NONE,
                                       BUS_TIMEOUT_MS, None).unpack()
                item = next(child[0] for child in layout[1][2] if child[1].get('label') == '打开Bibo设置')
                try:
                    bus.call_sync(name, menu_path, 'com.canonical.dbusmenu', 'Event',
                                  GLib.Variant('(isvu)', (item, 'clicked', GLib.Variant('i', 0), 0)), None,
                                  Gio.DBusCallFlags.NONE, BUS_TIMEOUT_MS, None)
                    return
                except GLib.Error as error:
                    if 'does not refer to a menu item' not in error.message:
                        raise
            raise AssertionError('the tray menu kept changing under the click')

        rooms = lambda: find_windows(env, '--onlyvisible', '--name', '^Bibo的小屋$')  # noqa: E731
        click()
        first = wait_for(rooms, START_TIMEOUT, 'the room window')
        centred = ('480', '700', str((1920 - 480) // 2), str((1080 - 700) // 2))
        seen = []

        def placed():
            seen.append(dict(l.split('=', 1) for l in x('xdotool', 'getwindowgeometry', '--shell', first[0]).split()
                             if '=' in l))
            return tuple(seen[-1].get(key) for key in ('WIDTH', 'HEIGHT', 'X', 'Y')) == centred
        try:
            wait_for(placed, 30, 'the room window centred at 480 x 700')
        except AssertionError as error:
            raise AssertionError(f'{error}: {seen[-1]}')
        geometry = seen[-1]
        shot = os.path.join(shots, 'room-window.png')

        # The page has loaded and answers over the bridge (test builds probe it from every page)...
        wait_for(lambda: '[page settings] log: [probe] window settings' in read_text(out_path), START_TIMEOUT,
                 'the room page loaded')

        # ...and drawn: the screen shows more than a plain background there.
        def drawn():
            subprocess.run(['import', '-window', 'root', '-crop', f"480x700+{geometry['X']}+{geometry['Y']}",
                            '+repage', shot], env=env, check=True)
            raw = subprocess.run(['convert', shot, '-depth', '8', 'rgb:-'], capture_output=True, check=True).stdout
            return len({raw[i:i + 3] for i in range(0, len(raw), 3)}) >= 50
        try:
            wait_for(drawn, START_TIMEOUT, 'the room page drawn')
        except AssertionError as error:
            # Tells a page that never drew from a window the compositor does not show, and both from
            # a first picture that came only after the limit (the window holds it, and a second look
            # finds it on the screen).
            own = grab_window(env, first[0], os.path.join(shots, 'room-window-own.png'))
            colours = len({own[i:i + 3] for i in range(0, len(own), 3)})
            if os.path.exists(shot):
                shutil.copy(shot, os.path.join(shots, 'room-window-at-limit.png'))
            now = 'shows it now' if drawn() else 'still does not show it'
            compositor = next(process for process in desktop.processes if process.args[0] == 'xcompmgr')
            state = 'running' if compositor.poll() is None else f'gone ({compositor.returncode})'
            raise AssertionError(f'{error}: under 50 colours on the screen there, {colours} in the window itself, '
                                 f'and the screen {now}; the compositor is {state}: '
                                 f'{read_text(compositor.log_path)[-500:]!r}')

        # With another window in front, a second click brings the same room forward.
        other = subprocess.Popen(['xmessage', '-geometry', '+40+40', 'another window'], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            other_id = wait_for(lambda: find_windows(env, '--name', '^xmessage$'), 30,
                                'the other window')[0]
            x('xdotool', 'windowactivate', '--sync', other_id)
            wait_for(lambda: x('xdotool', 'getactivewindow').strip() == other_id, 30, 'the other window active')
            click()
            wait_for(lambda: x('xdotool', 'getactivewindow').strip() == first[0], 30, 'the room brought forward')
        finally:
            other.terminate()
            other.wait(5)
        assert rooms() == first, (rooms(), first)
        ok = True
    finally:
        if program and program.poll() is None:
            program.send_signal(signal.SIGTERM)
            try:
                program.wait(15)
            except subprocess.TimeoutExpired:
                program.kill()
        for path in (out_path, err_path):
            if os.path.exists(path):
                shutil.copy(path, shots)
        if not ok and os.path.exists(err_path):
            sys.stderr.write(open(err_path, encoding='utf-8', errors='replace').read()[-3000:])
        watcher.terminate()
        watcher.wait(5)
        desktop.stop()
        shutil.rmtree(home, ignore_errors=True)
    print('1 passed, 0 failed' if ok else '0 passed, 1 failed')
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
