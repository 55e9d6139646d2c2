#!/usr/bin/env python3
"""Time one reconcile pass over many isolated websites against its own lock-down walks.

Run by hand, as root, with the modules built (build/py<X.Y>):

    python3.12 bench/reconcile_bench.py [--sites 100] [--entries 10000] [--new-files 10]

It starts itself again through tests/support/run_test.sh: private mount, network and process
namespaces with a tmpfs on /www and an overlay on /etc (site users are made there), so nothing
of the machine is touched. The
websites are set up as an isolation leaves them: site user, locked-down tree of --entries
entries, stamp, aaPanel configuration with its PHP include and the extension include line, hook
file, a Pure-FTPd account already on the site user, and aaPanel's site.db listing them. Pools are
not started: "systemctl" is a small shell script first on PATH that answers "active", so each
command the pass starts costs a real process start through the command runner, but not systemd's
own work; it answers "active" for every unit it is asked about.

Two passes are timed: nothing changed since the last pass, and --new-files new web server files
in every website. For each, the pass time, the time of its lock-down walks alone (measured
inside the same pass), their ratio, and where the rest goes.
"""
import argparse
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
    os.execv(RUN_PRIVATE, [RUN_PRIVATE, sys.executable, os.path.abspath(__file__)] + sys.argv[1:])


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


def set_up(args, C, K):
    from perms_bench import build_tree
    import textwrap

    C.ensure_dirs()
    bin_dir = "/www/bench-bin"
    write(bin_dir + "/systemctl", SYSTEMCTL, 0o755)
    os.environ["PATH"] = bin_dir + ":" + os.environ["PATH"]
    write(C.NGX_CONF_DIR + "/enable-php-83.conf",
          "location ~ [^/]\\.php(/|$)\n{\n    fastcgi_pass unix:/tmp/php-cgi-83.sock;\n}\n")
    write(C.FTP_PW, "#!/bin/sh\nexit 1\n", 0o755)  # present, never run: every account is moved already
    www = C.uid_of(C.WEB_USER), C.gid_of(C.WEB_USER)
    sites, ftp_lines, rows = {}, [], []
    for i in range(args.sites):
        sid = BASE_ID + i
        name, user = "site%d.example" % sid, K.user_name(sid)
        root = "/www/wwwroot/" + name
        subprocess.run(["useradd", "-M", "-U", "-s", "/usr/sbin/nologin", user], check=True)
        uid = C.uid_of(user)
        build_tree(root, args.entries - 12, www)  # the tree's fixed top entries make up the rest
        K.lock_down(root, user)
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
        sites[str(sid)] = {
            "id": sid, "name": name, "path": root, "user": user, "uid": uid, "php": "83",
            "php_inc": "enable-php-83.conf", "limits": dict(K.DEFAULT_LIMITS), "ftp": [],
            "ext_include_added": True, "http_before": 200, "http_after": 200, "warning": "",
            "isolated_at": 0, "stamp": 0,
        }
        print("  site %d/%d ready" % (i + 1, args.sites), end="\r", flush=True)
    print()
    write(C.FTP_PASSWD, "".join(ftp_lines))
    db_path = C.PANEL + "/data/db/site.db"
    os.makedirs(os.path.dirname(db_path), exist_ok=True)
    db = sqlite3.connect(db_path)
    db.execute("CREATE TABLE sites (id INTEGER PRIMARY KEY, name TEXT, path TEXT, status TEXT, ps TEXT, "
               "project_type TEXT)")
    db.executemany("INSERT INTO sites VALUES (?, ?, ?, '1', '', 'PHP')", rows)
    db.commit()
    db.close()
    return {"sites": sites}, www


def add_new_files(st, count, www):
    for rec in st["sites"].values():
        for n in range(count):
            path = "%s/upload-%d-%d.txt" % (rec["path"], time.monotonic_ns(), n)
            with open(path, "w") as f:
                f.write("x")
            os.chown(path, *www)


def one_pass(C, K, st, timers):
    for t in timers.values():
        t.reset()
    lines = []
    t = time.perf_counter()
    K.reconcile(st, lines.append)
    total = time.perf_counter() - t
    if lines:
        raise SystemExit("the pass logged: %r" % lines[:5])
    return total, {k: (v.seconds, v.calls) for k, v in timers.items()}


def report(label, runs, sites):
    totals = [r[0] for r in runs]
    mid = runs[totals.index(statistics.median(totals))]
    total, parts = mid
    walks = parts["lock-down walks"][0]
    print("\n%s (median of %d passes)" % (label, len(runs)))
    print("  pass              %8.3f s" % total)
    print("  lock-down walks   %8.3f s" % walks)
    print("  ratio pass/walks  %8.2f" % (total / walks))
    print("  the rest          %8.3f s  (%.2f ms per website)" % (total - walks, (total - walks) * 1000 / sites))
    for name, (secs, calls) in parts.items():
        if name != "lock-down walks":
            print("    %-28s %8.3f s in %d calls" % (name, secs, calls))
    accounted = sum(secs for secs, _ in parts.values())
    print("    %-28s %8.3f s" % ("engine's own work", total - accounted))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--sites", type=int, default=100)
    ap.add_argument("--entries", type=int, default=10000)
    ap.add_argument("--new-files", type=int, default=10)
    ap.add_argument("--passes", type=int, default=3)
    args = ap.parse_args()
    in_private_namespace()

    import pf_common as C
    import pf_core as K

    print("Setting up %d websites of %d entries..." % (args.sites, args.entries))
    st, www = set_up(args, C, K)
    timers = {
        "lock-down walks": Timed(K, "lock_down"),
        "commands (systemctl)": Timed(C, "run"),
        "aaPanel website list": Timed(C, "aa_sites_checked"),
        "aaPanel nginx config reads": Timed(C, "php_include"),
        "  and the include-line check": Timed(C, "ext_included_before_php"),
        "FTP follow-up": Timed(K, "ftp_ok"),
    }
    K.reconcile(st, lambda line: None)  # every stamp renewed once, as after a first minute

    unchanged = [one_pass(C, K, st, timers) for _ in range(args.passes)]
    new_files = []
    for _ in range(args.passes):
        add_new_files(st, args.new_files, www)
        time.sleep(0.05)  # the new files' status times are past the stamps'
        new_files.append(one_pass(C, K, st, timers))
    left = int(subprocess.run("find /www/wwwroot -user %s | wc -l" % C.WEB_USER, shell=True,
                              stdout=subprocess.PIPE).stdout)
    if left:
        raise SystemExit("%d web server entries were not locked down" % left)

    report("Nothing changed", unchanged, args.sites)
    report("%d new files per website" % args.new_files, new_files, args.sites)


if __name__ == "__main__":
    main()
