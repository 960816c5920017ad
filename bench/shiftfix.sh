#!/usr/bin/env bash
# Indel realignment: `driver --algo Shiftfix` (with the truth VCF as known sites) against a
# `Copylane` pass over the same input, at 1, 2, 4 and 8 threads. No packaged tool does the same
# job, so the figure is the wall time as a multiple of the plain copy (target: within 3x), with
# the peak resident memory of one run of each.
#
# usage: bench/shiftfix.sh [DATADIR]
#   DATADIR holds sample1.bam, ref.fa and truth.vcf.gz from ../shared/bench/make-dataset.sh (made
#   there when missing; /work/data/ds is used when it exists and no DATADIR is given). An indel-rich
#   set: make-dataset.sh DIR --indel-frac 0.35 --indel-ext 0.6.
set -euo pipefail
bench_name=shiftfix
# shellcheck source=bench/dataset_common.sh
source "$(dirname "$0")/dataset_common.sh"
known=$data/truth.vcf.gz

peak() {
  /usr/bin/time -o "$work/time.txt" -f '%M' bash -c "$1" >/dev/null 2>&1
  echo $(($(tail -1 "$work/time.txt") / 1024))
}

# The output must hold every input read and be readable.
"$driver" -t 8 -r "$ref" -i "$bam" --algo Shiftfix -k "$known" "$work/check.bam" 2>/dev/null
samtools quickcheck "$work/check.bam"
cmp <(samtools view "$bam" | cut -f1,2 | sort | md5sum) <(samtools view "$work/check.bam" | cut -f1,2 | sort | md5sum) \
  >/dev/null || { echo "Shiftfix output does not hold the input reads" >&2; exit 1; }
echo "realigned reads: $(samtools view "$work/check.bam" | grep -c 'OC:Z:')" >&2
rm -f "$work"/check.bam*

printf "threads\tshiftfix_s\tcopylane_s\tmultiple\tshiftfix_MiB\tcopylane_MiB\n"
for t in 1 2 4 8; do
  s="$driver -t $t -r $ref -i $bam --algo Shiftfix -k $known $work/s.bam 2>/dev/null"
  c="$driver -t $t -r $ref -i $bam --algo Copylane $work/c.bam 2>/dev/null"
  hyperfine --warmup 1 --runs "${RUNS:-3}" --export-json "$work/r$t.json" "$s" "$c" >&2
  sm=$(mean "$work/r$t.json" 0); cm=$(mean "$work/r$t.json" 1)
  printf "%s\t%.3f\t%.3f\t%.2f\t%s\t%s\n" "$t" "$sm" "$cm" "$(python3 -c "print($sm/$cm)")" "$(peak "$s")" "$(peak "$c")"
done
