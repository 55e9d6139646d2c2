#!/usr/bin/env python3
"""Time what a lock-down costs per call on tiny websites, inside a reconcile pass and outside one.

Run by hand, as root, with the modules built (build/py<X.Y>):

    python3.12 bench/lockdown_call_bench.py [--sites 300] [--entries 13] [--passes 5]

It starts itself again in the tests' private namespaces, as bench/reconcile_bench.py does, and
sets the websites up the same way (its set_up). Nothing changed since the last pass, so each call
is the fixed cost plus a walk of --entries entries that changes nothing. Printed: per-call time of
K.lock_down inside the pass (median of --passes passes, [min-max]), and of the same call made
directly, outside any pass, on the same websites; wall time and the process's CPU time (all its
threads), the steadier figure on a loaded machine.
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import reconcile_bench as R  # noqa: E402


class Clocked(R.Timed):
    """Timed that also adds up the process's CPU time (all its threads) spent in the calls."""

    def __init__(self, module, attr):
        super().__init__(module, attr)
        self.cpu = 0.0

    def __call__(self, *args, **kwargs):
        c = time.process_time()
        try:
            return super().__call__(*args, **kwargs)
        finally:
            self.cpu += time.process_time() - c

    def reset(self):
        super().reset()
        self.cpu = 0.0


def spread_ms(values):
    return "%.3f ms [%.3f-%.3f]" % tuple(v * 1000 for v in (statistics.median(values), min(values), max(values)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--sites", type=int, default=300)
    ap.add_argument("--entries", type=int, default=13)
    ap.add_argument("--passes", type=int, default=5)
    args = ap.parse_args()
    R.in_private_namespace()

    import pf_common as C
    import pf_core as K

    R.install(C)
    timer = Clocked(K, "lock_down")
    st = R.set_up(C, K, "/www/wwwroot", args.sites, args.entries)
    try:
        K.reconcile(st, lambda line: None)  # every stamp renewed once, as after a first minute
        inside, outside, inside_cpu, outside_cpu = [], [], [], []
        for _ in range(args.passes):
            timer.reset()
            lines = []
            K.reconcile(st, lines.append)
            if lines:
                raise SystemExit("the pass logged: %r" % lines[:5])
            inside.append(timer.seconds / timer.calls)
            inside_cpu.append(timer.cpu / timer.calls)
            t, c = time.perf_counter(), time.process_time()
            for sid, rec in st["sites"].items():
                timer.real(rec["path"], rec["user"], newer=K.stamp_path(sid))
            outside.append((time.perf_counter() - t) / len(st["sites"]))
            outside_cpu.append((time.process_time() - c) / len(st["sites"]))
        print("%d cores, %d websites of %d entries, %d passes" % (
            len(os.sched_getaffinity(0)), args.sites, args.entries, args.passes))
        print("  lock-down per call inside a pass:  " + spread_ms(inside) + ", CPU " + spread_ms(inside_cpu))
        print("  lock-down per call outside a pass: " + spread_ms(outside) + ", CPU " + spread_ms(outside_cpu))
    finally:
        R.tear_down(C, K, st)


if __name__ == "__main__":
    main()
