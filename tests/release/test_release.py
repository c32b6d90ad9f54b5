#!/usr/bin/env python3
"""scripts/release as a publisher runs it: it refuses to run without its key and URL, and two runs
in two copies of the source tree at different paths give the same bytes: the archives, SHA256SUMS
and the programs in both build trees. The archives hold what they should: the stripped Windows
program with its resources and the player's CR LF text, both stripped Linux programs, README and
the server configurations, every member with the commit's time; the programs trust the given key,
know the given URL and start (the .exe under Wine).

Usage: test_release.py --repo SOURCE_DIR --version X.Y.Z --wine scripts/win32-wine
"""
import argparse
import calendar
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

from program_checks import check, check_windows_program, elf_section_names, summary

RELEASE_TIMEOUT = 600  # seconds for one run of scripts/release (both platforms, fresh build trees)
RUN_TIMEOUT = 300      # seconds for one run of a shipped program (Wine's first start included)
BUILD_JOBS = "6"       # parallel compile jobs of each release run, unless the caller chose
PRIVATE_UMASK = 0o077
URL = "http://updates.example.com/update/"
PUBLIC_KEY = "tests/fixtures/keys/dsa1024-a.pub.pem"
PRIVATE_KEY = "tests/fixtures/keys/dsa1024-a.pem"
USAGE = "Usage: scripts/release --key PUB.pem --url http://host/update/"
# Programs of the build trees, compared between the two runs before any stripping.
BUILT_PROGRAMS = ["build/release-win32/updater/veltro-updater.exe",
                  "build/release-linux/updater/veltro-updater",
                  "build/release-linux/tools/veltro-feed"]


def copy_tree(repo, dest):
    """The source as committed and changed, without build trees or other ignored files."""
    listed = subprocess.run(["git", "-C", repo, "ls-files", "-z", "-co", "--exclude-standard"],
                            capture_output=True)
    if listed.returncode == 0:
        for rel in filter(None, listed.stdout.decode().split("\0")):
            src = os.path.join(repo, rel)
            if os.path.isfile(src):
                os.makedirs(os.path.dirname(os.path.join(dest, rel)), exist_ok=True)
                shutil.copy2(src, os.path.join(dest, rel))
    else:
        shutil.copytree(repo, dest, symlinks=True,
                        ignore=shutil.ignore_patterns(".git", "build", "dist", "__pycache__"))


def release(tree, args, epoch=None, umask=None):
    env = dict(os.environ)
    env.pop("SOURCE_DATE_EPOCH", None)
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = str(epoch)
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", BUILD_JOBS)
    return subprocess.run([os.path.join(tree, "scripts", "release"), *args], cwd=tree, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=RELEASE_TIMEOUT,
                          preexec_fn=None if umask is None else lambda: os.umask(umask))


def refusals(tree):
    pub, priv = os.path.join(tree, PUBLIC_KEY), os.path.join(tree, PRIVATE_KEY)
    cases = [
        ("no arguments", [], 2, "--key is required"),
        ("key without URL", ["--key", pub], 2, "--url is required"),
        ("URL without key", ["--url", URL], 2, "--key is required"),
        ("option without value", ["--url", URL, "--key"], 2, "--key needs a value"),
        ("unknown argument", ["--key", pub, "--url", URL, "--sign"], 2, "unknown argument"),
        ("missing key file", ["--key", pub + ".missing", "--url", URL], 1, "does not exist"),
        ("private key", ["--key", priv, "--url", URL], 1, "is a private key"),
    ]
    for what, argv, status, message in cases:
        r = release(tree, argv, epoch=1)
        check(r.returncode == status and message in r.stderr,
              "refuses: %s (status %d, %r)" % (what, status, message),
              "status %d\n%s%s" % (r.returncode, r.stdout, r.stderr))
        if status == 2:
            check(r.stderr.rstrip().endswith(USAGE), what + ": the usage line follows", r.stderr)
    # The copy has no git history, so only SOURCE_DATE_EPOCH can name the release's time.
    r = release(tree, ["--key", pub, "--url", URL])
    check(r.returncode == 1 and "set SOURCE_DATE_EPOCH" in r.stderr,
          "refuses without a commit or SOURCE_DATE_EPOCH", r.stderr)
    check(not os.path.exists(os.path.join(tree, "dist")), "a refused run writes no dist/")


def key_bytes(tree, feed_tool, name):
    """The byte string <name> that the build compiles in for the test key."""
    r = subprocess.run([feed_tool, "export-key", "--key", os.path.join(tree, PUBLIC_KEY),
                        "--out", "-"], capture_output=True, text=True)
    m = re.search(r"%s\[\d+\] = \{(.*?)\};" % name, r.stdout, re.S)
    return bytes(int(h, 16) for h in re.findall(r"0x([0-9a-f]{2})", m.group(1))) if m else None


def zip_time(epoch):
    # Zip's own times are local (the script sets UTC) and have a resolution of two seconds.
    t = time.gmtime(epoch - epoch % 2)
    return t[:6]


def archive_contents(tree, version, epoch, wine):
    dist = os.path.join(tree, "dist")
    zip_name = "veltro-updater-%s-win32.zip" % version
    tar_name = "veltro-%s-linux-x86_64.tar.gz" % version
    check(sorted(os.listdir(dist)) == sorted(["SHA256SUMS", zip_name, tar_name]),
          "dist/ holds the two archives and SHA256SUMS", os.listdir(dist))

    def digest(name):
        with open(os.path.join(dist, name), "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    with open(os.path.join(dist, "SHA256SUMS")) as f:
        sums = f.read()
    check(sums == "%s  %s\n%s  %s\n" % (digest(zip_name), zip_name, digest(tar_name), tar_name),
          "SHA256SUMS lists both archives as sha256sum writes them", sums)
    r = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=dist, capture_output=True, text=True)
    check(r.returncode == 0, "sha256sum -c SHA256SUMS passes", r.stdout + r.stderr)

    y = key_bytes(tree, os.path.join(tree, "build/release-linux/tools/veltro-feed"), "feed_key_y")
    check(y is not None and len(y) == 129, "the test key's y bytes are known")
    scratch = os.path.join(tree, "unpacked")

    # The player's archive: two members at its top, for unpacking into the game directory.
    with zipfile.ZipFile(os.path.join(dist, zip_name)) as z:
        names = [i.filename for i in z.infolist()]
        check(names == ["veltro-updater.exe", "veltro-updater.txt"],
              "the zip holds the program and the player's text, in this order", names)
        check(all(i.date_time == zip_time(epoch) for i in z.infolist()),
              "zip members carry the commit's time",
              [(i.filename, i.date_time) for i in z.infolist()])
        exe = z.read("veltro-updater.exe") if "veltro-updater.exe" in names else b""
        text = z.read("veltro-updater.txt") if "veltro-updater.txt" in names else b""
    os.makedirs(scratch)
    exe_path = os.path.join(scratch, "veltro-updater.exe")
    with open(exe_path, "wb") as f:
        f.write(exe)
    check_windows_program(exe_path, version, stripped=True)
    with open(os.path.join(tree, "build/release-win32/updater/veltro-updater.exe"), "rb") as f:
        check(f.read() == exe, "the zip holds the program as linked (the digest scripts/release "
                               "prints)")
    check(URL.encode() in exe and y is not None and y in exe,
          "the .exe knows the URL and trusts the key given to the release")
    check(b"\r\n" in text and b"\n" not in text.replace(b"\r\n", b"")
          and b"\r" not in text.replace(b"\r\n", b""), "the player's text has CR LF line ends")
    for needed in (b"veltro-updater.exe", b"--install", b"Invalid checksum.",
                   b"Press Enter to continue.", URL.encode(), version.encode()):
        check(needed in text, "the player's text mentions %r" % needed.decode())
    r = subprocess.run([wine, exe_path, "--help"], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=RUN_TIMEOUT)
    check(r.returncode == 0 and r.stdout.endswith(
        b"veltro-updater.exe [--help] [--verbose] [--install]\r\n"),
        "the shipped .exe runs under Wine", r.stdout + r.stderr[-500:])

    # The publisher's archive: one folder, members sorted, programs and documents.
    top = "veltro-%s-linux-x86_64" % version
    programs = ["bin/veltro-feed", "bin/veltro-updater"]
    documents = {"share/doc/veltro/README.md": "README.md",
                 "share/doc/veltro/nginx/nginx.conf.in": "docs/nginx/nginx.conf.in",
                 "share/doc/veltro/apache/apache2.conf.in":
                     "docs/apache/apache2.conf.in"}
    with tarfile.open(os.path.join(dist, tar_name)) as t:
        members = t.getmembers()
        names = [m.name for m in members]
        files = sorted(m.name[len(top) + 1:] for m in members if m.isfile())
        check(files == sorted(programs + list(documents)),
              "the tar.gz holds both programs, README and the server configurations", files)
        check(names == sorted(names) and all(n.startswith(top + "/") for n in names),
              "tar members sorted, under %s/" % top, names)
        check(all(m.mtime == epoch for m in members), "tar members carry the commit's time",
              [(m.name, m.mtime) for m in members if m.mtime != epoch])
        modes = {m.name[len(top) + 1:]: m.mode for m in members}
        check(all(modes.get(p) == 0o755 for p in programs)
              and all(modes.get(d) == 0o644 for d in documents)
              and all(m.mode == 0o755 for m in members if m.isdir()),
              "programs 0755, documents 0644, folders 0755",
              {k: oct(v) for k, v in modes.items()})
        t.extractall(scratch)
    for rel, source in documents.items():
        path = os.path.join(scratch, top, rel)
        if os.path.exists(path):
            with open(path, "rb") as a, open(os.path.join(tree, source), "rb") as b:
                check(a.read() == b.read(), rel + " is " + source)
    for rel in programs:
        path = os.path.join(scratch, top, rel)
        if not os.path.exists(path):
            continue
        check(".symtab" not in elf_section_names(path), rel + " is stripped")
        r = subprocess.run([path, "--help"], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=RUN_TIMEOUT)
        check(r.returncode == 0 and r.stdout.startswith(b"Usage: "), rel + " starts",
              r.stdout + r.stderr)
    with open(os.path.join(scratch, top, "bin/veltro-updater"), "rb") as f:
        program = f.read()
    check(URL.encode() in program and y is not None and y in program,
          "bin/veltro-updater knows the URL and trusts the key given to the release")


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--repo", "--version", "--wine"):
        ap.add_argument(opt, required=True)
    args = ap.parse_args()
    repo = os.path.abspath(args.repo)
    r = subprocess.run(["git", "-C", repo, "log", "-1", "--format=%ct"], capture_output=True,
                       text=True)
    # Outside a git checkout any fixed time does: both runs get the same one.
    epoch = int(r.stdout) if r.returncode == 0 else calendar.timegm((2026, 1, 1, 0, 0, 0))

    root = tempfile.mkdtemp(prefix="release-test-")
    try:
        # Different depths and names: no path of either tree may reach the bytes.
        trees = [os.path.join(root, "a"), os.path.join(root, "second", "veltro-source-tree")]
        for tree in trees:
            copy_tree(repo, tree)
        refusals(trees[0])
        # The second run also has a publisher's private umask: no mode may depend on it.
        for tree, umask in zip(trees, (None, PRIVATE_UMASK)):
            argv = ["--key", os.path.join(tree, PUBLIC_KEY), "--url", URL]
            r = release(tree, argv, epoch, umask)
            check(r.returncode == 0, "scripts/release succeeds in " + tree, r.stdout + r.stderr)
            if r.returncode != 0:
                return summary()
        first, second = trees
        for rel in ["dist/" + n for n in sorted(os.listdir(os.path.join(first, "dist")))] + \
                BUILT_PROGRAMS:
            with open(os.path.join(first, rel), "rb") as a:
                data = a.read()
            other = os.path.join(second, rel)
            same = os.path.exists(other) and open(other, "rb").read() == data
            check(same, rel + " is the same bytes from both trees")
            check(first.encode() not in data and second.encode() not in data,
                  rel + " holds no path of its tree")
        archive_contents(first, args.version, epoch, args.wine)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
