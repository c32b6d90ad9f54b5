"""The feed request and its signature: HTTP answers other than 200, broken connections, feeds
refused before any entry is read, signature lines and their bound, CR LF line ends."""

import os

import update_server as us
from harness import (A_NEW, A_OLD, B, BASE, CHECKED, FEED_URL, HINT, case, entry, expect,
                     expect_requests, run, session, sha1_hex)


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


SIGNATURE_LINE_MAX = 1024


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
