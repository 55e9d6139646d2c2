#!/usr/bin/env python3
"""Time the leftover clean-up (`_remove_leftovers`) over a very wide folder in /tmp, and its memory.

Run by hand, as root, with the modules built (build/py<X.Y>, or the folder --build names), in the
tests' private namespaces, where /tmp gets a tmpfs of its own:

    tests/support/run_test.sh python3.12 bench/leftovers_bench.py [--files 1000000] [--name-len 250]

www makes --files empty files with names of --name-len bytes in one folder of /tmp; the clean-up
then runs for a site user that owns none of them, each run in a fresh interpreter. Printed: the
time of each run and the growth of the process's peak resident size (VmHWM) during the call.
"""
import argparse
import os
import pwd
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
USER = "pf_9198"

PROBE = """
import sys, time
sys.path.insert(0, %r)
import shutil, pf_core as K
peak = lambda: [int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmHWM')][0]
shutil.which('true')
before = peak()
t = time.perf_counter()
K._remove_leftovers(%r)
print(time.perf_counter() - t, (peak() - before) / 1024)
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--files", type=int, default=1000000)
    ap.add_argument("--name-len", type=int, default=250)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "py%d.%d" % sys.version_info[:2]))
    args = ap.parse_args()
    if os.readlink("/proc/self/ns/mnt") != os.environ.get("PF_TEST_MNT_NS"):
        sys.exit("run it through tests/support/run_test.sh (a private mount namespace)")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777,nr_inodes=0", "tmpfs", "/tmp"], check=True)
    www = pwd.getpwnam("www")
    os.mkdir("/tmp/wide")
    os.chown("/tmp/wide", www.pw_uid, www.pw_gid)
    folder = os.open("/tmp/wide", os.O_RDONLY | os.O_DIRECTORY)
    for i in range(args.files):
        fd = os.open("%0*d" % (args.name_len, i), os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=folder)
        os.fchown(fd, www.pw_uid, www.pw_gid)
        os.close(fd)
    os.close(folder)
    subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", USER], check=True)
    try:
        runs = []
        for _ in range(args.repeat):
            out = subprocess.run([sys.executable, "-c", PROBE % (args.build, USER)], check=True,
                                 stdout=subprocess.PIPE).stdout.split()
            runs.append((float(out[0]), float(out[1])))
        print("%d files of %d-byte names in one folder, %s: %s s [%s], peak grew by %s MB"
              % (args.files, args.name_len, args.build, "%.2f" % statistics.median(r[0] for r in runs),
                 ", ".join("%.2f" % r[0] for r in runs), ", ".join("%.1f" % r[1] for r in runs)))
    finally:
        subprocess.run(["userdel", USER])


if __name__ == "__main__":
    main()
