"""The pet page in WebKitGTK itself: the real binary on a virtual desktop shows the dog in the
render host and the greeting bubble above it. Judged from screenshots of the root window.

Usage: pet_page_smoke.py PATH_TO_QUILLMOSS
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import VirtualDesktop  # noqa: E402

WIDTH, HEIGHT = 360, 250
# Where the page puts the render host and the bubble, in page pixels.
HOST = (0, 58, 360, 198)
BUBBLE = (80, 6, 280, 40)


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


def is_bubble_white(r, g, b):
    return r >= 240 and g >= 240 and b >= 240 and max(r, g, b) - min(r, g, b) <= 8


def main():
    binary = os.path.abspath(sys.argv[1])
    home = tempfile.mkdtemp(prefix='quillmoss-smoke-')
    shots = os.environ.get('QM_SMOKE_ARTIFACTS', tempfile.mkdtemp(prefix='quillmoss-smoke-shots-'))
    os.makedirs(shots, exist_ok=True)
    program = None
    ok = False
    try:
        with VirtualDesktop() as desktop:
            env = desktop.env()
            env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, '.local/share'),
                       XDG_CONFIG_HOME=os.path.join(home, '.config'),
                       XDG_CACHE_HOME=os.path.join(home, '.cache'))
            env.setdefault('ASAN_OPTIONS', 'detect_leaks=0')
            log = open(os.path.join(home, 'program.log'), 'wb')
            program = subprocess.Popen([binary], env=env, stdout=log, stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL, start_new_session=True)
            deadline = time.monotonic() + 60
            best = (0, 0)
            while time.monotonic() < deadline and program.poll() is None:
                where = window_geometry(env)
                if where:
                    raw = grab(env, *where, os.path.join(shots, 'pet-window.png'))
                    fur = count(raw, HOST, is_fur)
                    bubble = count(raw, BUBBLE, is_bubble_white)
                    best = max(best, (min(fur, 200) + min(bubble, 300), fur))
                    if fur >= 200 and bubble >= 300:
                        ok = True
                        break
                time.sleep(0.2)
            if not ok:
                print(f'pet_page_smoke: no dog and bubble seen (best fur pixels {best[1]}); '
                      f'program exit {program.poll()}', file=sys.stderr)
                with open(os.path.join(home, 'program.log'), 'rb') as f:
                    sys.stderr.write(f.read().decode('utf-8', 'replace')[-3000:])
    finally:
        if program and program.poll() is None:
            os.killpg(program.pid, 15)
            try:
                program.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(program.pid, 9)
                program.wait()
        shutil.rmtree(home, ignore_errors=True)
    print('1 passed, 0 failed' if ok else '0 passed, 1 failed')
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
