"""Idle CPU of the real program with the pet page showing the dog or the jelly: the whole process
tree (the web process included) on a virtual desktop with a compositor, software GL.

Usage: idle_cpu.py PATH_TO_QUILLMOSS [SECONDS]   (default 60 s per skin, after 10 s to settle)
Prints one line per skin: the CPU used as a percentage of one core.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'e2e'))
from desktop import VirtualDesktop, process_tree  # noqa: E402

TICKS = os.sysconf('SC_CLK_TCK')


def cpu_seconds(pids):
    times = {}
    for pid in pids:
        try:
            with open(f'/proc/{pid}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
            # utime, stime, and the times of children already reaped
            times[pid] = sum(int(value) for value in fields[11:15]) / TICKS
        except OSError:
            pass
    return times


def measure(binary, skin, seconds):
    home = tempfile.mkdtemp(prefix='quillmoss-bench-')
    data = os.path.join(home, '.local/share/com.quillmoss.desktop')
    os.makedirs(data)
    with open(os.path.join(data, 'skin.json'), 'w') as f:
        f.write('{\n  "selected": "%s"\n}' % skin)
    try:
        with VirtualDesktop() as desktop:
            env = desktop.env()
            env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, '.local/share'),
                       XDG_CONFIG_HOME=os.path.join(home, '.config'), XDG_CACHE_HOME=os.path.join(home, '.cache'))
            env.setdefault('ASAN_OPTIONS', 'detect_leaks=0')
            log = open(os.path.join(home, 'program.log'), 'wb')
            program = subprocess.Popen([binary], env=env, stdout=log, stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL, start_new_session=True)
            try:
                time.sleep(10)
                before, start = cpu_seconds(process_tree(program.pid)), time.monotonic()
                time.sleep(seconds)
                after = cpu_seconds(process_tree(program.pid))
                if program.poll() is not None:
                    with open(os.path.join(home, 'program.log'), 'rb') as f:
                        tail = f.read().decode('utf-8', 'replace')[-2000:]
                    raise RuntimeError(f'the program ended during the measurement:\n{tail}')
                elapsed = time.monotonic() - start
                used = sum(value - before.get(pid, 0) for pid, value in after.items())
                return 100 * used / elapsed, len(after)
            finally:
                os.killpg(program.pid, 15)
                program.wait(10)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    binary = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60
    for skin in ('dog', 'jelly'):
        percent, processes = measure(binary, skin, seconds)
        print(f'idle {skin}: {percent:.1f} % of one core over {seconds:.0f} s ({processes} processes)')


if __name__ == '__main__':
    main()
