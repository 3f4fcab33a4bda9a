"""Every figure of the pets against the reference window, in one table, with the load it was
taken at: for each pet and state what rest_cost.py measures (frames a second, CPU of both process
trees, their ratio, PSS of both), for each pet what memory_share.py reads once it has settled
awake, and the start-up times of start_time.py (fresh and returning HOME, beside the reference's).
All on one virtual desktop, one measurement after the other.

Usage: figures.py PATH_TO_QUILLMOSS [--pets clips,dog,jelly,penguin] [--states idle,asleep,hidden,perched,near]
                  [--seconds 60] [--settle 60] [--start-runs 5] [--no-memory] [--no-start]
Build the program as shipped for this (-DQM_TESTS=OFF -DQM_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release).
"""

import argparse
import os
import sys
import types

import memory_share
import rest_cost
import start_time
from bench_program import load_average, rerun_in_private_session

HEADER = (f"{'pet':8} {'state':9} {'fps':>5} {'CPU %':>6} {'ref CPU %':>9} {'ratio':>5} {'PSS MiB':>7} "
          f"{'ref PSS MiB':>11} {'ratio':>5}  load")


def row(pet, state, fps='', cpu=None, ref_cpu=None, pss=None, ref_pss=None, note=''):
    def number(value, width, digits):
        return f'{value:{width}.{digits}f}' if value is not None else ' ' * width
    fps_text = f'{fps:5.1f}' if isinstance(fps, float) else f'{fps:>5}'
    cpu_ratio = number(cpu / max(ref_cpu, 0.01) if cpu is not None else None, 5, 2)
    pss_ratio = number(pss / ref_pss if pss is not None and ref_pss else None, 5, 2)
    text = (f'{pet:8} {state:9} {fps_text} {number(cpu, 6, 2)} {number(ref_cpu, 9, 2)} {cpu_ratio} '
            f'{number(pss and pss / 1024, 7, 0)} {number(ref_pss and ref_pss / 1024, 11, 0)} {pss_ratio}  '
            f'{note or load_average()}')
    print(text, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('binary')
    parser.add_argument('--pets', default=','.join(rest_cost.PETS))
    parser.add_argument('--states', default=','.join(rest_cost.STATES))
    parser.add_argument('--seconds', type=float, default=60, help='seconds each state is measured')
    parser.add_argument('--settle', type=float, default=60, help='seconds a pet runs awake before its memory is read')
    parser.add_argument('--start-runs', type=int, default=5, help='starts of each kind; the median is the figure')
    parser.add_argument('--no-memory', action='store_true', help='leave out the settled memory rows')
    parser.add_argument('--no-start', action='store_true', help='leave out the start-up times')
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    pets, states = args.pets.split(','), args.states.split(',')
    for name, given, known in (('pet', pets, rest_cost.PETS), ('state', states, rest_cost.STATES)):
        unknown = [item for item in given if item not in known]
        if unknown:
            sys.exit(f'unknown {name} {unknown[0]}: choose from {", ".join(known)}')
    outer = rerun_in_private_session(__file__, *sys.argv[1:])
    if outer is not None:
        return outer
    print(f'load average at the start: {load_average()} ({os.cpu_count()} cores)', flush=True)
    with rest_cost.bench_stage(binary) as (tools, desktop, plain):
        print(HEADER, flush=True)
        for pet in pets:
            program = binary if pet == 'clips' else plain
            for state in states:
                if state == 'perched' and pet != 'clips':
                    continue
                try:
                    fps, cpu, ref_fps, ref_cpu, pss, ref_pss, _, _ = rest_cost.measure(
                        program, pet, state, args.seconds, tools, desktop)
                except (AssertionError, RuntimeError) as error:
                    row(pet, state, note=f'failed: {error}')
                    continue
                row(pet, state, fps, cpu, ref_cpu, pss, ref_pss)
            if args.no_memory:
                continue
            settled = types.SimpleNamespace(settle=args.settle, fps=memory_share.REFERENCE_FPS, js_heap=False,
                                            mappings=0)
            try:
                (mine, theirs), _, _, _ = memory_share.measure(program, pet, settled, tools, desktop, {})
            except (AssertionError, RuntimeError) as error:
                row(pet, 'settled', note=f'failed: {error}')
                continue
            row(pet, 'settled', f'{memory_share.REFERENCE_FPS:g}*', pss=memory_share.tree_total(mine),
                ref_pss=memory_share.tree_total(theirs))
        if not args.no_start:
            try:
                times = start_time.medians(start_time.measure(binary, args.start_runs, stage=(tools, desktop)))
            except (AssertionError, RuntimeError) as error:
                print(f'start-up failed: {error}', flush=True)
            else:
                print(f"\n{'start-up':10} {'Bibo s':>6} {'ref s':>6} {'ratio':>5}  (median of {args.start_runs}, exec to "
                      'first pixels)', flush=True)
                for kind in start_time.KINDS:
                    pet_s, ref_s = times[('pet', kind)], times[('ref', kind)]
                    print(f'{kind:10} {pet_s:6.2f} {ref_s:6.2f} {pet_s / ref_s:5.2f}  {load_average()}', flush=True)
    print('\n"settled": awake and left alone for the settle time, the reference drawing 12 frames a second (*); '
          'PSS of each whole process tree.', flush=True)
    print(f'load average at the end: {load_average()}', flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
