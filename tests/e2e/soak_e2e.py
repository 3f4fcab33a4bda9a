"""A seeded soak of the real program in a person's hands: random human-like input (pointer moves,
clicks, double clicks, holds, drags, a word in the chat bar, clicks elsewhere, pauses of 0.2 to
20 s, and now and then sending it to sleep and leaving it be) for a while, through real X input
only (xdotool) and judged only from screenshots. After every action Bibo must be visible within
3 s, the process tree's own memory at the end must not exceed by more than 10 % what it was after
a warm-up of 20 s of the same input (its anonymous and shared-memory PSS; the web process gives
back what it no longer uses, so the end may well hold less), and the web process must be the one
the soak began with (one that ended and was started anew would hold less too). The PSS of file pages is
printed but not judged: it is the program's share of libraries that every other WebKit or GTK
program on the machine maps too, and it rises and falls as those start and end (by 100 MiB in one
soak on a busy machine, the program's own memory unchanged). The pet starts asleep (left alone for
hours), as a user finds it.

Usage: soak_e2e.py PATH_TO_QUILLMOSS [--minutes M] [--seed S] [--shots DIR]
"""

import argparse
import os
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import process_tree  # noqa: E402
from hands_on_e2e import ProgramRun, body_or_fail, check_drag, escape, open_chat, say  # noqa: E402

SCREEN_W, SCREEN_H = 1920, 1080
PSS_TOLERANCE = 0.10
# Input before the memory is first read (s).
WARM_UP_S = 20
MEMORY_FIELDS = ('Pss', 'Pss_Anon', 'Pss_File', 'Pss_Shmem')
# Lines a person might type: greetings the offline rules answer, and the pet's own tricks.
LINES = ['你好', '在干嘛', '转圈', '挥手', '睡觉', '往左走', '往右走', '哈哈', '谢谢', 'hello']


def memory_parts(root):
    """PSS in KiB per process name of the tree, split as smaps_rollup splits it: {name: {field: KiB}}."""
    parts = {}
    for pid in process_tree(root):
        try:
            with open(f'/proc/{pid}/comm') as f:
                name = f.read().strip()
            with open(f'/proc/{pid}/smaps_rollup') as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        values = parts.setdefault(name, dict.fromkeys(MEMORY_FIELDS, 0))
        for line in lines:
            key, _, rest = line.partition(':')
            if key in values:
                values[key] += int(rest.split()[0])
    return parts


def web_processes(root):
    """The pids of the tree's web processes."""
    found = set()
    for pid in process_tree(root):
        try:
            with open(f'/proc/{pid}/comm') as f:
                if f.read().startswith('WebKitWebProces'):
                    found.add(pid)
        except OSError:
            continue
    return found


def own_kib(parts):
    """What the program itself holds, whatever else runs: its anonymous and shared-memory PSS."""
    return sum(values['Pss_Anon'] + values['Pss_Shmem'] for values in parts.values())


def memory_table(start, end):
    """Where the PSS went from start to end, per process: what a growth is made of."""
    rows = [f"{'process':18} " + ' '.join(f'{field + " MiB":>16}' for field in MEMORY_FIELDS)]
    for name in sorted(set(start) | set(end)):
        before, after = start.get(name, {}), end.get(name, {})
        rows.append(f'{name:18} ' + ' '.join(
            f'{before.get(k, 0) / 1024:7.1f}>{after.get(k, 0) / 1024:7.1f}' + ' ' for k in MEMORY_FIELDS))
    return '\n  '.join(rows)


class Soak:
    def __init__(self, run, seed, keep_going=False):
        self.keep_going = keep_going
        self.run = run
        self.me = run.person
        self.random = random.Random(seed)
        self.counts = {}
        self.drags = 0

    def pet_point(self):
        """Where Bibo shows; where it should be (the window's middle) when it cannot be seen and the
        soak goes on all the same."""
        try:
            return body_or_fail(self.me)
        except AssertionError:
            if not self.keep_going:
                raise
            x, y = self.me.where()
            return x + 180, y + 150

    def move_somewhere(self):
        r = self.random
        if r.random() < 0.5:
            x, y = self.pet_point()
            self.me.move(x + r.randint(-60, 60), y + r.randint(-50, 50), rest=r.uniform(0.1, 1.0))
        else:
            self.me.move(r.randint(10, SCREEN_W - 10), r.randint(10, SCREEN_H - 10), rest=r.uniform(0.1, 1.0))

    def click(self):
        self.me.click(*self.pet_point())

    def double_click(self):
        self.me.double_click(*self.pet_point())

    def hold(self):
        self.me.press_and_hold(*self.pet_point(), hold=self.random.uniform(0.6, 1.6))

    def click_elsewhere(self):
        x, y = self.me.where()
        r = self.random
        # Somewhere on the desktop well away from the pet window.
        while True:
            px, py = r.randint(10, SCREEN_W - 10), r.randint(10, SCREEN_H - 10)
            if not (x - 40 <= px <= x + 400 and y - 40 <= py <= y + 290):
                break
        self.me.click(px, py)

    def drag(self):
        r = self.random
        # A pet sent walking by the chat goes on a while: the drag starts once it stands.
        before = self.me.wait(lambda: self.me.still(0.6), 30, 'the pet at rest before the drag')
        body = self.pet_point()
        # Somewhere that keeps the whole window on the screen and off the edges (where a drop
        # would snap it into a peek).
        target_x = r.randint(160, SCREEN_W - 360 - 160)
        target_y = r.randint(160, SCREEN_H - 250 - 160)
        by = (target_x - before[0], target_y - before[1])
        if abs(by[0]) + abs(by[1]) < 40:
            by = (by[0] + 120, by[1])
        self.me.drag(body, by, rest=r.uniform(0.3, 0.8))
        check_drag(self.me, before, by, slack=90)
        self.drags += 1

    def chat(self):
        open_chat(self.me)
        say(self.me, self.random.choice(LINES))
        time.sleep(self.random.uniform(0.5, 3))
        if self.me.chat_open():
            escape(self.me)

    def sleep_and_leave(self):
        open_chat(self.me)
        say(self.me, '睡觉')
        escape(self.me)
        self.me.move(self.random.randint(10, 400), self.random.randint(10, 300), rest=0)
        time.sleep(self.random.uniform(5, 20))

    def pause(self):
        time.sleep(self.random.uniform(0.2, 20) if self.random.random() < 0.3 else self.random.uniform(0.2, 3))

    ACTIONS = [('move_somewhere', 20), ('click', 12), ('double_click', 6), ('hold', 8), ('drag', 16), ('click_elsewhere', 6),
               ('chat', 6), ('sleep_and_leave', 3), ('pause', 18)]

    def step(self):
        names = [name for name, _ in self.ACTIONS]
        weights = [weight for _, weight in self.ACTIONS]
        name = self.random.choices(names, weights)[0]
        getattr(self, name)()
        self.counts[name] = self.counts.get(name, 0) + 1
        return name


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('binary')
    parser.add_argument('--minutes', type=float, default=1)
    parser.add_argument('--seed', type=int, default=17)
    parser.add_argument('--shots')
    # By hand: note each failed check and go on, for the memory figures at the end.
    parser.add_argument('--keep-going', action='store_true')
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    shots = args.shots or tempfile.mkdtemp(prefix='quillmoss-soak-')
    failure = None
    summary = ''
    try:
        state = {'last_interaction': int(time.time()) - 7200}
        # A sanitizer build holds freed memory back in a quarantine that fills for minutes; a small
        # one keeps the figures about the program rather than about the sanitizer.
        asan = os.environ.get('ASAN_OPTIONS', 'detect_leaks=0') + ':quarantine_size_mb=16'
        with ProgramRun(binary, 'soak', shots, state, seed=args.seed, env_changes={'ASAN_OPTIONS': asan},
                        must_show=not args.keep_going) as run:
            me = run.person
            soak = Soak(run, args.seed, args.keep_going)
            began = time.monotonic()
            actions = 0
            unseen = []

            def act_for(seconds):
                nonlocal actions
                until = time.monotonic() + seconds
                while time.monotonic() < until:
                    actions += 1
                    name = '?'
                    try:
                        name = soak.step()
                        me.wait(me.visible, 3, f'Bibo visible after action {actions} ({name})')
                    except Exception as error:
                        when = f'{actions} ({name}) at {time.monotonic() - began:.0f} s'
                        if isinstance(error, AssertionError) and not args.keep_going:
                            raise AssertionError(f'action {when}: {error}') from error
                        if not args.keep_going or not isinstance(error, (AssertionError, TypeError)):
                            raise
                        unseen.append(f'{when}: {error}')
                        print(f'soak_e2e: {error}', flush=True)
                    if run.program.poll() is not None:
                        raise AssertionError(f'the program ended during action {actions} ({name})')

            def at_rest():
                me.move(40, 40)
                time.sleep(5)
                return run.pss_kib(), memory_parts(run.program.pid)

            try:
                # The memory it starts from is read after a warm-up of the same input: the first
                # plays of the clips, the first drags and the sanitizer's quarantine filling took
                # 15 MiB in the first 20 s of a soak, and the own memory then stayed within
                # 268-293 MiB for six minutes.
                act_for(WARM_UP_S)
                start_pss, start_parts = at_rest()
                start_web = web_processes(run.program.pid)
                act_for(args.minutes * 60)
            finally:
                me.keep('end')
            if unseen:
                print(f'soak_e2e: {len(unseen)} actions failed their check:\n  ' + '\n  '.join(unseen))
            # The end is measured at rest, as the start was.
            end_pss, end_parts = at_rest()
            end_web = web_processes(run.program.pid)
            print('soak_e2e: memory at start > at end\n  ' + memory_table(start_parts, end_parts), flush=True)
            start_own, end_own = own_kib(start_parts), own_kib(end_parts)
            change = (end_own - start_own) / start_own
            summary = (f'soak_e2e: seed {args.seed}, {args.minutes:g} min, {actions} actions '
                       f'({", ".join(f"{k} {v}" for k, v in sorted(soak.counts.items()))}); '
                       f'own memory {start_own / 1024:.1f} MiB at start, {end_own / 1024:.1f} MiB at end ({change:+.1%}); '
                       f'PSS {start_pss / 1024:.1f} MiB, {end_pss / 1024:.1f} MiB '
                       f'({(end_pss - start_pss) / start_pss:+.1%}); '
                       f'load average {" ".join(f"{value:.1f}" for value in os.getloadavg())}')
            print(summary, flush=True)
            if unseen:
                raise AssertionError(f'{len(unseen)} of {actions} actions failed their check')
            if start_web != end_web:
                raise AssertionError(f'the web process was replaced during the soak ({sorted(start_web)} '
                                     f'at start, {sorted(end_web)} at end)')
            if change > PSS_TOLERANCE:
                raise AssertionError(f'the process tree\'s own memory grew by {change:+.1%} '
                                     f'({start_own} KiB to {end_own} KiB), more than {PSS_TOLERANCE:.0%}')
    except AssertionError as error:
        failure = str(error)
    print(f'screenshots in {shots}')
    if failure:
        print(f'soak_e2e: {failure}', file=sys.stderr)
    elif not args.shots:
        shutil.rmtree(shots, ignore_errors=True)
    print('0 passed, 1 failed' if failure else '1 passed, 0 failed')
    return 1 if failure else 0


if __name__ == '__main__':
    sys.exit(main())
