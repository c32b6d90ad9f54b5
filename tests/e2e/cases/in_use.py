"""Files the program cannot read or replace: products held open by a running game (Windows),
read-only leftovers, an unreadable product, and the program's own file."""

import os
import shutil
import signal
import stat
import subprocess
import tempfile

import update_server as us
from harness import (A_OLD, BASE, CHECKED, FEED_URL, Failure, REUSED, RUN_TIMEOUT, case, content,
                     downloaded, entry, expect, expect_requests, finish, make_layout, run, session,
                     sha1_hex, start, unprivileged_prefix)


def in_use(name):
    return "%s is in use by another program; close the game and run the updater again.\n" % name


def cannot_read(name, description):
    return ("%s (%s) cannot be read; close the game and run the updater again.\n"
            % (name, description))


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
