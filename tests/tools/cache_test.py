#!/usr/bin/env python3
"""The real updater through the caches that sit between players and the update server:
`veltro-feed build` publishes, Debian's nginx serves it with docs/nginx/nginx.conf.in, and either
Debian's squid stands in front of it as the players' caching forward proxy (http_proxy) or
Debian's varnish as the publisher's reverse cache (the origin that the program's URL names).

Two players install through the cache (the second one's files come out of the cache, revalidated
with the origin), the first finds everything up to date, then a new release with a higher serial
replaces a product under the same names: both players must see the new update.txt and get the new
product, never the cached old ones. Range requests on a .gz through the cache, before and after
it stored the file, must come back as a correct 206 or as the whole, untransformed file in a 200;
what each cache does is printed. Then chunked updates of a large product through the cache (varnish
run with two ways for several ranges): each patch kind taken while the cache holds only the old
.gz and once it holds the new one, each run's output exact and what reached the origin as the
cache's way with ranges makes it (WAYS).

The program's URL names a fixed loopback port, so the test runs in a network namespace of its own
(cache_servers.private_network), where that port is free.

Usage: cache_test.py --cache squid|varnish --feed VELTRO_FEED --updater VELTRO_UPDATER_LOOPBACK
                     --url PROGRAM_URL --key PRIVATE.pem --nginx docs/nginx/nginx.conf.in
                     --template tests/tools/squid.conf.in|varnish.vcl.in
                     --chunk-cuts E2E_CHUNK_CUTS
"""

import argparse
import hashlib
import http.client
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
from urllib.parse import urlsplit

from apache_server import readable_by_workers
from cache_servers import Squid, Varnish, private_network
from checks import check, read, summary
from nginx_server import Nginx
from chunked_updates import (PACK, PACK_DESCRIPTION, PATCHES, Chunks, OriginLog,
                             check_ranges_reached, check_whole_download, check_whole_reached,
                             product_lines, product_transfers, release, updated)
from nginx_test import PACK_SEED, Setup

RUN_TIMEOUT = 120          # seconds for one run of the updater
HTTP_TIMEOUT = 30          # seconds for one request of the range checks
# The first release has been on the server for a day, as a real one has: a cache that guesses a
# freshness from Last-Modified (squid takes a fifth of the file's age) would then keep it for hours.
RELEASE_AGE = 24 * 3600
STATE = "veltro-updater.state"
RANGED = "ostra.dat.gz"
# Range headers the checks send: one range, and several in one request as a client that fetches
# scattered chunks does.
RANGES = [("one range", [(1000, 50999)]),
          ("three ranges", [(0, 99), (30000, 39999), (100000, 100499)])]
# What a chunked update's range requests come to through each cache, by whether a request asks
# for several ranges and whether the cache holds the new .gz already: how the client takes the
# product ("ranges": assembled from the installed file and 206 replies; "whole": a 200 with the
# whole .gz, taken as the whole download) and what reaches the origin ("ranges": the ranges
# themselves; "whole": one fetch of the whole .gz, which the cache serves the ranges from;
# "none": no byte of the .gz, at most a revalidation). Squid passes range requests for a file
# it has not stored to the origin and answers several ranges of a stored one with the whole
# file; varnish serves one range from its store, and several either by the origin (piped, the
# tested VCL) or by the client, which asks one range a request after varnish's 416.
WAYS = {
    "squid": {(True, False): ("ranges", "ranges"), (True, True): ("whole", "none"),
              (False, False): ("ranges", "ranges"), (False, True): ("ranges", "none")},
    "pipe": {(True, False): ("ranges", "ranges"), (True, True): ("ranges", "ranges"),
             (False, False): ("ranges", "whole"), (False, True): ("ranges", "none")},
    "hash": {(True, False): ("ranges", "whole"), (True, True): ("ranges", "none"),
             (False, False): ("ranges", "whole"), (False, True): ("ranges", "none")},
}
# The ways each cache is run with: squid with its defaults; varnish with several ranges piped to
# the origin (the tested VCL) and with its own range handling.
CACHE_WAYS = {"squid": [("squid", "squid")],
              "varnish": [("varnish, several ranges piped to the origin", "pipe"),
                          ("varnish, its own range handling", "hash")]}


class Cache:
    """The cache under test and how the program reaches the origin through it."""

    def __init__(self, kind, args, scratch, several_ranges="pipe"):
        self.kind, self.args, self.scratch = kind, args, scratch
        self.several_ranges = several_ranges
        url = urlsplit(args.url)
        self.url_host, self.url_port, self.url_path = url.hostname, url.port or 80, url.path

    def origin(self, www):
        """nginx serving `www`: at the program's URL when squid is the proxy, anywhere when
        varnish takes that place."""
        nginx = Nginx(self.args.nginx, os.path.join(self.scratch, "nginx"), www)
        if self.kind == "squid":
            nginx.fixed_port = self.url_port
        return nginx

    def server(self, origin_port):
        """The cache, in front of the origin at `origin_port`."""
        if self.kind == "squid":
            return Squid(self.args.template, os.path.join(self.scratch, "squid"))
        return Varnish(self.args.template, os.path.join(self.scratch, "varnish"),
                       "127.0.0.1:%d" % origin_port, self.url_port, self.several_ranges)

    def env(self, cache_port):
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "all_proxy", "no_proxy", "https_proxy")}
        if self.kind == "squid":
            env["http_proxy"] = "http://127.0.0.1:%d" % cache_port
        return env

    def request(self, cache_port, path, headers):
        """A GET of `path` under the program's URL through the cache: (status, headers, body)."""
        conn = http.client.HTTPConnection("127.0.0.1", cache_port, timeout=HTTP_TIMEOUT)
        authority = "%s:%d" % (self.url_host, self.url_port)
        target = self.url_path + path
        if self.kind == "squid":
            target = "http://%s%s" % (authority, target)
        try:
            conn.request("GET", target, headers=dict(headers, Host=authority))
            resp = conn.getresponse()
            return resp.status, resp.msg, resp.read()
        finally:
            conn.close()


def run_updater(args, cache, cache_port, game, *switches):
    r = subprocess.run([args.updater, *switches], cwd=game, env=cache.env(cache_port),
                       stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=RUN_TIMEOUT)
    return r.returncode, r.stdout


def age(directory, seconds):
    then = time.time() - seconds
    for name in os.listdir(directory):
        os.utime(os.path.join(directory, name), (then, then))


def feed_serial(feed_dir):
    found = re.search(rb"^serial=(\d+)$", read(os.path.join(feed_dir, "update.txt")), re.M)
    return found.group(1).decode()


def feed_record(feed_dir):
    """The record a directory keeps after taking the feed of feed_dir: its serial, and the SHA-1
    of its signed body (all after the three header lines)."""
    feed = read(os.path.join(feed_dir, "update.txt"))
    body = feed.split(b"\n", 3)[3]
    return b"serial=%s\ndigest=%s\n" % (feed_serial(feed_dir).encode(),
                                        hashlib.sha1(body).hexdigest().encode())


def installs(s, game, out, what):
    for name in s.content:
        path = os.path.join(game, name)
        check(os.path.isfile(path) and read(path) == s.content[name],
              "%s: %s installed with its content" % (what, name), out)
    check("Invalid checksum." not in out and "Failed" not in out, what + ": no failure", out)
    check(not any(f.endswith(".tmp") for f in os.listdir(game)),
          what + ": no temporary file left")


def workflow(s, cache, cache_port, origin):
    """Two players install through the cache, the origin changes, both take the new release."""
    names = list(s.content)
    gz = {"/update/%s.gz" % n for n in names}
    feed = "/update/update.txt"
    origin.since_last()

    rc, out = run_updater(s.args, cache, cache_port, s.game, "--install")
    check(rc == 0, "first player: install run ends with status 0", out)
    installs(s, s.game, out, "first player")
    reached = origin.since_last()
    # A file the range checks brought into the cache already is revalidated (304), the rest
    # fetched.
    check(sorted(p for p, st in reached if st in (200, 304)) == sorted(gz | {feed}),
          "the first install reaches the origin for the feed and every product, once", reached)

    second = os.path.join(s.root, "game2")
    os.makedirs(second)
    rc, out = run_updater(s.args, cache, cache_port, second, "--install")
    check(rc == 0, "second player: install run ends with status 0", out)
    installs(s, second, out, "second player")
    reached = origin.since_last()
    # Stored and revalidated: every file is asked about and none sent again.
    check(sorted(reached) == sorted((p, 304) for p in gz | {feed}),
          "the second install takes every file from the cache after the origin's 304", reached)

    rc, out = run_updater(s.args, cache, cache_port, s.game)
    check(rc == 0 and "Updating" not in out and "Installing" not in out,
          "first player: the next run finds everything up to date", out)

    # Changed at its start, so that a stale copy of its .gz differs from the new one throughout.
    s.content["ostra.dat"] = b"release two\n" + s.content["ostra.dat"][:140000]
    s.versions["ostra.dat"] = "2.0"
    s.publish()
    serial = feed_serial(s.feed_dir)
    status, _, body = cache.request(cache_port, "update.txt", {"Accept-Encoding": "gzip"})
    check(status == 200 and body == read(os.path.join(s.feed_dir, "update.txt")),
          "once the origin changed, the cache serves the new update.txt", "status %d" % status)
    for what, game in (("first player", s.game), ("second player", second)):
        rc, out = run_updater(s.args, cache, cache_port, game)
        check(rc == 0, what + ": update run ends with status 0", out)
        check(out.count("Updating") == 1 and "Updating ostra.dat (Ostra data) to 2.0" in out,
              what + ": the new release's product is updated, the others are up to date", out)
        installs(s, game, out, what)
        check(read(os.path.join(game, STATE)) == feed_record(s.feed_dir),
              what + ": the directory took the new feed's serial and body", serial)


def byteranges(content_type, body):
    """The parts of a multipart/byteranges body: [(first, last, total, data)], or None."""
    found = re.search(r'boundary="?([^";]+)"?', content_type or "")
    if not found:
        return None
    delimiter = b"--" + found.group(1).encode()
    parts, at = [], body.find(delimiter)
    while at >= 0:
        at += len(delimiter)
        if body[at:at + 2] == b"--":
            return parts
        head_end = body.find(b"\r\n\r\n", at)
        if head_end < 0:
            return None
        head = body[at:head_end].decode("latin-1")
        span = re.search(r"(?im)^content-range:\s*bytes (\d+)-(\d+)/(\d+)\s*$", head)
        if not span:
            return None
        first, last, total = (int(g) for g in span.groups())
        start = head_end + 4
        parts.append((first, last, total, body[start:start + last - first + 1]))
        at = body.find(delimiter, start + last - first + 1)
    return None


def judge_range_reply(status, headers, body, ranges, whole):
    """How the reply to a request for `ranges` of the file `whole` came back, and whether it is
    right: a 206 with exactly the bytes asked for (one part, or several of multipart/byteranges
    that together cover the ranges), or a 200 with the whole file. Any reply must carry the
    file's own bytes with Content-Encoding: gzip (no cache may decode or recompress them)."""
    encoding = headers.get("Content-Encoding")
    if encoding != "gzip":
        return "status %d with Content-Encoding %r" % (status, encoding), False
    if status == 200:
        return "200 with the whole file", body == whole
    if status != 206:
        return "status %d" % status, False
    span = re.fullmatch(r"bytes (\d+)-(\d+)/(\d+)", headers.get("Content-Range") or "")
    if span:
        parts = [tuple(int(g) for g in span.groups()) + (body,)]
        kind = "206, one part"
    else:
        parts = byteranges(headers.get("Content-Type"), body)
        kind = "206, multipart/byteranges of %d parts" % len(parts or [])
        if parts is None:
            return "206 that is neither one range nor multipart/byteranges", False
    right = all(total == len(whole) and data == whole[first:last + 1]
                for first, last, total, data in parts)
    covered = all(any(f <= first and last <= la for f, la, _, _ in parts) for first, last in ranges)
    return kind, right and covered


def range_checks(s, cache, cache_port, when):
    whole = read(os.path.join(s.feed_dir, RANGED))
    for what, ranges in RANGES:
        value = "bytes=" + ",".join("%d-%d" % r for r in ranges)
        status, headers, body = cache.request(cache_port, RANGED,
                                              {"Accept-Encoding": "gzip", "Range": value})
        kind, right = judge_range_reply(status, headers, body, ranges, whole)
        print("%s, %s, %s of %s: %s" % (cache.kind, when, what, RANGED, kind))
        check(right, "%s, %s, %s: a correct 206 or the whole file in a 200"
              % (cache.kind, when, what), "%s; headers:\n%s" % (kind, headers))


def chunked_updates(args, root, what, way):
    """Chunked updates of the pack through the cache: two players install it, then for each
    patch kind a release (a day old, as the cache would see it), which the first
    player takes while the cache holds only the old .gz, a third installs whole (the cache then
    holds the new one) and the second takes from there; each run must print its exact lines,
    the new version's among them (update.txt is never stale), and leave the new content."""
    chunks = Chunks(args.chunk_cuts)
    rng = random.Random(PACK_SEED)
    s = Setup(args, root).only_pack()
    s.publish()
    age(s.feed_dir, RELEASE_AGE)
    cache = Cache(args.cache, args, root, way)
    players = [s.game, os.path.join(root, "game2")]
    os.makedirs(players[1])
    with cache.origin(s.www) as nginx, cache.server(nginx.port) as c:
        origin = OriginLog(nginx.scratch)

        def run(game, *switches):
            return subprocess.run([args.updater, *switches], cwd=game, env=cache.env(c.port),
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=RUN_TIMEOUT)

        def install(game, label):
            r = updated(s, run, game, label,
                        lambda n: product_lines("Installing %s of %s (%s)" % (
                            s.versions[PACK], PACK, PACK_DESCRIPTION), len(s.content[PACK]), n),
                        "--install")
            check_whole_download(r, s.gz_size(), label)

        def update(game, plan, label, way_there):
            client, reached = way_there
            heading = "Updating %s (%s) to %s" % (PACK, PACK_DESCRIPTION, s.versions[PACK])
            if client == "ranges":
                r = updated(s, run, game, label,
                            lambda n: product_lines(heading, len(s.content[PACK]), n,
                                                    plan.reused))
                if way == "hash" and plan.runs() > 1:
                    check_one_range_a_request(r, plan, label)
            else:
                # The chunks before the first missing one, copied from the installed file as the
                # new file grows in order, then the whole download.
                r = updated(s, run, game, label,
                            lambda n: product_lines(heading, plan.lead + len(s.content[PACK]),
                                                    n))
                check_whole_download(r, s.gz_size(), label, s.index_size())
            seen = origin.requests()
            if reached == "ranges":
                check_ranges_reached(seen, plan, s.gz_size(), label)
            elif reached == "whole":
                check_whole_reached(seen, s.gz_size(), label)
            else:
                check(all(st == 304 for p, st, _ in seen if p.endswith(".gz")),
                      label + ": no byte of the .gz reaches the origin", seen)

        for k, game in enumerate(players):
            install(game, "%s: player %d's first install" % (what, k + 1))
        for k, (name, patch) in enumerate(PATCHES, 1):
            old = release(s, patch, rng)
            # Each release's files at least a second younger than the last's, as real releases
            # are far apart: nginx's validators are the time in whole seconds and the size, and a
            # .gz changed in place keeps its size, so a cache would keep the old one.
            age(s.feed_dir, RELEASE_AGE - k)
            plan = chunks.plan(s.content[PACK], installed=old)
            several = plan.runs() > 1
            origin.requests()
            update(players[0], plan, "%s, %s, the .gz new to the cache" % (what, name),
                   WAYS[way][(several, False)])
            fresh = os.path.join(root, "game-" + s.versions[PACK])
            os.makedirs(fresh)
            install(fresh, "%s, %s: a new player's install" % (what, name))
            origin.requests()
            update(players[1], plan, "%s, %s, the new .gz stored" % (what, name),
                   WAYS[way][(several, True)])


def check_one_range_a_request(r, plan, label):
    """Varnish refused the request for several ranges (416); the client then asked one range a
    request, each answered with a 206."""
    gz = [t for t in product_transfers(r.stderr) if t.url.endswith(".gz")]
    check([t.status for t in gz] == [416] + [206] * plan.runs()
          and all("," not in t.range for t in gz[1:]),
          label + ": several ranges refused with 416, then one range a request", gz)


def main():
    private_network()
    ap = argparse.ArgumentParser()
    ap.add_argument("--cache", required=True, choices=("squid", "varnish"))
    for opt in ("--feed", "--updater", "--url", "--key", "--nginx", "--template", "--chunk-cuts"):
        ap.add_argument(opt, required=True)
    args = ap.parse_args()
    for opt in ("feed", "updater", "key", "nginx", "template", "chunk_cuts"):
        setattr(args, opt, os.path.abspath(getattr(args, opt)))

    root = tempfile.mkdtemp(prefix="publish-%s-" % args.cache)
    try:
        # squid and varnish drop to users of their own, which must reach their scratch directories.
        readable_by_workers(root)
        s = Setup(args, root)
        s.publish()
        age(s.feed_dir, RELEASE_AGE)
        cache = Cache(args.cache, args, root)
        with cache.origin(s.www) as nginx, cache.server(nginx.port) as c:
            origin = OriginLog(nginx.scratch)
            range_checks(s, cache, c.port, "not stored yet")
            workflow(s, cache, c.port, origin)
            range_checks(s, cache, c.port, "stored")
        for what, way in CACHE_WAYS[args.cache]:
            chunked_updates(args, os.path.join(root, "chunked-" + way), what, way)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
