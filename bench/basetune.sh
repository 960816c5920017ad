#!/usr/bin/env bash
# Base quality recalibration speed. No recalibration tool is packaged in Debian, so the yardstick
# is our own Copylane pass over the same reads:
#   - Basetune reads per second at 1, 2, 4 and 8 threads, the speed-up over 1 thread, and its
#     time as a multiple of a Copylane pass at the same thread count;
#   - the cost of applying the table: Copylane with -q against plain Copylane at 8 threads
#     (target: at most +20%).
# All timings with hyperfine (median of RUNS runs).
#
# usage: bench/basetune.sh [DATADIR] [RUNS]
#   DATADIR from ../shared/bench/make-dataset.sh (made there when missing); RUNS defaults to 3.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-data}
runs=${2:-3}
[ -f "$data/ref.fa" ] || "$here/../shared/bench/make-dataset.sh" "$data"
for t in samtools hyperfine python3; do
  command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/basetune-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver
ref=$data/ref.fa
bam=$(ls "$data"/*.bam | head -1)
truth=$data/truth.vcf.gz
reads=$(samtools view -c -F 0x904 "$bam")
echo "input: $bam, $reads mapped primary reads"

median() {  # hyperfine JSON -> median seconds
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$1"
}
timeit() {  # name command...
  local name=$1; shift
  hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/$name.json" "$*" >/dev/null 2>&1
  median "$work/$name.json"
}

"$driver" -t 8 -r "$ref" -i "$bam" --algo Basetune -k "$truth" "$work/recal.table" 2>/dev/null
printf '%-8s %12s %10s %12s %14s\n' threads "reads/s" speed-up "Copylane s" "x Copylane"
base=""
for t in 1 2 4 8; do
  bt=$(timeit "bt$t" "$driver" -t $t -r "$ref" -i "$bam" --algo Basetune -k "$truth" "$work/t.table")
  cl=$(timeit "cl$t" "$driver" -t $t -r "$ref" -i "$bam" --algo Copylane "$work/c.bam")
  [ -n "$base" ] || base=$bt
  awk -v t=$t -v r=$reads -v bt=$bt -v cl=$cl -v b=$base \
    'BEGIN { printf "%-8d %12.0f %10.2f %12.2f %14.2f\n", t, r / bt, b / bt, cl, bt / cl }'
done
plain=$(timeit plain "$driver" -t 8 -r "$ref" -i "$bam" --algo Copylane "$work/c.bam")
applied=$(timeit applied "$driver" -t 8 -r "$ref" -i "$bam" -q "$work/recal.table" --algo Copylane "$work/q.bam")
awk -v p=$plain -v a=$applied 'BEGIN { d = (a / p - 1) * 100;
  printf "Copylane at 8 threads: %.2f s plain, %.2f s with -q: %+.1f%% (target: at most +20%%) %s\n",
         p, a, d, d <= 20 ? "MET" : "NOT MET" }'
