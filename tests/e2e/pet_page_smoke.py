"""The pet page in WebKitGTK itself, judged from screenshots of the root window of a virtual
desktop. Without clips the real binary shows the dog in the render host and the greeting bubble
above it; with the clip set of the repository it shows Bibo drawn from the clips (from the first
look at the window on, no dog; the greeting with Bibo), and Bibo stays on screen when a click on
its foot switches it to a walking clip and the window walks away.

The dog runs from a hard link of the binary in a folder of its own, so that no clips beside the
binary reach it; the clips reach the clip run as the user's own (the data folder's anim).

Usage: pet_page_smoke.py PATH_TO_QUILLMOSS
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import (START_TIMEOUT, VirtualDesktop, count_pixels, data_dir, grab, grab_window, is_bubble_white,  # noqa: E402
                     is_fur, link_user_clips, look_at_window, lone_binary, page_process, pet_env, pet_geometry, pet_window, read_text,
                     rerun_in_private_session, rest_pointer, start_program, stop_group, takes_pointer, wait_for,
                     write_pet_state)

# Where the page puts the render host and the bubble, in page pixels.
HOST = (0, 58, 360, 198)
# The bubble stands above the pet's head, as high as its lines need: the band above the crest.
BUBBLE = (0, 0, 360, 110)
# Bibo's left foot in the clips: the lower left of the 140 px picture centred in the render host.
LEFT_FOOT = (158, 187)
# The middle of its body.
BODY = (180, 130)
# A corner of the window, away from Bibo's box.
BESIDE = (5, 5)
# Body pixels of a whole Bibo (about 2200 in the clips' idle pose).
BIBO_PIXELS = 1200


def is_bibo(r, g, b):
    # Bibo's amber body; the dog's cream fur and its ears are far less saturated.
    return r >= 200 and 120 <= g <= 190 and b <= 120 and r - b >= 110


def shows_dog(raw):
    """Whether a look at the pet window shows the dog: much cream fur and next to no amber (Bibo's
    cream belly comes with its amber body, more of it than of the belly)."""
    fur = count_pixels(raw, HOST, lambda r, g, b: is_fur(r, g, b) and not is_bibo(r, g, b))
    return fur >= 800 and count_pixels(raw, HOST, is_bibo) * 4 < fur


def first_pixels(env, program, shots):
    """Looks at the pet window from the moment it maps until Bibo shows: None when no look showed
    the dog and the greeting came with Bibo on screen, else what went wrong."""
    deadline = time.monotonic() + START_TIMEOUT
    window = None
    looks = 0
    while time.monotonic() < deadline and program.poll() is None:
        window = window or (pet_window(env) or (None,))[0]
        raw = look_at_window(env, window) if window else None
        if not raw:
            time.sleep(0.02)
            continue
        looks += 1
        bibo = count_pixels(raw, HOST, is_bibo)
        greeted = count_pixels(raw, BUBBLE, is_bubble_white) >= 300
        if shows_dog(raw) or (greeted and bibo < BIBO_PIXELS):
            path = os.path.join(shots, 'first-pixels-wrong.png')
            grab_window(env, window, path)
            what = 'the dog' if shows_dog(raw) else f'the greeting over {bibo} pixels of Bibo'
            return f'look {looks} after the window mapped showed {what} (see {path})'
        if bibo >= BIBO_PIXELS and greeted:
            grab_window(env, window, os.path.join(shots, 'first-pixels-greeting.png'))
            print(f'pet_page_smoke: {looks} looks from the window mapping to Bibo greeting, no dog in any')
            return None
    return f'Bibo did not greet within {START_TIMEOUT} s of the start ({looks} looks)'


def start(binary, env, home, name):
    log_path = os.path.join(home, f'{name}.log')
    return start_program(binary, env, log_path), log_path


def log_tail(log_path):
    return read_text(log_path)[-3000:]


def dog_run(desktop, binary, home, shots):
    env = pet_env(desktop, home)
    program, log_path = start(binary, env, home, 'dog')
    try:
        # The greeting shows for a second or two before the naming box covers it, and may come
        # and go before a loaded machine has drawn the dog: each is looked for on its own, with
        # quick looks straight from the X server.
        deadline = time.monotonic() + START_TIMEOUT
        fur = bubble = 0
        window = None
        while time.monotonic() < deadline and program.poll() is None:
            # Found once: finding it again with xdotool for every look took longer than the
            # greeting shows on a loaded machine.
            window = window or (pet_window(env) or (None,))[0]
            raw = look_at_window(env, window) if window else None
            if raw:
                if fur < 200:
                    fur = max(fur, count_pixels(raw, HOST, is_fur))
                if bubble < 300:
                    bubble = max(bubble, count_pixels(raw, BUBBLE, is_bubble_white))
                if fur >= 200 and bubble >= 300:
                    grab_window(env, window, os.path.join(shots, 'pet-window.png'))
                    return None
            time.sleep(0.05)
        return f'no dog and greeting seen (best fur pixels {fur}, bubble pixels {bubble}); ' \
               f'program exit {program.poll()}\n{log_tail(log_path)}'
    finally:
        stop_group(program)


def clip_run(desktop, binary, home, shots):
    env = pet_env(desktop, home)
    data = data_dir(home)
    link_user_clips(data)
    # A pet named already: no naming box over Bibo.
    write_pet_state(data)
    program, log_path = start(binary, env, home, 'clips')
    read_log = lambda: read_text(log_path)  # noqa: E731

    def bibo(name):
        where = pet_geometry(env)
        if not where:
            return 0, None
        return count_pixels(grab(env, *where, os.path.join(shots, name)), HOST, is_bibo), where

    try:
        # The first pixels a person sees are Bibo's, and Bibo says hello: never the dog first.
        wrong = first_pixels(env, program, shots)
        if wrong:
            return f'{wrong}\n{log_tail(log_path)}'
        wait_for(lambda: '视频皮肤启用' in read_log(), 60, 'the clip renderer')
        wait_for(lambda: bibo('bibo-idle.png')[0] >= BIBO_PIXELS, 60, 'Bibo on screen')
        # Once a whole idle loop is kept, the video rests: the engine's own frame times decide it.
        wait_for(lambda: '[clip] idle rests on kept frames' in read_log(), 120, 'the idle loop resting on kept frames')
        # Wait for the window to rest where it was placed, then click the left foot.
        def resting():
            first = pet_geometry(env)
            time.sleep(0.8)
            return first if first and first == pet_geometry(env) else None
        x, y = wait_for(resting, 30, 'the pet window at rest')
        # The click-through poll makes the window take the mouse over Bibo's pixels.
        rest_pointer(env, pet_window(env)[0], *LEFT_FOOT)
        before_click = len(read_log())
        subprocess.run(['xdotool', 'click', '1'], env=env, check=True)
        subprocess.run(['xdotool', 'mousemove', '5', '5'], env=env, check=True)
        # Through the switch to the walking clip and the first steps, Bibo never disappears. The
        # window's own picture is judged: a screenshot of a window on the move shows too what the
        # compositor has not caught up with yet.
        wid = pet_window(env)[0]
        thinnest = os.path.join(shots, 'bibo-walk-thinnest.png')

        looks = []

        def drawn():
            path = os.path.join(shots, 'bibo-walk.png')
            seen = count_pixels(grab_window(env, wid, path), HOST, is_bibo)
            if fewest is None or seen < fewest:
                shutil.copy(path, thinnest)
            looks.append(seen)
            return seen
        fewest, moved, deadline = None, False, time.monotonic() + 30
        while time.monotonic() < deadline and not moved:
            seen = drawn()
            fewest = seen if fewest is None else min(fewest, seen)
            where = pet_geometry(env)
            moved = bool(where) and abs(where[0] - x) >= 20
        if not moved:
            # Whether the page saw the press, and whether it has stopped answering (its watchdog
            # says so within 30 s), tells a click that went astray from a hung page.
            pressed = '[probe] press 0' in read_log()[before_click:]
            try:
                wait_for(lambda: 'has not answered' in read_log()[before_click:], 40, 'the watchdog')
                hung = 'then stopped answering'
            except AssertionError:
                hung = 'kept answering'
            return f'the click on the foot did not walk the pet (window at {pet_geometry(env)}, was {(x, y)}); ' \
                   f'the page {"saw" if pressed else "never saw"} the press and {hung}\n{log_tail(log_path)}'
        for _ in range(5):
            fewest = min(fewest, drawn())
        if fewest < BIBO_PIXELS:
            return f'Bibo thinned to {fewest} pixels around the clip switch (see {thinnest}); body pixels in ' \
                   f'each look: {looks}\n{log_tail(log_path)}'
        print(f'pet_page_smoke: Bibo kept at least {fewest} body pixels while switching to the walk')

        # A page whose web process hangs (one did, inside the media stack) or dies is loaded again
        # in a new one, and Bibo comes back. It went while the window let clicks through beside the
        # pet (the pointer away), and the new page finds the pointer resting on Bibo: the window
        # takes it.
        for done, sig, said in (('stopped', signal.SIGSTOP, 'page has not answered'),
                                ('killed', signal.SIGKILL, "web process ended unexpectedly")):
            subprocess.run(['xdotool', 'mousemove', '5', '5'], env=env, check=True)
            wait_for(lambda: not takes_pointer(env, wid, *BESIDE), 60,
                     'the pet window letting clicks through beside Bibo')
            page = wait_for(lambda: page_process(program.pid), 60, 'the pet page\'s web process')
            os.kill(page, sig)
            x, y = pet_geometry(env)[:2]
            subprocess.run(['xdotool', 'mousemove', str(x + BODY[0]), str(y + BODY[1])], env=env, check=True)
            wait_for(lambda: said in read_log(), 120, f'the program to see its page {done}')
            wait_for(lambda: page_process(program.pid) not in (None, page), 60, 'a new web process')
            wait_for(lambda: bibo(f'bibo-after-{done}.png')[0] >= BIBO_PIXELS, 120,
                     f'Bibo back after its page was {done}')
            wait_for(lambda: takes_pointer(env, wid, *BODY), 60,
                     f'the pet window taking the pointer resting on Bibo after its page was {done}')
        print('pet_page_smoke: Bibo came back after its page hung and after it died, and took the pointer')
        return None
    except AssertionError as error:
        return f'{error}\n{log_tail(log_path)}'
    finally:
        stop_group(program)


def sleep_run(desktop, binary, home):
    """Bibo left alone for hours dozes, and its sleep loop rests on kept frames as idle's does."""
    env = pet_env(desktop, home)
    data = data_dir(home)
    link_user_clips(data)
    write_pet_state(data, last_interaction=int(time.time()) - 4 * 3600)
    program, log_path = start(binary, env, home, 'asleep')
    try:
        wait_for(lambda: '[clip] sleep rests on kept frames' in read_text(log_path), START_TIMEOUT + 120,
                 'the sleep loop resting on kept frames')
        return None
    except AssertionError as error:
        return f'{error}\n{log_tail(log_path)}'
    finally:
        stop_group(program)


def main():
    outer = rerun_in_private_session(__file__, *sys.argv[1:])
    if outer is not None:
        return outer
    binary = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix='quillmoss-smoke-')
    lone = tempfile.mkdtemp(prefix='smoke-lone-', dir=os.path.dirname(binary))
    shots = os.environ.get('QM_SMOKE_ARTIFACTS', tempfile.mkdtemp(prefix='quillmoss-smoke-shots-'))
    os.makedirs(shots, exist_ok=True)
    failures = []
    try:
        with VirtualDesktop() as desktop:
            dog_home = os.path.join(scratch, 'dog')
            clip_home = os.path.join(scratch, 'clips')
            sleep_home = os.path.join(scratch, 'asleep')
            for home in (dog_home, clip_home, sleep_home):
                os.makedirs(home)
            runs = (('dog', lambda: dog_run(desktop, lone_binary(binary, lone), dog_home, shots)),
                    ('clips', lambda: clip_run(desktop, binary, clip_home, shots)),
                    ('asleep', lambda: sleep_run(desktop, binary, sleep_home)))
            for name, run_pet in runs:
                failure = run_pet()
                if failure:
                    failures.append(name)
                    print(f'pet_page_smoke ({name}): {failure}', file=sys.stderr)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        shutil.rmtree(lone, ignore_errors=True)
    print(f'{3 - len(failures)} passed, {len(failures)} failed')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
