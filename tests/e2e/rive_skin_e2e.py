"""A user-made Rive skin in WebKitGTK itself: the real binary probes a skin folder without a
manifest and stores the draft beside the file, then plays the skin once it has a manifest. The
runtime's WebAssembly module comes from the embedded pages and compiles as it streams in. The
program runs without clips: with an idle clip the page starts the clip pet and loads no skin.

Usage: rive_skin_e2e.py PATH_TO_QUILLMOSS
"""

import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import (START_TIMEOUT, VirtualDesktop, count_pixels, data_dir, grab, lone_binary, pet_env,  # noqa: E402
                     pet_geometry, read_text, rerun_in_private_session, start_program, stop_group, wait_for)

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, '..', '..', 'web', 'test', 'fixtures', 'rive', 'switch_event_example.riv')
HOST = (0, 58, 360, 198)
MANIFEST = {
    'name': '昼夜',
    'rive': {'file': 'switch_event_example.riv', 'artboard': 'Main Artboard', 'state_machine': 'Main State Machine'},
    'extras': {'wave': {'trigger': 'Click'}},
}
DRAFT = {
    'artboards': [{
        'animations': ['Thumbnail Loop', 'OnExit', 'OnHover', 'Day to Night', 'Night to Day'],
        'name': 'Main Artboard',
        'stateMachines': [{'inputs': [{'name': 'Click', 'type': 'trigger'}, {'name': 'Hover', 'type': 'boolean'}],
                           'name': 'Main State Machine'}],
    }],
    'note': '皮肤体检报告：该 .riv 的全部画板/状态机/输入。据此编写 manifest.json（见 protocol/pbp-v1.md §11）。',
}


def sky_pixels(env, shot):
    """Pixels of the skin's light-cyan day sky in the render host (no built-in pet has that colour)."""
    where = pet_geometry(env)
    if not where:
        return 0
    return count_pixels(grab(env, *where, shot), HOST, lambda r, g, b: b >= 235 and g >= 215 and r <= 190)


class Program:
    def __init__(self, binary, env, log_path):
        self.log_path = log_path
        self.process = start_program(binary, env, log_path)

    def log(self):
        return read_text(self.log_path)

    def stop(self):
        stop_group(self.process)


def check(failures, condition, what, program):
    if not condition:
        failures.append(what)
        sys.stderr.write(f'rive_skin_e2e: {what}\n{program.log()[-3000:]}\n')


def main():
    outer = rerun_in_private_session(__file__, *sys.argv[1:])
    if outer is not None:
        return outer
    home = tempfile.mkdtemp(prefix='quillmoss-rive-')
    lone = tempfile.mkdtemp(prefix='rive-lone-', dir=os.path.dirname(os.path.abspath(sys.argv[1])))
    binary = lone_binary(os.path.abspath(sys.argv[1]), lone)
    shots = os.environ.get('QM_SMOKE_ARTIFACTS', tempfile.mkdtemp(prefix='quillmoss-rive-shots-'))
    os.makedirs(shots, exist_ok=True)
    data = data_dir(home)
    skin = os.path.join(data, 'skins', 'moss')
    os.makedirs(skin)
    shutil.copy(FIXTURE, skin)
    with open(os.path.join(data, 'skin.json'), 'w') as f:
        f.write('{\n  "selected": "moss"\n}')
    draft_path = os.path.join(skin, 'draft-manifest.json')
    failures = []
    try:
        with VirtualDesktop() as desktop:
            env = pet_env(desktop, home)

            program = Program(binary, env, os.path.join(home, 'probe.log'))
            try:
                probed = wait_for(lambda: os.path.exists(draft_path), START_TIMEOUT, 'the draft manifest')
            except AssertionError:
                probed = False
            program.stop()
            check(failures, probed, 'no draft manifest was stored', program)
            if probed:
                with open(draft_path) as f:
                    check(failures, json.load(f) == DRAFT, 'the draft does not list the file', program)

            with open(os.path.join(skin, 'manifest.json'), 'w') as f:
                json.dump(MANIFEST, f, ensure_ascii=False)
            program = Program(binary, env, os.path.join(home, 'skin.log'))
            best = 0
            deadline = time.monotonic() + START_TIMEOUT
            while time.monotonic() < deadline and program.process.poll() is None and best < 300:
                best = max(best, sky_pixels(env, os.path.join(shots, 'rive-skin.png')))
                time.sleep(0.3)
            program.stop()
            log = program.log()
            check(failures, best >= 300, f'the skin was not drawn (best sky pixels {best})', program)
            check(failures, 'load skin failed' not in log, 'the skin failed to load', program)
            check(failures, 'streaming compile failed' not in log, 'the WebAssembly module did not stream', program)
    finally:
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(lone, ignore_errors=True)
    print('1 passed, 0 failed' if not failures else '0 passed, 1 failed')
    return 0 if not failures else 1


if __name__ == '__main__':
    sys.exit(main())
