#!/usr/bin/env python3
"""The real program connecting the agent clients at start, in a HOME of its own on a virtual
desktop: Codex installed but never run (no ~/.codex yet) is connected by the brain's watcher and
may then drive the pet at once, and the client files that hold the pet's entry from an earlier run
follow the port and token of this one, each with a backup of what it held.

Usage: connectors_e2e.py PATH_TO_QUILLMOSS
"""

import json
import os
import shutil
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import (START_TIMEOUT, VirtualDesktop, data_dir, mcp_port, own_mcp_port, pet_env, read_text,  # noqa: E402
                     rerun_in_private_session, start_program, stop_group, wait_for, write_pet_state)

BINARY = None
TOKEN = 'e2e-connectors-token'


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w') as f:
        f.write(text)
    os.chmod(path, mode)


def entry_of_an_earlier_run(client):
    """The mcp-remote entry as an earlier run wrote it: the default port and another token."""
    return {'command': 'npx', 'env': {'QUILLMOSS_MCP_AUTH': 'Bearer old-token'},
            'args': ['-y', 'mcp-remote', f'http://127.0.0.1:9420/mcp?client={client}', '--header',
                     'Authorization:${QUILLMOSS_MCP_AUTH}']}


def call(port, body, session=None):
    """One JSON-RPC request as the client "codex"; (reply, session id)."""
    headers = {'Content-Type': 'application/json', 'Accept': 'application/json, text/event-stream',
               'Authorization': f'Bearer {TOKEN}'}
    if session:
        headers['Mcp-Session-Id'] = session
    request = urllib.request.Request(f'http://127.0.0.1:{port}/mcp?client=codex', data=json.dumps(body).encode(),
                                     headers=headers, method='POST')
    with urllib.request.urlopen(request, timeout=30) as response:
        text = response.read().decode()
        if response.headers.get('Content-Type', '').startswith('text/event-stream'):
            text = next(line[5:] for line in text.splitlines() if line.startswith('data:'))
        return json.loads(text), response.headers.get('Mcp-Session-Id')


def agents_record(data, name):
    try:
        with open(os.path.join(data, 'agents.json')) as f:
            return json.load(f).get(name)
    except (OSError, ValueError):
        return None


class Connectors(unittest.TestCase):
    def setUp(self):
        self.desktop = VirtualDesktop().start()
        self.addCleanup(self.desktop.stop)
        self.home = tempfile.mkdtemp(prefix='quillmoss-e2e-connectors-')
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.data = data_dir(self.home)
        own_mcp_port(self.data, token=TOKEN)
        write_pet_state(self.data)
        self.env = pet_env(self.desktop, self.home)
        # The machine's own agent programs stay out: only the stand-in below is installed.
        self.env['PATH'] = '/usr/bin:/bin'
        # Codex installed, never run: its program answers, its folder does not exist yet.
        write(os.path.join(self.home, '.local/bin/codex'), '#!/bin/sh\nexit 0\n', 0o755)

        self.desktop_file = os.path.join(self.home, '.config/Claude/claude_desktop_config.json')
        self.desktop_before = json.dumps({'mcpServers': {'files': {'command': 'fs'},
                                                         'pet': entry_of_an_earlier_run('claude-desktop')}})
        write(self.desktop_file, self.desktop_before, 0o600)
        self.openclaw_file = os.path.join(self.home, '.openclaw/openclaw.json')
        self.openclaw_before = json.dumps({'mcp': {'servers': {'pet': {
            'transport': 'streamable-http', 'url': 'http://127.0.0.1:9420/mcp?client=openclaw',
            'headers': {'Authorization': 'Bearer old-token'}}}}})
        write(self.openclaw_file, self.openclaw_before, 0o600)

    def test_clients_connected_at_start_are_approved_and_follow_the_endpoint(self):
        log_path = os.path.join(self.home, 'program.log')
        program = start_program(BINARY, self.env, log_path)
        self.addCleanup(stop_group, program)
        port = wait_for(lambda: mcp_port(read_text(log_path)), START_TIMEOUT, 'the start line with the port')

        def follows(path, client):
            text = read_text(path)
            return f'127.0.0.1:{port}/mcp?client={client}' in text and f'Bearer {TOKEN}' in text
        wait_for(lambda: follows(self.desktop_file, 'claude-desktop'), START_TIMEOUT, 'Claude Desktop up to date')
        wait_for(lambda: follows(self.openclaw_file, 'openclaw'), START_TIMEOUT, 'OpenClaw up to date')
        desktop = json.loads(read_text(self.desktop_file))
        self.assertEqual(desktop['mcpServers']['files'], {'command': 'fs'})
        self.assertEqual(read_text(self.desktop_file + '.pet-backup'), self.desktop_before)
        self.assertEqual(read_text(self.openclaw_file + '.pet-backup'), self.openclaw_before)
        self.assertNotIn('old-token', read_text(self.desktop_file) + read_text(self.openclaw_file))

        codex_file = os.path.join(self.home, '.codex/config.toml')
        wait_for(lambda: follows(codex_file, 'codex'), START_TIMEOUT, 'the Codex entry written by the watcher')
        record = wait_for(lambda: (agents_record(self.data, 'Codex') or {}).get('approved') and
                          agents_record(self.data, 'Codex'), START_TIMEOUT, 'Codex approved in agents.json')
        self.assertFalse(record['denied'])
        self.assertTrue(agents_record(self.data, 'OpenClaw')['approved'])

        # Codex may drive the pet at once: no click on 允许 first.
        reply, session = call(port, {'jsonrpc': '2.0', 'id': 1, 'method': 'initialize', 'params': {
            'protocolVersion': '2025-06-18', 'capabilities': {}, 'clientInfo': {'name': 'codex', 'version': '1'}}})
        self.assertIn('result', reply, reply)
        reply, _ = call(port, {'jsonrpc': '2.0', 'id': 2, 'method': 'tools/call',
                               'params': {'name': 'pet_state', 'arguments': {}}}, session)
        self.assertFalse(reply['result'].get('isError'), reply)
        self.assertIsNone(program.poll(), read_text(log_path)[-3000:])


def main():
    global BINARY
    outer = rerun_in_private_session(__file__, *sys.argv[1:])
    if outer is not None:
        return outer
    BINARY = os.path.abspath(sys.argv[1])
    result = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
