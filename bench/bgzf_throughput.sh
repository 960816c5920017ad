#!/usr/bin/env bash
# BGZF throughput against bgzip: compression (level 6) and decompression at 1, 2, 4 and 8 threads
# on about 1 GB of uncompressed BAM data, printed as speed ratios (>1: we are faster).
#
# usage: bench/bgzf_throughput.sh [DATADIR] [SIZE_MB]
#   DATADIR holds sample1.bam from ../shared/bench/make-dataset.sh (made there when missing).
#   SIZE_MB is the size of the uncompressed input (default 1024): the BAM's records repeated.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-data}
size_mb=${2:-1024}
[ -f "$data/sample1.bam" ] || "$here/../shared/bench/make-dataset.sh" "$data"
work=$(mktemp -d "${TMPDIR:-/tmp}/bgzf-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Uncompressed BAM bytes, repeated up to the wanted size.
bgzip -dc "$data/sample1.bam" > "$work/one.raw"
target=$((size_mb * 1024 * 1024))
: > "$work/input.raw"
while [ "$(stat -c %s "$work/input.raw")" -lt "$target" ]; do cat "$work/one.raw" >> "$work/input.raw"; done
truncate -s "$target" "$work/input.raw"
rm "$work/one.raw"

# A build of its own, so that the usual release build keeps its settings.
bdir="$here/build/bench"
[ -f "$bdir/build.ninja" ] || cmake -S "$here" -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DMORVATEL_BENCH=ON -DMORVATEL_TESTS=OFF >&2
cmake --build "$bdir" -j "${MORVATEL_JOBS:-$(nproc)}" --target bench_bgzf >&2

BGZF_BENCH_INPUT="$work/input.raw" BGZF_BENCH_DIR="$work" \
  "$bdir/bench/bench_bgzf" --benchmark_format=json --benchmark_report_aggregates_only=true \
  > "$work/result.json"

python3 - "$work/result.json" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))
med = {}
for b in res["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["run_name"]  # BM_Compress/threads:4/bgzip:0/...
    parts = dict(p.split(":") for p in name.split("/")[1:] if ":" in p)
    med[(name.split("/")[0], int(parts["threads"]), int(parts["bgzip"]))] = b["real_time"]
print(f"{'case':<14}{'threads':>8}{'ours ms':>10}{'bgzip ms':>10}{'ratio':>8}")
for case in ("BM_Compress", "BM_Decompress"):
    for t in (1, 2, 4, 8):
        ours, ref = med.get((case, t, 0)), med.get((case, t, 1))
        if ours and ref:
            print(f"{case[3:]:<14}{t:>8}{ours:>10.0f}{ref:>10.0f}{ref / ours:>8.2f}")
PY
