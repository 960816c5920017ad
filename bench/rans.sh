#!/usr/bin/env bash
# rANS block coding (orders 0 and 1, quality-like bytes: 1 MiB, and 4 KiB blocks for the encoder)
# against htslib's codec library: encode and decode speed in MB/s of uncompressed bytes, each the median CPU-time figure of
# REPS repetitions run in random interleaving (ours and htscodecs see the same load), and the
# ratio ours / htscodecs (>1: we are faster).
#
# usage: bench/rans.sh [REPS]   (default 9; needs libhtscodecs2 installed)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
reps=${1:-9}
work=$(mktemp -d "${TMPDIR:-/tmp}/rans-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A build of its own, so that the usual release build keeps its settings.
bdir="$here/build/bench"
[ -f "$bdir/build.ninja" ] || cmake -S "$here" -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DMORVATEL_BENCH=ON -DMORVATEL_TESTS=OFF >&2
cmake --build "$bdir" -j "${MORVATEL_JOBS:-$(nproc)}" --target bench_rans >&2

"$bdir/bench/bench_rans" --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
  --benchmark_format=json > "$work/result.json"

python3 - "$work/result.json" <<'PY'
import json, statistics, sys
res = json.load(open(sys.argv[1]))
speed = {}
for b in res["benchmarks"]:
    if b.get("run_type") != "iteration" or "error_occurred" in b and b["error_occurred"]:
        continue
    parts = b["run_name"].split("/")
    op, who = parts[0].split("_")[1:]
    size = parts[2] if len(parts) > 2 else str(1 << 20)
    speed.setdefault((op, parts[1], size, who), []).append(b["bytes_per_second"] / 1e6)
print("op\torder\tbytes\tours_MBps\thtscodecs_MBps\tratio")
for op in ("encode", "decode"):
    for order in ("0", "1"):
        for size in ("4096", str(1 << 20)):
            if (op, order, size, "ours") not in speed:
                continue
            o = statistics.median(speed[(op, order, size, "ours")])
            h = statistics.median(speed.get((op, order, size, "htscodecs"), [0]))
            print(f"{op}\t{order}\t{size}\t{o:.0f}\t{h:.0f}\t{o / h if h else float('nan'):.2f}")
PY
