#!/usr/bin/env python3
"""Time the permission snapshot, lock-down and restore against GNU find on a PHP-shaped tree.

Run by hand, as root, with the modules built (build/py<X.Y>). It creates the Linux user pf_9199
and a tree under --root, and removes both at the end. Keep it off real websites, for example in
a private mount namespace with a tmpfs on /www:

    unshare --mount --propagation private sh -c \\
        'mount -t tmpfs tmpfs /www && python3.12 bench/perms_bench.py --entries 100000'

Each operation is timed against the find command lines it replaces, run on the same tree in the
same run, from the same starting state. Peak memory is the high-water resident size of a fresh
interpreter that runs only that operation (VmHWM; the larger of it and find's children on the find
side, whose figure starts from the interpreter's own at their start).
"""
import argparse
import gzip
import os
import random
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(os.path.dirname(HERE), "build", "py%d.%d" % sys.version_info[:2])
sys.path.insert(0, BUILD)

import pf_common as C  # noqa: E402
import pf_core as K  # noqa: E402

SITE_ID = 9199
USER = "pf_%d" % SITE_ID
FORMAT = r"%m\t%U\t%G\t%p\n"


def tree_paths(root, entries):
    """Paths of a PHP application's tree, folders before what they hold: vendor packages of
    nested class folders, assets, caches. The same paths for the same arguments."""
    rnd = random.Random(7)
    exts = [".php"] * 14 + [".js", ".css", ".png", ".json", ".md", ".twig", ".yml", ".txt", ".svg", ".inc"]
    yield root
    for top in ("public", "config", "storage", "storage/cache", "storage/logs", "app", "vendor"):
        yield root + "/" + top
    for name in (".env", ".htaccess", "composer.json", "index.php"):
        yield root + "/" + name
    folders = [root + "/vendor"]
    for made in range(entries):
        parent = rnd.choice(folders[-200:]) if rnd.random() < 0.7 else rnd.choice(folders)
        if parent.count("/") - root.count("/") < 9 and rnd.random() < 0.12:
            path = parent + "/" + rnd.choice(["src", "lib", "Http", "Console", "Tests", "Util"]) + str(made)
            folders.append(path)
        else:
            path = parent + "/Class%d%s" % (made, rnd.choice(exts))
        yield path


def build_tree(root, entries, www):
    for path in tree_paths(root, entries):
        # Folders are named, files carry an extension.
        if "." in os.path.basename(path) and path != root:
            with open(path, "w") as f:
                f.write("<?php\n")
        else:
            os.makedirs(path, exist_ok=True)
    subprocess.run(["chown", "-R", "%d:%d" % www, root], check=True)
    subprocess.run(["find", root, "-name", "*[13579].css", "-exec", "chmod", "664", "{}", "+"], check=True)


def build_chain(root, depth, www):
    """A chain of `depth` folders, each holding a file besides the next folder: 2 * depth + 1
    entries, with paths far longer than PATH_MAX, so it is built through folder descriptors."""
    os.makedirs(root)
    os.chown(root, *www)
    fd = os.open(root, os.O_RDONLY)
    for _ in range(depth):
        os.mkdir("d", dir_fd=fd)
        os.close(os.open("f.php", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
        for name in ("d", "f.php"):
            os.chown(name, *www, dir_fd=fd)
        fd, up = os.open("d", os.O_RDONLY, dir_fd=fd), fd
        os.close(up)
    os.close(fd)


def deep_chain(root, depth, www, repeat):
    """Restore time against snapshot time on a deep chain: both should grow with the entries."""
    build_chain(root, depth, www)
    K.snapshot_perms(SITE_ID - 1, root)
    snaps, restores, mem = [], [], 0
    for _ in range(repeat):
        K.restore_perms(SITE_ID - 1, root, USER)
        secs, rss = in_child("K.snapshot_perms(%d, %r)" % (SITE_ID, root))
        snaps.append(secs)
        K.lock_down(root, USER)
        secs, rss = in_child("K.restore_perms(%d, %r, %r)" % (SITE_ID, root, USER))
        restores.append(secs)
        mem = max(mem, rss)
    a, b = statistics.median(restores), statistics.median(snaps)
    print("deep chain, %d levels (%d entries): restore %.3f s, snapshot %.3f s, ratio %.2f, restore peak %.1f MB"
          % (depth, 2 * depth + 1, a, b, a / b, mem))
    subprocess.run(["rm", "-rf", root])


def count(root):
    return int(subprocess.run("find %s | wc -l" % root, shell=True, stdout=subprocess.PIPE).stdout)


# --- the find side: the command lines the operations stand for -------------------------------

def find_snapshot(root, snap):
    p = subprocess.Popen(["find", root, "-xdev", "!", "-path", "*[\n\r]*", "-printf", FORMAT],
                         stdout=subprocess.PIPE)
    with gzip.open(snap, "wb", compresslevel=9) as out:
        for chunk in iter(lambda: p.stdout.read(65536), b""):
            out.write(chunk)
    p.wait()
    os.chmod(snap, 0o600)


def pipeline_snapshot(root, snap):
    """The shell pipeline a snapshot stands for: find and gzip -9 on two cores."""
    subprocess.run("find %s -xdev ! -path '*[\n\r]*' -printf '%s' | gzip -9 > %s" % (root, FORMAT, snap),
                   shell=True, check=True)
    os.chmod(snap, 0o600)


def find_lock_down(root, user, newer=None):
    sel = ["find", root, "-xdev"] + (["-cnewer", newer] if newer else [])
    own = sel + ["-user", user]
    private = K._private_expr()
    for cmd in (sel + ["-user", "www", "-exec", "chown", "-h", user + ":www", "{}", "+"],
                own + ["-type", "d", "-exec", "chmod", "u+rwx,g=x,o=", "{}", "+"],
                own + ["-type", "f"] + private + ["-exec", "chmod", "u+rw,g=,o=", "{}", "+"],
                own + ["-type", "f", "!"] + private + ["-exec", "chmod", "u+rw,g=r,o=", "{}", "+"]):
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def find_restore(root, user, snap):
    """The restore as the find-based form does it: by path, then find's list of what is left."""
    web_uid, web_gid, uid = C.uid_of("www"), C.gid_of("www"), C.uid_of(user)
    known = set()
    line_loop_restore(snap, known)
    out = subprocess.run(["find", root, "-xdev", "-uid", str(uid), "-print0"], stdout=subprocess.PIPE).stdout
    for p in out.split(b"\0"):
        if p:
            os.lchown(p, web_uid, web_gid)
            if p not in known and not os.path.islink(p):
                os.chmod(p, 0o755 if os.path.isdir(p) else 0o644)


def line_loop_restore(snap, known=None):
    """The restore as a ten-line loop: each snapshot line put back by path, one call after another
    (its paths added to `known` when given)."""
    with gzip.open(snap, "rb") as f:
        for line in f:
            parts = line.rstrip(b"\r\n").split(b"\t", 3)
            if len(parts) < 4:
                continue
            if known is not None:
                known.add(parts[3])
            try:
                os.lchown(parts[3], int(parts[1]), int(parts[2]))
                if not os.path.islink(parts[3]):
                    os.chmod(parts[3], int(parts[0], 8))
            except OSError:
                pass


def find_walk(root, user):
    subprocess.run(["find", root, "-xdev", "-uid", str(C.uid_of(user)), "-print0"], stdout=subprocess.DEVNULL)


# --- measuring -----------------------------------------------------------------------------------

def in_child(call):
    """Run `call` (Python text) in a fresh interpreter; return (seconds, peak RSS in MB)."""
    code = ("import sys, time, resource; sys.path.insert(0, %r); sys.path.insert(0, %r)\n"
            "import perms_bench as B, pf_core as K\n"
            "t = time.perf_counter(); %s; t = time.perf_counter() - t\n"
            "me = [int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmHWM')][0]\n"
            "kids = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss\n"
            "print(t, max(me, kids) / 1024)\n" % (BUILD, HERE, call))
    out = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, check=True).stdout.split()
    return float(out[0]), float(out[1])


def measure(label, prepare, ours, theirs, repeat):
    rows = {"ours": [], "find": []}
    mem = {}
    for _ in range(repeat):
        for side, call in (("ours", ours), ("find", theirs)):
            prepare()
            secs, rss = in_child(call)
            rows[side].append(secs)
            mem[side] = max(mem.get(side, 0), rss)
    a, b = statistics.median(rows["ours"]), statistics.median(rows["find"])
    print("%-26s %8.3f s %8.3f s %7.2f %8.1f MB %8.1f MB" % (label, a, b, a / b, mem["ours"], mem["find"]))
    return a, b


# --- the work spread over the cores: ratios with their spread -----------------------------------

def paired_ratios(label, prepare, ours, theirs, repeat):
    """`repeat` pairs, each side from the same starting state; the ratio of each pair, their
    median, min and max, the median times and both sides' peak memory."""
    ratios, times, mem = [], {"ours": [], "base": []}, {"ours": 0, "base": 0}
    for _ in range(repeat):
        for side, call in (("ours", ours), ("base", theirs)):
            prepare()
            secs, rss = in_child(call)
            times[side].append(secs)
            mem[side] = max(mem[side], rss)
        ratios.append(times["ours"][-1] / times["base"][-1])
    print("  %-34s %7.3f s %7.3f s   ratio %.3f (min %.3f, max %.3f)   peak %.1f / %.1f MB"
          % (label, statistics.median(times["ours"]), statistics.median(times["base"]), statistics.median(ratios),
             min(ratios), max(ratios), mem["ours"], mem["base"]))
    return statistics.median(ratios)


def core_goals(root, entries, repeat, www):
    """First lock-down against the four find runs, restore against the per-line loop, on a tree
    of `entries` entries at `root` (a tmpfs or a disk folder)."""
    snap, pristine = K.snap_path(SITE_ID), K.snap_path(SITE_ID - 1)
    t = time.perf_counter()
    build_tree(root, entries, www)
    fs = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "--target", root],
                        stdout=subprocess.PIPE, text=True).stdout.split()[-1]  # the top mount's
    print("%d entries under %s (%s, built in %.0f s), %d cores; ours / baseline, %d pairs:"
          % (count(root), root, fs, time.perf_counter() - t, len(os.sched_getaffinity(0)), repeat))
    try:
        K.snapshot_perms(SITE_ID - 1, root)
        K.snapshot_perms(SITE_ID, root)

        def pristine_state():
            K.restore_perms(SITE_ID - 1, root, USER)

        def locked_state():
            pristine_state()
            K.lock_down(root, USER)

        lock = paired_ratios("first lock-down / four find runs", pristine_state, "K.lock_down(%r, %r)" % (root, USER),
                             "B.find_lock_down(%r, %r)" % (root, USER), repeat)
        restore = paired_ratios("restore / per-line loop", locked_state,
                                "K.restore_perms(%d, %r, %r)" % (SITE_ID, root, USER),
                                "B.line_loop_restore(%r)" % snap, repeat)
        print("  goals: lock-down %.3f <= 0.15, restore %.3f <= 0.5" % (lock, restore))
    finally:
        subprocess.run(["rm", "-rf", root, snap, pristine])


def spread(values, fmt="%.3f"):
    return (fmt + " [" + fmt + "-" + fmt + "]") % (statistics.median(values), min(values), max(values))


def snapshot_ratios(root, repeat):
    """Snapshot against `find | gzip -9`: paired runs, the side that goes first alternating.
    Both write their file into the snapshot folder; the outputs must hold the same lines."""
    ours_call = "K.snapshot_perms(%d, %r)" % (SITE_ID, root)
    snap, theirs_snap = K.snap_path(SITE_ID), K.snap_path(SITE_ID) + ".find.gz"
    theirs_call = "B.pipeline_snapshot(%r, %r)" % (root, theirs_snap)
    ours, theirs = [], []
    for i in range(repeat):
        sides = [(ours_call, ours), (theirs_call, theirs)]
        for call, times in (sides if i % 2 == 0 else sides[::-1]):
            times.append(in_child(call)[0])
    with gzip.open(snap) as a, gzip.open(theirs_snap) as b:
        same = sorted(a.read().splitlines()) == sorted(b.read().splitlines())
    sizes = os.path.getsize(snap), os.path.getsize(theirs_snap)
    os.unlink(theirs_snap)
    ratios = [a / b for a, b in zip(ours, theirs)]
    print("snapshot vs find | gzip -9, %d pairs: ours %s s, pipeline %s s, ratio %s; same lines: %s; "
          "%.1f / %.1f MB compressed" % (repeat, spread(ours), spread(theirs), spread(ratios, "%.2f"), same,
                                         sizes[0] / 1e6, sizes[1] / 1e6))


def snapshot_only(args):
    """--snapshot-ratios: build the tree, compare the snapshot with the pipeline, clean up."""
    C.ensure_dirs()
    www = C.uid_of("www"), C.gid_of("www")
    try:
        t = time.perf_counter()
        build_tree(args.root, args.entries, www)
        print("tree: %d entries under %s on %s (built in %.1f s)" % (
            count(args.root), args.root,
            subprocess.run(["findmnt", "-no", "FSTYPE", "-T", args.root], stdout=subprocess.PIPE)
            .stdout.decode().strip(), time.perf_counter() - t))
        snapshot_ratios(args.root, args.repeat)
    finally:
        subprocess.run(["rm", "-rf", args.root, K.snap_path(SITE_ID)])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--entries", type=int, default=100000)
    ap.add_argument("--root", default="/www/wwwroot/bench.example")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--depth", type=int, default=10000, help="levels of the deep-chain case (0: skip it)")
    ap.add_argument("--restore-lines", type=int, nargs="*", default=[100000, 300000, 1000000],
                    help="snapshot sizes for the restore memory check")
    ap.add_argument("--snapshot-ratios", action="store_true",
                    help="only time the snapshot against find | gzip -9 (paired; median, min, max)")
    ap.add_argument("--cores", nargs="+", metavar="ROOT",
                    help="only the work spread over the cores: lock-down and restore ratios on a tree at each ROOT "
                         "(say one on a tmpfs and one on a disk)")
    args = ap.parse_args()
    for root in [args.root] + (args.cores or []):
        if os.path.exists(root):
            sys.exit("%s exists; give another root" % root)
    if args.snapshot_ratios:
        return snapshot_only(args)
    C.ensure_dirs()
    www = C.uid_of("www"), C.gid_of("www")
    subprocess.run(["useradd", "-M", "-U", "-s", "/usr/sbin/nologin", USER], check=True)
    if args.cores:
        try:
            for root in args.cores:
                core_goals(root, args.entries, args.repeat, www)
        finally:
            subprocess.run(["userdel", USER])
        return
    root, snap, pristine = args.root, K.snap_path(SITE_ID), K.snap_path(SITE_ID - 1)
    stamp = root + ".stamp"
    try:
        if args.depth:
            deep_chain(root + "-deep", args.depth, www, args.repeat)
        t = time.perf_counter()
        build_tree(root, args.entries, www)
        print("tree: %d entries under %s (built in %.1f s)" % (count(root), root, time.perf_counter() - t))
        K.snapshot_perms(SITE_ID - 1, root)

        def pristine_state():
            K.restore_perms(SITE_ID - 1, root, USER)

        def locked_state():
            pristine_state()
            K.lock_down(root, USER)

        def locked_with_fresh_stamp():
            locked_state()
            time.sleep(0.01)
            open(stamp, "w").close()
            time.sleep(0.01)

        print("%-26s %10s %10s %7s %11s %11s" % ("operation", "ours", "find", "ratio", "ours peak", "find peak"))
        snap_times = measure("snapshot", pristine_state, "K.snapshot_perms(%d, %r)" % (SITE_ID, root),
                             "B.find_snapshot(%r, %r)" % (root, snap), args.repeat)
        lock = measure("lock-down, first run", pristine_state, "K.lock_down(%r, %r)" % (root, USER),
                       "B.find_lock_down(%r, %r)" % (root, USER), args.repeat)
        minute = measure("lock-down, minute run", locked_with_fresh_stamp,
                         "K.lock_down(%r, %r, newer=%r)" % (root, USER, stamp),
                         "B.find_lock_down(%r, %r, %r)" % (root, USER, stamp), args.repeat)
        K.snapshot_perms(SITE_ID, root)
        restore = measure("restore (vs find-based)", locked_state, "K.restore_perms(%d, %r, %r)" % (SITE_ID, root, USER),
                          "B.find_restore(%r, %r, %r)" % (root, USER, snap), args.repeat)
        walk = measure("restore (vs find's walk)", locked_state, "K.restore_perms(%d, %r, %r)" % (SITE_ID, root, USER),
                       "B.find_walk(%r, %r)" % (root, USER), args.repeat)
        print("goals: lock-down <= 0.5 of find: first %.2f, minute %.2f; snapshot %.2f and restore %.2f <= 1"
              % (lock[0] / lock[1], minute[0] / minute[1], snap_times[0] / snap_times[1], restore[0] / restore[1]))

        # Restore memory against snapshot size: lines for entries that do not exist still count
        # as recorded, so a snapshot of a made-up tree of that shape shows how the record grows.
        print("restore peak memory by snapshot lines (base interpreter %.1f MB):" % in_child("None")[1])
        for lines in args.restore_lines:
            with gzip.open(snap, "wb", compresslevel=1) as f:
                for path in tree_paths(root + "/made-up", lines):
                    f.write(b"644\t33\t33\t%s\n" % path.encode())
            secs, rss = in_child("K.restore_perms(%d, %r, %r)" % (SITE_ID, root, USER))
            print("  %9d lines: %6.2f s, %6.1f MB" % (lines, secs, rss))
    finally:
        subprocess.run(["rm", "-rf", root, root + "-deep", stamp, snap, pristine])
        subprocess.run(["userdel", USER])


if __name__ == "__main__":
    main()
