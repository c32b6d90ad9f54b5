"""Runs Debian's apache2 as an ordinary process for the tests: in the foreground, with its pid
file, logs and run-time files in a scratch directory, listening on a free loopback port."""

import os
import re
import shutil
import socket
import subprocess
import time

START_TIMEOUT = 15  # seconds for apache2 to accept connections
STOP_TIMEOUT = 15   # seconds for it and its workers to end after SIGTERM
PORT_ATTEMPTS = 5   # another process may take the free port before apache2 binds it


def find_apache():
    path = shutil.which("apache2") or "/usr/sbin/apache2"
    if not os.access(path, os.X_OK):
        raise RuntimeError("apache2 not found (scripts/deps installs apache2)")
    return path


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def render(template, prefix, listen, root, path="/update/"):
    """Fills in a configuration template of docs/apache."""
    with open(template) as f:
        text = f.read()
    # apache2 started by root serves through workers of Debian's run user.
    root_started = os.geteuid() == 0
    user = "User www-data" if root_started else ""
    group = "Group www-data" if root_started else ""
    for key, value in (("@USER@", user), ("@GROUP@", group), ("@PREFIX@", prefix),
                       ("@LISTEN@", listen), ("@ROOT@", root), ("@PATH@", path)):
        text = text.replace(key, value)
    leftover = re.findall(r"@[A-Z]+@", text)
    if leftover:
        raise RuntimeError("unfilled template fields: %s" % leftover)
    return text


def readable_by_workers(root):
    """Workers of a root-started apache2 run as www-data: the scratch directory they serve from
    (made private by mkdtemp), and all the test writes into it from now on, have to be readable
    by others."""
    if os.geteuid() == 0:
        os.chmod(root, 0o755)
        os.umask(0o022)


class Apache:
    """Context manager: starts apache2 from a template, stops it by its pid on every path."""

    def __init__(self, template, scratch, root, path="/update/"):
        self.template, self.scratch, self.root, self.path = template, scratch, root, path
        self.proc = None
        self.port = None

    def __enter__(self):
        apache = find_apache()
        os.makedirs(self.scratch, exist_ok=True)
        for _ in range(PORT_ATTEMPTS):
            self.port = free_port()
            conf = os.path.join(self.scratch, "apache2.conf")
            with open(conf, "w") as f:
                f.write(render(self.template, self.scratch, "127.0.0.1:%d" % self.port,
                               self.root, self.path))
            out = open(os.path.join(self.scratch, "stderr.log"), "w")
            self.proc = subprocess.Popen([apache, "-f", conf, "-DFOREGROUND"],
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=out)
            out.close()
            if self._wait_ready():
                return self
            self._stop()
        raise RuntimeError("apache2 did not start:\n" + self.error_log())

    def _wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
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
        # SIGTERM to the parent ends its workers too.
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def __exit__(self, *exc):
        self._stop()
        return False

    def error_log(self):
        text = ""
        for name in ("stderr.log", "error.log"):
            try:
                with open(os.path.join(self.scratch, name)) as f:
                    text += f.read()
            except OSError:
                pass
        return text
