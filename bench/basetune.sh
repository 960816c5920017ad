#!/usr/bin/env bash
# Base quality recalibration speed. No recalibration tool is packaged in Debian, so the yardstick
# is our own Copylane pass over the same reads:
#   - Basetune reads per second at 1, 2, 4 and 8 threads, the speed-up over 1 thread, and its
#     time as a multiple of a Copylane pass at the same thread count;
#   - the cost of applying the table: Copylane with -q against plain Copylane at 8 threads
#     (target: at most +20%), timed in turn with bench/interleave.py.
# The Basetune timings with hyperfine (median of RUNS runs).
#
# usage: bench/basetune.sh [DATADIR] [RUNS]
#   DATADIR from ../shared/bench/make-dataset.sh (made there when missing); RUNS defaults to 3.
#   BENCH_THREADS="8" limits the thread counts of the Basetune table (default "1 2 4 8").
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
for t in ${BENCH_THREADS:-1 2 4 8}; do
  bt=$(timeit "bt$t" "$driver" -t $t -r "$ref" -i "$bam" --algo Basetune -k "$truth" "$work/t.table")
  cl=$(timeit "cl$t" "$driver" -t $t -r "$ref" -i "$bam" --algo Copylane "$work/c.bam")
  [ -n "$base" ] || base=$bt
  awk -v t=$t -v r=$reads -v bt=$bt -v cl=$cl -v b=$base \
    'BEGIN { printf "%-8d %12.0f %10.2f %12.2f %14.2f\n", t, r / bt, b / bt, cl, bt / cl }'
done
# The apply cost, timed in turn (bench/interleave.py) so that load drifts hit all alike: plain
# Copylane; with -q (which writes BI/BD); with the table but indel=false (no BI/BD); and plain
# Copylane of the -q output itself (the same records, no table): the cost of carrying the two
# extra tags of every read, which no speed-up of the apply path can remove.
"$driver" -t 8 -r "$ref" -i "$bam" -q "$work/recal.table" --algo Copylane "$work/applied.bam" 2>/dev/null
samtools index "$work/applied.bam"
read -r plain _ applied _ noindel _ carried _ < <(python3 "$here/bench/interleave.py" "$runs" \
  "$driver -t 8 -r $ref -i $bam --algo Copylane $work/c.bam" \
  "$driver -t 8 -r $ref -i $bam -q $work/recal.table --algo Copylane $work/q.bam" \
  "$driver -t 8 -r $ref -i $bam --read_filter BasetuneFilter,table=$work/recal.table,indel=false --algo Copylane $work/n.bam" \
  "$driver -t 8 -r $ref -i $work/applied.bam --algo Copylane $work/a.bam" |
  tr '\n' ' '; echo)
awk -v p=$plain -v a=$applied -v n=$noindel -v c=$carried 'BEGIN { d = (a / p - 1) * 100;
  printf "Copylane at 8 threads: %.2f s plain, %.2f s with -q: %+.1f%% (target: at most +20%%) %s\n",
         p, a, d, d <= 20 ? "MET" : "NOT MET";
  printf "  with the table but indel=false (no BI/BD tags written): %.2f s, %+.1f%%\n", n, (n / p - 1) * 100;
  printf "  plain Copylane of the -q output (same records, no table): %.2f s, %+.1f%%\n", c, (c / p - 1) * 100 }'
