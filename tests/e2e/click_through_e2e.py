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
from desktop import (VirtualDesktop, data_dir, open_test_window, pet_env, pet_geometry,  # noqa: E402
                     read_text as read, run, start_program, stop_group, wait_for, write_pet_state)

# A transparent spot of the page (left of the render host's picture, below the bubble) and a
# point on Bibo's body, in page pixels.
EMPTY = (20, 200)
BODY = (180, 150)


def main():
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
            wait_for(lambda: pet_geometry(env), 30, 'the pet window')
            wait_for(lambda: '视频皮肤启用' in read(log_path), 30, 'the clip pet')
            # The window is shown first and placed at the lower right after.
            time.sleep(1)
            x, y = pet_geometry(env)
            # Under the pet window's left edge only, so the pet has no reason to make way for it.
            target_out = os.path.join(home, 'target.out')
            with open(target_out, 'wb') as out:
                target = open_test_window(env, x - 200, y + 120, 260, 120, 'click-target', 'ClickTarget', out)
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
                with open(under_out, 'wb') as out:
                    under = open_test_window(env, x + BODY[0] - 10, y + BODY[1] - 10, 20, 20,
                                             'click-target', 'ClickTarget', out)
                try:
                    wait_for(lambda: 'mapped' in read(under_out), 20, 'the window under Bibo')
                    time.sleep(0.5)
                    run(env, 'xdotool', 'click', '1')
                    time.sleep(0.5)
                    if read(under_out).count('press') != 0:
                        failure = 'a click on Bibo reached the window below'
                finally:
                    stop_group(under)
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
