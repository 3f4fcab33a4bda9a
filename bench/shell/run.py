#!/usr/bin/env python3
"""Whole-process benchmarks of the GTK shell on a virtual desktop.

    run.py <build folder>

1. bench_bridge: invoke round trips per second and events per second from a runtime thread.
2. quillmoss at rest: the proportional set size (PSS) of the program and its WebKit processes
   with the pet window open, and their CPU use over 30 seconds of idling.

Use a build without sanitizers for numbers worth recording (-DQM_SANITIZE=OFF).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'e2e'))
from desktop import VirtualDesktop, process_tree, pss_kib  # noqa: E402

IDLE_SECONDS = 30
TICKS = os.sysconf('SC_CLK_TCK')


def name_of(pid):
    try:
        with open(f'/proc/{pid}/comm') as f:
            return f.read().strip()
    except OSError:
        return '?'


def cpu_ticks(pid):
    try:
        with open(f'/proc/{pid}/stat') as f:
            fields = f.read().rsplit(')', 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except OSError:
        return 0


def isolated_env(desktop):
    home = tempfile.mkdtemp(prefix='quillmoss-bench-home-')
    env = desktop.env()
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, '.local/share'),
               XDG_CONFIG_HOME=os.path.join(home, '.config'), XDG_CACHE_HOME=os.path.join(home, '.cache'),
               ASAN_OPTIONS='detect_leaks=0')
    return home, env


def bridge(build, desktop):
    home, env = isolated_env(desktop)
    try:
        run = subprocess.run([os.path.join(build, 'bench_bridge')], env=env, capture_output=True, text=True,
                             timeout=180)
        for line in run.stdout.splitlines():
            print(f'bridge: {line}')
        if run.returncode != 0:
            print(run.stderr, file=sys.stderr)
            raise SystemExit('bench_bridge failed')
    finally:
        shutil.rmtree(home, ignore_errors=True)


def idle(build, desktop):
    home, env = isolated_env(desktop)
    program = subprocess.Popen([os.path.join(build, 'quillmoss')], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', '^Pet$'], env=env,
                              capture_output=True).stdout.strip():
                break
            time.sleep(0.2)
        else:
            raise SystemExit('the pet window did not appear')
        # Let the page finish loading and settle.
        time.sleep(5)
        tree = process_tree(program.pid)
        before = {pid: cpu_ticks(pid) for pid in tree}
        start = time.monotonic()
        time.sleep(IDLE_SECONDS)
        elapsed = time.monotonic() - start
        tree = process_tree(program.pid)
        used = sum(cpu_ticks(pid) - before.get(pid, 0) for pid in tree) / TICKS
        parts = {}
        for pid in tree:
            parts[name_of(pid)] = parts.get(name_of(pid), 0) + pss_kib(pid)
        total = sum(parts.values())
        detail = ', '.join(f'{name} {kib / 1024:.1f}' for name, kib in sorted(parts.items()))
        print(f'idle: PSS {total / 1024:.1f} MiB ({detail})')
        print(f'idle: CPU {100 * used / elapsed:.2f}% of one core over {elapsed:.0f} s '
              f'({len(tree)} processes)')
    finally:
        program.terminate()
        program.wait(15)
        shutil.rmtree(home, ignore_errors=True)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    if not os.environ.get('QM_BENCH_SESSION'):
        env = dict(os.environ, QM_BENCH_SESSION='1')
        return subprocess.run(['dbus-run-session', '--', '/usr/bin/python3', os.path.abspath(__file__), build],
                              env=env).returncode
    with VirtualDesktop() as desktop:
        bridge(build, desktop)
        idle(build, desktop)
    return 0


if __name__ == '__main__':
    sys.exit(main())
