"""Shared helpers of the publisher's script tests: soft checks that collect failures, file I/O."""
import os

from soft_checks import check, summary  # noqa: F401


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def snapshot(d):
    return {n: read(os.path.join(d, n)) for n in sorted(os.listdir(d))}

