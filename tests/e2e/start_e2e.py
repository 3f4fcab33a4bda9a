"""How the real program starts, on a virtual desktop without a tray host:
  again    Bibo hidden from the room (设置, 显示 / 隐藏 切换) comes back when the program is started
           a second time: the second copy asks the running one to show its pet and exits, and the
           pet window is mapped again, on top of the room it was hidden from.
  unkept   with a data folder that cannot be written (mounted read-only), Bibo says so in its
           bubble once it has greeted.
  first    on a first start, with no GStreamer plugin registry yet, the registry is built once
           and not by the web process (which would build it only when the first clip loads,
           keeping Bibo off the screen meanwhile): every run of GStreamer's plugin scanner is the
           program's own, and Bibo shows.
Each run gets its own HOME and display; the clips are the user's own, as a person's are.

Usage: start_e2e.py PATH_TO_QUILLMOSS
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import (PET_W, START_TIMEOUT, VirtualDesktop, count_pixels, data_dir,  # noqa: E402
                     is_bubble_white, link_user_clips, pet_env, pet_window, read_text, rerun_in_private_session, run,
                     start_program, stop_group, wait_for)
from hands_on_e2e import ROOM_H, ROOM_W, open_room_from_gear, prepare_state  # noqa: E402
from person import Person  # noqa: E402

STORAGE_LINE = '存档文件夹写不进去…这次的事我都记不住啦'
# Where the room's 设置 tab sits in the room window.
SETTINGS_TAB = (411, 86)
# The room's small buttons are light peach pills; in the 系统 section the first in the right-hand
# column, once the tab is scrolled to its end, is 切换 (显示 / 隐藏).
BUTTON_COLUMN = 446


def is_pill(r, g, b):
    return r >= 238 and 218 <= g <= 245 and 205 <= b <= 236 and r - b >= 12


def mapped(env, wid):
    return 'IsViewable' in run(env, 'xwininfo', '-id', str(wid))


def stacking(env):
    """The client windows from bottom to top, as the window manager stacks them."""
    found = re.findall(r'0x[0-9a-f]+', run(env, 'xprop', '-root', '_NET_CLIENT_LIST_STACKING'))
    return [int(wid, 16) for wid in found]


def toggle_button(me, left, top):
    """The screen point of the 切换 button in the room's settings tab, or None."""
    raw = me.look_root('room-settings', left, top, ROOM_W, ROOM_H)
    runs, start = [], None
    for row in range(120, ROOM_H - 60):
        pill = count_pixels(raw, (BUTTON_COLUMN, row, BUTTON_COLUMN + 4, row + 1), is_pill, width=ROOM_W) >= 3
        if pill and start is None:
            start = row
        elif not pill and start is not None:
            runs.append((start, row))
            start = None
    buttons = [(a + b) // 2 for a, b in runs if 16 <= b - a <= 40]
    return (left + 430, top + buttons[0]) if len(buttons) >= 3 else None


def again_run(desktop, binary, home, shots):
    env = pet_env(desktop, home)
    data = data_dir(home)
    prepare_state(data)
    link_user_clips(data)
    log_path = os.path.join(home, 'program.log')
    program = start_program(binary, env, log_path)
    try:
        me = Person(env, os.path.join(shots, 'again'))
        me.wait(lambda: me.steadily_visible(), START_TIMEOUT, 'Bibo on screen')
        pet = me.window()[0]

        # The room from the chat bar's gear, its settings tab, and 切换 at the end of it.
        room, left, top = open_room_from_gear(me, env)
        me.click(left + SETTINGS_TAB[0], top + SETTINGS_TAB[1])
        me.move(left + ROOM_W // 2, top + ROOM_H // 2)

        # The tab scrolls smoothly: the button is where two looks in a row find it.
        seen = []

        def scrolled_to_toggle():
            me.xdotool('click', '--repeat', 5, '--delay', 40, 5)
            seen.append(toggle_button(me, left, top))
            return seen[-1] if len(seen) >= 2 and seen[-1] is not None and seen[-1] == seen[-2] else None
        me.click(*me.wait(scrolled_to_toggle, 30, 'the 切换 button of 显示 / 隐藏 in the settings tab'))
        me.wait(lambda: not mapped(env, pet), 20, 'the pet window hidden after 切换')

        # Started again: the second copy asks the running one, says so and exits.
        second = subprocess.run([binary], env=env, capture_output=True, text=True, timeout=120,
                                stdin=subprocess.DEVNULL)
        said = second.stderr + second.stdout
        if second.returncode != 0 or 'asked it to show Bibo; this copy exits' not in said:
            return f'the second start ended with {second.returncode} and said: {said[-1500:]}'
        me.wait(lambda: mapped(env, pet), 30, 'the pet window mapped again after the second start')

        def on_top():
            order = stacking(env)
            return pet in order and order.index(pet) > order.index(int(room))
        me.wait(on_top, 20, 'the pet window above the room it was hidden from')
        me.wait(lambda: me.steadily_visible(), 30, 'Bibo on screen again')
        me.keep('shown-again')
        print('start_e2e: a second start showed the hidden pet, on top')
        return None
    except AssertionError as error:
        return f'{error}\n{read_text(log_path)[-3000:]}'
    finally:
        stop_group(program)


def can_mount_read_only():
    probe = ['unshare', '-m', 'mount', '--bind', '-o', 'ro', '/', '/']
    return subprocess.run(probe, capture_output=True).returncode == 0


def unkept_run(desktop, binary, home, shots):
    env = pet_env(desktop, home)
    data = data_dir(home)
    prepare_state(data)
    link_user_clips(data)
    log_path = os.path.join(home, 'program.log')
    # The folder read-only for the program alone, in a mount namespace of its own.
    with open(log_path, 'wb') as log:
        read_only = ['unshare', '-m', 'sh', '-c', 'mount --bind -o ro "$1" "$1" && exec "$2"', 'sh', data, binary]
        program = subprocess.Popen(read_only, env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   start_new_session=True)
    try:
        read_log = lambda: read_text(log_path)  # noqa: E731
        wait_for(lambda: '[pet] cannot save the pet' in read_log(), START_TIMEOUT, 'the failed save on standard error')
        wait_for(lambda: f'[probe] bubble shows {STORAGE_LINE}' in read_log(), START_TIMEOUT,
                 'the line in the bubble that nothing is kept')
        # The greeting (whichever the hour gives) is the first line shown, the folder's after it.
        shown = re.findall(r'\[probe\] bubble shows (.+)', read_log())
        if not shown or shown[0].startswith(STORAGE_LINE[:8]):
            return f'the line came before the greeting\n{read_log()[-3000:]}'
        wid = wait_for(lambda: pet_window(env), 10, 'the pet window')[0]
        path = os.path.join(shots, 'unkept.png')
        subprocess.run(['import', '-window', str(wid), path], env=env, check=True)
        raw = subprocess.run(['convert', path, '-depth', '8', 'rgb:-'], capture_output=True, check=True).stdout
        if count_pixels(raw, (60, 0, PET_W - 60, 60), is_bubble_white) < 300 and \
                f'[probe] bubble hidden {STORAGE_LINE}' not in read_log():
            return f'no bubble on screen while the line shows (see {path})'
        print('start_e2e: an unwritable data folder was told in the bubble, after the greeting')
        return None
    except AssertionError as error:
        return f'{error}\n{read_text(log_path)[-3000:]}'
    finally:
        stop_group(program)


SCANNER_LOG = r'''#!/bin/sh
# Who runs the plugin scanner: GStreamer runs it from the process that builds the registry.
echo "$PPID $(cat /proc/$PPID/comm)" >> "$0.log"
exec "%s" "$@"
'''


def plugin_scanner():
    found = sorted(glob.glob('/usr/lib/*/gstreamer1.0/gstreamer-1.0/gst-plugin-scanner'))
    return found[0] if found else None


def first_run(desktop, binary, home, shots):
    env = pet_env(desktop, home)
    data = data_dir(home)
    prepare_state(data)
    link_user_clips(data)
    # A registry of its own, not built yet, and the scanner through a script that says who runs it.
    env['GST_REGISTRY'] = os.path.join(home, 'gstreamer-registry.bin')
    scanner = os.path.join(home, 'gst-plugin-scanner')
    with open(scanner, 'w') as f:
        f.write(SCANNER_LOG % plugin_scanner())
    os.chmod(scanner, 0o755)
    env['GST_PLUGIN_SCANNER'] = scanner
    log_path = os.path.join(home, 'program.log')
    program = start_program(binary, env, log_path)
    try:
        me = Person(env, os.path.join(shots, 'first'))
        me.wait(lambda: me.steadily_visible(), START_TIMEOUT, 'Bibo on screen')
        runs = [line.split(' ', 1) for line in read_text(scanner + '.log').splitlines()]
        by_web = [run for run in runs if run[1].startswith('WebKitWebProces')]
        if by_web or not runs or not os.path.exists(env['GST_REGISTRY']):
            return (f'the plugin scanner ran {len(runs)} times, {len(by_web)} of them from a web process '
                    f'({runs}); registry built: {os.path.exists(env["GST_REGISTRY"])}')
        print(f'start_e2e: on a first start the plugin registry was built by {sorted({run[1] for run in runs})}, '
              'no web process scanned, and Bibo showed')
        return None
    except AssertionError as error:
        return f'{error}\n{read_text(log_path)[-3000:]}'
    finally:
        stop_group(program)


def main():
    outer = rerun_in_private_session(__file__, *sys.argv[1:])
    if outer is not None:
        return outer
    binary = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix='quillmoss-start-')
    shots = os.environ.get('QM_SMOKE_ARTIFACTS', tempfile.mkdtemp(prefix='quillmoss-start-shots-'))
    os.makedirs(shots, exist_ok=True)
    failures, passed = [], 0
    try:
        runs = [('again', again_run)]
        if plugin_scanner():
            runs.append(('first', first_run))
        else:
            print('start_e2e: skipped the first start\'s plugin registry: no GStreamer plugin scanner found')
        if can_mount_read_only():
            runs.append(('unkept', unkept_run))
        else:
            print('start_e2e: skipped the unwritable data folder: this machine cannot mount a folder read-only')
        for name, run_once in runs:
            home = os.path.join(scratch, name)
            os.makedirs(home)
            with VirtualDesktop() as desktop:
                failure = run_once(desktop, binary, home, shots)
            if failure:
                failures.append(name)
                print(f'start_e2e ({name}): {failure}', file=sys.stderr)
            else:
                passed += 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f'{passed} passed, {len(failures)} failed')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
