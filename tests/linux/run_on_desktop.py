#!/usr/bin/python3
"""Runs the GTK shell's own tests (test_linux) on a virtual desktop, in a session bus of their own,
with a throw-away HOME: at GDK_SCALE 1 and 2.

    run_on_desktop.py <test_linux> [gtest arguments]
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'e2e'))
from desktop import VirtualDesktop, pet_env, rerun_in_private_session  # noqa: E402


def main():
    outer = rerun_in_private_session(__file__, *sys.argv[1:])
    if outer is not None:
        return outer
    program = os.path.abspath(sys.argv[1])
    code = 0
    for scale in ('1', '2'):
        desktop = VirtualDesktop(width=1920, height=1080).start()
        home = tempfile.mkdtemp(prefix='quillmoss-shell-test-')
        try:
            # The program's environment on the desktop (WebKit without an accessibility bus, no
            # leak report for what GTK and WebKit keep until exit), without the test hooks: the
            # shell runs as it does for a user.
            env = pet_env(desktop, home)
            env.pop('QM_TEST_HOOKS', None)
            env.update(QM_TEST_DESKTOP='1', GDK_SCALE=scale)
            print(f'--- GDK_SCALE={scale} on {desktop.display}', flush=True)
            code |= subprocess.run([program] + sys.argv[2:], env=env).returncode
        finally:
            desktop.stop()
            shutil.rmtree(home, ignore_errors=True)
    return code


if __name__ == '__main__':
    sys.exit(main())
