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

import http.client
import sys

from apache_server import Apache, readable_by_workers
from checks import check
from nginx_test import UPDATE_HOST, run_server_test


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
    return run_server_test(Apache, "apache", readable_by_workers, content_types)


if __name__ == "__main__":
    sys.exit(main())
