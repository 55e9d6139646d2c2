#!/usr/bin/env python3
"""Time the minute lock-down over files that wait for the web server's group against the same
lock-down over files that need no wait.

Run by hand, as root, with the modules built (build/py<X.Y>). It starts itself again in the tests'
private namespaces (a tmpfs on /www), as bench/reconcile_bench.py does:

    python3.12 bench/hold_bench.py [--files 12000 100000] [--pairs 5]
                                   [--against OTHER/build/py3.12 [--against-files 12000]]

Each case is a website folder holding FILES files of the site user written since the last minute,
in one folder or spread over 100: .php files at 0644 with the site user's group, which the
lock-down narrows to 0600 and so must keep from the web server's group for the hold, against .txt
files at 0644, narrowed to 0640, which need no hold. The two take turns, each from the same
starting state, in a fresh interpreter whose soft open-file limit is 1024 and hard one as it was,
as systemd starts the panel; timed is K.lock_down(path, user, None, stamp) with a stamp older than
the files, as the minute task calls it. Printed: median [min-max] of both, the held run against
the goal 0.1 s + 1.5 x the no-hold run (median of the pairs' margins), and the peak resident
size of the interpreter that ran each (VmHWM). With --against, another build's modules (an older
tree's build/py<X.Y>) time the held cases too, in turns with this one, on --against-files only
(an old build may take minutes).
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(os.path.dirname(HERE), "build", "py%d.%d" % sys.version_info[:2])
sys.path.insert(0, HERE)

import reconcile_bench as R  # noqa: E402

USER = "pf_9196"
BASE = "/www/wwwroot/hold-bench"
FOLDERS = (1, 100)

CHILD = """
import resource, sys, time
sys.path.insert(0, sys.argv[1])
import pf_core as K
resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
t = time.perf_counter()
failed = K.lock_down(sys.argv[2], sys.argv[3], None, sys.argv[4])
t = time.perf_counter() - t
if failed is not None:
    raise SystemExit(failed)
print(t, [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM")][0] / 1024)
"""


def build(root, files, folders, ext, www):
    """`files` empty files named c<N><ext> over `folders` folders of the web server's group (no
    hold for them); their paths."""
    os.makedirs(root)
    os.chown(root, os.getuid(), www[1])
    paths = []
    for d in range(folders):
        folder = "%s/d%02d" % (root, d)
        os.mkdir(folder)
        for i in range(files // folders):
            paths.append("%s/c%06d%s" % (folder, i, ext))
            os.close(os.open(paths[-1], os.O_CREAT | os.O_WRONLY, 0o644))
    return paths


def fresh(paths, uid, stamp):
    """Every file the site user's with its own group at 0644, written after the stamp."""
    past = time.time() - 5
    os.utime(stamp, (past, past))
    for p in paths:
        os.chown(p, uid, uid)
        os.chmod(p, 0o644)


def lock_down(build_dir, root, stamp):
    """Seconds and the interpreter's peak resident size in MB."""
    out = subprocess.run([sys.executable, "-c", CHILD, build_dir, root, USER, stamp], check=True,
                         stdout=subprocess.PIPE, universal_newlines=True).stdout.split()
    return float(out[-2]), float(out[-1])


def check(paths, uid, gid, mode):
    for p in paths[:: max(1, len(paths) // 50)] + paths[-1:]:
        st = os.lstat(p)
        if (st.st_uid, st.st_gid, st.st_mode & 0o7777) != (uid, gid, mode):
            raise SystemExit("%s: %d:%d %o after the lock-down" % (p, st.st_uid, st.st_gid, st.st_mode & 0o7777))


def spread(values, fmt="%.3f"):
    return (fmt + " [" + fmt + "-" + fmt + "]") % (statistics.median(values), min(values), max(values))


def measure(files, folders, pairs, uid, www, stamp, other):
    """One case: the held and the no-hold lock-down in turns (and the other build's held one)."""
    sides = {}
    for name, ext, mode in (("held", ".php", 0o600), ("no hold", ".txt", 0o640)):
        root = "%s-%s" % (BASE, ext[1:])
        sides[name] = (root, build(root, files, folders, ext, www), mode)
    builds = [("held", BUILD), ("no hold", BUILD)] + ([("other", other)] if other else [])
    times = {name: [] for name, _ in builds}
    peak = dict.fromkeys(times, 0.0)
    try:
        for i in range(pairs):
            for name, build_dir in (builds if i % 2 == 0 else builds[::-1]):
                root, paths, mode = sides["held" if name == "other" else name]
                fresh(paths, uid, stamp)
                secs, mb = lock_down(build_dir, root, stamp)
                times[name].append(secs)
                peak[name] = max(peak[name], mb)
                check(paths, uid, www[1], mode)
    finally:
        for root, _, _ in sides.values():
            subprocess.run(["rm", "-rf", root], check=True)
    margins = [h - (0.1 + 1.5 * n) for h, n in zip(times["held"], times["no hold"])]
    print("  %6d files in %3d folder%s: held %s s, no hold %s s, held/no hold %s, goal margin %+.3f s (%s),"
          " peak %.0f / %.0f MB" % (
              files, folders, "s" if folders > 1 else " ", spread(times["held"]), spread(times["no hold"]),
              spread([h / n for h, n in zip(times["held"], times["no hold"])], "%.2f"), statistics.median(margins),
              "met" if statistics.median(margins) <= 0 else "MISSED", peak["held"], peak["no hold"]))
    if other:
        print("  %26s other build: held %s s, other/this %s" % (
            "", spread(times["other"]), spread([o / h for o, h in zip(times["other"], times["held"])], "%.1f")))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--files", type=int, nargs="+", default=[12000, 100000])
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--against", metavar="BUILD", help="another build's module folder to time on the held cases")
    ap.add_argument("--against-files", type=int, nargs="+", default=[12000])
    args = ap.parse_args()
    R.in_private_namespace()

    import pf_common as C
    import pf_core as K  # noqa: F401 (this build's, as the children load it)

    subprocess.run(["useradd", "-M", "-U", "-s", "/usr/sbin/nologin", USER], check=True)
    try:
        uid, www = C.uid_of(USER), (C.uid_of("www"), C.gid_of("www"))
        os.makedirs(os.path.dirname(BASE), exist_ok=True)
        stamp = BASE + ".stamp"
        open(stamp, "w").close()
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        print("%d cores, soft open-file limit 1024 (hard %d), %d pairs; load average %.1f" % (
            len(os.sched_getaffinity(0)), hard, args.pairs, os.getloadavg()[0]))
        for files in args.files:
            for folders in FOLDERS:
                other = os.path.abspath(args.against) if args.against and files in args.against_files else None
                measure(files, folders, args.pairs, uid, www, stamp, other)
        print("  load average at the end %.1f" % os.getloadavg()[0])
    finally:
        subprocess.run(["userdel", USER])


if __name__ == "__main__":
    main()
