#!/usr/bin/env python3
"""Publishing while players download: each release is built into a folder of its own (the next one
in a hard-linked copy of the last, which the build must leave as it was), and scripts/publish-swap
switches the symbolic link that Debian's nginx serves (docs/nginx/nginx.conf.in, with a rate limit
so that a download takes seconds) from one to the other.

- The real updater installing while the link is switched: the product it is downloading comes
  whole from the old release, a product it asks for later comes from the new one and fails the
  old feed's checksum, so that every file it leaves is the old release's; its next run installs
  the new release whole.
- A client asking for update.txt without pause while the link is switched back and forth always
  gets one of the two feeds whole, never an error.
- The script's refusals: a folder without update.txt, a served path that is a directory, bad
  usage; none of them touches the link.

Usage: publish_swap_test.py --feed VELTRO_FEED --updater VELTRO_UPDATER_TEST --key PRIVATE.pem
                            --template docs/nginx/nginx.conf.in --script scripts/publish-swap
"""

import argparse
import http.client
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from nginx_server import Nginx
from checks import check, read, snapshot, summary, write

UPDATE_HOST = "updates.veltro.invalid"  # the test twin's update host; nginx is its HTTP proxy
RATE = 256 * 1024          # bytes per second nginx sends on one connection
BIG = 1536 * 1024          # the product being downloaded at the switch: about six seconds
START_WAIT = 30            # seconds for the updater to start writing the first download
RUN_TIMEOUT = 120          # seconds for one updater run
SWAPS = 100                # switches under the polling client
REQUEST_TIMEOUT = 10       # seconds for one request of that client


class SlowNginx(Nginx):
    """nginx with the tested configuration and a rate limit on every connection."""

    def render(self, *args):
        text = super().render(*args)
        limited = text.replace("sendfile on;", "sendfile on;\n    limit_rate %d;" % RATE, 1)
        if limited == text:
            raise RuntimeError("the nginx template has no 'sendfile on;' to add the limit after")
        return limited


def release_content(seed):
    rng = random.Random(seed)
    return {"big.dat": rng.randbytes(BIG), "small.dat": rng.randbytes(20000)}


class Publisher:
    def __init__(self, args, root):
        self.args, self.root = args, root
        self.releases = os.path.join(root, "releases")
        self.www = os.path.join(root, "www")
        self.link = os.path.join(self.www, "update")
        for d in (self.releases, self.www):
            os.makedirs(d)
        self.same = b"the same in both releases\n" * 100

    def build(self, release, content, serial):
        """Builds the products into releases/<release>; returns the folder."""
        products = os.path.join(self.root, "products-%s" % release)
        os.makedirs(products)
        files = dict(content, **{"same.dat": self.same})
        lines = []
        for name, data in files.items():
            write(os.path.join(products, name), data)
            lines += ["name=" + name, "description=Product " + name, "version=" + release, ""]
        manifest = os.path.join(self.root, "manifest-%s.txt" % release)
        write(manifest, "\n".join(lines).encode())
        out = os.path.join(self.releases, release)
        r = subprocess.run([self.args.feed, "build", "--key", self.args.key, "--manifest", manifest,
                            "--products", products, "--out", out, "--serial", str(serial),
                            "--quiet"], capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("veltro-feed build failed:\n" + r.stdout + r.stderr)
        return out

    def swap(self, release_dir, link=None):
        return subprocess.run([self.args.script, release_dir, link or self.link],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL)


def proxied_env(port):
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "all_proxy", "no_proxy", "https_proxy")}
    env["http_proxy"] = "http://127.0.0.1:%d" % port
    return env


def game_files(game):
    return {n: v for n, v in snapshot(game).items() if n.endswith(".dat")}


def refusals(pub, first):
    """Each refusal leaves the link as it was."""
    unfinished = os.path.join(pub.releases, "unfinished")
    os.makedirs(unfinished)
    write(os.path.join(unfinished, "big.dat.gz"), b"half a release")
    served_dir = os.path.join(pub.root, "served-dir")
    os.makedirs(served_dir)
    cases = [
        ("a folder without update.txt", [unfinished, pub.link], 1, "holds no update.txt"),
        ("a missing folder", [unfinished + ".missing", pub.link], 1, "is not a directory"),
        ("a served path that is a directory", [first, served_dir], 1,
         "is not a symbolic link"),
        ("one argument", [first], 2, "Usage: scripts/publish-swap RELEASE_DIR LINK"),
    ]
    for what, argv, status, message in cases:
        before = os.readlink(pub.link)
        r = subprocess.run([pub.args.script, *argv], capture_output=True, text=True)
        check(r.returncode == status and message in r.stderr,
              "refuses %s (status %d, %r)" % (what, status, message),
              "status %d\n%s%s" % (r.returncode, r.stdout, r.stderr))
        check(os.readlink(pub.link) == before and os.listdir(served_dir) == [],
              what + ": the link and the directory are left as they were")


def switch_during_download(pub, server, old, new, releases):
    """The updater installs from release 1; the link goes to release 2 while it downloads."""
    game = os.path.join(pub.root, "game")
    os.makedirs(game)
    env = proxied_env(server.port)
    cmd = [pub.args.updater, "--install"]
    with subprocess.Popen(cmd, cwd=game, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as proc:
        try:
            partial = os.path.join(game, "big.dat.tmp")
            deadline = time.monotonic() + START_WAIT
            while not (os.path.exists(partial) and os.path.getsize(partial) > 0):
                if time.monotonic() > deadline or proc.poll() is not None:
                    break
                time.sleep(0.02)
            check(proc.poll() is None and os.path.exists(partial),
                  "the first run is downloading big.dat when the link is switched")
            r = pub.swap(releases[1])
            check(r.returncode == 0, "publish-swap to release 2 succeeds", r.stdout + r.stderr)
            out, err = proc.communicate(timeout=RUN_TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    check(proc.returncode == 0, "the first run ends with status 0", out + err)
    files = game_files(game)
    # Every file is the product of the feed this run verified: release 1, or not there.
    check(files == {"big.dat": old["big.dat"], "same.dat": pub.same},
          "the first run leaves release 1's big.dat (downloaded across the switch) and same.dat, "
          "and no small.dat",
          "%s\n%s" % ({n: len(v) for n, v in files.items()}, out))
    check(out.count("Invalid checksum.") == 1 and "Failed to download small.dat." in out,
          "small.dat, asked for after the switch, fails release 1's checksum", out)
    check(not [n for n in os.listdir(game) if n.endswith(".tmp")],
          "no temporary file is left", os.listdir(game))

    r = subprocess.run(cmd, cwd=game, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, timeout=RUN_TIMEOUT)
    files = game_files(game)
    check(r.returncode == 0 and files == dict(new, **{"same.dat": pub.same}),
          "the next run installs release 2 whole", r.stdout + r.stderr)


def fetch_feed(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=REQUEST_TIMEOUT)
    try:
        conn.request("GET", "/update/update.txt", headers={"Host": UPDATE_HOST})
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


def swaps_under_requests(pub, server, releases):
    """Switches back and forth while a client asks for update.txt without pause."""
    feeds = [read(os.path.join(d, "update.txt")) for d in releases]
    stop = threading.Event()
    seen, wrong = [], []

    def poll():
        while not stop.is_set():
            try:
                status, body = fetch_feed(server.port)
            except (OSError, http.client.HTTPException) as e:
                wrong.append(repr(e))
                continue
            if status == 200 and body in feeds:
                seen.append(feeds.index(body))
            else:
                wrong.append("status %d, %d bytes" % (status, len(body)))

    client = threading.Thread(target=poll)
    client.start()
    failed_swaps = []
    try:
        for i in range(SWAPS):
            r = pub.swap(releases[i % 2])
            if r.returncode != 0:
                failed_swaps.append(r.stderr)
    finally:
        stop.set()
        client.join()
    check(not failed_swaps, "every switch succeeds", failed_swaps[:3])
    check(not wrong, "every request during the switches gets one of the two feeds whole",
          "%d of %d wrong, e.g. %s" % (len(wrong), len(wrong) + len(seen), wrong[:5]))
    check(0 in seen and 1 in seen, "the requests saw both releases",
          "%d requests" % len(seen))
    check(os.listdir(pub.www) == ["update"], "no temporary link is left beside the served one",
          os.listdir(pub.www))


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--feed", "--updater", "--key", "--template", "--script"):
        ap.add_argument(opt, required=True)
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="publish-swap-")
    try:
        pub = Publisher(args, root)
        old, new = release_content("release 1"), release_content("release 2")
        first = pub.build("1", old, 100)
        # The next release starts as a hard-linked copy of the last: cheap, keeps the .gz files
        # of unchanged products and the serial to count from. The build replaces files by
        # renaming new ones in, so the served release must not change.
        second = os.path.join(pub.releases, "2")
        subprocess.run(["cp", "-al", first, second], check=True)
        before = snapshot(first)
        pub.build("2", new, 101)
        check(snapshot(first) == before,
              "building into a hard-linked copy leaves the served release as it was")
        releases = [first, second]

        r = pub.swap(first)
        check(r.returncode == 0 and os.path.islink(pub.link)
              and os.readlink(pub.link) == "../releases/1",
              "the first publish-swap makes the served link, relative to its folder",
              r.stdout + r.stderr)
        check(r.stdout == "publish-swap: %s -> ../releases/1\n" % pub.link,
              "it says what the link now names", r.stdout)
        refusals(pub, first)

        with SlowNginx(args.template, os.path.join(root, "nginx"), pub.www) as server:
            switch_during_download(pub, server, old, new, releases)
            swaps_under_requests(pub, server, releases)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
