#!/usr/bin/env python3
"""End-to-end tests of the update client: the built program against a real loopback server.

Each case starts the program as a process in a fresh temporary game directory, with standard
input from /dev/null and the test server as its HTTP proxy, then checks its exact standard
output, its exit status, the files left in the directory and the requests the server saw.

    run_e2e.py --program PATH --feed-tool PATH --key PEM [--launcher CMD] [--crlf] [-k CASE]...

The program must be the test twin: it trusts the fixture key and fetches from
http://updates.veltro.invalid/update/, which only the proxy can answer. Cases that need a
capability the platform lacks (see CAPABILITIES) are skipped, not failed.
"""

import argparse
import contextlib
import errno
import fnmatch
import gzip
import hashlib
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import traceback
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import update_server as us  # noqa: E402

BASE = "http://updates.veltro.invalid/update/"
FEED_URL = BASE + "update.txt"
USER_AGENT = "VELTRO-Updater/0.0.1"
ARGV0 = "veltro-updater"
PROMPT = "Press Enter to continue.\n"
HINT = ("Could not find any installed products.\n"
        "Make sure you are running this updater from your Ostra directory.\n"
        "Alternatively, you can run it with --install option to force the\n"
        "installation of all available products into the current directory.\n")
DOT_BYTES = 10240
RUN_TIMEOUT = 60  # seconds; a hung program fails its case instead of the whole suite

# fsize_limit: the child can be given an RLIMIT_FSIZE (POSIX, native runs only, needs prlimit).
# reset_error: a connection reset by the peer reaches libcurl as a receive error. Wine's sockets
# report it as an orderly close instead, so libcurl sees a body cut short.
# preload: a library can be preloaded into the child (given by --preload-no-curl, native only).
# commit_log, plant_link, no_thread: the same for the libraries given by --preload-commit-log
# (logs syncs and renames), --preload-plant-link (plants a link after a removal) and
# --preload-no-thread (refuses every new thread and logs each refusal).
CAPABILITIES = {"reset_error"} | ({"fsize_limit"} if shutil.which("prlimit") else set())

# special_files: FIFOs and device files in the game directory, as the Linux program sees them.
# unix_symlinks: a Unix symbolic link is a link to the program. Wine shows it as the file it
# points to, and its DeleteFile removes that file (Windows' own links are reparse points).
CAPABILITIES |= {"special_files", "unix_symlinks"}
# unix_modes: the program gives the files it creates Unix permission bits of its own choice (Wine
# creates every file with 0666 less the umask).
CAPABILITIES |= {"unix_modes"}
# unprivileged: the program can be run as a user that file permissions apply to (the tests' own
# user when it is not root; else nobody, through setpriv).
# holder: a program that holds a file open as a running game does (given by --holder, Windows).
# readonly_attribute: a file has the read-only attribute, which keeps it from being deleted until
# it is cleared, and clearing it through one name clears it for every name of the file (the
# Windows program; Wine shows a file without write permission bits as read-only).
if os.geteuid() != 0 or shutil.which("setpriv"):
    CAPABILITIES |= {"unprivileged"}


class Failure(Exception):
    pass


# ---------------------------------------------------------------- building blocks


def content(seed, size):
    """Deterministic, incompressible product content."""
    return random.Random(seed).randbytes(size)


def sha1_hex(data):
    return hashlib.sha1(data).hexdigest()


def dots(nbytes):
    """Progress dots for nbytes written: one per started block of DOT_BYTES."""
    return "." * (-(-nbytes // DOT_BYTES))


SPEED = "\x00SPEED\x00"  # stands for the one varying figure of the output


def downloaded(reply, written=None):
    """Dots for the content bytes written (the whole decoded body unless `written` says
    otherwise) and the size report, which counts the bytes on the wire."""
    if written is None:
        written = len(decoded(reply))
    return dots(written) + "\nDownloaded %d KB, %s KB/sec.\n" % (len(reply.body) // 1000, SPEED)


def decoded(reply):
    encoding = reply.headers.get("Content-Encoding")
    if encoding == "gzip":
        return gzip.decompress(reply.body)
    if encoding == "deflate":
        return zlib.decompress(reply.body)
    return reply.body


def content_with_gzip_size(seed, wire_size):
    """Content whose gzip encoding is exactly wire_size bytes, for the kilobyte figures."""
    for attempt in range(100):
        for n in range(wire_size, 0, -1):
            data = content("%s-%d" % (seed, attempt), n)
            size = len(gzip.compress(data, mtime=0))
            if size == wire_size:
                return data
            if size < wire_size:
                break
    raise AssertionError("no content found whose gzip form has %d bytes" % wire_size)


class Node:
    """A non-file entry of a game directory layout: equal to another of its kind with the same
    fields, shown as its constructor call."""

    def __eq__(self, other):
        return type(other) is type(self) and vars(other) == vars(self)

    def __repr__(self):
        return "%s(%s)" % (type(self).__name__, ", ".join(map(repr, vars(self).values())))


class Dir(Node):
    """A directory in a game directory layout; `files` as for the layout itself."""

    def __init__(self, files=None):
        self.files = dict(files or {})


class Link(Node):
    """A symbolic link in a game directory layout, pointing to `target`."""

    def __init__(self, target):
        self.target = target


class Fifo(Node):
    """A FIFO (named pipe) in a game directory layout."""


def entry(name, description, version, checksum, extra=()):
    """One feed record: four field lines, extra lines, the empty line that ends it."""
    lines = [name, description, version, checksum, *extra]
    return b"".join(line.encode("latin-1") + b"\n" for line in lines) + b"\n"


class Env:
    """What every case gets: the program, the signer, the options of this run."""

    def __init__(self, opts, caps=()):
        self.opts = opts
        self.caps = set(caps)
        self._signed = {}

    def reset_text(self):
        """libcurl's text for a transfer broken off by a connection reset, on this platform."""
        if "reset_error" in self.caps:
            return "Failure when receiving data from the peer"
        return "Transferred a partial file"

    def denied_text(self, errno_name):
        """The program's reason for a file the system refuses it: strerror's text for that errno
        on Linux; on Windows the system message for ERROR_ACCESS_DENIED, as Wine words it (Windows
        itself says "Access is denied")."""
        if self.opts.crlf:
            return "Access denied"
        return os.strerror(getattr(errno, errno_name))

    def endless_cut_text(self):
        """libcurl's text for a chunked body closed before its last chunk (an orderly close)."""
        return "Transferred a partial file"

    def sign(self, body, comment="veltro e2e feed", key_file=None):
        """The signed feed for `body`, made by the publisher's tool with the fixture key (or
        with key_file)."""
        key_file = key_file or self.opts.key
        key = (body, comment, key_file)
        if key not in self._signed:
            with tempfile.TemporaryDirectory(prefix="veltro-e2e-sign-") as tmp:
                body_path = os.path.join(tmp, "body")
                feed_path = os.path.join(tmp, "feed")
                with open(body_path, "wb") as f:
                    f.write(body)
                cmd = [self.opts.feed_tool, "sign", "--key", key_file,
                       "--comment", comment, "--in", body_path, "--out", feed_path]
                res = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True,
                                     timeout=RUN_TIMEOUT)
                if res.returncode != 0:
                    raise Failure("signing failed: %s\n%s" % (cmd, res.stderr.decode()))
                with open(feed_path, "rb") as f:
                    self._signed[key] = f.read()
        return self._signed[key]

    def feed(self, *entries, comment="veltro e2e feed"):
        return us.plain(self.sign(b"".join(entries), comment))


# ---------------------------------------------------------------- running the program


def make_layout(root, layout):
    for name, value in layout.items():
        path = os.path.join(root, name)
        if isinstance(value, Dir):
            os.mkdir(path)
            make_layout(path, value.files)
        elif isinstance(value, Link):
            os.symlink(value.target, path)
        elif isinstance(value, Fifo):
            os.mkfifo(path)
        else:
            with open(path, "wb") as f:
                f.write(value)


def read_layout(root):
    out = {}
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name)
        if os.path.islink(path):
            out[name] = Link(os.readlink(path))
        elif stat.S_ISFIFO(os.lstat(path).st_mode):
            out[name] = Fifo()
        elif os.path.isdir(path):
            out[name] = Dir(read_layout(path))
        else:
            with open(path, "rb") as f:
                out[name] = f.read()
    return out


class Result:
    def __init__(self, rc, stdout, stderr, files, requests):
        self.rc = rc
        self.stdout = stdout
        self.stderr = stderr
        self.files = files
        self.requests = requests


def run(env, server, args, layout=None, game_dir=None, fsize_limit=None, proxy=None,
        preload=None, watch=None, preload_vars=None):
    """Runs the program once in a game directory (fresh, from `layout`, unless `game_dir` is
    given) and returns what it did. `preload` is a library preloaded into the program, which
    takes its settings from the environment variables `preload_vars`. `watch`, if given, is
    called with the running process (its standard output a pipe not yet read); the bytes it
    returns, read from that pipe, are kept as Result.watched and count as the start of the
    output."""
    own_dir = game_dir is None
    if own_dir:
        game_dir = tempfile.mkdtemp(prefix="veltro-e2e-")
        make_layout(game_dir, layout or {})
    try:
        child_env = {k: v for k, v in os.environ.items()
                     if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        child_env["http_proxy"] = proxy or server.proxy_url
        if preload:
            child_env["LD_PRELOAD"] = os.path.abspath(preload)
            child_env.update(preload_vars or {})
            # A sanitizer build wants its runtime first; a preloaded library only replaces a
            # few functions of libcurl or the C library.
            child_env["ASAN_OPTIONS"] = ":".join(filter(None, [
                os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))

        opts = env.opts
        program = os.path.abspath(opts.program)
        if opts.launcher:
            cmd = opts.launcher.split() + [program] + list(args)
            argv0 = None
        else:
            cmd = [ARGV0] + list(args)
            argv0 = program
        restore_signals = True
        if fsize_limit is not None:
            # A full disk: writes past the limit fail with EFBIG. SIGXFSZ, which would kill the
            # child instead, stays ignored through prlimit and exec (Python ignores it already).
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            cmd = ["prlimit", "--fsize=%d:%d" % (fsize_limit, fsize_limit), "--", program,
                   *args]
            argv0 = None
            restore_signals = False
        before = len(server.requests) if server else 0
        watched = None
        with subprocess.Popen(cmd, executable=argv0, cwd=game_dir, env=child_env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE,
                              restore_signals=restore_signals) as proc:
            try:
                if watch is not None:
                    watched = watch(proc)
                out, err = proc.communicate(timeout=RUN_TIMEOUT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
                raise Failure("program did not finish within %d s" % RUN_TIMEOUT)
            except BaseException:
                proc.kill()
                proc.communicate()
                raise
        if watched is not None:
            # What the watch took from the pipe is the start of the output.
            out = watched + out
            watched = watched.decode("latin-1")
            if opts.crlf:
                watched = watched.replace("\r\n", "\n")
        res = subprocess.CompletedProcess(cmd, proc.returncode, out, err)
        stdout = res.stdout.decode("latin-1")
        if opts.crlf:
            # Standard output in text mode turns every line end into CR LF; a bare LF means it
            # was switched to binary.
            if re.search(r"(?<!\r)\n", stdout):
                raise Failure("bare LF in standard output, expected CR LF line ends: %r" % stdout)
            stdout = stdout.replace("\r\n", "\n")
        result = Result(res.returncode, stdout, res.stderr.decode("latin-1"),
                        read_layout(game_dir), server.requests[before:] if server else [])
        result.watched = watched
        return result
    finally:
        if own_dir and not env.opts.keep:
            shutil.rmtree(game_dir, ignore_errors=True)


def windows_path(path):
    """The path as the Windows program names it under Wine (its drive Z: is the root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def start(env, server, args, game_dir, program=None, prefix=(), through=None):
    """Starts the program (or another copy of it) in game_dir without waiting for it, in a
    process group of its own (so that a launcher and the program die together), through the
    command `prefix` if one is given; finish() collects it. `through`, if given, is another path
    to game_dir that the program gets as its current directory: the Windows program through
    cmd's "cd /d", since Wine gives a program started from Linux the real path of its
    directory."""
    child_env = {k: v for k, v in os.environ.items()
                 if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
    child_env["http_proxy"] = server.proxy_url
    program = os.path.abspath(program or env.opts.program)
    if env.opts.launcher and through:
        line = " ".join(["cd /d", windows_path(through), "&&", windows_path(program), *args])
        cmd, argv0 = env.opts.launcher.split() + ["cmd", "/c", line], None
    elif env.opts.launcher:
        cmd, argv0 = env.opts.launcher.split() + [program] + list(args), None
    elif prefix:
        cmd, argv0 = list(prefix) + [program] + list(args), None
    else:
        cmd, argv0 = [ARGV0] + list(args), program
    # Counted before the start: a fast child's feed request would otherwise count as earlier.
    before = len(server.requests)
    proc = subprocess.Popen(cmd, executable=argv0, cwd=through or game_dir, env=child_env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    proc.requests_before = before
    return proc


def finish(env, server, proc, game_dir, settle=None):
    """Waits for a program started by start() and returns what it did, as run() does; `settle`
    is called before the files are read."""
    try:
        out, err = proc.communicate(timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise Failure("program did not finish within %d s" % RUN_TIMEOUT)
    if settle:
        settle()
    stdout = out.decode("latin-1")
    if env.opts.crlf:
        if re.search(r"(?<!\r)\n", stdout):
            raise Failure("bare LF in standard output, expected CR LF line ends: %r" % stdout)
        stdout = stdout.replace("\r\n", "\n")
    return Result(proc.returncode, stdout, err.decode("latin-1"), read_layout(game_dir),
                  server.requests[proc.requests_before:])


def kill(proc):
    """Ends a program started by start() at once, as a crash or a closed console would."""
    os.killpg(proc.pid, signal.SIGKILL)
    proc.communicate()


def wait_requested(reply, failure="the first run never requested the product"):
    """Waits until the program asks for the held reply; a run that never does fails the case."""
    if not reply.reached.wait(RUN_TIMEOUT):
        raise Failure(failure)


@contextlib.contextmanager
def first_run_held(env, server, game_dir, reply, program=None, prefix=()):
    """A run started in game_dir (of `program` through `prefix`, as start() takes them), in the
    with block while `reply` holds its download; the reply is let go on every path out of the
    block. finish() the run after it."""
    first = start(env, server, [], game_dir, program, prefix)
    try:
        wait_requested(reply)
        yield first
    finally:
        reply.release()


# ---------------------------------------------------------------- checks


def expect_stdout(result, expected):
    """Byte-for-byte comparison; only the speed figure may be any number."""
    pattern = "".join(r"\d+" if part == "SPEED" else re.escape(part)
                      for part in re.split("\x00(SPEED)\x00", expected))
    if re.fullmatch(pattern, result.stdout, re.S) is None:
        raise Failure("standard output differs\n--- expected\n%s\n--- got\n%s\n--- stderr\n%s"
                      % (expected.replace(SPEED, "<n>"), result.stdout, result.stderr[-3000:]))


LOCK_FILE = "veltro-updater.lock"


def with_lock_file(files):
    """The files of a game directory where a run got as far as the lock: `files` and the empty
    lock file the run leaves, unless `files` says what stands at that name."""
    return {LOCK_FILE: b"", **files}


def expect(result, stdout, rc, files, locked=True):
    """The run's exact output, status and the files it left: `files`, and its lock file unless
    the run ended before the lock (`locked` false)."""
    expect_stdout(result, stdout)
    if result.rc != rc:
        raise Failure("exit status %d, expected %d" % (result.rc, rc))
    if locked:
        files = with_lock_file(files)
    if result.files != files:
        raise Failure("files left differ\n--- expected\n%s\n--- got\n%s"
                      % (describe(files), describe(result.files)))


def describe(files, indent=""):
    lines = []
    for name, value in sorted(files.items()):
        if isinstance(value, Dir):
            lines.append("%s%s/" % (indent, name))
            lines.append(describe(value.files, indent + "  "))
        elif isinstance(value, (Link, Fifo)):
            lines.append("%s%s: %r" % (indent, name, value))
        else:
            lines.append("%s%s: %d bytes, sha1 %s" % (indent, name, len(value), sha1_hex(value)))
    return "\n".join(line for line in lines if line)


def expect_requests(result, names):
    """The program asked for the feed and then for exactly these products, in this order, as a
    client behind a proxy does (absolute URLs), with its user agent, offering gzip and deflate
    and nothing else (the only encodings it takes)."""
    want = [FEED_URL] + [BASE + name + ".gz" for name in names]
    got = [r.url for r in result.requests]
    if got != want:
        raise Failure("requests differ\n expected %s\n got      %s" % (want, got))
    for r in result.requests:
        offered = {e.strip() for e in (r.accept_encoding or "").split(",")}
        if r.method != "GET" or r.user_agent != USER_AGENT or offered != {"gzip", "deflate"}:
            raise Failure("request headers differ: %r" % (r,))


def session(*lines):
    """The output of a run that reached the network: the given lines, then the prompt."""
    return "".join(lines) + PROMPT


CHECKED = ("Connecting to update server...\n", "Verifying update feed...\n",
           "Checking for updates...\n")


# ---------------------------------------------------------------- cases

CASES = []


def case(name, needs=()):
    def register(fn):
        CASES.append((name, set(needs), fn))
        return fn
    return register


A_OLD, A_NEW = content("a-old", 3000), content("a-new", 25000)
B = content("b", 700)


@case("help")
def help_switch(env):
    """--help wins wherever it stands; switches before it change nothing; nothing else runs."""
    layout = {"a.dat": A_OLD}
    with us.UpdateServer({FEED_URL: env.feed(entry("a.dat", "Alpha", "2", sha1_hex(A_NEW)))}) as srv:
        for args in (["-h"], ["--help"], ["-v", "-h"], ["x", "-i", "--help"], ["-h", "-v"]):
            res = run(env, srv, args, layout)
            if env.opts.launcher:
                if re.fullmatch(r"Usage: \S.* \[--help\] \[--verbose\] \[--install\]\n",
                                res.stdout) is None:
                    raise Failure("%s: usage line expected, got %r" % (args, res.stdout))
                expect(res, res.stdout, 0, layout, locked=False)
            else:
                expect(res, "Usage: %s [--help] [--verbose] [--install]\n" % ARGV0, 0, layout,
                       locked=False)
            if res.requests:
                raise Failure("%s: the help path made requests: %s" % (args, res.requests))


@case("unknown-switches")
def unknown_switches(env):
    """Look-alikes of the switches are skipped silently: no usage, no trace, no install."""
    feed = us.deflated(env.sign(entry("a.dat", "Alpha", "1.0", sha1_hex(A_OLD))
                                + entry("b.dat", "Beta", "1.0", sha1_hex(B))))
    layout = {"a.dat": A_OLD}
    with us.UpdateServer({FEED_URL: feed}) as srv:
        res = run(env, srv, ["-H", "--HELP", "-help", "--help=1", "-vi", "--verb", "-I", ""],
                  layout)
    expect(res, session(*CHECKED, "a.dat (Alpha) is up to date (1.0).\n",
                        "b.dat (Beta) is not installed.\n"), 0, layout)
    expect_requests(res, [])
    if "GET " in res.stderr:
        raise Failure("transfer trace without --verbose:\n" + res.stderr)


@case("update")
def update(env):
    """The typical run: one product out of date is replaced, one is current, one is missing."""
    c = content("c", 100)
    feed = us.gzipped(env.sign(
        entry("a.dat", "Alpha", "2.0", sha1_hex(A_NEW), extra=["notes: skipped", "more"])
        + entry("b.dat", "Beta", "1.0", sha1_hex(B).upper())
        + entry("c.dat", "Gamma", "1.0", sha1_hex(c))))
    a = us.gzipped(A_NEW)
    with us.UpdateServer({FEED_URL: feed, BASE + "a.dat.gz": a}) as srv:
        res = run(env, srv, [], {"a.dat": A_OLD, "b.dat": B})
    expect(res, session(*CHECKED, "Updating a.dat (Alpha) to 2.0", downloaded(a),
                        "b.dat (Beta) is up to date (1.0).\n",
                        "c.dat (Gamma) is not installed.\n"),
           0, {"a.dat": A_NEW, "b.dat": B})
    expect_requests(res, ["a.dat"])


@case("verbose")
def verbose(env):
    """-v and --verbose send libcurl's trace of the feed and of each download to stderr."""
    feed = env.feed(entry("a.dat", "Alpha", "2.0", sha1_hex(A_NEW)))
    a = us.gzipped(A_NEW)
    for switch in ("-v", "--verbose"):
        with us.UpdateServer({FEED_URL: feed, BASE + "a.dat.gz": a}) as srv:
            res = run(env, srv, [switch], {"a.dat": A_OLD})
        expect(res, session(*CHECKED, "Updating a.dat (Alpha) to 2.0", downloaded(a)),
               0, {"a.dat": A_NEW})
        for url in (FEED_URL, BASE + "a.dat.gz"):
            if "> GET %s HTTP/1.1" % url not in res.stderr:
                raise Failure("%s: no trace of the request for %s in stderr:\n%s"
                              % (switch, url, res.stderr))
        if "Downloaded" in res.stderr or "Checking" in res.stderr:
            raise Failure("%s: messages went to stderr" % switch)


@case("install-dots")
def install_dots(env):
    """-i installs missing products. One dot per started 10240 bytes written (1, 10240, 10241,
    20480; none for an empty body); the size report counts wire bytes in truncated kilobytes of
    1000 (999 and 1999 bytes on the wire show as 0 and 1 KB)."""
    products = [("p%d.dat" % n, content("p%d" % n, n)) for n in (1, 10240, 10241, 20480, 0)]
    products += [("w%d.dat" % n, content_with_gzip_size("w%d" % n, n)) for n in (999, 1999)]
    feed = env.feed(*(entry(name, "Size %d" % len(data), "1.%d" % i, sha1_hex(data))
                      for i, (name, data) in enumerate(products)))
    replies = {FEED_URL: feed}
    replies.update({BASE + name + ".gz": us.gzipped(data) for name, data in products})
    with us.UpdateServer(replies) as srv:
        res = run(env, srv, ["-i"], {})
    expect(res, session(*CHECKED, *("Installing 1.%d of %s (Size %d)" % (i, name, len(data))
                                    + downloaded(replies[BASE + name + ".gz"])
                                    for i, (name, data) in enumerate(products))),
           0, dict(products))
    expect_requests(res, [name for name, _ in products])


@case("not-installed-hint")
def not_installed_hint(env):
    """Nothing present and no --install: each entry is not installed, then the hint. An empty
    name, spaces and dots pass the name rule; a directory is not an installed product."""
    feed = env.feed(entry("", "Empty", "1", "00"),
                    entry("a.dat", "Alpha", "1", sha1_hex(A_OLD)),
                    entry("my product v2..dat", "Spaced", "1", sha1_hex(B)))
    layout = {"a.dat": Dir({"inside": b"x"})}
    with us.UpdateServer({FEED_URL: feed}) as srv:
        res = run(env, srv, [], layout)
    expect(res, session(*CHECKED, " (Empty) is not installed.\n",
                        "a.dat (Alpha) is not installed.\n",
                        "my product v2..dat (Spaced) is not installed.\n", HINT), 0, layout)
    expect_requests(res, [])


@case("invalid-names")
def invalid_names(env):
    """Rejected names are warned about and skipped; an incomplete last entry ends the loop. With
    --install the hint still follows when no entry had an acceptable name."""
    bad = ["dir/a.dat", "dir\\a.dat", "c:a.dat", "x" * 64, "tab\there", "caf\xe9.dat"]
    feed = env.feed(*(entry(name, "Bad", "1", sha1_hex(B)) for name in bad),
                    b"b.dat\nBeta\n")
    with us.UpdateServer({FEED_URL: feed}) as srv:
        res = run(env, srv, ["--install"], {})
    expect(res, session(*CHECKED, *("WARNING: invalid name: %s\n" % name for name in bad),
                        "WARNING: incomplete entry\n", HINT), 0, {})
    expect_requests(res, [])


@case("crlf-feed")
def crlf_feed(env):
    """A feed with CR LF line ends verifies, but its first name ends in CR and is refused, and
    no line is empty after it, so the rest counts as that entry's extra lines."""
    body = (entry("a.dat", "Alpha", "2", sha1_hex(A_NEW)) + entry("b.dat", "Beta", "1",
                                                                   sha1_hex(B)))
    body = body.replace(b"\n", b"\r\n")
    with us.UpdateServer({FEED_URL: us.plain(env.sign(body))}) as srv:
        res = run(env, srv, [], {"a.dat": A_OLD, "b.dat": B})
    expect(res, session(*CHECKED, "WARNING: invalid name: a.dat\r\n", HINT), 0,
           {"a.dat": A_OLD, "b.dat": B})


@case("feed-http-status")
def feed_http_status(env):
    """Any answer but 200 to the feed request ends the run with its code and status 1: error
    pages, a redirect, and the other success codes, even when they carry a validly signed feed
    (203, 206) or nothing at all (204)."""
    layout = {"a.dat": A_OLD}
    signed = env.sign(entry("a.dat", "Alpha", "2", sha1_hex(A_NEW)))
    for reply in (us.error_page(404, 4000), us.error_page(500, 600),
                  us.redirect("http://elsewhere.invalid/update.txt"),
                  us.plain(signed, status=203), us.plain(signed, status=206),
                  us.plain(b"", status=204)):
        replies = {FEED_URL: reply, BASE + "a.dat.gz": us.gzipped(A_NEW)}
        with us.UpdateServer(replies) as srv:
            res = run(env, srv, ["--install"], layout)
        expect(res, session(CHECKED[0], "Received HTTP response code: %d. Exiting.\n"
                            % reply.status), 1, layout)
        expect_requests(res, [])


@case("feed-connection-failed")
def feed_connection_failed(env):
    """A refused connection and a feed broken off by a reset: libcurl's text, status 1."""
    layout = {"a.dat": A_OLD}
    body = env.sign(entry("a.dat", "Alpha", "2", sha1_hex(A_NEW)))
    with us.UpdateServer({FEED_URL: us.reset_plain(body, 100)}) as srv:
        res = run(env, srv, [], layout)
        expect(res, session(CHECKED[0], "Connection failed: %s. Exiting.\n" % env.reset_text()),
               1, layout)
        res = run(env, srv, [], layout, proxy="http://127.0.0.1:%d" % us.closed_port())
        expect(res, session(CHECKED[0], "Connection failed: Couldn't connect to server. "
                            "Exiting.\n"), 1, layout)


@case("feed-refused")
def feed_refused(env):
    """An empty 200, a changed body, a feed with nothing after its header and a feed signed
    with another key are all refused before any entry is read."""
    body = entry("a.dat", "Alpha", "2", sha1_hex(A_NEW))
    good = env.sign(body)
    other_key = env.sign(body, key_file=os.path.join(os.path.dirname(env.opts.key),
                                                     "dsa1024-b.pem"))
    header = b"\n".join(good.split(b"\n", 3)[:3]) + b"\n"
    tampered = good.replace(b"Alpha", b"Alphb")
    layout = {"a.dat": A_OLD}
    for feed in (b"", tampered, header, header[:-1], good + b"\n", other_key):
        replies = {FEED_URL: us.plain(feed), BASE + "a.dat.gz": us.gzipped(A_NEW)}
        with us.UpdateServer(replies) as srv:
            res = run(env, srv, ["-i"], layout)
        expect(res, session(*CHECKED[:2], "Invalid digital signature. Exiting.\n"), 1, layout)
        expect_requests(res, [])


@case("download-http-errors")
def download_http_errors(env):
    """404 with a page of some kilobytes, 500, 302, and 206 with the whole correct content: the
    bodies' dots, the code, and the installed files untouched. A run whose every download fails
    still ends with status 0."""
    replies = {BASE + "e404.dat.gz": us.error_page(404, 12000),
               BASE + "e500.dat.gz": us.error_page(500, 300),
               BASE + "e302.dat.gz": us.redirect(BASE + "elsewhere.gz"),
               BASE + "e206.dat.gz": us.gzipped(A_NEW, status=206)}
    names = ["e404.dat", "e500.dat", "e302.dat", "e206.dat"]
    layout = {name: content(name, 50 + i) for i, name in enumerate(names)}
    replies[FEED_URL] = env.feed(*(entry(name, "Err", "9", sha1_hex(A_NEW)) for name in names))
    with us.UpdateServer(replies) as srv:
        res = run(env, srv, [], layout)
    expect(res, session(*CHECKED, *("Updating %s (Err) to 9" % name
                                    + dots(len(decoded(replies[BASE + name + ".gz"])))
                                    + "...\nReceived HTTP response code: %d\n"
                                    % replies[BASE + name + ".gz"].status
                                    + "Failed to download %s.\n" % name for name in names)),
           0, layout)
    expect_requests(res, names)


@case("digest-last-byte")
def digest_last_byte(env):
    """An installed file is current only when all 20 digest bytes match: a checksum line that
    differs from the file's digest in its last byte alone (either way round) means an update."""
    digest = hashlib.sha1(A_OLD).digest()
    for last in (digest[-1] ^ 0x01, digest[-1] ^ 0x80):
        checksum = (digest[:-1] + bytes([last])).hex()
        a = us.gzipped(A_NEW)
        replies = {FEED_URL: env.feed(entry("a.dat", "Alpha", "2.1", checksum)),
                   BASE + "a.dat.gz": a}
        with us.UpdateServer(replies) as srv:
            res = run(env, srv, [], {"a.dat": A_OLD})
        # The new content does not have that digest either, so the download is refused.
        expect(res, session(*CHECKED, "Updating a.dat (Alpha) to 2.1", downloaded(a),
                            "Invalid checksum.\n", "Failed to download a.dat.\n"),
               0, {"a.dat": A_OLD})
        expect_requests(res, ["a.dat"])


@case("download-broken")
def download_broken(env):
    """A reset in mid-body, the ".gz" bytes without their content encoding and plainly wrong
    content: nothing replaces the installed file, no temporary file stays."""
    big = content("big", 60000)
    reset = us.reset_gzipped(big, 30000)
    delivered = len(zlib.decompressobj(31).decompress(reset.body[:30000]))
    names = ["reset.dat", "nogz.dat", "wrong.dat"]
    layout = {name: content(name, 10 + i) for i, name in enumerate(names)}
    nogz = us.gzip_without_encoding(big)
    wrong = us.gzipped(big[:-1] + b"?")
    replies = {FEED_URL: env.feed(*(entry(name, "Broken", "3", sha1_hex(big)) for name in names)),
               BASE + "reset.dat.gz": reset, BASE + "nogz.dat.gz": nogz,
               BASE + "wrong.dat.gz": wrong}
    with us.UpdateServer(replies) as srv:
        res = run(env, srv, [], layout)
    expect(res, session(*CHECKED,
                        "Updating reset.dat (Broken) to 3", dots(delivered),
                        "...\nConnection failed: %s\n" % env.reset_text(),
                        "Failed to download reset.dat.\n",
                        "Updating nogz.dat (Broken) to 3", downloaded(nogz),
                        "Invalid checksum.\n", "Failed to download nogz.dat.\n",
                        "Updating wrong.dat (Broken) to 3", downloaded(wrong),
                        "Invalid checksum.\n", "Failed to download wrong.dat.\n"), 0, layout)
    expect_requests(res, names)


@case("temp-unopenable")
def temp_unopenable(env):
    """A directory in the temporary file's place: the download is not even requested."""
    layout = {"a.dat": A_OLD, "a.dat.tmp": Dir({"keep": b"k"}), "b.dat": B}
    b_new = content("b-new", 5)
    feed = env.feed(entry("a.dat", "Alpha", "2.0", sha1_hex(A_NEW)),
                    entry("b.dat", "Beta", "2.0", sha1_hex(b_new)))
    b_reply = us.gzipped(b_new)
    replies = {FEED_URL: feed, BASE + "a.dat.gz": us.gzipped(A_NEW), BASE + "b.dat.gz": b_reply}
    with us.UpdateServer(replies) as srv:
        res = run(env, srv, [], layout)
    expect(res, session(*CHECKED, "Updating a.dat (Alpha) to 2.0",
                        "...\nFailed to open a.dat.tmp for writing\n",
                        "Updating b.dat (Beta) to 2.0", downloaded(b_reply)),
           0, {"a.dat": A_OLD, "a.dat.tmp": Dir({"keep": b"k"}), "b.dat": b_new})
    expect_requests(res, ["b.dat"])


@case("rename-fails")
def rename_fails(env):
    """A non-empty directory where the product goes: the rename fails, the directory stays and
    the verified content is kept under the temporary name. The next run truncates that file,
    reuses it and installs the product."""
    v1, v2 = content("v1", 30000), content("v2", 5000)
    game_dir = tempfile.mkdtemp(prefix="veltro-e2e-")
    try:
        make_layout(game_dir, {"a.dat": Dir({"inside": b"data"})})
        r1, r2 = us.gzipped(v1), us.gzipped(v2)
        replies = {FEED_URL: env.feed(entry("a.dat", "Alpha", "1", sha1_hex(v1))),
                   BASE + "a.dat.gz": r1}
        with us.UpdateServer(replies) as srv:
            res = run(env, srv, ["--install"], game_dir=game_dir)
            expect(res, session(*CHECKED, "Installing 1 of a.dat (Alpha)", downloaded(r1),
                                "Failed to rename a.dat.tmp to a.dat.\n"),
                   0, {"a.dat": Dir({"inside": b"data"}), "a.dat.tmp": v1})
            shutil.rmtree(os.path.join(game_dir, "a.dat"))
            srv.set_replies({FEED_URL: env.feed(entry("a.dat", "Alpha", "2", sha1_hex(v2))),
                             BASE + "a.dat.gz": r2})
            res = run(env, srv, ["--install"], game_dir=game_dir)
            expect(res, session(*CHECKED, "Installing 2 of a.dat (Alpha)", downloaded(r2)),
                   0, {"a.dat": v2})
    finally:
        shutil.rmtree(game_dir, ignore_errors=True)


@case("disk-full", needs={"fsize_limit"})
def disk_full(env):
    """Writes fail past a file size limit. Mid-transfer, libcurl reports the write error; when
    the whole content sat in the stream's buffer, the failure shows when it is committed. Either
    way the partial temporary file is deleted and the installed file kept."""
    big, small = content("big2", 100000), content("small2", 2000)
    layout = {"big.dat": content("big-old", 100), "small.dat": content("small-old", 100)}
    small_reply = us.gzipped(small)
    replies = {FEED_URL: env.feed(entry("big.dat", "Big", "2", sha1_hex(big))),
               BASE + "big.dat.gz": us.gzipped(big)}
    with us.UpdateServer(replies) as srv:
        # 24576 lies mid-way in the third dot's block, so stdio's buffering cannot move the
        # count of accepted bytes into another block.
        res = run(env, srv, [], layout, fsize_limit=24576)
        expect(res, session(*CHECKED, "Updating big.dat (Big) to 2", dots(24576),
                            "...\nConnection failed: Failed writing received data to "
                            "disk/application\n", "Failed to download big.dat.\n"), 0, layout)
        srv.set_replies({FEED_URL: env.feed(entry("small.dat", "Small", "2", sha1_hex(small))),
                         BASE + "small.dat.gz": small_reply})
        res = run(env, srv, [], layout, fsize_limit=500)
        expect(res, session(*CHECKED, "Updating small.dat (Small) to 2", downloaded(small_reply),
                            "Failed to download small.dat.\n"), 0, layout)


@case("curl-init-fails", needs={"preload"})
def curl_init_fails(env):
    """No easy handle: the message, status 1, no prompt and no request."""
    layout = {"a.dat": A_OLD}
    with us.UpdateServer({FEED_URL: env.feed(entry("a.dat", "Alpha", "1", sha1_hex(A_OLD)))}) as srv:
        res = run(env, srv, ["-i"], layout, preload=env.opts.preload_no_curl)
    expect(res, "Failed to initialize libcurl. Exiting.\n", 1, layout, locked=False)
    if res.requests:
        raise Failure("requests without a handle: %s" % res.requests)


DIGEST_RING = 4 * 256 << 10  # bytes in flight between a download and its digest thread


@case("digest-large-products")
def digest_large_products(env):
    """Products of several times the bytes in flight to the digest thread, downloaded whole,
    wrong in their last byte, and cut in the middle: the output and the files as for any
    product. Where the program can be kept from starting threads, the same again with the
    digest on the write path: every download asked for its thread once."""
    big = content("digest-big", 3 * DIGEST_RING + 4321)
    wrong = big[:-1] + bytes([big[-1] ^ 0x01])
    cut = us.reset_gzipped(big, len(us.gzipped(big).body) // 2)
    delivered = len(zlib.decompressobj(31).decompress(cut.body[:len(cut.body) // 2]))
    names = ["whole.dat", "last.dat", "cut.dat"]
    layout = {name: content(name, 100 + i) for i, name in enumerate(names)}
    replies = {FEED_URL: env.feed(*(entry(name, "Big", "2", sha1_hex(big)) for name in names)),
               BASE + "whole.dat.gz": us.gzipped(big), BASE + "last.dat.gz": us.gzipped(wrong),
               BASE + "cut.dat.gz": cut}
    expected = session(*CHECKED,
                       "Updating whole.dat (Big) to 2", downloaded(replies[BASE + "whole.dat.gz"]),
                       "Updating last.dat (Big) to 2", downloaded(replies[BASE + "last.dat.gz"]),
                       "Invalid checksum.\n", "Failed to download last.dat.\n",
                       "Updating cut.dat (Big) to 2", dots(delivered),
                       "...\nConnection failed: %s\n" % env.reset_text(),
                       "Failed to download cut.dat.\n")
    files = dict(layout, **{"whole.dat": big})
    with us.UpdateServer(replies) as srv:
        res = run(env, srv, [], layout)
        expect(res, expected, 0, files)
        expect_requests(res, names)
        if "no_thread" not in env.caps:
            return
        with tempfile.TemporaryDirectory(prefix="veltro-e2e-threads-") as tmp:
            log = os.path.join(tmp, "threads.log")
            res = run(env, srv, [], layout, preload=env.opts.preload_no_thread,
                      preload_vars={"VELTRO_E2E_THREAD_LOG": log})
            refused = open(log).read() if os.path.exists(log) else ""
    expect(res, expected, 0, files)
    expect_requests(res, names)
    if refused != "refused\n" * len(names):
        raise Failure("threads refused: %r, expected one per download" % refused)


# ---------------------------------------------------------------- hostile network

FEED_LIMIT = 16 << 20  # decoded feed bytes the client takes
SIGNATURE_LINE_MAX = 1024
WRITE_ERROR = "Failed writing received data to disk/application"
TIMED_OUT = "Timeout was reached"


def output_at_request(server, url):
    """A watch for run(): once the server holds the request for url, the program has sent it,
    so whatever it flushed before sending is in the pipe; take exactly that. The replies used
    with it keep the program waiting meanwhile."""
    def watch(proc):
        if not server.wait_for_request(url):
            raise Failure("no request for %s arrived" % url)
        if proc.poll() is not None:
            raise Failure("the program ended before its output could be looked at")
        fd = proc.stdout.fileno()
        os.set_blocking(fd, False)
        try:
            return os.read(fd, 1 << 16)
        except BlockingIOError:
            return b""
        finally:
            os.set_blocking(fd, True)
    return watch


def resign_line3(feed, line3):
    """The signed feed with another line 3, which the signature does not cover."""
    r, s, _, rest = feed.split(b"\n", 3)
    return r + b"\n" + s + b"\n" + line3 + b"\n" + rest


@case("feed-limit")
def feed_limit(env):
    """A signed feed of exactly 16 MiB is processed; one byte more, or a body that never ends,
    ends the run as a failed write does, with status 1 and nothing touched."""
    good = env.sign(entry("a.dat", "Alpha", "1", sha1_hex(A_OLD)))
    pad = FEED_LIMIT - len(resign_line3(good, b""))
    at_limit = resign_line3(good, b"c" * pad)
    over = resign_line3(good, b"c" * (pad + 1))
    layout = {"a.dat": A_OLD}
    with us.UpdateServer({FEED_URL: us.plain(at_limit)}) as srv:
        res = run(env, srv, [], layout)
    expect(res, session(*CHECKED, "a.dat (Alpha) is up to date (1).\n"), 0, layout)
    for reply in (us.plain(over), us.Endless()):
        with us.UpdateServer({FEED_URL: reply}) as srv:
            res = run(env, srv, ["-i"], layout)
        expect(res, session(CHECKED[0], "Connection failed: %s. Exiting.\n" % WRITE_ERROR), 1,
               layout)
        expect_requests(res, [])


@case("feed-gzip-zeros")
def feed_gzip_zeros(env):
    """The limit counts decoded bytes: 64 KiB of gzip that inflate to 64 MiB of zeros end the
    run like an oversized feed."""
    layout = {"a.dat": A_OLD}
    with us.UpdateServer({FEED_URL: us.gzip_bomb(64 << 20)}) as srv:
        res = run(env, srv, ["-i"], layout)
    expect(res, session(CHECKED[0], "Connection failed: %s. Exiting.\n" % WRITE_ERROR), 1, layout)
    expect_requests(res, [])


@case("feed-long-signature-line")
def feed_long_signature_line(env):
    """Signature lines up to 1024 bytes are read as before (leading zeros, a CR at the end);
    longer ones are refused before any number is read, even 1 MiB of digits, which would
    otherwise keep the program busy for minutes."""
    good = env.sign(entry("a.dat", "Alpha", "1", sha1_hex(A_OLD)))
    r, s, rest = good.split(b"\n", 2)
    zeros = lambda line, n: b"0" * (n - len(line)) + line  # noqa: E731
    layout = {"a.dat": A_OLD}
    cases = [
        (zeros(r, SIGNATURE_LINE_MAX) + b"\n" + s + b"\n" + rest, True),
        (r + b"\n" + zeros(s, SIGNATURE_LINE_MAX - 1) + b"\r\n" + rest, True),
        (zeros(r, SIGNATURE_LINE_MAX + 1) + b"\n" + s + b"\n" + rest, False),
        (r + b"\n" + zeros(s, SIGNATURE_LINE_MAX + 1) + b"\n" + rest, False),
        (b"f" * (1 << 20) + b"\n" + s + b"\n" + rest, False),
    ]
    for feed, valid in cases:
        with us.UpdateServer({FEED_URL: us.plain(feed)}) as srv:
            res = run(env, srv, [], layout)
        if valid:
            expect(res, session(*CHECKED, "a.dat (Alpha) is up to date (1).\n"), 0, layout)
        else:
            expect(res, session(*CHECKED[:2], "Invalid digital signature. Exiting.\n"), 1, layout)


@case("feed-stalls")
def feed_stalls(env):
    """A server that accepts the feed request and never answers, one that stops in mid-body and
    one that drips a byte every two seconds: each transfer ends after the stall time-out with
    libcurl's text and status 1. While the first waits, "Connecting to update server..." is
    already out of the pipe's other end."""
    body = env.sign(entry("a.dat", "Alpha", "2", sha1_hex(A_NEW)))
    layout = {"a.dat": A_OLD}
    for reply in (us.StallBeforeHeaders(), us.StallMidBody(body, 100), us.Drip(body)):
        with us.UpdateServer({FEED_URL: reply}) as srv:
            res = run(env, srv, ["-i"], layout, watch=output_at_request(srv, FEED_URL))
        expect(res, session(CHECKED[0], "Connection failed: %s. Exiting.\n" % TIMED_OUT), 1,
               layout)
        if res.watched != CHECKED[0]:
            raise Failure("%s: while the request waited the output was %r"
                          % (type(reply).__name__, res.watched))
        expect_requests(res, [])


@case("connect-timeout")
def connect_timeout(env):
    """A proxy whose listen queue is full never completes the connection: the connect time-out
    ends the run."""
    listener = us.socket.socket(us.socket.AF_INET, us.socket.SOCK_STREAM)
    fillers = []
    try:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        # Connections nobody accepts fill the queue; later handshakes are not answered.
        for _ in range(4):
            f = us.socket.socket(us.socket.AF_INET, us.socket.SOCK_STREAM)
            f.setblocking(False)
            f.connect_ex(listener.getsockname())
            fillers.append(f)
        layout = {"a.dat": A_OLD}
        res = run(env, None, [], layout, proxy="http://127.0.0.1:%d" % listener.getsockname()[1])
        expect(res, session(CHECKED[0], "Connection failed: %s. Exiting.\n" % TIMED_OUT), 1,
               layout)
    finally:
        for f in fillers:
            f.close()
        listener.close()


@case("product-stalls")
def product_stalls(env):
    """Product downloads that never get an answer, stop in mid-body or drip: each ends after the
    stall time-out with the connection failure lines, its temporary file gone and the installed
    file as it was; the next product is updated. While the first waits, its "Updating" words
    are out."""
    new = {n: content(n + "-new", 30000) for n in ("a", "b", "c", "d")}
    old = {n + ".dat": content(n + "-old", 500) for n in new}
    mid = us.gzipped(new["b"])
    mid_delivered = len(zlib.decompressobj(31).decompress(mid.body[:12000]))
    d = us.gzipped(new["d"])
    replies = {FEED_URL: env.feed(*(entry(n + ".dat", n.upper(), "2", sha1_hex(new[n]))
                                    for n in new)),
               BASE + "a.dat.gz": us.StallBeforeHeaders(),
               BASE + "b.dat.gz": us.StallMidBody(mid.body, 12000, mid.headers),
               BASE + "c.dat.gz": us.Drip(new["c"]),
               BASE + "d.dat.gz": d}
    failed = lambda name, dotted: (dotted + "...\nConnection failed: %s\n" % TIMED_OUT  # noqa
                                   + "Failed to download %s.\n" % name)
    with us.UpdateServer(replies) as srv:
        res = run(env, srv, [], old, watch=output_at_request(srv, BASE + "a.dat.gz"))
    expect(res, session(*CHECKED, "Updating a.dat (A) to 2", failed("a.dat", ""),
                        "Updating b.dat (B) to 2", failed("b.dat", dots(mid_delivered)),
                        "Updating c.dat (C) to 2", failed("c.dat", "."),
                        "Updating d.dat (D) to 2", downloaded(d)),
           0, {**old, "d.dat": new["d"]})
    if res.watched != "".join(CHECKED) + "Updating a.dat (A) to 2":
        raise Failure("while the download waited the output was %r" % res.watched)
    expect_requests(res, ["a.dat", "b.dat", "c.dat", "d.dat"])


@case("product-slow")
def product_slow(env):
    """A download that moves at 4 bytes a second for longer than the stall time-out is not
    ended: the product is installed as from a fast server."""
    new = content("slow-moving", 30000)
    reply = us.held_live(new)
    replies = {FEED_URL: env.feed(entry("a.dat", "Alpha", "3", sha1_hex(new))),
               BASE + "a.dat.gz": reply}

    def hold_past_the_time_out(proc):
        wait_requested(reply, "the product was never requested")
        time.sleep(env.opts.stall_timeout + 2)
        reply.release()
        return b""

    with us.UpdateServer(replies) as srv:
        res = run(env, srv, [], {"a.dat": A_OLD}, watch=hold_past_the_time_out)
    expect(res, session(*CHECKED, "Updating a.dat (Alpha) to 3", downloaded(reply)), 0,
           {"a.dat": new})


@case("product-endless")
def product_endless(env):
    """A product body that never ends: with a size line the download ends once that many bytes
    are written; without one it runs until the server gives up (here after 2 MiB). Either way
    the temporary file goes and the installed file stays; the next product is updated."""
    real = content("endless-real", 25000)
    old = {"sized.dat": content("sized-old", 100), "bare.dat": content("bare-old", 100)}
    nxt = content("next", 3000)
    nxt_reply = us.gzipped(nxt)
    replies = {FEED_URL: env.feed(entry("sized.dat", "Sized", "2", sha1_hex(real),
                                        extra=["size=%d" % len(real)]),
                                  entry("bare.dat", "Bare", "2", sha1_hex(real)),
                                  entry("next.dat", "Next", "1", sha1_hex(nxt))),
               BASE + "sized.dat.gz": us.Endless(),
               BASE + "bare.dat.gz": us.Endless(limit=2 << 20),
               BASE + "next.dat.gz": nxt_reply}
    with us.UpdateServer(replies) as srv:
        res = run(env, srv, ["-i"], old)
    expect(res, session(*CHECKED,
                        "Updating sized.dat (Sized) to 2", dots(len(real)),
                        "...\nConnection failed: %s\n" % WRITE_ERROR,
                        "Failed to download sized.dat.\n",
                        "Updating bare.dat (Bare) to 2", dots(2 << 20),
                        "...\nConnection failed: %s\n" % env.endless_cut_text(),
                        "Failed to download bare.dat.\n",
                        "Installing 1 of next.dat (Next)", downloaded(nxt_reply)),
           0, {**old, "next.dat": nxt})


@case("product-size-line")
def product_size_line(env):
    """A gzip bomb (256 KiB inflating to 256 MiB) for a product with a size line costs that
    many bytes of disk and no more. A size line equal to the product's length changes nothing,
    one byte short cuts the download; a malformed first size line (21 digits, not a number) is
    no size line, and 2^64 - 1 is a size like any other."""
    data = {n: content(n, 20000 + i) for i, n in enumerate(["bomb", "exact", "short", "long",
                                                           "nan", "max"])}
    sizes = {"bomb": ["size=%d" % len(data["bomb"])],
             "exact": ["size=%d" % len(data["exact"])],
             "short": ["size=%d" % (len(data["short"]) - 1)],
             "long": ["size=0%020d" % len(data["long"])],
             "nan": ["note", "size=x", "size=1"],
             "max": ["size=18446744073709551615"]}
    replies = {FEED_URL: env.feed(*(entry(n + ".dat", n, "1", sha1_hex(data[n]), extra=sizes[n])
                                    for n in data))}
    for n in data:
        replies[BASE + n + ".dat.gz"] = us.gzipped(data[n])
    replies[BASE + "bomb.dat.gz"] = us.gzip_bomb(256 << 20)
    cut = lambda n, written: ("Installing 1 of %s.dat (%s)" % (n, n) + dots(written)  # noqa
                              + "...\nConnection failed: %s\n" % WRITE_ERROR
                              + "Failed to download %s.dat.\n" % n)
    ok = lambda n: ("Installing 1 of %s.dat (%s)" % (n, n)  # noqa: E731
                    + downloaded(replies[BASE + n + ".dat.gz"]))
    with us.UpdateServer(replies) as srv:
        res = run(env, srv, ["-i"], {})
    expect(res, session(*CHECKED, cut("bomb", len(data["bomb"])), ok("exact"),
                        cut("short", len(data["short"]) - 1), ok("long"), ok("nan"), ok("max")),
           0, {n + ".dat": data[n] for n in ("exact", "long", "nan", "max")})


HEADER_BYTES_MAX = 64 << 10  # header and trailer bytes the client takes in one transfer


def header_run(body, headers, size):
    """A reply of `size` header bytes: a 100 Continue block, the final block and trailers after
    the chunked body, each with a share of them."""
    return us.Raw(body, headers, informational=[[("X-Early", "e" * 20000)]],
                  trailers=[("X-Trailer", "t" * 3000)] * 3, header_bytes=size)


@case("header-bytes-bound")
def header_bytes_bound(env):
    """The header bytes of a transfer count over all its blocks (a 100 Continue, the final
    response, the trailers after a chunked body) and start afresh with every transfer: a feed
    and two products that bring exactly 64 KiB each are taken, a product with a byte more fails
    as its transfer ends, and so does a feed with a byte more."""
    new = {n: content(n + "-bound", 12000) for n in ("a", "b", "c")}
    old = {n + ".dat": content(n + "-old", 300) for n in new}
    feed = us.gzipped(env.sign(b"".join(entry(n + ".dat", n.upper(), "2", sha1_hex(new[n]))
                                        for n in new)))
    gz = {n: us.gzipped(new[n]) for n in new}
    sizes = {"a": HEADER_BYTES_MAX, "b": HEADER_BYTES_MAX + 1, "c": HEADER_BYTES_MAX}
    replies = {FEED_URL: header_run(feed.body, feed.headers.items(), HEADER_BYTES_MAX)}
    for n in new:
        replies[BASE + n + ".dat.gz"] = header_run(gz[n].body, gz[n].headers.items(), sizes[n])
    assert all(r.size() == s for r, s in zip(replies.values(), [HEADER_BYTES_MAX, *sizes.values()]))
    with us.UpdateServer(replies) as srv:
        res = run(env, srv, [], old)
    expect(res, session(*CHECKED, "Updating a.dat (A) to 2", downloaded(gz["a"]),
                        "Updating b.dat (B) to 2", dots(len(new["b"])),
                        "...\nConnection failed: %s\n" % WRITE_ERROR, "Failed to download b.dat.\n",
                        "Updating c.dat (C) to 2", downloaded(gz["c"])),
           0, {**old, "a.dat": new["a"], "c.dat": new["c"]})
    expect_requests(res, ["a.dat", "b.dat", "c.dat"])
    with us.UpdateServer({FEED_URL: header_run(feed.body, feed.headers.items(),
                                               HEADER_BYTES_MAX + 1)}) as srv:
        res = run(env, srv, [], old)
    expect(res, session(CHECKED[0], "Connection failed: %s. Exiting.\n" % WRITE_ERROR), 1, old)
    expect_requests(res, [])


@case("feed-endless-headers")
def feed_endless_headers(env):
    """The feed request answered with trailers that never end after a valid feed, with header
    lines that never end, or with one header line longer than the bound: the transfer ends at
    64 KiB of header bytes, as a failed write does, with status 1 and nothing touched."""
    body = env.sign(entry("a.dat", "Alpha", "2", sha1_hex(A_NEW)))
    layout = {"a.dat": A_OLD}
    for reply in (us.EndlessTrailers(body), us.EndlessHeaders(),
                  us.EndlessHeaders(line_size=HEADER_BYTES_MAX + 1)):
        with us.UpdateServer({FEED_URL: reply}) as srv:
            res = run(env, srv, ["-i"], layout)
        expect(res, session(CHECKED[0], "Connection failed: %s. Exiting.\n" % WRITE_ERROR), 1,
               layout)
        expect_requests(res, [])


@case("product-endless-headers")
def product_endless_headers(env):
    """The same replies to product downloads, the trailers after the product's whole, valid
    body: each download ends at 64 KiB of header bytes with the connection failure lines, its
    temporary file gone and the installed file as it was; the next product is updated."""
    new = {n: content(n + "-headers", 15000) for n in ("t", "h", "u", "n")}
    old = {n + ".dat": content(n + "-old", 300) for n in new}
    t, nxt = us.gzipped(new["t"]), us.gzipped(new["n"])
    replies = {FEED_URL: env.feed(*(entry(n + ".dat", n.upper(), "2", sha1_hex(new[n]))
                                    for n in new)),
               BASE + "t.dat.gz": us.EndlessTrailers(t.body, t.headers),
               BASE + "h.dat.gz": us.EndlessHeaders(),
               BASE + "u.dat.gz": us.EndlessHeaders(line_size=HEADER_BYTES_MAX + 1),
               BASE + "n.dat.gz": nxt}
    failed = lambda name, dotted: (dotted + "...\nConnection failed: %s\n" % WRITE_ERROR  # noqa
                                   + "Failed to download %s.\n" % name)
    with us.UpdateServer(replies) as srv:
        res = run(env, srv, [], old)
    expect(res, session(*CHECKED, "Updating t.dat (T) to 2", failed("t.dat", dots(15000)),
                        "Updating h.dat (H) to 2", failed("h.dat", ""),
                        "Updating u.dat (U) to 2", failed("u.dat", ""),
                        "Updating n.dat (N) to 2", downloaded(nxt)),
           0, {**old, "n.dat": new["n"]})
    expect_requests(res, ["t.dat", "h.dat", "u.dat", "n.dat"])


# Content-Encoding lines of a reply and whether the client takes its body. The body is encoded
# with each listed coding in turn, so every refused one is a body a decoder would undo (zstd
# and br as streams of stored blocks; an unknown coding leaves the bytes as they are).
ENCODINGS = [
    ("none", [], True),
    ("gzip", ["gzip"], True),
    ("deflate", ["deflate"], True),
    ("x-gzip, in another case, with blanks", [" X-GZip\t"], True),
    ("identity alone", ["identity"], True),
    ("zstd five times", ["zstd, zstd, zstd, zstd, zstd"], False),
    ("gzip twice", ["gzip, gzip"], False),
    ("br", ["br"], False),
    ("deflate under gzip", ["deflate, gzip"], False),
    ("an unknown token", ["veltro"], False),
    ("gzip on two lines", ["gzip", "gzip"], False),
    ("identity beside gzip", ["identity, gzip"], False),
]


def encoded_reply(data, values, informational=()):
    codings = [c for v in values for c in v.split(",")]
    return us.Raw(us.content_encoded(data, codings), [("Content-Encoding", v) for v in values],
                  informational=informational)


@case("feed-content-encoding")
def feed_content_encoding(env):
    """A feed is taken without an encoding or with exactly one gzip or deflate layer; any other
    encoding ends the transfer before a byte of it is decoded, as a failed write does, status 1.
    A 100 Continue block's encoding is not the body's."""
    layout = {"a.dat": A_OLD}
    feed = env.sign(entry("a.dat", "Alpha", "1", sha1_hex(A_OLD)))
    early = [[("Content-Encoding", "zstd, zstd, zstd, zstd, zstd")]]
    rows = ENCODINGS + [("zstd in a 100 Continue, gzip after it", ["gzip"], True)]
    for what, values, taken in rows:
        reply = encoded_reply(feed, values, early if "Continue" in what else ())
        with us.UpdateServer({FEED_URL: reply}) as srv:
            res = run(env, srv, [], layout)
        try:
            if taken:
                expect(res, session(*CHECKED, "a.dat (Alpha) is up to date (1).\n"), 0, layout)
            else:
                expect(res, session(CHECKED[0], "Connection failed: %s. Exiting.\n"
                                    % WRITE_ERROR), 1, layout)
            expect_requests(res, [])
        except Failure as e:
            raise Failure("%s: %s" % (what, e))


@case("product-content-encoding")
def product_content_encoding(env):
    """The same rule for product downloads, one product per row: a refused one prints the
    connection failure lines without a dot and keeps the installed file."""
    new = [content("enc-%d" % i, 12000 + i) for i in range(len(ENCODINGS))]
    names = ["e%d.dat" % i for i in range(len(ENCODINGS))]
    old = {n: content(n + "-old", 300) for n in names}
    replies = {FEED_URL: env.feed(*(entry(n, "E", "2", sha1_hex(d)) for n, d in zip(names, new)))}
    lines = []
    for (what, values, taken), name, data in zip(ENCODINGS, names, new):
        reply = encoded_reply(data, values)
        replies[BASE + name + ".gz"] = reply
        lines.append("Updating %s (E) to 2" % name)
        if taken:
            lines.append(downloaded(reply, len(data)))
        else:
            lines.append("...\nConnection failed: %s\nFailed to download %s.\n"
                         % (WRITE_ERROR, name))
    with us.UpdateServer(replies) as srv:
        res = run(env, srv, [], old)
    expect(res, session(*CHECKED, *lines), 0,
           {**old, **{n: d for n, d, row in zip(names, new, ENCODINGS) if row[2]}})
    expect_requests(res, names)


# ---------------------------------------------------------------- careless hands

LOCKED = "Another updater is running in this directory. Exiting.\n"


@case("temp-planted-links")
def temp_planted_links(env):
    """A symbolic or a hard link planted at "<name>.tmp" and pointing outside the directory: it
    is removed as a link and the download goes to a new file, whether it then replaces the
    product, gets a 404 or fails its checksum. The link's target keeps its bytes and no other
    name. The symbolic link only where the program sees one as a link (not under Wine)."""
    new = content("links-new", 15000)
    names = ["ok.dat", "e404.dat", "bad.dat"]
    layout = {name: content("links-" + name, 40) for name in names}
    ok, e404, bad = us.gzipped(new), us.error_page(404, 3000), us.gzipped(new[:-1] + b"!")
    replies = {FEED_URL: env.feed(*(entry(name, "Linked", "2", sha1_hex(new)) for name in names)),
               BASE + "ok.dat.gz": ok, BASE + "e404.dat.gz": e404, BASE + "bad.dat.gz": bad}
    expected = session(*CHECKED, "Updating ok.dat (Linked) to 2", downloaded(ok),
                       "Updating e404.dat (Linked) to 2", dots(len(e404.body)),
                       "...\nReceived HTTP response code: 404\n", "Failed to download e404.dat.\n",
                       "Updating bad.dat (Linked) to 2", downloaded(bad), "Invalid checksum.\n",
                       "Failed to download bad.dat.\n")
    outside = tempfile.mkdtemp(prefix="veltro-e2e-outside-")
    try:
        for kind in ("symbolic", "hard") if "unix_symlinks" in env.caps else ("hard",):
            targets = {name: os.path.join(outside, "%s-%s" % (kind, name)) for name in names}
            secrets = {name: content("secret-%s-%s" % (kind, name), 5000) for name in names}
            for name in names:
                with open(targets[name], "wb") as f:
                    f.write(secrets[name])
            game_dir = tempfile.mkdtemp(prefix="veltro-e2e-")
            try:
                make_layout(game_dir, layout)
                for name in names:
                    plant = os.symlink if kind == "symbolic" else os.link
                    plant(targets[name], os.path.join(game_dir, name + ".tmp"))
                with us.UpdateServer(replies) as srv:
                    res = run(env, srv, [], game_dir=game_dir)
            finally:
                shutil.rmtree(game_dir, ignore_errors=True)
            expect(res, expected, 0, dict(layout, **{"ok.dat": new}))
            expect_requests(res, names)
            for name in names:
                with open(targets[name], "rb") as f:
                    if f.read() != secrets[name]:
                        raise Failure("%s link at %s.tmp: its target was written" % (kind, name))
                if os.stat(targets[name]).st_nlink != 1:
                    raise Failure("%s link at %s.tmp: the target still has %d names"
                                  % (kind, name, os.stat(targets[name]).st_nlink))
    finally:
        shutil.rmtree(outside, ignore_errors=True)


def file_mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def default_mode():
    """The mode a new file of the program gets: 0666 less the umask it inherits from here."""
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


@case("temp-swapped-during-download")
def temp_swapped_during_download(env):
    """Someone who can write the game directory swaps "a.dat.tmp", while the run downloads into
    it, for a symbolic link to a private file outside (where the program sees one as a link) or
    for a file of their own. The run still verifies what it wrote, but does not rename a name
    that is no longer its file: it says the rename failed, keeps the product as it was (its mode
    too) and leaves the swapped name alone. The file outside keeps its bytes and its mode 0600,
    which a chmod by name would have made the product's 0755."""
    kinds = (["symbolic"] if "unix_symlinks" in env.caps else []) + ["file"]
    outside = tempfile.mkdtemp(prefix="veltro-e2e-outside-")
    try:
        target = os.path.join(outside, "private")
        secret = content("swap-secret", 700)
        planted = content("swap-planted", 900)
        for kind in kinds:
            with open(target, "wb") as f:
                f.write(secret)
            os.chmod(target, 0o600)
            srv, reply, new, game_dir = slow_product_run(env, {"a.dat": A_OLD}, 0)
            try:
                product, tmp = os.path.join(game_dir, "a.dat"), os.path.join(game_dir, "a.dat.tmp")
                os.chmod(product, 0o755)
                with srv:
                    with first_run_held(env, srv, game_dir, reply) as first:
                        if kind == "symbolic":
                            os.unlink(tmp)
                            os.symlink(target, tmp)
                        else:
                            with open(tmp + ".planted", "wb") as f:
                                f.write(planted)
                            os.rename(tmp + ".planted", tmp)
                    res = finish(env, srv, first, game_dir)
                swapped = Link(target) if kind == "symbolic" else planted
                try:
                    expect(res, session(*CHECKED, "Updating a.dat (Alpha) to 3", downloaded(reply),
                                        "Failed to rename a.dat.tmp to a.dat.\n"),
                           0, {"a.dat": A_OLD, "a.dat.tmp": swapped})
                    expect_requests(res, ["a.dat"])
                    with open(target, "rb") as f:
                        if f.read() != secret:
                            raise Failure("the file outside was written")
                    if "unix_modes" in env.caps:
                        modes = (file_mode(target), file_mode(product))
                        if modes != (0o600, 0o755):
                            raise Failure("modes of the file outside and the product: %s"
                                          % ", ".join(map(oct, modes)))
                except Failure as e:
                    raise Failure("%s: %s" % (kind, e))
            finally:
                shutil.rmtree(game_dir, ignore_errors=True)
    finally:
        shutil.rmtree(outside, ignore_errors=True)


@case("product-mode-bits", needs={"unix_modes"})
def product_mode_bits(env):
    """The new file takes a regular product's read, write and execute bits, never its
    set-user-ID, set-group-ID or sticky bit. A product that is a link to another user's
    set-user-ID file (nobody's, when the tests run as root) hands on nothing: the new product is
    a regular file of the default mode, and the link's target keeps its bytes, owner and mode."""
    modes = {"suid.dat": (0o4755, 0o755), "sgid.dat": (0o2775, 0o775),
             "sticky.dat": (0o1777, 0o777), "plain.dat": (0o750, 0o750),
             "link.dat": (0o4777, default_mode())}
    new = {name: content("mode-new-" + name, 11000) for name in modes}
    replies = {FEED_URL: env.feed(*(entry(name, "Mode", "2", sha1_hex(new[name]))
                                    for name in modes))}
    replies.update({BASE + name + ".gz": us.gzipped(new[name]) for name in modes})
    outside = tempfile.mkdtemp(prefix="veltro-e2e-outside-")
    game_dir = tempfile.mkdtemp(prefix="veltro-e2e-")
    try:
        target = os.path.join(outside, "setuid-program")
        old = content("mode-old", 400)
        with open(target, "wb") as f:
            f.write(old)
        if os.geteuid() == 0:
            os.chown(target, 65534, 65534)
        os.chmod(target, modes["link.dat"][0])  # after the chown, which clears set-user-ID
        for name, (before, _) in modes.items():
            if name != "link.dat":
                with open(os.path.join(game_dir, name), "wb") as f:
                    f.write(old)
                os.chmod(os.path.join(game_dir, name), before)
        os.symlink(target, os.path.join(game_dir, "link.dat"))
        owner = os.stat(target)
        for name, (before, _) in modes.items():
            if file_mode(os.path.realpath(os.path.join(game_dir, name))) != before:
                raise Failure("%s: mode %o could not be set up" % (name, before))
        with us.UpdateServer(replies) as srv:
            res = run(env, srv, [], game_dir=game_dir)
        expect(res, session(*CHECKED, *("Updating %s (Mode) to 2" % name
                                        + downloaded(replies[BASE + name + ".gz"])
                                        for name in modes)), 0, new)
        got = {name: file_mode(os.path.join(game_dir, name)) for name in modes}
        want = {name: after for name, (_, after) in modes.items()}
        if got != want:
            raise Failure("modes after the update differ\n expected %s\n got      %s"
                          % ({n: oct(m) for n, m in want.items()},
                             {n: oct(m) for n, m in got.items()}))
        with open(target, "rb") as f:
            kept = f.read() == old
        after = os.stat(target)
        if not kept or (after.st_uid, after.st_gid, after.st_mode) != (owner.st_uid, owner.st_gid,
                                                                      owner.st_mode):
            raise Failure("the link's target was changed")
    finally:
        shutil.rmtree(game_dir, ignore_errors=True)
        shutil.rmtree(outside, ignore_errors=True)


HUGE = 1 << 40  # bytes of a sparse file whose reading would take minutes


@case("size-differs-not-read")
def size_differs_not_read(env):
    """A product of 1 TiB (sparse) whose signed size is 40 KB is updated without a byte of it
    read, and a kept "<name>.tmp" of 1 TiB is removed unread and the product downloaded afresh:
    the run ends in moments, where hashing either would take minutes. A kept download of the
    signed size and digest is still put in place without a request."""
    data = {n: content("sparse-" + n, 40000 + i) for i, n in enumerate(["big", "kept", "reuse"])}
    replies = {FEED_URL: env.feed(*(release_entry(n + ".dat", n, "2", data[n]) for n in data))}
    replies.update({BASE + n + ".dat.gz": us.gzipped(data[n]) for n in ("big", "kept")})
    game_dir = tempfile.mkdtemp(prefix="veltro-e2e-")
    try:
        old = content("sparse-old", 300)
        make_layout(game_dir, {"kept.dat": old, "reuse.dat": old, "reuse.dat.tmp": data["reuse"]})
        for name in ("big.dat", "kept.dat.tmp"):
            with open(os.path.join(game_dir, name), "wb") as f:
                f.truncate(HUGE)

        def no_huge_file_left():  # the layout is read back whole
            for name in os.listdir(game_dir):
                if os.lstat(os.path.join(game_dir, name)).st_size >= HUGE:
                    raise Failure("%s of %d bytes is left" % (name, HUGE))

        with us.UpdateServer(replies) as srv:
            res = finish(env, srv, start(env, srv, [], game_dir), game_dir, no_huge_file_left)
        expect(res, session(*CHECKED,
                            "Updating big.dat (big) to 2", downloaded(replies[BASE + "big.dat.gz"]),
                            "Updating kept.dat (kept) to 2",
                            downloaded(replies[BASE + "kept.dat.gz"]),
                            "Updating reuse.dat (reuse) to 2", REUSED),
               0, {n + ".dat": data[n] for n in data})
        expect_requests(res, ["big.dat", "kept.dat"])
    finally:
        shutil.rmtree(game_dir, ignore_errors=True)


def slow_product_run(env, layout, hold_at):
    """A feed with one out-of-date product whose reply is held after hold_at body bytes: the
    server, the held reply, its content and a game directory made from layout."""
    new = content("slow-new", 60000)
    # Held before any content, the transfer must keep moving, or the stall time-out would end it
    # while the test works; held in mid-body, the hold is short.
    reply = us.held_live(new) if hold_at == 0 else us.held(us.gzipped(new), hold_at)
    replies = {FEED_URL: env.feed(entry("a.dat", "Alpha", "3", sha1_hex(new))),
               BASE + "a.dat.gz": reply}
    game_dir = tempfile.mkdtemp(prefix="veltro-e2e-")
    make_layout(game_dir, layout)
    return us.UpdateServer(replies), reply, new, game_dir


@case("lock-overlapping-runs")
def lock_overlapping_runs(env):
    """A second run in the directory while the first is downloading: it says so, waits for
    Enter, ends with status 1, makes no request and touches nothing. The first run goes on and
    installs the whole product. A run in another directory is not kept out."""
    layout = {"a.dat": A_OLD}
    srv, reply, new, game_dir = slow_product_run(env, layout, 0)
    try:
        with srv:
            with first_run_held(env, srv, game_dir, reply) as first:
                # The first run's temporary file exists and stays empty while the reply is held.
                during = dict(layout, **{"a.dat.tmp": b""})
                for _ in range(2):
                    second = run(env, srv, ["--install"], game_dir=game_dir)
                    expect(second, LOCKED + PROMPT, 1, during)
                    if second.requests:
                        raise Failure("the locked-out run made requests: %s" % second.requests)
                elsewhere = run(env, srv, [], {"a.dat": new})
                expect(elsewhere, session(*CHECKED, "a.dat (Alpha) is up to date (3).\n"), 0,
                       {"a.dat": new})
            res = finish(env, srv, first, game_dir)
        expect(res, session(*CHECKED, "Updating a.dat (Alpha) to 3", downloaded(reply)), 0,
               {"a.dat": new})
    finally:
        shutil.rmtree(game_dir, ignore_errors=True)


@case("lock-released-on-death")
def lock_released_on_death(env):
    """A run killed in the middle of a download leaves its lock to the system: the next run in
    the directory takes it, replaces the dead run's partial temporary file and installs the
    product."""
    layout = {"a.dat": A_OLD}
    srv, reply, new, game_dir = slow_product_run(env, layout, 30000)
    try:
        with srv:
            with first_run_held(env, srv, game_dir, reply) as first:
                kill(first)
            srv.set_replies({FEED_URL: env.feed(entry("a.dat", "Alpha", "3", sha1_hex(new))),
                             BASE + "a.dat.gz": us.gzipped(new)})
            res = run(env, srv, [], game_dir=game_dir)
        expect(res, session(*CHECKED, "Updating a.dat (Alpha) to 3", downloaded(reply)), 0,
               {"a.dat": new})
        expect_requests(res, ["a.dat"])
    finally:
        shutil.rmtree(game_dir, ignore_errors=True)


NOT_REGULAR = "Not a regular file"
UNPRIVILEGED_ID = 65534  # nobody, as unprivileged_prefix() runs the program


def cannot_lock(reason):
    return "Cannot lock %s: %s. Exiting.\n" % (LOCK_FILE, reason)


@contextlib.contextmanager
def unprivileged_program(env):
    """A copy of the program where the unprivileged user can run it; the path, in the block."""
    bin_dir = tempfile.mkdtemp(prefix="veltro-e2e-bin-")
    try:
        program = os.path.join(bin_dir, os.path.basename(env.opts.program))
        shutil.copy2(env.opts.program, program)
        os.chmod(bin_dir, 0o755)
        yield program
    finally:
        shutil.rmtree(bin_dir, ignore_errors=True)


def give_to_unprivileged(path):
    """Makes the unprivileged user own `path` (already the case when the tests do not run as
    root)."""
    if os.geteuid() == 0:
        os.chown(path, UNPRIVILEGED_ID, UNPRIVILEGED_ID)


def nothing_to_download(env, reply):
    """Replies for the runs that come while the first one of slow_product_run() still downloads
    through `reply`: a feed that a.dat (A_OLD) is up to date with, so that a second run that is
    not kept out shows at once, instead of waiting for the held reply."""
    return {FEED_URL: env.feed(entry("a.dat", "Alpha", "1", sha1_hex(A_OLD))),
            BASE + "a.dat.gz": reply}


@case("lock-file")
def lock_file(env):
    """The lock is a file of the directory, veltro-updater.lock: a run creates it empty with
    mode 0600 (under umask 0 here, so the mode is the program's own choice; where the program
    sets Unix modes) and leaves it after the run; the next run takes it again. One that is there
    already keeps its bytes and its mode."""
    feed = env.feed(entry("a.dat", "Alpha", "1", sha1_hex(A_OLD)))
    up_to_date = session(*CHECKED, "a.dat (Alpha) is up to date (1).\n")
    game_dir = tempfile.mkdtemp(prefix="veltro-e2e-")
    lock_path = os.path.join(game_dir, LOCK_FILE)
    try:
        make_layout(game_dir, {"a.dat": A_OLD})
        with us.UpdateServer({FEED_URL: feed}) as srv:
            umask = os.umask(0)
            try:
                res = run(env, srv, [], game_dir=game_dir)
            finally:
                os.umask(umask)
            expect(res, up_to_date, 0, {"a.dat": A_OLD})
            if "unix_modes" in env.caps and stat.S_IMODE(os.stat(lock_path).st_mode) != 0o600:
                raise Failure("lock file created with mode %o"
                              % stat.S_IMODE(os.stat(lock_path).st_mode))
            res = run(env, srv, [], game_dir=game_dir)
            expect(res, up_to_date, 0, {"a.dat": A_OLD})
            with open(lock_path, "wb") as f:
                f.write(b"left by hand")
            os.chmod(lock_path, 0o644)
            res = run(env, srv, [], game_dir=game_dir)
            expect(res, up_to_date, 0, {"a.dat": A_OLD, LOCK_FILE: b"left by hand"})
            if stat.S_IMODE(os.stat(lock_path).st_mode) != 0o644:
                raise Failure("the lock file's mode changed to %o" % os.stat(lock_path).st_mode)
    finally:
        shutil.rmtree(game_dir, ignore_errors=True)


@case("lock-unreadable-directory", needs={"unprivileged"})
def lock_unreadable_directory(env):
    """A game directory of mode 0300 (its user may enter and write it, not list it): the lock
    works there all the same. A second run while the first downloads is kept out; the first
    installs the product."""
    layout = {"a.dat": A_OLD}
    srv, reply, new, game_dir = slow_product_run(env, layout, 0)

    def listable():  # so that the driver can read the layout back
        os.chmod(game_dir, 0o755)

    try:
        give_to_unprivileged(game_dir)
        os.chmod(game_dir, 0o300)
        with srv, unprivileged_program(env) as program:
            prefix = unprivileged_prefix()
            with first_run_held(env, srv, game_dir, reply, program, prefix) as first:
                srv.set_replies(nothing_to_download(env, reply))
                second = finish(env, srv, start(env, srv, [], game_dir, program, prefix),
                                game_dir, listable)
                expect(second, LOCKED + PROMPT, 1, dict(layout, **{"a.dat.tmp": b""}))
                if second.requests:
                    raise Failure("the locked-out run made requests: %s" % second.requests)
            res = finish(env, srv, first, game_dir)
        expect(res, session(*CHECKED, "Updating a.dat (Alpha) to 3", downloaded(reply)), 0,
               {"a.dat": new})
    finally:
        listable()
        shutil.rmtree(game_dir, ignore_errors=True)


@case("lock-cannot-take")
def lock_cannot_take(env):
    """When the lock cannot be taken for a reason other than another run, the run does not go
    on without it: the reason, status 1, before "Connecting to update server...", no request,
    nothing changed. Something other than a regular file at the lock file's name (never
    followed: a link's target outside keeps its bytes and mode, a dangling one creates nothing),
    an immutable lock file, and (as an unprivileged user) a lock file that user may not write and
    a directory where it may not create one."""
    outside = tempfile.mkdtemp(prefix="veltro-e2e-outside-")
    target, missing = os.path.join(outside, "target"), os.path.join(outside, "missing")
    with open(target, "wb") as f:
        f.write(b"outside")
    os.chmod(target, 0o644)
    feed = env.feed(entry("a.dat", "Alpha", "2", sha1_hex(A_NEW)))
    replies = {FEED_URL: feed, BASE + "a.dat.gz": us.gzipped(A_NEW)}
    # (what, what stands at the lock file's name or None, what it needs, reason)
    rows = [
        ("a directory", Dir({"inside": b"i"}), set(), NOT_REGULAR),
        ("a FIFO", Fifo(), set(), NOT_REGULAR),
        ("a link to a file", Link(target), {"unix_symlinks"}, NOT_REGULAR),
        ("a dangling link", Link(missing), {"unix_symlinks"}, NOT_REGULAR),
        ("an immutable file", b"", {"immutable"}, env.denied_text("EPERM")),
        ("a file its user may not write", b"", {"unprivileged"}, env.denied_text("EACCES")),
        ("a directory its user may not write", None, {"unprivileged"}, env.denied_text("EACCES")),
    ]
    try:
        with us.UpdateServer(replies) as srv, unprivileged_program(env) as program:
            for what, at_lock, needs, reason in rows:
                layout = {"a.dat": A_OLD}
                if at_lock is not None:
                    layout[LOCK_FILE] = at_lock
                game_dir = tempfile.mkdtemp(prefix="veltro-e2e-")
                lock_path = os.path.join(game_dir, LOCK_FILE)
                immutable = False
                try:
                    make_layout(game_dir, layout)
                    if "immutable" in needs:
                        # Only where the driver may set the attribute (root, a file system that
                        # has it).
                        immutable = subprocess.run(["chattr", "+i", lock_path],
                                                   capture_output=True).returncode == 0
                        if not immutable:
                            print("note: %s skipped: chattr +i refused" % what)
                            continue
                    elif not needs <= env.caps:
                        continue
                    if "unprivileged" in needs:
                        give_to_unprivileged(game_dir)
                        if at_lock is None:
                            os.chmod(game_dir, 0o555)
                        else:
                            os.chmod(lock_path, 0o400)
                        res = finish(env, srv, start(env, srv, [], game_dir, program,
                                                     unprivileged_prefix()), game_dir)
                    else:
                        res = run(env, srv, [], game_dir=game_dir)
                finally:
                    if immutable:
                        subprocess.run(["chattr", "-i", lock_path], check=True)
                    os.chmod(game_dir, 0o755)
                    shutil.rmtree(game_dir, ignore_errors=True)
                try:
                    expect(res, cannot_lock(reason) + PROMPT, 1, layout, locked=False)
                    if res.requests:
                        raise Failure("requests without the lock: %s" % res.requests)
                except Failure as e:
                    raise Failure("%s: %s" % (what, e))
        with open(target, "rb") as f:
            if f.read() != b"outside" or stat.S_IMODE(os.stat(target).st_mode) != 0o644:
                raise Failure("the linked file was changed")
        if os.path.lexists(missing):
            raise Failure("a file was created through the dangling link")
    finally:
        shutil.rmtree(outside, ignore_errors=True)


@case("lock-path-alias")
def lock_path_alias(env):
    """A second run that reaches the directory by another path (a symbolic link to it, its
    current directory under that name) is kept out as one by the same path."""
    layout = {"a.dat": A_OLD}
    srv, reply, new, game_dir = slow_product_run(env, layout, 0)
    aliases = tempfile.mkdtemp(prefix="veltro-e2e-alias-")
    try:
        alias = os.path.join(aliases, "game")
        os.symlink(game_dir, alias)
        with srv:
            with first_run_held(env, srv, game_dir, reply) as first:
                srv.set_replies(nothing_to_download(env, reply))
                second = finish(env, srv, start(env, srv, ["--install"], game_dir, through=alias),
                                game_dir)
                expect(second, LOCKED + PROMPT, 1, dict(layout, **{"a.dat.tmp": b""}))
                if second.requests:
                    raise Failure("the locked-out run made requests: %s" % second.requests)
            res = finish(env, srv, first, game_dir)
        expect(res, session(*CHECKED, "Updating a.dat (Alpha) to 3", downloaded(reply)), 0,
               {"a.dat": new})
    finally:
        shutil.rmtree(aliases, ignore_errors=True)
        shutil.rmtree(game_dir, ignore_errors=True)


@case("special-files-not-products", needs={"special_files"})
def special_files_not_products(env):
    """A FIFO, a link to /dev/zero and a link to a directory where products belong are not
    installed products: nothing waits on them or reads them for ever. --install replaces each
    entry by the product file; what a link pointed to stays as it was."""
    names = ["fifo.dat", "zero.dat", "dirlink.dat"]
    data = {name: content("special-" + name, 900) for name in names}
    outside = tempfile.mkdtemp(prefix="veltro-e2e-outside-")
    try:
        layout = {"fifo.dat": Fifo(), "zero.dat": Link("/dev/zero"), "dirlink.dat": Link(outside),
                  "b.dat": B}
        feed = env.feed(*(entry(name, "Special", "1", sha1_hex(data[name])) for name in names),
                        entry("b.dat", "Beta", "1", sha1_hex(B)))
        replies = {FEED_URL: feed}
        replies.update({BASE + name + ".gz": us.gzipped(data[name]) for name in names})
        with us.UpdateServer(replies) as srv:
            res = run(env, srv, [], layout)
            expect(res, session(*CHECKED, *("%s (Special) is not installed.\n" % name
                                            for name in names),
                                "b.dat (Beta) is up to date (1).\n"), 0, layout)
            expect_requests(res, [])
            res = run(env, srv, ["--install"], layout)
        expect(res, session(*CHECKED, *("Installing 1 of %s (Special)" % name
                                        + downloaded(replies[BASE + name + ".gz"])
                                        for name in names),
                            "b.dat (Beta) is up to date (1).\n"), 0, dict(data, **{"b.dat": B}))
        expect_requests(res, names)
        if os.listdir(outside):
            raise Failure("the linked directory was written: %s" % os.listdir(outside))
    finally:
        shutil.rmtree(outside, ignore_errors=True)


@case("names-table")
def names_table(env):
    """Names that are not plain files of the directory on every platform are warned about and
    skipped, with --install too: the directory and its parent (no "..tmp" or "...tmp" left),
    trailing dots and blanks ("trail." would be "trail" on Windows), device names in any case
    and with an extension (nothing hangs on a device; the console and clock devices too), the
    bytes < > " | ? * that a Windows name cannot hold, names ending in ".tmp" (another product's
    temporary file) or ".old" (whose "maps.old.tmp" would pass for the leftover of a product
    "maps" moved aside: the installed "maps.old" stays as it is), and the lock file's name in
    any case. Their near misses are products like any other."""
    trail, pair_old, pair_new = content("trail", 300), content("pair-old", 200), content("pair", 900)
    stray, maps_old = content("pair-tmp", 100), content("maps-old", 400)
    refused = [".", "..", "trail.", "trail ", "CON", "con", "PRN", "AUX", "nul", "Aux.txt",
               "Con.pak", "COM1", "com9", "LPT1", "lpt9.dat", "COM0", "pair.tmp", "x.TMP",
               "pair.old.tmp", "CONIN$", "conout$", "Clock$", "CONIN$.txt", "conout$ .log",
               "a<b", "a>b", 'a"b', "a|b", "a?b", "a*b", "*", "maps.old", "Maps.OLD",
               "veltro-updater.lock", "VELTRO-UPDATER.LOCK"]
    accepted = {"COM10": content("com10", 50), "CONSOLE.dat": content("console", 60),
                ".hidden": content("hidden", 70), "tmp": content("tmp", 80),
                "CONIN": content("conin", 90), "clock.dat": content("clock", 95),
                "maps.older": content("older", 99), "old": content("old", 101)}
    feed = env.feed(*(entry(name, "Refused", "1", sha1_hex(trail)) for name in refused),
                    entry("trail", "Trail", "1", sha1_hex(trail)),
                    entry("pair", "Pair", "2", sha1_hex(pair_new)),
                    *(entry(name, "Near", "1", sha1_hex(data)) for name, data in accepted.items()))
    replies = {FEED_URL: feed, BASE + "pair.gz": us.gzipped(pair_new)}
    replies.update({BASE + name + ".gz": us.gzipped(data) for name, data in accepted.items()})
    layout = {"trail": trail, "pair": pair_old, "pair.tmp": stray, "maps.old": maps_old}
    with us.UpdateServer(replies) as srv:
        res = run(env, srv, ["--install"], layout)
    expect(res, session(*CHECKED, *("WARNING: invalid name: %s\n" % name for name in refused),
                        "trail (Trail) is up to date (1).\n",
                        "Updating pair (Pair) to 2", downloaded(replies[BASE + "pair.gz"]),
                        *("Installing 1 of %s (Near)" % name
                          + downloaded(replies[BASE + name + ".gz"]) for name in accepted)),
           0, dict(accepted, **{"trail": trail, "pair": pair_new, "maps.old": maps_old}))
    expect_requests(res, ["pair", *accepted])


# ---------------------------------------------------------------- freshness

STATE = "veltro-updater.state"
OLDER = "The update feed is older than the one this directory was last updated from. Exiting.\n"


def release_entry(name, description, version, data, serial=None):
    """An entry as veltro-feed build writes it: the size line, and the serial line if given."""
    extra = ["size=%d" % len(data)]
    if serial is not None:
        extra.append("serial=%d" % serial)
    return entry(name, description, version, sha1_hex(data), extra=extra)


def body_digest(reply):
    """The SHA-1 of a feed reply's signed body: every byte after its third line."""
    return sha1_hex(decoded(reply).split(b"\n", 3)[3])


def state(serial, feed=None):
    """The record of a serial: with the digest line of the feed reply it was taken from, as the
    program writes it; without a feed, a record of the serial line alone, as earlier releases
    wrote it."""
    record = b"serial=%d\n" % serial
    if feed is not None:
        record += b"digest=%s\n" % body_digest(feed).encode()
    return record


@case("freshness")
def freshness(env):
    """Installed from a feed of serial 2, the directory refuses a replayed genuine feed of serial
    1 (the message, status 1, nothing requested or changed); serial 3 updates and raises the
    record, serial 3 again changes nothing; feeds without a serial are refused once a record
    exists (also one whose later entry has a serial: only the first entry's counts), and a feed
    whose first entry has serial 4 is taken whatever a later entry says."""
    v1, v2, v3 = (content("fresh-v%d" % i, 12000 + i) for i in (1, 2, 3))
    r1, r2, r3 = us.gzipped(v1), us.gzipped(v2), us.gzipped(v3)
    other = content("fresh-other", 500)

    def feed(version, data, serial, *more):
        return env.feed(release_entry("prod.pak", "Pack", version, data, serial), *more)

    game_dir = tempfile.mkdtemp(prefix="veltro-e2e-")
    try:
        feed2, feed3 = feed("2.0", v2, 2), feed("3.0", v3, 3)
        with us.UpdateServer({FEED_URL: feed2, BASE + "prod.pak.gz": r2}) as srv:
            res = run(env, srv, ["--install"], game_dir=game_dir)
            expect(res, session(*CHECKED, "Installing 2.0 of prod.pak (Pack)", downloaded(r2)), 0,
                   {"prod.pak": v2, STATE: state(2, feed2)})

            srv.set_replies({FEED_URL: feed("1.0", v1, 1), BASE + "prod.pak.gz": r1})
            for args in ([], ["--install"]):
                res = run(env, srv, args, game_dir=game_dir)
                expect(res, session(*CHECKED[:2], OLDER), 1,
                       {"prod.pak": v2, STATE: state(2, feed2)})
                expect_requests(res, [])

            srv.set_replies({FEED_URL: feed3, BASE + "prod.pak.gz": r3})
            res = run(env, srv, [], game_dir=game_dir)
            expect(res, session(*CHECKED, "Updating prod.pak (Pack) to 3.0", downloaded(r3)), 0,
                   {"prod.pak": v3, STATE: state(3, feed3)})
            res = run(env, srv, [], game_dir=game_dir)
            expect(res, session(*CHECKED, "prod.pak (Pack) is up to date (3.0).\n"), 0,
                   {"prod.pak": v3, STATE: state(3, feed3)})

            for unserialled in (feed("1.0", v1, None),
                                feed("1.0", v1, None,
                                     release_entry("other.dat", "Other", "1", other, 3))):
                srv.set_replies({FEED_URL: unserialled, BASE + "prod.pak.gz": r1})
                res = run(env, srv, ["--install"], game_dir=game_dir)
                expect(res, session(*CHECKED[:2], OLDER), 1,
                       {"prod.pak": v3, STATE: state(3, feed3)})
                expect_requests(res, [])

            feed4 = feed("3.0", v3, 4, release_entry("other.dat", "Other", "1", other, 1))
            srv.set_replies({FEED_URL: feed4})
            res = run(env, srv, [], game_dir=game_dir)
            expect(res, session(*CHECKED, "prod.pak (Pack) is up to date (3.0).\n",
                                "other.dat (Other) is not installed.\n"),
                   0, {"prod.pak": v3, STATE: state(4, feed4)})
    finally:
        shutil.rmtree(game_dir, ignore_errors=True)


@case("freshness-state-file")
def freshness_state_file(env):
    """A state file that is empty, malformed or larger than a record counts as missing and is
    rewritten by a feed with a serial (a malformed second line too: a digest in upper case or of
    another length, an empty line, a CR, a third line); "serial=9" without its LF is a record, and
    so is one with its digest line and no final LF. A record of the serial line alone, as earlier
    releases wrote it, is taken at the feed's serial and completed with the feed's digest. A feed
    without a serial creates no state file and leaves a malformed one as it is, but is refused once
    a record exists. A state file that cannot be replaced (a directory stands there) changes
    nothing of the run."""
    a = content("state-a", 800)
    layout = {"a.dat": a}
    up_to_date = session(*CHECKED, "a.dat (Alpha) is up to date (1).\n")
    hex40 = sha1_hex(b"some other body")
    written = object()  # the record of the case's own feed
    cases = [
        # (what, state file before or None, feed serial or None, accepted, state after)
        ("no state file, no serial", None, None, True, None),
        ("no state file", None, 4, True, written),
        ("empty", b"", 4, True, written),
        ("not a number", b"serial=abc\n", 4, True, written),
        ("two lines", b"serial=5\nserial=9\n", 4, True, written),
        ("21 digits", b"serial=000000000000000000009\n", 4, True, written),
        ("CR LF", b"serial=9\r\n", 4, True, written),
        ("longer than a record", b"serial=9\n" + b"#" * 100, 4, True, written),
        ("digest in upper case", b"serial=9\ndigest=" + hex40.upper().encode() + b"\n", 4, True,
         written),
        ("digest of 39 digits", b"serial=9\ndigest=" + hex40[1:].encode() + b"\n", 4, True,
         written),
        ("digest of 41 digits", b"serial=9\ndigest=0" + hex40.encode() + b"\n", 4, True, written),
        ("digest line with a CR", b"serial=9\ndigest=" + hex40.encode() + b"\r\n", 4, True,
         written),
        ("empty second line", b"serial=9\n\n", 4, True, written),
        ("a third line", b"serial=9\ndigest=" + hex40.encode() + b"\n\n", 4, True, written),
        ("no final LF", b"serial=9", 4, False, b"serial=9"),
        ("digest line without a final LF", b"serial=9\ndigest=" + hex40.encode(), 4, False,
         b"serial=9\ndigest=" + hex40.encode()),
        ("equal, of an earlier release", state(4), 4, True, written),
        ("malformed, feed without serial", b"serial=abc\n", None, True, b"serial=abc\n"),
        ("stored, feed without serial", state(3), None, False, state(3)),
        ("a directory", Dir({"x": b"x"}), 4, True, Dir({"x": b"x"})),
    ]
    for what, before, serial, accepted, after in cases:
        start = dict(layout) if before is None else dict(layout, **{STATE: before})
        feed = env.feed(release_entry("a.dat", "Alpha", "1", a, serial))
        if after is written:
            after = state(serial, feed)
        with us.UpdateServer({FEED_URL: feed}) as srv:
            res = run(env, srv, [], start)
        want = dict(layout) if after is None else dict(layout, **{STATE: after})
        try:
            if accepted:
                expect(res, up_to_date, 0, want)
            else:
                expect(res, session(*CHECKED[:2], OLDER), 1, want)
        except Failure as e:
            raise Failure("%s: %s" % (what, e))


@case("freshness-state-name")
def freshness_state_name(env):
    """No feed can name the state file as a product, in any letter case: the entries are warned
    about and skipped, and the record holds the feed's serial."""
    names = [STATE, STATE.upper(), "Veltro-Updater.State"]
    evil = b"serial=1\n"
    feed = env.feed(*(release_entry(n, "Evil", "1", evil, 8) for n in names))
    replies = {FEED_URL: feed}
    replies.update({BASE + n + ".gz": us.gzipped(evil) for n in names})
    with us.UpdateServer(replies) as srv:
        res = run(env, srv, ["--install"], {STATE: state(7)})
    expect(res, session(*CHECKED, *("WARNING: invalid name: %s\n" % n for n in names), HINT), 0,
           {STATE: state(8, feed)})
    expect_requests(res, [])


@case("freshness-overlapping-runs")
def freshness_overlapping_runs(env):
    """The first run raises the record before its product loop and holds the directory while a
    product is slow; a second run with a newer feed meanwhile is locked out and writes nothing.
    Neither leaves a half-written state file."""
    new = content("overlap-new", 20000)
    reply = us.held_live(new)
    feed5 = env.feed(release_entry("a.dat", "Alpha", "5", new, 5))
    replies = {FEED_URL: feed5, BASE + "a.dat.gz": reply}
    game_dir = tempfile.mkdtemp(prefix="veltro-e2e-")
    try:
        make_layout(game_dir, {"a.dat": A_OLD, STATE: state(4)})
        with us.UpdateServer(replies) as srv:
            with first_run_held(env, srv, game_dir, reply) as first:
                during = {"a.dat": A_OLD, "a.dat.tmp": b"", STATE: state(5, feed5)}
                if read_layout(game_dir) != with_lock_file(during):
                    raise Failure("while the first run downloads: %s"
                                  % describe(read_layout(game_dir)))
                srv.set_replies({FEED_URL: env.feed(release_entry("a.dat", "Alpha", "6", new, 6)),
                                 BASE + "a.dat.gz": reply})
                second = run(env, srv, [], game_dir=game_dir)
                expect(second, LOCKED + PROMPT, 1, during)
            res = finish(env, srv, first, game_dir)
        expect(res, session(*CHECKED, "Updating a.dat (Alpha) to 5", downloaded(reply)), 0,
               {"a.dat": new, STATE: state(5, feed5)})
    finally:
        shutil.rmtree(game_dir, ignore_errors=True)


@case("freshness-same-serial")
def freshness_same_serial(env):
    """The record holds the digest of the signed body it was taken from: a validly signed feed of
    the recorded serial with another body (an older product under the same serial) is refused as
    older, and so is one without a serial; the same body is taken, also under another free third
    line. A record of the serial line alone (an earlier release's) is taken as it is: the next
    feed of that serial is accepted whatever its body, and completes the record, so that the
    other body is refused from then on."""
    v1, v2 = content("same-v1", 15000), content("same-v2", 16000)
    r1, r2 = us.gzipped(v1), us.gzipped(v2)
    released_body = release_entry("prod.pak", "Pack", "2.0", v2, 5)
    released = env.feed(released_body)
    rival = env.feed(release_entry("prod.pak", "Pack", "1.0", v1, 5))
    unserialled = env.feed(release_entry("prod.pak", "Pack", "1.0", v1))
    other_line3 = us.plain(resign_line3(released.body, b"rebuilt elsewhere"))
    replies = {BASE + "prod.pak.gz": r2}
    game_dir = tempfile.mkdtemp(prefix="veltro-e2e-")
    try:
        with us.UpdateServer(dict(replies, **{FEED_URL: released})) as srv:
            res = run(env, srv, ["--install"], game_dir=game_dir)
            # Spelled out once: the serial line, then the SHA-1 of the entries that were signed.
            record = b"serial=5\ndigest=" + sha1_hex(released_body).encode() + b"\n"
            expect(res, session(*CHECKED, "Installing 2.0 of prod.pak (Pack)", downloaded(r2)), 0,
                   {"prod.pak": v2, STATE: record})

            for what, feed in (("another body of serial 5", rival),
                               ("no serial", unserialled)):
                srv.set_replies({FEED_URL: feed, BASE + "prod.pak.gz": r1})
                res = run(env, srv, ["--install"], game_dir=game_dir)
                try:
                    expect(res, session(*CHECKED[:2], OLDER), 1, {"prod.pak": v2, STATE: record})
                    expect_requests(res, [])
                except Failure as e:
                    raise Failure("%s: %s" % (what, e))

            for what, feed in (("the same feed", released), ("another line 3", other_line3)):
                srv.set_replies(dict(replies, **{FEED_URL: feed}))
                res = run(env, srv, [], game_dir=game_dir)
                try:
                    expect(res, session(*CHECKED, "prod.pak (Pack) is up to date (2.0).\n"), 0,
                           {"prod.pak": v2, STATE: record})
                except Failure as e:
                    raise Failure("%s: %s" % (what, e))

            # What an earlier release left: the serial alone. The first feed of that serial is
            # trusted (here the rival one), and its digest recorded.
            with open(os.path.join(game_dir, STATE), "wb") as f:
                f.write(state(5))
            srv.set_replies({FEED_URL: rival, BASE + "prod.pak.gz": r1})
            res = run(env, srv, [], game_dir=game_dir)
            expect(res, session(*CHECKED, "Updating prod.pak (Pack) to 1.0", downloaded(r1)), 0,
                   {"prod.pak": v1, STATE: state(5, rival)})
            srv.set_replies(dict(replies, **{FEED_URL: released}))
            res = run(env, srv, [], game_dir=game_dir)
            expect(res, session(*CHECKED[:2], OLDER), 1, {"prod.pak": v1, STATE: state(5, rival)})
            expect_requests(res, [])
    finally:
        shutil.rmtree(game_dir, ignore_errors=True)


# ---------------------------------------------------------------- files in use, kept downloads

REUSED = "\nUsing the verified download from an earlier run.\n"


def in_use(name):
    return "%s is in use by another program; close the game and run the updater again.\n" % name


def cannot_read(name, description):
    return ("%s (%s) cannot be read; close the game and run the updater again.\n"
            % (name, description))


@case("kept-download-reused")
def kept_download_reused(env):
    """A "<name>.tmp" with the feed's digest is what an earlier run verified: it replaces the
    product (or installs it) without a request. One with another digest, a hard link with the
    right content (and a symbolic link, where the program sees one) are downloaded afresh, and
    the links' targets keep their bytes."""
    a_new, b, c_new, h_new = (content(s, 12000) for s in ("kept-a", "kept-b", "kept-c", "kept-h"))
    links = ["hard.dat"] + (["sym.dat"] if "unix_symlinks" in env.caps else [])
    replies = {BASE + "c.dat.gz": us.gzipped(c_new)}
    replies.update({BASE + name + ".gz": us.gzipped(h_new) for name in links})
    replies[FEED_URL] = env.feed(entry("a.dat", "Alpha", "2", sha1_hex(a_new)),
                                 entry("b.dat", "Beta", "1", sha1_hex(b)),
                                 entry("c.dat", "Gamma", "2", sha1_hex(c_new)),
                                 *(entry(name, "Linked", "2", sha1_hex(h_new)) for name in links))
    layout = {"a.dat": A_OLD, "a.dat.tmp": a_new, "b.dat.tmp": b,
              "c.dat": content("kept-c-old", 10), "c.dat.tmp": content("kept-c-partial", 5000)}
    layout.update({name: content("kept-old-" + name, 10) for name in links})
    outside = tempfile.mkdtemp(prefix="veltro-e2e-outside-")
    game_dir = tempfile.mkdtemp(prefix="veltro-e2e-")
    try:
        make_layout(game_dir, layout)
        for name in links:
            target = os.path.join(outside, name)
            with open(target, "wb") as f:
                f.write(h_new)
            (os.link if name == "hard.dat" else os.symlink)(target, os.path.join(game_dir,
                                                                                 name + ".tmp"))
        with us.UpdateServer(replies) as srv:
            res = run(env, srv, ["--install"], game_dir=game_dir)
        for name in links:
            with open(os.path.join(outside, name), "rb") as f:
                if f.read() != h_new or os.stat(os.path.join(outside, name)).st_nlink != 1:
                    raise Failure("the link at %s.tmp was used or written through" % name)
    finally:
        shutil.rmtree(game_dir, ignore_errors=True)
        shutil.rmtree(outside, ignore_errors=True)
    expect(res, session(*CHECKED, "Updating a.dat (Alpha) to 2", REUSED,
                        "Installing 1 of b.dat (Beta)", REUSED,
                        "Updating c.dat (Gamma) to 2", downloaded(replies[BASE + "c.dat.gz"]),
                        *("Updating %s (Linked) to 2" % name
                          + downloaded(replies[BASE + name + ".gz"]) for name in links)),
           0, dict({"a.dat": a_new, "b.dat": b, "c.dat": c_new}, **{n: h_new for n in links}))
    expect_requests(res, ["c.dat", *links])


@case("moved-aside-leftovers")
def moved_aside_leftovers(env):
    """Files "<name>.old.tmp" that an earlier run moved aside are deleted when a run starts
    (directories of that name are not); they are never products."""
    layout = {"a.dat": A_OLD, "a.dat.old.tmp": content("aside", 300), "x.OLD.TMP.keep": b"k",
              "d.old.tmp": Dir({"inside": b"i"})}
    feed = env.feed(entry("a.dat", "Alpha", "1", sha1_hex(A_OLD)),
                    entry("a.dat.old.tmp", "Aside", "1", sha1_hex(A_OLD)))
    with us.UpdateServer({FEED_URL: feed}) as srv:
        res = run(env, srv, ["--install"], layout)
    expect(res, session(*CHECKED, "a.dat (Alpha) is up to date (1).\n",
                        "WARNING: invalid name: a.dat.old.tmp\n"),
           0, {"a.dat": A_OLD, "x.OLD.TMP.keep": b"k", "d.old.tmp": Dir({"inside": b"i"})})
    expect_requests(res, [])


@case("moved-aside-crash")
def moved_aside_crash(env):
    """A run that ended between moving a product aside and moving the verified file in leaves
    "<name>.old.tmp" and "<name>.tmp" without "<name>": the next start moves the product back
    instead of deleting it, and then puts the kept download in place without a request (or
    downloads afresh when the kept one is not the product's). A leftover beside its product, or
    with neither the product nor a download, is deleted as before."""
    a_old, a_new = content("crash-a-old", 3000), content("crash-a-new", 12000)
    b_old, b_new = content("crash-b-old", 2000), content("crash-b-new", 11000)
    c, d = content("crash-c", 500), content("crash-d", 600)
    c_stale = content("crash-c-stale", 400)
    b_reply = us.gzipped(b_new)
    feed = env.feed(entry("a.dat", "Alpha", "2", sha1_hex(a_new)),
                    entry("b.dat", "Beta", "2", sha1_hex(b_new)),
                    entry("c.dat", "Gamma", "1", sha1_hex(c)),
                    entry("d.dat", "Delta", "1", sha1_hex(d)))
    layout = {"a.dat.old.tmp": a_old, "a.dat.tmp": a_new,
              "b.dat.old.tmp": b_old, "b.dat.tmp": content("crash-b-partial", 5000),
              "c.dat": c, "c.dat.old.tmp": content("crash-c-aside", 300), "c.dat.tmp": c_stale,
              "d.dat.old.tmp": d}
    with us.UpdateServer({FEED_URL: feed, BASE + "b.dat.gz": b_reply}) as srv:
        res = run(env, srv, [], layout)
    expect(res, session(*CHECKED, "Updating a.dat (Alpha) to 2", REUSED,
                        "Updating b.dat (Beta) to 2", downloaded(b_reply),
                        "c.dat (Gamma) is up to date (1).\n", "d.dat (Delta) is not installed.\n"),
           0, {"a.dat": a_new, "b.dat": b_new, "c.dat": c, "c.dat.tmp": c_stale})
    expect_requests(res, ["b.dat"])


@case("read-only-leftovers", needs={"readonly_attribute"})
def read_only_leftovers(env):
    """A stale "<name>.tmp" and a leftover "<name>.old.tmp" that are read-only lose the
    attribute and go: the product is downloaded afresh. Hard links to read-only files elsewhere
    at those names are left alone, since clearing the attribute through them would clear it on
    the file elsewhere: the leftover stays, the download cannot be opened, and the files
    elsewhere stay read-only with their bytes and both names."""
    a, b_old, b_new = content("ro-a", 700), content("ro-b-old", 800), content("ro-b-new", 9000)
    c_old, c_new, d = content("ro-c-old", 600), content("ro-c-new", 8000), content("ro-d", 500)
    secrets = {"a.dat.old.tmp": content("ro-secret-a", 900),
               "c.dat.tmp": content("ro-secret-c", 1000)}
    b_reply = us.gzipped(b_new)
    feed = env.feed(entry("a.dat", "Alpha", "1", sha1_hex(a)),
                    entry("b.dat", "Beta", "2", sha1_hex(b_new)),
                    entry("c.dat", "Gamma", "2", sha1_hex(c_new)),
                    entry("d.dat", "Delta", "1", sha1_hex(d)))
    replies = {FEED_URL: feed, BASE + "b.dat.gz": b_reply, BASE + "c.dat.gz": us.gzipped(c_new)}
    outside = tempfile.mkdtemp(prefix="veltro-e2e-outside-")
    game_dir = tempfile.mkdtemp(prefix="veltro-e2e-")
    try:
        make_layout(game_dir, {"a.dat": a, "b.dat": b_old, "b.dat.tmp": content("ro-stale", 300),
                               "c.dat": c_old, "d.dat": d,
                               "d.dat.old.tmp": content("ro-aside", 200)})
        for name in ("b.dat.tmp", "d.dat.old.tmp"):
            os.chmod(os.path.join(game_dir, name), 0o444)
        for name, data in secrets.items():
            path = os.path.join(outside, name)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o444)
            os.link(path, os.path.join(game_dir, name))
        with us.UpdateServer(replies) as srv:
            res = run(env, srv, [], game_dir=game_dir)
        for name, data in secrets.items():
            path = os.path.join(outside, name)
            st = os.stat(path)
            with open(path, "rb") as f:
                if f.read() != data or stat.S_IMODE(st.st_mode) != 0o444 or st.st_nlink != 2:
                    raise Failure("the file elsewhere linked at %s was changed: mode %o, %d names"
                                  % (name, stat.S_IMODE(st.st_mode), st.st_nlink))
    finally:
        shutil.rmtree(game_dir, ignore_errors=True)
        shutil.rmtree(outside, ignore_errors=True)
    expect(res, session(*CHECKED, "a.dat (Alpha) is up to date (1).\n",
                        "Updating b.dat (Beta) to 2", downloaded(b_reply),
                        "Updating c.dat (Gamma) to 2",
                        "...\nFailed to open c.dat.tmp for writing\n",
                        "d.dat (Delta) is up to date (1).\n"),
           0, {"a.dat": a, "a.dat.old.tmp": secrets["a.dat.old.tmp"], "b.dat": b_new,
               "c.dat": c_old, "c.dat.tmp": secrets["c.dat.tmp"], "d.dat": d})
    expect_requests(res, ["b.dat"])


def unprivileged_prefix():
    """The command that runs the program as a user that file permissions apply to."""
    if os.geteuid() != 0:
        return ()
    return ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--")


@case("product-unreadable", needs={"unprivileged"})
def product_unreadable(env):
    """A product file without read permission is found but cannot be read: it is reported so,
    counts as found (no hint), and is not downloaded, with --install neither. A missing one is
    still not installed."""
    a_new, c = content("unread-a", 500), content("unread-c", 700)
    feed = env.feed(entry("a.dat", "Alpha", "2", sha1_hex(a_new)),
                    entry("c.dat", "Gamma", "1", sha1_hex(c)))
    replies = {FEED_URL: feed, BASE + "a.dat.gz": us.gzipped(a_new),
               BASE + "c.dat.gz": us.gzipped(c)}
    # The program is copied where that user can run it, and the game directory is that user's.
    bin_dir = tempfile.mkdtemp(prefix="veltro-e2e-bin-")
    game_dir = tempfile.mkdtemp(prefix="veltro-e2e-")
    try:
        program = os.path.join(bin_dir, os.path.basename(env.opts.program))
        shutil.copy2(env.opts.program, program)
        os.chmod(bin_dir, 0o755)
        make_layout(game_dir, {"a.dat": A_OLD})
        if os.geteuid() == 0:
            os.chown(game_dir, 65534, 65534)
        path = os.path.join(game_dir, "a.dat")

        def unreadable():
            os.chmod(path, 0)

        def readable():  # so that the driver can read the layout back
            os.chmod(path, 0o644)

        unreadable()
        with us.UpdateServer(replies) as srv:
            res = finish(env, srv, start(env, srv, [], game_dir, program, unprivileged_prefix()),
                         game_dir, readable)
            expect(res, session(*CHECKED, cannot_read("a.dat", "Alpha"),
                                "c.dat (Gamma) is not installed.\n"), 0, {"a.dat": A_OLD})
            expect_requests(res, [])
            unreadable()
            res = finish(env, srv, start(env, srv, ["-i"], game_dir, program,
                                         unprivileged_prefix()), game_dir, readable)
        expect(res, session(*CHECKED, cannot_read("a.dat", "Alpha"),
                            "Installing 1 of c.dat (Gamma)", downloaded(replies[BASE + "c.dat.gz"])),
               0, {"a.dat": A_OLD, "c.dat": c})
        expect_requests(res, ["c.dat"])
    finally:
        shutil.rmtree(game_dir, ignore_errors=True)
        shutil.rmtree(bin_dir, ignore_errors=True)


def expect_session(result, stdout, rc=0):
    """As expect(), for the cases that look only at some of the files left."""
    expect_stdout(result, stdout)
    if result.rc != rc:
        raise Failure("exit status %d, expected %d" % (result.rc, rc))


def commit_log_faults(lines, root):
    """The faults a commit log (see commit_log.cpp) shows, and the names renamed in `root`. A
    file must be synced at the size it has when it takes its new name, and the directory synced
    after that rename, before the next one."""
    faults, renamed = [], []
    synced = {}  # path: its size at its last sync
    dir_pending = None  # the directory of the last rename, until it is synced
    for fields in lines:
        if fields[0] == "sync":
            synced[fields[1]] = int(fields[2])
            if fields[1] == dir_pending:
                dir_pending = None
        elif fields[0] == "rename":
            src, dst, size = fields[1], fields[2], int(fields[3])
            if dir_pending is not None:
                faults.append("%s renamed before the directory of the rename before it was synced"
                              % src)
            last = synced.pop(src, None)
            if last != int(size):
                faults.append("%s took the name %s at %d bytes, last synced %s"
                              % (src, dst, size, "never" if last is None else "at %d" % last))
            renamed.append(os.path.relpath(dst, root))
            dir_pending = os.path.dirname(dst)
    if dir_pending is not None:
        faults.append("the directory %s was not synced after the last rename" % dir_pending)
    return faults, renamed


@case("replacements-committed", needs={"commit_log"})
def replacements_committed(env):
    """Whatever takes a name in the game directory is written through first: the state record, a
    downloaded product and a kept download are each synced whole before their rename, and the
    directory after it, before the next rename."""
    a_new, b = content("commit-a", 30000), content("commit-b", 9000)
    a_reply = us.gzipped(a_new)
    replies = {FEED_URL: env.feed(release_entry("a.dat", "Alpha", "2", a_new, 7),
                                  release_entry("b.dat", "Beta", "1", b, 7)),
               BASE + "a.dat.gz": a_reply}
    game_dir = tempfile.mkdtemp(prefix="veltro-e2e-")
    log_dir = tempfile.mkdtemp(prefix="veltro-e2e-log-")
    try:
        make_layout(game_dir, {"a.dat": A_OLD, "b.dat.tmp": b})
        log = os.path.join(log_dir, "commit.log")
        with us.UpdateServer(replies) as srv:
            res = run(env, srv, ["--install"], game_dir=game_dir,
                      preload=env.opts.preload_commit_log,
                      preload_vars={"VELTRO_E2E_COMMIT_LOG": log})
        lines = []
        if os.path.exists(log):
            with open(log) as f:
                lines = [line.split("\t") for line in f.read().splitlines()]
        faults, renamed = commit_log_faults(lines, os.path.realpath(game_dir))
    finally:
        shutil.rmtree(game_dir, ignore_errors=True)
        shutil.rmtree(log_dir, ignore_errors=True)
    expect_session(res, session(*CHECKED, "Updating a.dat (Alpha) to 2", downloaded(a_reply),
                                "Installing 1 of b.dat (Beta)", REUSED))
    if res.files.get("a.dat") != a_new or res.files.get("b.dat") != b or STATE not in res.files:
        raise Failure("files left differ:\n%s" % describe(res.files))
    if faults:
        raise Failure("; ".join(faults))
    if not {STATE, "a.dat", "b.dat"} <= set(renamed):
        raise Failure("renames seen: %s, expected the state record, a.dat and b.dat" % renamed)


@case("temp-link-race", needs={"plant_link"})
def temp_link_race(env):
    """A link planted at a temporary file's name after the program removed what stood there,
    before it creates the new file (symbolic or hard, at a product's temporary file or the state
    record's): the creation fails and nothing is written through the link; its target keeps its
    bytes and the link stays as planted. Without its temporary file the product is not
    downloaded; without the state record's the record is not written and the run goes on."""
    new, secret = content("race-new", 20000), content("race-secret", 4000)
    reply = us.gzipped(new)
    replies = {FEED_URL: env.feed(release_entry("a.dat", "Alpha", "2", new, 3)),
               BASE + "a.dat.gz": reply}
    state_temp = STATE + ".tmp"
    outcomes = {
        # planted at: (output of the product's check, requests, a.dat after, state record left)
        "a.dat.tmp": ("...\nFailed to open a.dat.tmp for writing\n", [], A_OLD, True),
        state_temp: (downloaded(reply), ["a.dat"], new, False),
    }
    for at, kind in [("a.dat.tmp", "symbolic"), ("a.dat.tmp", "hard"),
                     (state_temp, "symbolic"), (state_temp, "hard")]:
        check_output, requests, a_after, state_left = outcomes[at]
        outside = tempfile.mkdtemp(prefix="veltro-e2e-outside-")
        game_dir = tempfile.mkdtemp(prefix="veltro-e2e-")
        try:
            target = os.path.join(outside, "secret")
            with open(target, "wb") as f:
                f.write(secret)
            make_layout(game_dir, {"a.dat": A_OLD})
            with us.UpdateServer(replies) as srv:
                res = run(env, srv, [], game_dir=game_dir, preload=env.opts.preload_plant_link,
                          preload_vars={"VELTRO_E2E_PLANT_AT": at,
                                        "VELTRO_E2E_PLANT_TARGET": target,
                                        "VELTRO_E2E_PLANT_KIND": kind})
            with open(target, "rb") as f:
                written_through = f.read() != secret
            planted = os.path.join(game_dir, at)
            still_planted = (os.path.islink(planted) and os.readlink(planted) == target
                             if kind == "symbolic"
                             else os.path.exists(planted) and os.path.samefile(planted, target))
        finally:
            shutil.rmtree(game_dir, ignore_errors=True)
            shutil.rmtree(outside, ignore_errors=True)
        what = "%s link at %s" % (kind, at)
        if written_through:
            raise Failure("%s: its target was written" % what)
        try:
            expect_session(res, session(*CHECKED, "Updating a.dat (Alpha) to 2", check_output))
            expect_requests(res, requests)
        except Failure as e:
            raise Failure("%s: %s" % (what, e))
        if not still_planted:
            raise Failure("%s: the link was not left as planted" % what)
        if res.files.get("a.dat") != a_after or (STATE in res.files) != state_left:
            raise Failure("%s: files left differ:\n%s" % (what, describe(res.files)))


@case("leftovers-only-files", needs={"special_files", "unix_symlinks"})
def leftovers_only_files(env):
    """The clean-up of moved-aside products deletes regular files only: a symbolic link named
    "<name>.old.tmp" (to a file outside, or to nothing) and a FIFO of such a name stay, and what
    the link points to keeps its bytes."""
    secret = content("leftover-secret", 600)
    outside = tempfile.mkdtemp(prefix="veltro-e2e-outside-")
    try:
        target = os.path.join(outside, "secret")
        with open(target, "wb") as f:
            f.write(secret)
        kept = {"link.old.tmp": Link(target), "dangling.old.tmp": Link(target + ".missing"),
                "fifo.old.tmp": Fifo()}
        layout = dict(kept, **{"a.dat": A_OLD, "a.dat.old.tmp": content("aside", 300)})
        with us.UpdateServer({FEED_URL: env.feed(entry("a.dat", "Alpha", "1",
                                                       sha1_hex(A_OLD)))}) as srv:
            res = run(env, srv, [], layout)
        with open(target, "rb") as f:
            if f.read() != secret:
                raise Failure("the target of link.old.tmp was written")
    finally:
        shutil.rmtree(outside, ignore_errors=True)
    expect_session(res, session(*CHECKED, "a.dat (Alpha) is up to date (1).\n"))
    aside = {name: value for name, value in res.files.items() if name.endswith(".old.tmp")}
    if aside != kept or res.files.get("a.dat") != A_OLD:
        raise Failure("files left differ\n--- expected\n%s\n--- got\n%s"
                      % (describe(dict(kept, **{"a.dat": A_OLD})), describe(res.files)))


@case("self-update")
def self_update(env):
    """The feed lists the running program's own file: the new one takes its place while it runs
    (on Windows the running one is moved aside to "<name>.old.tmp", which the next start
    deletes). The new program runs: it finds itself up to date."""
    name = os.path.basename(env.opts.program)
    with open(env.opts.program, "rb") as f:
        old = f.read()
    new = old + b"\0veltro self-update test\n"  # trailing bytes leave the program runnable
    reply = us.gzipped(new)
    replies = {FEED_URL: env.feed(entry(name, "Updater", "2", sha1_hex(new))),
               BASE + name + ".gz": reply}
    game_dir = tempfile.mkdtemp(prefix="veltro-e2e-")
    try:
        program = os.path.join(game_dir, name)
        shutil.copy2(env.opts.program, program)
        with us.UpdateServer(replies) as srv:
            res = finish(env, srv, start(env, srv, [], game_dir, program), game_dir)
            aside = {name + ".old.tmp": old} if env.opts.crlf else {}
            expect(res, session(*CHECKED, "Updating %s (Updater) to 2" % name, downloaded(reply)),
                   0, dict(aside, **{name: new}))
            expect_requests(res, [name])
            res = finish(env, srv, start(env, srv, [], game_dir, program), game_dir)
        expect(res, session(*CHECKED, "%s (Updater) is up to date (2).\n" % name), 0, {name: new})
        expect_requests(res, [])
    finally:
        shutil.rmtree(game_dir, ignore_errors=True)


class Holder:
    """The holder program keeping one file of a game directory open in a sharing mode, until
    released."""

    def __init__(self, env, game_dir, mode, name):
        cmd = env.opts.launcher.split() + [os.path.abspath(env.opts.holder), mode, name]
        self.proc = subprocess.Popen(cmd, cwd=game_dir, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        line = self.proc.stdout.readline().decode("latin-1").strip()
        if line != "holding":
            self.release()
            raise Failure("holder %s %s: %r" % (mode, name, line))

    def release(self):
        try:
            self.proc.communicate(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.communicate()


@case("held-products", needs={"holder"})
def held_products(env):
    """A game holds its products while the updater runs. Held with read sharing, the product can
    be neither replaced nor moved aside: the verified download stays and the player is told to
    close the game. With read and delete sharing it is moved aside and replaced. Held without
    sharing it cannot be read, is not downloaded and still counts as found. Once the game has
    ended, the next run uses the kept download without a request and updates the last one."""
    names = {"read.dat": "read", "rdel.dat": "read-delete", "none.dat": "none"}
    old = {name: content("held-old-" + name, 3000) for name in names}
    new = {name: content("held-new-" + name, 14000) for name in names}
    replies = {FEED_URL: env.feed(*(entry(name, "Held", "2", sha1_hex(new[name]))
                                    for name in names))}
    replies.update({BASE + name + ".gz": us.gzipped(new[name]) for name in names})
    game_dir = tempfile.mkdtemp(prefix="veltro-e2e-")
    holders = []
    try:
        make_layout(game_dir, old)
        with us.UpdateServer(replies) as srv:
            try:
                for name, mode in names.items():
                    holders.append(Holder(env, game_dir, mode, name))
                res = run(env, srv, [], game_dir=game_dir)
            finally:
                for holder in holders:
                    holder.release()
            expect(res, session(*CHECKED,
                                "Updating read.dat (Held) to 2",
                                downloaded(replies[BASE + "read.dat.gz"]),
                                "Failed to rename read.dat.tmp to read.dat.\n", in_use("read.dat"),
                                "Updating rdel.dat (Held) to 2",
                                downloaded(replies[BASE + "rdel.dat.gz"]),
                                cannot_read("none.dat", "Held")),
                   # The moved-aside file is deleted, but its name stays until the game closes it.
                   0, {"read.dat": old["read.dat"], "read.dat.tmp": new["read.dat"],
                       "rdel.dat": new["rdel.dat"], "rdel.dat.old.tmp": old["rdel.dat"],
                       "none.dat": old["none.dat"]})
            expect_requests(res, ["read.dat", "rdel.dat"])
            if "rdel.dat.old.tmp" in os.listdir(game_dir):
                raise Failure("rdel.dat.old.tmp stays after the game closed it")
            res = run(env, srv, [], game_dir=game_dir)
        expect(res, session(*CHECKED, "Updating read.dat (Held) to 2", REUSED,
                            "rdel.dat (Held) is up to date (2).\n",
                            "Updating none.dat (Held) to 2",
                            downloaded(replies[BASE + "none.dat.gz"])), 0, new)
        expect_requests(res, ["none.dat"])
    finally:
        shutil.rmtree(game_dir, ignore_errors=True)


# ---------------------------------------------------------------- entry


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--program", help="the test twin veltro-updater-test")
    ap.add_argument("--feed-tool", help="veltro-feed, to sign the feeds")
    ap.add_argument("--key", help="the fixture private key (PEM) the twin trusts")
    ap.add_argument("--launcher", help="command that runs the program, e.g. wine")
    ap.add_argument("--crlf", action="store_true", help="the program writes CR LF line ends")
    ap.add_argument("-k", dest="patterns", action="append", default=[],
                    help="run the cases whose name matches (glob); repeatable")
    ap.add_argument("--with", dest="with_caps", action="append", default=[],
                    help="the platform has this capability")
    ap.add_argument("--without", dest="without_caps", action="append", default=[],
                    help="the platform lacks this capability")
    ap.add_argument("--preload-no-curl", metavar="LIB",
                    help="library that makes curl_easy_init fail when preloaded")
    ap.add_argument("--preload-commit-log", metavar="LIB",
                    help="library that logs the program's syncs and renames when preloaded")
    ap.add_argument("--preload-plant-link", metavar="LIB",
                    help="library that plants a link after the program removes a name")
    ap.add_argument("--preload-no-thread", metavar="LIB",
                    help="library that refuses every new thread of the program when preloaded")
    ap.add_argument("--stall-timeout", type=int, default=3,
                    help="the program's stall time-out in seconds (the test twin's)")
    ap.add_argument("--holder", metavar="EXE",
                    help="the Windows helper that holds a file open, run through the launcher")
    ap.add_argument("--list", action="store_true", help="print the case names and stop")
    ap.add_argument("--keep", action="store_true", help="keep the game directories")
    opts = ap.parse_args()

    if opts.list:
        print("\n".join(name for name, _, _ in CASES))
        return 0
    for need in ("program", "feed_tool", "key"):
        if getattr(opts, need) is None:
            ap.error("--%s is required" % need.replace("_", "-"))

    caps = set() if opts.launcher else set(CAPABILITIES)
    if opts.preload_no_curl and not opts.launcher:
        caps.add("preload")
    if opts.preload_commit_log and not opts.launcher:
        caps.add("commit_log")
    if opts.preload_plant_link and not opts.launcher:
        caps.add("plant_link")
    if opts.preload_no_thread and not opts.launcher:
        caps.add("no_thread")
    if opts.holder and opts.launcher:
        caps.add("holder")
    if opts.launcher and opts.crlf:
        caps.add("readonly_attribute")
    caps |= set(opts.with_caps)
    caps -= set(opts.without_caps)
    selected = [c for c in CASES
                if not opts.patterns or any(fnmatch.fnmatchcase(c[0], p) for p in opts.patterns)]
    if not selected:
        print("no case matches %s" % opts.patterns)
        return 2

    env = Env(opts, caps)
    failed = ran = 0
    for name, needs, fn in selected:
        missing = needs - caps
        if missing:
            print("SKIP %s (needs %s)" % (name, ", ".join(sorted(missing))))
            continue
        ran += 1
        try:
            fn(env)
            print("PASS %s" % name)
        except Failure as e:
            failed += 1
            print("FAIL %s: %s" % (name, e))
        except Exception:  # a broken case must fail loudly, not pass
            failed += 1
            print("FAIL %s: error in the test\n%s" % (name, traceback.format_exc()))
    if failed:
        return 1
    return 0 if ran else SKIPPED


SKIPPED = 77  # every selected case was skipped; ctest reports the test as skipped


if __name__ == "__main__":
    sys.exit(main())
