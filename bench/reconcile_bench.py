#!/usr/bin/env python3
"""Time the reconcile pass over many isolated websites against the floor and the find runs.

Run by hand, as root, with the modules built (build/py<X.Y>):

    python3.12 bench/reconcile_bench.py [--layouts 100x10000 500x2000] [--fs tmpfs disk] [--pairs 5]
                                        [--against OTHER/build/py3.12]

It starts itself again through tests/support/run_test.sh: private mount, network and process
namespaces with a tmpfs on /www and an overlay on /etc (site users are made there), so nothing
of the machine is touched. "disk" is an ext4 image on a loop device (in /var/tmp, removed at the
end), mounted in that namespace only.

The websites are set up as an isolation leaves them: site user, locked-down tree, stamp, aaPanel
configuration with its PHP include and the extension include line, hook file, a Pure-FTPd account
already on the site user, and aaPanel's site.db listing them. Pools are not started: "systemctl"
is a small shell script first on PATH that answers "active" at once.

Each pair times, from the same state, in one run:
  - the pass: K.reconcile over every website;
  - the floor: one walk of the same trees on all cores that only fstatat()s every entry
    (bench/floor_walk.c, built here);
  - the find runs an administrator would otherwise schedule: per website, the four find runs of
    the minute lock-down (-cnewer a stamp of their own, renewed as the pass renews its own).
With new files, each side gets its own fresh --new-files web server files per website first.
Printed: medians of the pairs with [min-max], the ratios pass/floor and pass/find, and where the
median pass went.

With --against, another build's modules (an older tree's build/py<X.Y>) are timed on the same
websites instead of the find runs: each pair runs a pass of this build and one of the other, each in
a fresh interpreter after a pass that warms it, in turns, with a floor walk after each. Printed: both
passes against their floors, and the ratio of the two passes.
"""
import argparse
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(os.path.dirname(HERE), "build", "py%d.%d" % sys.version_info[:2])
sys.path.insert(0, BUILD)
sys.path.insert(0, HERE)

RUN_PRIVATE = os.path.join(os.path.dirname(HERE), "tests", "support", "run_test.sh")
DISK_IMAGE = "/var/tmp/pinfold-reconcile-bench.img"
FLOOR = "/www/bench-bin/floor_walk"

SYSTEMCTL = """#!/bin/sh
if [ "$1" = is-active ]; then
    shift
    for unit in "$@"; do echo active; done
fi
exit 0
"""

BASE_ID = 9700


def in_private_namespace():
    """Start again through the tests' namespace runner unless already inside one of its namespaces."""
    if os.environ.get("PF_TEST_MNT_NS") == os.readlink("/proc/self/ns/mnt"):
        return
    os.execv(RUN_PRIVATE, [RUN_PRIVATE, sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:])


def write(path, text, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)


class Timed:
    """Replaces module.attr with a wrapper that adds up the time and the number of its calls."""

    def __init__(self, module, attr):
        self.module, self.attr, self.real = module, attr, getattr(module, attr)
        self.seconds, self.calls = 0.0, 0
        setattr(module, attr, self)

    def __call__(self, *args, **kwargs):
        t = time.perf_counter()
        try:
            return self.real(*args, **kwargs)
        finally:
            self.seconds += time.perf_counter() - t
            self.calls += 1

    def reset(self):
        self.seconds, self.calls = 0.0, 0


def install(C):
    C.ensure_dirs()
    bin_dir = os.path.dirname(FLOOR)
    write(bin_dir + "/systemctl", SYSTEMCTL, 0o755)
    os.environ["PATH"] = bin_dir + ":" + os.environ["PATH"]
    subprocess.run(["gcc", "-O2", "-pthread", "-o", FLOOR, os.path.join(HERE, "floor_walk.c")], check=True)
    write(C.NGX_CONF_DIR + "/enable-php-83.conf",
          "location ~ [^/]\\.php(/|$)\n{\n    fastcgi_pass unix:/tmp/php-cgi-83.sock;\n}\n")
    write(C.FTP_PW, "#!/bin/sh\nexit 1\n", 0o755)  # present, never run: every account is moved already


def users(C, K, count):
    """Site users for `count` websites, made once for every layout."""
    for i in range(count):
        user = K.user_name(BASE_ID + i)
        if C.uid_of(user) is None:
            subprocess.run(["useradd", "-M", "-U", "-s", "/usr/sbin/nologin", user], check=True)


def set_up(C, K, base, sites, entries):
    """`sites` isolated websites of `entries` entries below `base`; returns the state document.
    The first tree is built and locked down, the others are copies of it handed to their users."""
    from perms_bench import build_tree
    import textwrap

    www = C.uid_of(C.WEB_USER), C.gid_of(C.WEB_USER)
    users(C, K, sites)
    state, ftp_lines, rows = {}, [], []
    first = None
    for i in range(sites):
        sid = BASE_ID + i
        name, user = "site%d.example" % sid, K.user_name(sid)
        root = "%s/%s" % (base, name)
        uid = C.uid_of(user)
        if first is None:
            build_tree(root, entries - 12, www)  # the tree's fixed top entries make up the rest
            K.lock_down(root, user)
            first = root, uid
        else:
            subprocess.run(["cp", "-a", first[0], root], check=True)
            subprocess.run(["chown", "-R", "--from=%d" % first[1], str(uid), root], check=True)
        write(K.stamp_path(sid), "")
        write(C.NGX_VHOST + "/%s.conf" % name, textwrap.dedent("""\
            server
            {
                listen 80;
                server_name %s;
                root %s;
                include %s/%s/*.conf; # Pinfold
                include enable-php-83.conf;
            }
            """) % (name, root, C.NGX_EXT, name))
        write(K.ext_path(name), K.ext_conf(sid, "enable-php-83.conf"))
        ftp_lines.append("ftp%d:$1$h$x:%d:%d::%s/./::::::::::::\n" % (sid, uid, www[1], root))
        rows.append((sid, name, root))
        state[str(sid)] = {
            "id": sid, "name": name, "path": root, "user": user, "uid": uid, "php": "83",
            "php_inc": "enable-php-83.conf", "limits": dict(K.DEFAULT_LIMITS), "ftp": [],
            "ext_include_added": True, "http_before": 200, "http_after": 200, "warning": "",
            "isolated_at": 0, "stamp": 0,
        }
        print("  site %d/%d ready" % (i + 1, sites), end="\r", flush=True)
    print()
    write(C.FTP_PASSWD, "".join(ftp_lines))
    db_path = C.PANEL + "/data/db/site.db"
    if os.path.exists(db_path):
        os.unlink(db_path)
    os.makedirs(os.path.dirname(db_path), exist_ok=True)
    db = sqlite3.connect(db_path)
    db.execute("CREATE TABLE sites (id INTEGER PRIMARY KEY, name TEXT, path TEXT, status TEXT, ps TEXT, "
               "project_type TEXT)")
    db.executemany("INSERT INTO sites VALUES (?, ?, ?, '1', '', 'PHP')", rows)
    db.commit()
    db.close()
    return {"sites": state}


def tear_down(C, K, st):
    for sid, rec in st["sites"].items():
        subprocess.run(["rm", "-rf", rec["path"]])
        for path in (K.stamp_path(int(sid)), C.NGX_VHOST + "/%s.conf" % rec["name"], K.ext_path(rec["name"]),
                     find_stamp(sid)):
            if os.path.exists(path):
                os.unlink(path)


def add_new_files(C, st, count):
    www = C.uid_of(C.WEB_USER), C.gid_of(C.WEB_USER)
    for rec in st["sites"].values():
        for n in range(count):
            path = "%s/upload-%d-%d.txt" % (rec["path"], time.monotonic_ns(), n)
            with open(path, "w") as f:
                f.write("x")
            os.chown(path, *www)
    time.sleep(0.05)  # the new files' status times are past the stamps'


def find_stamp(sid):
    return "/www/bench-stamps/find-%s" % sid


def find_script(C, K, st):
    """The administrator's script: per website, the minute lock-down's four find runs against a
    stamp of their own, renewed the way the pass renews its stamp."""
    private = " ".join("-name '%s' -o" % p for p in K.PRIVATE_FILES)[:-3]
    lines = ["set -u"]
    for sid, rec in st["sites"].items():
        stamp, root, user, web = find_stamp(sid), rec["path"], rec["user"], C.WEB_USER
        sel = "find %s -xdev -cnewer %s" % (root, stamp)
        lines += [
            "touch %s.new" % stamp,
            "%s -user %s -exec chown -h %s:%s {} +" % (sel, web, user, web),
            "%s -user %s -type d -exec chmod u+rwx,g=x,o= {} +" % (sel, user),
            "%s -user %s -type f \\( %s \\) -exec chmod u+rw,g=,o= {} +" % (sel, user, private),
            "%s -user %s -type f ! \\( %s \\) -exec chmod u+rw,g=r,o= {} +" % (sel, user, private),
            "mv %s.new %s" % (stamp, stamp),
        ]
    return "\n".join(lines) + "\n"


def timed_run(argv):
    t = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t


def one_pass(K, st, timers):
    for t in timers.values():
        t.reset()
    lines = []
    t = time.perf_counter()
    K.reconcile(st, lines.append)
    total = time.perf_counter() - t
    if lines:
        raise SystemExit("the pass logged: %r" % lines[:5])
    return total, {k: (v.seconds, v.calls) for k, v in timers.items()}


def spread(values, fmt="%.2f"):
    return (fmt + " [" + fmt + "-" + fmt + "]") % (statistics.median(values), min(values), max(values))


def part_text(name, secs, calls):
    text = "%s %.3f s" % (name, secs)
    if name == "lock-down" and calls:
        text += " (%d calls, %.3f ms each)" % (calls, secs * 1000 / calls)
    return text


def measure(label, C, K, st, timers, pairs, new_files):
    script = "/www/bench-bin/find-runs.sh"
    write(script, find_script(C, K, st))
    roots = [rec["path"] for rec in st["sites"].values()]
    rows = []
    for _ in range(pairs):
        if new_files:
            add_new_files(C, st, new_files)
        find = timed_run(["sh", script])
        if new_files:
            add_new_files(C, st, new_files)
        total, parts = one_pass(K, st, timers)
        floor = timed_run([FLOOR] + roots)
        rows.append((total, floor, find, parts))
    passes, floors, finds = [r[0] for r in rows], [r[1] for r in rows], [r[2] for r in rows]
    print("  %-22s pass %s s  floor %s s  find %s s  pass/floor %s  pass/find %s" % (
        label, spread(passes), spread(floors), spread(finds),
        spread([r[0] / r[1] for r in rows]), spread([r[0] / r[2] for r in rows], "%.3f")))
    total, _, _, parts = sorted(rows, key=lambda r: r[0])[len(rows) // 2]
    sites = len(st["sites"])
    accounted = sum(secs for secs, _ in parts.values())
    print("    median pass: " + ", ".join(part_text(name, secs, calls) for name, (secs, calls) in parts.items()) +
          ", the rest %.3f s (%.3f ms per website)" % (total - accounted, (total - accounted) * 1000 / sites))


# One pass in a fresh interpreter loading the modules of the build folder argv[1], on the state
# document in argv[2]: a first pass warms it, then argv[3] new files per website are added (as
# add_new_files adds them), then the pass is timed. Prints its seconds.
CHILD_PASS = """
import json, os, sys, time
sys.path.insert(0, sys.argv[1])
import pf_common as C, pf_core as K
st = json.load(open(sys.argv[2]))
K.reconcile(st, lambda line: None)
www = C.uid_of(C.WEB_USER), C.gid_of(C.WEB_USER)
for rec in st["sites"].values():  # as add_new_files
    for n in range(int(sys.argv[3])):
        path = "%s/upload-%d-%d.txt" % (rec["path"], time.monotonic_ns(), n)
        with open(path, "w") as f:
            f.write("x")
        os.chown(path, *www)
time.sleep(0.05)
lines = []
t = time.perf_counter()
K.reconcile(st, lines.append)
t = time.perf_counter() - t
if lines:
    raise SystemExit("the pass logged: %r" % lines[:5])
print(t)
"""


def child_pass(build, st, new_files):
    path = "/www/bench-bin/state.json"
    with open(path, "w") as f:
        json.dump(st, f)
    out = subprocess.run([sys.executable, "-c", CHILD_PASS, build, path, str(new_files)],
                         check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout
    return float(out.split()[-1])


def measure_against(label, st, other, pairs, new_files):
    """This build's pass and the other's, in turns, each followed by a floor walk."""
    roots = [rec["path"] for rec in st["sites"].values()]
    ours, theirs, load = [], [], []
    for i in range(pairs):
        for build, rows in ((BUILD, ours), (other, theirs))[::1 if i % 2 == 0 else -1]:
            secs = child_pass(build, st, new_files)
            rows.append((secs, timed_run([FLOOR] + roots)))
        load.append(os.getloadavg()[0])
    print("  %-22s this: pass %s s  floor %s s  pass/floor %s" % (
        label, spread([r[0] for r in ours]), spread([r[1] for r in ours]), spread([r[0] / r[1] for r in ours])))
    print("  %-22s other: pass %s s  floor %s s  pass/floor %s  this/other %s" % (
        "", spread([r[0] for r in theirs]), spread([r[1] for r in theirs]),
        spread([r[0] / r[1] for r in theirs]), spread([a[0] / b[0] for a, b in zip(ours, theirs)])))
    print("  %-22s load average %s" % ("", spread(load, "%.1f")))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--layouts", nargs="+", default=["100x10000", "500x2000"], help="SITESxENTRIES")
    ap.add_argument("--fs", nargs="+", default=["tmpfs", "disk"], choices=["tmpfs", "disk"])
    ap.add_argument("--new-files", type=int, default=10)
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--disk-size", default="8G")
    ap.add_argument("--against", metavar="BUILD", help="another build's module folder to time instead of find")
    args = ap.parse_args()
    in_private_namespace()

    import pf_common as C
    import pf_core as K

    install(C)
    timers = {
        "lock-down": Timed(K, "lock_down"),
        "commands": Timed(C, "run"),
        "website list": Timed(C, "aa_sites_checked"),
        "nginx config reads": Timed(C, "php_include"),
        "include-line check": Timed(C, "ext_included_before_php"),
        "FTP follow-up": Timed(K, "ftp_ok"),
    }
    print("%d cores; medians of %d pairs [min-max]" % (len(os.sched_getaffinity(0)), args.pairs))
    try:
        for fs in args.fs:
            base = "/www/wwwroot"
            if fs == "disk":
                subprocess.run(["truncate", "-s", args.disk_size, DISK_IMAGE], check=True)
                subprocess.run(["mkfs.ext4", "-q", "-F", "-N", "3000000", DISK_IMAGE], check=True)
                base = "/www/disk"
                os.makedirs(base, exist_ok=True)
                subprocess.run(["mount", "-o", "loop", DISK_IMAGE, base], check=True)
            os.makedirs("/www/bench-stamps", exist_ok=True)
            try:
                for layout in args.layouts:
                    sites, entries = (int(v) for v in layout.split("x"))
                    print("%s, %d websites x %d entries: setting up..." % (fs, sites, entries), flush=True)
                    st = set_up(C, K, base, sites, entries)
                    try:
                        K.reconcile(st, lambda line: None)  # every stamp renewed once, as after a first minute
                        for sid in st["sites"]:
                            write(find_stamp(sid), "")
                        if args.against:
                            against = os.path.abspath(args.against)
                            measure_against("nothing changed", st, against, args.pairs, 0)
                            measure_against("%d new files each" % args.new_files, st, against, args.pairs,
                                            args.new_files)
                        else:
                            measure("nothing changed", C, K, st, timers, args.pairs, 0)
                            measure("%d new files each" % args.new_files, C, K, st, timers, args.pairs,
                                    args.new_files)
                        left = int(subprocess.run("find %s -user %s | wc -l" % (base, C.WEB_USER), shell=True,
                                                  stdout=subprocess.PIPE).stdout)
                        if left:
                            raise SystemExit("%d web server entries were not locked down" % left)
                    finally:
                        tear_down(C, K, st)
            finally:
                if fs == "disk":
                    subprocess.run(["umount", base])
    finally:
        if os.path.exists(DISK_IMAGE):
            os.unlink(DISK_IMAGE)


if __name__ == "__main__":
    main()
