#!/usr/bin/env python3
"""The Windows programs of a win32 build: each carries its application manifest (asInvoker,
Windows Vista to 11) and its version resource, read back from the .exe by our own reader and
cross-checked with llvm-readobj, has no link time stamp, and still runs under Wine.

Usage: test_win32_program.py --version X.Y.Z --wine scripts/win32-wine PROGRAM.exe...
"""
import argparse
import os
import re
import subprocess
import sys

from program_checks import check, check_windows_program, readobj_resource_types, summary

WINE_TIMEOUT = 300  # seconds for one program run, Wine's first start in a fresh prefix included
EXPECTED_TYPES = ["MANIFEST (ID 24)", "VERSIONINFO (ID 16)"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--version", required=True)
    ap.add_argument("--wine", required=True)
    ap.add_argument("programs", nargs="+")
    args = ap.parse_args()

    for exe in args.programs:
        name = os.path.basename(exe)
        resources = check_windows_program(exe, args.version, stripped=False)
        types = readobj_resource_types(exe)
        check(sorted(types) == EXPECTED_TYPES, name + ": llvm-readobj finds the same two types",
              types)
        check(len(resources) == 2, name + ": no other resource", sorted(map(str, resources)))

        # The usage path touches no network and no file: what is left to show is that Windows'
        # loader (here Wine's) takes the program with its resources.
        r = subprocess.run([args.wine, exe, "--help"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=WINE_TIMEOUT)
        out = r.stdout.decode("latin-1")
        # Wine hands the program its full Windows path as argument 0.
        usage = r"Usage: (\S*\\)?%s \[--help\] \[--verbose\] \[--install\]\r\n" % re.escape(name)
        check(r.returncode == 0 and re.fullmatch(usage, out) is not None,
              name + ": runs under Wine and prints its usage line",
              "status %d, stdout %r, stderr %r" % (r.returncode, out, r.stderr[-500:]))
    return summary()


if __name__ == "__main__":
    sys.exit(main())
