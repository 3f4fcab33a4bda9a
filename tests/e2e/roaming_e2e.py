"""Bibo perches on a window and comes down when that window moves: the real program on a virtual
desktop, with a small window of the test's own beside it. The page test seam (a build with
QM_PAGE_TEST_SEAM) makes the pet idle from the start and fixes its chance draws, so that the first
idle draw is a window perch. Then it walks when told to, and once its page has been loaded again in
a new web process, it roams again.

Usage: roaming_e2e.py PATH_TO_QUILLMOSS
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import (PET_W, START_TIMEOUT, VirtualDesktop, data_dir, find_windows, grab_window, link_user_clips,  # noqa: E402
                     open_test_window, page_process, pet_env, pet_geometry, pet_window, read_text, rerun_in_private_session,
                     rest_pointer, run, start_program, stop_group, type_text, wait_for, write_pet_state)

# Where the clip character's feet stand below the pet window's top: the render host's top (58)
# plus 595/620 of its height (140), rounded; the pet sinks 4 px into the window it perches on.
FEET = 192
SINK = 4
TARGET_W, TARGET_H = 600, 260
# Each idle tick draws: below 0.28 acts; 0.5 is no hiding; 0.9 picks the window perch; the next
# draw places the pet along the window.
SEAM = {'idleOffsetMs': 600000, 'random': [0.1, 0.5, 0.9]}


def frame_extents(env, wid):
    """(left, top) of the window manager's frame around the window; None until it has set them."""
    extents = re.search(r'= (\d+), (\d+), (\d+), (\d+)', run(env, 'xprop', '-id', wid, '_NET_FRAME_EXTENTS'))
    return (int(extents.group(1)), int(extents.group(3))) if extents else None


def frame_top_left(env, wid):
    """The window's outer top-left corner, window manager frame included."""
    info = run(env, 'xwininfo', '-id', wid)
    x = int(re.search(r'Absolute upper-left X:\s+(-?\d+)', info).group(1))
    y = int(re.search(r'Absolute upper-left Y:\s+(-?\d+)', info).group(1))
    left, top = wait_for(lambda: frame_extents(env, wid), 20, 'the frame extents of the window')
    return x - left, y - top


def main():
    outer = rerun_in_private_session(__file__, *sys.argv[1:])
    if outer is not None:
        return outer
    binary = os.path.abspath(sys.argv[1])
    home = tempfile.mkdtemp(prefix='quillmoss-roaming-')
    program = target = None
    failure = None
    log_path = os.path.join(home, 'program.log')
    try:
        with VirtualDesktop() as desktop:
            env = pet_env(desktop, home)
            env.update(GDK_BACKEND='x11', QM_PAGE_SEAM=json.dumps(SEAM))
            # Named already: nothing roams while the naming box of a first meeting is open.
            write_pet_state(data_dir(home))
            link_user_clips(data_dir(home))
            program = start_program(binary, env, log_path)
            wait_for(lambda: pet_geometry(env), START_TIMEOUT, 'the pet window')
            read_log = lambda: read_text(log_path)  # noqa: E731
            wait_for(lambda: '[seam] clock offset, random fixed' in read_log(), 60, 'the page test seam')
            wait_for(lambda: '视频皮肤启用' in read_log(), 60, 'the clip renderer')

            # The window is placed after it is shown: its floor is where it then rests.
            def resting():
                first = pet_geometry(env)
                time.sleep(1.0)
                return first if first and first == pet_geometry(env) and first != (0, 0) else None
            floor_x, floor_y = wait_for(resting, 30, 'the pet window at rest')

            # Centred 120 px right of the pet, well above it (no making way), so the perch is a short walk.
            left = floor_x + PET_W // 2 - TARGET_W // 2 + 120
            top = max(120, floor_y - 420)
            target = open_test_window(env, left, top, TARGET_W, TARGET_H, 'perch-target', 'PerchTarget')
            wid = wait_for(lambda: find_windows(env, '--name', '^perch-target$')[:1],
                           30, 'the window to perch on')[0]
            # Placed by the window manager once it has framed it.
            wait_for(lambda: frame_extents(env, wid), 20, 'the window manager to frame the window')
            _, outer_top = frame_top_left(env, wid)
            perched_y = outer_top - FEET + SINK

            # The first idle tick comes 15 s after the page started; the walk and the glide take a few more.
            def perched():
                where = pet_geometry(env)
                return where if where and abs(where[1] - perched_y) <= 3 else None
            perch_at = wait_for(perched, START_TIMEOUT, f'the pet perched at y {perched_y}')
            # It stays there while the window stays.
            time.sleep(1.0)
            assert perched(), f'the pet left its perch early: {pet_geometry(env)}'

            # Moved by 40 px: the pet glides back down to its floor within about a second.
            x, y = frame_top_left(env, wid)
            geometry = run(env, 'xdotool', 'getwindowgeometry', '--shell', wid)
            values = dict(line.split('=', 1) for line in geometry.split() if '=' in line)
            subprocess.run(['xdotool', 'windowmove', wid, values['X'], str(int(values['Y']) + 40)], env=env,
                           check=True)
            wait_for(lambda: frame_top_left(env, wid)[1] - y >= 30, 20, 'the window to move')
            moved_at = time.monotonic()
            # How soon is for the benchmarks; here only that it comes down.
            places = []

            def down():
                places.append(pet_geometry(env))
                return (places[-1] or (0, 0))[1] == floor_y
            try:
                wait_for(down, 30, f'the pet back on its floor y {floor_y}')
            except AssertionError as error:
                kept = [place for i, place in enumerate(places) if i == 0 or place != places[i - 1]]
                raise AssertionError(f'{error}; the window was at {kept[-12:]}; the perch window at '
                                     f'{frame_top_left(env, wid)}')
            print(f'roaming_e2e: perched at {perch_at} above floor y {floor_y}, '
                  f'down after {time.monotonic() - moved_at:.1f} s')

            # "往右走" in the chat bar (a right click on the pet's body opens it): the pet walks right.
            start_x, start_y = pet_geometry(env)
            pet = pet_window(env)[0]
            rest_pointer(env, pet, PET_W // 2, 130)
            subprocess.run(['xdotool', 'click', '3'], env=env, check=True)
            wait_for(lambda: '[probe] focus chatinput' in read_log(), 20, 'the focus in the chat bar')

            # While the perch clip plays out the renderer cannot walk and the order is dropped, as it is
            # for a person, who says it again: the bar stays open with the focus after a line is sent.
            places = []

            def walked(within):
                # The line sent is read back, and one that came garbled is typed again.
                for _ in range(6):
                    entered = read_log().count('[probe] enter ')
                    type_text(env, '往右走', 80)
                    subprocess.run(['xdotool', 'key', 'Return'], env=env, check=True)
                    wait_for(lambda: read_log().count('[probe] enter ') > entered, 20, 'the line sent')
                    if read_log().split('[probe] enter ')[entered + 1].split('\n', 1)[0] == '往右走':
                        break

                def right():
                    places.append(pet_geometry(env) or (0, 0))
                    return places[-1][0] >= start_x + 40
                try:
                    return wait_for(right, within, 'a walk')
                except AssertionError:
                    return None
            orders = 1
            while not walked(5 if orders < 6 else 15):
                orders += 1
                kept = [place for i, place in enumerate(places) if i == 0 or place != places[i - 1]]
                if orders > 6:
                    # What the pet showed meanwhile (the pose it stayed in), kept beyond the test's HOME.
                    picture = tempfile.mkstemp(prefix='roaming-unwalked-', suffix='.png')[1]
                    grab_window(env, pet, picture)
                    raise AssertionError(f'the pet did not walk right of x {start_x} after {orders - 1} orders; '
                                         f'the window was at {kept[-12:]}; it showed {picture}')
            print(f'roaming_e2e: walked right from x {start_x} to {pet_geometry(env)[0]} after {orders} order(s)')

            # A page loaded again lives as a new one does: its web process ended (as the program's
            # watchdog ends a stuck one, or as one crashes in the software rasteriser), the program
            # loads the page anew, and the pet left alone roams again: its first idle tick perches.
            subprocess.run(['xdotool', 'key', 'Escape'], env=env, check=True)
            page = wait_for(lambda: page_process(program.pid), 60, "the pet page's web process")
            seams = read_log().count('[seam] clock offset, random fixed')
            os.kill(page, signal.SIGKILL)
            wait_for(lambda: 'web process ended unexpectedly; loading the page again' in read_log(), 60,
                     'the program to load its page again')
            wait_for(lambda: read_log().count('[seam] clock offset, random fixed') > seams, START_TIMEOUT,
                     'the page loaded again')
            reloaded_at = wait_for(resting, 30, 'the pet window at rest after the reload')
            places = []

            def roams():
                places.append(pet_geometry(env) or reloaded_at)
                x, y = places[-1]
                return places[-1] if abs(x - reloaded_at[0]) >= 20 or abs(y - reloaded_at[1]) >= 20 else None
            try:
                moved_to = wait_for(roams, START_TIMEOUT, 'the pet to roam again after its page was loaded again')
            except AssertionError as error:
                kept = [place for i, place in enumerate(places) if i == 0 or place != places[i - 1]]
                raise AssertionError(f'{error}; the window stayed at {kept[-6:]}')
            print(f'roaming_e2e: after its page was loaded again the pet roamed from {reloaded_at} to {moved_to}')
    except AssertionError as error:
        failure = str(error)
    finally:
        for process in (target, program):
            stop_group(process)
        if failure:
            print(f'roaming_e2e: {failure}', file=sys.stderr)
            # Every window move is logged; the rest tells what happened.
            lines = read_text(log_path).splitlines()
            sys.stderr.write('\n'.join(line for line in lines if '[probe] moved' not in line)[-4000:] + '\n')
        shutil.rmtree(home, ignore_errors=True)
    print('0 passed, 1 failed' if failure else '1 passed, 0 failed')
    return 1 if failure else 0


if __name__ == '__main__':
    sys.exit(main())
