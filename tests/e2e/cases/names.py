"""Product names: the ones refused on every platform and their near misses, and entries that stand
where products belong but are not files."""

import os
import shutil
import tempfile

import update_server as us
from harness import (B, BASE, CHECKED, FEED_URL, Failure, Fifo, HINT, Link, case, content,
                     downloaded, entry, expect, expect_requests, run, session, sha1_hex)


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
