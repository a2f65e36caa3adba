#!/usr/bin/env python3
"""Fails on any include that runs against the order of the folders.

The folders stand one above another, lowest first (LAYERS); a file may
include files of its own folder and of the folders below it, never above.
--graph prints which folder includes which (and how often) instead.
Tests and benchmarks stand above everything and are not read.

The media engine (the library zentaengine) is the part of src/scene that
src/scene/CMakeLists.txt lists in add_library(zentaengine ...): it stands as
its own layer below src/app, and includes no Qt widgets header either.
"""
import os
import re
import subprocess
import sys
from collections import Counter

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Lowest first. modules/include is what the libobs modules hand over to the
# application; the modules themselves see only it and src/platform.
ENGINE = "src/scene (engine)"
LAYERS = [
    "src/platform",
    "modules/include",
    "modules",
    "src/call",
    ENGINE,
    "updater",
    "src/app",
    "src/widgets",
    "src/scene",
    "src/tools",
    "src/livewindow",
    "src/program",
]

# Where an include that is not beside the including file is looked for, as
# the build's include folders give it.
ROOTS = ["src", "updater", "src/platform", "modules/include"]

SOURCE = re.compile(r"\.(c|cc|cpp|cxx|h|hh|hpp|hxx|in)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
QT_HEADER = re.compile(r"^Q[A-Z]\w*$|^Qt\w+(/|$)")


def qt_core_headers():
    """The names QtCore's headers answer to (QString, QObject...)."""
    include = subprocess.run(["pkg-config", "--variable=includedir", "Qt5Core"],
                             capture_output=True, text=True).stdout.strip()
    folder = os.path.join(include, "QtCore")
    if not os.path.isdir(folder):
        sys.exit("check-layers: QtCore's headers not found (pkg-config Qt5Core)")
    return set(os.listdir(folder))


def outside_qt_core(name, core):
    """Whether an include names a Qt header of a module other than QtCore
    (QWidget, QtWidgets, QPainter...), which the engine does not link."""
    if not QT_HEADER.match(name):
        return False
    if name.startswith("Qt"):
        return not (name == "QtCore" or name.startswith("QtCore/"))
    return name not in core


def engine_files():
    """The files of the engine library, as the build lists them."""
    with open(os.path.join(ROOT, "src/scene/CMakeLists.txt"), encoding="utf-8") as text:
        listing = re.search(r"add_library\(zentaengine\b([^)]*)\)", text.read())
    names = re.findall(r"[\w.+-]+\.(?:cpp|h)\b", re.sub(r"#[^\n]*", "", listing.group(1)))
    return {"src/scene/" + name for name in names}


def layer_of(path, engine=frozenset()):
    """The layer of a path relative to ROOT (the deepest that holds it)."""
    if path in engine:
        return ENGINE
    best = None
    for layer in LAYERS:
        if path == layer or path.startswith(layer + "/"):
            if best is None or len(layer) > len(best):
                best = layer
    return best


def resolve(including, name):
    """The file of this tree that an include names, or None (a library's)."""
    here = os.path.dirname(including)
    for base in [here] + ROOTS:
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(ROOT, candidate)):
            return candidate
    return None


def includes():
    """(including file, line, name, included file or None) for every include."""
    for top in ("src", "modules", "updater"):
        for folder, dirs, files in os.walk(os.path.join(ROOT, top)):
            dirs.sort()
            for file in sorted(files):
                if not SOURCE.search(file):
                    continue
                path = os.path.relpath(os.path.join(folder, file), ROOT)
                with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as text:
                    for number, line in enumerate(text, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        yield path, number, match.group(1), resolve(path, match.group(1))


def main():
    rank = {layer: n for n, layer in enumerate(LAYERS)}
    graph = Counter()
    wrong = []
    engine = engine_files()
    core = qt_core_headers()
    for path, number, name, target in includes():
        if path in engine and outside_qt_core(name, core):
            wrong.append(f"{path}:{number}: includes {name} (the engine links Qt's core only: no widgets)")
            continue
        if not target:
            continue
        source_layer, target_layer = layer_of(path, engine), layer_of(target, engine)
        if source_layer is None or target_layer is None:
            wrong.append(f"{path}:{number}: {target} (a folder outside the order)")
            continue
        if source_layer != target_layer:
            graph[(source_layer, target_layer)] += 1
        if rank[target_layer] > rank[source_layer]:
            wrong.append(f"{path}:{number}: includes {target} ({target_layer} stands above {source_layer})")
    if "--graph" in sys.argv[1:]:
        for (source, target), count in sorted(graph.items(), key=lambda item: (-rank[item[0][0]], -rank[item[0][1]])):
            mark = "  AGAINST THE ORDER" if rank[target] > rank[source] else ""
            print(f"{source} -> {target}: {count}{mark}")
        return 0
    for line in wrong:
        print(line, file=sys.stderr)
    if wrong:
        print(f"{len(wrong)} include(s) against the order: " + " < ".join(LAYERS), file=sys.stderr)
        return 1
    print("includes follow the order: " + " < ".join(LAYERS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
