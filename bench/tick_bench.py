#!/usr/bin/env python3
"""Time the minute task with no isolated website, as the timer runs it, against the bare interpreter.

Run by hand with the modules built (build/py<X.Y>). For each interpreter it starts, interleaved and
many times over, a fresh process for each of:

    bare      python -c pass
    common    import pf_common
    core      import pf_core (which loads pf_common)
    tick      import pf_tick (which loads both) and call main() with no state file
    tick+st   the same with a state file whose sites are empty

and prints the median and fastest wall time and the median CPU time of each, with its excess over
the bare interpreter measured in the same run. The goal: `tick` within 20 ms of `bare`. On a busy
machine wall times swing with the load; --instructions counts each case's instructions under
valgrind instead, which the load leaves alone. The task is pointed at a state file in a fresh
temporary folder, so a real /www is neither read nor touched.

    python3 bench/tick_bench.py [--runs 60] [--python /path/python3.12 ...] [--build build] [--instructions]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The main() call of the timer's process; only the state file's path is changed first.
TICK = "import pf_tick; pf_tick.C.STATE_FILE = %r; pf_tick.main()"


def default_pythons():
    try:
        root = subprocess.check_output(["pyenv", "root"], universal_newlines=True,
                                       stderr=subprocess.DEVNULL).strip()
    except (OSError, subprocess.CalledProcessError):
        root = os.path.expanduser("~/.pyenv")
    return [root + "/versions/3.12.1/bin/python3.12", root + "/versions/3.7.16/bin/python3.7"]


def version_of(python):
    return subprocess.check_output([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                                   universal_newlines=True).strip()


def timed(cmd, env):
    """(wall seconds, CPU seconds of the child) of one run."""
    start = time.perf_counter()
    child = subprocess.Popen(cmd, env=env)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = status
    if status != 0:
        raise SystemExit("%s failed (wait status %d)" % (cmd, status))
    return wall, usage.ru_utime + usage.ru_stime


def instructions(cmd, env):
    """Instructions the child runs, counted by valgrind: the same on a busy and an idle machine."""
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + cmd, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, universal_newlines=True, check=True)
    return int(out.stderr.split("Collected : ")[1].split()[0])


def count(python, scratch, builds):
    ver = version_of(python)
    env = dict(os.environ, PYTHONPATH=os.path.join(builds, "py" + ver), PYTHONDONTWRITEBYTECODE="1")
    missing = os.path.join(scratch, "none", "state.json")
    bare = instructions([python, "-c", "pass"], env)
    print("python %s: instructions (millions; +over bare)" % ver)
    for name, code in (("bare", "pass"), ("common", "import pf_common"), ("core", "import pf_core"),
                       ("tick", TICK % missing)):
        n = bare if name == "bare" else instructions([python, "-c", code], env)
        print("  %-8s %7.2f %+6.2f   x%.3f" % (name, n / 1e6, (n - bare) / 1e6, n / bare))


def bench(python, runs, scratch, builds):
    ver = version_of(python)
    build = os.path.join(builds, "py" + ver)
    env = dict(os.environ, PYTHONPATH=build, PYTHONDONTWRITEBYTECODE="1")
    missing = os.path.join(scratch, "none", "state.json")
    present = os.path.join(scratch, "state.json")
    with open(present, "w") as f:
        json.dump({"sites": {}}, f, indent=1)
    cases = [
        ("bare", [python, "-c", "pass"]),
        ("common", [python, "-c", "import pf_common"]),
        ("core", [python, "-c", "import pf_core"]),
        ("tick", [python, "-c", TICK % missing]),
        ("tick+st", [python, "-c", TICK % present]),
    ]
    for _, cmd in cases:  # warm the page cache
        timed(cmd, env)
    walls = {name: [] for name, _ in cases}
    cpus = {name: [] for name, _ in cases}
    for _ in range(runs):
        for name, cmd in cases:
            wall, cpu = timed(cmd, env)
            walls[name].append(wall)
            cpus[name].append(cpu)
    if os.path.exists(os.path.dirname(missing)):
        raise SystemExit("the task created a folder while nothing was isolated")
    # The fastest run shows the cost on an idle machine; the median and CPU time what load adds.
    base = {k: f(v["bare"]) for k, f, v in (("med", statistics.median, walls), ("min", min, walls),
                                            ("cpu", statistics.median, cpus))}
    print("python %s (%s), %d runs each; wall median, wall fastest, CPU median (ms; +over bare):"
          % (ver, python, runs))
    for name, _ in cases:
        med, low, cpu = statistics.median(walls[name]), min(walls[name]), statistics.median(cpus[name])
        print("  %-8s %7.2f %+6.2f   %7.2f %+6.2f   %7.2f %+6.2f   x%.2f"
              % (name, med * 1e3, (med - base["med"]) * 1e3, low * 1e3, (low - base["min"]) * 1e3,
                 cpu * 1e3, (cpu - base["cpu"]) * 1e3, med / base["med"]))
    return statistics.median(walls["tick"]) - base["med"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=60)
    ap.add_argument("--python", action="append", help="interpreter to time (repeatable)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"),
                    help="build folder holding py<X.Y>/ (to compare builds made with other link options)")
    ap.add_argument("--instructions", action="store_true",
                    help="count instructions under valgrind instead of timing (for a busy machine)")
    args = ap.parse_args()
    scratch = tempfile.mkdtemp(prefix="tick-bench-")
    try:
        if args.instructions:
            for p in args.python or default_pythons():
                count(p, scratch, args.build)
            return
        excess = {p: bench(p, args.runs, scratch, args.build) for p in (args.python or default_pythons())}
    finally:
        shutil.rmtree(scratch)
    worst = max(excess.values())
    print("tick over bare: worst %+.2f ms (goal: within 20 ms) -> %s"
          % (worst * 1e3, "met" if worst <= 0.020 else "NOT met"))


if __name__ == "__main__":
    main()
