#!/usr/bin/env python3
"""The publisher's workflow against the real updater with Apache: `veltro-feed build` publishes
into a directory, Debian's apache2 serves it with docs/apache/apache2.conf.in, and
veltro-updater-test installs, finds everything up to date, and takes one changed product. The
same update directory served by Debian's stock Apache configuration fails every download with
"Invalid checksum." and leaves the installed file as it was. The steps are test_nginx.py's.

Usage: test_apache.py --feed VELTRO_FEED --updater VELTRO_UPDATER_TEST --key PRIVATE.pem
                      --template docs/apache/apache2.conf.in
                      --stock tests/publish/apache-stock.conf.in
"""

import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from apache_server import Apache, readable_by_workers  # noqa: E402
from checks import summary  # noqa: E402
from test_nginx import Setup, served_as_configured, stock_configuration, workflow  # noqa: E402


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
            workflow(s, server.port)
        with Apache(args.stock, os.path.join(root, "apache-stock"), s.www) as server:
            stock_configuration(s, server.port)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    return summary()


if __name__ == "__main__":
    sys.exit(main())
