#!/usr/bin/env python3
"""Time pf_common.run(["true"]) against subprocess.run(["true"], capture_output=True).

Run by hand with the modules built (build/py<X.Y>). For every interpreter given (by default the
two the build uses) and for a parent holding no extra memory and one holding --memory-mb of
touched memory, a fresh interpreter times both sides in pairs: one batch of --calls calls of each,
the two sides taking turns call by call. It prints the median, min and max per call of each side
and of the ratio run / subprocess.run over --pairs pairs.

    python3.12 bench/run_bench.py
    python3.12 bench/run_bench.py --python /path/python3.7 --pairs 9 --memory-mb 1024
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def default_pythons():
    """The interpreters the build was configured for: PF_PYTHONS in the CMake cache or, left empty
    there, the choice of scripts/pythons.sh, as CMake makes it."""
    with open(os.path.join(ROOT, "build", "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("PF_PYTHONS:"):
                named = [p for p in line.split("=", 1)[1].strip().split(";") if p]
                if named:
                    return named
    chosen = subprocess.run(["sh", os.path.join(ROOT, "scripts", "pythons.sh")], stdout=subprocess.PIPE,
                            check=True).stdout.decode().splitlines()
    return chosen or sys.exit("no interpreter found; pass --python")


def hold_memory(mb):
    """A bytearray of `mb` MB with every page written, so the pages are really mapped."""
    block = bytearray(mb << 20)
    for i in range(0, len(block), 4096):
        block[i] = 1
    return block


def worker(calls, pairs, memory_mb):
    sys.path.insert(0, os.path.join(ROOT, "build", "py%d.%d" % sys.version_info[:2]))
    import pf_common as C

    held = hold_memory(memory_mb) if memory_mb else None  # noqa: F841 (kept alive while timing)
    sides = {
        "run": lambda: C.run(["true"]),
        "subprocess": lambda: subprocess.run(["true"], capture_output=True),
    }
    for call in sides.values():  # warm up: imports, PATH lookups, page cache
        for _ in range(20):
            call()
    # The two sides take turns call by call, so a change in the machine's load hits both alike.
    clock = time.perf_counter
    names = list(sides)
    times = {name: [] for name in names}
    for pair in range(pairs):
        spent = dict.fromkeys(names, 0.0)
        for i in range(calls):
            for name in (names if (i + pair) % 2 == 0 else names[::-1]):
                t = clock()
                sides[name]()
                spent[name] += clock() - t
        for name in names:
            times[name].append(spent[name] / calls)
    rss = [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmRSS")][0] / 1024
    json.dump({"times": times, "rss": rss}, sys.stdout)


def spread(values, scale=1.0, fmt="%.2f"):
    values = [v * scale for v in values]
    return (fmt + " [" + fmt + "-" + fmt + "]") % (statistics.median(values), min(values), max(values))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--python", action="append", help="interpreter to measure (repeatable)")
    ap.add_argument("--calls", type=int, default=200, help="calls per side in one batch")
    ap.add_argument("--pairs", type=int, default=7, help="paired batches (median, min, max)")
    ap.add_argument("--memory-mb", type=int, default=1024, help="memory the parent holds in the second case")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--hold", type=int, default=0, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        return worker(args.calls, args.pairs, args.hold)

    print("per call: median [min-max] over %d pairs of %d calls; ratio = run / subprocess.run"
          % (args.pairs, args.calls))
    print("%-14s %-10s %-26s %-26s %s" % ("python", "parent", "run (ms)", "subprocess.run (ms)", "ratio"))
    for py in args.python or default_pythons():
        for hold in (0, args.memory_mb):
            out = subprocess.run([py, os.path.abspath(__file__), "--worker", "--calls", str(args.calls),
                                  "--pairs", str(args.pairs), "--hold", str(hold)],
                                 stdout=subprocess.PIPE, check=True).stdout
            res = json.loads(out.decode())
            ours, theirs = res["times"]["run"], res["times"]["subprocess"]
            ratios = [a / b for a, b in zip(ours, theirs)]
            ver = subprocess.run([py, "-c", "import sys; print('%d.%d.%d' % sys.version_info[:3])"],
                                 stdout=subprocess.PIPE).stdout.decode().strip()
            print("%-14s %-10s %-26s %-26s %s" % (ver, "%.0f MB" % res["rss"], spread(ours, 1000, "%.3f"),
                                                  spread(theirs, 1000, "%.3f"), spread(ratios)))


if __name__ == "__main__":
    main()
