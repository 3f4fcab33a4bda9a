"""Clicks pass through the see-through parts of the pet window: the real program on a virtual
desktop shows Bibo from the clips, with a window of the test's own partly under the pet window.
A click where the pet window shows nothing reaches that window; a click on Bibo does not pass.

Usage: click_through_e2e.py PATH_TO_QUILLMOSS
"""

import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import (START_TIMEOUT, VirtualDesktop, data_dir, open_test_window, pet_env, pet_geometry, pet_window,  # noqa: E402
                     read_text as read, rerun_in_private_session, rest_pointer, run, start_program, stop_group,
                     wait_for, write_pet_state)

# A transparent spot of the page (left of the render host's picture, below the bubble) and a
# point on Bibo's body, in page pixels.
EMPTY = (20, 200)
BODY = (180, 150)


def presses(path):
    return read(path).count('press')


def main():
    outer = rerun_in_private_session(__file__, *sys.argv[1:])
    if outer is not None:
        return outer
    binary = os.path.abspath(sys.argv[1])
    home = tempfile.mkdtemp(prefix='quillmoss-click-through-')
    # Named already: an open naming box would take the mouse over the whole window.
    write_pet_state(data_dir(home))
    failure = None
    program = target = None
    try:
        with VirtualDesktop() as desktop:
            env = pet_env(desktop, home)
            log_path = os.path.join(home, 'program.log')
            program = start_program(binary, env, log_path)
            wait_for(lambda: pet_geometry(env), START_TIMEOUT, 'the pet window')
            wait_for(lambda: '视频皮肤启用' in read(log_path), 60, 'the clip pet')

            # The window is shown first and placed at the lower right after: it is where it rests.
            def resting():
                first = pet_geometry(env)
                time.sleep(1.0)
                return first if first and first == pet_geometry(env) else None
            x, y = wait_for(resting, 30, 'the pet window at rest')
            wid = pet_window(env)[0]
            # Under the pet window's left edge only, so the pet has no reason to make way for it.
            target_out = os.path.join(home, 'target.out')
            with open(target_out, 'wb') as out:
                target = open_test_window(env, x - 200, y + 120, 260, 120, 'click-target', 'ClickTarget', out)
            wait_for(lambda: 'mapped' in read(target_out), 30, 'the test window')

            # A window may see one click as more than one press (GTK reports it to the window
            # and to its toplevel): any press counts.
            try:
                rest_pointer(env, wid, *EMPTY, taken=False)
                run(env, 'xdotool', 'click', '1')
                wait_for(lambda: presses(target_out) >= 1, 30, 'the click at the window below')
            except AssertionError as error:
                failure = f'a click on the empty part of the pet window did not reach the window below ({error})'
            if not failure and pet_geometry(env) != (x, y):
                failure = 'the pet window moved during the test'
            if not failure:
                # A small window under Bibo's body, clicked at once (a window the pet sits over
                # for two checks 2.5 s apart would make it step aside).
                rest_pointer(env, wid, *BODY, taken=True)
                under_out = os.path.join(home, 'under.out')
                with open(under_out, 'wb') as out:
                    under = open_test_window(env, x + BODY[0] - 10, y + BODY[1] - 10, 20, 20,
                                             'click-target', 'ClickTarget', out)
                try:
                    wait_for(lambda: 'mapped' in read(under_out), 30, 'the window under Bibo')
                    # The pet window stays above it and still takes the pointer over Bibo.
                    rest_pointer(env, wid, *BODY, taken=True)
                    # The pet window's own answer to the click shows the click arrived.
                    before = read(log_path).count('[probe] press')
                    run(env, 'xdotool', 'click', '1')
                    wait_for(lambda: read(log_path).count('[probe] press') > before or presses(under_out), 30,
                             'the click at the pet window or the one below')
                    if presses(under_out) != 0:
                        failure = 'a click on Bibo reached the window below'
                finally:
                    stop_group(under)
    except AssertionError as error:
        failure = str(error)
    finally:
        for process in (target, program):
            stop_group(process)
        if failure:
            sys.stderr.write(read(os.path.join(home, 'program.log'))[-6000:])
        shutil.rmtree(home, ignore_errors=True)
    if failure:
        print(f'click_through_e2e: {failure}', file=sys.stderr)
        print('0 passed, 1 failed')
        return 1
    print('1 passed, 0 failed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
