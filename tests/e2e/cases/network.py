"""Bounds and time-outs against a hostile server: the feed's size limit, stalled, slow and endless
transfers, header bytes and content encodings."""

import os
import time
import zlib

import update_server as us
from harness import (A_NEW, A_OLD, BASE, CHECKED, FEED_URL, Failure, WRITE_ERROR, case, content,
                     dots, downloaded, entry, expect, expect_requests, resign_line3, run, session,
                     sha1_hex, wait_requested)


FEED_LIMIT = 16 << 20  # decoded feed bytes the client takes


TIMED_OUT = "Timeout was reached"


def expect_feed_write_failed(res, layout):
    """The feed transfer was ended as a failed write is: the connection failure line, status 1,
    no product request and `layout` untouched."""
    expect(res, session(CHECKED[0], "Connection failed: %s. Exiting.\n" % WRITE_ERROR), 1, layout)
    expect_requests(res, [])


def feed_write_fails(env, reply, layout):
    """Serves the feed as `reply` to an installing run in `layout` and expects that run to end at
    the feed as a failed write does."""
    with us.UpdateServer({FEED_URL: reply}) as srv:
        res = run(env, srv, ["-i"], layout)
    expect_feed_write_failed(res, layout)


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
        feed_write_fails(env, reply, layout)


@case("feed-gzip-zeros")
def feed_gzip_zeros(env):
    """The limit counts decoded bytes: 64 KiB of gzip that inflate to 64 MiB of zeros end the
    run like an oversized feed."""
    layout = {"a.dat": A_OLD}
    feed_write_fails(env, us.gzip_bomb(64 << 20), layout)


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
    expect_feed_write_failed(res, old)


@case("feed-endless-headers")
def feed_endless_headers(env):
    """The feed request answered with trailers that never end after a valid feed, with header
    lines that never end, or with one header line longer than the bound: the transfer ends at
    64 KiB of header bytes, as a failed write does, with status 1 and nothing touched."""
    body = env.sign(entry("a.dat", "Alpha", "2", sha1_hex(A_NEW)))
    layout = {"a.dat": A_OLD}
    for reply in (us.EndlessTrailers(body), us.EndlessHeaders(),
                  us.EndlessHeaders(line_size=HEADER_BYTES_MAX + 1)):
        feed_write_fails(env, reply, layout)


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
                expect_requests(res, [])
            else:
                expect_feed_write_failed(res, layout)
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
