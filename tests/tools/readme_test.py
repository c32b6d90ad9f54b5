#!/usr/bin/env python3
"""README's publisher walkthrough, run as written: the shell blocks of its "Publishing updates"
section that call veltro-feed, in a scratch directory laid out like the repository (its sources
linked in, build/release/tools/veltro-feed being the tool under test), with the manifest example
of that section as manifest.txt. The program it builds then installs from nginx serving the
result with docs/nginx/nginx.conf.in, reached as its HTTP proxy since the URL's host is not real.

Usage: readme_test.py --repo REPO --feed VELTRO_FEED
"""

import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

from nginx_server import Nginx
from readme_blocks import fail, repo_and_args, run_blocks, section_blocks

SECTION = "## Publishing updates"


def main():
    repo, args = repo_and_args("--feed")

    blocks = section_blocks(os.path.join(repo, "README.md"), SECTION) or []
    commands = [body for kind, body in blocks if kind == "sh" and "veltro-feed" in body]
    manifests = [body for kind, body in blocks if kind == "text" and "name=" in body]
    if len(commands) < 2 or len(manifests) != 1:
        fail("README's publisher section lost its command or manifest blocks")
    names = re.findall(r"^name=(.*)$", manifests[0], re.M)
    if not names:
        fail("README's manifest example names no product")

    root = tempfile.mkdtemp(prefix="publish-readme-")
    try:
        for entry in os.listdir(repo):
            if entry not in ("build", ".git"):
                os.symlink(os.path.join(repo, entry), os.path.join(root, entry))
        os.makedirs(os.path.join(root, "build", "release", "tools"))
        os.symlink(os.path.abspath(args.feed),
                   os.path.join(root, "build", "release", "tools", "veltro-feed"))
        with open(os.path.join(root, "manifest.txt"), "w") as f:
            f.write(manifests[0])
        os.makedirs(os.path.join(root, "products"))
        rng = random.Random(7)
        content = {}
        for i, name in enumerate(names):
            content[name] = bytes(rng.getrandbits(8) for _ in range(1000 + 30000 * i))
            with open(os.path.join(root, "products", name), "wb") as f:
                f.write(content[name])

        run_blocks(commands, root)

        updater = os.path.join(root, "build", "publisher", "updater", "veltro-updater")
        game = os.path.join(root, "game")
        os.makedirs(game)
        with Nginx(os.path.join(repo, "docs", "nginx", "nginx.conf.in"),
                   os.path.join(root, "nginx"), os.path.join(root, "www")) as ngx:
            env = {k: v for k, v in os.environ.items()
                   if k.lower() not in ("http_proxy", "all_proxy", "no_proxy")}
            env["http_proxy"] = "http://127.0.0.1:%d" % ngx.port
            runs = []
            for switches in (["--install"], []):
                r = subprocess.run([updater, *switches], cwd=game, env=env,
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                   timeout=120)
                runs.append(r)
                if r.returncode != 0:
                    fail("updater %s: status %d\n%s" % (switches, r.returncode, r.stdout))
        for name in names:
            with open(os.path.join(game, name), "rb") as f:
                if f.read() != content[name]:
                    fail(name + " not installed with its content:\n" + runs[0].stdout)
            if "Installing" not in runs[0].stdout or name + " (" not in runs[0].stdout:
                fail("install run does not report " + name + ":\n" + runs[0].stdout)
        if runs[1].stdout.count("is up to date") != len(names):
            fail("second run not up to date:\n" + runs[1].stdout)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("README's publisher commands work as written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
