"""The pet page in WebKitGTK itself, judged from screenshots of the root window of a virtual
desktop. Without clips the real binary shows the dog in the render host and the greeting bubble
above it; with the clip set of the repository it shows Bibo drawn from the clips, and Bibo stays
on screen when a click on its foot switches it to a walking clip and the window walks away.

The dog runs from a hard link of the binary in a folder of its own, so that no clips beside the
binary reach it; the clips reach the clip run as the user's own (the data folder's anim).

Usage: pet_page_smoke.py PATH_TO_QUILLMOSS
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import VirtualDesktop, lone_binary, wait_for  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

WIDTH, HEIGHT = 360, 250
# Where the page puts the render host and the bubble, in page pixels.
HOST = (0, 58, 360, 198)
BUBBLE = (80, 6, 280, 40)
# Bibo's left foot in the clips: the lower left of the 140 px picture centred in the render host.
LEFT_FOOT = (158, 187)
# Body pixels of a whole Bibo (about 2200 in the clips' idle pose).
BIBO_PIXELS = 1200


def window_geometry(env):
    ids = subprocess.run(['xdotool', 'search', '--name', '^Pet$'], env=env, capture_output=True,
                         text=True).stdout.split()
    for wid in ids:
        out = subprocess.run(['xdotool', 'getwindowgeometry', '--shell', wid], env=env,
                             capture_output=True, text=True).stdout
        values = dict(line.split('=', 1) for line in out.split() if '=' in line)
        if int(values.get('WIDTH', 0)) == WIDTH and int(values.get('HEIGHT', 0)) == HEIGHT:
            return int(values['X']), int(values['Y'])
    return None


def grab(env, x, y, path):
    subprocess.run(['import', '-window', 'root', '-crop', f'{WIDTH}x{HEIGHT}+{x}+{y}', '+repage', path],
                   env=env, check=True)
    raw = subprocess.run(['convert', path, '-depth', '8', 'rgb:-'], capture_output=True, check=True).stdout
    return raw


def count(raw, box, test):
    left, top, right, bottom = box
    hits = 0
    for row in range(top, bottom):
        start = (row * WIDTH + left) * 3
        chunk = raw[start:start + (right - left) * 3]
        for i in range(0, len(chunk), 3):
            if test(chunk[i], chunk[i + 1], chunk[i + 2]):
                hits += 1
    return hits


def is_fur(r, g, b):
    # The dog's cream fur under toon light: warm, light, red over green over blue.
    return r >= 150 and r >= g >= b and r - b >= 20


def is_bibo(r, g, b):
    # Bibo's amber body; the dog's cream fur and its ears are far less saturated.
    return r >= 200 and 120 <= g <= 190 and b <= 120 and r - b >= 110


def is_bubble_white(r, g, b):
    return r >= 240 and g >= 240 and b >= 240 and max(r, g, b) - min(r, g, b) <= 8


def start(binary, env, home, name):
    log_path = os.path.join(home, f'{name}.log')
    program = subprocess.Popen([binary], env=env, stdout=open(log_path, 'wb'), stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL, start_new_session=True)
    return program, log_path


def stop(program):
    if program and program.poll() is None:
        os.killpg(program.pid, 15)
        try:
            program.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(program.pid, 9)
            program.wait()


def log_tail(log_path):
    try:
        with open(log_path, 'rb') as f:
            return f.read().decode('utf-8', 'replace')[-3000:]
    except OSError:
        return ''


def environment(desktop, home):
    env = desktop.env()
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, '.local/share'),
               XDG_CONFIG_HOME=os.path.join(home, '.config'),
               XDG_CACHE_HOME=os.path.join(home, '.cache'), QM_TEST_HOOKS='1')
    env.setdefault('ASAN_OPTIONS', 'detect_leaks=0')
    return env


def dog_run(desktop, binary, home, shots):
    env = environment(desktop, home)
    program, log_path = start(binary, env, home, 'dog')
    try:
        deadline = time.monotonic() + 60
        best = 0
        while time.monotonic() < deadline and program.poll() is None:
            where = window_geometry(env)
            if where:
                raw = grab(env, *where, os.path.join(shots, 'pet-window.png'))
                fur = count(raw, HOST, is_fur)
                bubble = count(raw, BUBBLE, is_bubble_white)
                best = max(best, fur)
                if fur >= 200 and bubble >= 300:
                    return None
            time.sleep(0.2)
        return f'no dog and bubble seen (best fur pixels {best}); program exit {program.poll()}\n{log_tail(log_path)}'
    finally:
        stop(program)


def clip_run(desktop, binary, home, shots):
    env = environment(desktop, home)
    data = os.path.join(home, '.local/share/com.quillmoss.desktop')
    os.makedirs(data)
    os.symlink(os.path.join(REPO, 'resources', 'anim'), os.path.join(data, 'anim'))
    # A pet named already: no naming box over Bibo.
    now = int(time.time())
    with open(os.path.join(data, 'petstate.json'), 'w') as f:
        json.dump({'mood': 0.7, 'energy': 0.8, 'last_interaction': now, 'updated': now,
                   'name': 'Bibo', 'named': True, 'achievements': ['named']}, f)
    program, log_path = start(binary, env, home, 'clips')
    read_log = lambda: open(log_path, 'rb').read().decode('utf-8', 'replace')  # noqa: E731

    def bibo(name):
        where = window_geometry(env)
        if not where:
            return 0, None
        return count(grab(env, *where, os.path.join(shots, name)), HOST, is_bibo), where

    try:
        wait_for(lambda: window_geometry(env), 60, 'the pet window')
        wait_for(lambda: '视频皮肤启用' in read_log(), 30, 'the clip renderer')
        wait_for(lambda: bibo('bibo-idle.png')[0] >= BIBO_PIXELS, 30, 'Bibo on screen')
        # Wait for the window to rest where it was placed, then click the left foot.
        def resting():
            first = window_geometry(env)
            time.sleep(0.8)
            return first if first and first == window_geometry(env) else None
        x, y = wait_for(resting, 20, 'the pet window at rest')
        foot = (x + LEFT_FOOT[0], y + LEFT_FOOT[1])
        subprocess.run(['xdotool', 'mousemove', str(foot[0]), str(foot[1])], env=env, check=True)
        # The click-through poll makes the window take the mouse over Bibo's pixels.
        time.sleep(0.6)
        subprocess.run(['xdotool', 'click', '1'], env=env, check=True)
        subprocess.run(['xdotool', 'mousemove', '5', '5'], env=env, check=True)
        # Through the switch to the walking clip and the first steps, Bibo never disappears.
        fewest, moved, deadline = None, False, time.monotonic() + 8
        while time.monotonic() < deadline and not (moved and fewest is not None):
            seen, where = bibo('bibo-walk.png')
            if where:
                fewest = seen if fewest is None else min(fewest, seen)
                moved = moved or abs(where[0] - x) >= 20
        if not moved:
            return f'the click on the foot did not walk the pet (window at {window_geometry(env)}, was {(x, y)})\n' \
                   f'{log_tail(log_path)}'
        for _ in range(5):
            seen, _ = bibo('bibo-walk.png')
            fewest = min(fewest, seen)
        if fewest < BIBO_PIXELS:
            return f'Bibo thinned to {fewest} pixels around the clip switch\n{log_tail(log_path)}'
        print(f'pet_page_smoke: Bibo kept at least {fewest} body pixels while switching to the walk')
        return None
    except AssertionError as error:
        return f'{error}\n{log_tail(log_path)}'
    finally:
        stop(program)


def main():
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
            os.makedirs(dog_home)
            os.makedirs(clip_home)
            for name, failure in (('dog', dog_run(desktop, lone_binary(binary, lone), dog_home, shots)),
                                  ('clips', clip_run(desktop, binary, clip_home, shots))):
                if failure:
                    failures.append(name)
                    print(f'pet_page_smoke ({name}): {failure}', file=sys.stderr)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        shutil.rmtree(lone, ignore_errors=True)
    print(f'{2 - len(failures)} passed, {len(failures)} failed')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
