#!/usr/bin/env python3
"""Both tested server configurations tell caches to revalidate the update directory: update.txt
and every <name>.gz go out with "Cache-Control: no-cache", since their URLs stay the same from
release to release and a cached old product would fail every update's checksum; the chunk
indexes (<digest>.idx, never changed under their names) are served too, with the same header.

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
from checks import check, summary, write
from nginx_server import Nginx

HOST = "updates.veltro.invalid"
# Each kind of file the updater fetches: the feed, a product, a product that is text itself.
PATHS = ["/update/update.txt", "/update/ostra.dat.gz", "/update/readme.txt.gz"]


def head_and_get(port, path):
    """Cache-Control of a GET and of a HEAD (what a cache revalidating with the origin sees)."""
    seen = []
    for method in ("GET", "HEAD"):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            conn.request(method, path, headers={"Host": HOST, "Accept-Encoding": "gzip"})
            resp = conn.getresponse()
            resp.read()
            seen.append((method, resp.status, resp.getheader("Cache-Control")))
        finally:
            conn.close()
    return seen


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
        write(os.path.join(products, "ostra.dat"), b"\x00\x01data" * 1000)
        write(os.path.join(products, "readme.txt"), b"Ostra\n" * 100)
        manifest = os.path.join(root, "manifest.txt")
        write(manifest, b"name=ostra.dat\nversion=1\n\nname=readme.txt\nversion=1\n")
        subprocess.run([os.path.abspath(args.feed), "build", "--key", os.path.abspath(args.key),
                        "--manifest", manifest, "--products", products,
                        "--out", os.path.join(www, "update")], check=True, capture_output=True)

        # The chunk indexes the build wrote beside them: immutable, so any caching is right for
        # them; the configurations send them as the rest.
        indexes = ["/update/" + n for n in sorted(os.listdir(os.path.join(www, "update")))
                   if n.endswith(".idx")]
        check(len(indexes) == 2, "the build wrote an index per product", str(indexes))
        servers = [("nginx", Nginx, args.nginx), ("apache", Apache, args.apache)]
        for name, server_class, template in servers:
            with server_class(os.path.abspath(template), os.path.join(root, name), www) as srv:
                for path in PATHS + indexes:
                    seen = head_and_get(srv.port, path)
                    check(all(status == 200 and value == "no-cache" for _, status, value in seen),
                          "%s sends %s with Cache-Control: no-cache" % (name, path), str(seen))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
