"""Bibo in a person's hands: the real program on a virtual desktop, driven only by real X pointer
and keyboard events (xdotool) and judged only by what a person sees (screenshots of the pet
window, and where that window is). No test hooks, no page seam: the program runs as shipped, with
its data folder prepared as a user's would be.

Each run of the program gets its own HOME, display and MCP port:
  awake    drags in four directions; click, double click, press-and-hold; right click, typing,
           Enter and Esc; a drag while it talks; a drag while it walks (ordered from the chat
           bar); the room opened from the gear and closed again
  asleep   the pet has been left alone for hours: a drag while it sleeps
  dozing   the same, on another start: a pat while it sleeps, and it wakes
  perched  a window to perch on: a drag while it sits on the floor (ordered from the chat bar)
           and, with --window-perch, a drag once it has perched on the window by itself (which
           its idle life does only now and then: minutes of waiting)
After every step Bibo must be visible within 3 s. Screenshots of every step are kept in the
folder given with --shots (by default a temporary one, removed unless a step failed).

Usage: hands_on_e2e.py PATH_TO_QUILLMOSS [--shots DIR] [--window-perch] [--only RUN]
"""

import argparse
import os
import shutil
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import (PET_W, VirtualDesktop, count_pixels, data_dir, find_windows, is_bubble_white, open_test_window,  # noqa: E402
                     pet_env, process_tree, pss_kib, run, start_program, stop_group, write_pet_state)
from person import Person, free_port, write_mcp_port  # noqa: E402

VISIBLE_WITHIN_S = 3
# How far ahead of a walking pet the hand waits for it (px).
WALK_LEAD = 120
ROOM_TITLE = '^Bibo的小屋$'
ROOM_W, ROOM_H = 480, 700


def prepare_state(data, **changes):
    """A named pet whose day has begun already (today's check-in done), so no news takes the
    bubble from what the steps look at; `changes` go into petstate.json as the program's own."""
    import datetime
    today = datetime.date.today().toordinal()
    write_pet_state(data, **{'last_seen_day': today, 'streak_days': 1, 'daily_quest_day': today,
                             'daily_quest_kind': 'pat', 'daily_quest_progress': 1, 'daily_quest_done': True,
                             **changes})


class ProgramRun:
    """The program on a desktop of its own, with its own HOME and MCP port."""

    def __init__(self, binary, name, shots, state=None, seed=0, env_changes=None, must_show=True):
        self.binary = binary
        self.must_show = must_show
        self.env_changes = env_changes or {}
        self.name = name
        self.shots = os.path.join(shots, name)
        self.state = state or {}
        self.seed = seed
        self.home = tempfile.mkdtemp(prefix=f'quillmoss-hands-{name}-')
        self.log_path = os.path.join(self.home, 'program.log')
        self.desktop = self.program = None
        self.others = []

    def __enter__(self):
        data = data_dir(self.home)
        prepare_state(data, **self.state)
        self.port = free_port()
        write_mcp_port(data, self.port)
        self.desktop = VirtualDesktop().start()
        env = pet_env(self.desktop, self.home)
        # As a user starts it: none of the test builds' hooks.
        env.pop('QM_TEST_HOOKS', None)
        env.pop('QM_PAGE_SEAM', None)
        env.update(self.env_changes)
        self.env = env
        self.program = start_program(self.binary, env, self.log_path)
        self.person = Person(env, self.shots, self.seed)
        me = self.person
        me.wait(me.window, 60, 'the pet window')
        try:
            me.wait(me.steadily_visible, 60, 'Bibo drawn in the pet window')
        except AssertionError as error:
            if self.must_show:
                raise
            print(f'hands_on_e2e: [{self.name}] {error}', flush=True)
        # Placed at the lower right after it is shown: wait until it rests there.
        self.settled = me.wait(lambda: me.still(1.0), 30, 'the pet window at rest')
        return self

    def open_window(self, x, y, width, height, title):
        process = open_test_window(self.env, x, y, width, height, title, 'HandsOnTarget')
        self.others.append(process)
        return process

    def pss_kib(self):
        return sum(pss_kib(pid) for pid in process_tree(self.program.pid))

    def __exit__(self, *exc):
        for process in self.others:
            stop_group(process)
        alive = self.program and self.program.poll() is None
        stop_group(self.program)
        if self.desktop:
            self.desktop.stop()
        shutil.copy(self.log_path, os.path.join(self.shots, 'program.log'))
        shutil.rmtree(self.home, ignore_errors=True)
        if not alive:
            print(f'hands_on_e2e: [{self.name}] the program had ended', file=sys.stderr)


class Steps:
    """Runs named steps; after each, Bibo must be visible within 3 s."""

    def __init__(self, run):
        self.run = run
        self.me = run.person
        self.passed = []
        self.failed = []
        self.skipped = []
        self.lost = False

    def __call__(self, name, action, *args):
        if self.lost:
            self.skipped.append(name)
            print(f'  skip {self.run.name}: {name} (Bibo is not to be seen)', flush=True)
            return
        started = time.monotonic()
        try:
            action(self.me, *args)
            self.me.wait(self.me.visible, VISIBLE_WITHIN_S, f'Bibo visible after "{name}"')
            self.me.keep(name.replace(' ', '-'))
            self.passed.append(name)
            print(f'  ok   {self.run.name}: {name} ({time.monotonic() - started:.1f} s)', flush=True)
        except AssertionError as error:
            self.failed.append(f'{self.run.name}: {name}: {error}')
            print(f'  FAIL {self.run.name}: {name}: {error}', flush=True)
        except Exception:
            self.failed.append(f'{self.run.name}: {name}: {traceback.format_exc()}')
            print(f'  FAIL {self.run.name}: {name}:\n{traceback.format_exc()}', flush=True)
        # The next step needs a pet that can be seen: once it is gone, the rest of the run is skipped.
        try:
            self.me.wait(self.me.visible, VISIBLE_WITHIN_S, f'Bibo visible after "{name}"')
        except AssertionError:
            self.lost = True


# ---- what the person does and checks -----------------------------------------------------------

def body_or_fail(me):
    return me.wait(me.body, VISIBLE_WITHIN_S, 'Bibo under the pointer to grab')


def body_and_window(me):
    """Bibo's middle and where its window stood, from one look."""
    def once():
        look = me.look()
        body = me.body(look) if look else None
        return (body, look[:2]) if body else None
    return me.wait(once, VISIBLE_WITHIN_S, 'Bibo under the pointer to grab')


def check_drag(me, before, by, drift=(0, 0), slack=70):
    """The window came along: moved by about `by` (less the few pixels before the drag starts,
    plus what a walk added), and rests where it was let go. A loaded machine may get to a drag only
    once the hand has let go, and the window then goes to the drop at once: as with everything a
    person waits to see, it has 3 s to get there."""
    def off(after):
        moved = (after[0] - before[0] - drift[0], after[1] - before[1] - drift[1])
        for axis, want, got in (('x', by[0], moved[0]), ('y', by[1], moved[1])):
            low, high = (want - 15, want + slack) if want < 0 else (want - slack, want + 15)
            if want == 0:
                low, high = -slack / 2, slack / 2
            if not low <= got <= high:
                return (f'the drag by {by} moved the window by {moved} (from {before} to {after}); '
                        f'{axis} should be within [{low}, {high}]')
        return None
    deadline = time.monotonic() + VISIBLE_WITHIN_S
    while True:
        after = me.wait(lambda: me.still(0.8), 8, 'the pet window at rest after the drop')
        problem = off(after)
        if not problem:
            return after
        if time.monotonic() >= deadline:
            me.keep('failed-drag')
            raise AssertionError(problem)


def drag(me, by):
    before = me.wait(lambda: me.still(0.6), 10, 'the pet at rest before the drag')
    me.drag(body_or_fail(me), by)
    check_drag(me, before, by)


def poke(me):
    me.click(*body_or_fail(me))


def double_click(me):
    me.double_click(*body_or_fail(me))


def press_and_hold(me):
    me.press_and_hold(*body_or_fail(me))


def open_chat(me):
    # Bibo may be on its way somewhere: a hand that came down beside it aims again where it is
    # now, rather than right-click the desktop (whose menu would open instead).
    for _ in range(5):
        if me.reach(*body_or_fail(me)):
            break
    me.xdotool('click', 3)
    me.wait(me.chat_open, 15, 'the chat bar open after a right click')
    # Keys go where the window manager has put the keyboard: a person types once the field's
    # caret blinks, which it does only in the window that has the keyboard.
    me.wait(me.has_keyboard, 15, 'the pet window to have the keyboard after the right click')


def say(me, line):
    me.type(line)
    me.key('Return')


def chat_line(me, line='你好'):
    open_chat(me)
    say(me, line)
    me.wait(me.bubble_shown, 15, f'an answer to "{line}" in the bubble')


def escape(me):
    me.key('Escape')
    me.wait(lambda: not me.chat_open(), 10, 'the chat bar closed after Esc')


def drag_while_talking(me):
    chat_line(me, '你在干嘛')
    # Taken while the answer is on show, the chat bar still open under it.
    drag(me, (-220, -120))
    close_chat(me)


def close_chat(me):
    """Closes the chat bar as a person does: a click into its field, then Esc."""
    if not me.chat_open():
        return
    x, y = me.where()
    me.click(x + 150, y + 229)
    escape(me)


def catch_walking(me):
    """Sends the pet walking and presses on it as it comes under the hand, waiting still in its
    path a little ahead of it, as a person's does. The pet is found once from a screenshot; after
    that only its window is followed, which is quick enough to keep up on a loaded machine. The
    hand goes ahead again whenever the pet has passed it. Where the window stood just before the
    press and the way it walked (-1 left, 1 right), or None when the walk ended first."""
    start = me.wait(lambda: me.still(0.6), 10, 'the pet at rest before the walk')
    # Towards the far side of the screen: a long walk.
    screen_width = int(run(me.env, 'xdotool', 'getdisplaygeometry').split()[0])
    way = -1 if start[0] + PET_W / 2 > screen_width / 2 else 1
    open_chat(me)
    say(me, '往左走' if way < 0 else '往右走')
    escape(me)
    me.wait(lambda: way * ((me.where() or start)[0] - start[0]) >= 30, 10, 'the pet walking')
    body, seen = body_and_window(me)
    offset = (body[0] - seen[0], body[1] - seen[1])
    for _ in range(8):
        aimed = me.where()
        if not aimed:
            continue
        hand = (aimed[0] + offset[0] + way * WALK_LEAD, aimed[1] + offset[1])
        # Ahead of a pet near the screen's edge there is no room for the hand: the next walk goes
        # the other way.
        if not 0 <= hand[0] < screen_width:
            return None
        me.move(*hand, rest=0)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            found = me.window()
            if not found:
                continue
            seen = found[1:]
            walked = way * (seen[0] - aimed[0])
            if walked > WALK_LEAD + 30:
                # It went by: the hand goes ahead again.
                break
            # The hand presses once the pointer over Bibo has turned into the grab hand, that is
            # once the window takes the pointer there: a loaded page sees the pet arrive late.
            if walked >= WALK_LEAD - 40 and me.takes_pointer_at(*hand, found):
                me.drag(hand, (0, -240), rest=0)
                return seen, way
        else:
            # The walk ended before the pet came under the hand.
            return None
    return None


def drag_while_walking(me):
    # A pet that walked to its end before the hand was there is sent walking again.
    for _ in range(3):
        caught = catch_walking(me)
        if caught:
            break
    else:
        raise AssertionError('the walking pet never came under the hand before its walk ended, in three walks')
    # Between the last look and the press the walk may carry it on by up to about 100 px.
    before, way = caught
    after = check_drag(me, before, (0, -240), drift=(way * 50, 0), slack=110)
    if me.still(2.0) != after:
        raise AssertionError('the pet went on walking after the drop')


def gear_button(me):
    """Where the chat bar's gear shows on screen, or None. The bar is a wide white field and the
    gear a round white button beside it, either side, wherever the bar has moved to keep on
    screen: the button is the narrow white run of columns in the bar's row."""
    found = me.look()
    if not found:
        return None
    x, y, raw = found
    runs, start = [], None
    for column in range(PET_W + 1):
        white = column < PET_W and count_pixels(raw, (column, 214, column + 1, 244), is_bubble_white) >= 3
        if white and start is None:
            start = column
        elif not white and start is not None:
            runs.append((start, column))
            start = None
    buttons = [(left + right) // 2 for left, right in runs if 18 <= right - left <= 36]
    fields = [run for run in runs if run[1] - run[0] >= 150]
    return (x + buttons[0], y + 229) if len(buttons) == 1 and len(fields) == 1 else None


def find_room(env):
    found = find_windows(env, '--onlyvisible', '--name', ROOM_TITLE)
    return found[0] if found else None


def open_room_from_gear(me, env):
    """Opens the room with the chat bar's gear and waits for it drawn: its window and screen point."""
    open_chat(me)
    me.click(*me.wait(lambda: gear_button(me), 10, 'the chat bar\'s gear on screen'))
    wid = me.wait(lambda: find_room(env), 20, 'the room window open after a click on the gear')
    geometry = dict(line.split('=', 1) for line in run(env, 'xdotool', 'getwindowgeometry', '--shell', wid).split()
                    if '=' in line)
    left, top = int(geometry['X']), int(geometry['Y'])

    def painted():
        raw = me.look_root('room', left, top, ROOM_W, ROOM_H)
        return count_pixels(raw, (0, 0, ROOM_W, 120), lambda r, g, b: max(r, g, b) - min(r, g, b) > 30 or r > 200,
                            width=ROOM_W) > 4000
    me.wait(painted, 30, 'the room drawn')
    return wid, left, top


def room_from_gear(me, env):
    _, left, top = open_room_from_gear(me, env)
    # The close button sits at the right of the room's header.
    me.click(left + ROOM_W - 34, top + 34)
    me.wait(lambda: find_room(env) is None, 10, 'the room window closed after a click on its close button')
    # The keyboard is back with the chat bar the room was opened from: Esc puts it away.
    escape(me)


def wait_asleep(me):
    me.wait(me.asleep, 45, 'Bibo asleep (its Zs rising)')
    me.keep('asleep')


def drag_while_asleep(me):
    wait_asleep(me)
    drag(me, (-300, -200))


def pat_while_asleep_and_wake(me):
    wait_asleep(me)
    press_and_hold(me)

    def awake():
        # No new Z rises for 3.5 s (they rise every 1.6 s while it sleeps).
        deadline = time.monotonic() + 3.5
        while time.monotonic() < deadline:
            if me.asleep():
                return False
            time.sleep(0.2)
        return True
    me.wait(awake, 12, 'Bibo awake after the pat')


def drag_while_floor_perched(me):
    open_chat(me)
    say(me, '趴下')
    escape(me)
    time.sleep(1.5)
    drag(me, (-260, -160))


def drag_while_window_perched(me, run, budget_s):
    """Waits for the idle life to perch the pet on a window beside it, then drags it off."""
    x, y = me.where()
    # 252 px wide (0.7 of the pet window, the narrowest it perches on), the pet's body over its
    # left part: the pet perches without walking, from wherever it is.
    left, top = x + 78, y - 380
    run.open_window(left, top, 252, 200, 'perch-target')
    floor_y = y

    def perched():
        where = me.where()
        return where if where and where[1] < floor_y - 200 else None
    me.wait(perched, budget_s, 'Bibo perched on the window (its idle life does it now and then)')
    time.sleep(1.2)
    before = me.where()
    me.drag(body_or_fail(me), (-300, 120))
    check_drag(me, before, (-300, 120))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('binary')
    parser.add_argument('--shots')
    parser.add_argument('--window-perch', action='store_true')
    parser.add_argument('--window-perch-budget', type=float, default=900)
    parser.add_argument('--only', choices=['awake', 'asleep', 'dozing', 'perched'])
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    shots = args.shots or tempfile.mkdtemp(prefix='quillmoss-hands-on-')
    os.makedirs(shots, exist_ok=True)
    failed, passed, skipped = [], [], []
    runs = {
        'awake': ({}, awake_steps),
        # Last touched two hours ago: it dozes from the start.
        'asleep': ({'last_interaction': int(time.time()) - 7200}, asleep_steps),
        # A touch wakes it, and it dozes off again only after many minutes alone: the pat needs a
        # start of its own.
        'dozing': ({'last_interaction': int(time.time()) - 7200}, dozing_steps),
        'perched': ({}, perched_steps),
    }
    for name, (state, steps_of) in runs.items():
        if args.only and name != args.only:
            continue
        try:
            with ProgramRun(binary, name, shots, state) as run:
                steps = Steps(run)
                steps_of(steps, run, args)
                failed += steps.failed
                passed += steps.passed
                skipped += steps.skipped
        except AssertionError as error:
            failed.append(f'{name}: {error}')
            print(f'  FAIL {name}: {error}', flush=True)
    print(f'screenshots in {shots}')
    for failure in failed:
        print(f'hands_on_e2e: {failure}', file=sys.stderr)
    if not failed and not args.shots:
        shutil.rmtree(shots, ignore_errors=True)
    print(f'{len(passed)} passed, {len(failed)} failed, {len(skipped)} skipped')
    return 1 if failed else 0


def awake_steps(step, run, args):
    step('drag up', drag, (0, -330))
    step('drag left', drag, (-560, 0))
    step('drag right', drag, (300, 0))
    step('drag down', drag, (0, 220))
    step('click', poke)
    step('double click', double_click)
    step('press and hold', press_and_hold)
    step('right click, type, Enter', chat_line)
    step('Esc', escape)
    step('drag while talking', drag_while_talking)
    step('drag while walking', drag_while_walking)
    step('room from the gear', room_from_gear, run.env)


def asleep_steps(step, run, args):
    step('drag while asleep', drag_while_asleep)


def dozing_steps(step, run, args):
    step('pat while asleep, and awake', pat_while_asleep_and_wake)


def perched_steps(step, run, args):
    step('drag up', drag, (-200, -300))
    step('drag while perched on the floor', drag_while_floor_perched)
    if args.window_perch:
        step('drag while perched on a window', drag_while_window_perched, run, args.window_perch_budget)


if __name__ == '__main__':
    sys.exit(main())
