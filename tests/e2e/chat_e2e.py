"""Talking to the pet in the real program: a right click on the pet opens the chat bar with the
keyboard focus on it (even while another window had the focus), the typed line goes to a model
endpoint on loopback, and the reply it streams shows in the speech bubble while it is generated.

The endpoint is a small OpenAI-style server here that answers in three phases, each released by
the test once it has seen the one before on screen: it waits (the bubble shows the pet thinking),
streams a long line and holds the stream open (the bubble must grow to show it), then ends the
stream. The bubble is judged from screenshots of the root window. The chat is the pet's first touch
of the day: the check-in it brings shows only once the reply has been read.

Usage: chat_e2e.py PATH_TO_QUILLMOSS
"""

import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import (PET_H, PET_W as WIDTH, START_TIMEOUT, VirtualDesktop, data_dir, find_windows, is_bubble_white,  # noqa: E402
                     is_fur, lone_binary, look_at_window, pet_env, pet_window, read_text, rerun_in_private_session,
                     rest_pointer, run, start_program, stop_group, wait_for, write_pet_state)

HOST = (0, 58, 360, 198)
# The part of the bubble above the render host, in page pixels: a one-word bubble fills a small
# piece of it, a long line all of its width.
BUBBLE = (80, 6, 280, 56)
TYPED = 'tell me a story about the moss please'
REPLY = '从前有一只小松鼠，它住在一片长满青苔的森林里，每天都在树上晒太阳，听风讲故事。'
CHECK_IN = '今天也见到你啦'
# The page's line while it waits for the brain.
THINKING = '……'


class StubEndpoint:
    """An OpenAI-style chat endpoint that streams one reply in phases the test releases: `stream`
    sends the line and holds the stream open, `release` ends it."""

    def __init__(self):
        self.messages = []
        self.stream = threading.Event()
        self.streaming = threading.Event()
        self.release = threading.Event()
        self.ended = threading.Event()
        stub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get('Content-Length', 0))) or b'{}')
                stub.messages.append({'path': self.path, 'body': body})
                self.send_response(200)
                self.send_header('Content-Type', 'text/event-stream')
                self.end_headers()
                stub.stream.wait(60)

                def send(content):
                    chunk = {'choices': [{'delta': {'content': content}}]}
                    self.wfile.write(f'data: {json.dumps(chunk, ensure_ascii=False)}\n\n'.encode())
                    self.wfile.flush()

                half = len(REPLY) // 2
                send(REPLY[:half])
                send(REPLY[half:])
                stub.streaming.set()
                stub.release.wait(60)
                self.wfile.write(b'data: [DONE]\n\n')
                self.wfile.flush()
                stub.ended.set()

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def user_lines(self):
        return [message['content'] for request in self.messages
                for message in request['body'].get('messages', []) if message.get('role') == 'user']

    def stop(self):
        self.stream.set()
        self.release.set()
        self.server.shutdown()


def pixels(raw, box, test):
    left, top, right, bottom = box
    for row in range(top, bottom):
        for column in range(left, right):
            at = (row * WIDTH + column) * 3
            if test(raw[at], raw[at + 1], raw[at + 2]):
                yield column, row


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def write_brain(data, port):
    with open(os.path.join(data, 'brain.json'), 'w') as f:
        json.dump({'provider': 'endpoint', 'onboarding_done': True, 'base_url': f'http://127.0.0.1:{port}/v1',
                   'model': 'stub', 'api_key': '', 'temperature': 0.7, 'ollama_native': False,
                   'think': False}, f)


def scenario(env, home, shots, stub, program, program_log):
    wid = wait_for(lambda: pet_window(env), START_TIMEOUT, 'the pet window')[0]
    shot = os.path.join(shots, 'chat.png')

    # Looks are read straight from the X server where the pet window is now, quick enough for a
    # bubble that shows a line for its reading time only on a loaded machine; `keep` saves what was
    # judged, once the judging is over.
    def look():
        return wait_for(lambda: look_at_window(env, wid), 30, 'the pet window')

    def keep(raw, path):
        subprocess.run(['convert', '-size', f'{WIDTH}x{PET_H}', '-depth', '8', 'rgb:-', path], input=raw, check=True)

    # The dog is drawn, and the greeting has faded from the bubble.
    def settled():
        raw = look()
        fur = list(pixels(raw, HOST, is_fur))
        white = sum(1 for _ in pixels(raw, BUBBLE, is_bubble_white))
        return fur if len(fur) >= 200 and white == 0 else None
    fur = wait_for(settled, 90, 'the dog without a bubble')
    keep(look(), shot)
    body_x = sorted(p[0] for p in fur)[len(fur) // 2]
    body_y = sorted(p[1] for p in fur)[len(fur) // 2]

    # Another window takes the keyboard.
    other = subprocess.Popen(['xmessage', '-geometry', '+40+40', 'another window'], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        other_id = wait_for(lambda: find_windows(env, '--name', '^xmessage$'),
                            60, 'the other window')[0]
        run(env, 'xdotool', 'windowactivate', '--sync', other_id)
        wait_for(lambda: run(env, 'xdotool', 'getwindowfocus').strip() != str(wid), 60, 'the focus elsewhere')

        # Right click on the pet's body, once the window takes the pointer there.
        rest_pointer(env, wid, body_x, body_y)
        run(env, 'xdotool', 'click', '3')
        wait_for(lambda: run(env, 'xdotool', 'getwindowfocus').strip() == str(wid), 60,
                 'the keyboard focus on the pet window')
        wait_for(lambda: '[probe] focus chatinput' in read_text(program_log), 60, 'the focus in the chat bar')
        run(env, 'xdotool', 'type', '--delay', '20', TYPED)
        run(env, 'xdotool', 'key', 'Return')
        wait_for(lambda: any(TYPED in line for line in stub.user_lines()), 60, 'the typed line at the endpoint')
        check(stub.messages[0]['path'] == '/v1/chat/completions', f'asked {stub.messages[0]["path"]}')

        def bubble(raw):
            return sum(1 for _ in pixels(raw, BUBBLE, is_bubble_white))

        def bubble_pixels(raw):
            left, top, right, bottom = BUBBLE
            return [raw[(row * WIDTH + left) * 3:(row * WIDTH + right) * 3] for row in range(top, bottom)]

        # The lines the bubble has shown and hidden, as the page's test hooks log them.
        def bubble_lines():
            return [line.split('[probe] bubble ', 1)[1] for line in read_text(program_log).splitlines()
                    if '[probe] bubble ' in line]

        # Before the stream: a small thinking bubble, in place of whatever the pet said before (on a
        # fresh day the hint at today's small task follows the greeting). (The program gives a
        # reply 45 s in all, so each phase is released as soon as it was seen.)
        wait_for(lambda: f'shows {THINKING}' in bubble_lines(), 30, 'the thinking line in the bubble')
        sizes = []

        def small():
            sizes.append(bubble(look()))
            return sizes[-1] if 0 < sizes[-1] < 5000 else None
        try:
            thinking = wait_for(small, 30, 'the small thinking bubble on screen')
        except AssertionError as error:
            raise Failure(f'{error} (white pixels in each look: {sizes})')
        stub.stream.set()
        check(stub.streaming.wait(20), 'the endpoint never streamed')
        # While the stream is held open, the streamed line fills the bubble: the whole of it, once
        # the page has taken both parts (a loaded page shows the first part for a while on its own,
        # and that fills the bubble too) and the picture stands still...
        try:
            wait_for(lambda: f'shows {REPLY}' in bubble_lines(), 20, 'the whole streamed line in the bubble')
        except AssertionError as error:
            raise Failure(f'{error}; the bubble showed {bubble_lines()}')
        seen = [look()]
        changed_at = [time.monotonic()]

        # Still for a second: a loaded page paints a while after it has taken the text.
        def grown():
            seen.append(look())
            if bubble_pixels(seen[-1]) != bubble_pixels(seen[-2]):
                changed_at[0] = time.monotonic()
            return bubble(seen[-1]) >= max(5000, 2 * thinking) and time.monotonic() - changed_at[0] >= 1
        try:
            wait_for(grown, 20, 'the streamed line to stand still in the bubble')
        except AssertionError:
            raise Failure(f'the bubble while streaming has at most {max(map(bubble, seen))} white pixels '
                          f'(thinking bubble {thinking})')
        live_raw = seen[-1]
        live = bubble(live_raw)
        stub.release.set()
        check(stub.ended.wait(20), 'the endpoint never ended the stream')
        # ...and it is the same line the finished reply then shows: the bubble once it is still.
        final_path = os.path.join(shots, 'chat-final.png')

        shots_taken = [look()]

        # The bubble may fade out and in again as the finished reply replaces the streamed line.
        def still():
            shots_taken.append(look())
            return bubble(shots_taken[-1]) >= 5000 and bubble_pixels(shots_taken[-1]) == bubble_pixels(shots_taken[-2])
        try:
            wait_for(still, 20, 'the finished reply to stand still in the bubble')
        except AssertionError as error:
            fullest = max(shots_taken, key=bubble)
            keep(fullest, final_path)
            raise Failure(f'{error} (white pixels in each look after the end: {[bubble(raw) for raw in shots_taken]}; '
                          f'the fullest is kept)')
        finally:
            keep(live_raw, os.path.join(shots, 'chat-live.png'))
        keep(shots_taken[-1], final_path)
        final_raw = shots_taken[-1]
        left, top, right, bottom = BUBBLE
        changed = sum(1 for row in range(top, bottom) for column in range(left, right)
                      if live_raw[(row * WIDTH + column) * 3:(row * WIDTH + column) * 3 + 3]
                      != final_raw[(row * WIDTH + column) * 3:(row * WIDTH + column) * 3 + 3])
        check(changed <= 0.02 * (right - left) * (bottom - top),
              f'the streamed bubble differs from the reply in {changed} pixels')
        # The chat was the day's first touch: its check-in waits until the reply has been read, and
        # nothing covers the reply before (the page's test hooks log every line the bubble shows).
        def lines_since_reply():
            lines = bubble_lines()
            shown = f'shows {REPLY}'
            return lines[lines.index(shown):] if shown in lines else []
        try:
            wait_for(lambda: any(line.startswith(f'shows {CHECK_IN}') for line in lines_since_reply()), 60,
                     'the check-in after the reply')
        except AssertionError as error:
            raise Failure(f'{error}; the bubble since the reply: {lines_since_reply()}')
        after = lines_since_reply()
        news = next(i for i, line in enumerate(after) if line.startswith(f'shows {CHECK_IN}'))
        check(all(line.endswith(REPLY) for line in after[:news]),
              f'the reply was covered before it was read: {after[:news + 1]}')
        print(f'chat_e2e: bubble {thinking} pixels while thinking, {live} while streaming')
        check(program.poll() is None, 'the program ended')
    finally:
        other.terminate()
        other.wait(5)


def main():
    outer = rerun_in_private_session(__file__, *sys.argv[1:])
    if outer is not None:
        return outer
    # The dog: no clips beside the binary reach the program.
    lone = tempfile.mkdtemp(prefix='chat-lone-', dir=os.path.dirname(os.path.abspath(sys.argv[1])))
    binary = lone_binary(os.path.abspath(sys.argv[1]), lone)
    home = tempfile.mkdtemp(prefix='quillmoss-chat-')
    shots = os.environ.get('QM_CHAT_ARTIFACTS', tempfile.mkdtemp(prefix='quillmoss-chat-shots-'))
    os.makedirs(shots, exist_ok=True)
    data = data_dir(home)
    stub = StubEndpoint()
    # A pet that has been named already, so no naming box takes the keyboard. The chat is the day's
    # first touch, whose check-in must wait for the reply to be read.
    write_pet_state(data)
    write_brain(data, stub.port)
    program = None
    ok = False
    try:
        with VirtualDesktop() as desktop:
            env = pet_env(desktop, home)
            program_log = os.path.join(home, 'program.log')
            program = start_program(binary, env, program_log)
            try:
                scenario(env, home, shots, stub, program, program_log)
                ok = True
            except (Failure, AssertionError) as error:
                print(f'chat_e2e: {error}; screenshots in {shots}', file=sys.stderr)
                sys.stderr.write(read_text(os.path.join(home, 'program.log'))[-4000:])
    finally:
        stub.stop()
        stop_group(program)
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(lone, ignore_errors=True)
    print('1 passed, 0 failed' if ok else '0 passed, 1 failed')
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
