#!/usr/bin/env python3
"""Fails on any include that runs against the order of the folders.

The folders stand one above another, lowest first (LAYERS); a file may
include files of its own folder and of the folders below it, never above.
--graph prints which folder includes which (and how often) instead.
Tests and benchmarks stand above everything and are not read.
"""
import os
import re
import sys
from collections import Counter

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Lowest first. modules/include is what the libobs modules hand over to the
# application; the modules themselves see only it and src/platform.
LAYERS = [
    "src/platform",
    "modules/include",
    "modules",
    "src/call",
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


def layer_of(path):
    """The layer of a path relative to ROOT (the deepest that holds it)."""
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
    """(including file, included file) for every include within the tree."""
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
                        target = resolve(path, match.group(1))
                        if target:
                            yield path, number, target


def main():
    rank = {layer: n for n, layer in enumerate(LAYERS)}
    graph = Counter()
    wrong = []
    for path, number, target in includes():
        source_layer, target_layer = layer_of(path), layer_of(target)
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
