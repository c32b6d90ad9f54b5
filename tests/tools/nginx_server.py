"""Runs Debian's nginx as an ordinary process for the tests: its own prefix, pid file, logs and
temporary paths in a scratch directory, listening on a free loopback port."""

import os
import re
import shutil
import socket
import subprocess
import time


def find_nginx():
    path = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.access(path, os.X_OK):
        raise RuntimeError("nginx not found (scripts/deps installs nginx-light)")
    return path


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def render(template, prefix, listen, root, path="/update/"):
    """Fills in a configuration template of docs/nginx."""
    with open(template) as f:
        text = f.read()
    # Workers of an nginx started by root would drop to a user that cannot read a private
    # scratch directory.
    user = "user root;" if os.geteuid() == 0 else ""
    for key, value in (("@USER@", user), ("@PREFIX@", prefix), ("@LISTEN@", listen),
                       ("@ROOT@", root), ("@PATH@", path)):
        text = text.replace(key, value)
    leftover = re.findall(r"@[A-Z]+@", text)
    if leftover:
        raise RuntimeError("unfilled template fields: %s" % leftover)
    return text


class Nginx:
    """Context manager: starts nginx from a template, stops it by its pid on every path."""

    def __init__(self, template, scratch, root, path="/update/"):
        self.template, self.scratch, self.root, self.path = template, scratch, root, path
        self.proc = None
        self.port = None

    def __enter__(self):
        nginx = find_nginx()
        os.makedirs(self.scratch, exist_ok=True)
        for _ in range(5):  # another process may take the free port before nginx binds it
            self.port = free_port()
            conf = os.path.join(self.scratch, "nginx.conf")
            with open(conf, "w") as f:
                f.write(render(self.template, self.scratch, "127.0.0.1:%d" % self.port,
                               self.root, self.path))
            log = os.path.join(self.scratch, "error.log")
            self.proc = subprocess.Popen([nginx, "-p", self.scratch, "-c", conf, "-e", log],
                                         stdin=subprocess.DEVNULL)
            if self._wait_ready():
                return self
            self._stop()
        raise RuntimeError("nginx did not start:\n" + self.error_log())

    def _wait_ready(self):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def _stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def __exit__(self, *exc):
        self._stop()
        return False

    def error_log(self):
        try:
            with open(os.path.join(self.scratch, "error.log")) as f:
                return f.read()
        except OSError:
            return ""
