"""Idle CPU of the real program: the whole process tree (the web process included) on a virtual
desktop with a compositor, software GL, with the pet left alone.

Usage: idle_cpu.py PATH_TO_QUILLMOSS [--seconds 60] [--runs 1] [clips|dog|jelly ...]
  clips  the clip renderer: the binary as built with resources/anim beside it, or else with the
         repository's clips given to the program as the user's own
  dog    the dog, from a hard link of the binary in a folder without clips
  jelly  the jelly, the same way
Default: dog and jelly, plus clips when the build has them. Prints one line per run: the CPU used
as a percentage of one core, and the load average of the machine at the end of the run (other
work on the machine inflates the figure).
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

from bench_program import REPOSITORY_CLIPS, Program, cpu_seconds, cpu_used, has_clips, load_average, lone_binary

SETTLE = 10


def measure(binary, skin, seconds, clips=None):
    with Program(binary, skin=skin, clips=clips) as program:
        time.sleep(SETTLE)
        program.alive()
        before, start = cpu_seconds(program.tree()), time.monotonic()
        time.sleep(seconds)
        after = cpu_seconds(program.tree())
        program.alive()
        elapsed = time.monotonic() - start
        used = sum(cpu_used(before, after).values())
        return 100 * used / elapsed, len({pid for pid, _ in after})


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('binary')
    parser.add_argument('pets', nargs='*', metavar='clips|dog|jelly')
    parser.add_argument('--seconds', type=float, default=60)
    parser.add_argument('--runs', type=int, default=1)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    pets = args.pets or ['clips', 'dog', 'jelly']
    unknown = [pet for pet in pets if pet not in ('clips', 'dog', 'jelly')]
    if unknown:
        sys.exit(f'unknown pet {unknown[0]}: choose clips, dog or jelly')
    beside = has_clips(binary)
    folder = tempfile.mkdtemp(prefix='quillmoss-noclips-', dir=os.path.dirname(binary))
    try:
        plain = lone_binary(binary, folder)
        for pet in pets:
            for run in range(args.runs):
                if pet == 'clips':
                    percent, processes = measure(binary, None, args.seconds, None if beside else REPOSITORY_CLIPS)
                else:
                    percent, processes = measure(plain, pet, args.seconds)
                print(f'idle {pet}: {percent:.1f} % of one core over {args.seconds:.0f} s '
                      f'({processes} processes, load average {load_average()})', flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == '__main__':
    main()
