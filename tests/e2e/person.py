"""A person at the virtual desktop: hands that drive the real X pointer and keyboard through
xdotool, and eyes that judge the pet from screenshots and the pet window's place. Shared by the
hands-on suite and the soak; nothing here talks to the program in any other way.

Points are root-window pixels unless said otherwise; "page" points are inside the pet window."""

import os
import random
import socket
import subprocess
import time

from desktop import (PET_H, PET_W, count_pixels, find_windows, is_bubble_white, is_fur, pet_window, pointer_over, run,
                     takes_pointer, type_text)

# The render host's picture, in page pixels: the host's top (58) down to just above the pet's feet,
# so a window the pet perches on, which starts there, is never taken for the pet.
HOST = (0, 58, PET_W, 186)
# The bubble above the pet, and the chat bar along the window's bottom.
BUBBLE = (60, 6, 300, 56)
CHATBAR = (30, 212, 330, 246)
# Bibo is drawn over about 5000 pixels of the host; a frame half cut, or a pose seen from the side,
# still shows well over this many.
VISIBLE_MIN = 600
# The page's click-through poll runs every 90 ms: a person's pointer rests longer than that.
REST_S = 0.45
# How long the hand waits over the pet window for the grab hand before it presses anyway (s).
HAND_WAIT_S = 3


def free_port(low=21000, high=21999):
    """A port in the range that nothing listens on now."""
    for port in random.Random().sample(range(low, high + 1), high - low + 1):
        with socket.socket() as probe:
            try:
                probe.bind(('127.0.0.1', port))
            except OSError:
                continue
            return port
    raise RuntimeError(f'no free port in {low}-{high}')


def write_mcp_port(data, port):
    """The program's own MCP settings: a port of its own, so no other pet or test meets it."""
    import json
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, 'mcp.json'), 'w') as f:
        json.dump({'enabled': True, 'port': port, 'token': ''}, f)


def is_z(r, g, b):
    # The sleeping pet's rising "Z"s: a pale blue the pet itself never shows.
    return b >= 170 and b - r >= 30 and g > r


class Person:
    """Hands and eyes on one desktop. `seed` makes the small jitters of the hand repeatable."""

    def __init__(self, env, shots, seed=0):
        self.env = env
        self.shots = shots
        self.random = random.Random(seed)
        self.shot_count = 0
        os.makedirs(shots, exist_ok=True)

    # ---- hands ---------------------------------------------------------------------------------

    def xdotool(self, *argv):
        subprocess.run(['xdotool', *map(str, argv)], env=self.env, check=True, capture_output=True)

    def pointer(self):
        out = run(self.env, 'xdotool', 'getmouselocation', '--shell')
        values = dict(line.split('=', 1) for line in out.split() if '=' in line)
        return int(values['X']), int(values['Y'])

    @staticmethod
    def _path(start, end, steps):
        return [(round(start[0] + (end[0] - start[0]) * i / steps), round(start[1] + (end[1] - start[1]) * i / steps))
                for i in range(1, steps + 1)]

    def move(self, x, y, rest=REST_S):
        """Moves the pointer there along a short path, as a hand does, and rests it a moment."""
        start = self.pointer()
        steps = max(2, min(25, int(max(abs(x - start[0]), abs(y - start[1])) / 40)))
        chain = []
        for px, py in self._path(start, (x, y), steps):
            chain += ['mousemove', px, py, 'sleep', 0.01]
        self.xdotool(*chain)
        if rest:
            time.sleep(rest)

    def reach(self, x, y, rest=REST_S):
        """Moves the hand there and, over the pet window, waits a little for the cursor to turn
        into the grab hand (the window takes the pointer there) before the finger goes down, as a
        person's eyes do: a loaded page sees the pointer arrive late, and a press before that goes
        to the window below. Elsewhere the hand only rests. Whether the window took the pointer."""
        self.move(x, y, rest=rest)
        deadline = time.monotonic() + HAND_WAIT_S
        while time.monotonic() < deadline:
            taken = self.takes_pointer_at(x, y)
            if taken is not False:
                return bool(taken)
            time.sleep(0.05)
        return False

    def takes_pointer_at(self, x, y, found=None):
        """Whether a press at the screen point, where the pointer is, goes to the pet window
        (`found`, else where it is now): the page has given the window its input there and the
        window manager has put it on the frame too. None when the point is off the window or there
        is none."""
        found = found or self.window()
        if not found:
            return None
        wid, left, top = found
        if not (left <= x < left + PET_W and top <= y < top + PET_H):
            return None
        return takes_pointer(self.env, wid, x - left, y - top) and pointer_over(self.env, wid)

    def click(self, x, y, button=1):
        self.reach(x, y)
        self.xdotool('click', button)

    def double_click(self, x, y):
        self.reach(x, y)
        # Two presses 120 ms apart: well inside the pet's 300-ms double-click window.
        self.xdotool('click', '--repeat', 2, '--delay', 120, 1)

    def press_and_hold(self, x, y, hold=0.9):
        self.reach(x, y)
        self.xdotool('mousedown', 1, 'sleep', hold, 'mouseup', 1)

    def drag(self, start, by, rest=REST_S, step_px=9, step_s=0.016, settle=0.35):
        """Presses at start, moves by (dx, dy) at a hand's pace and lets go: the move begins well
        within the 500 ms that would make the press a pat."""
        if rest:
            self.reach(*start, rest=rest)
        else:
            self.move(*start, rest=0)
        end = (start[0] + by[0], start[1] + by[1])
        steps = max(3, int(max(abs(by[0]), abs(by[1])) / step_px))
        chain = ['mousedown', 1, 'sleep', 0.08]
        for px, py in self._path(start, end, steps):
            chain += ['mousemove', px, py, 'sleep', step_s]
        chain += ['sleep', settle, 'mouseup', 1]
        self.xdotool(*chain)
        return end

    def type(self, text):
        type_text(self.env, text)

    def key(self, name):
        self.xdotool('key', name)

    # ---- eyes ----------------------------------------------------------------------------------

    def window(self):
        """(window id, x, y) of the pet window, or None."""
        return pet_window(self.env)

    def windows_named_pet(self):
        """What the screen has of windows named Pet, for a failure's message."""
        found = []
        for wid in find_windows(self.env, '--name', '^Pet$'):
            geometry = run(self.env, 'xdotool', 'getwindowgeometry', wid).split()
            mapped = 'IsViewable' in run(self.env, 'xwininfo', '-id', wid)
            found.append(f'{wid} {" ".join(geometry[3:4] + geometry[-1:])} {"mapped" if mapped else "unmapped"}')
        return 'windows named Pet: ' + ('; '.join(found) or 'none')

    def has_keyboard(self):
        """Whether the pet window has the keyboard focus."""
        found = self.window()
        return bool(found) and run(self.env, 'xdotool', 'getwindowfocus').strip() == str(found[0])

    def where(self):
        found = self.window()
        return found[1:] if found else None

    def look(self, name='look'):
        """A screenshot of the pet window: (x, y, raw RGB), or None when there is no pet window."""
        found = self.window()
        if not found:
            return None
        _, x, y = found
        path = os.path.join(self.shots, f'{name}.png')
        return x, y, self._grab(x, y, path)

    def _grab(self, x, y, path, width=PET_W, height=PET_H):
        """As desktop.grab, but a rectangle partly off the screen comes back whole, the missing
        part black (a pet pushed against an edge is still judged by what shows)."""
        root = subprocess.run(['import', '-window', 'root', 'png:-'], env=self.env, capture_output=True,
                              check=True).stdout
        subprocess.run(['convert', 'png:-', '-background', 'black', '-extent', f'{width}x{height}{x:+d}{y:+d}',
                        '+repage', path], input=root, check=True)
        return subprocess.run(['convert', path, '-depth', '8', 'rgb:-'], capture_output=True, check=True).stdout

    def keep(self, name):
        """Keeps a screenshot of the pet window under its own name (for the person reading the run)."""
        self.shot_count += 1
        return self.look(f'{self.shot_count:03d}-{name}')

    def look_root(self, name, x, y, width, height):
        """A screenshot of any rectangle of the screen, saved under its name: its raw RGB."""
        return self._grab(x, y, os.path.join(self.shots, f'{name}.png'), width, height)

    def bibo_pixels(self, raw):
        return count_pixels(raw, HOST, is_fur)

    def body(self, look=None):
        """The middle of Bibo's drawn pixels in root coordinates, or None when too few show."""
        look = look or self.look()
        if not look:
            return None
        x, y, raw = look
        xs, ys = [], []
        left, top, right, bottom = HOST
        for row in range(top, bottom, 2):
            for column in range(left, right, 2):
                at = (row * PET_W + column) * 3
                if is_fur(raw[at], raw[at + 1], raw[at + 2]):
                    xs.append(column)
                    ys.append(row)
        if len(xs) * 4 < VISIBLE_MIN:
            return None
        xs.sort()
        ys.sort()
        return x + xs[len(xs) // 2], y + ys[len(ys) // 2]

    def visible(self):
        look = self.look()
        return bool(look) and self.bibo_pixels(look[2]) >= VISIBLE_MIN

    def steadily_visible(self, seconds=2.0):
        """Whether Bibo shows in every look for that long: at start the clip pet takes a while to
        draw its first picture."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if not self.visible():
                return False
            time.sleep(0.1)
        return True

    def asleep(self):
        look = self.look()
        return bool(look) and count_pixels(look[2], (0, 40, PET_W, 186), is_z) >= 12

    def bubble_shown(self):
        look = self.look()
        return bool(look) and count_pixels(look[2], BUBBLE, is_bubble_white) >= 300

    def chat_open(self):
        look = self.look()
        return bool(look) and count_pixels(look[2], CHATBAR, is_bubble_white) >= 2000

    def wait(self, predicate, timeout, what):
        """The first true value of predicate(), polled; fails with what was awaited and where the
        pet was, keeping the last screenshot under the failing step's name."""
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() >= deadline:
                self.keep('failed-' + '-'.join(what.split()[:4]))
                raise AssertionError(f'{what}: not so after {timeout} s (pet window at {self.where()}; '
                                     f'{self.windows_named_pet()})')
            time.sleep(0.1)

    def still(self, seconds=0.8):
        """The pet window's place once it has not moved for that long."""
        first = self.where()
        time.sleep(seconds)
        return first if first and first == self.where() else None

