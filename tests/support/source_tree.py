"""A copy of the source tree as committed and changed, for tests that run the release script or
the publisher's guide in a tree of their own."""

import os
import shutil
import subprocess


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
