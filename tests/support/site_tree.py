"""Site folders and Linux users for the ownership tests.

Users are real accounts named pf_<id> like site users (support.accounts); trees live under /www,
a tmpfs private to the test run.
"""
import os
import stat
import subprocess
import unittest

from support import accounts

WWWROOT = "/www/wwwroot"
ID_BASE = 9100


def site_id(offset):
    return ID_BASE + offset


def add_user(test, name):
    """Create the Linux user `name` with its own group; removed when `test` ends."""
    return accounts.add_user(name, test)


def ids(name):
    import grp
    import pwd
    return pwd.getpwnam(name).pw_uid, grp.getgrnam(name).gr_gid


def build(root, entries, owner=None):
    """Create `entries` below `root`, in order: (relative path, kind, mode[, uid, gid[, target]]).

    kind is "d" (folder), "f" (file), "l" (symbolic link to target), "p" (FIFO) or "h" (hard link
    to target). Paths may be bytes. Owner defaults to `owner` (uid, gid) when given.
    """
    root = os.fsencode(root)
    os.makedirs(root, exist_ok=True)
    for e in entries:
        rel, kind, mode = os.fsencode(e[0]), e[1], e[2]
        uid, gid = (e[3], e[4]) if len(e) > 4 else (owner or (None, None))
        target = os.fsencode(e[5]) if len(e) > 5 else None
        path = os.path.join(root, rel) if rel else root
        if kind == "d":
            os.makedirs(path, exist_ok=True)
        elif kind == "f":
            with open(path, "wb") as f:
                f.write(b"<?php echo 1;\n")
        elif kind == "l":
            os.symlink(target, path)
        elif kind == "p":
            os.mkfifo(path)
        elif kind == "h":
            os.link(target, path)
        if uid is not None:
            os.lchown(path, uid, gid)
        if mode is not None and kind != "l":
            os.chmod(path, mode)


def state(root):
    """{path: (uid, gid, mode, kind)} of `root` and everything below it, links not followed."""
    root = os.fsencode(root)
    out = {}

    def add(p):
        st = os.lstat(p)
        out[p] = (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), stat.S_IFMT(st.st_mode))

    if not os.path.lexists(root):
        return out
    add(root)
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            add(os.path.join(top, name))
    return out


def owner_mode(path):
    st = os.lstat(path)
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


class SiteTestCase(unittest.TestCase):
    """A site folder of a real site user: self.sid, self.user, self.uid, self.www, self.root."""
    offset = 0  # this test class's site id within the test file's block
    label = "site"

    def setUp(self):
        import pf_common as C
        self.sid = site_id(self.offset)
        self.user = "pf_%d" % self.sid
        self.uid = add_user(self, self.user)
        self.www = C.uid_of("www"), C.gid_of("www")
        self.root = "%s/%s%d.example" % (WWWROOT, self.label, self.sid)
        self.addCleanup(subprocess.run, ["rm", "-rf", self.root])

    def path(self, rel):
        return os.path.join(self.root, rel) if rel else self.root

    def make_outside(self, file_mode, folder_mode):
        """Another website's folder of web server files; returns it with its state."""
        outside = "%s/victim%d.example" % (WWWROOT, self.sid)
        self.addCleanup(subprocess.run, ["rm", "-rf", outside])
        build(outside, [("", "d", 0o755) + self.www, ("config.php", "f", file_mode) + self.www,
                        ("data", "d", folder_mode) + self.www, ("data/db.sqlite", "f", file_mode) + self.www])
        return outside, state(outside)


SIBLINGS = ["s%02d" % i for i in range(40)]


def chain_and_mover(root, other, www, others_owner=None, depth=400):
    """A chain root/a/m/c/c/... deeper than any walk keeps folders open, with files s00..s39
    beside m in root/a, and a world-writable folder other/x of another website holding files of
    the same names (mode 0606, owned by `others_owner`, by default the web server). Returns a context manager whose thread moves m into other/x and back again and
    again: a walk that came back up to root/a through ".." of m while m stood in other/x, without
    checking the inode it reached, would take other/x for root/a and work on its files."""
    import contextlib
    import threading

    a, x = os.path.join(root, "a"), os.path.join(other, "x")
    half = len(SIBLINGS) // 2
    build(root, [("", "d", 0o755) + www, ("a", "d", 0o755) + www]
          + [("a/" + s, "f", 0o644) + www for s in SIBLINGS[:half]] + [("a/m", "d", 0o755) + www]
          + [("a/" + s, "f", 0o644) + www for s in SIBLINGS[half:]])
    build(other, [("", "d", 0o755) + www, ("x", "d", 0o777) + www]
          + [("x/" + s, "f", 0o606) + (others_owner or www) for s in SIBLINGS])
    os.makedirs(os.path.join(a, "m", *["c"] * depth))

    @contextlib.contextmanager
    def moving():
        # Few spare descriptors: one worker walks the whole chain and keeps few folders open.
        import resource
        limits = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (len(os.listdir("/proc/self/fd")) + 64 + 90, limits[1]))
        stop = threading.Event()

        def mover():
            while not stop.is_set():
                os.rename(os.path.join(a, "m"), os.path.join(x, "m"))
                os.rename(os.path.join(x, "m"), os.path.join(a, "m"))
        t = threading.Thread(target=mover)
        t.start()
        try:
            yield
        finally:
            stop.set()
            t.join()
            resource.setrlimit(resource.RLIMIT_NOFILE, limits)
    return moving
