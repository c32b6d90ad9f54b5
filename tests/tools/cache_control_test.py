#!/usr/bin/env python3
"""Both tested server configurations tell caches what they may do with the update directory:
update.txt and every <name>.gz go out with "Cache-Control: no-cache, no-transform" (revalidated
before each use, since their URLs stay the same from release to release and a cached old product
would fail every update's checksum; never transformed, since the signature covers the feed's
bytes and the updater takes byte ranges of a .gz as they are), and the chunk indexes
(<digest>.idx, never changed under their names) with "public, max-age=31536000, immutable,
no-transform". A range request on a .gz is answered with exactly its bytes, gzip-encoded as the
whole file is, under the same header.

Usage: cache_control_test.py --feed VELTRO_FEED --key PRIVATE.pem
                             --nginx docs/nginx/nginx.conf.in --apache docs/apache/apache2.conf.in
"""

import argparse
import http.client
import os
import shutil
import subprocess
import sys
import tempfile

from apache_server import Apache, readable_by_workers
from checks import check, read, summary, write
from nginx_server import Nginx

HOST = "updates.veltro.invalid"
REVALIDATED = "no-cache, no-transform"
IMMUTABLE = "public, max-age=31536000, immutable, no-transform"
RANGED = "ostra.dat.gz"


def header_kinds(feed_dir):
    """Each file the updater fetches (the feed, the products, their indexes) and the
    Cache-Control it must be served with."""
    names = sorted(os.listdir(feed_dir))
    return [(n, IMMUTABLE if n.endswith(".idx") else REVALIDATED) for n in names
            if n == "update.txt" or n.endswith((".gz", ".idx"))]


def request(port, method, path, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, path, headers=dict(headers or {}, Host=HOST,
                                                **{"Accept-Encoding": "gzip"}))
        resp = conn.getresponse()
        return resp.status, resp.msg, resp.read()
    finally:
        conn.close()


def served_with_cache_headers(name, port, feed_dir, path="/update/"):
    """The server at `port` sends every file of feed_dir (served at `path`) with its
    Cache-Control, to a GET and to a HEAD (what a cache revalidating with the origin sees), and
    one range of a .gz as its bytes, gzip-encoded, with the same header."""
    for file_name, expected in header_kinds(feed_dir):
        for method in ("GET", "HEAD"):
            status, headers, _ = request(port, method, path + file_name)
            value = headers.get("Cache-Control")
            check(status == 200 and value == expected,
                  "%s sends %s to a %s with Cache-Control: %s" % (name, file_name, method,
                                                                  expected),
                  "status %d, %r" % (status, value))
    whole = read(os.path.join(feed_dir, RANGED))
    first, last = 2, len(whole) // 2
    status, headers, body = request(port, "GET", path + RANGED,
                                    {"Range": "bytes=%d-%d" % (first, last)})
    check(status == 206 and headers.get("Content-Encoding") == "gzip"
          and headers.get("Content-Range") == "bytes %d-%d/%d" % (first, last, len(whole))
          and headers.get("Cache-Control") == REVALIDATED and body == whole[first:last + 1],
          "%s sends a range of %s as its own bytes, untransformed" % (name, RANGED),
          "status %d, headers:\n%s" % (status, headers))


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--feed", "--key", "--nginx", "--apache"):
        ap.add_argument(opt, required=True)
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="publish-cache-")
    try:
        readable_by_workers(root)
        products, www = os.path.join(root, "products"), os.path.join(root, "www")
        os.makedirs(products)
        # Large enough for an index (262144 bytes or more); readme.txt is not.
        write(os.path.join(products, "ostra.dat"), b"\x00\x01data" * 50000)
        write(os.path.join(products, "readme.txt"), b"Ostra\n" * 100)
        manifest = os.path.join(root, "manifest.txt")
        write(manifest, b"name=ostra.dat\nversion=1\n\nname=readme.txt\nversion=1\n")
        feed_dir = os.path.join(www, "update")
        subprocess.run([os.path.abspath(args.feed), "build", "--key", os.path.abspath(args.key),
                        "--manifest", manifest, "--products", products, "--out", feed_dir],
                       check=True, capture_output=True)
        indexes = [n for n in os.listdir(feed_dir) if n.endswith(".idx")]
        check(len(indexes) == 1, "the build wrote an index for the large product alone",
              str(indexes))
        servers = [("nginx", Nginx, args.nginx), ("apache", Apache, args.apache)]
        for name, server_class, template in servers:
            with server_class(os.path.abspath(template), os.path.join(root, name), www) as srv:
                served_with_cache_headers(name, srv.port, feed_dir)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
