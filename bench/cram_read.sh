#!/usr/bin/env bash
# Reading a CRAM: a full pass through the read source (_ReadStat) against a full decode by samtools,
# `samtools view -c`, which in samtools 1.16 decodes every field of every record (bases, qualities,
# names, tags, MD/NM) just as the driver builds every record whole. Both read samtools' default CRAM
# of the data set with the same reference file and must count the same records, at every thread
# count, or the benchmark stops.
#
# Equal work, equal machine: at T threads every command is pinned to the same T cores (taskset), the
# driver with -t T, samtools with -@ T (its decoding threads; -@ 0 at T = 1, one thread). Rounds are
# interleaved (driver, samtools, samtools as shipped, driver, ...) after one warm-up round, so that
# the drift of a shared machine falls on all of them alike. Per command: median wall time, median
# CPU time (user + system), and peak resident memory (largest of the rounds); ratios driver /
# samtools (<1: we are faster) of wall and of CPU time.
#
# Heap padding: the driver pads its heap (mallopt M_TOP_PAD, 16 MiB). samtools with glibc's defaults
# hands memory back to the system after nearly every container and faults it in again for the
# next, which costs it several times its decoding time on this kind of machine. The "samtools"
# columns therefore give samtools the same padding (GLIBC_TUNABLES=glibc.malloc.top_pad=16777216),
# the fair peer; the "shipped" columns are samtools with glibc's defaults, for reference only.
#
# usage: bench/cram_read.sh [DATADIR]
#   DATADIR holds sample1.bam and ref.fa from ../shared/bench/make-dataset.sh (made there when
#   missing; /work/data/ds is used when it exists and no DATADIR is given). CRAM_READ_RUNS rounds
#   (default 5), CRAM_READ_THREADS the thread counts (default "1 4 8"), CRAM_READ_CPUS the cores
#   to pin to, in order of use (default: those this script may run on; T threads take the first T).
#   CRAM_READ_BASE names a second driver binary (say, a build of the commit before a change), run
#   in the same interleaved rounds: its columns close each line, and ratio_base is driver / it.
set -euo pipefail
bench_name=cramread
# shellcheck source=bench/dataset_common.sh
source "$(dirname "$0")/dataset_common.sh"
runs=${CRAM_READ_RUNS:-5}
cram=$work/sample1.cram
samtools view -C -T "$ref" -o "$cram" "$bam"
samtools index "$cram"
cpus=${CRAM_READ_CPUS:-$(/usr/bin/python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))')}
read -r -a cpu_list <<< "$cpus"

echo "# $(samtools --version | head -1); $(nproc) cores; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "threads\tcores\tdriver_s\tdriver_cpu_s\tsamtools_s\tsamtools_cpu_s\tratio_wall\tratio_cpu"
printf "\tshipped_s\tshipped_cpu_s\tratio_wall_shipped\tdriver_kb\tsamtools_kb\tshipped_kb"
base=${CRAM_READ_BASE:-}
[ -z "$base" ] || printf "\tbase_s\tbase_cpu_s\tratio_base_wall\tratio_base_cpu"
printf "\n"
for t in ${CRAM_READ_THREADS:-1 4 8}; do
  if [ "$t" -gt "${#cpu_list[@]}" ]; then
    echo "skipping $t threads: only ${#cpu_list[@]} cores to pin to" >&2
    continue
  fi
  cores=$(IFS=,; echo "${cpu_list[*]:0:$t}")
  pin="taskset -c $cores"
  # Same records on both sides: our per-contig counts add up to samtools' count.
  $pin "$driver" -t "$t" -r "$ref" -i "$cram" --algo _ReadStat "$work/check.tsv" 2>/dev/null
  ours=$(awk -F'\t' '{n += $2} END {print n}' "$work/check.tsv")
  theirs=$($pin samtools view -c -@ "$t" -T "$ref" "$cram")
  [ "$ours" = "$theirs" ] || { echo "driver read $ours records, samtools $theirs at $t threads" >&2; exit 1; }
  # samtools -@ N adds N decoding threads to its main thread, which then only counts: -@ 0 is one.
  at=$((t > 1 ? t : 0))
  /usr/bin/python3 - "$runs" "$t" "$cores" \
    "$pin $driver -t $t -r $ref -i $cram --algo _ReadStat $work/o.tsv" \
    "$pin env GLIBC_TUNABLES=glibc.malloc.top_pad=16777216 samtools view -c -@ $at -T $ref $cram" \
    "$pin samtools view -c -@ $at -T $ref $cram" \
    ${base:+"$pin $base -t $t -r $ref -i $cram --algo _ReadStat $work/b.tsv"} <<'PY'
import os, shlex, statistics, subprocess, sys, time

runs, threads, cores, cmds = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]

def run(cmd):
    t0 = time.perf_counter()
    p = subprocess.Popen(shlex.split(cmd), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = p.stderr.read()
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    if status != 0:
        sys.stderr.write(err.decode(errors="replace"))
        sys.exit(f"failed with status {status}: {cmd}")
    return wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss

for c in cmds:
    run(c)
res = [[] for _ in cmds]
for _ in range(runs):
    for i, c in enumerate(cmds):
        res[i].append(run(c))
wall = [statistics.median(r[0] for r in x) for x in res]
cpu = [statistics.median(r[1] for r in x) for x in res]
peak = [max(r[2] for r in x) for x in res]
line = (f"{threads}\t{cores}\t{wall[0]:.3f}\t{cpu[0]:.3f}\t{wall[1]:.3f}\t{cpu[1]:.3f}\t{wall[0] / wall[1]:.2f}"
        f"\t{cpu[0] / cpu[1]:.2f}\t{wall[2]:.3f}\t{cpu[2]:.3f}\t{wall[0] / wall[2]:.2f}\t{peak[0]}\t{peak[1]}\t{peak[2]}")
if len(cmds) > 3:
    line += f"\t{wall[3]:.3f}\t{cpu[3]:.3f}\t{wall[0] / wall[3]:.2f}\t{cpu[0] / cpu[3]:.2f}"
print(line)
PY
done
