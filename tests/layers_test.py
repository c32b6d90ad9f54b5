#!/usr/bin/env python3
"""The modules form layers: a folder includes only from itself and the folders its row allows.

    layers_test.py --repo DIR
    layers_test.py --self-test

The self-test runs the check on small trees of its own (SELF_TEST): folders nested in others,
a bottom-layer folder added, includes against the table.

Reads every C++ source of the module folders and fails, naming the file and line, on an include
of a project header (a quoted include whose first part is a folder of the tree) from a folder
the table below does not allow, a folder without a row included. A cycle between folders would
need such an include, so none can form. Within the tree no file takes part in an include circle
either: a source and its header (a.cpp, a.h) count as one unit, and a unit that includes,
through others, the header of a unit that includes its own fails, the circle named.
"""

import argparse
import os
import re
import sys
import tempfile

# Each module folder and the folders it may include from, besides itself: the graph as it is,
# not merely one that has no cycle, so that a new edge is a decision made here. The publisher
# (tools) reads and writes the feed format and signs and checks on OpenSSL; of the client's crypto
# (auth) it calls the Ed25519 key check alone, so that the build refuses exactly the keys the
# client could never verify with. The client (updater) reaches the integers only through auth. The chunker (chunk)
# names itself as a chunk index names a chunker (feed/chunk_index.h).
#
# To add a module, add its row (the folders it includes from) and add it to the rows of the
# folders that include from it. A folder inside another one (tools/cli in tools) gets a row of
# its own: its files are then that module's, not the outer folder's, and an include names the
# innermost folder with a row that it lies in, so the outer folder may not include from the
# inner one unless its row says so. Folders that are not modules (tests, fuzz, bench) are not
# checked; any other folder with C++ sources needs a row.
LAYERS = {
    "bigint": set(),
    "feed": set(),
    "chunk": {"feed"},
    "auth": {"bigint", "feed"},
    "updater": {"auth", "feed", "chunk"},
    "tools": {"feed", "chunk", "auth"},
    "tools/cli": {"tools"},
}
NOT_MODULES = {"tests", "fuzz", "bench", "build"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = (".cpp", ".h")


def module_of(path, layers):
    """The innermost folder with a row in `layers` that `path` (relative to the tree, with /)
    lies in; None if there is none."""
    best = None
    for folder in layers:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def sources(repo, top):
    for root, dirs, files in os.walk(os.path.join(repo, top)):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCES):
                yield os.path.relpath(os.path.join(root, name), repo).replace(os.sep, "/")


def top_folders(repo):
    """The folders of the tree whose sources are checked: all but those that are not modules
    and build trees."""
    for d in sorted(os.listdir(repo)):
        path = os.path.join(repo, d)
        if (os.path.isdir(path) and not d.startswith(".") and d not in NOT_MODULES
                and not os.path.exists(os.path.join(path, "CMakeCache.txt"))):
            yield d


def offences(repo, layers):
    for top in top_folders(repo):
        for rel in sources(repo, top):
            folder = module_of(rel, layers)
            if folder is None:
                yield "%s: %s/ has no row in the layers table" % (rel, top)
                continue
            allowed = layers[folder] | {folder}
            with open(os.path.join(repo, rel), encoding="utf-8") as f:
                for no, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or "/" not in m.group(1):
                        continue
                    target = m.group(1)
                    if not os.path.isdir(os.path.join(repo, target.split("/")[0])):
                        continue  # not a header of this tree
                    used = module_of(target, layers)
                    if used not in allowed:
                        yield "%s:%d: %s includes from %s/" % (
                            rel, no, folder, used or target.rsplit("/", 1)[0])


def unit_includes(repo):
    """{unit: units it includes}, a unit being a source's path without its extension; a quoted
    include names a header of the tree from the tree's top when its first part is a top folder,
    else from the including file's folder."""
    tops = set(top_folders(repo))
    edges = {}
    for top in sorted(tops):
        for rel in sources(repo, top):
            unit = os.path.splitext(rel)[0]
            with open(os.path.join(repo, rel), encoding="utf-8") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    if target.split("/")[0] not in tops or "/" not in target:
                        target = os.path.normpath(os.path.join(os.path.dirname(rel), target))
                    target = target.replace(os.sep, "/")
                    if not os.path.isfile(os.path.join(repo, target)):
                        continue
                    used = os.path.splitext(target)[0]
                    if used != unit:
                        edges.setdefault(unit, set()).add(used)
    return edges


def circles(repo):
    """Each include circle between units that a depth-first walk meets, as "a -> b -> a"."""
    edges = unit_includes(repo)
    state = {}  # 1: on the walk's path, 2: done
    path = []

    def walk(unit):
        state[unit] = 1
        path.append(unit)
        for used in sorted(edges.get(unit, ())):
            if state.get(used) == 1:
                yield " -> ".join(path[path.index(used):] + [used])
            elif used not in state:
                yield from walk(used)
        path.pop()
        state[unit] = 2

    for unit in sorted(edges):
        if unit not in state:
            yield from walk(unit)


# (what, files of the tree as {path: included paths}, circles expected).
CIRCLE_TEST = [
    ("a source and its header are one unit", {"updater/a.cpp": ["a.h"], "updater/a.h": [],
                                             "updater/b.cpp": ["a.h"]}, []),
    ("two units include each other's header",
     {"updater/a.cpp": ["a.h", "b.h"], "updater/a.h": [], "updater/b.cpp": ["b.h"],
      "updater/b.h": ["a.h"]}, ["updater/a -> updater/b -> updater/a"]),
    ("a circle through a folder inside another, named from the top and from beside",
     {"updater/d.cpp": ["r/x.h"], "updater/d.h": [], "updater/r/x.cpp": ["updater/d.h"],
      "updater/r/x.h": []}, ["updater/d -> updater/r/x -> updater/d"]),
    ("a chain without a circle", {"updater/a.cpp": ["b.h"], "updater/b.h": ["c.h"],
                                  "updater/c.h": []}, []),
]


# (what, table, files of the tree as {path: included paths}, offences expected as "file:line").
# The table rows are LAYERS with the given changes.
CLI = {"tools/cli": {"tools", "feed"}}
CHUNK = {"chunk": set(), "feed": {"chunk"}, "tools": {"feed", "chunk"}}
NO_AUTH = {"tools": {"feed", "chunk"}}
SELF_TEST = [
    ("the tree as it is", {}, {"tools/a.cpp": ["feed/feed.h", "tools/b.h"],
                               "updater/u.cpp": ["auth/verify.h", "feed/feed.h"]}, []),
    ("the publisher uses the client's crypto where its row lacks it", NO_AUTH,
     {"tools/a.cpp": ["feed/feed.h", "auth/sha1.h"]}, ["tools/a.cpp:2"]),
    ("the publisher uses the integers", {}, {"tools/a.cpp": ["bigint/bigint.h"]},
     ["tools/a.cpp:1"]),
    ("the client uses the integers directly", {}, {"updater/u.cpp": ["bigint/bigint.h"]},
     ["updater/u.cpp:1"]),
    ("a folder below includes from one above", {}, {"feed/f.cpp": ["updater/run.h"]},
     ["feed/f.cpp:1"]),
    ("a header of no folder of the tree is not checked", {}, {"feed/f.cpp": ["curl/curl.h"]}, []),
    ("a folder inside tools without a row is part of tools", {},
     {"tools/x/c.cpp": ["tools/a.h"], "tools/a.cpp": ["tools/x/c.h"]}, []),
    ("tools/cli over tools", CLI, {"tools/cli/c.cpp": ["tools/a.h", "tools/cli/o.h", "feed/f.h"],
                                   "tools/a.cpp": ["feed/feed.h"]}, []),
    ("tools includes from tools/cli", CLI, {"tools/a.cpp": ["feed/f.h", "tools/cli/o.h"]},
     ["tools/a.cpp:2"]),
    ("tools/cli uses the client's crypto", CLI, {"tools/cli/c.cpp": ["auth/sha1.h"]},
     ["tools/cli/c.cpp:1"]),
    ("a bottom layer chunk/", CHUNK, {"chunk/c.cpp": ["chunk/c.h"], "feed/f.cpp": ["chunk/c.h"],
                                      "tools/a.cpp": ["chunk/c.h"]}, []),
    ("chunk/ includes from above", CHUNK, {"chunk/c.cpp": ["feed/feed.h"]}, ["chunk/c.cpp:1"]),
    ("chunk/ included by a folder whose row lacks it", CHUNK,
     {"chunk/c.h": [], "auth/a.cpp": ["chunk/c.h"]}, ["auth/a.cpp:1"]),
    ("a new folder without a row", {}, {"delta/d.cpp": []}, ["delta/d.cpp"]),
    ("a new folder without a row, included", {}, {"delta/d.h": [], "feed/f.cpp": ["delta/d.h"]},
     ["delta/d.h", "feed/f.cpp:1"]),
    ("folders that are not modules", {}, {"tests/t.cpp": ["updater/run.h", "tools/a.h"],
                                          "fuzz/z.cpp": ["auth/sha1.h"]}, []),
]


def write_tree(repo, files):
    for path, includes in files.items():
        os.makedirs(os.path.join(repo, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(repo, path), "w") as f:
            f.writelines('#include "%s"\n' % inc for inc in includes)


def self_test():
    failed = 0
    for what, files, expected in CIRCLE_TEST:
        with tempfile.TemporaryDirectory(prefix="veltro-layers-") as repo:
            write_tree(repo, files)
            found = list(circles(repo))
        if found != expected:
            failed += 1
            print("FAIL %s: circles %s, expected %s" % (what, found, expected))
        else:
            print("PASS %s" % what)
    for what, changes, files, expected in SELF_TEST:
        with tempfile.TemporaryDirectory(prefix="veltro-layers-") as repo:
            write_tree(repo, files)
            for path in {inc for incs in files.values() for inc in incs}:
                if path.split("/")[0] != "curl":  # the one header from outside the tree
                    os.makedirs(os.path.join(repo, os.path.dirname(path)), exist_ok=True)
            found = [line.split(": ")[0] for line in offences(repo, dict(LAYERS, **changes))]
        if sorted(found) != sorted(expected):
            failed += 1
            print("FAIL %s: offences %s, expected %s" % (what, found, expected))
        else:
            print("PASS %s" % what)
    return 1 if failed else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repo")
    ap.add_argument("--self-test", action="store_true")
    opts = ap.parse_args()
    if opts.self_test:
        return self_test()
    if not opts.repo:
        ap.error("--repo is required")
    missing = [f for f in LAYERS if not os.path.isdir(os.path.join(opts.repo, f))]
    if missing:
        print("module folders missing: %s" % ", ".join(missing))
        return 1
    found = list(offences(opts.repo, LAYERS))
    for line in found:
        print(line)
    print("%d includes against the layers" % len(found))
    circled = list(circles(opts.repo))
    for line in circled:
        print("include circle: %s" % line)
    print("%d include circles" % len(circled))
    return 1 if found or circled else 0


if __name__ == "__main__":
    sys.exit(main())
