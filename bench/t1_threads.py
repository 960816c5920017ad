#!/usr/bin/env python3
"""Wall time against CPU time of commands meant to use one core, with the threads that did the work.

usage: t1_threads.py RUNS NAME=CMD [NAME=CMD...]

Runs the commands in turn (one warm-up round, then RUNS rounds) and samples every thread of each
run from /proc every 20 ms. Prints one line per command: the median wall time, the median CPU
time (user + system of the process and its children), their ratio, the threads seen, and the
threads that were busy: those that used more than 2% of the run's CPU time, with their share and
their voluntary context switches (a thread that sleeps and wakes per window shows thousands).
A command that fails ends the benchmark with its status.
"""
import os
import shlex
import statistics
import subprocess
import sys
import time


def sample(pid, seen):
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                status = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        ticks = int(fields[11]) + int(fields[12])
        vol = int(status.split("\nvoluntary_ctxt_switches:")[1].split()[0])
        seen[tid] = (ticks, vol)


def run(cmd):
    seen = {}
    before = os.times()
    t0 = time.perf_counter()
    p = subprocess.Popen(shlex.split(cmd), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    while p.poll() is None:
        sample(p.pid, seen)
        time.sleep(0.02)
    wall = time.perf_counter() - t0
    after = os.times()
    err = p.stderr.read()
    if p.returncode != 0:
        sys.stderr.write(err.decode(errors="replace"))
        sys.exit(f"failed with status {p.returncode}: {cmd}")
    cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    return wall, cpu, seen


def describe(seen, cpu):
    hz = os.sysconf("SC_CLK_TCK")
    busy = []
    for ticks, vol in sorted(seen.values(), reverse=True):
        share = ticks / hz / cpu if cpu > 0 else 0
        if share > 0.02:
            busy.append(f"{share * 100:.0f}%/{vol}sw")
    return len(seen), busy


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    runs = int(sys.argv[1])
    named = [a.split("=", 1) for a in sys.argv[2:]]
    for _, c in named:
        run(c)
    res = [[] for _ in named]
    for _ in range(runs):
        for i, (_, c) in enumerate(named):
            res[i].append(run(c))
    print("command\twall_s\tcpu_s\twall/cpu\tthreads\tbusy threads (share of CPU/voluntary switches)")
    for (name, _), rs in zip(named, res):
        wall = statistics.median(r[0] for r in rs)
        cpu = statistics.median(r[1] for r in rs)
        ratio = statistics.median(r[0] / r[1] for r in rs if r[1] > 0)
        n, busy = describe(rs[-1][2], rs[-1][1])
        print(f"{name}\t{wall:.2f}\t{cpu:.2f}\t{ratio:.2f}\t{n}\t{' '.join(busy)}")


if __name__ == "__main__":
    main()
