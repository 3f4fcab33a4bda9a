"""Idle CPU of the real program with the pet page showing Bibo from the clips: the repository's
clip set as the user's own, a pet named already, the whole process tree (the web process
included) on a virtual desktop with a compositor, software GL. The counting is idle_cpu.py's.

Usage: clip_idle_cpu.py PATH_TO_QUILLMOSS [SECONDS] [RUNS]   (default 60 s, after 10 s to settle; 1 run)
Prints per run the CPU used as a percentage of one core, and the machine's load average at the end
of the run (other work on the machine inflates the figure).
"""

import os
import shutil
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, '..', '..', 'tests', 'e2e'))
from desktop import (VirtualDesktop, data_dir, link_user_clips, pet_env, process_tree, read_text,  # noqa: E402
                     start_program, stop_group, write_pet_state)
from idle_cpu import cpu_seconds, cpu_used  # noqa: E402


def measure(binary, seconds):
    home = tempfile.mkdtemp(prefix='quillmoss-bench-clips-')
    data = data_dir(home)
    link_user_clips(data)
    write_pet_state(data)
    try:
        with VirtualDesktop() as desktop:
            env = pet_env(desktop, home)
            program = start_program(binary, env, os.path.join(home, 'program.log'))
            try:
                time.sleep(10)
                if '视频皮肤启用' not in read_text(os.path.join(home, 'program.log')):
                    raise RuntimeError('the clip renderer did not start')
                before, start = cpu_seconds(process_tree(program.pid)), time.monotonic()
                time.sleep(seconds)
                after = cpu_seconds(process_tree(program.pid))
                if program.poll() is not None:
                    raise RuntimeError('the program ended during the measurement')
                elapsed = time.monotonic() - start
                used = sum(cpu_used(before, after).values())
                return 100 * used / elapsed, len({pid for pid, _ in after})
            finally:
                stop_group(program)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    binary = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    for _ in range(runs):
        percent, processes = measure(binary, seconds)
        with open('/proc/loadavg') as f:
            load = ' '.join(f.read().split()[:3])
        print(f'idle clips: {percent:.1f} % of one core over {seconds:.0f} s ({processes} processes), load {load}', flush=True)


if __name__ == '__main__':
    main()
