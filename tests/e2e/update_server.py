"""A fault-injecting HTTP server for the updater's end-to-end tests.

It listens on 127.0.0.1 on a free port and acts as the HTTP proxy of the program under test:
requests arrive with absolute URLs, which are recorded together with the headers that matter.
Every URL is answered from a table of canned replies; a reply can also break the connection in
the middle of its body. Given a TLS context, it also opens CONNECT tunnels and answers the
https:// URLs of the table through them. The server shuts itself down after a bounded lifetime.
"""

import fcntl
import gzip
import hashlib
import http.server
import random
import select
import socket
import ssl
import struct
import threading
import time
import zlib

SIOCOUTQ = 0x5411  # Linux: bytes in the send queue not yet acknowledged by the peer


class Reply:
    """One canned answer: status, headers, body, and an optional fault."""

    def __init__(self, status=200, body=b"", headers=None, reset_after=None):
        self.status = status
        self.body = body
        self.headers = dict(headers or {})
        # With reset_after set, the full Content-Length is announced but only that many body
        # bytes are sent before the connection is reset.
        self.reset_after = reset_after


def plain(body, status=200, headers=None):
    return Reply(status, body, headers)


def gzipped(content, status=200):
    """The content with a gzip content encoding, as the update server delivers products."""
    return Reply(status, gzip.compress(content, mtime=0), {"Content-Encoding": "gzip"})


def deflated(content):
    return Reply(200, zlib.compress(content), {"Content-Encoding": "deflate"})


ZSTD_BLOCK = 128 << 10  # the largest zstd block, and the frame's window


def zstd_frame(data):
    """data as one zstd frame of stored blocks: what any zstd decoder takes, made without a
    compressor."""
    out = bytearray(b"\x28\xb5\x2f\xfd")  # magic number
    out += b"\x00\x38"  # no content size, no checksum; window 2^(10 + 7) bytes
    pieces = [data[i:i + ZSTD_BLOCK] for i in range(0, len(data), ZSTD_BLOCK)] or [b""]
    for i, piece in enumerate(pieces):
        last = int(i == len(pieces) - 1)
        out += (len(piece) << 3 | last).to_bytes(3, "little") + piece  # type 0: stored
    return bytes(out)


BROTLI_BLOCK = 1 << 16  # bytes of one stored brotli meta-block (its length in four nibbles)


def brotli_stream(data):
    """data as a brotli stream of stored meta-blocks, made without a compressor."""
    out = bytearray()
    acc = nbits = 0

    def bits(value, count):  # brotli packs bit fields from the lowest bit up
        nonlocal acc, nbits
        acc |= value << nbits
        nbits += count
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8

    def align():
        if nbits:
            bits(0, 8 - nbits)

    bits(0, 1)  # window bits: 16
    for i in range(0, len(data), BROTLI_BLOCK):
        piece = data[i:i + BROTLI_BLOCK]
        bits(0, 1)  # not the last meta-block
        bits(0, 2)  # its length in four nibbles
        bits(len(piece) - 1, 16)
        bits(1, 1)  # stored
        align()
        out += piece
    bits(1, 1)  # the last meta-block, and empty
    bits(1, 1)
    align()
    return bytes(out)


def content_encoded(content, codings):
    """content with each content coding of the list applied in turn, first to last, as a
    Content-Encoding header lists them; a coding this server does not know leaves the bytes as
    they are."""
    for coding in codings:
        encoder = _ENCODERS.get(coding.strip().lower())
        if encoder:
            content = encoder(content)
    return content


def _gzip(data):
    return gzip.compress(data, mtime=0)


_ENCODERS = {"gzip": _gzip, "x-gzip": _gzip, "deflate": zlib.compress, "zstd": zstd_frame,
             "br": brotli_stream}


def gzip_without_encoding(content):
    """The ".gz" resource as bytes, without telling the client it is encoded."""
    return Reply(200, gzip.compress(content, mtime=0), {"Content-Type": "application/gzip"})


def reset_gzipped(content, sent):
    """A gzip body broken off by a connection reset after `sent` of its bytes."""
    body = gzip.compress(content, mtime=0)
    return Reply(200, body, {"Content-Encoding": "gzip"}, reset_after=sent)


def reset_plain(body, sent):
    return Reply(200, body, {}, reset_after=sent)


def error_page(status, size):
    """An HTML error page of exactly `size` bytes, as a web server sends with a 404 or 500."""
    head = b"<html><head><title>%d</title></head><body><h1>Error %d</h1>\n" % (status, status)
    tail = b"</body></html>\n"
    filler = b"<p>The requested resource is not available on this server.</p>\n"
    body = head
    while len(body) + len(filler) + len(tail) <= size:
        body += filler
    body += b" " * (size - len(body) - len(tail)) + tail
    assert len(body) == size, "error pages are at least %d bytes" % (len(head) + len(tail))
    return Reply(status, body, {"Content-Type": "text/html"})


def redirect(location):
    return Reply(302, b"<html><body>Moved</body></html>\n", {"Location": location})


HOLD_LIMIT = 60  # seconds a held reply waits at most for its release


class HeldReply(Reply):
    """A reply that sends its headers and the first `sent` body bytes, then waits until the test
    releases it (at most HOLD_LIMIT seconds) before it sends the rest: a slow product whose
    transfer is known to be in progress. `reached` is set once the held point is reached."""

    def __init__(self, reply, sent):
        super().__init__(reply.status, reply.body, reply.headers)
        self.sent = sent
        self.reached = threading.Event()
        self.released = threading.Event()

    def release(self):
        self.released.set()


def held(reply, sent=0):
    return HeldReply(reply, sent)


KEEPALIVE_INTERVAL = 0.25  # seconds between the bytes a live hold sends: 4 a second
KEEPALIVE_BYTES = 1024     # bytes it has for that: over four minutes of hold


class LiveHeldReply(HeldReply):
    """A held gzip reply whose transfer keeps moving while it is held, so that the client's
    stall time-out never ends it: the gzip header carries a comment of KEEPALIVE_BYTES, which
    the hold sends a byte at a time. A comment inflates to nothing, so the client writes
    nothing before the release, as with a plain hold; the body is the same after it."""

    fixed_header = 10  # gzip's fixed header, before the comment

    def __init__(self, content):
        body = gzip.compress(content, mtime=0)
        assert body[3] == 0, "a member without optional header fields"
        flagged = body[:3] + bytes([0x10]) + body[4:10]  # FCOMMENT
        body = flagged + b"k" * (KEEPALIVE_BYTES - 1) + b"\0" + body[10:]
        super().__init__(Reply(200, body, {"Content-Encoding": "gzip"}), self.fixed_header)

    def keep_alive(self, wfile):
        """Sends comment bytes until released; returns how far the body was sent."""
        at = self.sent
        limit = self.sent + KEEPALIVE_BYTES - 1
        while not self.released.wait(KEEPALIVE_INTERVAL) and at < limit:
            wfile.write(self.body[at:at + 1])
            wfile.flush()
            at += 1
        return at


def held_live(content):
    return LiveHeldReply(content)


class Request:
    def __init__(self, method, url, user_agent, accept_encoding, range_value=None, if_range=None,
                 peer=None):
        self.method = method
        self.url = url
        self.user_agent = user_agent
        self.accept_encoding = accept_encoding
        self.range = range_value  # the Range header, if any
        self.if_range = if_range
        self.peer = peer  # the client's port: requests of one connection share it
        self.body_len = None  # body bytes the server answered with (before a cut)
        self.header_names = []  # every header name as the server parsed it, in lower case

    def __repr__(self):
        return "Request(%r, %r, UA=%r, AE=%r)" % (self.method, self.url, self.user_agent,
                                                 self.accept_encoding)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 20  # a stuck client cannot hold a handler thread for long
    origin = ""  # inside a CONNECT tunnel: "https://<host>", which the requests' paths follow

    def log_message(self, format, *args):  # quiet: the driver reports what matters
        pass

    def do_CONNECT(self):
        """A tunnel to an https:// URL: with the server's TLS context, the tunnel's requests are
        answered from the same table under https://<host><path>; without one, 405."""
        srv = self.server
        srv.record(Request("CONNECT", self.path, self.headers.get("User-Agent"), None,
                           peer=self.client_address[1]))
        self.close_connection = True
        if srv.tls is None:
            self.send_response(405)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        host, _, port = self.path.rpartition(":")
        try:
            tunnel = srv.tls.wrap_socket(self.connection, server_side=True)
        except (ssl.SSLError, OSError):
            return  # the client refused the handshake, which is what some cases wait for
        origin = "https://" + (host if port == "443" else self.path)
        type("_Tunnel", (_Handler,), {"origin": origin})(tunnel, self.client_address, srv)

    def do_GET(self):
        srv = self.server
        url = self.origin + self.path if self.path.startswith("/") else self.path
        request = Request("GET", url, self.headers.get("User-Agent"),
                          self.headers.get("Accept-Encoding"), self.headers.get("Range"),
                          self.headers.get("If-Range"), self.client_address[1])
        request.header_names = [k.lower() for k in self.headers.keys()]
        srv.record(request)
        reply = srv.replies.get(url)
        if reply is None:
            reply = Reply(404, b"not in this test's table\n")
        if isinstance(reply, Ranged):
            reply = reply.answer(request.range, request.if_range)
        cut = getattr(reply, "reset_after", None)
        request.body_len = len(reply.body) if cut is None else cut
        if isinstance(reply, Hostile):
            self.close_connection = True
            try:
                reply.serve(self)
            except OSError:
                pass  # the client gave up, which is what these replies wait for
            return
        self.send_response(reply.status)
        for k, v in reply.headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(reply.body)))
        self.end_headers()
        if isinstance(reply, HeldReply):
            self._send_held(reply)
            return
        if reply.reset_after is None:
            self.wfile.write(reply.body)
            self.wfile.flush()
            return
        self.wfile.write(reply.body[:reply.reset_after])
        self.wfile.flush()
        self._reset()

    def _send_held(self, reply):
        self.wfile.write(reply.body[:reply.sent])
        self.wfile.flush()
        reply.reached.set()
        at = reply.sent
        if isinstance(reply, LiveHeldReply):
            at = reply.keep_alive(self.wfile)
        reply.released.wait(HOLD_LIMIT)
        self.wfile.write(reply.body[at:])
        self.wfile.flush()

    def _reset(self):
        """Reset the connection once the peer's kernel holds every byte sent, so the client
        always sees the partial body before the reset."""
        sock = self.connection
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            pending = struct.unpack("i", fcntl.ioctl(sock.fileno(), SIOCOUTQ, b"\0\0\0\0"))[0]
            if pending == 0:
                break
            time.sleep(0.005)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True
        sock.close()


# ---------------------------------------------------------------- chunked products and ranges
#
# A product as the publisher ships it with a chunk index: its chunks (cut where the client's own
# chunker cuts, given by the caller) deflated one by one into one gzip member, each with the 32 KiB
# before it as its dictionary (index version 2) or, as the first publishers did, on its own
# (version 1), and the index that describes them.

GZIP_HEADER = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"  # no name, no time, OS unknown
CHUNKER = (1, 16 << 10, 64 << 10, 256 << 10)  # id, minimum, average, maximum
HISTORY = 32 << 10  # what a chunk of version 2 may refer to before it
WITH_HISTORY, ALONE = 2, 1  # the index versions


class ChunkedProduct:
    """plain cut at `cuts` (the chunks' end offsets) in the form of index `version`: the `.gz`
    bytes, the index bytes and its name, and per chunk (plain offset, plain length, offset in the
    .gz, compressed length)."""

    def __init__(self, plain, cuts, version=WITH_HISTORY):
        self.plain = plain
        self.version = version
        self.chunks = []
        parts = [GZIP_HEADER]
        at, packed_at = 0, len(GZIP_HEADER)
        for i, end in enumerate(cuts):
            piece = plain[at:end]
            history = plain[max(0, at - HISTORY):at] if version == WITH_HISTORY else b""
            packer = (zlib.compressobj(6, zlib.DEFLATED, -zlib.MAX_WBITS, zdict=history) if history
                      else zlib.compressobj(6, zlib.DEFLATED, -zlib.MAX_WBITS))
            # Every chunk but the last ends on a byte with an empty stored block (a sync flush).
            flush = zlib.Z_FINISH if i == len(cuts) - 1 else zlib.Z_SYNC_FLUSH
            packed = packer.compress(piece) + packer.flush(flush)
            self.chunks.append((at, len(piece), packed_at, len(packed)))
            parts.append(packed)
            at, packed_at = end, packed_at + len(packed)
        parts.append(struct.pack("<II", zlib.crc32(plain), len(plain) & 0xFFFFFFFF))
        self.gz = b"".join(parts)
        self.index = self.index_bytes()
        self.index_name = hashlib.sha1(self.index).hexdigest() + ".idx"

    def chunk_hash(self, k):
        at, n = self.chunks[k][:2]
        return hashlib.sha1(self.plain[at:at + n]).digest()[:8]

    def index_bytes(self, hashes=None):
        """The index, with other hash prefixes where `hashes` (chunk -> 8 bytes) says."""
        out = bytearray(b"VCIX" + bytes([self.version, CHUNKER[0]]))
        out += struct.pack("<III", *CHUNKER[1:])
        out += struct.pack("<QQ", len(self.plain), len(self.gz))
        out += hashlib.sha1(self.plain).digest() + struct.pack("<I", len(self.chunks))
        for k, (_, n, _, packed) in enumerate(self.chunks):
            out += _leb128(n) + _leb128(packed) + (hashes or {}).get(k, self.chunk_hash(k))
        return bytes(out)

    def entry_lines(self, index=None):
        """The entry's index lines for these index bytes (this product's own by default)."""
        index = self.index if index is None else index
        return ["index=%s" % hashlib.sha1(index).hexdigest(), "index-size=%d" % len(index)]


def _leb128(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


BOUNDARY = "VELTRO_E2E_3d6b6a416f9b5c2d"


class Ranged(Reply):
    """A `.gz` as a file server serves it: whole (200, gzip-encoded) to a plain request, its
    byte ranges (206) to a Range request. `mode` "multipart" answers every asked range in a
    multipart/byteranges body, "reversed" the same with the parts in reverse order (a server may
    send them in any order), "single" only the first one asked (a single-part 206), "whole" a
    200 with the whole `.gz`. `range_body` are the bytes the ranges come from (a damaged copy);
    `total` the Content-Range total given; `range_encoding` the Content-Encoding of range
    replies; an If-Range other than `etag` gets the whole `.gz`; `cuts` maps the number of a
    range request (0 the first) to the body bytes sent before the connection is reset, `stalls`
    to those sent before the reply stops sending (the connection kept open). `refuse`
    "several" answers a request for more than one range with 416 (a cache that serves one range
    a request, as varnish), "all" every range request; its page has `refusal_bytes`.
    `last_modified`, if given, is sent as Last-Modified; an If-Range of that date matches too, and
    a weak `etag` never does (a weak validator does not stand for byte ranges)."""

    def __init__(self, gz, mode="multipart", etag='"e2e-1"', range_body=None, total=None,
                 range_encoding="gzip", cuts=None, refuse=None, refusal_bytes=None,
                 last_modified=None, stalls=None):
        headers = {"Content-Encoding": "gzip", "ETag": etag}
        if last_modified is not None:
            headers["Last-Modified"] = last_modified
        super().__init__(200, gz, headers)
        self.mode, self.etag, self.range_encoding = mode, etag, range_encoding
        self.last_modified = last_modified
        self.range_body = range_body if range_body is not None else gz
        self.total = total if total is not None else len(gz)
        self.cuts = dict(cuts or {})
        self.stalls = dict(stalls or {})
        self.refuse = refuse
        self.refusal_bytes = refusal_bytes or REFUSAL_BYTES
        self.range_requests = 0

    def validates(self, if_range):
        """Whether an If-Range value names this `.gz`."""
        names = {self.last_modified} if self.last_modified else set()
        if not self.etag.startswith("W/"):
            names.add(self.etag)
        return if_range in names

    def parts_of(self, value):
        spans = []
        for item in value.split("=", 1)[1].split(","):
            first, last = item.strip().split("-")
            spans.append((int(first), int(last)))
        return spans

    def answer(self, range_value, if_range):
        """The reply to one request with these Range and If-Range values."""
        stale = if_range and not self.validates(if_range)
        if range_value is None or self.mode == "whole" or stale:
            return Reply(200, self.body, self.headers)
        number = self.range_requests
        self.range_requests += 1
        spans = self.parts_of(range_value)
        if self.refuse == "all" or (self.refuse == "several" and len(spans) > 1):
            return refused_range(self.total, self.refusal_bytes)
        headers = {k: v for k, v in self.headers.items() if k != "Content-Encoding"}
        if self.range_encoding:
            headers["Content-Encoding"] = self.range_encoding
        if self.mode == "single" or len(spans) == 1:
            first, last = spans[0]
            headers["Content-Range"] = "bytes %d-%d/%d" % (first, last, self.total)
            headers["Content-Type"] = "application/gzip"
            body = self.range_body[first:last + 1]
        else:
            headers["Content-Type"] = "multipart/byteranges; boundary=" + BOUNDARY
            body = b"".join(b"\r\n--%s\r\nContent-Type: application/gzip\r\n"
                            b"Content-Range: bytes %d-%d/%d\r\n\r\n"
                            % (BOUNDARY.encode(), first, last, self.total)
                            + self.range_body[first:last + 1]
                            for first, last in (spans[::-1] if self.mode == "reversed" else spans))
            body += b"\r\n--%s--\r\n" % BOUNDARY.encode()
        if number in self.stalls:
            return StallMidBody(body, self.stalls[number], headers, status=206)
        return Reply(206, body, headers, reset_after=self.cuts.get(number))


REFUSAL_BYTES = 3000  # the refusal page: more than a KB, so a figure that leaves it out shows


def refused_range(total, size=REFUSAL_BYTES):
    """416 Range Not Satisfiable with a page of `size` bytes (a short one, as a cache that serves
    one range sends it)."""
    page = error_page(416, size)
    return Reply(416, page.body, {**page.headers, "Content-Range": "bytes */%d" % total})


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, replies, tls=None):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.replies = replies
        self.tls = tls
        self.requests = []
        self._lock = threading.Lock()

        self.arrived = threading.Condition(self._lock)

    def record(self, request):
        with self._lock:
            self.requests.append(request)
            self.arrived.notify_all()

    def handle_error(self, request, client_address):
        pass  # a reset we caused ourselves is not an error worth printing


class UpdateServer:
    """Context manager: serves `replies` (absolute URL -> Reply) on a free loopback port; with
    `tls` (a server-side ssl.SSLContext) also the https:// ones, through CONNECT tunnels."""

    def __init__(self, replies, lifetime=120, tls=None):
        self._server = _Server(dict(replies), tls)
        self._lifetime = lifetime
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._timer = threading.Timer(lifetime, self._server.shutdown)
        self._timer.daemon = True

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def proxy_url(self):
        return "http://127.0.0.1:%d" % self.port

    @property
    def requests(self):
        with self._server._lock:
            return list(self._server.requests)

    def wait_for_request(self, url, timeout=30):
        """True once a request for url has arrived (it may still be being answered)."""
        with self._server._lock:
            return self._server.arrived.wait_for(
                lambda: any(r.url == url for r in self._server.requests), timeout)

    def set_replies(self, replies):
        self._server.replies = dict(replies)

    def __enter__(self):
        self._thread.start()
        self._timer.start()
        return self

    def __exit__(self, *exc):
        self._timer.cancel()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)
        return False


def closed_port():
    """A loopback port with nothing listening on it (bound, then released)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# ---------------------------------------------------------------- hostile replies
#
# Answers a network attacker or a broken server could give: they stall, drip or never end. Each
# is bounded in time and bytes, so the server stops by itself even if the client never gives up.

HOSTILE_LIMIT = 30       # seconds a stalled or dripping connection is held at most
ENDLESS_LIMIT = 48 << 20  # bytes an endless body sends at most (above the client's feed limit)
DRIP_INTERVAL = 2.0      # seconds between the bytes of a drip: less than a byte per second


class Hostile:
    """A reply that takes over the connection; serve() gets the request handler."""

    status = 200
    headers = {}
    body = b""

    def serve(self, handler):
        raise NotImplementedError


def _head(handler, status, headers):
    handler.send_response(status)
    for k, v in headers.items():
        handler.send_header(k, v)
    handler.end_headers()
    handler.wfile.flush()


def _hold(handler, limit=HOSTILE_LIMIT):
    """Keeps the connection open, sending nothing, until the client closes it or limit seconds
    passed."""
    sock = handler.connection
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        readable, _, _ = select.select([sock], [], [], 0.1)
        if readable and not sock.recv(4096):
            return


class StallBeforeHeaders(Hostile):
    """Accepts the request and never answers."""

    def serve(self, handler):
        _hold(handler)


class StallMidBody(Hostile):
    """Announces the whole body, sends `sent` bytes of it, then nothing more."""

    def __init__(self, body, sent, headers=None, status=200):
        self.body, self.sent, self.headers = body, sent, dict(headers or {})
        self.status = status

    def serve(self, handler):
        _head(handler, self.status, {**self.headers, "Content-Length": str(len(self.body))})
        handler.wfile.write(self.body[:self.sent])
        handler.wfile.flush()
        _hold(handler)


class Drip(Hostile):
    """Announces the whole body, then sends it one byte every DRIP_INTERVAL seconds."""

    def __init__(self, body, headers=None):
        self.body, self.headers = body, dict(headers or {})

    def serve(self, handler):
        _head(handler, 200, {**self.headers, "Content-Length": str(len(self.body))})
        sock = handler.connection
        deadline = time.monotonic() + HOSTILE_LIMIT
        for i in range(len(self.body)):
            handler.wfile.write(self.body[i:i + 1])
            handler.wfile.flush()
            readable, _, _ = select.select([sock], [], [], DRIP_INTERVAL)
            if (readable and not sock.recv(4096)) or time.monotonic() > deadline:
                return


class Endless(Hostile):
    """A chunked body that goes on until the client stops reading or `limit` bytes were sent;
    then the connection is closed without the last chunk. With gzip, the bytes sent are a gzip
    stream of the content that never ends."""

    def __init__(self, limit=ENDLESS_LIMIT, seed="endless", gzip_encoded=False):
        self.limit, self.seed, self.gzip_encoded = limit, seed, gzip_encoded

    def pieces(self):
        """The content, in pieces of 64 KiB, as long as it goes."""
        block = random.Random(self.seed).randbytes(65536)
        while True:
            yield block

    def serve(self, handler):
        headers = {"Transfer-Encoding": "chunked"}
        if self.gzip_encoded:
            headers["Content-Encoding"] = "gzip"
        _head(handler, 200, headers)
        packer = zlib.compressobj(6, zlib.DEFLATED, 31) if self.gzip_encoded else None
        sent = 0
        for piece in self.pieces():
            data = packer.compress(piece) if packer else piece
            if not data:
                continue
            data = data[:self.limit - sent]
            handler.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            handler.wfile.flush()
            sent += len(data)
            if sent >= self.limit:
                break
        # Every byte reaches the client before the orderly close, so what it got is known.
        handler.connection.shutdown(socket.SHUT_WR)
        _hold(handler, 5)


FILL_LINE = 1000  # bytes of one line of an endless header or trailer run


def _fill(name, size, line_max=4000):
    """Header lines `name: ppp...` CR LF of `size` bytes in all, none longer than line_max
    (a client's own limit on a trailer line is 4 KiB)."""
    lines = []
    while size > 0:
        n = min(size, line_max)
        if 0 < size - n < len(name) + 4:  # leave room for a whole line after this one
            n -= len(name) + 4
        lines.append(name.encode() + b": " + b"p" * (n - len(name) - 4) + b"\r\n")
        size -= n
    assert size == 0 and all(len(line) <= line_max for line in lines), "room for whole lines"
    return b"".join(lines)


class Raw(Hostile):
    """A reply written byte for byte, with no header of the server's own: each informational
    block (a list of (name, value) headers, sent as a 100 Continue), then the final status line
    and headers (a list, repeats kept), and the body, chunked and followed by `trailers` when
    those are given. With header_bytes, X-Pad lines in the final block make what a client's
    header callback sees of the reply (every status, header and blank line of every block, and
    every trailer line) exactly that many bytes."""

    def __init__(self, body, headers=(), status=200, informational=(), trailers=None,
                 header_bytes=None):
        self.body, self.status = body, status
        self.header_list, self.informational = list(headers), list(informational)
        self.trailers = trailers
        self.header_bytes = header_bytes

    def _lines(self):
        line = lambda k, v: b"%s: %s\r\n" % (k.encode(), v.encode())  # noqa: E731
        early = b"".join(b"HTTP/1.1 100 Continue\r\n" + b"".join(line(k, v) for k, v in block)
                         + b"\r\n" for block in self.informational)
        framing = ("Transfer-Encoding", "chunked") if self.trailers is not None else (
            "Content-Length", str(len(self.body)))
        status = b"HTTP/1.1 %d %s\r\n" % (self.status, b"OK" if self.status == 200 else b"Other")
        final = status + b"".join(line(k, v) for k, v in self.header_list + [framing])
        trailers = b"".join(line(k, v) for k, v in self.trailers or ())
        if self.header_bytes is not None:
            final += _fill("X-Pad", self.header_bytes - len(early + final + trailers) - 2)
        return early, final + b"\r\n", trailers

    def size(self):
        """The header bytes as a client's header callback sees them."""
        return sum(map(len, self._lines()))

    def serve(self, handler):
        early, final, trailers = self._lines()
        if self.trailers is None:
            handler.wfile.write(early + final + self.body)
        else:
            chunk = b"%x\r\n%s\r\n" % (len(self.body), self.body) if self.body else b""
            handler.wfile.write(early + final + chunk + b"0\r\n" + trailers + b"\r\n")
        handler.wfile.flush()
        handler.connection.shutdown(socket.SHUT_WR)
        _hold(handler, 5)


class EndlessTrailers(Hostile):
    """A chunked body, its last chunk, then trailer lines that go on until the client stops
    reading or `limit` bytes of them were sent."""

    def __init__(self, body, headers=None, limit=ENDLESS_LIMIT):
        self.body, self.headers, self.limit = body, dict(headers or {}), limit

    def serve(self, handler):
        _head(handler, 200, {**self.headers, "Transfer-Encoding": "chunked"})
        handler.wfile.write(b"%x\r\n%s\r\n0\r\n" % (len(self.body), self.body))
        run = _fill("X-Trailer", 64 * FILL_LINE, FILL_LINE)
        for _ in range(0, self.limit, len(run)):
            handler.wfile.write(run)
        handler.wfile.flush()
        handler.connection.shutdown(socket.SHUT_WR)
        _hold(handler, 5)


class EndlessHeaders(Hostile):
    """A status line, then header lines of line_size bytes that go on until the client stops
    reading or `limit` bytes of them were sent; with a line_size past the client's bound, one
    huge line is already too many."""

    def __init__(self, line_size=FILL_LINE, limit=ENDLESS_LIMIT):
        self.line_size, self.limit = line_size, limit

    def serve(self, handler):
        handler.wfile.write(b"HTTP/1.1 200 OK\r\n")
        run = _fill("X-Fill", max(64 * FILL_LINE, self.line_size), self.line_size)
        for _ in range(0, self.limit, len(run)):
            handler.wfile.write(run)
        handler.wfile.flush()
        handler.connection.shutdown(socket.SHUT_WR)
        _hold(handler, 5)


_bombs = {}


def gzip_bomb(decoded_size):
    """A gzip-encoded reply of decoded_size zero bytes (about a thousandth of that on the
    wire)."""
    if decoded_size not in _bombs:
        packer = zlib.compressobj(9, zlib.DEFLATED, 31)
        zeros = bytes(1 << 20)
        parts = [packer.compress(zeros) for _ in range(decoded_size >> 20)]
        parts.append(packer.compress(bytes(decoded_size & ((1 << 20) - 1))))
        parts.append(packer.flush())
        _bombs[decoded_size] = b"".join(parts)
    return Reply(200, _bombs[decoded_size], {"Content-Encoding": "gzip"})
