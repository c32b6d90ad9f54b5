#!/usr/bin/env python3
"""The modules form layers: a folder includes only from itself and the folders below it.

    layers_test.py --repo DIR

Reads every C++ source of the module folders and fails, naming the file and line, on an include
of a project header from a folder the table below does not allow. A cycle between folders would
need such an include, so none can form.
"""

import argparse
import os
import re
import sys

# Each folder and the folders it may include from, besides itself. A folder inside another one
# (tools/cli) is a layer of its own: its sources count as its own, not as the outer folder's.
LAYERS = {
    "bigint": set(),
    "feed": set(),
    "auth": {"bigint", "feed"},
    "updater": {"auth", "feed", "bigint"},
    "tools": {"feed", "auth", "bigint"},
    "tools/cli": {"tools", "feed", "auth", "bigint"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = (".cpp", ".h")


def layer_of(path):
    """The innermost layer folder that holds path (a relative path with '/'), or None."""
    folders = [f for f in LAYERS if path.startswith(f + "/")]
    return max(folders, key=len) if folders else None


def offences(repo):
    for folder, below in LAYERS.items():
        allowed = below | {folder}
        for root, dirs, files in os.walk(os.path.join(repo, folder)):
            rel = os.path.relpath(root, repo).replace(os.sep, "/")
            dirs[:] = [d for d in dirs if rel + "/" + d not in LAYERS]
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8") as f:
                    for no, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        target = layer_of(m.group(1)) if m else None
                        if target is not None and target not in allowed:
                            yield "%s:%d: %s includes from %s/" % (
                                os.path.relpath(path, repo), no, folder, target)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repo", required=True)
    opts = ap.parse_args()
    missing = [f for f in LAYERS if not os.path.isdir(os.path.join(opts.repo, f))]
    if missing:
        print("module folders missing: %s" % ", ".join(missing))
        return 1
    found = list(offences(opts.repo))
    for line in found:
        print(line)
    print("%d includes against the layers" % len(found))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
