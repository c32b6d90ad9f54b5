"""Runs the caches that sit between players and the update server, for the tests: Debian's squid
as a caching forward proxy (the updater names it in http_proxy) and Debian's varnish as a reverse
cache in front of the origin (the updater's URL names it). Each runs in the foreground from a
template of tests/tools, with its pid file, logs and working files in a scratch directory, on a
loopback port, and is stopped by its pid on every path (loopback_server.py).

private_network() moves the calling test into a network namespace of its own, so that a program
whose URL names a fixed loopback port can reach the cache there while other tests run beside it."""

import fcntl
import glob
import os
import pwd
import socket
import struct
import subprocess
import sys

from loopback_server import LoopbackServer, fill_template

SQUID_USER = "proxy"          # Debian's squid package runs as this user
PREPARE_TIMEOUT = 30          # seconds for squid to check its configuration
VARNISH_STORAGE = "malloc,256m"
NETNS_MARK = "VELTRO_PRIVATE_NETWORK"
SKIP = 77                     # ctest's SKIP_RETURN_CODE of these cases

# struct ifreq: the interface name, then its flags as the first member of the union.
IFREQ = "16sH22x"
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1


class Squid(LoopbackServer):
    """Context manager: squid as a caching forward proxy on a free loopback port."""

    name, package, conf_name = "squid", "squid", "squid.conf"
    logs = ("cache.log", "stderr.log")

    def __init__(self, template, scratch):
        super().__init__(template, scratch, root=None)

    def render(self, template, prefix, listen, root, path):
        # squid started by root drops to its own user, which must write the logs and pid file.
        entry = pwd.getpwnam(SQUID_USER)
        os.chown(prefix, entry.pw_uid, entry.pw_gid)
        return fill_template(template, (("@LISTEN@", listen), ("@PREFIX@", prefix),
                                        ("@USER@", SQUID_USER)))

    def launch(self, squid, conf):
        # squid names its shared memory segments (in /dev/shm, shared by every namespace) after
        # the service name: one of its own keeps two squids of parallel tests apart.
        self.service = "veltrotest%d" % os.getpid()
        common = ["-n", self.service, "-f", conf]
        check = subprocess.run([squid, "-k", "parse", *common], stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=PREPARE_TIMEOUT)
        if check.returncode != 0:
            raise RuntimeError("squid refuses %s:\n%s" % (conf, check.stdout + check.stderr))
        out = open(os.path.join(self.scratch, "stderr.log"), "w")
        # -N: no daemon and no kid processes, so the pid is squid's own.
        proc = subprocess.Popen([squid, "-N", *common], stdin=subprocess.DEVNULL,
                                stdout=out, stderr=out)
        out.close()
        return proc

    def _stop(self):
        super()._stop()
        # A squid that ended abnormally leaves its segments behind.
        for name in glob.glob("/dev/shm/%s-*.shm" % getattr(self, "service", "-")):
            os.unlink(name)


class Varnish(LoopbackServer):
    """Context manager: varnish in front of `origin` ("host:port"), listening on `port` (the
    port the updater's URL names) or on a free loopback port. `several_ranges` is what its VCL
    does with a request for several ranges: "pipe" (to the origin, as it is) or "hash" (looked
    up in the cache, as varnish's built-in VCL does, which answers such a request with 416)."""

    name, package, conf_name = "varnishd", "varnish", "default.vcl"
    logs = ("stderr.log",)

    def __init__(self, template, scratch, origin, port=None, several_ranges="pipe"):
        super().__init__(template, scratch, root=None)
        self.origin, self.fixed_port, self.several_ranges = origin, port, several_ranges

    def render(self, template, prefix, listen, root, path):
        host, port = self.origin.rsplit(":", 1)
        return fill_template(template, (("@ORIGINHOST@", host), ("@ORIGINPORT@", port),
                                        ("@SEVERALRANGES@", self.several_ranges)))

    def launch(self, varnishd, conf):
        out = open(os.path.join(self.scratch, "stderr.log"), "w")
        # -F: the manager in the foreground; SIGTERM to it stops the cache process too. The
        # working directory (-n) holds varnish's shared memory and compiled VCL.
        proc = subprocess.Popen([varnishd, "-F", "-a", "127.0.0.1:%d" % self.port, "-f", conf,
                                 "-n", os.path.join(self.scratch, "work"),
                                 "-s", VARNISH_STORAGE],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        out.close()
        return proc


def _loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        got = fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack(IFREQ, b"lo", 0))
        flags = struct.unpack(IFREQ, got)[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack(IFREQ, b"lo", flags | IFF_UP))


def private_network():
    """Runs the calling script again in a network namespace of its own (its loopback up, every
    port free) and exits with its status; returns in that namespace. Making one, and starting
    squid and varnish, which drop to users of their own, takes root (as the tests run in CI);
    anyone else skips the test."""
    if os.environ.pop(NETNS_MARK, None):
        _loopback_up()
        return
    if os.geteuid() != 0:
        print("SKIP: the caches run as root only (a network namespace, users of their own)")
        sys.exit(SKIP)
    env = dict(os.environ, **{NETNS_MARK: "1"})
    args = ["unshare", "--net", sys.executable, os.path.abspath(sys.argv[0]), *sys.argv[1:]]
    sys.exit(subprocess.run(args, env=env).returncode)
