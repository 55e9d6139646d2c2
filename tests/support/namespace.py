"""Mounts inside the test's private mount namespace (see run_test.sh), never on the machine itself."""
import os
import subprocess

_mounted = set()


def require_private():
    """Fail loudly unless this process has a mount namespace of its own."""
    if os.readlink("/proc/self/ns/mnt") != os.environ.get("PF_TEST_MNT_NS"):
        raise RuntimeError("tests must run through support/run_test.sh (a private mount namespace)")


def tmpfs(path, mode="0755"):
    """A fresh, empty tmpfs on `path`, once per process; `path` must already exist."""
    require_private()
    if path in _mounted:
        return
    subprocess.check_call(["mount", "-t", "tmpfs", "-o", "mode=" + mode, "tmpfs", path])
    _mounted.add(path)
