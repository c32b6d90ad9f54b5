#!/usr/bin/env python3
"""Prints the ratios of bench/run from the JSON that the benchmark binary and hyperfine wrote.

Usage: ratios.py bench BENCH_JSON
       ratios.py check HYPERFINE_JSON TOTAL_BYTES BENCH_JSON
       ratios.py download HYPERFINE_JSON PRODUCT_BYTES TIME_V_UPDATER TIME_V_CURL
                 TIME_V_UPDATER_START TIME_V_CURL_START
       ratios.py tls DOWNLOAD_JSON CHUNKED_JSON PRODUCT_BYTES TIME_V_UPDATER TIME_V_CURL
       ratios.py failover HYPERFINE_JSON
       ratios.py many TITLE HYPERFINE_JSON TARGET
       ratios.py merge OUT_JSON HYPERFINE_JSON...
       ratios.py pair TITLE HYPERFINE_JSON TARGET
       ratios.py publish FRESH_JSON GZIP_JSON INCREMENTAL_JSON PRODUCT_BYTES OURS_GZ_BYTES
                 PIGZ_GZ_BYTES GZIP_GZ_BYTES TIME_V_BUILD TIME_V_PIGZ
                 TEXT_JSON TEXT_OURS_GZ_BYTES TEXT_PIGZ_GZ_BYTES ONE_THREAD_JSON SLICE_BYTES
"""
import json
import re
import statistics
import sys


def medians(path):
    """run_name -> (real time in ns, bytes per second or None) of the median aggregate."""
    units = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    out = {}
    with open(path) as f:
        for b in json.load(f)["benchmarks"]:
            if b.get("aggregate_name", "median") != "median":
                continue
            out[b["run_name"]] = (b["real_time"] * units[b["time_unit"]], b.get("bytes_per_second"))
    return out


def digest_table(m, name, key, target):
    print(f"{name} throughput per update size (MB/s; ratio = ours / OpenSSL EVP, {target})")
    print(f"  {'bytes':>8} {'ours':>9} {'portable':>9} {'OpenSSL':>9} {'ratio':>7} {'portable':>9}")
    for n in (64, 1024, 16384, 1048576):
        ours = m[f"BM_{key}_ours/{n}"][1] / 1e6
        port = m[f"BM_{key}_ours_portable/{n}"][1] / 1e6
        ossl = m[f"BM_{key}_openssl/{n}"][1] / 1e6
        print(f"  {n:>8} {ours:>9.0f} {port:>9.0f} {ossl:>9.0f} {ours / ossl:>7.2f} {port / ossl:>9.2f}")


def bench(path):
    m = medians(path)
    digest_table(m, "SHA-1", "sha1", "target >= 0.9 at 16 KiB")
    digest_table(m, "SHA-256", "sha256", "target >= 0.9 at every size")

    ours, ossl = m["BM_ed25519_verify_ours"][0], m["BM_ed25519_verify_openssl"][0]
    print("Ed25519 check of a 4 KiB message (us; ratio = ours / OpenSSL)")
    print(f"  ed25519_verify {ours / 1e3:.0f} us, OpenSSL {ossl / 1e3:.0f} us (x{ours / ossl:.2f})")

    print("Integer operations (ns; ratio = ours / GMP)")
    for op, label in (("mul", "mpb_mul vs mpz_mul"), ("sqr", "mpb_sqr vs mpz_mul(a, a)")):
        for n in (10, 22, 23, 64, 128):
            ours, gmp = m[f"BM_{op}_ours/{n}"][0], m[f"BM_{op}_gmp/{n}"][0]
            print(f"  {label:<26} {n:>3} digits {ours:>10.0f} {gmp:>9.0f}  x{ours / gmp:.1f}")
    ours, gmp = m["BM_mod_ours/64"][0], m["BM_mod_gmp/64"][0]
    print(f"  {'mpb_mod vs mpz_mod':<26} 2048/1024 bits {ours:>7.0f} {gmp:>9.0f}  x{ours / gmp:.1f}")
    for e in (160, 320):
        ours, gmp = m[f"BM_powmod_ours/{e}"][0], m[f"BM_powmod_gmp/{e}"][0]
        print(f"  {'mpb_powmod vs mpz_powm':<26} 1024-bit m, {e}-bit e {ours / 1e3:>8.0f} us "
              f"{gmp / 1e3:>6.0f} us  x{ours / gmp:.1f}")

    sha1, cut, both = (m[f"BM_chunk_{k}"][0] for k in ("sha1_pass", "cut", "cut_sha1"))
    print("Chunking 64 MiB against one SHA-1 pass over it (ms; target: cut + SHA-1 of every chunk "
          "<= 2x the pass)")
    print(f"  SHA-1 pass {sha1 / 1e6:.1f}, cut points {cut / 1e6:.1f} (x{cut / sha1:.2f}), "
          f"cut points and SHA-1 of every chunk {both / 1e6:.1f} (x{both / sha1:.2f})")

    ours, gmp, ossl = (m[f"BM_verify_{k}"][0] for k in ("ours", "gmp", "openssl"))
    print("Whole signature check of a 40-entry feed (target: within 10x of the GMP check)")
    print(f"  verify_feed {ours / 1e3:.0f} us, GMP check {gmp / 1e3:.0f} us (x{ours / gmp:.1f}), "
          f"OpenSSL DSA verify {ossl / 1e3:.0f} us (x{ours / ossl:.1f})")

    if "BM_verify_both" in m:
        dsa, both = m["BM_verify_dsa_alone"][0], m["BM_verify_both"][0]
        print("Whole signature check with both signatures against today's (DSA alone), the same "
              "40-entry feed")
        print(f"  DSA alone {dsa / 1e3:.0f} us, DSA and Ed25519 {both / 1e3:.0f} us "
              f"(x{both / dsa:.2f})")


def merge(out, *paths):
    """Writes the results of several hyperfine runs as one: each command with all its times."""
    times = {}
    for path in paths:
        with open(path) as f:
            for r in json.load(f)["results"]:
                times.setdefault(r["command"], []).extend(r["times"])
    results = [{"command": c, "times": t, "mean": statistics.mean(t),
                "stddev": statistics.stdev(t) if len(t) > 1 else 0.0} for c, t in times.items()]
    with open(out, "w") as f:
        json.dump({"results": results}, f)


def pair(title, path, target):
    """One line for a pair of commands timed in the same rounds: each one's mean over its runs
    and the ratio of the first's (ours) to the second's (the peer), against the target."""
    with open(path) as f:
        ours, peer = json.load(f)["results"][:2]
    ratio = ours["mean"] / peer["mean"]
    verdict = "met" if ratio <= float(target) else "missed"
    print(f"{title}: {ours['command']} {ours['mean']:.3f} s, {peer['command']} "
          f"{peer['mean']:.3f} s, ratio {ratio:.2f} (target <= {target}: {verdict})")


def many(title, path, target):
    """The many-products step: the updater (the first command) against each peer of the same
    run, mean +- standard deviation and the ratio; the target holds against the first peer."""
    with open(path) as f:
        results = json.load(f)["results"]
    ours, peers = results[0], results[1:]
    width = max(len(r["command"]) for r in results)
    print(f"{title} (mean of runs; ratio ours / peer; target <= {target} against the first peer)")
    for r in results:
        ratio = f"  ratio {ours['mean'] / r['mean']:.2f}" if r is not ours else ""
        print(f"  {r['command']:<{width}} {r['mean']:.3f} s +- {r['stddev']:.3f}{ratio}")
    ratio = ours["mean"] / peers[0]["mean"]
    print(f"  target {'met' if ratio <= float(target) else 'missed'}: {ratio:.2f}")


def hyperfine(path):
    with open(path) as f:
        return {r["command"]: r for r in json.load(f)["results"]}


def timings(r, names, width, total=None):
    """One line a command of the hyperfine results r: mean +- standard deviation, the throughput
    when `total` bytes went through, and the ratio of the updater's mean to the command's."""
    ours = r["veltro-updater"]["mean"]
    for name in names:
        t = r[name]
        rate = f"  {total / t['mean'] / 1e6:>6.0f} MB/s" if total is not None else ""
        print(f"  {name:<{width}} {t['mean']:.3f} s +- {t['stddev']:.3f}{rate}"
              f"  ratio {ours / t['mean']:.2f}")


def check(path, total, bench_path):
    r = hyperfine(path)
    total = int(total)
    print(f"Up-to-date check of {total / 1e9:.2f} GB (mean of runs; ratio = updater / peer, "
          "target <= 1.0 against openssl sha1)")
    timings(r, ("veltro-updater", "sha1sum", "openssl sha1"), 15, total)
    # The portable transform, at the program's 16 KiB reads, against sha1sum's file throughput.
    port = medians(bench_path)["BM_sha1_ours_portable/16384"][1]
    sha1sum = total / r["sha1sum"]["mean"]
    print(f"  portable transform {port / 1e6:.0f} MB/s against sha1sum {sha1sum / 1e6:.0f} MB/s: "
          f"ratio {port / sha1sum:.2f} (target >= 1.0)")


def peak_kb(path):
    with open(path) as f:
        found = re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read())
    return int(found.group(1))


def against_curl(r, mem_updater, mem_curl, memory_target):
    """The lines of a whole download against curl's: each command's time and ratio, then both
    peak resident sizes (returned, in KiB) and their ratio."""
    timings(r, ("veltro-updater", "curl --compressed -o",
                "curl --compressed -o, then sync of the file"), 44)
    u, c = peak_kb(mem_updater), peak_kb(mem_curl)
    print(f"  peak resident memory: updater {u / 1024:.1f} MiB, curl {c / 1024:.1f} MiB, ratio "
          f"{u / c:.2f} ({memory_target})")
    return u, c


def download(path, size, mem_updater, mem_curl, start_updater, start_curl):
    r = hyperfine(path)
    size = int(size)
    print(f"Update of one {size / 1e6:.0f} MB product over loopback, gzip content encoding "
          "(mean of runs; target <= 1.03 against curl, then sync of the file)")
    u, c = against_curl(r, mem_updater, mem_curl, "target <= 8 MB")
    u0, c0 = peak_kb(start_updater), peak_kb(start_curl)
    print(f"  the same programs fetching only the feed: {u0 / 1024:.1f} MiB and {c0 / 1024:.1f} MiB; "
          f"the large transfer adds {(u - u0) / 1024:.1f} MiB and {(c - c0) / 1024:.1f} MiB")


def tls(path, chunked_path, size, mem_updater, mem_curl):
    r = hyperfine(path)
    size = int(size)
    print(f"Update of one {size / 1e6:.0f} MB product over HTTPS on loopback, gzip content encoding "
          "(mean of runs; target <= 1.05 against curl over HTTPS, then sync of the file)")
    against_curl(r, mem_updater, mem_curl, "target <= 1.25")
    c = hyperfine(chunked_path)
    https, http = c["chunked update over HTTPS"], c["chunked update over HTTP"]
    print("Chunked update of that product (three runs of bytes changed in place; mean of runs)")
    for name, t in (("over HTTPS", https), ("over HTTP", http)):
        print(f"  {name:<11} {t['mean']:.3f} s +- {t['stddev']:.3f}")
    print(f"  HTTPS / HTTP: {https['mean'] / http['mean']:.2f} (target <= 1.10)")


def second_digest(path, way):
    r = hyperfine(path)
    one, two = r["SHA-1 alone"], r["SHA-1 and SHA-256"]
    print(f"The {way} update with the feed's sha256= line, digested beside the SHA-1 on the worker "
          "(mean of runs; target <= 1.03 against SHA-1 alone)")
    for name, t in (("SHA-1 alone", one), ("SHA-1 and SHA-256", two)):
        print(f"  {name:<18} {t['mean']:.3f} s +- {t['stddev']:.3f}")
    print(f"  ratio {two['mean'] / one['mean']:.3f}")


def publish(fresh, gzip_json, incremental, size, ours_gz, pigz_gz, gzip_gz, mem_build, mem_pigz,
            text_json, text_ours_gz, text_pigz_gz, one_thread, slice_size):
    r = hyperfine(fresh)
    r.update(hyperfine(gzip_json))
    r.update(hyperfine(incremental))
    text, one = hyperfine(text_json), hyperfine(one_thread)
    size, ours_gz, pigz_gz, gzip_gz = int(size), int(ours_gz), int(pigz_gz), int(gzip_gz)
    text_ours_gz, text_pigz_gz, slice_size = int(text_ours_gz), int(text_pigz_gz), int(slice_size)
    ours = r["veltro-feed build"]["mean"]
    pigz, gzip = r["pigz -9 -n"]["mean"], r["gzip -9 -n"]["mean"]
    again = r["veltro-feed build, unchanged"]["mean"]
    print(f"Publishing one {size / 1e6:.0f} MB product of system files (mean of runs; "
          f"gzip -9 -n one run)")
    print(f"  fresh build        {ours:8.2f} s  {ours_gz:>11} bytes")
    print(f"  pigz -9 -n         {pigz:8.2f} s  {pigz_gz:>11} bytes")
    print(f"  gzip -9 -n         {gzip:8.2f} s  {gzip_gz:>11} bytes")
    print(f"  incremental build  {again:8.2f} s")
    print(f"  wall time, fresh build / pigz -9 -n:  {ours / pigz:.2f} (target <= 0.8); "
          f"/ gzip -9 -n: {ours / gzip:.3f}")
    print(f"  output size / gzip -9 -n:             {ours_gz / gzip_gz:.4f} (target <= 1.01); "
          f"/ pigz -9 -n: {ours_gz / pigz_gz:.4f}")
    print(f"  incremental / fresh build:            {again / ours:.3f} (target <= 0.1)")
    b, p = peak_kb(mem_build), peak_kb(mem_pigz)
    print(f"  peak resident memory: fresh build {b / 1024:.1f} MiB, pigz {p / 1024:.1f} MiB, "
          f"ratio {b / p:.1f}")

    ours, pigz = text["veltro-feed build"]["mean"], text["pigz -9 -n"]["mean"]
    ours1, pigz1 = one["veltro-feed build"]["mean"], one["pigz -9 -n"]["mean"]
    print(f"Publishing one {size / 1e6:.0f} MB text-like product (mean of runs; one thread over "
          f"the first {slice_size / 1e6:.0f} MB, one run)")
    print(f"  fresh build        {ours:8.2f} s  {text_ours_gz:>11} bytes")
    print(f"  pigz -9 -n         {pigz:8.2f} s  {text_pigz_gz:>11} bytes")
    print(f"  one thread         {ours1:8.2f} s; pigz -9 -n -p 1 {pigz1:.2f} s")
    print(f"  wall time, fresh build / pigz -9 -n:  {ours / pigz:.2f} (target <= 0.8); "
          f"on one thread: {ours1 / pigz1:.2f}")
    # Time per byte on one thread over time per byte on all of them.
    scale = size / slice_size
    print(f"  speed-up over one thread:             {ours1 * scale / ours:.1f}; "
          f"pigz {pigz1 * scale / pigz:.1f}")
    print(f"  output size / pigz -9 -n:             {text_ours_gz / text_pigz_gz:.4f}")


def chunked(fresh, blocks, size, chunked_gz, blocks_gz, index_bytes):
    """The default build (chunks and their index) against --no-index (1 MiB blocks), each timed
    in rounds beside pigz."""
    a, b = hyperfine(fresh), hyperfine(blocks)
    size, chunked_gz, blocks_gz, index_bytes = (int(size), int(chunked_gz), int(blocks_gz),
                                                int(index_bytes))
    ours, theirs = a["veltro-feed build"]["mean"], b["veltro-feed build"]["mean"]
    pigz_a, pigz_b = a["pigz -9 -n"]["mean"], b["pigz -9 -n"]["mean"]
    print(f"The chunked form against the 1 MiB blocks (--no-index), the same {size / 1e6:.0f} MB "
          f"product (mean of runs)")
    print(f"  chunks             {ours:8.2f} s  {chunked_gz:>11} bytes, index {index_bytes} bytes")
    print(f"  blocks             {theirs:8.2f} s  {blocks_gz:>11} bytes")
    print(f"  .gz size, chunks / blocks:            {chunked_gz / blocks_gz:.4f} (target <= 1.015)")
    print(f"  index per GiB:                        {index_bytes * (1 << 30) / size / 1024:.0f} KiB "
          f"(target <= 256)")
    print(f"  wall time / pigz in the same rounds:  chunks {ours / pigz_a:.2f}, "
          f"blocks {theirs / pigz_b:.2f}")


def failover(path):
    r = hyperfine(path)
    one, dead = r["one server"], r["first server refused, then the same one"]
    extra = dead["mean"] - one["mean"]
    print("Fail-over from a first server that refuses the connection (mean of runs; target: at most "
          "0.100 s beyond the second server's own run)")
    for name, t in (("one server", one), ("first server refused, then the same one", dead)):
        print(f"  {name:<40} {t['mean']:.4f} s +- {t['stddev']:.4f}")
    print(f"  fail-over costs {extra:.4f} s ({'meets' if extra <= 0.1 else 'misses'} the target)")


if __name__ == "__main__":
    mode, args = sys.argv[1], sys.argv[2:]
    {"bench": bench, "check": check, "chunked": chunked, "download": download,
     "failover": failover, "many": many, "merge": merge, "pair": pair, "publish": publish,
     "second-digest": second_digest, "tls": tls}[mode](*args)
