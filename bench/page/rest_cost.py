"""What each pet costs at rest, against a reference window drawing as often, side by side.

The reference (reference_window.c) is the same kind of window as the pet window: GTK 3 and
WebKitGTK 4.1, transparent, undecorated, always on top, 360 x 250, the same web context settings,
whose page draws into a canvas of the pet picture's size and does nothing else.
Both run at once on one virtual desktop (Xvfb, openbox, xcompmgr, software GL), so the load of the
machine weighs on both alike: the ratio of the two is the figure, not either CPU alone.

For every pet and state: the program starts with a fresh HOME, settles, and is brought into the
state the way a person brings it there (real X input). The reference starts beside it and draws a
frame whenever the pet window shows one (X damage reports, frame_counter.c). Then for SECONDS both
windows' frames and both process trees' CPU (the web processes included) are counted; PSS is read
at the end.

States:
  idle     awake, left alone (a pet named already, touched just now)
  asleep   dozing: its last touch an hour and more ago
  hidden   the pet window hidden with the room's 显示 / 隐藏 switch (the room is closed again)
  perched  the chat bar's "趴下": the clip pet sits down and stays (clip pet only)
  near     awake, the pointer resting over the pet window's clear top left, beside Bibo, where
           clicks pass through to the desktop

With more than one run of a pet and state, a line "median" follows its runs: the median of each
column over them (the ratio is the median of the runs' ratios, not of the medians' ratio).

Usage: rest_cost.py PATH_TO_QUILLMOSS [--pets clips,dog,jelly,penguin] [--states idle,asleep,hidden,perched]
                    [--seconds 60] [--runs 3] [--by-process] [--by-thread] [--shots DIR]
Build the program as shipped for this (-DQM_TESTS=OFF -DQM_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release).
"""

import argparse
import contextlib
import datetime
import os
import statistics
import shutil
import subprocess
import sys
import tempfile
import time

from bench_program import (REPOSITORY_CLIPS, Program, VirtualDesktop, command_name, cpu_seconds, cpu_used, has_clips,
                           load_average, lone_binary, process_tree, rerun_in_private_session, thread_seconds, tree_pss,
                           wait_for)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'tests', 'e2e'))
from desktop import find_windows, grab, pet_window, run  # noqa: E402

PETS = {'clips': None, 'dog': 'dog', 'jelly': 'jelly', 'penguin': 'dev-penguin'}
# The canvas the reference draws into, as the pet draws.
CANVAS = {'clips': 'webgl', 'dog': 'webgl', 'jelly': '2d', 'penguin': '2d'}
STATES = ('idle', 'asleep', 'hidden', 'perched', 'near')
ROOM_SIZE = (480, 700)
SETTLE = 15
REFERENCE_AT = (40, 40)
# Where the pointer rests: over neither window; for `near`, this far into the pet window.
POINTER_AT = (700, 420)
NEAR_AT = (40, 30)
# In the room (480 x 700): the tab 设置 in its header, from the top right corner; the pills in the
# settings' right-hand column, which, scrolled to the end, are from the bottom 退出Bibo in the footer,
# then 撤销 (the bench's approved client), 检查, 找回Bibo and 切换, the switch 显示 / 隐藏.
SETTINGS_TAB = (69, 86)
PILL_COLUMN = 33
TOGGLE_PILL_FROM_BOTTOM = 5
# A point on Bibo's body in page pixels.
BODY = (180, 150)


def tool(name, folder, flags):
    """The helper program `name`.c built into folder, again whenever its source is newer."""
    source = os.path.join(HERE, name + '.c')
    target = os.path.join(folder, name)
    if not os.path.exists(target) or os.path.getmtime(target) < os.path.getmtime(source):
        os.makedirs(folder, exist_ok=True)
        subprocess.run(['cc', '-O2', '-o', target, source, *flags], check=True)
    return target


def build_tools(folder):
    webkit = subprocess.run(['pkg-config', '--cflags', '--libs', 'webkit2gtk-4.1'], capture_output=True,
                            text=True, check=True).stdout.split()
    return tool('reference_window', folder, webkit), tool('frame_counter', folder, ['-lX11', '-lXdamage'])


@contextlib.contextmanager
def bench_stage(binary):
    """What a side-by-side measurement needs: the reference's tools, a desktop, and a copy of the
    program that finds no clips (for the dog and the jelly); taken down afterwards."""
    tools = build_tools(os.path.join(os.path.dirname(binary), 'bench-tools'))
    folder = tempfile.mkdtemp(prefix='quillmoss-noclips-', dir=os.path.dirname(binary))
    desktop = VirtualDesktop(displays=range(200, 250)).start()
    try:
        yield tools, desktop, lone_binary(binary, folder)
    finally:
        desktop.stop()
        shutil.rmtree(folder, ignore_errors=True)


def pet_record(state):
    now = int(time.time())
    today = datetime.date.today().toordinal()
    # Named, today's check-in and small task done: no naming box, no greeting beyond hello.
    record = {'mood': 0.5, 'energy': 0.8, 'last_interaction': now, 'updated': now, 'name': 'Bibo', 'named': True,
              'achievements': ['named'], 'last_seen_day': today, 'streak_days': 1, 'daily_quest_day': today,
              'daily_quest_kind': 'pat', 'daily_quest_progress': 1, 'daily_quest_done': True}
    if state == 'asleep':
        record['last_interaction'] = now - 4 * 3600
    return record


def thread_counts(root):
    """For every thread of the tree: (process name, thread name, context switches, CPU seconds).
    A thread's context switches are about its wakeups: each wait it comes out of counts one."""
    counts = {}
    for pid in process_tree(root):
        try:
            tids = os.listdir(f'/proc/{pid}/task')
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f'/proc/{pid}/task/{tid}/status') as f:
                    status = dict(line.split(':\t', 1) for line in f if ':\t' in line)
                seconds = thread_seconds(pid, tid)
            except OSError:
                continue
            switches = int(status['voluntary_ctxt_switches']) + int(status['nonvoluntary_ctxt_switches'])
            counts[int(tid)] = (command_name(pid), status['Name'].strip(), switches, seconds)
    return counts


class Counter:
    """Counts a window's frames and its process tree's CPU from start() to finish()."""

    def __init__(self, counter, env, wid, root):
        self.counter, self.env, self.wid, self.root = counter, env, wid, root

    def start(self, seconds):
        self.seconds = seconds
        self.threads_before = thread_counts(self.root)
        self.before = cpu_seconds(process_tree(self.root))
        self.started = time.monotonic()
        self.process = subprocess.Popen([self.counter, str(self.wid), str(seconds)], env=self.env,
                                        stdout=subprocess.PIPE, text=True)

    def finish(self):
        frames = int(self.process.communicate()[0])
        after = cpu_seconds(process_tree(self.root))
        threads_after = thread_counts(self.root)
        elapsed = time.monotonic() - self.started
        # (wakeups a second, CPU %, process, thread) of each thread, the busiest first.
        self.threads = sorted(
            ((switches - self.threads_before.get(tid, (0, 0, 0, 0))[2]) / elapsed,
             100 * (cpu - self.threads_before.get(tid, (0, 0, 0, 0))[3]) / elapsed, process, thread)
            for tid, (process, thread, switches, cpu) in threads_after.items())[::-1]
        self.shares = {}
        for pid, value in cpu_used(self.before, after).items():
            name = command_name(pid)
            self.shares[name] = self.shares.get(name, 0) + 100 * value / elapsed
        return frames / self.seconds, sum(self.shares.values())


def click_at(env, x, y, button):
    run(env, 'xdotool', 'mousemove', str(x), str(y))
    # The click-through poll decides every 90 ms whether the window takes the mouse.
    time.sleep(0.8)
    run(env, 'xdotool', 'click', str(button))


def focused(env, wid):
    return run(env, 'xdotool', 'getwindowfocus').strip() == str(wid)


def right_click_pet(env, wid):
    """Right-clicks on Bibo's body until the pet window has the keyboard (its chat bar opened)."""
    for _ in range(5):
        _, x, y = pet_window(env)
        click_at(env, x + BODY[0], y + BODY[1], 3)
        try:
            wait_for(lambda: focused(env, wid), 3, 'the chat bar')
            time.sleep(0.4)
            return
        except AssertionError:
            # The click went to the desktop: its menu is closed again.
            run(env, 'xdotool', 'key', 'Escape')
    raise RuntimeError('a right-click on Bibo never opened the chat bar')


def perch(env, wid):
    """Right-click on Bibo, "趴下", Enter, Esc."""
    right_click_pet(env, wid)
    time.sleep(1)
    run(env, 'xdotool', 'type', '--delay', '60', '趴下')
    run(env, 'xdotool', 'key', 'Return')
    time.sleep(0.3)
    run(env, 'xdotool', 'key', 'Escape')


def room_window(env):
    for wid in find_windows(env, '--onlyvisible', '--name', '.'):
        out = run(env, 'xdotool', 'getwindowname', wid).strip()
        if out and out != 'Pet' and out != 'Reference' and 'openbox' not in out.lower():
            geometry = dict(line.split('=', 1) for line in run(env, 'xdotool', 'getwindowgeometry', '--shell',
                                                                  wid).split() if '=' in line)
            if int(geometry.get('WIDTH', 0)) > 400:
                return int(wid), int(geometry['X']), int(geometry['Y'])
    return None


def mapped(env, wid):
    return 'IsViewable' in run(env, 'xwininfo', '-id', str(wid))


def enter(state, program, env, wid):
    if state == 'perched':
        perch(env, wid)
    elif state == 'hidden':
        hide(program, env, wid)
    # The pointer comes to rest away from the pet (or beside it), as a person's hand does.
    rest = POINTER_AT
    if state == 'near':
        _, x, y = pet_window(env)
        rest = (x + NEAR_AT[0], y + NEAR_AT[1])
    run(env, 'xdotool', 'mousemove', str(rest[0] + 40), str(rest[1] + 30))
    time.sleep(0.2)
    run(env, 'xdotool', 'mousemove', *map(str, rest))


def is_pill(r, g, b):
    # The rooms' small buttons: a pale salmon on the white cards.
    return r >= 250 and 232 <= g <= 245 and 222 <= b <= 238


def pill_rows(env, left, top, width, height):
    """The middle rows of the pills in the right-hand column of the room at (left, top), from the
    bottom up."""
    # One file for each display: runs side by side must not read each other's.
    shot = os.path.join(tempfile.gettempdir(), f'room-{env["DISPLAY"].lstrip(":")}-{left}-{top}.png')
    raw = grab(env, left, top, shot, width, height)
    # A row is inside a pill when most of a few columns at the pills' right ends, right of their
    # words, have their colour.
    columns = range(width - PILL_COLUMN - 3, width - PILL_COLUMN + 4)
    rows, run_start = [], None
    for y in range(height + 1):
        inside = y < height and 2 * sum(is_pill(*raw[(y * width + x) * 3:(y * width + x) * 3 + 3])
                                        for x in columns) > len(columns)
        if inside and run_start is None:
            run_start = y
        elif not inside and run_start is not None:
            if y - run_start >= 12:
                rows.append((run_start + y) // 2)
            run_start = None
    return rows[::-1]


def room_origin(env, room):
    geometry = dict(line.split('=', 1) for line in run(env, 'xdotool', 'getwindowgeometry', '--shell',
                                                          str(room)).split() if '=' in line)
    return int(geometry['X']), int(geometry['Y'])


def hide(program, env, wid):
    """Right-click on Bibo, Tab to the chat bar's gear, Enter: the room opens. Another right-click
    closes the chat bar; in the room a click on the tab 设置, the wheel down to the end, and a
    click on the switch 显示 / 隐藏Bibo; Alt+F4 closes the room."""
    room = None
    for _ in range(3):
        right_click_pet(env, wid)
        # The chat bar gives its input the keyboard a moment after it opens.
        time.sleep(1)
        run(env, 'xdotool', 'key', 'Tab', 'Return')
        try:
            room = wait_for(lambda: room_window(env), 30, 'the room window')[0]
            break
        except AssertionError:
            # The Tab went elsewhere: the chat bar closes and the next try opens it again.
            run(env, 'xdotool', 'key', 'Escape')
    if room is None:
        raise RuntimeError('the gear in the chat bar never opened the room')
    # The chat bar closes again with another right-click.
    _, x, y = pet_window(env)
    click_at(env, x + BODY[0], y + BODY[1], 3)
    time.sleep(0.5)
    run(env, 'xdotool', 'windowactivate', '--sync', str(room))
    width, height = ROOM_SIZE
    left, top = room_origin(env, room)
    click_at(env, left + width - SETTINGS_TAB[0], top + SETTINGS_TAB[1], 1)
    run(env, 'xdotool', 'mousemove', str(left + width // 2), str(top + height // 2))

    def at_end():
        # The settings scrolled to their end: the wheel turned until the pills stand still.
        before = pill_rows(env, left, top, width, height)
        run(env, 'xdotool', 'click', '--repeat', '15', '--delay', '30', '5')
        time.sleep(0.5)
        after = pill_rows(env, left, top, width, height)
        return after if after == before and len(after) >= TOGGLE_PILL_FROM_BOTTOM else None
    pills = wait_for(at_end, 30, 'the room\'s settings scrolled to their end')
    toggle = pills[TOGGLE_PILL_FROM_BOTTOM - 1]
    click_at(env, left + width - PILL_COLUMN - 10, top + toggle, 1)
    try:
        wait_for(lambda: not mapped(env, wid), 10, 'the pet window to hide')
    except AssertionError:
        raise RuntimeError(f'a click on the room\'s {TOGGLE_PILL_FROM_BOTTOM}th pill from the bottom (at '
                           f'{toggle} of pills {pills}) did not hide the pet window')
    # Alt+F4 on the pet window would end the program: it goes out only while that one is hidden.
    run(env, 'xdotool', 'windowactivate', '--sync', str(room))
    if mapped(env, wid):
        raise RuntimeError('the pet window came back before the room was closed')
    run(env, 'xdotool', 'key', 'alt+F4')
    wait_for(lambda: room_window(env) is None, 10, 'the room to close')


def measure(binary, pet, state, seconds, tools, desktop, shots=None):
    reference, counter = tools
    env = desktop.env()
    with Program(binary, skin=PETS[pet], desktop=desktop, pet=pet_record(state),
                 clips=None if pet != 'clips' or has_clips(binary) else REPOSITORY_CLIPS) as program:
        run(env, 'xdotool', 'mousemove', *map(str, POINTER_AT))
        wid = wait_for(lambda: pet_window(env), 60, 'the pet window')[0]
        time.sleep(SETTLE)
        program.alive()
        enter(state, program, env, wid)
        program.alive()
        time.sleep(5)
        if shots:
            subprocess.run(['import', '-window', 'root', os.path.join(shots, f'{pet}-{state}.png')], env=env)
        # The reference draws a frame whenever the pet window shows one.
        mirror = subprocess.Popen([counter, '--each', str(wid), str(seconds + 60)], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
        drawn = subprocess.Popen([reference, '-', CANVAS[pet], *map(str, REFERENCE_AT)], env=env, stdin=mirror.stdout,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        mirror.stdout.close()
        try:
            ref_wid = wait_for(lambda: find_windows(env, '--onlyvisible', '--name', '^Reference$'),
                               30, 'the reference window')[0]
            time.sleep(5)
            counters = [Counter(counter, env, wid, program.process.pid), Counter(counter, env, ref_wid, drawn.pid)]
            for c in counters:
                c.start(seconds)
            (fps, cpu), (ref_fps, ref_cpu) = [c.finish() for c in counters]
            shares = counters[0].shares, counters[1].shares
            threads = counters[0].threads, counters[1].threads
            program.alive()
            if state == 'hidden' and mapped(env, wid):
                raise RuntimeError('the pet window came back while it should be hidden')
            pss = tree_pss(program.process.pid)[0]
            ref_pss = tree_pss(drawn.pid)[0]
        finally:
            for process in (mirror, drawn):
                os.killpg(process.pid, 15)
                process.wait(10)
    return fps, cpu, ref_fps, ref_cpu, pss, ref_pss, shares, threads


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('binary')
    parser.add_argument('--pets', default='clips,dog,jelly,penguin')
    parser.add_argument('--states', default=','.join(STATES))
    parser.add_argument('--seconds', type=float, default=60)
    parser.add_argument('--runs', type=int, default=3)
    parser.add_argument('--shots', metavar='DIR', help='keep a screenshot of each state in DIR')
    parser.add_argument('--by-process', action='store_true', help='also print the CPU of each process')
    parser.add_argument('--by-thread', action='store_true',
                        help='also print the wakeups a second and the CPU of each busy thread')
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    pets = args.pets.split(',')
    states = args.states.split(',')
    for name, known in (('pet', PETS), ('state', STATES)):
        unknown = [item for item in (pets if name == 'pet' else states) if item not in known]
        if unknown:
            sys.exit(f'unknown {name} {unknown[0]}: choose from {", ".join(known)}')
    outer = rerun_in_private_session(__file__, *sys.argv[1:])
    if outer is not None:
        return outer
    with bench_stage(binary) as (tools, desktop, plain):
        print(f"{'pet':8} {'state':8} {'fps':>5} {'CPU %':>6} {'ref fps':>7} {'ref CPU %':>9} {'ratio':>5} "
              f"{'PSS MiB':>7} {'ref PSS MiB':>11}  load", flush=True)
        for pet in pets:
            for state in states:
                if state == 'perched' and pet != 'clips':
                    print(f'{pet:8} {state:8}   (only the clip pet perches)', flush=True)
                    continue
                measured = []
                for _ in range(args.runs):
                    try:
                        fps, cpu, ref_fps, ref_cpu, pss, ref_pss, shares, threads = measure(
                            binary if pet == 'clips' else plain, pet, state, args.seconds, tools, desktop, args.shots)
                    except (AssertionError, RuntimeError) as error:
                        print(f'{pet:8} {state:8}   failed: {error}', flush=True)
                        continue
                    measured.append((fps, cpu, ref_fps, ref_cpu, cpu / max(ref_cpu, 0.01), pss / 1024, ref_pss / 1024))
                    print(f'{pet:8} {state:8} {fps:5.1f} {cpu:6.1f} {ref_fps:7.1f} {ref_cpu:9.1f} '
                          f'{measured[-1][4]:5.2f} {pss / 1024:7.0f} {ref_pss / 1024:11.0f}  '
                          f'{load_average()}', flush=True)
                    if args.by_process:
                        for side, share in zip(('pet', 'ref'), shares):
                            print(f'    {side}: ' + ', '.join(f'{name} {value:.1f}' for name, value in
                                                          sorted(share.items(), key=lambda item: -item[1])), flush=True)
                    if args.by_thread:
                        for side, rows, share in zip(('pet', 'ref'), threads, shares):
                            print(f'    {side}: wakeups/s  CPU %  process / thread', flush=True)
                            for wakeups, cpu_share, process, thread in rows:
                                if wakeups >= 0.2 or cpu_share >= 0.05:
                                    print(f'    {wakeups:13.1f} {cpu_share:6.2f}  {process} / {thread}', flush=True)
                            ran = max(0.0, sum(share.values()) - sum(row[1] for row in rows))
                            print(f'    {"":13} {ran:6.2f}  programs it ran that ended meanwhile', flush=True)
                if len(measured) > 1:
                    fps, cpu, ref_fps, ref_cpu, ratio, pss, ref_pss = (statistics.median(column) for column in zip(*measured))
                    print(f'{pet:8} {state:8} {fps:5.1f} {cpu:6.1f} {ref_fps:7.1f} {ref_cpu:9.1f} {ratio:5.2f} '
                          f'{pss:7.0f} {ref_pss:11.0f}  median of {len(measured)}', flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
