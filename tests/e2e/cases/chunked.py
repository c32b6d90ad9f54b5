"""Chunked updates: a product whose entry names a chunk index is assembled from the chunks on
disk and ranges of its `.gz`; every answer the chunked way cannot use falls back to the whole
download; a cut transfer keeps `<name>.tmp`, and the next run fetches only what it lacks."""

import hashlib
import os
import random
import re
import shutil
import subprocess
import tempfile
import zlib

import update_server as us
from harness import (BASE, CHECKED, DOT_BYTES, FEED_URL, RUN_TIMEOUT, SPEED, STATE, WRITE_ERROR,
                     Failure, case, content, dots, entry, expect, expect_session, finish,
                     make_layout, run, session, sha1_hex, start, state)

# An installed product and its next version: three assets replaced in place, one grown and one
# inserted, so the new file has runs of chunks the old one lacks, between runs it has.
OLD = content("chunked-old", 1_200_000)
NEW = (OLD[:150_000] + content("chunked-x", 5000) + OLD[155_000:500_000]
       + content("chunked-y", 3000) + OLD[500_000:820_000] + content("chunked-z", 40_000)
       + OLD[860_000:])
REUSED_LINE = "Reused %d KB already on disk.\n"


def product(env, data, version=us.WITH_HISTORY):
    return us.ChunkedProduct(data, env.chunk_cuts(data), version)


def chunk_keys(env, data):
    """The (hash prefix, length) of every chunk of data as the client's chunker cuts it."""
    keys, at = set(), 0
    for end in env.chunk_cuts(data):
        keys.add((hashlib.sha1(data[at:end]).digest()[:8], end - at))
        at = end
    return keys


def missing(env, prod, local, have=()):
    """The chunks of prod that neither `local` (installed bytes) nor `have` (chunks kept) give."""
    keys = chunk_keys(env, local) if local is not None else set()
    return [k for k, (_, n, _, _) in enumerate(prod.chunks)
            if k not in have and (prod.chunk_hash(k), n) not in keys]


def runs_of(prod, chunks):
    """The `.gz` byte ranges of the runs of consecutive chunks, in order."""
    runs = []
    for k in chunks:
        first = prod.chunks[k][2]
        last = first + prod.chunks[k][3] - 1
        if runs and runs[-1][2] == k - 1:
            runs[-1] = (runs[-1][0], last, k)
        else:
            runs.append((first, last, k))
    return [(a, b) for a, b, _ in runs]


def split_at_second_run(env):
    """The update of OLD to NEW: the product, its runs of chunks that OLD lacks, the chunks of
    the first run and the rest (in order)."""
    prod = product(env, NEW)
    need = missing(env, prod, OLD)
    runs = runs_of(prod, need)
    first_run = [k for k in need if prod.chunks[k][2] <= runs[0][1]]
    return prod, runs, first_run, [k for k in need if k not in first_run]


def range_value(runs):
    return "bytes=" + ",".join("%d-%d" % r for r in runs)


def plain_bytes(prod, chunks):
    return sum(prod.chunks[k][1] for k in chunks)


def chunked_entry(prod, index=None, index_lines=None, version="2"):
    lines = ["size=%d" % len(prod.plain)] + (index_lines or prod.entry_lines(index))
    return entry("a.dat", "Alpha", version, sha1_hex(prod.plain), extra=lines)


def replies_for(env, prod, gz_reply, index=None, entry_bytes=None):
    replies = {FEED_URL: env.feed(entry_bytes or chunked_entry(prod)), BASE + "a.dat.gz": gz_reply}
    replies[BASE + prod.index_name] = us.plain(prod.index if index is None else index)
    return replies


def received(res):
    """The body bytes the server sent for the product: every request after the feed's."""
    return sum(r.body_len for r in res.requests[1:])


def downloaded_line(res):
    return "\nDownloaded %d KB, %s KB/sec.\n" % (received(res) // 1000, SPEED)


def expect_urls(res, want, connections=1):
    """The run's requests: (URL, Range value or None) in order, all on one connection (or as
    many as given: a reply the client stops in mid-body costs its connection), each range
    request offering gzip alone."""
    got = [(r.url, r.range) for r in res.requests]
    if got != want:
        raise Failure("requests differ\n expected %s\n got      %s" % (want, got))
    peers = {r.peer for r in res.requests}
    if len(peers) != connections:
        raise Failure("the run used %d connections, expected %d: %s"
                      % (len(peers), connections, peers))
    for r in res.requests:
        if r.range is not None and (r.accept_encoding or "").strip() != "gzip":
            raise Failure("a range request must offer gzip alone: %r" % (r,))


def updating(data_written, res, reused=None):
    """The lines of one product updated: the dots, the figures, the reuse line when given."""
    out = "Updating a.dat (Alpha) to 2" + dots(data_written) + downloaded_line(res)
    return out + (REUSED_LINE % (reused // 1000) if reused is not None else "")


def run_in(env, srv, game_dir, args=()):
    return finish(env, srv, start(env, srv, list(args), game_dir), game_dir)


def fresh_dir(layout):
    game_dir = tempfile.mkdtemp(prefix="veltro-e2e-")
    make_layout(game_dir, layout)
    return game_dir


@case("chunked-multipart")
def chunked_multipart(env):
    """The runs the installed file lacks in one multipart/byteranges reply (the `.gz` served as
    gzip-encoded, as a static server does): the new file from copied and fetched chunks, the
    request asking exactly those runs, all on one connection."""
    prod, runs, res = assembled_update(env, OLD, NEW, us.Ranged, min_runs=3)
    expect_urls(res, [(FEED_URL, None), (BASE + prod.index_name, None),
                      (BASE + "a.dat.gz", range_value(runs))])
    if res.requests[2].if_range is not None:
        raise Failure("the first range request has no validator to name")


def assembled_update(env, old, new, gz_reply, min_runs, version=us.WITH_HISTORY):
    """The installed `old` updated to `new` by a chunked update whose `.gz` (of index `version`)
    is served by gz_reply(prod.gz): the fixture must need at least min_runs runs of chunks; the
    output is exact (every chunk `old` lacks fetched, the rest reused) and the new file in place.
    Returns the product, the runs it needs and the run's result."""
    prod = product(env, new, version)
    need = missing(env, prod, old)
    runs = runs_of(prod, need)
    if len(runs) < min_runs:
        raise Failure("the fixture must need %d runs or more: %s" % (min_runs, runs))
    with us.UpdateServer(replies_for(env, prod, gz_reply(prod.gz))) as srv:
        res = us_run(env, srv, {"a.dat": old})
    expect(res, session(*CHECKED, updating(len(new), res, len(new) - plain_bytes(prod, need))),
           0, {"a.dat": new})
    return prod, runs, res


def us_run(env, srv, layout, args=()):
    game_dir = fresh_dir(layout)
    try:
        return run_in(env, srv, game_dir, args)
    finally:
        shutil.rmtree(game_dir, ignore_errors=True)


@case("chunked-single-part")
def chunked_single_part(env):
    """A server that answers only the first range asked, in a single-part 206 without a content
    coding: the rest is asked again, run by run, each later request naming the first 206's ETag
    in If-Range."""
    prod, runs, res = assembled_update(
        env, OLD, NEW, lambda gz: us.Ranged(gz, mode="single", range_encoding=None), min_runs=2)
    expect_urls(res, [(FEED_URL, None), (BASE + prod.index_name, None)]
                + [(BASE + "a.dat.gz", range_value(runs[i:])) for i in range(len(runs))])
    validators = [r.if_range for r in res.requests[2:]]
    if validators != [None] + ['"e2e-1"'] * (len(runs) - 1):
        raise Failure("If-Range values differ: %s" % validators)


@case("chunked-parts-out-of-order")
def chunked_parts_out_of_order(env):
    """A multipart reply whose parts come in reverse order. Chunks deflated alone (index version
    1): each part is taken where it belongs, and the new file, no longer written in order, is
    read back for its digest. Chunks with history (version 2): a part whose history is not in the
    new file yet is read and dropped, and the runs left are asked one a request, in order. Either
    way the output is the in-order reply's."""
    for version, later_requests in ((us.ALONE, lambda runs: []),
                                    (us.WITH_HISTORY, lambda runs: [[r] for r in runs[1:]])):
        try:
            prod, runs, res = assembled_update(
                env, OLD, NEW, lambda gz: us.Ranged(gz, mode="reversed"), 3, version)
            expect_urls(res, [(FEED_URL, None), (BASE + prod.index_name, None),
                              (BASE + "a.dat.gz", range_value(runs))]
                        + [(BASE + "a.dat.gz", range_value(r)) for r in later_requests(runs)])
        except Failure as e:
            raise Failure("index version %d: %s" % (version, e))


def words(seed, size):
    """Deterministic text-like content: words of one small vocabulary, so that a chunk refers to
    the bytes before it."""
    rng = random.Random(seed)
    vocabulary = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
                  for _ in range(400)]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(vocabulary).encode() + (b"\n" if rng.random() < 0.08 else b" ")
    return bytes(out[:size])


def needs_history(prod, k):
    """Whether chunk k of prod does not inflate to its bytes without the bytes before it."""
    at, n, packed_at, packed = prod.chunks[k]
    try:
        got = zlib.decompressobj(-zlib.MAX_WBITS).decompress(prod.gz[packed_at:packed_at + packed])
    except zlib.error:
        return True
    return got != prod.plain[at:at + n]


@case("chunked-with-history")
def chunked_with_history(env):
    """Text-like content, whose chunks refer to the 32 KiB before them: the first chunk of each
    fetched part inflated with the bytes of the new file before it (copied from the installed file,
    read back from a.dat.tmp), the next ones going on in the same stream; the new file exact, the
    runs in one multipart request."""
    old = words("chunked-words", 1_200_000)
    new = (old[:300_000] + words("chunked-words-x", 30_000) + old[330_000:700_000]
           + words("chunked-words-y", 150_000) + old[700_000:])
    prod = product(env, new)
    need = missing(env, prod, old)
    runs = runs_of(prod, need)
    fetched_after_first = [k for k in need if k - 1 in need]
    if (len(runs) < 2 or not all(needs_history(prod, r) for r in (need[0],))
            or not any(needs_history(prod, k) for k in fetched_after_first)):
        raise Failure("the fixture's fetched chunks must refer to their history: %s" % need)
    _, runs, res = assembled_update(env, old, new, us.Ranged, min_runs=2)
    expect_urls(res, [(FEED_URL, None), (BASE + prod.index_name, None),
                      (BASE + "a.dat.gz", range_value(runs))])


# Above the bytes one request's runs may enclose (enclosed_bytes_max, 64 MiB).
FAR_APART = (64 << 20) + (2 << 20)


@case("chunked-runs-far-apart")
def chunked_runs_far_apart(env):
    """Two runs with more local bytes between them than one request may enclose: each is asked
    on its own, the local chunks between them copied between the two requests, both on the one
    connection, the second naming the first's validator."""
    old = content("chunked-far", FAR_APART)
    new = (old[:100_000] + content("chunked-far-x", 5000) + old[105_000:-100_000]
           + content("chunked-far-y", 5000) + old[-95_000:])
    prod, runs, res = assembled_update(env, old, new, us.Ranged, min_runs=2)
    if len(runs) != 2:
        raise Failure("the fixture must need two runs: %s" % runs)
    expect_urls(res, [(FEED_URL, None), (BASE + prod.index_name, None),
                      (BASE + "a.dat.gz", range_value(runs[:1])),
                      (BASE + "a.dat.gz", range_value(runs[1:]))])
    if res.requests[3].if_range != '"e2e-1"':
        raise Failure("the second request must name the first's ETag: %r" % res.requests[3].if_range)


def damaged(prod, k):
    """prod's `.gz` with a byte flipped in the middle of chunk k's compressed bytes (stored
    blocks for incompressible content, so it inflates to other bytes)."""
    at = prod.chunks[k][2] + prod.chunks[k][3] // 2
    gz = bytearray(prod.gz)
    gz[at] ^= 0x55
    return bytes(gz)


@case("chunked-fallbacks")
def chunked_fallbacks(env):
    """Every answer the chunked way cannot use ends in today's whole download, never in a
    failure: the new file correct, no reuse line. `before` is what was written before the whole
    download began (the new file grows in order: the local chunks before the first run go in
    before the first range request); `ranged` whether a range request was made, `whole` whether
    a plain one followed it."""
    prod = product(env, NEW)
    need = missing(env, prod, OLD)
    ahead = prod.chunks[need[0]][0]  # the local chunks before the first run
    bad_index = bytearray(prod.index)
    bad_index[-1] ^= 1
    # A file of OLD's cuts whose one chunk differs inside; an index that names OLD's hash there
    # lets every chunk be copied from OLD, and only the whole file's digest shows it is wrong.
    same_cuts = OLD[:300_000] + content("chunked-w", 200) + OLD[300_200:]
    lying = product(env, same_cuts)
    if env.chunk_cuts(same_cuts) != env.chunk_cuts(OLD):
        raise Failure("the fixture must keep OLD's cut points")
    k = next(i for i, c in enumerate(lying.chunks) if c[0] <= 300_000 < c[0] + c[1])
    old_at, old_n = lying.chunks[k][:2]
    lying_index = lying.index_bytes({k: hashlib.sha1(OLD[old_at:old_at + old_n]).digest()[:8]})
    # The replies the client stops reading (a wrong total, a wrong chunk, a refused coding) are
    # received only in part: the figure then lies between the index and whole `.gz` alone and
    # everything the server sent.
    stopped = {"a Content-Range total of another .gz", "a wrong chunk",
               "a range reply in deflate, not the .gz's bytes"}
    rows = [
        # name, product, replies, index lines, before, index requested, ranged, whole
        ("an index that is missing (404)", prod,
         {BASE + prod.index_name: us.error_page(404, 3000)}, None, 0, True, False, True),
        ("an index with another digest", prod, {BASE + prod.index_name: us.plain(bytes(bad_index))},
         None, 0, True, False, True),
        ("an index larger than the client takes", prod, {}, ["index=%s" % prod.entry_lines()[0][6:],
                                                             "index-size=%d" % ((4 << 20) + 1)],
         0, False, False, True),
        ("a 200 to a range request, taken as the whole download", prod,
         {BASE + "a.dat.gz": us.Ranged(prod.gz, mode="whole")}, None, ahead, True, True, False),
        ("a Content-Range total of another .gz", prod,
         {BASE + "a.dat.gz": us.Ranged(prod.gz, total=len(prod.gz) + 1)}, None, ahead, True, True,
         True),
        ("a wrong chunk", prod,
         {BASE + "a.dat.gz": us.Ranged(prod.gz, range_body=damaged(prod, need[0]))}, None, ahead,
         True, True, True),
        ("a range reply in deflate, not the .gz's bytes", prod,
         {BASE + "a.dat.gz": us.Ranged(prod.gz, range_encoding="deflate")}, None, ahead, True,
         True, True),
        ("the assembled file's digest wrong", lying,
         {BASE + hashlib.sha1(lying_index).hexdigest() + ".idx": us.plain(lying_index)},
         ["index=" + hashlib.sha1(
             lying_index).hexdigest(), "index-size=%d" % len(lying_index)], len(OLD), True, False,
         True),
    ]
    for name, p, extra, lines, before, indexed, ranged, whole in rows:
        index_name = p.index_name
        if p is lying:
            index_name = hashlib.sha1(lying_index).hexdigest() + ".idx"
        replies = {FEED_URL: env.feed(chunked_entry(p, index_lines=lines)),
                   BASE + p.index_name: us.plain(p.index), BASE + "a.dat.gz": us.Ranged(p.gz)}
        replies.update(extra)
        with us.UpdateServer(replies) as srv:
            res = us_run(env, srv, {"a.dat": OLD})
        try:
            figure = downloaded_line(res)
            if name in stopped:
                figure = "\nDownloaded %s KB, %s KB/sec.\n" % (SPEED, SPEED)
            expect(res, session(*CHECKED, "Updating a.dat (Alpha) to 2"
                                + dots(before + len(p.plain)) + figure), 0, {"a.dat": p.plain})
            if name in stopped:
                n = int(re.search(r"Downloaded (\d+) KB", res.stdout).group(1))
                least = (len(p.index) + len(p.gz)) // 1000
                if not least <= n <= received(res) // 1000:
                    raise Failure("Downloaded %d KB, expected %d to %d"
                                  % (n, least, received(res) // 1000))
            want = [(FEED_URL, None)]
            if indexed:
                want.append((BASE + index_name, None))
            if ranged:
                want.append((BASE + "a.dat.gz", range_value(runs_of(p, need))))
            if whole:
                want.append((BASE + "a.dat.gz", None))
            expect_urls(res, want, 2 if name in stopped else 1)
        except Failure as e:
            raise Failure("%s: %s" % (name, e))


REFUSAL_MAX = 64 << 10  # refusal_body_max: the longest 416 page the client reads


@case("chunked-ranges-refused")
def chunked_ranges_refused(env):
    """A cache that serves one range a request answers a list of them with 416: the client reads
    that page (counted in the figure), up to 64 KiB in all however the reply is split into reads,
    and asks the runs one at a time on the same connection, with the first 206's validator after
    it. A longer page, and a 416 to a single range, end in today's whole download, as any other
    status does."""
    prod = product(env, NEW)
    need = missing(env, prod, OLD)
    runs = runs_of(prod, need)
    copied = len(NEW) - plain_bytes(prod, need)
    head = [(FEED_URL, None), (BASE + prod.index_name, None), (BASE + "a.dat.gz", range_value(runs))]
    rows = [  # what is refused, the refusal page's bytes, whether the runs are then asked singly
        ("several", us.REFUSAL_BYTES, True),
        ("several", REFUSAL_MAX, True),
        ("several", REFUSAL_MAX + 1, False),
        ("all", us.REFUSAL_BYTES, True),
    ]
    for refuse, page, singly in rows:
        replies = replies_for(env, prod, us.Ranged(prod.gz, refuse=refuse, refusal_bytes=page))
        with us.UpdateServer(replies) as srv:
            res = us_run(env, srv, {"a.dat": OLD})
        try:
            if refuse == "several" and singly:
                expect(res, session(*CHECKED, updating(len(NEW), res, copied)), 0, {"a.dat": NEW})
                expect_urls(res, head + [(BASE + "a.dat.gz", range_value([r])) for r in runs])
                validators = [r.if_range for r in res.requests[2:]]
                if validators != [None, None] + ['"e2e-1"'] * (len(runs) - 1):
                    raise Failure("If-Range values differ: %s" % validators)
                continue
            # A refusal to a single range is stopped at its first body byte, as any other status,
            # and an overlong page at the bound: its connection goes, and the figure holds what
            # arrived of it. The local chunks before the first run went in before the first
            # request.
            expect(res, session(*CHECKED, "Updating a.dat (Alpha) to 2"
                                + dots(prod.chunks[need[0]][0] + len(NEW))
                                + "\nDownloaded %s KB, %s KB/sec.\n" % (SPEED, SPEED)),
                   0, {"a.dat": NEW})
            n = int(re.search(r"Downloaded (\d+) KB", res.stdout).group(1))
            read = us.REFUSAL_BYTES if singly else REFUSAL_MAX
            least = (len(prod.index) + read + len(prod.gz)) // 1000
            if not least <= n <= received(res) // 1000:
                raise Failure("Downloaded %d KB, expected %d to %d"
                              % (n, least, received(res) // 1000))
            tail = [(BASE + "a.dat.gz", range_value(runs[:1]))] if singly else []
            expect_urls(res, head + tail + [(BASE + "a.dat.gz", None)], 2)
        except Failure as e:
            raise Failure("416 to %s ranges, a page of %d bytes: %s" % (refuse, page, e))


@case("chunked-old-format-entry")
def chunked_old_format_entry(env):
    """An entry without index lines is downloaded whole exactly as today, also with a
    `.gz` that has chunks, of either form (what a client that knows no index does with it): one
    plain request, today's lines."""
    for version in (us.WITH_HISTORY, us.ALONE):
        prod = product(env, NEW, version)
        gz = us.Reply(200, prod.gz, {"Content-Encoding": "gzip"})
        replies = {FEED_URL: env.feed(entry("a.dat", "Alpha", "2", sha1_hex(NEW),
                                            extra=["size=%d" % len(NEW)])),
                   BASE + "a.dat.gz": gz}
        with us.UpdateServer(replies) as srv:
            res = us_run(env, srv, {"a.dat": OLD})
        try:
            expect(res, session(*CHECKED, "Updating a.dat (Alpha) to 2", dots(len(NEW)),
                                "\nDownloaded %d KB, %s KB/sec.\n" % (len(prod.gz) // 1000, SPEED)),
                   0, {"a.dat": NEW})
            expect_urls(res, [(FEED_URL, None), (BASE + "a.dat.gz", None)])
        except Failure as e:
            raise Failure("index version %d: %s" % (version, e))


@case("chunked-from-the-publisher")
def chunked_from_the_publisher(env):
    """The feed, the `.gz` and the index as `veltro-feed build` writes them (the other cases
    use the tests' own writer of the chunked form): the installed old version updated from its
    own chunks and one request for the ranges the new one adds, to exactly the new file."""
    built = publisher_build(env, NEW)
    idx = [name for name in built if name.endswith(".idx")]
    if sorted(built) != sorted(["update.txt", "a.dat.gz"] + idx) or len(idx) != 1:
        raise Failure("the build wrote %s" % sorted(built))
    feed = us.plain(built["update.txt"])
    replies = {FEED_URL: feed, BASE + idx[0]: us.plain(built[idx[0]]),
               BASE + "a.dat.gz": us.Ranged(built["a.dat.gz"])}
    with us.UpdateServer(replies) as srv:
        res = us_run(env, srv, {"a.dat": OLD})
    cuts = env.chunk_cuts(NEW)
    have = chunk_keys(env, OLD)
    fetched = sum(end - at for at, end in zip([0] + cuts, cuts)
                  if (hashlib.sha1(NEW[at:end]).digest()[:8], end - at) not in have)
    if not 0 < fetched < len(NEW) // 4:
        raise Failure("the fixture must fetch a few chunks, not %d bytes" % fetched)
    serial = int(re.search(rb"^serial=(\d+)$", built["update.txt"], re.M).group(1))
    expect(res, session(*CHECKED, updating(len(NEW), res, len(NEW) - fetched)), 0,
           {"a.dat": NEW, STATE: state(serial, feed)})
    got = [(r.url, r.range is not None) for r in res.requests]
    if got != [(FEED_URL, False), (BASE + idx[0], False), (BASE + "a.dat.gz", True)]:
        raise Failure("requests differ: %s" % got)


@case("chunked-small-from-the-publisher")
def chunked_small_from_the_publisher(env):
    """A product below the publisher's 262144 bytes for an index, as `veltro-feed build` writes
    it: no index file, no index lines, so the client downloads its `.gz` whole although the
    installed old version shares most of its chunks: one plain request, today's lines."""
    small_old, small_new = OLD[:200_000], NEW[:200_000]
    built = publisher_build(env, small_new)
    if sorted(built) != ["a.dat.gz", "update.txt"] or b"\nindex=" in built["update.txt"]:
        raise Failure("the build wrote %s, feed %r" % (sorted(built), built.get("update.txt")))
    feed = us.plain(built["update.txt"])
    replies = {FEED_URL: feed,
               BASE + "a.dat.gz": us.Reply(200, built["a.dat.gz"], {"Content-Encoding": "gzip"})}
    with us.UpdateServer(replies) as srv:
        res = us_run(env, srv, {"a.dat": small_old})
    serial = int(re.search(rb"^serial=(\d+)$", built["update.txt"], re.M).group(1))
    expect(res, session(*CHECKED, "Updating a.dat (Alpha) to 2", dots(len(small_new)),
                        "\nDownloaded %d KB, %s KB/sec.\n" % (len(built["a.dat.gz"]) // 1000,
                                                               SPEED)),
           0, {"a.dat": small_new, STATE: state(serial, feed)})
    expect_urls(res, [(FEED_URL, None), (BASE + "a.dat.gz", None)])


def publisher_build(env, data, options=()):
    """The files `veltro-feed build` writes, with the given further options, for one product
    a.dat of version 2 holding data."""
    with tempfile.TemporaryDirectory(prefix="veltro-e2e-build-") as tmp:
        products, out = os.path.join(tmp, "products"), os.path.join(tmp, "out")
        os.makedirs(products)
        with open(os.path.join(products, "a.dat"), "wb") as f:
            f.write(data)
        manifest = os.path.join(tmp, "manifest")
        with open(manifest, "wb") as f:
            f.write(b"name=a.dat\ndescription=Alpha\nversion=2\n")
        cmd = [env.opts.feed_tool, "build", "--key", env.opts.key, "--manifest", manifest,
               "--products", products, "--out", out, *options]
        res = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=RUN_TIMEOUT)
        if res.returncode != 0:
            raise Failure("veltro-feed build failed: %s\n%s" % (cmd, res.stderr.decode()))
        built = {}
        for name in os.listdir(out):
            with open(os.path.join(out, name), "rb") as f:
                built[name] = f.read()
        return built


@case("chunked-cut-resumed")
def chunked_cut_resumed(env):
    """A range transfer cut in the middle prints today's failure lines and keeps a.dat.tmp with
    the chunks verified so far (the file grows in order: the local chunks up to the second run,
    which go in before its request, and the first run); the next run keeps those, copies what the
    installed file has and asks only for the rest."""
    prod = product(env, NEW)
    need = missing(env, prod, OLD)
    runs = runs_of(prod, need)
    first_run = [k for k in need if prod.chunks[k][2] <= runs[0][1]]
    second_run = [k for k in need if k not in first_run][0]
    before_second_run = prod.chunks[second_run][0]
    # One range a request; the second one is reset before its first body byte.
    cut = us.Ranged(prod.gz, mode="single", cuts={1: 0})
    game_dir = fresh_dir({"a.dat": OLD})
    try:
        with us.UpdateServer(replies_for(env, prod, cut)) as srv:
            res = run_in(env, srv, game_dir)
        expect_stdout_and_kept(env, res, before_second_run)
        if res.files["a.dat.tmp"] != NEW[:before_second_run]:
            raise Failure("a.dat.tmp must hold the new file up to the second run")
        expect_urls(res, [(FEED_URL, None), (BASE + prod.index_name, None),
                          (BASE + "a.dat.gz", range_value(runs)),
                          (BASE + "a.dat.gz", range_value(runs[1:]))])
        with us.UpdateServer(replies_for(env, prod, us.Ranged(prod.gz))) as srv:
            res = run_in(env, srv, game_dir)
        rest = [k for k in need if k not in first_run]
        expect(res, session(*CHECKED, updating(len(NEW), res, len(NEW) - plain_bytes(prod, rest))),
               0, {"a.dat": NEW})
        expect_urls(res, [(FEED_URL, None), (BASE + prod.index_name, None),
                          (BASE + "a.dat.gz", range_value(runs_of(prod, rest)))])
    finally:
        shutil.rmtree(game_dir, ignore_errors=True)


def expect_stdout_and_kept(env, res, written, install=False, failure=None):
    """The failure lines of a cut transfer (libcurl's `failure`, a reset's by default) after
    `written` bytes' dots, and a.dat.tmp kept."""
    head = "Installing 2 of a.dat (Alpha)" if install else "Updating a.dat (Alpha) to 2"
    expect_session(res, session(*CHECKED, head + dots(written),
                                "...\nConnection failed: %s\n" % (failure or env.reset_text()),
                                "Failed to download a.dat.\n"))
    if "a.dat.tmp" not in res.files:
        raise Failure("the cut transfer must keep a.dat.tmp: %s" % sorted(res.files))


@case("chunked-install-resumed")
def chunked_install_resumed(env):
    """A first install (--install) whose whole download is cut keeps a.dat.tmp when the entry
    names an index; the next run keeps its whole chunks and fetches the rest by ranges."""
    prod = product(env, NEW)
    sent = len(prod.gz) // 2
    delivered = len(zlib.decompressobj(31).decompress(prod.gz[:sent]))
    kept = [k for k, c in enumerate(prod.chunks) if c[0] + c[1] <= delivered]
    game_dir = fresh_dir({})
    try:
        cut = us.Reply(200, prod.gz, {"Content-Encoding": "gzip"}, reset_after=sent)
        with us.UpdateServer(replies_for(env, prod, cut)) as srv:
            res = run_in(env, srv, game_dir, ["--install"])
        expect_stdout_and_kept(env, res, delivered, install=True)
        if res.files["a.dat.tmp"] != NEW[:delivered]:
            raise Failure("a.dat.tmp must hold the bytes delivered")
        expect_urls(res, [(FEED_URL, None), (BASE + "a.dat.gz", None)])
        with us.UpdateServer(replies_for(env, prod, us.Ranged(prod.gz))) as srv:
            res = run_in(env, srv, game_dir, ["--install"])
        rest = [k for k in range(len(prod.chunks)) if k not in kept]
        expect(res, session(*CHECKED, "Installing 2 of a.dat (Alpha)" + dots(len(NEW))
                            + downloaded_line(res)
                            + REUSED_LINE % (plain_bytes(prod, kept) // 1000)),
               0, {"a.dat": NEW})
        expect_urls(res, [(FEED_URL, None), (BASE + prod.index_name, None),
                          (BASE + "a.dat.gz", range_value(runs_of(prod, rest)))])
    finally:
        shutil.rmtree(game_dir, ignore_errors=True)


@case("chunked-kept-after-a-gap")
def chunked_kept_after_a_gap(env):
    """A kept a.dat.tmp whose chunks check but for one in the middle (no installed file,
    --install): the chunks after the gap stay where they are and are read again for the digest
    once the fetched chunk has filled the gap; only that chunk is asked for."""
    prod = product(env, NEW)
    k = len(prod.chunks) // 2
    at, n = prod.chunks[k][:2]
    kept = NEW[:at] + bytes(b ^ 0x55 for b in NEW[at:at + n]) + NEW[at + n:]
    replies = replies_for(env, prod, us.Ranged(prod.gz))
    with us.UpdateServer(replies) as srv:
        res = us_run(env, srv, {"a.dat.tmp": kept}, ["--install"])
    expect(res, session(*CHECKED, "Installing 2 of a.dat (Alpha)" + dots(len(NEW))
                        + downloaded_line(res) + REUSED_LINE % ((len(NEW) - n) // 1000)),
           0, {"a.dat": NEW})
    expect_urls(res, [(FEED_URL, None), (BASE + prod.index_name, None),
                      (BASE + "a.dat.gz", range_value(runs_of(prod, [k])))])


DATE = "Sun, 03 Jan 2027 00:00:00 GMT"
INJECTED = '"r3"\rX-Injected: yes'


@case("chunked-if-range-validators")
def chunked_if_range_validators(env):
    """What the range requests after the first 206 name in If-Range: its strong ETag, else its
    Last-Modified date (a weak ETag never), and never a value holding a control byte (below 0x20
    but tab, or DEL), which a proxy that ends lines at a bare CR would read as a header line of
    the server's choosing; without a validator none is sent, and the update is the same. The
    server answers the first range asked of each request (so there are later requests), and the
    whole `.gz` to an If-Range that does not name it."""
    rows = [  # what, ETag, Last-Modified, the If-Range of the later requests
        ("a strong ETag", '"e2e-1"', None, '"e2e-1"'),
        ("a strong ETag and a date: the ETag", '"e2e-1"', DATE, '"e2e-1"'),
        ("a weak ETag and a date: the date", 'W/"e2e-1"', DATE, DATE),
        ("a weak ETag alone: none", 'W/"e2e-1"', None, None),
        ("an ETag with a bare CR: none", INJECTED, None, None),
        ("an ETag with a bare CR and a date: the date", INJECTED, DATE, DATE),
        ("an ETag with DEL: none", '"r3\x7f"', None, None),
        ("an ETag with a tab: as it came", '"r\t3"', None, '"r\t3"'),
        ("a weak ETag and a date with a control byte: none", 'W/"e2e-1"',
         "Sun, 03 Jan 2027\x0100:00:00 GMT", None),
    ]
    for what, etag, date, want in rows:
        try:
            prod, runs, res = assembled_update(
                env, OLD, NEW, lambda gz: us.Ranged(gz, mode="single", range_encoding=None,
                                                    etag=etag, last_modified=date), min_runs=2)
            expect_urls(res, [(FEED_URL, None), (BASE + prod.index_name, None)]
                        + [(BASE + "a.dat.gz", range_value(runs[i:])) for i in range(len(runs))])
            validators = [r.if_range for r in res.requests[2:]]
            if validators != [None] + [want] * (len(runs) - 1):
                raise Failure("If-Range values differ: %s" % validators)
            injected = [r for r in res.requests if "x-injected" in r.header_names]
            if injected:
                raise Failure("a request carried the server's header: %s" % injected)
        except Failure as e:
            raise Failure("%s: %s" % (what, e))


@case("chunked-stall-kept")
def chunked_stall_kept(env):
    """A transfer of a product with an index that stalls in mid-body (no byte for the stall
    time-out) counts as cut, as a broken connection does: today's failure lines, and a.dat.tmp
    kept with what was verified so far, both for the whole download of a first install and for
    a range reply of an update (one range a request; the second stalls before its first body
    byte, so the file holds the new one up to the second run)."""
    prod = product(env, NEW)
    sent = len(prod.gz) // 2
    delivered = len(zlib.decompressobj(31).decompress(prod.gz[:sent]))
    need = missing(env, prod, OLD)
    first_run = [k for k in need if prod.chunks[k][2] <= runs_of(prod, need)[0][1]]
    before_second_run = prod.chunks[need[len(first_run)]][0]
    rows = [  # what, installed file, .gz reply, bytes written, what a.dat.tmp holds
        ("the whole download of an install", {},
         us.StallMidBody(prod.gz, sent, {"Content-Encoding": "gzip"}), delivered,
         NEW[:delivered]),
        ("a range reply", {"a.dat": OLD}, us.Ranged(prod.gz, mode="single", stalls={1: 0}),
         before_second_run, NEW[:before_second_run]),
    ]
    for what, layout, reply, written, kept in rows:
        install = not layout
        with us.UpdateServer(replies_for(env, prod, reply)) as srv:
            res = us_run(env, srv, layout, ["--install"] if install else [])
        try:
            expect_stdout_and_kept(env, res, written, install, "Timeout was reached")
            if res.files["a.dat.tmp"] != kept:
                raise Failure("a.dat.tmp holds %d bytes, not the %d verified"
                              % (len(res.files["a.dat.tmp"]), len(kept)))
        except Failure as e:
            raise Failure("%s: %s" % (what, e))


@case("chunked-local-fault", needs={"fsize_limit"})
def chunked_local_fault(env):
    """A disk that stops taking a.dat.tmp (a file size limit) is a local fault wherever it
    happens: a fetched chunk's write in a range transfer, a local chunk's copy between two range
    requests, the whole download of an install with an index. Each prints the whole download's
    lines for a failed write, once, keeps a.dat.tmp with what was written (every byte before the
    limit, in order) and asks nothing more: no whole download, no further range. The next run,
    with room again, keeps those chunks and fetches only the rest."""
    prod, runs, first_run, rest = split_at_second_run(env)
    # A limit at a chunk's first byte fails that chunk's own write (it is far longer than a stdio
    # buffer); the whole download's lies mid-way in a dot's block, as the disk-full case's.
    second_run_at = prod.chunks[rest[0]][0]
    after_first_run = prod.chunks[first_run[-1] + 1][0]
    whole_limit = 48 * DOT_BYTES + DOT_BYTES // 2
    kept_whole = [k for k, c in enumerate(prod.chunks) if c[0] + c[1] <= whole_limit]
    index_url = BASE + prod.index_name
    rows = [  # what, installed files, .gz reply, limit, requests, what stays to fetch
        ("a write in a range transfer", {"a.dat": OLD}, us.Ranged(prod.gz), second_run_at,
         [(FEED_URL, None), (index_url, None), (BASE + "a.dat.gz", range_value(runs))], rest),
        ("a copy between range requests", {"a.dat": OLD}, us.Ranged(prod.gz, mode="single"),
         after_first_run,
         [(FEED_URL, None), (index_url, None), (BASE + "a.dat.gz", range_value(runs))], rest),
        ("the whole download of an install", {}, us.Ranged(prod.gz), whole_limit,
         [(FEED_URL, None), (BASE + "a.dat.gz", None)],
         [k for k in range(len(prod.chunks)) if k not in kept_whole]),
    ]
    for what, layout, reply, limit, asked, left in rows:
        install = not layout
        args = ["--install"] if install else []
        head = "Installing 2 of a.dat (Alpha)" if install else "Updating a.dat (Alpha) to 2"
        game_dir = fresh_dir(layout)
        try:
            with us.UpdateServer(replies_for(env, prod, reply)) as srv:
                res = run(env, srv, args, game_dir=game_dir, fsize_limit=limit)
                expect(res, session(*CHECKED, head + dots(limit), "...\nConnection failed: %s\n"
                                    % WRITE_ERROR, "Failed to download a.dat.\n"),
                       0, {**layout, "a.dat.tmp": NEW[:limit]})
                expect_urls(res, asked)
            with us.UpdateServer(replies_for(env, prod, us.Ranged(prod.gz))) as srv:
                res = run_in(env, srv, game_dir, args)
            expect(res, session(*CHECKED, head + dots(len(NEW)) + downloaded_line(res)
                                + REUSED_LINE % ((len(NEW) - plain_bytes(prod, left)) // 1000)),
                   0, {"a.dat": NEW})
            expect_urls(res, [(FEED_URL, None), (index_url, None),
                              (BASE + "a.dat.gz", range_value(runs_of(prod, left)))])
        except Failure as e:
            raise Failure("%s: %s" % (what, e))
        finally:
            shutil.rmtree(game_dir, ignore_errors=True)


SCAN_SLACK = 64 << 20  # installed_scan_slack: cut up to twice the new size and this much more
HUGE = 1 << 40  # a sparse installed file that would take far longer than a run may to read


def scanned(size):
    """How many bytes of the installed file the client cuts into chunks, for a new product of
    `size` bytes."""
    return 2 * size + SCAN_SLACK


@case("chunked-installed-scan-bound")
def chunked_installed_scan_bound(env):
    """The installed file is searched for the new file's chunks in its first twice the new
    size and 64 MiB more, never beyond, whatever its size: chunks that lie wholly past that
    bound are fetched, those before it copied (a chunk across it is cut there, as at the file's
    end), and a sparse file of a terabyte costs no more than that (its gap read as zeros)."""
    bound = scanned(len(NEW))
    rows = [  # what, the installed file as (offset, bytes) pieces, its size, chunks fetched
        ("the new file past the bound", [(bound, NEW)], bound + len(NEW), "all"),
        ("the new file across the bound", [(bound - len(NEW) // 2, NEW)],
         bound - len(NEW) // 2 + len(NEW), "some"),
        ("the old file at the start of a terabyte", [(0, OLD)], HUGE, "some"),
    ]
    prod = product(env, NEW)
    for what, pieces, size, fetched in rows:
        game_dir = fresh_dir({})
        try:
            with open(os.path.join(game_dir, "a.dat"), "wb") as f:
                for at, data in pieces:
                    f.seek(at)
                    f.write(data)
                f.truncate(size)
            # What the client sees of it: the scanned bytes, the gaps zeros.
            seen = bytearray(min(size, bound))
            for at, data in pieces:
                seen[at:at + len(data)] = data[:max(0, len(seen) - at)]
            need = missing(env, prod, bytes(seen))
            if not (len(need) == len(prod.chunks) if fetched == "all"
                    else 0 < len(need) < len(prod.chunks)):
                raise Failure("the fixture must fetch %s of the chunks, not %d of %d"
                              % (fetched, len(need), len(prod.chunks)))
            with us.UpdateServer(replies_for(env, prod, us.Ranged(prod.gz))) as srv:
                res = run_in(env, srv, game_dir)
            reused = len(NEW) - plain_bytes(prod, need)
            expect(res, session(*CHECKED, updating(len(NEW), res, reused or None)), 0,
                   {"a.dat": NEW})
            expect_urls(res, [(FEED_URL, None), (BASE + prod.index_name, None),
                              (BASE + "a.dat.gz", range_value(runs_of(prod, need)))])
        except Failure as e:
            raise Failure("%s: %s" % (what, e))
        finally:
            shutil.rmtree(game_dir, ignore_errors=True)
