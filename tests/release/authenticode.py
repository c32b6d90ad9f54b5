"""Authenticode for the release tests: a throw-away code-signing certificate made with OpenSSL, and
what osslsigncode reads back from a signed program."""
import os
import re
import subprocess
import time

SIGNER_SUBJECT = "/CN=VELTRO test publisher"
SIGNER_DAYS = "30"         # the throw-away certificate's validity
SIGNER_BITS = "3072"       # RSA: its PKCS #1 v1.5 signatures are the same bytes every time
PASSWORD = "not a real secret\n"
TOOL_TIMEOUT = 120         # seconds for one OpenSSL or osslsigncode run


class Signer:
    """The files of one signing identity: cert.pem, key.pem (encrypted with pass.txt), and for the
    refusals a second, unencrypted key of no certificate (other.pem)."""

    def __init__(self, directory):
        os.makedirs(directory)
        self.cert = os.path.join(directory, "cert.pem")
        self.key = os.path.join(directory, "key.pem")
        self.password = os.path.join(directory, "pass.txt")
        self.other_key = os.path.join(directory, "other.pem")
        with open(self.password, "w") as f:
            f.write(PASSWORD)
        run(["openssl", "req", "-x509", "-newkey", "rsa:" + SIGNER_BITS, "-days", SIGNER_DAYS,
             "-subj", SIGNER_SUBJECT, "-keyout", self.key, "-out", self.cert,
             "-passout", "file:" + self.password,
             "-addext", "keyUsage=critical,digitalSignature",
             "-addext", "extendedKeyUsage=codeSigning"])
        run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
             "-out", self.other_key])

    def argv(self):
        return ["--sign-cert", self.cert, "--sign-key", self.key, "--sign-pass-file",
                self.password]


def run(argv):
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=TOOL_TIMEOUT)
    if r.returncode != 0:
        raise RuntimeError("%s failed:\n%s%s" % (argv[0:2], r.stdout, r.stderr))
    return r


def verify(exe, ca_file):
    """osslsigncode's check of exe against ca_file: (status, its output)."""
    r = subprocess.run(["osslsigncode", "verify", "-CAfile", ca_file, "-in", exe],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=TOOL_TIMEOUT)
    return r.returncode, r.stdout + r.stderr


def signed_attributes(report):
    """The digest, signing time and description fields of a verify report, as far as found."""
    found = {}
    for key, pattern in (("digest", r"Message digest algorithm\s*:\s*(\S+)"),
                         ("signing_time", r"Signing time:\s*(.+?)\s*$"),
                         ("url", r"URL description:\s*(.+?)\s*$"),
                         ("text", r"Text description:\s*(.+?)\s*$"),
                         ("verification", r"Signature verification:\s*(\S+)")):
        m = re.search(pattern, report, re.M)
        if m:
            found[key] = m.group(1)
    return found


def asn1_time(epoch):
    """A time as OpenSSL prints an ASN.1 time: "Dec  7 19:33:20 2025 GMT"."""
    t = time.gmtime(epoch)
    return "%s %2d %02d:%02d:%02d %d GMT" % (time.strftime("%b", t), t.tm_mday, t.tm_hour,
                                            t.tm_min, t.tm_sec, t.tm_year)


def remove_signature(signed, out):
    run(["osslsigncode", "remove-signature", "-in", signed, "-out", out])
    with open(out, "rb") as f:
        return f.read()
