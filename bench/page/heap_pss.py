"""Memory of the real program as shipped, left alone or while pet views arrive: with --views, once
a second an agent reports its tokens through the local MCP endpoint (pet_usage), and the program
sends "pet-state" to the pet page each time; with --views 0 nothing at all reaches it. Samples
the proportional set size (PSS) of the whole process tree and of the web process alone at the
start and every minute, prints a table and whether it grew: by more than 5 % of what it held
after the first minute, which still fills caches.

At the end the page must show that it takes in pet views: a view that brings the pet a new level
makes the page say so in its bubble, which is looked for in the pet window (a build as shipped
copies nothing of the page's console anywhere).

The JS heap is not read here: WebKitGTK has no performance.memory; the web process's PSS holds the
heap and is reported instead (memory_share.py --js-heap reads the engine's own log of its
collections).

Usage: heap_pss.py PATH_TO_QUILLMOSS [--minutes 10] [--pet dog|jelly|penguin|clips] [--views 1]
Build the program as shipped for this (-DQM_TESTS=OFF -DQM_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release).
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

from bench_program import Program, lone_binary, has_clips, load_average, tree_pss
from rest_cost import PETS, POINTER_AT, pet_record

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'e2e'))
from desktop import count_pixels, is_bubble_white, look_at_window, pet_window, run, wait_for  # noqa: E402

SETTLE = 15
# Growth that counts: more than this share of the PSS after the first minute, at the end.
GROWTH_LIMIT = 0.05
# The pet starts one point of experience short of level 2; an agent's notice at the end gives it
# two, and the page says the new level in its bubble once the notice's own line has been read.
PET = dict(pet_record('idle'), level=1, exp=99)
# Where the bubble stands: the window's top rows, above the pet (360 x 250 at scale 1). The
# notice's line is one character long, the level's some fifteen: only the latter fills this many
# pixels of the band with the bubble's white.
BUBBLE_BAND = (0, 0, 360, 56)
SCREEN = (1920, 1080)
LEVEL_LINE_PIXELS = 3000


def bubble_pixels(env, window):
    raw = look_at_window(env, window)
    return 0 if raw is None else count_pixels(raw, BUBBLE_BAND, is_bubble_white)


def on_screen(env, window):
    """Whether the whole pet window lies on the screen (a pet left alone may be hiding past its edge)."""
    out = run(env, 'xdotool', 'getwindowgeometry', '--shell', str(window))
    values = dict(line.split('=', 1) for line in out.split() if '=' in line)
    x, y, width, height = (int(values[key]) for key in ('X', 'Y', 'WIDTH', 'HEIGHT'))
    return x >= 0 and y >= 0 and x + width <= SCREEN[0] and y + height <= SCREEN[1]


def shows_a_pet_view(program, env, window):
    """Whether the page takes in a pet view: the one that brings level 2 puts its line in the
    bubble. An agent's wave first calls the pet back from wherever it went on its own."""
    program.call_tool('pet_act', {'action': 'wave'})
    try:
        wait_for(lambda: on_screen(env, window), 60, 'the pet back on the screen')
        wait_for(lambda: bubble_pixels(env, window) < LEVEL_LINE_PIXELS, 30, 'a line from before to fade')
    except AssertionError:
        return False
    # An agent's notice (pet_notify): the program gives the pet experience for it and sends the
    # new view as "pet-state".
    program.call_tool('pet_notify', {'title': '·'})
    try:
        wait_for(lambda: bubble_pixels(env, window) >= LEVEL_LINE_PIXELS, 60, 'the new level in the bubble')
    except AssertionError:
        return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('binary')
    parser.add_argument('--minutes', type=float, default=10)
    parser.add_argument('--pet', choices=tuple(PETS), default='dog')
    parser.add_argument('--views', type=float, default=1, help='pet views a second; 0 leaves the pet alone')
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if args.pet == 'clips' and not has_clips(binary):
        sys.exit(f'no resources/anim beside {binary}: this build has no clips')
    folder = tempfile.mkdtemp(prefix='quillmoss-noclips-', dir=os.path.dirname(binary))
    try:
        target = binary if args.pet == 'clips' else lone_binary(binary, folder)
        with Program(target, skin=PETS[args.pet], pet=PET) as program:
            env = program.desktop.env()
            run(env, 'xdotool', 'mousemove', *map(str, POINTER_AT))
            window = wait_for(lambda: pet_window(env), 60, 'the pet window')[0]
            program.wait_for_endpoint()
            time.sleep(SETTLE)
            rows = []
            views = 0
            start = time.monotonic()
            next_sample = start
            end = start + args.minutes * 60
            what = f'pet views {args.views:g} a second' if args.views > 0 else 'left alone'
            print(f'{what} for {args.minutes:g} min ({args.pet})', flush=True)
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
                if args.views > 0:
                    program.pet_view()
                    views += 1
                    wake = start + views / args.views
                else:
                    wake = next_sample
                time.sleep(max(0.0, min(wake, next_sample) - time.monotonic()))
            if not shows_a_pet_view(program, env, window):
                sys.exit('the page showed no pet view: its bubble never said the new level')
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    # The first minute still fills caches; growth is judged from there on.
    first = 1 if len(rows) > 2 else 0
    base = rows[first]
    grew = [(last - then) for then, last in zip(base, rows[-1])]
    share = grew[0] / max(base[0], 1)
    verdict = 'grew' if share > GROWTH_LIMIT else 'did not grow'
    print(f'from minute {first} to the end: tree {grew[0] / 1024:+.1f} MiB ({share:+.1%}), '
          f'web process {grew[1] / 1024:+.1f} MiB: {verdict} (limit {GROWTH_LIMIT:.0%})')


if __name__ == '__main__':
    main()
