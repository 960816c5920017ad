#!/usr/bin/env bash
# CNV read counting and panel-of-normals creation against the peers, on the copy-number set of
# tests/data/cnv/make-cnv-set.sh (six 10x normals, made there when missing):
#   - coverage mode (--create_coverage) at -t 1 and -t THREADS against `mosdepth --by t.bed` and
#     `cnvkit coverage` (one sample, the same threads where the peer takes threads);
#   - panel creation (--create_pon from the six normals) against `cnvkit reference` on cnvkit's
#     own coverage files of the same normals;
#   - wall time and peak memory of each (/usr/bin/time -v), and our time over theirs.
# The machine may be shared: the figures are rough.
#
# usage: bench/cnv.sh [CNVDIR] [THREADS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-cnv}
threads=${2:-8}
[ -f "$data/tumour.bam.bai" ] || "$here/tests/data/cnv/make-cnv-set.sh" "$data" --threads "$threads"
for t in mosdepth cnvkit; do command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 1; }; done
work=$(mktemp -d "${TMPDIR:-/tmp}/cnv-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver
ref=$data/ref.fa

# measure LABEL command...: prints "LABEL wall_s peak_MB" and keeps the wall time in $wall.
measure() {
  local label=$1; shift
  /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt" 2>&1 || { cat "$work/out.txt" >&2; exit 1; }
  wall=$(awk -F': ' '/Elapsed/ { n = split($2, a, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + a[i]; print s }' "$work/time.txt")
  local mem; mem=$(awk -F': ' '/Maximum resident/ { printf "%.0f", $2 / 1024 }' "$work/time.txt")
  printf "%-40s %8.2f s %7s MB\n" "$label" "$wall" "$mem"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "  ours / theirs: %.2f\n", a / b }'; }

echo "== coverage of one sample (n1.bam), $(wc -l < "$data/t.bed") targets"
for t in 1 "$threads"; do
  measure "driver CNV --create_coverage -t $t" "$driver" -t "$t" -r "$ref" -i "$data/n1.bam" --algo CNV \
    --target "$data/t.bed" --create_coverage "$work/cov$t.tsv"; ours=$wall
  measure "mosdepth --by t.bed -t $t" mosdepth -n -t "$t" --by "$data/t.bed" "$work/md$t" "$data/n1.bam"; ratio "$ours" "$wall"
  measure "cnvkit coverage -p $t" cnvkit coverage -p "$t" "$data/n1.bam" "$data/t.bed" -o "$work/n1.targetcoverage.cnn"
  ratio "$ours" "$wall"
done
cmp -s "$work/cov1.tsv" "$work/cov$threads.tsv" && echo "same bytes at -t 1 and -t $threads" || echo "COVERAGE DIFFERS by threads"

echo "== panel of normals from six normals"
ins=(); for i in 1 2 3 4 5 6; do ins+=(-i "$data/n$i.bam"); done
for t in 1 "$threads"; do
  measure "driver CNV --create_pon -t $t" "$driver" -t "$t" -r "$ref" "${ins[@]}" --algo CNV --target "$data/t.bed" \
    --create_pon "$work/pon$t.h5"; ours=$wall
  # cnvkit: coverage of every normal, then the reference; both timed together.
  cat > "$work/cnvkit_ref.sh" <<SH
set -e
for i in 1 2 3 4 5 6; do cnvkit coverage -p $t "$data/n\$i.bam" "$data/t.bed" -o "$work/n\$i.targetcoverage.cnn" >/dev/null 2>&1; done
cnvkit reference "$work"/n?.targetcoverage.cnn -f "$ref" -o "$work/ref$t.cnn" >/dev/null 2>&1
SH
  measure "cnvkit coverage x6 + reference -p $t" bash "$work/cnvkit_ref.sh"; ratio "$ours" "$wall"
done
cmp -s "$work/pon1.h5" "$work/pon$threads.h5" && echo "same panel bytes at -t 1 and -t $threads" || echo "PANEL DIFFERS by threads"
