#!/usr/bin/env python3
"""Times commands in turn rather than one after the other.

usage: interleave.py RUNS CMD [CMD...]

Every command runs once to warm up, then RUNS rounds run each command once, in the given order.
On a shared machine the load drifts within seconds; runs taken in turn see the same drift, so the
ratios between commands hold better than those of back-to-back series. Prints, per command in
the given order, a line "median_seconds<TAB>min_seconds" of wall-clock time. A command that
fails ends the benchmark with its status.
"""
import shlex
import statistics
import subprocess
import sys
import time


def run(cmd):
    t0 = time.perf_counter()
    r = subprocess.run(shlex.split(cmd), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    t1 = time.perf_counter()
    if r.returncode != 0:
        sys.stderr.write(r.stderr.decode(errors="replace"))
        sys.exit(f"failed with status {r.returncode}: {cmd}")
    return t1 - t0


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    runs = int(sys.argv[1])
    cmds = sys.argv[2:]
    for c in cmds:
        run(c)
    times = [[] for _ in cmds]
    for _ in range(runs):
        for i, c in enumerate(cmds):
            times[i].append(run(c))
    for t in times:
        print(f"{statistics.median(t):.4f}\t{min(t):.4f}")


if __name__ == "__main__":
    main()
