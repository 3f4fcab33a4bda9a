"""How long a start takes until the pet that stays is on screen, beside the reference window's.

From the exec of the program to the first look at the screen (the root window as the compositor
painted it: Xvfb, openbox, xcompmgr, software GL) that shows a whole Bibo where the pet window's
render host lies (first_pixels.c); for the reference (reference_window.c, one frame at load, the
same kind of window and web context) from its exec to the first look that shows its disc.

Each kind of start is run RUNS times, one after the other in turns so that the load weighs on all
alike, and the median is the figure:
  fresh      a HOME never used: no data folder, no caches (fonts, shaders, GStreamer's registry)
  returning  a HOME the program (or the reference) has started in before and left

Usage: start_time.py PATH_TO_QUILLMOSS [--runs 5] [--verbose]
Build the program as shipped for this (-DQM_TESTS=OFF -DQM_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bench_program import (REPOSITORY_CLIPS, Program, has_clips, load_average, rerun_in_private_session,
                           stop_group, wait_for)
from rest_cost import REFERENCE_AT, bench_stage, tool

HERE = os.path.dirname(os.path.abspath(__file__))
PET_SIZE = (360, 250)
# Pixels of the picture that make it whole: about 2200 of Bibo's body in the idle pose, 3800 of the
# reference's disc.
WHOLE = 1200
# The longest a start may take on a loaded machine.
TIMEOUT = 120
KINDS = ('fresh', 'returning')


def watcher(folder):
    return tool('first_pixels', folder, ['-lX11'])


class Watch:
    """first_pixels watching for one start: begun before the exec, read once the picture shows."""

    def __init__(self, tool_path, env, title, picture):
        self.process = subprocess.Popen([tool_path, title, *map(str, PET_SIZE), picture, str(WHOLE), str(TIMEOUT)],
                                        env=env, stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != 'ready':
            raise RuntimeError('first_pixels could not watch the screen')

    def seen(self):
        line = self.process.stdout.readline().split()
        self.process.wait()
        if self.process.returncode != 0 or not line:
            raise RuntimeError('the picture never showed')
        return float(line[0])


def home_env(desktop, home):
    env = desktop.env()
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, '.local/share'),
               XDG_CONFIG_HOME=os.path.join(home, '.config'), XDG_CACHE_HOME=os.path.join(home, '.cache'),
               NO_AT_BRIDGE='1')
    return env


def reference_start(tools, desktop, home):
    """Seconds from the reference's exec to its disc on screen, in HOME home."""
    reference, first_pixels = tools
    env = home_env(desktop, home)
    watch = Watch(first_pixels, env, 'Reference', 'reference')
    started = time.monotonic()
    process = subprocess.Popen([reference, '0', 'webgl', *map(str, REFERENCE_AT)], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        return watch.seen() - started
    finally:
        stop_group(process)


def pet_start(binary, desktop, first_pixels, home=None, settle=0):
    """Seconds from the program's exec to Bibo on screen; with home, in that HOME as it was left.
    With settle, the program runs that many seconds more before it is stopped (and saves)."""
    env = desktop.env()
    watch = Watch(first_pixels, env, 'Pet', 'bibo')
    with Program(binary, desktop=desktop, home=home,
                 clips=None if has_clips(binary) else REPOSITORY_CLIPS) as program:
        try:
            seconds = watch.seen() - program.started_at
        except RuntimeError:
            program.alive()
            raise
        time.sleep(settle)
        program.alive()
    return seconds


def measure(binary, runs, verbose=False, stage=None):
    """{(side, kind): [seconds]} for side 'pet' and 'ref' and kind in KINDS. `stage` is what
    rest_cost.bench_stage yields, when the caller has one up already."""
    times = {(side, kind): [] for side in ('pet', 'ref') for kind in KINDS}
    homes = tempfile.mkdtemp(prefix='quillmoss-start-')

    def run(stage_tools, desktop):
        reference = stage_tools[0]
        tools = (reference, watcher(os.path.dirname(reference)))
        # One HOME for all returning starts of each side, left by a first start that is not counted.
        pet_home, ref_home = (os.path.join(homes, side) for side in ('pet', 'ref'))
        os.makedirs(pet_home)
        os.makedirs(ref_home)
        pet_start(binary, desktop, tools[1], home=pet_home, settle=3)
        reference_start(tools, desktop, ref_home)
        for number in range(runs):
            for kind in KINDS:
                for side in ('ref', 'pet'):
                    home = (pet_home if side == 'pet' else ref_home) if kind == 'returning' else None
                    if side == 'ref':
                        seconds = reference_start(tools, desktop, home or tempfile.mkdtemp(dir=homes))
                    else:
                        seconds = pet_start(binary, desktop, tools[1], home=home)
                    times[(side, kind)].append(seconds)
                    if verbose:
                        print(f'  run {number + 1}: {side} {kind} {seconds:.2f} s, load {load_average()}', flush=True)

    try:
        if stage is None:
            with bench_stage(binary) as (stage_tools, desktop, _plain):
                run(stage_tools, desktop)
        else:
            run(stage[0], stage[1])
    finally:
        shutil.rmtree(homes, ignore_errors=True)
    return times


def medians(times):
    return {key: statistics.median(values) for key, values in times.items() if values}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('binary')
    parser.add_argument('--runs', type=int, default=5)
    parser.add_argument('--verbose', action='store_true', help='print every start as it is measured')
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    outer = rerun_in_private_session(__file__, *sys.argv[1:])
    if outer is not None:
        return outer
    load_before = load_average()
    median = medians(measure(binary, args.runs, args.verbose))
    print(f"{'start':10} {'pet s':>6} {'ref s':>6} {'ratio':>5}  load")
    for kind in KINDS:
        pet, ref = median[('pet', kind)], median[('ref', kind)]
        print(f'{kind:10} {pet:6.2f} {ref:6.2f} {pet / ref:5.2f}  {load_before} .. {load_average()}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
