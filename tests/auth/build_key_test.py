#!/usr/bin/env python3
"""The build-time key: configures the tree in scratch build directories (with the veltro-feed
under test as VELTRO_HOST_FEED_TOOL, so that nothing else is built) and builds only feed_key.

- VELTRO_FEED_KEY naming a good key: configure names it with its fingerprint, and the generated
  source is what export-key makes of it.
- A key of the wrong type or size fails the build with the reason; a missing file fails configure.
- No VELTRO_FEED_KEY: configure makes a key pair in <build>/feed-key/ (directory 0700, private key
  0600), says which key is trusted, and keeps the same pair when configured again.

Usage: build_key_test.py --repo REPO --tool VELTRO_FEED
"""

import hashlib
import os
import stat
import subprocess
import sys
import tempfile

from readme_blocks import fail, repo_and_args


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=300, **kw)


def fingerprint(pem):
    der = subprocess.run(["openssl", "pkey", "-pubin", "-in", pem, "-outform", "DER"],
                         capture_output=True, check=True).stdout
    return "SHA256:" + hashlib.sha256(der).hexdigest()


def main():
    repo, args = repo_and_args("--tool")
    tool = os.path.abspath(args.tool)
    keys = os.path.join(repo, "tests", "fixtures", "keys")

    def configure(name, key):
        build = os.path.join(scratch, name)
        cmd = ["cmake", "-S", repo, "-B", build, "-G", "Ninja", "-DVELTRO_BUILD_TOOLS=OFF",
               "-DVELTRO_HOST_FEED_TOOL=" + tool]
        if key is not None:
            cmd.append("-DVELTRO_FEED_KEY=" + key)
        return build, run(cmd)

    def build_key(build):
        return run(["cmake", "--build", build, "--target", "feed_key"])

    with tempfile.TemporaryDirectory(prefix="auth-build-key-",
                                     ignore_cleanup_errors=True) as scratch:
        good = os.path.join(keys, "dsa1024-b.pub.pem")
        build, r = configure("good", good)
        if r.returncode != 0:
            fail("configure with a good key failed:\n" + r.stdout + r.stderr)
        want = "trusts the feed key %s (%s)" % (good, fingerprint(good))
        if want not in r.stdout:
            fail("configure does not say '%s':\n%s" % (want, r.stdout))
        r = build_key(build)
        if r.returncode != 0:
            fail("feed_key from a good key failed:\n" + r.stdout + r.stderr)
        exported = run([tool, "export-key", "--key", good]).stdout
        with open(os.path.join(build, "auth", "feed_key.cpp")) as f:
            if f.read() != exported:
                fail("the generated key source differs from export-key's")

        for name, key, reason in [
                ("rsa", "rsa1024.pub.pem", "holds a key of type RSA"),
                ("dsa2048", "dsa2048.pub.pem", "a 2048-bit p and a 224-bit q")]:
            build, r = configure(name, os.path.join(keys, key))
            if r.returncode != 0:
                fail("configure with %s failed:\n%s%s" % (key, r.stdout, r.stderr))
            r = build_key(build)
            if r.returncode == 0 or reason not in r.stdout + r.stderr:
                fail("%s: the build did not fail with '%s':\n%s%s"
                     % (key, reason, r.stdout, r.stderr))

        _, r = configure("missing", os.path.join(scratch, "nowhere.pem"))
        if r.returncode == 0 or "does not exist" not in r.stderr or "SHA256" in r.stderr:
            fail("configure accepted a missing key file:\n" + r.stdout + r.stderr)

        build, r = configure("own", None)
        if r.returncode != 0:
            fail("configure without a key failed:\n" + r.stdout + r.stderr)
        keydir = os.path.join(build, "feed-key")
        private = os.path.join(keydir, "feed-key.pem")
        public = os.path.join(keydir, "feed-key.pub.pem")
        for path, mode in [(keydir, 0o700), (private, 0o600)]:
            got = stat.S_IMODE(os.stat(path).st_mode)
            if got != mode:
                fail("%s has mode %o, not %o" % (path, got, mode))
        first = fingerprint(public)
        if ("trusts the feed key %s (%s)" % (public, first)) not in r.stdout \
                or private not in r.stdout:
            fail("configure does not name the build's own key pair:\n" + r.stdout)
        if not os.path.realpath(keydir).startswith(os.path.realpath(scratch)):
            fail("the build's key pair is outside the build tree")
        _, r = configure("own", None)
        if r.returncode != 0 or fingerprint(public) != first:
            fail("reconfiguring changed the build's key pair")
        r = build_key(build)
        if r.returncode != 0:
            fail("feed_key from the build's own key failed:\n" + r.stdout + r.stderr)
        sign = run([tool, "sign", "--key", private, "--in", "-"], input="x\n")
        check = run([tool, "verify", "--key", public], input=sign.stdout)
        if sign.returncode != 0 or check.returncode != 0:
            fail("the build's key pair does not sign and verify:\n" + sign.stderr + check.stderr)
    print("build-time key settings behave")
    return 0


if __name__ == "__main__":
    sys.exit(main())
