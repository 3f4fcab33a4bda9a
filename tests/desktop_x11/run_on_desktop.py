#!/usr/bin/python3
"""Runs the X11 desktop tests on a virtual desktop (Xvfb, openbox, xcompmgr), at scale 1 and 2."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'e2e'))
from desktop import VirtualDesktop  # noqa: E402


def main():
    program = sys.argv[1]
    code = 0
    for scale in ('1', '2'):
        desktop = VirtualDesktop(width=1920, height=1080)
        desktop.start()
        try:
            env = desktop.env() if hasattr(desktop, 'env') else dict(os.environ, DISPLAY=desktop.display)
            env['GDK_SCALE'] = scale
            print(f'--- GDK_SCALE={scale} on {desktop.display}', flush=True)
            code |= subprocess.run([program] + sys.argv[2:], env=env).returncode
        finally:
            desktop.stop()
    return code


if __name__ == '__main__':
    sys.exit(main())
