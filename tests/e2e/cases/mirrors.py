"""Mirrors and redirects: the twins built with two and three servers take the feed from the first
server that gives one that verifies and is not behind the directory, and each product from that
server and then the others; the twin built to follow redirects follows at most five hops to
http:// and https:// alone, ranges and their validator included."""

import contextlib
import os
import shutil
import ssl
import tempfile
import time
import zlib

import update_server as us
from test_ca import TestCA
from harness import (A_NEW, A_OLD, CHECKED, DOT_BYTES, SPEED, STATE, WRITE_ERROR, Failure, case,
                     dots, downloaded, entry, expect, release_entry, run, session, sha1_hex,
                     state)
from cases.chunked import (NEW, OLD, chunked_entry, missing, plain_bytes, product,
                           range_value, runs_of, split_at_second_run)

# The twins' servers, as updater/CMakeLists.txt builds them: the first a loopback port where
# nothing listens when the run puts it in no_proxy (the proxy answers for it otherwise).
SERVER_A = "http://127.0.0.1:1/update/"
SERVER_B = "http://mirror-b.veltro.invalid/update/"
SERVER_C = "http://mirror-c.veltro.invalid/update/"
DOWN = "127.0.0.1"  # no_proxy for a first server that is down
REFUSED = "Couldn't connect to server"
# The redirect twin's server and the storage its redirects point to.
BASE = "http://updates.veltro.invalid/update/"
STORE = "http://storage.veltro.invalid/signed/"
FEED = "update.txt"


def leaving(server, reason):
    """The line of a server whose feed was not taken while another is left to ask."""
    return "Update server %s: %s; trying the next one.\n" % (server, reason)


def trying(name, server, nxt):
    """The line that leaves a server that failed a product for the next one."""
    return "Failed to download %s from %s; trying %s" % (name, server, nxt)


def requested(res):
    return [r.url for r in res.requests]


def expect_asked(res, want):
    """The GET requests of the run, in order (a CONNECT that opens a tunnel is not one)."""
    got = [r.url for r in res.requests if r.method == "GET"]
    if got != want:
        raise Failure("requests differ\n expected %s\n got      %s" % (want, got))


def other_key(env):
    return os.path.join(os.path.dirname(env.opts.key), "dsa1024-b.pem")


@case("mirrors-feed", needs={"mirrors"})
def mirrors_feed(env):
    """The feed from the first server whose feed is taken, each server left before it named with
    its reason, the product then from the server whose feed was taken: the first down (refused
    connection), over the header bound, answering 404, signing with another key, serving an
    expired feed, an older release or another body of the directory's serial, or stalling; with
    two servers and with three. When every
    server fails, the last one's message ends the run as with one server."""
    body = release_entry("a.dat", "Alpha", "6", A_NEW, serial=6)
    older = release_entry("a.dat", "Alpha", "4", A_OLD, serial=4)
    replay = release_entry("a.dat", "Alpha", "5b", A_NEW, serial=5)
    recorded_body = release_entry("a.dat", "Alpha", "5", A_OLD, serial=5)
    good = env.feed(body)
    recorded = env.feed(recorded_body)
    record = state(5, recorded)
    foreign = us.plain(env.sign(body, key_file=other_key(env)))
    # Two days past its expiry: a mirror the publisher no longer re-signs for.
    expired = env.feed(entry("a.dat", "Alpha", "6", sha1_hex(A_NEW), extra=[
        "size=%d" % len(A_NEW), "serial=6",
        "expires=" + time.strftime("%Y%m%d%H%M%S", time.gmtime(time.time() - 2 * 86400))]))
    new_record = state(6, good)
    m2, m3 = env.opts.mirrors2, env.opts.mirrors3
    # (name, program, no_proxy, {server: feed reply}, lines before the taken feed's, the server
    # whose feed is taken)
    rows = [
        ("two, first down", m2, DOWN, {SERVER_B: good},
         [CHECKED[0], leaving(SERVER_A, "Connection failed: " + REFUSED)], SERVER_B),
        ("two, first 404", m2, None, {SERVER_A: us.error_page(404, 900), SERVER_B: good},
         [CHECKED[0], leaving(SERVER_A, "Received HTTP response code: 404")], SERVER_B),
        ("two, first signed with another key", m2, None, {SERVER_A: foreign, SERVER_B: good},
         [*CHECKED[:2], leaving(SERVER_A, "Invalid digital signature")], SERVER_B),
        ("two, first expired", m2, None, {SERVER_A: expired, SERVER_B: good},
         [*CHECKED[:2], leaving(SERVER_A, "The update feed has expired")], SERVER_B),
        ("two, first an older release", m2, None, {SERVER_A: env.feed(older), SERVER_B: good},
         [*CHECKED[:2], leaving(SERVER_A, "The update feed is older than the one this "
                                "directory was last updated from")], SERVER_B),
        ("two, first replays the serial", m2, None, {SERVER_A: env.feed(replay),
                                                     SERVER_B: good},
         [*CHECKED[:2], leaving(SERVER_A, "The update feed is older than the one this "
                                "directory was last updated from")], SERVER_B),
        ("two, first over the header bound", m2, None,
         {SERVER_A: us.EndlessHeaders(), SERVER_B: good},
         [CHECKED[0], leaving(SERVER_A, "Connection failed: Failed writing received data to "
                              "disk/application")], SERVER_B),
        ("two, first stalls", m2, None, {SERVER_A: us.StallBeforeHeaders(), SERVER_B: good},
         [CHECKED[0], leaving(SERVER_A, "Connection failed: Timeout was reached")], SERVER_B),
        ("three, first down, second 404", m3, DOWN, {SERVER_B: us.error_page(404, 900),
                                                     SERVER_C: good},
         [CHECKED[0], leaving(SERVER_A, "Connection failed: " + REFUSED),
          CHECKED[0], leaving(SERVER_B, "Received HTTP response code: 404")], SERVER_C),
        ("three, first stalls, second older", m3, None,
         {SERVER_A: us.StallBeforeHeaders(), SERVER_B: env.feed(older), SERVER_C: good},
         [CHECKED[0], leaving(SERVER_A, "Connection failed: Timeout was reached"),
          *CHECKED[:2], leaving(SERVER_B, "The update feed is older than the one this "
                                "directory was last updated from")], SERVER_C),
        ("three, the first serves", m3, None, {SERVER_A: good, SERVER_B: foreign}, [], SERVER_A),
    ]
    for name, program, no_proxy, feeds, before, taken in rows:
        replies = {server + FEED: reply for server, reply in feeds.items()}
        replies[taken + "a.dat.gz"] = us.gzipped(A_NEW)
        layout = {"a.dat": A_OLD, STATE: record}
        with us.UpdateServer(replies) as srv:
            res = run(env, srv, [], layout, program=program, no_proxy=no_proxy)
        try:
            expect(res, session(*before, *CHECKED, "Updating a.dat (Alpha) to 6"
                                + downloaded(replies[taken + "a.dat.gz"])),
                   0, {"a.dat": A_NEW, STATE: new_record})
            servers = [SERVER_A, SERVER_B, SERVER_C][:3 if program == m3 else 2]
            asked = [s + FEED for s in servers[:servers.index(taken) + 1]
                     if not (no_proxy and s == SERVER_A)]
            expect_asked(res, asked + [taken + "a.dat.gz"])
        except Failure as e:
            raise Failure("%s: %s" % (name, e))

    # Every server fails: the last one's message, as a run of one server ends.
    rows = [
        ("two, down then foreign", m2, DOWN, {SERVER_B: foreign},
         [CHECKED[0], leaving(SERVER_A, "Connection failed: " + REFUSED), *CHECKED[:2],
          "Invalid digital signature. Exiting.\n"]),
        ("three, 404, older, 404", m3, None,
         {SERVER_A: us.error_page(404, 900), SERVER_B: env.feed(older)},
         [CHECKED[0], leaving(SERVER_A, "Received HTTP response code: 404"), *CHECKED[:2],
          leaving(SERVER_B, "The update feed is older than the one this directory was last "
                  "updated from"), CHECKED[0], "Received HTTP response code: 404. Exiting.\n"]),
    ]
    for name, program, no_proxy, feeds, lines in rows:
        replies = {server + FEED: reply for server, reply in feeds.items()}
        layout = {"a.dat": A_OLD, STATE: record}
        with us.UpdateServer(replies) as srv:
            res = run(env, srv, [], layout, program=program, no_proxy=no_proxy)
        try:
            expect(res, session(*lines), 1, layout)
        except Failure as e:
            raise Failure("%s: %s" % (name, e))


@case("mirrors-products", needs={"mirrors"})
def mirrors_products(env):
    """A product that the server whose feed was taken fails (missing there, another digest, a
    reset) is asked from the other servers in their order, each server left naming itself; a
    product that every server fails ends with the line of one server. The feed's server first:
    with the first server down, the feed and the products come from the second, and the first
    is asked for a product after it."""
    a_old, b_old = A_OLD, b"b" * 500
    a_new, b_new = A_NEW, b"B" * 30000
    body = entry("a.dat", "Alpha", "2", sha1_hex(a_new)) + entry("b.dat", "Beta", "3",
                                                                   sha1_hex(b_new))
    feed = env.feed(body)
    wrong = us.gzipped(b"x" * 20000)
    m2, m3 = env.opts.mirrors2, env.opts.mirrors3
    a_gz, b_gz = us.gzipped(a_new), us.gzipped(b_new)
    cut = us.reset_gzipped(a_new, 3000)
    gone = us.error_page(404, 900)  # a product missing on a server
    not_found = dots(len(gone.body)) + "...\nReceived HTTP response code: 404\n"
    rows = [
        # (name, program, no_proxy, {url: reply}, expected product lines, files, asked)
        ("missing on the first", m2, None,
         {SERVER_A + FEED: feed, SERVER_A + "a.dat.gz": gone, SERVER_B + "a.dat.gz": a_gz,
          SERVER_A + "b.dat.gz": b_gz},
         "Updating a.dat (Alpha) to 2" + not_found
         + trying("a.dat", SERVER_A, SERVER_B) + downloaded(a_gz)
         + "Updating b.dat (Beta) to 3" + downloaded(b_gz),
         {"a.dat": a_new, "b.dat": b_new},
         [SERVER_A + FEED, SERVER_A + "a.dat.gz", SERVER_B + "a.dat.gz", SERVER_A + "b.dat.gz"]),
        ("another digest, then a reset, on three", m3, None,
         {SERVER_A + FEED: feed, SERVER_A + "a.dat.gz": wrong, SERVER_B + "a.dat.gz": cut,
          SERVER_C + "a.dat.gz": a_gz, SERVER_A + "b.dat.gz": b_gz},
         "Updating a.dat (Alpha) to 2" + downloaded(wrong) + "Invalid checksum.\n"
         + trying("a.dat", SERVER_A, SERVER_B)
         + dots(len(zlib.decompressobj(31).decompress(cut.body[:cut.reset_after])))
         + "...\nConnection failed: %s\n" % env.reset_text()
         + trying("a.dat", SERVER_B, SERVER_C) + downloaded(a_gz)
         + "Updating b.dat (Beta) to 3" + downloaded(b_gz),
         {"a.dat": a_new, "b.dat": b_new},
         [SERVER_A + FEED, SERVER_A + "a.dat.gz", SERVER_B + "a.dat.gz", SERVER_C + "a.dat.gz",
          SERVER_A + "b.dat.gz"]),
        ("feed from the second, the first down", m3, DOWN,
         {SERVER_B + FEED: feed, SERVER_B + "a.dat.gz": gone, SERVER_C + "a.dat.gz": a_gz,
          SERVER_B + "b.dat.gz": b_gz},
         "Updating a.dat (Alpha) to 2" + not_found
         + trying("a.dat", SERVER_B, SERVER_A) + "...\nConnection failed: %s\n" % REFUSED
         + trying("a.dat", SERVER_A, SERVER_C) + downloaded(a_gz)
         + "Updating b.dat (Beta) to 3" + downloaded(b_gz),
         {"a.dat": a_new, "b.dat": b_new},
         [SERVER_B + FEED, SERVER_B + "a.dat.gz", SERVER_C + "a.dat.gz", SERVER_B + "b.dat.gz"]),
        ("missing everywhere", m2, None, {SERVER_A + FEED: feed, SERVER_A + "a.dat.gz": gone,
                                          SERVER_B + "a.dat.gz": gone,
                                          SERVER_A + "b.dat.gz": b_gz},
         "Updating a.dat (Alpha) to 2" + not_found
         + trying("a.dat", SERVER_A, SERVER_B) + not_found
         + "Failed to download a.dat.\n" + "Updating b.dat (Beta) to 3" + downloaded(b_gz),
         {"a.dat": a_old, "b.dat": b_new},
         [SERVER_A + FEED, SERVER_A + "a.dat.gz", SERVER_B + "a.dat.gz", SERVER_A + "b.dat.gz"]),
    ]
    for name, program, no_proxy, replies, lines, files, asked in rows:
        with us.UpdateServer(replies) as srv:
            res = run(env, srv, [], {"a.dat": a_old, "b.dat": b_old}, program=program,
                      no_proxy=no_proxy)
        taken = SERVER_B if no_proxy else SERVER_A
        leave = [CHECKED[0], leaving(SERVER_A, "Connection failed: " + REFUSED)] \
            if no_proxy else []
        try:
            expect(res, session(*leave, *CHECKED, lines), 0, files)
            expect_asked(res, asked)
        except Failure as e:
            raise Failure("%s: %s" % (name, e))
        if not requested(res)[0].startswith(taken):
            raise Failure("%s: the feed came from %s" % (name, requested(res)[0]))


def moved(status, location):
    return us.Reply(status, b"<html><body>Moved</body></html>\n", {"Location": location})


@case("redirects-followed", needs={"redirects"})
def redirects_followed(env):
    """Built to follow redirects, the program takes the feed and the product through 301, 302,
    307 and 308, and through five hops in a row; the output is a plain update's."""
    body = entry("a.dat", "Alpha", "2", sha1_hex(A_NEW))
    for status in (301, 302, 307, 308):
        replies = {BASE + FEED: moved(status, STORE + FEED), STORE + FEED: env.feed(body),
                   BASE + "a.dat.gz": moved(status, STORE + "a.dat.gz"),
                   STORE + "a.dat.gz": us.gzipped(A_NEW)}
        with us.UpdateServer(replies) as srv:
            res = run(env, srv, [], {"a.dat": A_OLD}, program=env.opts.redirects)
        try:
            expect(res, session(*CHECKED, "Updating a.dat (Alpha) to 2"
                                + downloaded(replies[STORE + "a.dat.gz"])), 0, {"a.dat": A_NEW})
            expect_asked(res, [BASE + FEED, STORE + FEED, BASE + "a.dat.gz", STORE + "a.dat.gz"])
        except Failure as e:
            raise Failure("%d: %s" % (status, e))
    hops = ["%shop%d/%s" % (STORE, i, FEED) for i in range(5)]
    chain = [BASE + FEED] + hops
    replies = {a: moved(302, b) for a, b in zip(chain, chain[1:])}
    replies[chain[-1]] = env.feed(body)
    replies[BASE + "a.dat.gz"] = us.gzipped(A_NEW)
    with us.UpdateServer(replies) as srv:
        res = run(env, srv, [], {"a.dat": A_OLD}, program=env.opts.redirects)
    expect(res, session(*CHECKED, "Updating a.dat (Alpha) to 2"
                        + downloaded(replies[BASE + "a.dat.gz"])), 0, {"a.dat": A_NEW})
    expect_asked(res, chain + [BASE + "a.dat.gz"])


@case("redirects-refused", needs={"redirects"})
def redirects_refused(env):
    """What the redirect twin does not follow: a loop, six hops, a scheme other than http:// and
    https:// (libcurl's own refusal), a hop that stalls (the stall time-out runs on), a chain
    whose header lines pass the bound over its hops (each hop alone within it); for the feed the
    run ends, for a product the next one goes on.
    The test twin, built without the setting, takes a redirect as its response code."""
    body = entry("a.dat", "Alpha", "2", sha1_hex(A_NEW))
    six = [BASE + FEED] + ["%shop%d/%s" % (STORE, i, FEED) for i in range(6)]
    too_many = "Connection failed: Number of redirects hit maximum amount. Exiting.\n"
    half = 40 << 10  # two hops of this many header bytes pass the 64 KiB bound together
    rows = [
        ("a loop", {BASE + FEED: moved(302, BASE + FEED)}, too_many, [BASE + FEED] * 6),
        # The sixth redirect is not followed: its target is never asked.
        ("six hops", {**{a: moved(302, b) for a, b in zip(six, six[1:])},
                      six[-1]: env.feed(body)}, too_many, six[:-1]),
        ("to ftp", {BASE + FEED: moved(302, "ftp://127.0.0.1:1/update.txt")},
         "Connection failed: Unsupported protocol. Exiting.\n", [BASE + FEED]),
        # The Windows program's libcurl, built without file://, refuses that URL before its
        # scheme is looked at.
        ("to file", {BASE + FEED: moved(301, "file:///etc/hostname")},
         "Connection failed: %s. Exiting.\n" % ("URL using bad/illegal format or missing URL"
                                                if env.opts.crlf else "Unsupported protocol"),
         [BASE + FEED]),
        ("a stall after a hop", {BASE + FEED: moved(307, STORE + FEED),
                                 STORE + FEED: us.StallBeforeHeaders()},
         "Connection failed: Timeout was reached. Exiting.\n", [BASE + FEED, STORE + FEED]),
        ("headers over the bound across hops",
         {BASE + FEED: us.Raw(b"", [("Location", STORE + FEED)], status=302,
                              header_bytes=half),
          STORE + FEED: us.Raw(env.sign(body), [], header_bytes=half)},
         "Connection failed: Failed writing received data to disk/application. Exiting.\n",
         [BASE + FEED, STORE + FEED]),
    ]
    for name, replies, last, asked in rows:
        with us.UpdateServer(replies) as srv:
            res = run(env, srv, [], {"a.dat": A_OLD}, program=env.opts.redirects)
        try:
            expect(res, session(CHECKED[0], last), 1, {"a.dat": A_OLD})
            expect_asked(res, asked)
        except Failure as e:
            raise Failure("%s: %s" % (name, e))
    # A product's redirect loop ends that product alone.
    replies = {BASE + FEED: env.feed(body), BASE + "a.dat.gz": moved(307, BASE + "a.dat.gz")}
    with us.UpdateServer(replies) as srv:
        res = run(env, srv, [], {"a.dat": A_OLD}, program=env.opts.redirects)
    expect(res, session(*CHECKED, "Updating a.dat (Alpha) to 2...\nConnection failed: Number of "
                        "redirects hit maximum amount\nFailed to download a.dat.\n"),
           0, {"a.dat": A_OLD})
    # Without the setting, the same redirect is the response code.
    replies = {BASE + FEED: moved(308, STORE + FEED), STORE + FEED: env.feed(body)}
    with us.UpdateServer(replies) as srv:
        res = run(env, srv, [], {"a.dat": A_OLD})
    expect(res, session(CHECKED[0], "Received HTTP response code: 308. Exiting.\n"), 1,
           {"a.dat": A_OLD})
    expect_asked(res, [BASE + FEED])


@case("redirects-ranges", needs={"redirects"})
def redirects_ranges(env):
    """A chunked update whose index and `.gz` are redirected to storage (a release page sending
    players to signed storage URLs): the ranges are asked at the storage URL, and a server that
    answers one range a request gets the later ones with the first reply's ETag as If-Range, as
    without a redirect; the new file is assembled with the installed file's chunks."""
    prod = product(env, NEW)
    need = missing(env, prod, OLD)
    runs = runs_of(prod, need)
    if len(runs) < 3:
        raise Failure("the fixture must need 3 runs or more: %s" % runs)
    gz = us.Ranged(prod.gz, mode="single")
    replies = {BASE + FEED: env.feed(chunked_entry(prod)),
               BASE + prod.index_name: moved(302, STORE + prod.index_name),
               STORE + prod.index_name: us.plain(prod.index),
               BASE + "a.dat.gz": moved(307, STORE + "a.dat.gz"), STORE + "a.dat.gz": gz}
    with us.UpdateServer(replies) as srv:
        res = run(env, srv, [], {"a.dat": OLD}, program=env.opts.redirects)
    # The figures count the bodies taken: the redirects' own are never read.
    stored = [r for r in res.requests if r.url.startswith(STORE)]
    got = sum(r.body_len for r in stored)
    expect(res, session(*CHECKED, "Updating a.dat (Alpha) to 2" + dots(len(NEW))
                        + "\nDownloaded %d KB, %s KB/sec.\n" % (got // 1000, SPEED)
                        + "Reused %d KB already on disk.\n"
                        % ((len(NEW) - plain_bytes(prod, need)) // 1000)), 0, {"a.dat": NEW})
    ranged = [r for r in res.requests if r.url == STORE + "a.dat.gz"]
    asked_at_base = [r for r in res.requests if r.url == BASE + "a.dat.gz"]
    if [r.range for r in ranged] != [r.range for r in asked_at_base] or not ranged:
        raise Failure("each range request must reach the storage with its Range: %s / %s"
                      % ([r.range for r in asked_at_base], [r.range for r in ranged]))
    if ranged[0].range != range_value(runs):
        raise Failure("the first range request asks %s, expected %s"
                      % (ranged[0].range, range_value(runs)))
    if len(ranged) < 2 or any(r.if_range != gz.etag for r in ranged[1:]):
        raise Failure("the later range requests must name the ETag in If-Range: %s"
                      % [r.if_range for r in ranged])


@case("mirrors-chunked-cut", needs={"mirrors"})
def mirrors_chunked_cut(env):
    """A chunked update cut on the server whose feed was taken goes on at the next server in the
    same run: the chunks verified before the cut stay in a.dat.tmp, and the next server is asked
    for its index and only the runs still missing."""
    prod, runs, _, rest = split_at_second_run(env)
    before_second_run = prod.chunks[rest[0]][0]
    replies = {SERVER_A + FEED: env.feed(chunked_entry(prod)),
               SERVER_A + prod.index_name: us.plain(prod.index),
               # One range a request; the second is reset before its first body byte.
               SERVER_A + "a.dat.gz": us.Ranged(prod.gz, mode="single", cuts={1: 0}),
               SERVER_B + prod.index_name: us.plain(prod.index),
               SERVER_B + "a.dat.gz": us.Ranged(prod.gz)}
    with us.UpdateServer(replies) as srv:
        res = run(env, srv, [], {"a.dat": OLD}, program=env.opts.mirrors2)
    at_b = sum(r.body_len for r in res.requests if r.url.startswith(SERVER_B))
    expect(res, session(*CHECKED, "Updating a.dat (Alpha) to 2" + dots(before_second_run)
                        + "...\nConnection failed: %s\n" % env.reset_text()
                        + trying("a.dat", SERVER_A, SERVER_B) + dots(len(NEW))
                        + "\nDownloaded %d KB, %s KB/sec.\n" % (at_b // 1000, SPEED)
                        + "Reused %d KB already on disk.\n"
                        % ((len(NEW) - plain_bytes(prod, rest)) // 1000)), 0, {"a.dat": NEW})
    got = [(r.url, r.range) for r in res.requests]
    want = [(SERVER_A + FEED, None), (SERVER_A + prod.index_name, None),
            (SERVER_A + "a.dat.gz", range_value(runs)),
            (SERVER_A + "a.dat.gz", range_value(runs[1:])),
            (SERVER_B + prod.index_name, None),
            (SERVER_B + "a.dat.gz", range_value(runs_of(prod, rest)))]
    if got != want:
        raise Failure("requests differ\n expected %s\n got      %s" % (want, got))


@case("mirrors-local-fault", needs={"mirrors", "fsize_limit"})
def mirrors_local_fault(env):
    """A disk that stops taking a.dat.tmp (a file size limit) fails the product on every server
    alike: the whole download and a chunked update's range transfer each end with the lines of
    one server, and the second server is never asked. The chunked update keeps the chunks it
    verified; the whole download of an entry without an index removes what it wrote."""
    prod, _, _, rest = split_at_second_run(env)
    second_run_at = prod.chunks[rest[0]][0]
    whole_limit = DOT_BYTES + DOT_BYTES // 2  # mid-way in a dot's block, as in disk-full
    plain_feed = env.feed(entry("a.dat", "Alpha", "2", sha1_hex(A_NEW)))
    rows = [  # what, replies, installed file, limit, the requests, the files left
        ("the whole download",
         {SERVER_A + FEED: plain_feed, SERVER_A + "a.dat.gz": us.gzipped(A_NEW),
          SERVER_B + "a.dat.gz": us.gzipped(A_NEW)},
         A_OLD, whole_limit, [SERVER_A + FEED, SERVER_A + "a.dat.gz"], {"a.dat": A_OLD}),
        ("a chunked update",
         {SERVER_A + FEED: env.feed(chunked_entry(prod)),
          **{server + name: reply for server in (SERVER_A, SERVER_B)
             for name, reply in ((prod.index_name, us.plain(prod.index)),
                                 ("a.dat.gz", us.Ranged(prod.gz)))}},
         OLD, second_run_at, [SERVER_A + FEED, SERVER_A + prod.index_name, SERVER_A + "a.dat.gz"],
         {"a.dat": OLD, "a.dat.tmp": NEW[:second_run_at]}),
    ]
    for what, replies, installed, limit, asked, files in rows:
        with us.UpdateServer(replies) as srv:
            res = run(env, srv, [], {"a.dat": installed}, program=env.opts.mirrors2,
                      fsize_limit=limit)
        try:
            expect(res, session(*CHECKED, "Updating a.dat (Alpha) to 2" + dots(limit)
                                + "...\nConnection failed: %s\n" % WRITE_ERROR
                                + "Failed to download a.dat.\n"), 0, files)
            expect_asked(res, asked)
        except Failure as e:
            raise Failure("%s: %s" % (what, e))


SECURE = "https://secure.veltro.invalid/update/"
SECURE_STORE = "https://storage.veltro.invalid/signed/"


@contextlib.contextmanager
def tls_context(env):
    """A server-side TLS context for secure.veltro.invalid and storage.veltro.invalid, from a CA
    made here and written where the https redirect twin reads the one CA it trusts."""
    with tempfile.TemporaryDirectory(prefix="veltro-e2e-ca-") as tmp:
        ca = TestCA(os.path.join(tmp, "ca"), "veltro e2e CA")
        os.makedirs(os.path.dirname(env.opts.redirects_tls_ca), exist_ok=True)
        shutil.copyfile(ca.root, env.opts.redirects_tls_ca)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        # One certificate for both host names: the tunnels end in the same server.
        both = ca.issue("hosts", "*.veltro.invalid")
        context.load_cert_chain(both.chain, both.key)
        yield context


@case("redirects-https-to-http", needs={"redirects_tls"})
def redirects_https_to_http(env):
    """Over https://, redirects to https:// are followed; a hop back to http:// is refused
    (libcurl's hook before each request ends the transfer, and the http:// URL is never asked),
    also after a first https:// hop, for the feed (the run ends) and for a product (that
    product fails)."""
    body = entry("a.dat", "Alpha", "2", sha1_hex(A_NEW))
    aborted = "Operation was aborted by an application callback"
    with tls_context(env) as context:
        signed = env.feed(body)
        rows = [
            ("https to https", {SECURE + FEED: moved(302, SECURE_STORE + FEED),
                                SECURE_STORE + FEED: signed,
                                SECURE + "a.dat.gz": moved(308, SECURE_STORE + "a.dat.gz"),
                                SECURE_STORE + "a.dat.gz": us.gzipped(A_NEW)},
             session(*CHECKED, "Updating a.dat (Alpha) to 2"
                     + downloaded(us.gzipped(A_NEW))), 0, {"a.dat": A_NEW},
             [SECURE + FEED, SECURE_STORE + FEED, SECURE + "a.dat.gz", SECURE_STORE + "a.dat.gz"]),
            ("feed to http", {SECURE + FEED: moved(302, STORE + FEED), STORE + FEED: signed},
             session(CHECKED[0], "Connection failed: %s. Exiting.\n" % aborted), 1,
             {"a.dat": A_OLD}, [SECURE + FEED]),
            ("feed to https, then http", {SECURE + FEED: moved(301, SECURE_STORE + FEED),
                                          SECURE_STORE + FEED: moved(307, STORE + FEED),
                                          STORE + FEED: signed},
             session(CHECKED[0], "Connection failed: %s. Exiting.\n" % aborted), 1,
             {"a.dat": A_OLD}, [SECURE + FEED, SECURE_STORE + FEED]),
            ("product to http", {SECURE + FEED: signed,
                                 SECURE + "a.dat.gz": moved(302, STORE + "a.dat.gz"),
                                 STORE + "a.dat.gz": us.gzipped(A_NEW)},
             session(*CHECKED, "Updating a.dat (Alpha) to 2...\nConnection failed: %s\n"
                     "Failed to download a.dat.\n" % aborted), 0, {"a.dat": A_OLD},
             [SECURE + FEED, SECURE + "a.dat.gz"]),
        ]
        for name, replies, out, rc, files, asked in rows:
            with us.UpdateServer(replies, tls=context) as srv:
                res = run(env, srv, [], {"a.dat": A_OLD}, program=env.opts.redirects_tls)
            try:
                expect(res, out, rc, files)
                expect_asked(res, asked)
            except Failure as e:
                raise Failure("%s: %s" % (name, e))
