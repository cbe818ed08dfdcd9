#!/usr/bin/env python3
"""Checks that no C++ file includes a folder above its own layer.

The program's folders are layers, lowest first (see LAYERS). A file may
include headers of its own folder and of the folders below it, never of one
above: so the engine cannot reach up into the manager, nor the manager into
the API server. Tests are not checked. Exits 1 and lists every offending
include when there is one.

    scripts/check-layers.py [ROOT]
"""
import os
import re
import sys

# Lowest first. The extension's packaging sits below the API server that
# serves it; cmd/vtl wires everything together.
LAYERS = [
    "internal/base",
    "internal/plat",
    "internal/model",
    "internal/net",
    "internal/source",
    "internal/engine",
    "internal/tools",
    "internal/hls",
    "internal/ytdlp",
    "internal/torrent",
    "internal/manager",
    "extension",
    "internal/api",
    "cmd",
]
SOURCES = (".cpp", ".hpp", ".h", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of(path):
    """The index of the layer a repository path belongs to, or None."""
    best = None
    for i, folder in enumerate(LAYERS):
        if path == folder or path.startswith(folder + "/"):
            # The longest matching folder wins (none nests today).
            if best is None or len(folder) > len(LAYERS[best]):
                best = i
    return best


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems = []
    unplaced = []
    for top in ("internal", "cmd", "extension"):
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.relpath(os.path.join(folder, name), root)
                own = layer_of(path)
                if own is None:
                    unplaced.append(path)
                    continue
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    for n, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = layer_of(m.group(1))
                        if target is not None and target > own:
                            problems.append(f"{path}:{n}: includes {m.group(1)} ({LAYERS[target]} is above {LAYERS[own]})")
    for p in unplaced:
        problems.append(f"{p}: in no layer folder")
    if problems:
        print("layer check failed:", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        return 1
    print(f"layer check: every include stays within its layer or below ({' -> '.join(LAYERS)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
