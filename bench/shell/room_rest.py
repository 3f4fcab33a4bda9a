#!/usr/bin/env python3
"""What an open, untouched room window costs, against a bare WebKit window beside it, in one run.

The real program opens its room from the tray's "打开Bibo设置" and nobody touches it; an agent
reports its tokens now and then (every VIEWS_EVERY seconds), so "pet-state" reaches the room as it
does while agents work. Beside it runs the reference of bench/page (reference_window.c with FPS 0:
the same kind of WebKitGTK window, which draws once and then nothing). For SECONDS the CPU of the
room's own web process and of the reference's process tree are counted (the scheduler's run time
of each thread); the ratio of the two is the figure, since the machine's load weighs on both.

With --tab the room rests on another of its tabs (clicked once, before the measured time): the
growth tab draws the life tick's mood and energy, which the story tab does not.

Usage: /usr/bin/python3 room_rest.py PATH_TO_QUILLMOSS [--seconds 60] [--views-every 5] [--by-thread]
       [--tab story|growth|shop|settings]
Build the program as shipped for this (-DQM_TESTS=OFF -DQM_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release).
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'page'))
from bench_program import (Program, VirtualDesktop, command_name, cpu_seconds, cpu_used, load_average,  # noqa: E402
                           process_tree, rerun_in_private_session, wait_for)
from desktop import find_windows  # noqa: E402
from rest_cost import build_tools  # noqa: E402
from room_pss import E2E, ROOM_SETTLE, ROOM_WIDTH, SETTLE, Tray  # noqa: E402

TABS = ['story', 'growth', 'shop', 'settings']
# The tab bar: four equal buttons 6 px apart, across the main area's 14 px left and 14 px right
# (8 px of padding and the 6 px scrollbar), their middle 86 px down.
TAB_ROW = 86


def tab_at(tab):
    width = (ROOM_WIDTH - 28 - 3 * 6) / 4
    index = TABS.index(tab)
    return round(14 + index * (width + 6) + width / 2), TAB_ROW


def web_processes(root):
    return [pid for pid in process_tree(root) if command_name(pid).startswith('WebKitWebProces')]


def print_threads(pid, before, after):
    busy = {}
    for key, value in after.items():
        if key[1] is None:
            continue
        try:
            with open(f'/proc/{pid}/task/{key[1]}/comm') as f:
                name = f.read().strip()
        except OSError:
            name = '(ended)'
        busy[name] = busy.get(name, 0) + value - before.get(key, 0)
    for name, seconds in sorted(busy.items(), key=lambda item: -item[1])[:8]:
        print(f'  {name:<24} {seconds * 1000:8.1f} ms')


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('binary')
    parser.add_argument('--seconds', type=float, default=60)
    parser.add_argument('--views-every', type=float, default=5)
    parser.add_argument('--by-thread', action='store_true', help="also print the room's busiest threads")
    parser.add_argument('--tab', choices=TABS, default='story', help='the tab the room rests on')
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    outer = rerun_in_private_session(__file__, binary, '--seconds', str(args.seconds), '--views-every',
                                     str(args.views_every), '--tab', args.tab,
                                     *(['--by-thread'] if args.by_thread else []))
    if outer is not None:
        return outer
    reference_tool, _ = build_tools(os.path.join(os.path.dirname(binary), 'bench-tools'))
    with VirtualDesktop() as desktop:
        env = desktop.env()
        watcher_out = os.path.join(desktop.log_dir, 'watcher.out')
        watcher = subprocess.Popen([sys.executable, os.path.join(E2E, 'sni_watcher.py')], env=env,
                                   stdout=open(watcher_out, 'wb'))
        reference = None
        try:
            wait_for(lambda: 'ready' in open(watcher_out).read(), 10, 'the StatusNotifierWatcher')
            with Program(binary, desktop=desktop) as program:
                tray = Tray(watcher_out)
                time.sleep(SETTLE)
                before = set(web_processes(program.process.pid))
                tray.click('打开Bibo设置')
                window = wait_for(lambda: find_windows(env, '--onlyvisible', '--name', '^Bibo的小屋$'), 30,
                                  'the room window')[0]
                room = wait_for(lambda: [pid for pid in web_processes(program.process.pid) if pid not in before],
                                30, "the room's web process")[0]
                if args.tab != 'story':
                    time.sleep(ROOM_SETTLE)
                    geometry = dict(line.split('=', 1) for line in subprocess.run(
                        ['xdotool', 'getwindowgeometry', '--shell', window], env=env, capture_output=True,
                        text=True).stdout.split() if '=' in line)
                    x, y = tab_at(args.tab)
                    # Rest the pointer a moment before the click, as a hand does.
                    subprocess.run(['xdotool', 'mousemove', str(int(geometry['X']) + x), str(int(geometry['Y']) + y)],
                                   env=env)
                    time.sleep(0.5)
                    subprocess.run(['xdotool', 'click', '1'], env=env)
                subprocess.run(['xdotool', 'mousemove', '10', '10'], env=env)
                reference = subprocess.Popen([reference_tool, '0', '2d', '1500', '40'], env=env,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                             start_new_session=True)
                wait_for(lambda: find_windows(env, '--onlyvisible', '--name', '^Reference$'), 30, 'the reference')
                program.wait_for_endpoint()
                time.sleep(SETTLE)
                start = cpu_seconds([room]), cpu_seconds([reference.pid, *process_tree(reference.pid)])
                views = 0
                until = time.monotonic() + args.seconds
                while time.monotonic() < until:
                    program.pet_view(1)
                    views += 1
                    time.sleep(min(args.views_every, max(0, until - time.monotonic())))
                end = cpu_seconds([room]), cpu_seconds([reference.pid, *process_tree(reference.pid)])
                program.alive()
                if args.by_thread:
                    print_threads(room, start[0], end[0])
        finally:
            if reference is not None:
                os.killpg(reference.pid, 15)
                reference.wait(10)
            watcher.terminate()
            watcher.wait(5)
    room_cpu = sum(cpu_used(start[0], end[0]).values())
    ref_cpu = sum(cpu_used(start[1], end[1]).values())
    share = lambda cpu: 100 * cpu / args.seconds  # noqa: E731
    print(f'room web process {share(room_cpu):6.2f} % of a core, bare WebKit window {share(ref_cpu):6.2f} %: '
          f'{room_cpu / ref_cpu if ref_cpu else float("inf"):.2f} times, over {args.seconds:.0f} s with '
          f'{views} pet views on the {args.tab} tab; load average {load_average()}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
