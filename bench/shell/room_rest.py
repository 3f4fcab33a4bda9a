#!/usr/bin/env python3
"""What an open, untouched room window costs, against a bare WebKit window beside it, in one run.

The real program opens its room from the tray's "打开Bibo设置" and nobody touches it; an agent
reports its tokens now and then (every VIEWS_EVERY seconds), so "pet-state" reaches the room as it
does while agents work. Beside it runs the reference of bench/page (reference_window.c with FPS 0:
the same kind of WebKitGTK window, which draws once and then nothing). For SECONDS the CPU of the
room's own web process and of the reference's process tree are counted (the scheduler's run time
of each thread); the ratio of the two is the figure, since the machine's load weighs on both.

Usage: /usr/bin/python3 room_rest.py PATH_TO_QUILLMOSS [--seconds 60] [--views-every 5] [--by-thread]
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
from room_pss import E2E, SETTLE, Tray  # noqa: E402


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
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    outer = rerun_in_private_session(__file__, binary, '--seconds', str(args.seconds), '--views-every',
                                     str(args.views_every), *(['--by-thread'] if args.by_thread else []))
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
                wait_for(lambda: find_windows(env, '--onlyvisible', '--name', '^Bibo的小屋$'), 30, 'the room window')
                room = wait_for(lambda: [pid for pid in web_processes(program.process.pid) if pid not in before],
                                30, "the room's web process")[0]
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
          f'{views} pet views; load average {load_average()}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
