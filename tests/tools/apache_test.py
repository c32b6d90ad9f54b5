#!/usr/bin/env python3
"""The publisher's workflow against the real updater with Apache: `veltro-feed build` publishes
into a directory, Debian's apache2 serves it with docs/apache/apache2.conf.in, and
veltro-updater-test installs, finds everything up to date, and takes one changed product. The
same update directory served by Debian's stock Apache configuration fails every download with
"Invalid checksum." and leaves the installed file as it was. The steps are nginx_test.py's.

Usage: apache_test.py --feed VELTRO_FEED --updater VELTRO_UPDATER_TEST --key PRIVATE.pem
                      --template docs/apache/apache2.conf.in
                      --stock tests/tools/apache-stock.conf.in
"""

import argparse
import http.client
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from apache_server import Apache, readable_by_workers  # noqa: E402
from checks import check, summary  # noqa: E402
from nginx_test import (UPDATE_HOST, Setup, served_as_configured, stock_configuration,  # noqa
                        workflow)


def content_types(port):
    """update.txt goes out as text; a .gz as opaque bytes whatever its product's name says."""
    for path, expected in (("/update/update.txt", "text/plain"),
                           ("/update/readme.txt.gz", "application/octet-stream")):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            conn.request("GET", "http://%s%s" % (UPDATE_HOST, path))
            resp = conn.getresponse()
            resp.read()
            value = resp.getheader("Content-Type") or ""
        finally:
            conn.close()
        check(resp.status == 200 and value.split(";")[0] == expected,
              "%s is sent as %s" % (path, expected), "status %d, %r" % (resp.status, value))


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--feed", "--updater", "--key", "--template", "--stock"):
        ap.add_argument(opt, required=True)
    args = ap.parse_args()
    for opt in ("feed", "updater", "key", "template", "stock"):
        setattr(args, opt, os.path.abspath(getattr(args, opt)))

    root = tempfile.mkdtemp(prefix="publish-apache-")
    try:
        readable_by_workers(root)
        s = Setup(args, root)
        s.publish()
        with Apache(args.template, os.path.join(root, "apache"), s.www) as server:
            served_as_configured(s, server.port)
            content_types(server.port)
            workflow(s, server.port)
        with Apache(args.stock, os.path.join(root, "apache-stock"), s.www) as server:
            stock_configuration(s, server.port)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    return summary()


if __name__ == "__main__":
    sys.exit(main())
