"""Temporary files and replacement: "<name>.tmp" and "<name>.old.tmp", links planted or swapped
in, the modes a new product takes, kept downloads, and what is synced before each rename."""

import os
import shutil
import stat
import tempfile

import update_server as us
from harness import (A_NEW, A_OLD, B, BASE, CHECKED, Dir, FEED_URL, Failure, Fifo, Link,
                     LOCK_FILE, REUSED, STATE, case, content, describe, dots, downloaded, entry,
                     expect, expect_requests, expect_session, finish, first_run_held, make_layout,
                     release_entry, run, session, sha1_hex, slow_product_run)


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
    """The mode a new file of the program gets: 0644 (no write bit for others) less the umask it
    inherits from here."""
    mask = os.umask(0)
    os.umask(mask)
    return 0o644 & ~mask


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


def commit_log_faults(lines, root):
    """The faults a commit log (see commit_log.cpp) shows, and the names renamed in `root`. A
    file must be synced at the size it has when it takes its new name, and each rename followed
    by a sync of its directory of its own (commits run side by side, so the syncs of several
    renames may come after all of them, but never fewer syncs than renames)."""
    faults, renamed = [], []
    synced = {}  # path: its size at its last sync
    dir_pending = {}  # directory: renames into it not yet followed by a sync of their own
    for fields in lines:
        if fields[0] == "sync":
            synced[fields[1]] = int(fields[2])
            if dir_pending.get(fields[1], 0) > 0:
                dir_pending[fields[1]] -= 1
        elif fields[0] == "rename":
            src, dst, size = fields[1], fields[2], int(fields[3])
            last = synced.pop(src, None)
            if last != int(size):
                faults.append("%s took the name %s at %d bytes, last synced %s"
                              % (src, dst, size, "never" if last is None else "at %d" % last))
            renamed.append(os.path.relpath(dst, root))
            directory = os.path.dirname(dst)
            dir_pending[directory] = dir_pending.get(directory, 0) + 1
    for directory, count in sorted(dir_pending.items()):
        if count:
            faults.append("the directory %s was not synced after %d of its renames"
                          % (directory, count))
    return faults, renamed


def commit_logged_run(env, replies, layout, args, preload_vars=None):
    """The program run in a directory of `layout` with the commit log's preload (and its
    `preload_vars`): the result, the log's lines split into fields, and commit_log_faults."""
    game_dir = tempfile.mkdtemp(prefix="veltro-e2e-")
    log_dir = tempfile.mkdtemp(prefix="veltro-e2e-log-")
    try:
        make_layout(game_dir, layout)
        log = os.path.join(log_dir, "commit.log")
        with us.UpdateServer(replies) as srv:
            res = run(env, srv, args, game_dir=game_dir, preload=env.opts.preload_commit_log,
                      preload_vars=dict(preload_vars or {}, VELTRO_E2E_COMMIT_LOG=log))
        lines = []
        if os.path.exists(log):
            with open(log) as f:
                lines = [line.split("\t") for line in f.read().splitlines()]
        faults, renamed = commit_log_faults(lines, os.path.realpath(game_dir))
    finally:
        shutil.rmtree(game_dir, ignore_errors=True)
        shutil.rmtree(log_dir, ignore_errors=True)
    return res, lines, faults, renamed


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
    res, _, faults, renamed = commit_logged_run(env, replies, {"a.dat": A_OLD, "b.dat.tmp": b},
                                                ["--install"])
    expect_session(res, session(*CHECKED, "Updating a.dat (Alpha) to 2", downloaded(a_reply),
                                "Installing 1 of b.dat (Beta)", REUSED))
    if res.files.get("a.dat") != a_new or res.files.get("b.dat") != b or STATE not in res.files:
        raise Failure("files left differ:\n%s" % describe(res.files))
    if faults:
        raise Failure("; ".join(faults))
    if not {STATE, "a.dat", "b.dat"} <= set(renamed):
        raise Failure("renames seen: %s, expected the state record, a.dat and b.dat" % renamed)


# Commits side by side: products updated while a disk slow to commit (every sync of a file waits
# some milliseconds) has several commits pending, some of them failing. Each row: the fault the
# commit log's preload plants, by the temporary file's name, and what that product's commit then
# prints and leaves.
SIDE_BY_SIDE_PRODUCTS = 12
SIDE_BY_SIDE_FAULTS = [
    # variable, the product (its index), its lines after the Downloaded line, the head's
    # continuation when the feed names it again at once, whether the verified download stays as
    # <name>.tmp
    ("VELTRO_E2E_FAIL_SYNC", 3, "Failed to download p03.dat.\n", None, False),
    ("VELTRO_E2E_FAIL_RENAME", 7, "Failed to rename p07.dat.tmp to p07.dat.\n", REUSED, True),
]


@case("commits-side-by-side", needs={"commit_log"})
def commits_side_by_side(env):
    """Twelve changed products, the one before the failing one and the failing one each named
    twice in a row (judged as their commits left them: up to date; not updated, so updated
    again), then an incomplete entry that ends the loop. A commit that fails (its slow
    write-through, or its rename) while the products after it were downloaded and committed: the
    output is byte for byte what commits made one after another print, the failure right after
    its own product's lines; every other product is in place, synced whole before its rename and
    each rename followed by a sync of the directory; the failed product's installed file is
    intact and its temporary file removed or kept as for a commit made in place; the state record
    is written before any product; and the loop's early end still waits for every commit."""
    names = ["p%02d.dat" % i for i in range(SIDE_BY_SIDE_PRODUCTS)]
    new = {name: content("side-" + name, 3000 + 100 * i) for i, name in enumerate(names)}
    replies = {name: us.gzipped(data) for name, data in new.items()}
    for variable, failing, failure, again_head, kept in SIDE_BY_SIDE_FAULTS:
        bad, before_bad, after_bad = names[failing], names[failing - 1], names[failing + 1]
        entries, out = [], list(CHECKED)
        for name in names:
            entries.append(release_entry(name, "Part", "2", new[name], 9))
            out += ["Updating %s (Part) to 2" % name, downloaded(replies[name])]
            if name == before_bad:
                entries.append(release_entry(name, "Part", "2", new[name], 9))
                out.append("%s (Part) is up to date (2).\n" % name)
            if name == bad:
                entries.append(release_entry(name, "Part", "2", new[name], 9))
                out += [failure, "Updating %s (Part) to 2" % name,
                        again_head or downloaded(replies[name]), failure]
        entries.append(b"z.dat\nZed\n")
        out.append("WARNING: incomplete entry\n")
        served = {FEED_URL: env.feed(*entries)}
        served.update({BASE + name + ".gz": reply for name, reply in replies.items()})
        res, lines, faults, renamed = commit_logged_run(
            env, served, {name: A_OLD for name in names}, [],
            {"VELTRO_E2E_SYNC_DELAY_MS": "20", "VELTRO_E2E_FAIL_SYNC_DELAY_MS": "400",
             variable: bad + ".tmp"})
        expect_session(res, session(*out))
        want = dict(new, **{bad: A_OLD})
        if kept:
            want[bad + ".tmp"] = new[bad]
        if any(res.files.get(name) != data for name, data in want.items()) or \
                set(res.files) != set(want) | {STATE, LOCK_FILE}:
            raise Failure("%s: files left differ:\n%s" % (variable, describe(res.files)))
        if faults:
            raise Failure("%s: %s" % (variable, "; ".join(faults)))
        if renamed[:1] != [STATE] or sorted(renamed[1:]) != sorted(set(names) - {bad}):
            raise Failure("%s: renames seen: %s, expected the state record, then every product "
                          "but %s" % (variable, renamed, bad))
        # The second slow failing write-through ended after the next product was committed, so
        # the downloads and commits went on beside it.
        if variable == "VELTRO_E2E_FAIL_SYNC":
            ended = [i for i, fields in enumerate(lines) if fields[0] == "failsync"]
            seen = [os.path.basename(fields[2]) for fields in lines[:ended[-1]]
                    if fields[0] == "rename"] if ended else []
            if after_bad not in seen:
                raise Failure("renames before the failed write-through of %s ended: %s, expected "
                              "%s among them" % (bad, seen, after_bad))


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
