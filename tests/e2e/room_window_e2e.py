#!/usr/bin/env python3
"""The room window of the real program on a virtual desktop: the tray's "open-settings" opens it
centred at 480 x 700, a second click brings the same window forward, and its page draws.

    room_window_e2e.py <path of the quillmoss binary>
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import VirtualDesktop, rerun_in_private_session, wait_for  # noqa: E402

IDENTIFIER = 'com.quillmoss.desktop'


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
    env = desktop.env()
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, '.local/share'),
               XDG_CONFIG_HOME=os.path.join(home, '.config'), XDG_CACHE_HOME=os.path.join(home, '.cache'),
               ASAN_OPTIONS='detect_leaks=0', NO_AT_BRIDGE='1')
    env.pop('XDG_RUNTIME_DIR', None)
    data = os.path.join(home, '.local/share', IDENTIFIER)
    os.makedirs(data)
    with open(os.path.join(data, 'mcp.json'), 'w') as f:
        json.dump({'enabled': False, 'port': 9420, 'token': ''}, f)
    x = lambda *argv: subprocess.run(list(argv), env=env, capture_output=True, text=True).stdout  # noqa: E731
    watcher_out = os.path.join(home, 'watcher.out')
    watcher = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'sni_watcher.py')],
                               env=env, stdout=open(watcher_out, 'wb'))
    err_path = os.path.join(home, 'program.err')
    program = None
    ok = False
    try:
        wait_for(lambda: 'ready' in open(watcher_out).read(), 10, 'the StatusNotifierWatcher')
        program = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=open(err_path, 'wb'))
        line = wait_for(lambda: next((l for l in open(watcher_out).read().splitlines()
                                      if l.startswith('registered ')), None), 30, 'the tray icon')
        _, name, path = line.split()
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        menu_path = bus.call_sync(name, path, 'org.freedesktop.DBus.Properties', 'Get',
                                  GLib.Variant('(ss)', ('org.kde.StatusNotifierItem', 'Menu')), None,
                                  Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        layout = bus.call_sync(name, menu_path, 'com.canonical.dbusmenu', 'GetLayout',
                               GLib.Variant('(iias)', (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None).unpack()
        item = next(child[0] for child in layout[1][2] if child[1].get('label') == '打开Bibo设置')

        def click():
            bus.call_sync(name, menu_path, 'com.canonical.dbusmenu', 'Event',
                          GLib.Variant('(isvu)', (item, 'clicked', GLib.Variant('i', 0), 0)), None,
                          Gio.DBusCallFlags.NONE, 5000, None)

        rooms = lambda: [w for w in x('xdotool', 'search', '--onlyvisible', '--name', '^Bibo的小屋$').split() if w]  # noqa: E731
        click()
        first = wait_for(rooms, 30, 'the room window')
        geometry = dict(l.split('=', 1) for l in x('xdotool', 'getwindowgeometry', '--shell', first[0]).split() if '=' in l)
        assert (geometry['WIDTH'], geometry['HEIGHT']) == ('480', '700'), geometry
        assert (int(geometry['X']), int(geometry['Y'])) == ((1920 - 480) // 2, (1080 - 700) // 2), geometry
        time.sleep(float(os.environ.get('QM_ROOM_SETTLE', '3')))
        subprocess.run(['import', '-window', 'root', '-crop', f"480x700+{geometry['X']}+{geometry['Y']}", '+repage',
                        os.path.join(shots, 'room-window.png')], env=env, check=True)
        click()
        time.sleep(1)
        assert rooms() == first, (rooms(), first)
        ok = True
    finally:
        if program and program.poll() is None:
            program.send_signal(signal.SIGTERM)
            try:
                program.wait(15)
            except subprocess.TimeoutExpired:
                program.kill()
        if os.path.exists(err_path):
            shutil.copy(err_path, os.path.join(shots, 'program.err'))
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
