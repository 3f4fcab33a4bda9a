"""Memory of the real program while pet views arrive once a second: an agent reports its tokens
through the local MCP endpoint (pet_usage), and the program sends "pet-state" to the pet page each
time. Samples the proportional set size (PSS) of the whole process tree and of the web process
alone at the start and every minute, prints a table and whether it grew.

The JS heap is not read here: WebKitGTK has no performance.memory; the web process's PSS holds the
heap and is reported instead (memory_share.py --js-heap reads the engine's own log of its
collections).

Usage: heap_pss.py PATH_TO_QUILLMOSS [--minutes 10] [--pet dog|jelly|clips]
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

from bench_program import Program, lone_binary, has_clips, load_average, tree_pss

SETTLE = 15
# Growth that counts: more than this over the run, on top of what the first minute settles.
NOISE_KIB = 4096


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('binary')
    parser.add_argument('--minutes', type=float, default=10)
    parser.add_argument('--pet', choices=('clips', 'dog', 'jelly'), default='dog')
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if args.pet == 'clips' and not has_clips(binary):
        sys.exit(f'no resources/anim beside {binary}: this build has no clips')
    folder = tempfile.mkdtemp(prefix='quillmoss-noclips-', dir=os.path.dirname(binary))
    try:
        target = binary if args.pet == 'clips' else lone_binary(binary, folder)
        # The test hooks copy the page's console to the log, where the first pet-state shows.
        with Program(target, skin=None if args.pet == 'clips' else args.pet, env={'QM_TEST_HOOKS': '1'}) as program:
            program.wait_for_endpoint()
            time.sleep(SETTLE)
            rows = []
            views = 0
            start = time.monotonic()
            next_sample = start
            end = start + args.minutes * 60
            print(f'pet views once a second for {args.minutes:g} min ({args.pet})', flush=True)
            print(f"{'minute':>6} {'views':>6} {'tree PSS MiB':>13} {'web PSS MiB':>12}  load average", flush=True)
            while True:
                now = time.monotonic()
                if now >= next_sample:
                    program.alive()
                    total, web = tree_pss(program.process.pid)
                    rows.append((total, web))
                    print(f'{(now - start) / 60:6.1f} {views:6d} {total / 1024:13.1f} {web / 1024:12.1f}  '
                          f'{load_average()}', flush=True)
                    next_sample += 60
                    if now >= end:
                        break
                program.pet_view()
                views += 1
                time.sleep(max(0.0, start + views - time.monotonic()))
            with open(program.log_path, 'rb') as f:
                if b'event pet-state' not in f.read():
                    sys.exit('the page never got a pet-state event')
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    # The first minute still fills caches; growth is judged from there on.
    base = rows[1] if len(rows) > 2 else rows[0]
    grew = [(last - first) for first, last in zip(base, rows[-1])]
    verdict = 'grew' if any(g > NOISE_KIB for g in grew) else 'did not grow'
    print(f'from minute {1 if len(rows) > 2 else 0} to the end: tree {grew[0] / 1024:+.1f} MiB, '
          f'web process {grew[1] / 1024:+.1f} MiB: {verdict} (noise {NOISE_KIB // 1024} MiB)')


if __name__ == '__main__':
    main()
