#!/usr/bin/env bash
# Riftjoin on a large set of single breakends: SVs planted by SURVIVOR in the data set's reference,
# two breakends per junction, plus decoys (tests/algo/sv/make_breakends.py). Prints wall time and peak
# memory at -t 1 and -t THREADS and their ratio, checks that both runs give the same bytes, and
# times a 2,000-breakend subset against the brute-force pairer of the tests (every pair, every
# diagonal, in Python): no independent tool pairs breakends by their sequences.
#
# usage: bench/riftjoin.sh [DATADIR] [JUNCTIONS] [THREADS]
#   DATADIR from ../shared/bench/make-dataset.sh (made there when missing); JUNCTIONS 9000 between
#   random points beside SURVIVOR's (about 20,000 breakends with the decoys); THREADS 8. The figures
#   are rough on a shared machine.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-data}
junctions=${2:-9000}
threads=${3:-8}
[ -f "$data/ref.fa" ] || "$here/../shared/bench/make-dataset.sh" "$data"
for t in bcftools tabix bgzip SURVIVOR python3 /usr/bin/time; do
  command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/riftjoin-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver
py=$(test -x /usr/bin/python3 && echo /usr/bin/python3 || echo python3)

"$py" "$here/tests/algo/sv/make_breakends.py" "$data/ref.fa" "$work/set" --contigs 64 --scale 20 --short \
  --extra-junctions "$junctions"
in=$work/set/in.vcf.gz
n=$(zcat "$in" | grep -v '^#' | awk -F'\t' '$5 ~ /^\.|\.$/' | wc -l)
echo "breakend records: $n, planted pairs: $(wc -l < "$work/set/planted.tsv")"

run() {  # threads input output -> "seconds peakKiB"
  /usr/bin/time -f "%e %M" -o "$work/time" "$driver" -t "$1" -r "$data/ref.fa" --algo Riftjoin -v "$2" "$3" \
    2>"$work/log" || { cat "$work/log" >&2; exit 1; }
  cat "$work/time"
}
read -r w1 m1 < <(run 1 "$in" "$work/t1.vcf.gz")
read -r w8 m8 < <(run "$threads" "$in" "$work/t8.vcf.gz")
echo "-t 1: ${w1} s, peak ${m1} KiB"
echo "-t $threads: ${w8} s, peak ${m8} KiB"
echo "speed-up 1 -> $threads threads: $(awk -v a="$w1" -v b="$w8" 'BEGIN{printf "%.2f", a / (b > 0 ? b : 0.01)}')x"
if cmp -s "$work/t1.vcf.gz" "$work/t8.vcf.gz"; then echo "same bytes at -t 1 and -t $threads"
else echo "OUTPUT DIFFERS between -t 1 and -t $threads"; fi
echo "solved records: $(zcat "$work/t8.vcf.gz" | grep -c 'BNDOVL=' || true)"

# The subset: the first 2,000 breakend records.
zcat "$in" | awk -F'\t' '/^#/ { print; next } ($5 ~ /^\.|\.$/) && c < 2000 { c++; print }' | bgzip > "$work/sub.vcf.gz"
tabix -p vcf "$work/sub.vcf.gz"
read -r ws ms < <(run 1 "$work/sub.vcf.gz" "$work/sub.out.vcf.gz")
start=$(date +%s.%N)
"$py" "$here/tests/algo/sv/check_riftjoin.py" --pairs-only "$work/sub.vcf.gz" > "$work/brute.txt"
end=$(date +%s.%N)
wb=$(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.2f", b - a}')
echo "2,000-breakend subset: Riftjoin -t 1 ${ws} s, brute force ${wb} s, ratio $(awk -v a="$wb" -v b="$ws" 'BEGIN{printf "%.1f", a / (b > 0 ? b : 0.01)}')x"
