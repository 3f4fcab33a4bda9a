"""Where each pet's memory goes at rest, process by process, beside the reference window.

The pet starts with a fresh HOME on a virtual desktop (Xvfb, openbox, xcompmgr, software GL),
settles awake and is left alone; the reference (reference_window.c: the same kind of window and
web context, drawing into a canvas of the pet picture's size) starts beside it. After SETTLE
seconds the proportional set size (PSS) of every process of both trees is read from
/proc/PID/smaps_rollup, split into anonymous memory, file pages and shared memory. With
--mappings N the N largest anonymous parts of the pet's web process follow, grouped by what they
are (heap, the JavaScript heap's pages, GL buffers...), to show what of it is the page's own.

--env KEY=VALUE (repeatable) sets an environment variable for both the pet and the reference,
to compare renderer settings side by side with the same command.

--js-heap has the pet page's JavaScript engine log its collections (JSC_logGC; WebKitGTK has no
performance.memory) and prints the heap the page's own objects hold after its last full
collection, and the most it held after any collection: garbage that waits for a full collection
counts in the second figure only.

Usage: memory_share.py PATH_TO_QUILLMOSS [--pets clips,dog,jelly] [--settle 60] [--fps 12]
                       [--env KEY=VALUE]... [--mappings N] [--js-heap]
Build the program as shipped for this (-DQM_TESTS=OFF -DQM_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release).
"""

import argparse
import os
import re
import subprocess
import sys
import time

from bench_program import (REPOSITORY_CLIPS, Program, command_name, has_clips, load_average, process_tree,
                           rerun_in_private_session, wait_for)
from rest_cost import CANVAS, PETS, POINTER_AT, REFERENCE_AT, bench_stage, pet_record

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'tests', 'e2e'))
from desktop import find_windows, pet_window, run  # noqa: E402

FIELDS = ('Pss', 'Pss_Anon', 'Pss_File', 'Pss_Shmem')
# Frames a second the reference draws, as the clip pet does awake.
REFERENCE_FPS = 12


def rollup(pid):
    """The FIELDS of one process's smaps_rollup in KiB; zeros when it has gone."""
    values = dict.fromkeys(FIELDS, 0)
    try:
        with open(f'/proc/{pid}/smaps_rollup') as f:
            for line in f:
                key, _, rest = line.partition(':')
                if key in values:
                    values[key] = int(rest.split()[0])
    except OSError:
        pass
    return values


def tree_rollup(root):
    """Per process name (several web processes add up): FIELDS in KiB."""
    shares = {}
    for pid in process_tree(root):
        name = command_name(pid) or str(pid)
        values = rollup(pid)
        total = shares.setdefault(name, dict.fromkeys(FIELDS, 0))
        for key in FIELDS:
            total[key] += values[key]
    return shares


def mapping_kind(name, size_kib):
    if name == '[heap]':
        return 'brk heap (malloc)'
    if name.startswith('[anon:'):
        return name
    if name.startswith('/dev/dri') or 'drm' in name:
        return 'GPU buffers'
    if name.startswith('/memfd:') or name.startswith('/dev/shm') or name.startswith('/SYSV'):
        return f'shared {name.split(" ")[0]}'
    if name:
        return 'file-backed (private, written)'
    # Unnamed anonymous mappings: malloc arenas, the JavaScript heap, WebKit's allocator.
    return 'anonymous, >= 8 MiB' if size_kib >= 8192 else 'anonymous, < 8 MiB'


def anonymous_parts(pid):
    """What the anonymous PSS of one process lies in: {kind: (KiB, mappings)}."""
    parts = {}

    def add(name, size, pss, anonymous):
        shared = name.startswith(('/memfd:', '/dev/shm', '/SYSV'))
        if pss and (anonymous or shared):
            kind = mapping_kind(name, size)
            total, count = parts.get(kind, (0, 0))
            parts[kind] = (total + pss, count + 1)

    mapping = None
    try:
        with open(f'/proc/{pid}/smaps') as f:
            for line in f:
                first = line.split(None, 1)[0]
                if not first.endswith(':'):
                    if mapping:
                        add(*mapping)
                    fields = line.split(None, 5)
                    start, end = (int(x, 16) for x in first.split('-'))
                    mapping = [fields[5].strip() if len(fields) > 5 else '', (end - start) // 1024, 0, 0]
                elif first == 'Pss:':
                    mapping[2] = int(line.split()[1])
                elif first == 'Anonymous:':
                    mapping[3] = int(line.split()[1])
        if mapping:
            add(*mapping)
    except OSError:
        pass
    return parts


GC_HEAP = re.compile(r'\[GC<(0x[0-9a-f]+)>: ')
GC_KIND = re.compile(r'START \w+ \d+kb => (Full|Eden)Collection')
GC_AFTER = re.compile(r'=> (\d+)kb,')


def js_heap(log_path):
    """(KiB after the last full collection, most KiB after any) of the page's main heap (the one
    that collected most often), from JSC_logGC's lines; None without any. A collection logs its
    start on one line and its result on the same line or a later one."""
    kinds, afters = {}, {}
    with open(log_path, errors='replace') as f:
        for line in f:
            heap = GC_HEAP.match(line)
            if not heap:
                continue
            kind, after = GC_KIND.search(line), GC_AFTER.search(line)
            if kind:
                kinds.setdefault(heap[1], []).append(kind[1])
            done = afters.setdefault(heap[1], [])
            if after and len(done) < len(kinds.get(heap[1], [])):
                done.append((kinds[heap[1]][len(done)], int(after[1])))
    heaps = [done for done in afters.values() if done]
    if not heaps:
        return None
    heap = max(heaps, key=len)
    full = [kib for kind, kib in heap if kind == 'Full']
    return (full[-1] if full else None), max(kib for _, kib in heap)


def tree_total(shares):
    """The PSS in KiB of a whole tree, from tree_rollup."""
    return sum(values['Pss'] for values in shares.values())


def web_process(root):
    for pid in process_tree(root):
        if command_name(pid).startswith('WebKitWebProces'):
            return pid
    return None


def print_tree(side, shares):
    total = dict.fromkeys(FIELDS, 0)
    for name, values in sorted(shares.items(), key=lambda item: -item[1]['Pss']):
        print(f'  {side:4} {name:18} ' + ' '.join(f'{values[k] / 1024:9.1f}' for k in FIELDS), flush=True)
        for key in FIELDS:
            total[key] += values[key]
    print(f'  {side:4} {"(whole tree)":18} ' + ' '.join(f'{total[k] / 1024:9.1f}' for k in FIELDS), flush=True)
    return total


def measure(binary, pet, args, tools, desktop, extra_env):
    reference = tools[0]
    env = desktop.env()
    env.update(extra_env)
    pet_env = dict(extra_env, JSC_logGC='1') if args.js_heap else extra_env
    with Program(binary, skin=PETS[pet], desktop=desktop, pet=pet_record('idle'), env=pet_env,
                 clips=None if pet != 'clips' or has_clips(binary) else REPOSITORY_CLIPS) as program:
        run(env, 'xdotool', 'mousemove', *map(str, POINTER_AT))
        wait_for(lambda: pet_window(env), 60, 'the pet window')
        drawn = subprocess.Popen([reference, str(args.fps), CANVAS[pet], *map(str, REFERENCE_AT)], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            wait_for(lambda: find_windows(env, '--onlyvisible', '--name', '^Reference$'), 30,
                     'the reference window')
            time.sleep(args.settle)
            program.alive()
            shares = tree_rollup(program.process.pid), tree_rollup(drawn.pid)
            parts = anonymous_parts(web_process(program.process.pid)) if args.mappings else {}
            ref_parts = anonymous_parts(web_process(drawn.pid)) if args.mappings else {}
            heap = js_heap(program.log_path) if args.js_heap else None
        finally:
            os.killpg(drawn.pid, 15)
            drawn.wait(10)
    return shares, parts, ref_parts, heap


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('binary')
    parser.add_argument('--pets', default='clips,dog,jelly')
    parser.add_argument('--settle', type=float, default=60, help='seconds both windows run before the reading')
    parser.add_argument('--fps', type=float, default=REFERENCE_FPS, help='frames a second the reference draws')
    parser.add_argument('--env', action='append', default=[], metavar='KEY=VALUE')
    parser.add_argument('--mappings', type=int, default=0, metavar='N')
    parser.add_argument('--js-heap', action='store_true')
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    pets = args.pets.split(',')
    unknown = [pet for pet in pets if pet not in PETS]
    if unknown:
        sys.exit(f'unknown pet {unknown[0]}: choose from {", ".join(PETS)}')
    if any('=' not in item for item in args.env):
        sys.exit('--env takes KEY=VALUE')
    extra_env = dict(item.split('=', 1) for item in args.env)
    outer = rerun_in_private_session(__file__, *sys.argv[1:])
    if outer is not None:
        return outer
    with bench_stage(binary) as (tools, desktop, plain):
        if extra_env:
            print('environment: ' + ' '.join(f'{k}={v}' for k, v in extra_env.items()))
        print(f"  {'side':4} {'process':18} " + ' '.join(f'{k + " MiB":>9}' for k in ('PSS', 'anon', 'file', 'shmem')))
        for pet in pets:
            print(f'{pet}, awake and left alone {args.settle:g} s; reference at {args.fps:g} fps ({CANVAS[pet]})',
                  flush=True)
            try:
                (mine, theirs), parts, ref_parts, heap = measure(binary if pet == 'clips' else plain, pet, args, tools,
                                                           desktop, extra_env)
            except (AssertionError, RuntimeError) as error:
                print(f'  failed: {error}', flush=True)
                continue
            total = print_tree('pet', mine)
            ref_total = print_tree('ref', theirs)
            print(f'  ratio {total["Pss"] / max(ref_total["Pss"], 1):.2f}, load {load_average()}', flush=True)
            if args.js_heap:
                if heap is None:
                    print('  page JS heap: no collection logged')
                else:
                    last_full = 'no full collection yet' if heap[0] is None else f'{heap[0] / 1024:.1f} MiB'
                    print(f'  page JS heap after its last full collection: {last_full}; '
                          f'most after any: {heap[1] / 1024:.1f} MiB')
            for side, kinds in (('pet', parts), ('ref', ref_parts)):
                if kinds:
                    print(f'  {side} web process, anonymous memory by kind:')
                for kind, (kib, count) in sorted(kinds.items(), key=lambda item: -item[1][0])[:args.mappings]:
                    print(f'    {kib / 1024:8.1f} MiB in {count:4d}  {kind}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
