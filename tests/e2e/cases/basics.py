"""The command line and the output of a run: the switches, a typical update, the progress dots
and size report, the hint, and a run that cannot start libcurl."""

import os
import re
import shutil
import tempfile

import update_server as us
from harness import (ARGV0, A_NEW, A_OLD, B, BASE, CHECKED, Dir, FEED_URL, Failure, HINT, case,
                     content, content_with_gzip_size, downloaded, entry, expect, expect_requests,
                     finish, make_layout, run, session, sha1_hex, start, windows_path)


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


@case("install-cmd", needs={"install_cmd"})
def install_cmd(env):
    """install-veltro.cmd of the Windows zip, beside veltro-updater.exe in a game folder and
    started by cmd from another folder (Explorer starts a double-clicked file in its own folder,
    other starters need not): it runs the program with --install in the folder that holds it,
    which installs every product there and leaves the folder cmd started in alone."""
    replies = {FEED_URL: env.feed(entry("a.dat", "Alpha", "1", sha1_hex(A_OLD)),
                                  entry("b.dat", "Beta", "1", sha1_hex(B))),
               BASE + "a.dat.gz": us.gzipped(A_OLD), BASE + "b.dat.gz": us.gzipped(B)}
    with open(env.opts.program, "rb") as f:
        program = f.read()
    with open(env.opts.install_cmd, "rb") as f:
        script = f.read()
    game_dir = tempfile.mkdtemp(prefix="veltro-e2e-")
    elsewhere = tempfile.mkdtemp(prefix="veltro-e2e-elsewhere-")
    try:
        shipped = {"veltro-updater.exe": program, "install-veltro.cmd": script}
        make_layout(game_dir, shipped)
        command = env.opts.launcher.split() + [
            "cmd", "/c", windows_path(os.path.join(game_dir, "install-veltro.cmd"))]
        with us.UpdateServer(replies) as srv:
            res = finish(env, srv, start(env, srv, [], elsewhere, command=command), game_dir)
        expect(res, session(*CHECKED, "Installing 1 of a.dat (Alpha)",
                            downloaded(replies[BASE + "a.dat.gz"]),
                            "Installing 1 of b.dat (Beta)", downloaded(replies[BASE + "b.dat.gz"])),
               0, dict(shipped, **{"a.dat": A_OLD, "b.dat": B}))
        expect_requests(res, ["a.dat", "b.dat"])
        if os.listdir(elsewhere):
            raise Failure("files left where cmd started: %s" % os.listdir(elsewhere))
    finally:
        shutil.rmtree(game_dir, ignore_errors=True)
        shutil.rmtree(elsewhere, ignore_errors=True)


@case("curl-init-fails", needs={"preload"})
def curl_init_fails(env):
    """No easy handle: the message, status 1, no prompt and no request."""
    layout = {"a.dat": A_OLD}
    with us.UpdateServer({FEED_URL: env.feed(entry("a.dat", "Alpha", "1", sha1_hex(A_OLD)))}) as srv:
        res = run(env, srv, ["-i"], layout, preload=env.opts.preload_no_curl)
    expect(res, "Failed to initialize libcurl. Exiting.\n", 1, layout, locked=False)
    if res.requests:
        raise Failure("requests without a handle: %s" % res.requests)
