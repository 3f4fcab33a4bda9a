"""The MCP endpoint of the real program under a flood of connections from another local process,
at the open-files limit a desktop session gives (a soft limit of 1024): 1,100 connections that send
nothing or half a header and no token, held for 30 s and opened again whenever the program closes
one. The program must live through it, keep its descriptors well below the limit, and answer a
client that sends its request (with the token) all along.

Two runs: the soft limit 1024 under the machine's hard limit, which the program raises its soft
limit to; and soft and hard both 1024, where nothing can be raised and the endpoint's own cap on
connections is what keeps the program alive.

Usage: mcp_flood_e2e.py PATH_TO_QUILLMOSS
"""

import json
import os
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import (START_TIMEOUT, VirtualDesktop, data_dir, mcp_port, own_mcp_port, pet_env, read_text,  # noqa: E402
                     rerun_in_private_session, stop_group, wait_for)

FLOOD = 1100
HOLD_SECONDS = 30
# Connections opened again after the program closed them, at most, in all and per turn of the loop.
MOST_REOPENED = 20000
REOPENED_PER_TURN = 20
TOKEN = 'flood-test-token'
SOFT = 1024


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def open_files_limits(pid):
    """(soft, hard) of a process's open-files limit, from /proc."""
    for line in read_text(f'/proc/{pid}/limits').splitlines():
        if line.startswith('Max open files'):
            soft, hard = line.split()[3:5]
            return int(soft), int(hard)
    return None


def open_descriptors(pid):
    try:
        return len(os.listdir(f'/proc/{pid}/fd'))
    except OSError:
        return 0


def ping(port, timeout=20):
    """The endpoint's answer to a ping from a client with the token, or the error."""
    request = urllib.request.Request(f'http://127.0.0.1:{port}/mcp', data=b'{"jsonrpc":"2.0","id":1,"method":"ping"}',
                                     headers={'Content-Type': 'application/json', 'Authorization': f'Bearer {TOKEN}'})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            return json.loads(reply.read())
    except OSError as error:
        return f'{type(error).__name__}: {error}'


class Flood:
    """Connections to the port that send nothing (even ones) or half a request header (odd ones)."""

    def __init__(self, port):
        self.port = port
        self.selector = selectors.DefaultSelector()
        self.opened = 0
        self.closed_by_program = 0

    def open_one(self):
        number = self.opened
        connection = socket.create_connection(('127.0.0.1', self.port), timeout=30)
        connection.setblocking(False)
        if number % 2:
            connection.send(f'POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nContent-'.encode())
        self.selector.register(connection, selectors.EVENT_READ)
        self.opened += 1

    def open(self, count):
        for _ in range(count):
            self.open_one()

    def reopen_closed(self, budget):
        """Opens again, up to budget, the connections the program has closed; how many it did."""
        reopened = 0
        for key, _ in self.selector.select(timeout=0.05):
            connection = key.fileobj
            try:
                data = connection.recv(4096)
            except OSError:
                data = b''
            if data:
                # A refusal the program wrote before closing: read on until the close.
                continue
            self.selector.unregister(connection)
            connection.close()
            self.closed_by_program += 1
            if reopened < budget:
                self.open_one()
                reopened += 1
        return reopened

    def close(self):
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


def run_case(desktop, binary, hard):
    home = tempfile.mkdtemp(prefix='quillmoss-flood-')
    program = None
    flood = None
    log_path = os.path.join(home, 'program.log')
    try:
        own_mcp_port(data_dir(home), token=TOKEN)
        env = pet_env(desktop, home)
        with open(log_path, 'wb') as log:
            program = subprocess.Popen(['prlimit', f'--nofile={SOFT}:{hard}', binary], env=env, stdout=log,
                                       stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        port = wait_for(lambda: program.poll() is None and mcp_port(read_text(log_path)), START_TIMEOUT,
                        'the start line with the endpoint\'s port')
        check(open_files_limits(program.pid) == (hard, hard),
              f'open-files limits {open_files_limits(program.pid)}, not the hard limit {hard} for both')
        check(ping(port) == {'jsonrpc': '2.0', 'id': 1, 'result': {}}, f'a ping before the flood: {ping(port)}')

        flood = Flood(port)
        flood.open(FLOOD)
        most_descriptors = open_descriptors(program.pid)
        pings = 0
        started = time.monotonic()
        next_ping = started
        while time.monotonic() - started < HOLD_SECONDS:
            budget = min(REOPENED_PER_TURN, MOST_REOPENED - (flood.opened - FLOOD))
            flood.reopen_closed(max(budget, 0))
            most_descriptors = max(most_descriptors, open_descriptors(program.pid))
            check(program.poll() is None, f'the program ended ({program.returncode}) during the flood')
            if time.monotonic() >= next_ping:
                answer = ping(port)
                check(answer == {'jsonrpc': '2.0', 'id': 1, 'result': {}},
                      f'a ping {time.monotonic() - started:.1f} s into the flood: {answer}')
                pings += 1
                next_ping = time.monotonic() + 2
        # Idle connections are not kept for long: by now the program has closed all of the first ones.
        check(flood.closed_by_program >= FLOOD, f'the program closed only {flood.closed_by_program} connections')
        check(most_descriptors < SOFT // 2, f'the program held {most_descriptors} descriptors at its most')
        flood.close()
        flood = None
        check(ping(port) == {'jsonrpc': '2.0', 'id': 1, 'result': {}}, 'a ping after the flood')
        check(program.poll() is None, f'the program ended ({program.returncode}) after the flood')
        output = read_text(log_path)
        check('Too many open files' not in output, 'the program ran out of descriptors:\n' + output[-3000:])
        program.send_signal(15)
        code = program.wait(60)
        check(code == 0, f'the program ended with {code} on SIGTERM')
        print(f'mcp_flood_e2e: limit {SOFT}:{hard}: {flood_summary(pings, most_descriptors)}')
    except (Failure, AssertionError) as error:
        print(f'mcp_flood_e2e: limit {SOFT}:{hard}: {error}', file=sys.stderr)
        sys.stderr.write(read_text(log_path)[-4000:])
        return False
    finally:
        if flood:
            flood.close()
        stop_group(program)
        shutil.rmtree(home, ignore_errors=True)
    return True


def flood_summary(pings, most_descriptors):
    return f'{pings} pings answered, at most {most_descriptors} descriptors open'


def main():
    outer = rerun_in_private_session(__file__, *sys.argv[1:])
    if outer is not None:
        return outer
    binary = os.path.abspath(sys.argv[1])
    # This process holds the flood and its own descriptors.
    _, own_hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = FLOOD + 400
    if own_hard != resource.RLIM_INFINITY and own_hard < needed:
        print(f'mcp_flood_e2e: the hard open-files limit here ({own_hard}) is below the {needed} the flood needs',
              file=sys.stderr)
        print('0 passed, 1 failed')
        return 1
    resource.setrlimit(resource.RLIMIT_NOFILE, (own_hard, own_hard))
    passed = failed = 0
    with VirtualDesktop() as desktop:
        for hard in (own_hard, SOFT):
            if run_case(desktop, binary, hard):
                passed += 1
            else:
                failed += 1
    print(f'{passed} passed, {failed} failed')
    return 0 if failed == 0 else 1


if __name__ == '__main__':
    sys.exit(main())
