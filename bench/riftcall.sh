#!/usr/bin/env bash
# Riftcall's pass over a tumour/normal pair of the structural-variant data set
# (bench/make-sv-dataset.sh, 30x by default): wall time and peak memory at -t 1 and -t THREADS,
# against the decode alone, `samtools view -@ T -c` over the same two BAMs at the same thread
# counts (the pass is bound by reading the BAMs; target: at most 1.5x). Also checks that both runs
# give the same bytes. The figures are rough on a shared machine.
#
# usage: bench/riftcall.sh [SVDATADIR] [THREADS]
#   SVDATADIR from bench/make-sv-dataset.sh (made there when missing); THREADS 8.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-sv-data}
threads=${2:-8}
[ -f "$data/CONTROL.bam.bai" ] || "$here/bench/make-sv-dataset.sh" "$data"
for t in samtools /usr/bin/time; do
  command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/riftcall-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver

timed() {  # command... -> "seconds peakKiB"
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/out" 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
  cat "$work/time"
}
riftcall() {  # threads tag
  timed "$driver" -t "$1" -r "$data/ref.fa" -i "$data/TUMOR.bam" -i "$data/NORMAL.bam" --algo Riftcall \
    --tumor_sample TUMOR --normal_sample NORMAL --data_tmp_output "$work/$2.data.vcf.gz" \
    --mate_tmp_output "$work/$2.mate.vcf.gz" "$work/sv"
}
decode() {  # threads: both BAMs, one after the other, as one timing
  timed sh -c "samtools view -@ $1 -c '$data/TUMOR.bam' && samtools view -@ $1 -c '$data/NORMAL.bam'"
}
echo "TUMOR $(samtools idxstats "$data/TUMOR.bam" | awk '{s+=$3} END{print s}') mapped reads," \
     "NORMAL $(samtools idxstats "$data/NORMAL.bam" | awk '{s+=$3} END{print s}')"
for t in 1 "$threads"; do
  read -r wr mr < <(riftcall "$t" "t$t")
  read -r ws ms < <(decode "$t")
  echo "-t $t: Riftcall ${wr} s, peak ${mr} KiB; samtools view -c ${ws} s;" \
       "ratio $(awk -v a="$wr" -v b="$ws" 'BEGIN{printf "%.2f", a / (b > 0 ? b : 0.01)}')x (target <= 1.5x)"
done
for f in data mate; do
  if cmp -s "$work/t1.$f.vcf.gz" "$work/t$threads.$f.vcf.gz"; then echo "$f output: same bytes at -t 1 and -t $threads"
  else echo "$f output: DIFFERS between -t 1 and -t $threads"; fi
  echo "$f records: $(zcat "$work/t$threads.$f.vcf.gz" | grep -vc '^#' || true)"
done
