#!/usr/bin/python3
"""Runs the desktop query benchmark on a virtual desktop: Xvfb, openbox and xcompmgr.

    bench/desktop/run.py build-rel/bench_desktop [benchmark flags]
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'e2e'))
from desktop import VirtualDesktop  # noqa: E402


def main():
    with VirtualDesktop() as desktop:
        return subprocess.run(sys.argv[1:], env=desktop.env()).returncode


if __name__ == '__main__':
    sys.exit(main())
