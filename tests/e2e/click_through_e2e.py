"""Clicks pass through the see-through parts of the pet window: the real program on a virtual
desktop shows Bibo from the clips, with a window of the test's own partly under the pet window.
A click where the pet window shows nothing reaches that window; a click on Bibo does not pass.

Usage: click_through_e2e.py PATH_TO_QUILLMOSS
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import VirtualDesktop, wait_for  # noqa: E402

PET_W, PET_H = 360, 250
# A transparent spot of the page (left of the render host's picture, below the bubble) and a
# point on Bibo's body, in page pixels.
EMPTY = (20, 200)
BODY = (180, 150)

# A window that prints a line for every button press it gets.
TARGET_WINDOW = r'''
import sys
import gi
gi.require_version('Gtk', '3.0')
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk, GLib, Gtk
GLib.set_prgname('ClickTarget')
window = Gtk.Window(title='click-target')
window.set_default_size(int(sys.argv[3]), int(sys.argv[4]))
window.move(int(sys.argv[1]), int(sys.argv[2]))
window.add_events(Gdk.EventMask.BUTTON_PRESS_MASK)
def pressed(widget, event):
    print('press', flush=True)
window.connect('button-press-event', pressed)
window.connect('map-event', lambda *_: print('mapped', flush=True))
window.connect('destroy', Gtk.main_quit)
window.show_all()
Gtk.main()
'''


def run(env, *argv):
    return subprocess.run(argv, env=env, capture_output=True, text=True).stdout


def pet_geometry(env):
    for wid in run(env, 'xdotool', 'search', '--name', '^Pet$').split():
        out = run(env, 'xdotool', 'getwindowgeometry', '--shell', wid)
        values = dict(line.split('=', 1) for line in out.split() if '=' in line)
        if int(values.get('WIDTH', 0)) == PET_W and int(values.get('HEIGHT', 0)) == PET_H:
            return int(values['X']), int(values['Y'])
    return None


def read(path):
    with open(path, encoding='utf-8', errors='replace') as f:
        return f.read()


def main():
    binary = os.path.abspath(sys.argv[1])
    home = tempfile.mkdtemp(prefix='quillmoss-click-through-')
    data = os.path.join(home, '.local/share/com.quillmoss.desktop')
    os.makedirs(data)
    now = int(time.time())
    # Named already: an open naming box would take the mouse over the whole window.
    with open(os.path.join(data, 'petstate.json'), 'w') as f:
        json.dump({'mood': 0.7, 'energy': 0.8, 'last_interaction': now, 'updated': now,
                   'name': 'Bibo', 'named': True, 'achievements': ['named']}, f)
    failure = None
    program = target = None
    try:
        with VirtualDesktop() as desktop:
            env = desktop.env()
            env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, '.local/share'),
                       XDG_CONFIG_HOME=os.path.join(home, '.config'),
                       XDG_CACHE_HOME=os.path.join(home, '.cache'), QM_TEST_HOOKS='1')
            env.setdefault('ASAN_OPTIONS', 'detect_leaks=0')
            log_path = os.path.join(home, 'program.log')
            program = subprocess.Popen([binary], env=env, stdout=open(log_path, 'wb'), stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL, start_new_session=True)
            wait_for(lambda: pet_geometry(env), 30, 'the pet window')
            wait_for(lambda: '视频皮肤启用' in read(log_path), 30, 'the clip pet')
            # The window is shown first and placed at the lower right after.
            time.sleep(1)
            x, y = pet_geometry(env)
            # Under the pet window's left edge only, so the pet has no reason to make way for it.
            target_out = os.path.join(home, 'target.out')
            target = subprocess.Popen([sys.executable, '-c', TARGET_WINDOW, str(x - 200), str(y + 120), '260', '120'],
                                      env=env, stdout=open(target_out, 'wb'), stderr=subprocess.STDOUT)
            wait_for(lambda: 'mapped' in read(target_out), 20, 'the test window')
            time.sleep(2)

            def click(point):
                run(env, 'xdotool', 'mousemove', str(x + point[0]), str(y + point[1]))
                # The page's click-through poll runs every 90 ms.
                time.sleep(1)
                run(env, 'xdotool', 'click', '1')
                time.sleep(1)
                return read(target_out).count('press')

            # A window may see one click as more than one press (GTK reports it to the window
            # and to its toplevel): any press counts.
            if click(EMPTY) < 1:
                failure = 'a click on the empty part of the pet window did not reach the window below'
            elif pet_geometry(env) != (x, y):
                failure = 'the pet window moved during the test'
            else:
                # A small window under Bibo's body, clicked at once (a window the pet sits over
                # for two checks 2.5 s apart would make it step aside).
                run(env, 'xdotool', 'mousemove', str(x + BODY[0]), str(y + BODY[1]))
                under_out = os.path.join(home, 'under.out')
                under = subprocess.Popen([sys.executable, '-c', TARGET_WINDOW, str(x + BODY[0] - 10),
                                          str(y + BODY[1] - 10), '20', '20'],
                                         env=env, stdout=open(under_out, 'wb'), stderr=subprocess.STDOUT)
                try:
                    wait_for(lambda: 'mapped' in read(under_out), 20, 'the window under Bibo')
                    time.sleep(0.5)
                    run(env, 'xdotool', 'click', '1')
                    time.sleep(0.5)
                    if read(under_out).count('press') != 0:
                        failure = 'a click on Bibo reached the window below'
                finally:
                    under.terminate()
                    under.wait(10)
    finally:
        for process in (target, program):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
        if failure:
            log = os.path.join(home, 'program.log')
            if os.path.exists(log):
                sys.stderr.write(read(log)[-6000:])
        shutil.rmtree(home, ignore_errors=True)
    if failure:
        print(f'click_through_e2e: {failure}', file=sys.stderr)
        print('0 passed, 1 failed')
        return 1
    print('1 passed, 0 failed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
