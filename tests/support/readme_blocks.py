"""README sections (and other Markdown guides) as the tests that run their commands read them."""
import argparse
import os
import re
import subprocess
import sys

OUTPUT_TAIL = 3000  # characters of a failed block's output shown


def repo_and_args(*options):
    """The command line of a test that runs a guide's blocks: --repo REPO and each of `options`
    (such as "--tool"), all required. Gives REPO as an absolute path and the parsed arguments."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--repo", required=True)
    for option in options:
        ap.add_argument(option, required=True)
    args = ap.parse_args()
    return os.path.abspath(args.repo), args


def section_blocks(readme, heading):
    """The fenced blocks of the README section that starts with `heading`, as (kind, body) pairs;
    None when there is no such section."""
    with open(readme) as f:
        text = f.read()
    if heading not in text:
        return None
    start = text.index(heading)
    end = text.find("\n## ", start + len(heading))
    section = text[start:end if end >= 0 else len(text)]
    return re.findall(r"^```(\w+)\n(.*?)^```$", section, re.S | re.M)


def file_blocks(path):
    """Every fenced block of a Markdown file, as (kind, body) pairs in their order."""
    with open(path) as f:
        return re.findall(r"^```(\w+)\n(.*?)^```$", f.read(), re.S | re.M)


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def run_blocks(blocks, cwd, env=None, timeout=None):
    """Runs each shell block as written, in `cwd`, stopping with a failure at the first that does
    not exit 0."""
    for i, block in enumerate(blocks):
        r = subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=cwd, env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=timeout)
        if r.returncode != 0:
            fail("README block %d failed with status %d:\n%s\n%s%s"
                 % (i + 1, r.returncode, block, r.stdout[-OUTPUT_TAIL:], r.stderr[-OUTPUT_TAIL:]))
        print("ran README block %d" % (i + 1))
