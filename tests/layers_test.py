#!/usr/bin/python3
"""The layers check: every file under src/ includes only headers of its own library or of a library
its own reaches through the arrows between our libraries (target_link_libraries in CMakeLists.txt,
which the build writes into layers.txt); the arrows form no cycle and each library includes a
header of every library it links; only src/platform/linux includes GTK, WebKit, X11, AppIndicator or libsecret.

    layers_test.py BUILD/layers.txt SOURCE_DIR    checks the tree, and checks that the check
                                                  catches what it should on small trees of its own
"""

import os
import re
import sys
import tempfile
import unittest

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# The desktop's toolkits: GTK with GDK, WebKitGTK with its JavaScriptCore, Xlib, AppIndicator and
# libsecret. GLib alone is allowed elsewhere (start at login reads its desktop entry with it).
TOOLKIT_HEADERS = ("gtk/", "gdk/", "gdkx.h", "webkit2/", "jsc/", "X11/", "libayatana-appindicator/",
                   "libsecret/")
TOOLKIT_FOLDER = "platform/linux"


def read_layers(layers_file, source_dir):
    """{library: (set of source folders relative to src/, set of libraries it links)}"""
    source_dir = os.path.abspath(source_dir)
    src = os.path.join(source_dir, "src")
    rows = {}
    with open(layers_file, encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            name, sources, links = line.rstrip("\n").split("\t")
            folders = set()
            for source in filter(None, sources.split(";")):
                path = os.path.normpath(os.path.join(source_dir, source))
                if os.path.commonpath([path, src]) == src:
                    folders.add(os.path.relpath(os.path.dirname(path), src))
            rows[name] = (folders, set(filter(None, links.split(";"))))
    libraries = set(rows)
    return {name: (folders, links & libraries) for name, (folders, links) in rows.items()}


def find_cycle(arrows):
    """One cycle as a list of libraries, or None."""
    state = {}

    def visit(node, path):
        state[node] = "open"
        for target in sorted(arrows[node]):
            if state.get(target) == "open":
                return path[path.index(target):] + [target]
            if target not in state:
                found = visit(target, path + [target])
                if found:
                    return found
        state[node] = "done"
        return None

    for node in sorted(arrows):
        if node not in state:
            found = visit(node, [node])
            if found:
                return found
    return None


def reach(arrows, start):
    seen, todo = set(), [start]
    while todo:
        for target in arrows[todo.pop()]:
            if target not in seen:
                seen.add(target)
                todo.append(target)
    return seen


def check(layers_file, source_dir):
    """The faults found, one readable line each."""
    layers = read_layers(layers_file, source_dir)
    faults = []
    owner = {}
    for name, (folders, _) in sorted(layers.items()):
        for folder in folders:
            if folder in owner:
                faults.append(f"src/{folder} holds sources of both {owner[folder]} and {name}")
            owner.setdefault(folder, name)
    arrows = {name: links for name, (_, links) in layers.items()}
    cycle = find_cycle(arrows)
    if cycle:
        faults.append("the arrows form a cycle: " + " -> ".join(cycle))
        return faults
    reachable = {name: reach(arrows, name) for name in arrows}

    used = {name: set() for name in arrows}
    src = os.path.join(source_dir, "src")
    for folder, _, names in sorted(os.walk(src)):
        relative = os.path.relpath(folder, src)
        for file_name in sorted(names):
            if not file_name.endswith((".h", ".cpp")):
                continue
            path = "src/" + ("" if relative == "." else relative + "/") + file_name
            library = owner.get(relative)
            if library is None:
                faults.append(f"{path} belongs to no library")
                continue
            with open(os.path.join(folder, file_name), encoding="utf-8") as f:
                lines = f.readlines()
            for number, line in enumerate(lines, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                kind, header = match.groups()
                if kind == "<":
                    in_toolkit = relative == TOOLKIT_FOLDER or relative.startswith(TOOLKIT_FOLDER + "/")
                    if header.startswith(TOOLKIT_HEADERS) and not in_toolkit:
                        faults.append(f"{path}:{number} includes <{header}>, which only "
                                      f"src/{TOOLKIT_FOLDER} may")
                    continue
                target = owner.get(os.path.dirname(header))
                if target is None or target == library:
                    continue
                if target not in reachable[library]:
                    faults.append(f"{path}:{number} includes {header} of {target}, which {library} "
                                  "does not reach")
                used[library].add(target)

    for name in sorted(arrows):
        for target in sorted(arrows[name] - used[name]):
            faults.append(f"{name} links {target} but includes none of its headers")
    return faults


def fixture_faults(libraries, files):
    """The faults of a small tree: src/<folder>/<file> with the given text, and its layers file."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, "src", path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        layers = os.path.join(root, "layers.txt")
        with open(layers, "w", encoding="utf-8") as f:
            for name, (folder, links) in libraries.items():
                f.write(f"{name}\tsrc/{folder}/a.cpp\t{';'.join(links)}\n")
        return check(layers, root)


# support <- petcore <- brain, and shell beside brain on petcore.
LIBRARIES = {
    "qm_support": ("support", ["Threads::Threads"]),
    "qm_petcore": ("petcore", ["qm_support"]),
    "qm_brain": ("brain", ["qm_petcore"]),
    "qm_shell": ("shell", ["qm_petcore"]),
}
SOUND = {
    "support/a.cpp": '#include "support/a.h"\n#include <vector>\n',
    "support/a.h": "#pragma once\n",
    "petcore/a.cpp": '#include "support/a.h"\n',
    "brain/a.cpp": '#include "petcore/a.h"\n#include "support/a.h"\n#include <glib.h>\n',
    "shell/a.cpp": '#  include "petcore/a.h"\n',
}


class LayersCheck(unittest.TestCase):
    def test_the_source_tree_keeps_its_layers(self):
        faults = check(sys.argv[1], sys.argv[2])
        self.assertEqual(faults, [], "\n" + "\n".join(faults))

    def test_a_sound_small_tree_passes(self):
        self.assertEqual(fixture_faults(LIBRARIES, SOUND), [])

    def test_each_fault_is_found_and_named(self):
        cases = [
            ("an include upwards", {}, {"petcore/b.h": '#pragma once\n#include "brain/x.h"\n'},
             ["src/petcore/b.h:2 includes brain/x.h of qm_brain, which qm_petcore does not reach"]),
            ("an include sideways", {}, {"shell/b.cpp": '#include "brain/brain_state.h"\n'},
             ["src/shell/b.cpp:1 includes brain/brain_state.h of qm_brain, which qm_shell does not reach"]),
            ("a cycle", {"qm_petcore": ("petcore", ["qm_support", "qm_brain"])}, {},
             ["the arrows form a cycle: qm_brain -> qm_petcore -> qm_brain"]),
            ("an arrow nothing uses", {"qm_shell": ("shell", ["qm_petcore", "qm_brain"])}, {},
             ["qm_shell links qm_brain but includes none of its headers"]),
            ("GTK outside the platform", {}, {"shell/b.cpp": "#include <gtk/gtk.h>\n"},
             ["src/shell/b.cpp:1 includes <gtk/gtk.h>, which only src/platform/linux may"]),
            ("a file of no library", {}, {"tools/b.h": "#pragma once\n"},
             ["src/tools/b.h belongs to no library"]),
        ]
        for what, libraries, files, expected in cases:
            with self.subTest(what):
                faults = fixture_faults({**LIBRARIES, **libraries}, {**SOUND, **files})
                self.assertEqual(faults, expected)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    unittest.main(argv=sys.argv[:1], verbosity=2)
