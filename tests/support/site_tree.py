"""Trees of files for tests: the one builder, and pictures of what a tree holds (owners, modes,
kinds, contents), links never followed. Trees live under /www, a tmpfs private to the test run.
"""
import grp
import hashlib
import os
import pwd
import stat
import subprocess

WWWROOT = "/www/wwwroot"
ID_BASE = 9100
PHP = b"<?php echo 1;\n"


def site_id(offset):
    return ID_BASE + offset


def ids(name):
    """(uid, gid) of the user `name` and its group of the same name."""
    return pwd.getpwnam(name).pw_uid, grp.getgrnam(name).gr_gid


def www():
    """(uid, gid) of the web server's user www, which owns what aaPanel makes."""
    return ids("www")


def build(root, entries, owner=None):
    """Create `entries` below `root`, in order: (relative path, kind, mode[, uid, gid[, what]]).

    kind is "d" (folder), "f" (file holding `what`, text or bytes, by default a line of PHP), "l"
    (symbolic link to `what`), "p" (FIFO) or "h" (hard link to `what`). Paths may be bytes. Owner
    defaults to `owner` (uid, gid) when given.
    """
    root = os.fsencode(root)
    os.makedirs(root, exist_ok=True)
    for e in entries:
        rel, kind, mode = os.fsencode(e[0]), e[1], e[2]
        uid, gid = (e[3], e[4]) if len(e) > 4 else (owner or (None, None))
        what = e[5] if len(e) > 5 else None
        path = os.path.join(root, rel) if rel else root
        if kind == "d":
            os.makedirs(path, exist_ok=True)
        elif kind == "f":
            with open(path, "wb") as f:
                f.write(PHP if what is None else what.encode() if isinstance(what, str) else what)
        elif kind == "l":
            os.symlink(os.fsencode(what), path)
        elif kind == "p":
            os.mkfifo(path)
        elif kind == "h":
            os.link(os.fsencode(what), path)
        if uid is not None:
            os.lchown(path, uid, gid)
        if mode is not None and kind != "l":
            os.chmod(path, mode)


def overlay(root, entries, owner, test):
    """`root` becomes an overlay whose lower and upper layers lie on two tmpfs of their own, the
    lower one holding `entries` (as for build): its files then report their layer's device, not the
    overlay's. Unmounted when `test` ends."""
    layers = {}
    for name in ("lower", "upper"):
        layers[name] = "/www/overlay-%s-%d" % (name, os.getpid())
        os.makedirs(layers[name], exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", layers[name]], check=True)
        test.addCleanup(subprocess.run, ["umount", "-l", layers[name]])
    build(layers["lower"], entries, owner)
    os.mkdir(layers["upper"] + "/up")
    top = os.stat(layers["lower"])  # the overlay's own top takes the upper layer's owner and mode
    os.chown(layers["upper"] + "/up", top.st_uid, top.st_gid)
    os.chmod(layers["upper"] + "/up", stat.S_IMODE(top.st_mode))
    os.mkdir(layers["upper"] + "/work")
    os.makedirs(root, exist_ok=True)
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s,upperdir=%s/up,workdir=%s/work"
                    % (layers["lower"], layers["upper"], layers["upper"]), root], check=True)
    test.addCleanup(subprocess.run, ["umount", "-l", root])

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


def owner_mode(path, names=False):
    """(uid, gid, mode) of `path` itself, or (user, group, mode) with `names`."""
    st = os.lstat(path)
    if names:
        return pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name, stat.S_IMODE(st.st_mode)
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


def picture(paths, skip=()):
    """{path: (kind, uid, gid, mode, content digest or link target)} of every entry at and below
    each of `paths`, links not followed, leaving out `skip` and what lies below it."""
    out = {}

    def add(p):
        st = os.lstat(p)
        kind = stat.S_IFMT(st.st_mode)
        if stat.S_ISREG(st.st_mode):
            with open(p, "rb") as f:
                what = hashlib.sha256(f.read()).hexdigest()
        elif stat.S_ISLNK(st.st_mode):
            what = os.readlink(p)
        else:
            what = None
        out[p] = (kind, st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), what)

    for top in paths:
        if not os.path.lexists(top) or top in skip:
            continue
        add(top)
        for folder, dirs, files in os.walk(top):
            dirs[:] = [d for d in dirs if os.path.join(folder, d) not in skip]
            for n in dirs + files:
                if os.path.join(folder, n) not in skip:
                    add(os.path.join(folder, n))
    return out


def differences(before, after):
    """Sorted paths whose entry differs between two pictures, or is in one only."""
    return sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))


SIBLINGS = ["s%02d" % i for i in range(40)]


def chain_and_mover(root, other, www, others_owner=None, depth=400):
    """A chain root/a/m/c/c/... deeper than any walk keeps folders open, with files s00..s39
    beside m in root/a, and a world-writable folder other/x of another website holding files of
    the same names (mode 0606, owned by `others_owner`, by default the web server). Returns a
    context manager whose thread moves m into other/x and back again and again: a walk that came back up to root/a through ".." of m while m stood in other/x, without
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
