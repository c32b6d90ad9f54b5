#!/usr/bin/env python3
"""`veltro-feed build` from the command line: the exact feed it writes (signature included, against
an independent RFC 6979 computation), gzip files any decoder
reads, identical output for identical input, and refusals (status 1, a message, nothing written)
for every input the updater would misread.

Usage: build_test.py --feed VELTRO_FEED --keys tests/fixtures/keys
"""

import argparse
import calendar
import gzip
import pty
import random
import zlib
import hashlib
import hmac
import re
import os
import shutil
import subprocess
import sys
import tempfile
import time

from checks import check, read, snapshot, summary, write


class Tool:
    def __init__(self, feed, keys, root):
        self.feed, self.keys, self.root = feed, keys, root
        self.count = 0

    def case_dir(self, products, manifest):
        self.count += 1
        d = os.path.join(self.root, "case%d" % self.count)
        os.makedirs(os.path.join(d, "products"))
        for name, data in products.items():
            if data is None:
                os.makedirs(os.path.join(d, "products", name))
            else:
                write(os.path.join(d, "products", name), data)
        write(os.path.join(d, "manifest"), manifest)
        return d

    def build(self, d, out="out", key="dsa1024-a.pem", manifest="manifest", serial=None, extra=(),
              **kw):
        serial_args = [] if serial is None else ["--serial", str(serial)]
        return subprocess.run(
            [self.feed, "build", "--key", os.path.join(self.keys, key),
             "--manifest", os.path.join(d, manifest), "--products", os.path.join(d, "products"),
             "--out", os.path.join(d, out), *serial_args, *extra], capture_output=True, **kw)


INDEXED_SIZE_MIN = 4 * 65536  # the smallest product that gets a chunk index

PRODUCTS = {
    "ostra.dat": bytes(range(256)) * (INDEXED_SIZE_MIN // 256),  # just large enough for an index
    "short.dat": (bytes(range(255, -1, -1)) * (INDEXED_SIZE_MIN // 256))[1:],  # one byte short
    "readme.txt": b"one\r\ntwo\n",
    "empty.bin": b"",
    "n" * 63: b"long name",
}
MANIFEST = (b"# sample\n"
            b"name=ostra.dat\ndescription=Ostra data\nversion=1.0\n\n"
            b"name=short.dat\nversion=1\n"
            b"name=readme.txt\ndescription= spaced  =text \n"
            b"name=empty.bin\nversion=\n"
            b"name=" + b"n" * 63 + b"\nversion=2.0 beta\ndescription=long\n")


SERIAL = 20261222093000  # given where whole feeds are compared
KEYS = None  # the fixture keys' directory, set by main()


def feed_serial(path):
    """The serial= line of the first entry of the feed at path, as an int."""
    m = re.search(rb"^serial=(\d+)$", read(path), re.M)
    return int(m.group(1)) if m else None


def expected_body(index_lines):
    """The signed body, each entry with the index lines index_lines gives for its name ("" for
    none)."""
    entries = [("ostra.dat", "Ostra data", "1.0"), ("short.dat", "", "1"),
               ("readme.txt", " spaced  =text ", ""),
               ("empty.bin", "", ""), ("n" * 63, "long", "2.0 beta")]
    body = b""
    for name, desc, version in entries:
        digest = hashlib.sha1(PRODUCTS[name]).hexdigest()
        body += ("%s\n%s\n%s\n%s\nsize=%d\nserial=%d\n%s\n"
                 % (name, desc, version, digest, len(PRODUCTS[name]), SERIAL,
                    index_lines.get(name, ""))).encode()
    return body


CHUNKER_1 = (1, 16384, 65536, 262144)  # id, minimum, average and maximum chunk length
INDEX_NAME = re.compile(r"^[0-9a-f]{40}\.idx$")


def leb128(data, at):
    value, shift = 0, 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, at


HISTORY = 32 << 10  # the plain bytes before a chunk that it may refer to


def parse_index(data):
    """A chunk index read by this test alone: its fixed fields and its (plain length, compressed
    length, hash) entries; None when the bytes are not one index of the form the publisher writes
    (version 2: each chunk deflated with the 32 KiB before it as its dictionary)."""
    if data[:5] != b"VCIX\x02":
        return None
    le = lambda at, n: int.from_bytes(data[at:at + n], "little")  # noqa: E731
    fields = {"chunker": (data[5], le(6, 4), le(10, 4), le(14, 4)), "plain_size": le(18, 8),
              "gz_size": le(26, 8), "sha1": data[34:54]}
    at, chunks = 58, []
    for _ in range(le(54, 4)):
        plain, at = leb128(data, at)
        packed, at = leb128(data, at)
        chunks.append((plain, packed, data[at:at + 8]))
        at += 8
    return (fields, chunks) if at == len(data) else None


def index_files(out):
    """The .idx files of an output directory, by name."""
    return {n: read(os.path.join(out, n)) for n in os.listdir(out) if n.endswith(".idx")}


def entry_index_lines(feed):
    """The index lines of each entry of a feed (its digest, its size), by product name: the
    extension lines after an entry's four field lines, read up to the empty line."""
    lines = feed.split(b"\n", 3)[3].decode("latin-1").split("\n")
    found, at = {}, 0
    while at + 4 <= len(lines):
        name, at = lines[at], at + 4
        digest = size = None
        while at < len(lines) and lines[at] != "":
            m = re.fullmatch(r"index=([0-9a-f]{40})|index-size=(\d+)", lines[at])
            if m and m.group(1):
                digest = m.group(1)
            elif m:
                size = int(m.group(2))
            at += 1
        at += 1
        if digest is not None and size is not None:
            found[name] = (digest, size)
    return found


def check_chunked(what, out, name, data):
    """out/<name>.gz and the index its entry names, as a client that fetches single chunks sees
    them: the index named by its SHA-1 and with the entry's size; its fields those of the product;
    every chunk inflating raw (Python's zlib) with the 32 KiB of the product before it as the
    dictionary to its bytes with its hash, only the last one ending the deflate stream; lengths within the chunker's bounds that add up."""
    gz = read(os.path.join(out, name + ".gz"))
    feed = read(os.path.join(out, "update.txt"))
    named = entry_index_lines(feed).get(name)
    check(named is not None, what + ": the entry of " + name + " names an index", feed[-300:])
    if named is None:
        return
    digest, size = named
    path = os.path.join(out, digest + ".idx")
    check(os.path.exists(path), what + ": " + digest + ".idx is there")
    if not os.path.exists(path):
        return
    data_idx = read(path)
    check(hashlib.sha1(data_idx).hexdigest() == digest and len(data_idx) == size,
          what + ": the index file is named by its SHA-1 and has the entry's size")
    parsed = parse_index(data_idx)
    check(parsed is not None, what + ": the index parses")
    if parsed is None:
        return
    fields, chunks = parsed
    check(fields == {"chunker": CHUNKER_1, "plain_size": len(data), "gz_size": len(gz),
                     "sha1": hashlib.sha1(data).digest()},
          what + ": the index names chunker 1, the product's size and SHA-1 and the .gz size",
          str(fields))
    plain_at, gz_at, faults = 0, 10, []
    for k, (plain, packed, hash8) in enumerate(chunks):
        last = k + 1 == len(chunks)
        if not (1 <= plain <= CHUNKER_1[3] and (last or plain >= CHUNKER_1[1])):
            faults.append("chunk %d has %d bytes" % (k, plain))
        z = zlib.decompressobj(-zlib.MAX_WBITS, zdict=data[max(0, plain_at - HISTORY):plain_at])
        try:
            got = z.decompress(gz[gz_at:gz_at + packed])
        except zlib.error as e:
            faults.append("chunk %d: %s" % (k, e))
            got = None
        if got != data[plain_at:plain_at + plain] or z.eof != last or z.unused_data:
            faults.append("chunk %d does not inflate with its history to its bytes" % k)
        if hashlib.sha1(data[plain_at:plain_at + plain]).digest()[:8] != hash8:
            faults.append("chunk %d has another hash" % k)
        plain_at += plain
        gz_at += packed
    check(not faults and plain_at == len(data) and gz_at + 8 == len(gz),
          what + ": %d chunks of %s.gz, each inflating by itself" % (len(chunks), name),
          "; ".join(faults[:5]))


def indexed(data):
    """Whether the build gives a product of these bytes a chunk index."""
    return len(data) >= INDEXED_SIZE_MIN


def check_form(what, out, name, data):
    """out/<name>.gz in the form the build gives the product: chunked with its index (as
    check_chunked) when it is large enough for one; else an entry without index lines."""
    if indexed(data):
        check_chunked(what, out, name, data)
    else:
        named = entry_index_lines(read(os.path.join(out, "update.txt"))).get(name)
        check(named is None, what + ": the entry of %s (%d bytes) names no index"
              % (name, len(data)), str(named))


def dsa_key(pem):
    """p, q, g, x of a private key, through openssl's text dump."""
    text = subprocess.run(["openssl", "pkey", "-in", pem, "-text", "-noout"], check=True,
                          capture_output=True, text=True).stdout
    fields = dict(re.findall(r"^(priv|P|Q|G):\s*\n((?:\s+[0-9a-f:]+\n)+)", text, re.M))
    value = {k: int(re.sub(r"[^0-9a-f]", "", v), 16) for k, v in fields.items()}
    return value["P"], value["Q"], value["G"], value["priv"]


def rfc6979_signature(pem, body):
    """DSA over SHA-1 with the nonce of RFC 6979 section 3.2, written out independently."""
    p, q, g, x = dsa_key(pem)
    assert q.bit_length() == 160
    h1 = hashlib.sha1(body).digest()
    x_oct = x.to_bytes(20, "big")
    h_oct = (int.from_bytes(h1, "big") % q).to_bytes(20, "big")
    mac = lambda key, data: hmac.new(key, data, hashlib.sha1).digest()  # noqa: E731
    v, k_ = b"\x01" * 20, b"\x00" * 20
    k_ = mac(k_, v + b"\x00" + x_oct + h_oct)
    v = mac(k_, v)
    k_ = mac(k_, v + b"\x01" + x_oct + h_oct)
    v = mac(k_, v)
    while True:
        v = mac(k_, v)
        k = int.from_bytes(v, "big")
        if 1 <= k < q:
            r = pow(g, k, p) % q
            s = pow(k, -1, q) * (int.from_bytes(h1, "big") + x * r) % q
            if r and s:
                return "%X" % r, "%X" % s
        k_ = mac(k_, v + b"\x00")
        v = mac(k_, v)


def four_line_entries(body):
    """The entries of a signed body as the plain line reader gives them: only LF ends a line, a
    final LF opens no empty line; per entry four field lines, then lines skipped up to and
    including an empty one."""
    lines = body.decode("latin-1").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    out, at = [], 0
    while at < len(lines):
        if at + 4 > len(lines):
            raise AssertionError("incomplete entry at line %d" % at)
        out.append(tuple(lines[at:at + 4]))
        at += 4
        while at < len(lines) and lines[at] != "":
            at += 1
        at += 1
    return out


def test_output(tool):
    d = tool.case_dir(PRODUCTS, MANIFEST)
    r = tool.build(d, serial=SERIAL)
    check(r.returncode == 0, "build succeeds", r.stderr.decode())
    out = os.path.join(d, "out")
    files = sorted(os.listdir(out))
    indexes = index_files(out)
    check(files == sorted(["update.txt"] + [n + ".gz" for n in PRODUCTS] + list(indexes)) and
          len(indexes) == len([n for n in PRODUCTS if indexed(PRODUCTS[n])]) and
          all(INDEX_NAME.match(n) for n in indexes),
          "output holds update.txt, one .gz per product and one index per product large enough",
          str(files))
    # Each index found by the product it describes, named by its own SHA-1.
    index_lines = {}
    for name, data in PRODUCTS.items():
        for idx_name, idx in indexes.items():
            parsed = parse_index(idx)
            if parsed and parsed[0]["sha1"] == hashlib.sha1(data).digest():
                index_lines[name] = "index=%s\nindex-size=%d\n" % (
                    hashlib.sha1(idx).hexdigest(), len(idx))
        check_form("output", out, name, data)
    check(sorted(index_lines) == ["ostra.dat"],
          "an index for the product of 262144 bytes, none for those below", str(index_lines))

    feed = read(os.path.join(out, "update.txt"))
    lines = feed.split(b"\n", 3)
    check(len(lines) == 4 and lines[3] == expected_body(index_lines),
          "signed body lists every product in manifest order, empty fields kept, the index lines "
          "after the serial line", repr(feed[:600]))
    for i in (0, 1):
        value = lines[i]
        check(0 < len(value) <= 40 and all(c in b"0123456789ABCDEF" for c in value),
              "signature line %d is hexadecimal" % (i + 1), repr(value))
    r_hex, s_hex = rfc6979_signature(os.path.join(tool.keys, "dsa1024-a.pem"), lines[3])
    check(lines[0].decode() == r_hex and lines[1].decode() == s_hex,
          "the signature is the RFC 6979 one", "%r %r\nexpected %s %s" % (lines[0], lines[1],
                                                                          r_hex, s_hex))
    v = subprocess.run([tool.feed, "verify", "--key",
                        os.path.join(tool.keys, "dsa1024-a.pub.pem"), "--in",
                        os.path.join(out, "update.txt")], capture_output=True)
    check(v.returncode == 0, "the feed verifies with the public key", v.stderr.decode())
    v = subprocess.run([tool.feed, "verify", "--key",
                        os.path.join(tool.keys, "dsa1024-b.pub.pem"), "--in",
                        os.path.join(out, "update.txt")], capture_output=True)
    check(v.returncode != 0, "the feed does not verify with another key")

    # A client that knows no extension line (four field lines, then every line up to the empty
    # one skipped) reads exactly the manifest's entries: the size and index lines change nothing
    # for it.
    entries = [("ostra.dat", "Ostra data", "1.0"), ("short.dat", "", "1"),
               ("readme.txt", " spaced  =text ", ""),
               ("empty.bin", "", ""), ("n" * 63, "long", "2.0 beta")]
    check(four_line_entries(lines[3]) == [(n, d, v, hashlib.sha1(PRODUCTS[n]).hexdigest())
                                          for n, d, v in entries],
          "a client skipping extension lines reads the manifest's entries", repr(lines[3][:400]))

    for name, data in PRODUCTS.items():
        gz = read(os.path.join(out, name + ".gz"))
        check(gzip.decompress(gz) == data, name + ".gz inflates to the product file")
        # FLG 0 (no name, no comment), MTIME 0, OS 255.
        check(gz[3] == 0 and gz[4:8] == b"\0\0\0\0" and gz[9] == 255,
              name + ".gz header has no name, no time stamp, no platform", gz[:10].hex())
    return d


def test_deterministic(tool, first):
    d = tool.case_dir(PRODUCTS, MANIFEST)
    os.utime(os.path.join(d, "products", "ostra.dat"), (1e9, 1e9))
    r = tool.build(d, serial=SERIAL)
    check(r.returncode == 0, "second build succeeds", r.stderr.decode())
    check(snapshot(os.path.join(d, "out")) == snapshot(os.path.join(first, "out")),
          "same inputs give the same bytes, whatever the file times")

    # Rebuilding in place after two changes replaces those .gz files, the index of the one large
    # enough for one, and the feed only.
    before = snapshot(os.path.join(d, "out"))
    write(os.path.join(d, "products", "readme.txt"), b"changed\n")
    write(os.path.join(d, "products", "ostra.dat"), PRODUCTS["ostra.dat"][::-1])
    r = tool.build(d, serial=SERIAL + 1)  # a changed product is a new release
    check(r.returncode == 0, "rebuild succeeds", r.stderr.decode())
    after = snapshot(os.path.join(d, "out"))
    changed = sorted(n for n in after if after[n] != before.get(n))
    old_index = entry_index_lines(before["update.txt"])["ostra.dat"][0] + ".idx"
    new_index = entry_index_lines(after["update.txt"])["ostra.dat"][0] + ".idx"
    check(changed == sorted(["ostra.dat.gz", "readme.txt.gz", new_index, "update.txt"]),
          "rebuild changes what changed: the products' .gz, the new index, the feed", str(changed))
    check(old_index not in after and sorted(set(before) - set(after)) == [old_index],
          "the index no entry names any more is removed, nothing else", str(sorted(after)))
    check(("  removed %s, which no entry names" % old_index) in r.stdout.decode().splitlines(),
          "the summary names the index removed", r.stdout.decode())

    # A build that fails its self-check (a feed larger than the updater takes) leaves the feed in
    # place and every index it names: stale ones go only once a new update.txt is in place.
    published = snapshot(os.path.join(d, "out"))
    write(os.path.join(d, "products", "readme.txt"), b"changed again\n")
    write(os.path.join(d, "big-manifest"),
          read(os.path.join(d, "manifest")).replace(b"description=Ostra data",
                                                   b"description=" + b"d" * (17 << 20)))
    r = tool.build(d, manifest="big-manifest", serial=SERIAL + 2)
    after = snapshot(os.path.join(d, "out"))
    check(r.returncode == 1 and b"self-check failed" in r.stderr,
          "a feed above 16 MiB fails the self-check", r.stderr.decode()[-300:])
    check(after["update.txt"] == published["update.txt"] and
          all(n in after for n in published if n.endswith(".idx")),
          "the failed build removed no index the published feed names", str(sorted(after)))
    check(hashlib.sha1(b"changed\n").hexdigest().encode() in after["update.txt"],
          "rebuilt feed lists the new digest")


def test_serials(tool):
    """The default serial is the UTC time, and it grows from build to build into one --out even
    within a second; --serial sets it, but never below the serial already in --out."""
    d = tool.case_dir({"a": b"x"}, b"name=a\n")
    feed = os.path.join(d, "out", "update.txt")
    start = int(time.strftime("%Y%m%d%H%M%S", time.gmtime()))
    serials = []
    for _ in range(3):
        r = tool.build(d)
        check(r.returncode == 0, "default-serial build succeeds", r.stderr.decode())
        serials.append(feed_serial(feed))
    end = int(time.strftime("%Y%m%d%H%M%S", time.gmtime()))
    check(start <= serials[0] <= end, "the first default serial is the UTC time",
          "%s not in %d .. %d" % (serials[0], start, end))
    check(serials[0] < serials[1] < serials[2], "default serials grow, within a second too",
          str(serials))
    check(b"serial %d," % serials[2] in r.stdout, "the summary names the serial",
          r.stdout.decode())

    before = snapshot(os.path.join(d, "out"))
    r = tool.build(d, serial=serials[2] - 1)
    check(r.returncode == 1 and b"is lower than the serial %d" % serials[2] in r.stderr
          and snapshot(os.path.join(d, "out")) == before,
          "a serial below the one in --out is refused and nothing is written", r.stderr.decode())
    r = tool.build(d, serial=serials[2])
    check(r.returncode == 0 and snapshot(os.path.join(d, "out")) == before,
          "the same serial again rebuilds the same bytes", r.stderr.decode())
    # Updaters refuse another body of a serial they took: the same serial is for a rebuild only.
    same_serial = b"--serial %d is the serial of %s, whose entries differ from this build's" % (
        serials[2], feed.encode())
    for what, product, manifest in (("other content", b"y", b"name=a\n"),
                                    ("another version", b"x", b"name=a\nversion=2\n"),
                                    ("another product", b"x", b"name=a\nname=b\n")):
        write(os.path.join(d, "products", "a"), product)
        write(os.path.join(d, "products", "b"), b"b")
        write(os.path.join(d, "manifest"), manifest)
        r = tool.build(d, serial=serials[2])
        check(r.returncode == 1 and same_serial in r.stderr
              and snapshot(os.path.join(d, "out")) == before,
              "the same serial with %s is refused and nothing is written" % what,
              r.stderr.decode())
    r = tool.build(d, serial=serials[2] + 1)
    names = [e[0] for e in four_line_entries(read(feed).split(b"\n", 3)[3])]
    check(r.returncode == 0 and feed_serial(feed) == serials[2] + 1 and names == ["a", "b"],
          "a higher serial takes the new entries", r.stderr.decode() + str(names))
    write(os.path.join(d, "products", "a"), b"x")
    write(os.path.join(d, "manifest"), b"name=a\n")
    os.remove(os.path.join(d, "products", "b"))
    r = tool.build(d, serial=2 ** 64 - 1)
    check(r.returncode == 0 and feed_serial(feed) == 2 ** 64 - 1, "2^64 - 1 is a serial",
          r.stderr.decode())
    before = snapshot(os.path.join(d, "out"))
    r = tool.build(d)
    check(r.returncode == 1 and b"highest serial" in r.stderr
          and snapshot(os.path.join(d, "out")) == before,
          "no default serial follows 2^64 - 1", r.stderr.decode())

    d = tool.case_dir({"a": b"x"}, b"name=a\n")
    for bad in ("abc", "-1", "+1", "1x", "0" * 21, str(2 ** 64)):
        r = tool.build(d, serial=bad)
        check(r.returncode == 1 and b"is not a decimal number" in r.stderr, "--serial %s is refused"
              % bad, r.stderr.decode())
    check(not os.path.exists(os.path.join(d, "out")), "bad serials: nothing written")
    r = tool.build(d, serial=0)
    check(r.returncode == 0 and feed_serial(os.path.join(d, "out", "update.txt")) == 0,
          "0 is a serial", r.stderr.decode())


def test_same_serial_read_back(tool):
    """A rebuild at the feed's own serial is held to that feed as the publisher wrote it: a line
    the publisher does not write (an unknown extension line from another tool or a later
    version, a second line of a key, a digest in upper case) makes it another body, refused
    before anything is compressed; the feed as written, index lines and all, rebuilds."""
    a = b"x" * INDEXED_SIZE_MIN  # large enough for an index
    d = tool.case_dir({"a": a, "b": b""}, b"name=a\nname=b\n")
    feed = os.path.join(d, "out", "update.txt")
    r = tool.build(d, serial=SERIAL)
    check(r.returncode == 0 and b"\nindex=" in read(feed), "read back: first build, with an index",
          r.stderr.decode())
    written = read(feed)
    serial_line = b"serial=%d\n" % SERIAL
    digest = hashlib.sha1(a).hexdigest().encode()
    same_serial = b"--serial %d is the serial of %s, whose entries differ from this build's" % (
        SERIAL, feed.encode())
    edits = [
        ("an unknown extension line after the serial line",
         written.replace(serial_line, serial_line + b"x-mirror=eu\n", 1)),
        ("an unknown extension line after the index lines",
         re.sub(rb"(index-size=\d+\n)", rb"\1x-mirror=eu\n", written, count=1)),
        ("an unknown extension line in the empty product's entry",
         written[:written.rindex(serial_line)] + serial_line + b"x-mirror=eu\n"
         + written[written.rindex(serial_line) + len(serial_line):]),
        ("a second serial line", written.replace(serial_line, serial_line * 2, 1)),
        ("the checksum in upper case", written.replace(digest, digest.upper(), 1)),
        ("a line after the last entry", written + b"trailing\n"),
    ]
    for what, edited in edits:
        check(edited != written, "read back: the edit is made: " + what)
        write(feed, edited)
        before = snapshot_all(os.path.join(d, "out"))
        r = tool.build(d, serial=SERIAL)
        # No summary line: no product was compressed.
        check(r.returncode == 1 and same_serial in r.stderr and b".gz  " not in r.stdout
              and snapshot_all(os.path.join(d, "out")) == before,
              "the same serial over a feed with %s is refused before anything is written" % what,
              r.stderr.decode() + r.stdout.decode())
    write(feed, written)
    before = snapshot_all(os.path.join(d, "out"))
    r = tool.build(d, serial=SERIAL)
    check(r.returncode == 0 and read(feed) == written,
          "the same serial over the feed as written rebuilds it", r.stderr.decode())


REFUSALS = [
    # (what, products, manifest, expected message)
    ("slash in name", {"a": b"x"}, b"name=a/b\n", b"contains \"/\""),
    ("empty name", {"a": b"x"}, b"name=\n", b"the name is empty"),
    ("64-byte name", {"a": b"x"}, b"name=" + b"x" * 64 + b"\n", b"64 bytes long"),
    ("space in name", {"a b": b"x"}, b"name=a b\n", b"does not survive unencoded"),
    ("device name", {"Con.pak": b"x"}, b"name=Con.pak\n", b"Windows device name"),
    ("temporary name", {"a.tmp": b"x"}, b"name=a.tmp\n", b"ends in \".tmp\""),
    ("CR LF manifest", {"a": b"x"}, b"name=a\r\nversion=1\r\n",
     b"veltro-feed build: manifest line 1: manifest has CR LF line ends; "
     b"save it with LF line ends\n"),
    ("CR in description", {"a": b"x"}, b"name=a\ndescription=x\ry\n", b"description contains"),
    ("NUL in version", {"a": b"x"}, b"name=a\nversion=1\0\n", b"version contains"),
    ("missing product file", {"a": b"x"}, b"name=a\nname=b\n", b"is missing"),
    ("product is a directory", {"a": None}, b"name=a\n", b"not a regular file"),
    ("duplicate name", {"a": b"x"}, b"name=a\nname=a\n", b"listed twice"),
    ("no product", {}, b"# nothing\n", b"lists no product"),
    ("unknown key", {"a": b"x"}, b"name=a\nchecksum=1\n", b"unknown key"),
]


def test_refusals(tool):
    for what, products, manifest, message in REFUSALS:
        d = tool.case_dir(products, manifest)
        r = tool.build(d)
        check(r.returncode == 1, what + ": status 1", "status %d" % r.returncode)
        check(message in r.stderr, what + ": message", r.stderr.decode(errors="replace"))
        check(not os.path.exists(os.path.join(d, "out")), what + ": nothing written")

    # A refused rebuild leaves a published directory as it was.
    d = tool.case_dir({"a": b"x"}, b"name=a\n")
    check(tool.build(d).returncode == 0, "initial build for the refusal case")
    before = snapshot(os.path.join(d, "out"))
    write(os.path.join(d, "manifest"), b"name=a\nname=gone\n")
    r = tool.build(d)
    check(r.returncode == 1 and snapshot(os.path.join(d, "out")) == before,
          "refused rebuild leaves the published directory untouched", r.stderr.decode())

    d = tool.case_dir({"a": b"x"}, b"name=a\n")
    for key, message in (("rsa1024.pem", b"type RSA"), ("dsa1024-a.pub.pem", b"public key"),
                         ("no-such-key.pem", b"cannot open")):
        r = tool.build(d, key=key)
        check(r.returncode == 1 and message in r.stderr, "refuses key " + key, r.stderr.decode())
    check(not os.path.exists(os.path.join(d, "out")), "bad keys: nothing written")

    r = tool.build(d, out="new/nested/out")
    check(r.returncode == 0 and os.path.exists(os.path.join(d, "new/nested/out/update.txt")),
          "missing output directories are made", r.stderr.decode())
    write(os.path.join(d, "a-file"), b"")
    r = tool.build(d, out="a-file")
    check(r.returncode == 1 and b"cannot create output directory" in r.stderr,
          "an output path that is a file is refused", r.stderr.decode())
    r = tool.build(d, manifest="no-such-manifest")
    check(r.returncode == 1 and b"cannot read manifest" in r.stderr, "missing manifest",
          r.stderr.decode())
    r = subprocess.run([tool.feed, "build", "--key", "k"], capture_output=True)
    check(r.returncode == 2 and b"is required" in r.stderr, "usage error is status 2",
          r.stderr.decode())


BLOCK = 1 << 20  # the compressor's block of plain bytes


def one_member(gz):
    """What Python's zlib (an inflater independent of ours) makes of gz: the content of its one
    gzip member, or None when it is not exactly one sound member."""
    z = zlib.decompressobj(16 + 15)
    try:
        data = z.decompress(gz) + z.flush()
    except zlib.error:
        return None
    return data if z.eof and not z.unused_data else None


def sample(size, seed):
    """Random bytes with runs of one byte and text, so stored and compressed blocks both occur."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        kind = rng.randrange(3)
        n = rng.randrange(1000, 60000)
        out += (rng.randbytes(n) if kind == 0 else bytes([rng.randrange(256)]) * n if kind == 1
                else b"the quick brown fox %d\n" % rng.randrange(10**6) * (n // 24))
    return bytes(out[:size])


def fingerprint(pem):
    """"SHA256:" and the SHA-256 of the DER public key, by openssl."""
    der = subprocess.run(["openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    return "SHA256:" + hashlib.sha256(der).hexdigest()


def summary_lines(products, names, reused=(), key="dsa1024-a.pem"):
    lines = ["signing key " + fingerprint(os.path.join(KEYS, key))]
    lines += ["  %s.gz  %s  1%s" % (n, hashlib.sha1(products[n]).hexdigest(),
                                    "  (reused)" if n in reused else "") for n in names]
    return lines


def test_parallel(tool):
    # A few MB with a run of one byte across the first two block ends, a product that ends on a
    # block end, and an empty one.
    big = bytearray(sample(5 * BLOCK + 12345, 1))
    big[BLOCK - 5000:2 * BLOCK + 5000] = b"\0" * (BLOCK + 10000)
    products = {"big.pak": bytes(big), "even.pak": sample(2 * BLOCK, 2), "empty.pak": b""}
    names = list(products)
    manifest = b"".join(b"name=%s\nversion=1\n" % n.encode() for n in names)
    d = tool.case_dir(products, manifest)
    outs = {}
    for jobs in ("1", "2", "8"):
        r = tool.build(d, out="out" + jobs, serial=SERIAL, extra=["--jobs", jobs])
        check(r.returncode == 0, "--jobs %s: build succeeds" % jobs, r.stderr.decode())
        outs[jobs] = snapshot(os.path.join(d, "out" + jobs))
    check(outs["1"] == outs["2"] == outs["8"],
          "1, 2 and 8 threads give identical .gz files and update.txt")
    for name, data in products.items():
        check(one_member(outs["8"][name + ".gz"]) == data,
              name + ".gz is one gzip member that inflates to the product (Python's zlib)")
    for name, data in products.items():
        check_form("--jobs 8", os.path.join(d, "out8"), name, data)
    r = tool.build(d, out="blocks", serial=SERIAL, extra=["--no-index"])
    check(r.returncode == 0, "--no-index: build succeeds", r.stderr.decode())
    blocks = len(read(os.path.join(d, "blocks", "big.pak.gz")))
    ref = len(gzip.compress(products["big.pak"], 9, mtime=0))
    check(blocks <= 1.01 * ref, "big.pak.gz in 1 MiB blocks within 1%% of one zlib stream at "
          "level 9", "%d against %d" % (blocks, ref))
    size = len(outs["8"]["big.pak.gz"])
    check(size <= 1.015 * blocks, "big.pak.gz in chunks within 1.5%% of the 1 MiB blocks",
          "%d against %d" % (size, blocks))

    # Standard output: the summary alone; standard error, not a terminal: plain lines per task.
    r = tool.build(d, out="fresh", serial=SERIAL)
    out_lines = r.stdout.decode().splitlines()
    check(out_lines == summary_lines(products, names) +
          [os.path.join(d, "fresh", "update.txt") + ": 3 products, serial %d, signed and checked" % SERIAL],
          "a fresh build's summary", r.stdout.decode())
    err_lines = r.stderr.decode().splitlines()
    expected_err = []
    for n in names:
        expected_err += ["compressing %s: %.1f MB" % (n, len(products[n]) / 1e6),
                         "compressing %s: done, %.1f MB in" % (n, len(products[n]) / 1e6)]
    # Each piece is inflated again as it is made: no second pass over the .gz files after them.
    check(len(err_lines) == len(expected_err) and
          all(line.startswith(e) for line, e in zip(err_lines, expected_err)),
          "progress on standard error as start and finish lines", r.stderr.decode())
    r = tool.build(d, out="quiet", serial=SERIAL, extra=["--quiet"])
    check(r.returncode == 0 and r.stderr == b"", "--quiet prints nothing on standard error",
          r.stderr.decode())
    check(snapshot(os.path.join(d, "quiet")) == outs["8"], "--quiet changes no output byte")

    # A terminal gets one line per task that redraws itself.
    master, slave = pty.openpty()
    proc = subprocess.Popen(
        [tool.feed, "build", "--key", os.path.join(tool.keys, "dsa1024-a.pem"), "--manifest",
         os.path.join(d, "manifest"), "--products", os.path.join(d, "products"), "--out",
         os.path.join(d, "tty"), "--serial", str(SERIAL)], stdout=subprocess.DEVNULL,
        stderr=slave)
    os.close(slave)
    shown = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal's other end closed
            break
        if not chunk:
            break
        shown += chunk
    os.close(master)
    r = subprocess.CompletedProcess(proc.args, proc.wait())
    text = shown.decode(errors="replace")
    check(r.returncode == 0 and "\rcompressing big.pak: " in text and "100%" in text and
          "MB/s" in text and text.count("\n") == len(names),
          "on a terminal: a redrawn line per task with bytes, rate and percentage", repr(text))

    r = subprocess.run([tool.feed, "build", "--help"], capture_output=True)
    check(r.returncode == 0 and b"--jobs N" in r.stdout and b"[--force]" in r.stdout and
          b"[--quiet]" in r.stdout, "build --help names --jobs, --force and --quiet",
          r.stdout.decode())
    for bad in ("0", "x", "1025", "-1", "2.5"):
        r = tool.build(d, out="bad", extra=["--jobs", bad])
        check(r.returncode == 2 and b"--jobs needs a whole number from 1 to 1024" in r.stderr,
              "--jobs %r refused with status 2" % bad, r.stderr.decode())
    check(not os.path.exists(os.path.join(d, "bad")), "a bad --jobs writes nothing")


def test_many_products(tool):
    """A build of many products in one pipeline: small ones batched and packed whole by one
    thread each, larger ones cut on all threads, more than one window of the parallel cut among
    them; the same bytes for 1, 3 and 15 threads, and each product's .gz and index the bytes a
    build of that product alone gives."""
    rng = random.Random(32)
    products = {}
    for i in range(120):
        size = rng.choice([0, 1, 4096, 50000, rng.randrange(1, BLOCK + 2), BLOCK, BLOCK + 1])
        products["p%03d.dat" % i] = sample(size, 100 + i)
    products["large.pak"] = sample(13 * BLOCK + 12345, 7)  # windows of 2 MiB a thread
    products["twin.pak"] = products["p001.dat"]  # the same content twice: one index for both
    names = list(products)
    manifest = b"".join(b"name=%s\nversion=1\n" % n.encode() for n in names)
    d = tool.case_dir(products, manifest)
    outs = {}
    for jobs in ("1", "3", "15"):
        r = tool.build(d, out="out" + jobs, serial=SERIAL, extra=["--jobs", jobs, "--quiet"])
        check(r.returncode == 0, "many products, --jobs %s: build succeeds" % jobs,
              r.stderr.decode())
        check(r.stdout.decode().splitlines()[1:-1] == summary_lines(products, names)[1:],
              "many products, --jobs %s: a summary line per product in manifest order" % jobs,
              r.stdout.decode()[:2000])
        outs[jobs] = snapshot(os.path.join(d, "out" + jobs))
    check(outs["1"] == outs["3"] == outs["15"],
          "many products: 1, 3 and 15 threads give identical files")
    out = os.path.join(d, "out15")
    for name in ("large.pak", "p000.dat", "p001.dat", "twin.pak", "p050.dat", "p119.dat"):
        data = products[name]
        check(one_member(outs["15"][name + ".gz"]) == data,
              "many products: %s.gz inflates to the product" % name)
        check_form("many products", out, name, data)
        alone = tool.case_dir({name: data}, b"name=%s\nversion=1\n" % name.encode())
        r = tool.build(alone, serial=SERIAL, extra=["--quiet"])
        check(r.returncode == 0, "%s alone: build succeeds" % name, r.stderr.decode())
        single = snapshot(os.path.join(alone, "out"))
        check(single[name + ".gz"] == outs["15"][name + ".gz"] and
              all(outs["15"].get(f) == b for f, b in single.items() if f.endswith(".idx")),
              "many products: %s.gz and its index are the bytes of a build of it alone" % name)
    temps = [f for f in os.listdir(out) if f.endswith(".tmp")]
    check(not temps, "many products: no temporary file left", str(temps))


def test_incremental(tool, mode=()):
    """Rebuilds into the same directory, with chunk indexes (mode empty) or --no-index."""
    indexed = "--no-index" not in mode
    products = {"a.pak": sample(3 * BLOCK + 7, 3), "b.pak": sample(BLOCK // 2, 4),
                "c.pak": sample(2 * BLOCK, 5)}
    names = list(products)
    manifest = b"".join(b"name=%s\nversion=1\n" % n.encode() for n in names)
    d = tool.case_dir(products, manifest)
    out = os.path.join(d, "out")
    feed_path = os.path.join(out, "update.txt")
    release = {"serial": SERIAL}
    check(tool.build(d, serial=SERIAL, extra=mode).returncode == 0, "incremental: first build")
    fresh = snapshot(out)

    def identity():
        return {n: (st.st_ino, st.st_mtime_ns)
                for n in names for st in [os.stat(os.path.join(out, n + ".gz"))]}

    def rebuild(what, reused, extra=()):
        what = ("" if indexed else "--no-index, ") + what
        before = identity()
        r = tool.build(d, serial=release["serial"], extra=(*mode, *extra))
        last = "%s: 3 products, serial %d, signed and checked" % (feed_path, release["serial"])
        check(r.returncode == 0, what + ": build succeeds", r.stderr.decode())
        lines = [n for n in r.stdout.decode().splitlines() if not n.startswith("  removed ")]
        check(lines == summary_lines(products, names, reused) + [last],
              what + ": the summary says which products were reused", r.stdout.decode())
        after = identity()
        check([n for n in names if after[n] == before[n]] == [n for n in names if n in reused],
              what + ": reused files are left as they are, the others replaced",
              "%s\n%s" % (before, after))
        named = [i + ".idx" for i, _ in entry_index_lines(read(feed_path)).values()]
        check(len(named) == (len(names) if indexed else 0) and
              sorted(os.listdir(out)) == sorted(["update.txt"] + [n + ".gz" for n in names] +
                                                named),
              what + ": no temporary file or stale index left", str(os.listdir(out)))
        for n in names:
            check(one_member(read(os.path.join(out, n + ".gz"))) == products[n],
                  what + ": " + n + ".gz inflates to the product")
            if indexed:
                check_chunked(what, out, n, products[n])
        check(r.stderr.decode().count("checking ") == 0 if "--force" in extra else True,
              what + ": --force checks no old .gz", r.stderr.decode())
        return r

    r = rebuild("unchanged", names)
    check(snapshot(out) == fresh, "an unchanged rebuild gives the same bytes")
    # The signed feed recorded every .gz, and none changed since: judged by the products' digests
    # alone, none read again.
    check("checking " not in r.stderr.decode(), "unchanged: no .gz is read again",
          r.stderr.decode())

    release["serial"] += 1  # a changed product is a new release
    products["b.pak"] = sample(BLOCK // 2, 40)
    write(os.path.join(d, "products", "b.pak"), products["b.pak"])
    rebuild("one product changed", ["a.pak", "c.pak"])

    gz = os.path.join(out, "a.pak.gz")
    write(gz, read(gz)[:-100])
    r = rebuild("a truncated .gz", ["b.pak", "c.pak"])
    checked = {line.split(":")[0] for line in r.stderr.decode().splitlines()
               if line.startswith("checking ")}
    check(checked == {"checking a.pak.gz"},
          "a .gz changed since the feed was written is checked in full, and only that one",
          r.stderr.decode())
    check(read(gz) == fresh["a.pak.gz"], "the truncated .gz is made again, as before")
    write(gz, read(gz)[:BLOCK // 4])
    rebuild("a .gz cut inside its blocks", ["b.pak", "c.pak"])

    write(os.path.join(out, "c.pak.gz"), read(os.path.join(out, "b.pak.gz")))
    rebuild("a .gz replaced by another product's", ["a.pak", "b.pak"])

    other = gzip.compress(products["a.pak"], 6, mtime=0)
    write(gz, other)
    if indexed:
        # Not cut as its index says: made again, though it inflates to the product.
        rebuild("a .gz from another compressor", ["b.pak", "c.pak"])
        check(read(gz) == fresh["a.pak.gz"], "the other compressor's .gz is made again")
        blocks = tool.build(d, out="blocks", serial=release["serial"], extra=["--no-index"])
        check(blocks.returncode == 0, "the same products without index", blocks.stderr.decode())
        write(gz, read(os.path.join(d, "blocks", "a.pak.gz")))
        rebuild("a .gz in 1 MiB blocks beside the index", ["b.pak", "c.pak"])
        rebuild("the chunked .gz made again from the blocks", names)
        index_a = os.path.join(out, entry_index_lines(read(feed_path))["a.pak"][0] + ".idx")
        os.remove(index_a)
        rebuild("the index the feed names removed", ["b.pak", "c.pak"])
        check(os.path.exists(index_a), "the index is written again, under the same name")
        os.remove(feed_path)
        rebuild("no update.txt: the indexes found by the product's digest", names)
        os.remove(index_a)
        write(index_a, b"VCIX")
        rebuild("the index's bytes not its name's", ["b.pak", "c.pak"])
        check(read(gz) == fresh["a.pak.gz"], "made again: the same bytes as the first build")
    else:
        # Judged by content: a sound gzip file of the product made by another compressor is
        # kept.
        rebuild("a .gz from another compressor", names)
        check(read(gz) == other, "the other compressor's .gz is kept as it is")

    rebuild("--force", [], extra=["--force"])
    check(read(gz) == fresh["a.pak.gz"], "--force compresses again")


def test_keys(tool):
    """build and sign name the key they sign with, and --expect-key refuses any other."""
    d = tool.case_dir({"a": b"x"}, b"name=a\n")
    a, b = (os.path.join(tool.keys, k) for k in ("dsa1024-a", "dsa1024-b"))
    body = os.path.join(d, "body")
    write(body, b"a\nA\n1\n" + b"0" * 40 + b"\n\n")
    signed = os.path.join(d, "signed")
    for what, key, expected, status in (("the right key", "a", "a", 0),
                                        ("the wrong key", "b", "a", 1),
                                        ("no expectation", "b", None, 0)):
        expect = ([] if expected is None
                  else ["--expect-key", {"a": a, "b": b}[expected] + ".pub.pem"])
        out = "out-" + key + str(expected)
        r = tool.build(d, out=out, key="dsa1024-%s.pem" % key, extra=expect)
        have, want = fingerprint({"a": a, "b": b}[key] + ".pem"), expected and fingerprint(
            {"a": a, "b": b}[expected] + ".pem")
        s_args = [tool.feed, "sign", "--key", {"a": a, "b": b}[key] + ".pem", "--in", body,
                  "--out", signed + out, *expect]
        rs = subprocess.run(s_args, capture_output=True, text=True)
        if status:
            # The refusal alone, which names both fingerprints: no signing key line before it.
            message = ("%s is the key %s, not the expected %s of %s; nothing written\n"
                       % ({"a": a, "b": b}[key] + ".pem", have, want,
                          {"a": a, "b": b}[expected] + ".pub.pem"))
            check(r.returncode == status and r.stdout.decode() == ""
                  and r.stderr.decode() == "veltro-feed build: " + message,
                  "build with %s: status %d, the refusal alone names both fingerprints"
                  % (what, status), r.stdout.decode() + r.stderr.decode())
            check(rs.returncode == status and rs.stderr == "veltro-feed sign: " + message,
                  "sign with %s: status %d, the refusal alone names both fingerprints"
                  % (what, status), rs.stderr)
            check(not os.path.exists(os.path.join(d, out)) and not os.path.exists(signed + out),
                  "the wrong key writes nothing")
        else:
            check(r.returncode == 0 and r.stdout.decode().startswith("signing key %s\n" % have),
                  "build with %s: the fingerprint first" % what,
                  r.stdout.decode() + r.stderr.decode())
            check(rs.returncode == 0
                  and rs.stderr.startswith("veltro-feed sign: signing key %s\n" % have),
                  "sign with %s: the fingerprint on standard error" % what, rs.stderr)
            check(os.path.exists(os.path.join(d, out, "update.txt"))
                  and os.path.exists(signed + out), "with %s the feed is written" % what)
    r = tool.build(d, out="missing", extra=["--expect-key", os.path.join(d, "none.pem")])
    check(r.returncode == 1 and b"cannot open" in r.stderr
          and not os.path.exists(os.path.join(d, "missing")),
          "a missing --expect-key file is refused", r.stderr.decode())


def test_republish(tool):
    """Against the feed in --out: the warnings for content and version out of step, the .gz of
    dropped products removed (and nothing else), and --dry-run, which writes nothing."""
    products = {"a.pak": b"a one", "b.pak": b"b one", "c.pak": b"c one", "d.pak": b"d one"}

    def manifest(versions):
        return b"".join(b"name=%s\nversion=%s\n" % (n.encode(), v.encode())
                        for n, v in versions.items())

    d = tool.case_dir(products, manifest({"a.pak": "1", "b.pak": "1", "c.pak": "1",
                                          "d.pak": "1"}))
    out = os.path.join(d, "out")
    check(tool.build(d, serial=SERIAL).returncode == 0, "republish: first build")
    # Files beside the feed that are no product's .gz, or not a plain file: all left alone.
    keep = {"notes.txt": b"n", "bad name.gz": b"b", "d.pak.gz.tmp": b"t", ".gz": b"e"}
    for name, data in keep.items():
        write(os.path.join(out, name), data)
    os.symlink(os.path.join(out, "a.pak.gz"), os.path.join(out, "link.gz"))
    os.mkdir(os.path.join(out, "dir.gz"))

    # a: new content, same version; b: new version, same content; c: unchanged; d: dropped;
    # e: new.
    write(os.path.join(d, "products", "a.pak"), b"a two")
    write(os.path.join(d, "products", "e.pak"), b"e one")
    write(os.path.join(d, "manifest"), manifest({"a.pak": "1", "b.pak": "2", "c.pak": "1",
                                                  "e.pak": "1"}))
    warnings = ("veltro-feed build: warning: a.pak changed, but its version is still \"1\": "
                "players who have it are told they get that version again; give it a new "
                "version\n"
                "veltro-feed build: warning: b.pak has the new version \"2\" (was \"1\"), but "
                "its content did not change: players download nothing and keep the file they "
                "have\n")
    before = snapshot_all(out)
    r = tool.build(d, serial=SERIAL + 1, extra=["--dry-run", "--quiet"])
    check(r.returncode == 0, "--dry-run succeeds", r.stderr.decode())
    check(r.stdout.decode() == "signing key %s\n%s: dry run, nothing written\n"
          "  changed    a.pak  1  (new content)\n"
          "  changed    b.pak  1 -> 2\n"
          "  unchanged  c.pak  1\n"
          "  new        e.pak  1\n"
          "  removed    d.pak\n"
          "  serial %d (was %d)\n" % (fingerprint(os.path.join(KEYS, "dsa1024-a.pem")),
                                      os.path.join(out, "update.txt"), SERIAL + 1, SERIAL),
          "--dry-run lists the products new, changed, unchanged, removed, and the serial",
          r.stdout.decode())
    check(r.stderr.decode() == warnings, "--dry-run warns of both mismatches", r.stderr.decode())
    check(snapshot_all(out) == before, "--dry-run leaves --out byte for byte, times included")
    r = tool.build(d, out="fresh", extra=["--dry-run"])
    check(r.returncode == 0 and not os.path.exists(os.path.join(d, "fresh"))
          and "  new        a.pak  1\n" in r.stdout.decode()
          and re.search(r"\n  serial \d+\n$", r.stdout.decode()),
          "--dry-run into a new directory: every product new, no directory made",
          r.stdout.decode())

    r = tool.build(d, serial=SERIAL + 1, extra=["--quiet"])
    check(r.returncode == 0, "republish succeeds despite the warnings", r.stderr.decode())
    check(r.stderr.decode() == warnings, "the build warns of both mismatches", r.stderr.decode())
    lines = r.stdout.decode().splitlines()
    feed_line = "%s: 4 products, serial %d, signed and checked" % (os.path.join(out, "update.txt"),
                                                                   SERIAL + 1)
    at = lines.index(feed_line) if feed_line in lines else -1
    # After the feed's line come only the indexes that no entry names any more.
    check(at > 0 and lines[at - 1] == "  removed d.pak.gz"
          and all(re.fullmatch(r"  removed [0-9a-f]{40}\.idx, which no entry names", line)
                  for line in lines[at + 1:]),
          "the dropped product's .gz is removed after update.txt, and listed", r.stdout.decode())
    named = {m.decode() + ".idx" for m in
             re.findall(rb"^index=([0-9a-f]{40})$", read(os.path.join(out, "update.txt")), re.M)}
    left = sorted(os.listdir(out))
    check(sorted(n for n in left if not re.fullmatch(r"[0-9a-f]{40}\.idx", n))
          == sorted(["update.txt", "a.pak.gz", "b.pak.gz", "c.pak.gz", "e.pak.gz", "link.gz",
                     "dir.gz", *keep])
          and {n for n in left if n.endswith(".idx")} == named,
          "only the dropped product's .gz is gone", str(left))
    check(all(read(os.path.join(out, n)) == data for n, data in keep.items())
          and os.path.islink(os.path.join(out, "link.gz")), "the other files are as they were")
    r = tool.build(d, serial=SERIAL + 2, extra=["--quiet"])
    check(r.returncode == 0 and r.stderr == b"" and b"removed" not in r.stdout,
          "a rebuild of the same products warns of nothing and removes nothing",
          r.stdout.decode() + r.stderr.decode())


def snapshot_all(d):
    """Every entry under d with its kind, mode and bytes (a link by its target)."""
    found = {}
    for top, dirs, files in os.walk(d):
        for name in dirs + files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            found[os.path.relpath(path, d)] = (
                st.st_mode, st.st_mtime_ns, os.readlink(path) if os.path.islink(path)
                else read(path) if os.path.isfile(path) else None)
    return found


def known_product(size, seed):
    """Bytes that every Python makes alike: runs of SHA-1 output (incompressible) between runs of
    numbered text lines."""
    out, i = bytearray(), 0
    while len(out) < size:
        out += (hashlib.sha1(b"%d:%d" % (seed, i)).digest() if (i // 200) % 2
                else b"text line %d of the known product\n" % i)
        i += 1
    return bytes(out[:size])


# What the build without an index wrote for known_product inputs before the chunked form existed:
# the SHA-1 of each file of its output, and its length.
NO_INDEX_OUTPUT = {
    "big.pak.gz": ("32bc16412b933768959f0127af0d6b5a3d3befaa", 854961),
    "empty.bin.gz": ("04cb987631682847c0f46c426fc63f84fc0fa168", 23),
    "small.txt.gz": ("2acedb1e87cc382e74ce3ae78ef68112864292d7", 337),
    "update.txt": ("00c03241a683ba8990f70b830b2092438e04e775", 359),
}


def test_no_index_bytes(tool):
    """--no-index is the form of before, byte for byte: 1 MiB blocks, no index, no index lines."""
    products = {"big.pak": known_product(2 * BLOCK + 12345, 1),
                "small.txt": known_product(5000, 2), "empty.bin": b""}
    d = tool.case_dir(products, b"".join(b"name=%s\nversion=1\n" % n.encode() for n in products))
    for jobs in ("1", "8"):
        shutil.rmtree(os.path.join(d, "out"), ignore_errors=True)
        r = tool.build(d, serial=20261224000000, extra=["--no-index", "--jobs", jobs])
        check(r.returncode == 0, "--no-index build succeeds", r.stderr.decode())
        got = {n: (hashlib.sha1(v).hexdigest(), len(v))
               for n, v in snapshot(os.path.join(d, "out")).items()}
        check(got == NO_INDEX_OUTPUT, "--no-index, %s jobs: the bytes of before" % jobs,
              "%s\nexpected %s" % (got, NO_INDEX_OUTPUT))


def test_second_signature(tool):
    """--ed25519-key: line 3 carries the Ed25519 signature of the body (checked with openssl) before
    the comment, every entry its product's SHA-256 after the serial line, and the body is the one
    without those lines but for them (the old reader sees the same entries); --expires-in DAYS adds
    expires= (the build's time plus DAYS, UTC) to every entry; a rebuild keeps every .gz; bad
    values of --expires-in are usage errors, a DSA key as the Ed25519 one is refused."""
    ed = os.path.join(KEYS, "ed25519-a.pem")
    d = tool.case_dir(PRODUCTS, MANIFEST)
    before = int(time.time())
    r = tool.build(d, serial=SERIAL, extra=["--ed25519-key", ed, "--expires-in", "30"])
    after = int(time.time())
    check(r.returncode == 0, "build with --ed25519-key and --expires-in succeeds", r.stderr.decode())
    if r.returncode != 0:
        return
    check(b"Ed25519 signing key SHA256:" in r.stdout, "the summary names the Ed25519 key",
          r.stdout.decode())
    feed = read(os.path.join(d, "out", "update.txt"))
    _, _, line3, body = feed.split(b"\n", 3)
    m = re.fullmatch(rb"ed25519=([0-9a-f]{128}) veltro-feed build", line3)
    check(m is not None, "line 3 is the Ed25519 signature and the comment", line3)
    if m:
        with tempfile.TemporaryDirectory() as tmp:
            write(os.path.join(tmp, "body"), body)
            write(os.path.join(tmp, "sig"), bytes.fromhex(m.group(1).decode()))
            v = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey",
                                os.path.join(KEYS, "ed25519-a.pub.pem"), "-rawin", "-in",
                                os.path.join(tmp, "body"), "-sigfile", os.path.join(tmp, "sig")],
                               capture_output=True)
            check(v.returncode == 0, "openssl verifies the Ed25519 signature over the body",
                  v.stdout + v.stderr)
    expires = re.findall(rb"^expires=(\d{14})$", body, re.M)
    stamps = {calendar.timegm(time.strptime(e.decode(), "%Y%m%d%H%M%S")) for e in expires}
    check(len(expires) == len(PRODUCTS) and len(stamps) == 1
          and before + 30 * 86400 <= min(stamps) <= after + 30 * 86400,
          "every entry carries one expires= time, 30 days on", expires)
    plain = re.sub(rb"^(sha256|expires)=.*\n", b"", body, flags=re.M)
    check(four_line_entries(plain) == four_line_entries(body),
          "a reader of the four field lines sees the same entries")
    for name, data in PRODUCTS.items():
        want = b"\nserial=%d\nsha256=%s\nexpires=" % (SERIAL, hashlib.sha256(data).hexdigest().encode())
        at = body.find(hashlib.sha1(data).hexdigest().encode())
        check(at >= 0 and want in body[at:body.find(b"\n\n", at)],
              "the entry of %s carries its SHA-256 after the serial" % name)
    for key, status in (("ed25519-a.pub.pem", 0), ("ed25519-b.pub.pem", 1)):
        v = subprocess.run([tool.feed, "verify", "--key", os.path.join(KEYS, "dsa1024-a.pub.pem"),
                            "--ed25519-key", os.path.join(KEYS, key), "--in",
                            os.path.join(d, "out", "update.txt")], capture_output=True)
        check(v.returncode == status, "verify with %s gives status %d" % (key, status), v.stderr)
    r = tool.build(d, extra=["--ed25519-key", ed])
    check(r.returncode == 0 and r.stdout.count(b"(reused)") == len(PRODUCTS),
          "a rebuild with both keys keeps every .gz", r.stdout + r.stderr)
    rebuilt = read(os.path.join(d, "out", "update.txt"))
    check(b"\nexpires=" not in rebuilt and b"\nsha256=" in rebuilt,
          "without --expires-in the rebuild has no expires= line")

    for value in ("-1", "3651", "x", "10000"):
        r = tool.build(d, extra=["--expires-in", value])
        check(r.returncode == 2 and b"--expires-in needs a whole number of days from 0 to 3650"
              in r.stderr, "--expires-in %r is a usage error" % value, r.stderr)
    r = tool.build(d, extra=["--ed25519-key", os.path.join(KEYS, "dsa1024-a.pem")])
    check(r.returncode == 1 and b"needs an Ed25519 key" in r.stderr,
          "a DSA key as the Ed25519 one is refused", r.stderr)
    check(read(os.path.join(d, "out", "update.txt")) == rebuilt, "a refused build writes nothing")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--feed", required=True)
    ap.add_argument("--keys", required=True)
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="publish-build-")
    try:
        global KEYS
        KEYS = os.path.abspath(args.keys)
        tool = Tool(os.path.abspath(args.feed), KEYS, root)
        first = test_output(tool)
        test_deterministic(tool, first)
        test_serials(tool)
        test_same_serial_read_back(tool)
        test_refusals(tool)
        test_parallel(tool)
        test_many_products(tool)
        test_incremental(tool)
        test_keys(tool)
        test_republish(tool)
        test_incremental(tool, ("--no-index",))
        test_no_index_bytes(tool)
        test_second_signature(tool)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
