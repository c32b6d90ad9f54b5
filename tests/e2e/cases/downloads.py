"""Product downloads: failed and broken answers, the digest compared, size lines, a full disk and
products whose size differs from the signed one."""

import hashlib
import os
import shutil
import tempfile
import zlib

import update_server as us
from harness import (A_NEW, A_OLD, BASE, CHECKED, FEED_URL, Failure, REUSED, WRITE_ERROR, case,
                     content, decoded, dots, downloaded, entry, expect, expect_requests, finish,
                     make_layout, release_entry, run, session, sha1_hex, start)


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


DIGEST_RING = 4 * 256 << 10  # bytes in flight between a download and its digest thread


@case("digest-large-products")
def digest_large_products(env):
    """Products of several times the bytes in flight to the digest thread, downloaded whole,
    wrong in their last byte, and cut in the middle: the output and the files as for any
    product. Where the program can be kept from starting threads, the same again with the
    digest on the write path and the commits made in place: every download asked for its digest
    thread once, and the first verified one for a commit thread, once in the run."""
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
    if refused != "refused\n" * (len(names) + 1):
        raise Failure("threads refused: %r, expected one per download and one for the commits"
                      % refused)


@case("many-products")
def many_products(env):
    """A game of many files in one run: forty products, most of them changed, small ones (their
    digest made beside the writes, without a worker thread) and one larger than the worker's
    threshold, among them products that are up to date, one not installed, one the server does not
    have and one whose content is wrong. The output is the same line by line as for one product,
    each failure leaves its installed file alone while every other product is committed, no
    temporary file stays, and every request goes over the one connection."""
    count = 40
    names = ["m%02d.dat" % i for i in range(count)]
    current = {names[i] for i in range(0, count, 7)}
    missing, absent, wrong, large = names[33], names[13], names[26], names[20]
    new = {name: content("new-" + name, 300000 if name == large else 2000 + 97 * i)
           for i, name in enumerate(names)}
    old = {name: new[name] if name in current else content("old-" + name, 1500 + 11 * i)
           for i, name in enumerate(names) if name != missing}
    replies = {BASE + name + ".gz": us.gzipped(new[name] if name != wrong else new[name][::-1])
               for name in names if name not in current and name != missing}
    replies[BASE + absent + ".gz"] = us.error_page(404, 900)
    replies[FEED_URL] = env.feed(*(entry(name, "Many", "4", sha1_hex(new[name]),
                                         extra=["size=%d" % len(new[name])]) for name in names))
    lines, fetched, left = [], [], {}
    for name in names:
        reply = replies.get(BASE + name + ".gz")
        if name == missing:
            lines.append("%s (Many) is not installed.\n" % name)
        elif name in current:
            lines.append("%s (Many) is up to date (4).\n" % name)
            left[name] = old[name]
        elif name == absent:
            lines += ["Updating %s (Many) to 4" % name, dots(len(reply.body)),
                      "...\nReceived HTTP response code: 404\n", "Failed to download %s.\n" % name]
            left[name] = old[name]
        elif name == wrong:
            lines += ["Updating %s (Many) to 4" % name, downloaded(reply), "Invalid checksum.\n",
                      "Failed to download %s.\n" % name]
            left[name] = old[name]
        else:
            lines += ["Updating %s (Many) to 4" % name, downloaded(reply)]
            left[name] = new[name]
        if reply is not None:
            fetched.append(name)
    with us.UpdateServer(replies) as srv:
        res = run(env, srv, [], old)
    expect(res, session(*CHECKED, *lines), 0, left)
    expect_requests(res, fetched)
    peers = {r.peer for r in res.requests}
    if len(peers) != 1:
        raise Failure("the run used %d connections, expected one: %s" % (len(peers), peers))
