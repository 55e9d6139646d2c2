"""Mounts inside the test's private mount namespace (see run_test.sh), never on the machine itself."""
import os
import subprocess

from . import BUILD, ROOT

_mounted = set()


def require_private():
    """Fail loudly unless this process has a mount namespace of its own."""
    if os.readlink("/proc/self/ns/mnt") != os.environ.get("PF_TEST_MNT_NS"):
        raise RuntimeError("tests must run through support/run_test.sh (a private mount namespace)")


def below(path, folder):
    folder = folder.rstrip("/") + "/"
    return (path.rstrip("/") + "/").startswith(folder)


def holds_checkout(path):
    """Whether the checkout or the build lies at or below `path`: `tmpfs` binds them back into a
    tmpfs over /tmp (a clone in /tmp), where a test must neither list nor remove them."""
    return any(below(kept, path) for kept in (ROOT, BUILD))


def tmpfs(path, mode="0755"):
    """A fresh, empty tmpfs on `path`, once per process; `path` must already exist.

    The checkout and the build stay reachable when they lie below `path` (a clone in /tmp or
    /home): they are bound back into the new tmpfs at their own paths."""
    require_private()
    if path in _mounted:
        return
    keep = [p for p in {ROOT, BUILD} if below(p, path) and os.path.isdir(p)]
    fds = [os.open(p, os.O_PATH | os.O_DIRECTORY) for p in keep]
    try:
        subprocess.check_call(["mount", "-t", "tmpfs", "-o", "mode=" + mode, "tmpfs", path])
        for p, fd in sorted(zip(keep, fds)):
            os.makedirs(p, exist_ok=True)
            subprocess.check_call(["mount", "--no-canonicalize", "--bind", "/proc/self/fd/%d" % fd, p], pass_fds=[fd])
    finally:
        for fd in fds:
            os.close(fd)
    _mounted.add(path)


def overlay(path):
    """Changes to the folder `path` stay in this namespace: an overlay of it whose upper layer lies
    on a tmpfs of its own, once per process."""
    require_private()
    if path in _mounted:
        return
    lower = os.open(path, os.O_PATH | os.O_DIRECTORY)
    try:
        tmpfs(path)
        os.mkdir(path + "/upper")
        os.mkdir(path + "/work")
        subprocess.check_call(["mount", "-t", "overlay", "overlay", "-o", "lowerdir=/proc/self/fd/%d,upperdir=%s,"
                               "workdir=%s" % (lower, path + "/upper", path + "/work"), path], pass_fds=[lower])
    finally:
        os.close(lower)


def bind(source, target):
    """Bind `source` (a file or folder) over `target`; `target` must already exist."""
    require_private()
    subprocess.check_call(["mount", "--bind", source, target])


def read_only(path):
    """Make the folder `path` read-only (a read-only bind of itself) until `unmount`."""
    bind(path, path)
    subprocess.check_call(["mount", "-o", "remount,bind,ro", path])


def unmount(path):
    require_private()
    subprocess.check_call(["umount", path])
