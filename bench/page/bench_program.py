"""What the whole-program benchmarks share: a fresh HOME with the program's data folder, the
program started on a virtual desktop, the CPU and the proportional set size (PSS) of its whole
process tree (the web processes included), pet views driven through the local MCP endpoint, and
the load average that goes with every figure."""

import json
import os
import shutil
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'e2e'))
from desktop import (VirtualDesktop, lone_binary, mcp_port, process_tree, pss_kib,  # noqa: E402,F401
                     read_text, rerun_in_private_session, start_program, stop_group, wait_for)

IDENTIFIER = 'com.quillmoss.desktop'
TICKS = os.sysconf('SC_CLK_TCK')
# The agent client whose pet views the benchmarks send; agents.json approves it.
CLIENT = 'bench'


def load_average():
    with open('/proc/loadavg') as f:
        return ' '.join(f.read().split()[:3])


def thread_seconds(pid, tid):
    """The CPU time a thread has run, to the nanosecond (schedstat). The clock-tick counts of
    /proc/<pid>/stat are sampled, and a thread woken by a timer runs just when the tick comes: a
    process that only wakes now and then shows up to twice the time it ran."""
    with open(f'/proc/{pid}/task/{tid}/schedstat') as f:
        return int(f.read().split()[0]) / 1e9


def cpu_seconds(pids):
    """The CPU time so far of each live thread of the pids, keyed (pid, tid), and of the programs
    each pid ran that have ended, keyed (pid, None) (in clock ticks, all there is for them).
    Compared key by key, a thread that ends in between is not counted at all."""
    times = {}
    for pid in pids:
        try:
            with open(f'/proc/{pid}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
            tids = os.listdir(f'/proc/{pid}/task')
        except OSError:
            continue
        times[(pid, None)] = sum(int(value) for value in fields[13:15]) / TICKS
        for tid in tids:
            try:
                times[(pid, int(tid))] = thread_seconds(pid, tid)
            except OSError:
                pass
    return times


def cpu_used(before, after):
    """CPU seconds from `before` to `after` (cpu_seconds), by pid."""
    used = {}
    for key, value in after.items():
        used[key[0]] = used.get(key[0], 0) + value - before.get(key, 0)
    return used


def command_name(pid):
    try:
        with open(f'/proc/{pid}/comm') as f:
            return f.read().strip()
    except OSError:
        return ''


def tree_pss(root):
    """PSS in KiB of the whole tree and of its web processes alone."""
    pids = process_tree(root)
    total = web = 0
    for pid in pids:
        kib = pss_kib(pid)
        total += kib
        if command_name(pid).startswith('WebKitWebProces'):
            web += kib
    return total, web


REPOSITORY_CLIPS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..',
                                                'resources', 'anim'))


def has_clips(binary):
    return os.path.isdir(os.path.join(os.path.dirname(os.path.realpath(binary)), 'resources', 'anim'))


class Program:
    """The program with a fresh HOME on a virtual desktop. `skin` is written to skin.json (None:
    none, the program's default); `pet`, when given, is written as petstate.json. The MCP endpoint
    listens on a free port (read back from the program's start line) and approves CLIENT. With
    `home`, the program starts in that HOME, which stays: as it was left when it has the data
    folder already (a returning user's), else made as a fresh one is."""

    def __init__(self, binary, skin=None, desktop=None, env=None, clips=None, pet=None, home=None):
        self.binary = binary
        self.pet = pet
        self.clips = clips
        self.skin = skin
        self.desktop = desktop
        self.extra_env = env or {}
        self.own_desktop = desktop is None
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix='quillmoss-bench-')
        self._port = None
        self.process = None

    def __enter__(self):
        data = os.path.join(self.home, '.local/share', IDENTIFIER)
        if not self.own_home and os.path.isdir(data):
            return self._start()
        os.makedirs(data)
        if self.skin:
            with open(os.path.join(data, 'skin.json'), 'w') as f:
                f.write('{\n  "selected": "%s"\n}' % self.skin)
        if self.pet:
            with open(os.path.join(data, 'petstate.json'), 'w') as f:
                json.dump(self.pet, f)
        if self.clips:
            # The clips as the user's own.
            os.symlink(self.clips, os.path.join(data, 'anim'))
        with open(os.path.join(data, 'mcp.json'), 'w') as f:
            json.dump({'enabled': True, 'port': 0, 'token': ''}, f)
        with open(os.path.join(data, 'agents.json'), 'w') as f:
            json.dump({CLIENT: {'approved': True, 'denied': False, 'first_seen': int(time.time())}}, f)
        return self._start()

    def _start(self):
        if self.own_desktop:
            self.desktop = VirtualDesktop().start()
        env = self.desktop.env()
        env.update(HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, '.local/share'),
                   XDG_CONFIG_HOME=os.path.join(self.home, '.config'),
                   XDG_CACHE_HOME=os.path.join(self.home, '.cache'), NO_AT_BRIDGE='1')
        env.setdefault('ASAN_OPTIONS', 'detect_leaks=0')
        env.update(self.extra_env)
        self.log_path = os.path.join(self.home, 'program.log')
        # When the program was started, for the start-up probe: the moment before its exec.
        self.started_at = time.monotonic()
        self.process = start_program(self.binary, env, self.log_path)
        return self

    def alive(self):
        if self.process.poll() is None:
            return True
        with open(self.log_path, 'rb') as f:
            tail = f.read().decode('utf-8', 'replace')[-2000:]
        raise RuntimeError(f'the program ended during the measurement:\n{tail}')

    @property
    def port(self):
        if self._port is None:
            self._port = wait_for(lambda: self.alive() and mcp_port(read_text(self.log_path)), 60,
                                  'the start line with the MCP port')
        return self._port

    def tree(self):
        return process_tree(self.process.pid)

    def pet_view(self, tokens=1):
        """Has the program send "pet-state": an agent reports the tokens it used."""
        self.call_tool('pet_usage', {'tokens': tokens})

    def call_tool(self, name, arguments):
        """Calls one of the pet's MCP tools as the approved client; a refusal raises."""
        body = json.dumps({'jsonrpc': '2.0', 'id': 1, 'method': 'tools/call',
                           'params': {'name': name, 'arguments': arguments}}).encode()
        request = urllib.request.Request(f'http://127.0.0.1:{self.port}/mcp?client={CLIENT}', data=body,
                                         headers={'Content-Type': 'application/json'})
        with urllib.request.urlopen(request, timeout=10) as reply:
            answer = json.loads(reply.read())
        if answer.get('result', {}).get('isError'):
            raise RuntimeError(f'{name} was refused: {answer}')

    def wait_for_endpoint(self, timeout=30):
        def up():
            try:
                self.pet_view(1)
                return True
            except OSError:
                return False
        wait_for(up, timeout, 'the MCP endpoint')

    def __exit__(self, *exc):
        stop_group(self.process)
        if self.own_desktop and self.desktop:
            self.desktop.stop()
        if self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)
