#!/usr/bin/env python3
"""The C++ sources are formatted as the root .clang-format says.

    format_test.py --repo DIR --clang-format PATH

Runs `clang-format --dry-run --Werror` on every .cpp and .h of the tree (hidden folders and build
trees excepted), which names each line that formatting would change. Without clang-format (PATH
empty or not found by CMake) the test is skipped, saying so.
"""

import argparse
import os
import subprocess
import sys

SOURCES = (".cpp", ".h")
SKIPPED = 77  # ctest reports the test as skipped
BATCH = 64  # files per clang-format run


def sources(repo):
    for root, dirs, files in os.walk(repo):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "build"
                         and not os.path.exists(os.path.join(root, d, "CMakeCache.txt")))
        for name in sorted(files):
            if name.endswith(SOURCES):
                yield os.path.relpath(os.path.join(root, name), repo)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repo", required=True)
    ap.add_argument("--clang-format", default="")
    opts = ap.parse_args()
    tool = opts.clang_format
    if not tool or tool.endswith("-NOTFOUND") or not os.path.exists(tool):
        print("skipped: clang-format not found (scripts/deps base installs it; then configure "
              "again)")
        return SKIPPED
    files = list(sources(opts.repo))
    if not files:
        print("no C++ sources under %s" % opts.repo)
        return 1
    failed = 0
    for i in range(0, len(files), BATCH):
        r = subprocess.run([tool, "--dry-run", "--Werror", *files[i:i + BATCH]], cwd=opts.repo,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if r.returncode != 0:
            failed += 1
            print(r.stdout + r.stderr, end="")
    version = subprocess.run([tool, "--version"], capture_output=True, text=True).stdout.strip()
    print("%d files checked with %s: %s" % (len(files), version,
                                             "not as .clang-format says" if failed else "clean"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
