#!/usr/bin/env python3
"""An agent's line said the moment the real program's MCP endpoint first answers, before the pet
page has loaded: the page shows it once it has loaded, and the pet's own greeting waits until it
has been read instead of covering it.

    early_line_e2e.py <path of the quillmoss binary>
"""

import json
import os
import shutil
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import (START_TIMEOUT, VirtualDesktop, data_dir, grab_window, mcp_port, pet_env, pet_window,  # noqa: E402
                     read_text, rerun_in_private_session, start_program, stop_group, wait_for, write_pet_state)

CLIENT = 'e2e-agent'
LINE = '早到的一句：构建已经通过啦'


def say(port, text):
    """pet_say from an approved client; the tool's text answer, or None while nothing listens."""
    body = json.dumps({'jsonrpc': '2.0', 'id': 1, 'method': 'tools/call',
                       'params': {'name': 'pet_say', 'arguments': {'text': text}}}).encode()
    request = urllib.request.Request(f'http://127.0.0.1:{port}/mcp?client={CLIENT}', data=body,
                                     headers={'Content-Type': 'application/json'})
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            answer = json.loads(reply.read())
    except (urllib.error.URLError, ConnectionError):
        return None
    return answer['result']['content'][0]['text']


def bubble_lines(log):
    """What the page's bubble showed, in order, from the test hooks' probe lines."""
    return [line.split('[probe] bubble ', 1)[1] for line in log.splitlines() if '[probe] bubble ' in line]


def main():
    binary = os.path.abspath(sys.argv[1])
    outer = rerun_in_private_session(__file__, binary)
    if outer is not None:
        return outer
    shots = os.environ.get('QM_SMOKE_ARTIFACTS', tempfile.mkdtemp(prefix='quillmoss-early-line-'))
    os.makedirs(shots, exist_ok=True)
    home = tempfile.mkdtemp(prefix='quillmoss-early-line-home-')
    program = None
    with VirtualDesktop() as desktop:
        try:
            env = pet_env(desktop, home)
            data = data_dir(home)
            write_pet_state(data)
            with open(os.path.join(data, 'agents.json'), 'w') as f:
                json.dump({CLIENT: {'approved': True, 'denied': False, 'first_seen': int(time.time())}}, f)
            log_path = os.path.join(home, 'program.log')
            program = start_program(binary, env, log_path)
            log = lambda: read_text(log_path)  # noqa: E731
            port = wait_for(lambda: program.poll() is None and mcp_port(log()), START_TIMEOUT, 'the MCP port')
            # The first moment the endpoint answers, whatever the page is doing.
            answer = wait_for(lambda: say(port, LINE), START_TIMEOUT, 'an answer to pet_say')
            print(f'pet_say answered {answer!r} before the page had shown anything: '
                  f'{log().count("[probe] bubble ") == 0}')
            shown = f'shows {LINE}'
            wait_for(lambda: shown in bubble_lines(log()), START_TIMEOUT, 'the early line in the bubble')
            window = pet_window(env)
            if window:
                grab_window(env, window[0], os.path.join(shots, 'early-line.png'))
            # Then it runs out by itself; whatever the pet says of its own comes after that.
            wait_for(lambda: f'hidden {LINE}' in bubble_lines(log())
                     or bubble_lines(log())[-1] != shown, 60, 'the early line to end')
            lines = bubble_lines(log())
            after = lines[lines.index(shown) + 1]
            if after != f'hidden {LINE}':
                print(f'FAIL: the early line was covered by {after!r}; bubble lines: {lines}')
                return 1
            print(f'ok: the early line showed and was read to its end; bubble lines: {lines}')
            return 0
        finally:
            stop_group(program)
            shutil.rmtree(home, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
