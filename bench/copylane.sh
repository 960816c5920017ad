#!/usr/bin/env bash
# BAM copy: `driver --algo Copylane` (sorted, indexed BAM written from shard parts) against
# `samtools view -b -@N` followed by `samtools index -@N`, both at compression level 6, at 1, 2, 4
# and 8 threads. Prints the mean wall times, the ratio samtools/driver (>1: we are faster) and the
# peak resident memory of one run of each (for samtools the larger of its two steps).
#
# usage: bench/copylane.sh [DATADIR]
#   DATADIR holds sample1.bam and ref.fa from ../shared/bench/make-dataset.sh (made there when
#   missing; /work/data/ds is used when it exists and no DATADIR is given).
set -euo pipefail
bench_name=copylane
# shellcheck source=bench/dataset_common.sh
source "$(dirname "$0")/dataset_common.sh"

# Peak resident set size in MiB of a command (the largest of its processes run in sequence).
peak() {
  local m=0 k
  for c in "$@"; do
    /usr/bin/time -o "$work/time.txt" -f '%M' bash -c "$c" >/dev/null 2>&1
    k=$(tail -1 "$work/time.txt")
    [ "$k" -gt "$m" ] && m=$k
  done
  echo $((m / 1024))
}

# The output must be what samtools reads back as the input, with an index that agrees.
"$driver" -t 8 -r "$ref" -i "$bam" --algo Copylane "$work/check.bam" 2>/dev/null
samtools quickcheck "$work/check.bam"
cmp <(samtools view "$bam" | sed 's/\tPG:Z:[^\t]*//' | md5sum) \
    <(samtools view "$work/check.bam" | sed 's/\tPG:Z:[^\t]*//' | md5sum) >/dev/null \
  || { echo "Copylane output differs from the input" >&2; exit 1; }
rm -f "$work"/check.bam*

printf "threads\tdriver_s\tsamtools_s\tratio\tdriver_MiB\tsamtools_MiB\n"
for t in 1 2 4 8; do
  d="$driver -t $t -r $ref -i $bam --algo Copylane --bam_compression 6 $work/d.bam 2>/dev/null"
  s1="samtools view -b --output-fmt-option level=6 -@ $t -o $work/s.bam $bam"
  s2="samtools index -@ $t $work/s.bam"
  hyperfine --warmup 1 --runs 5 --export-json "$work/r$t.json" "$d" "$s1 && $s2" >&2
  dm=$(mean "$work/r$t.json" 0); sm=$(mean "$work/r$t.json" 1)
  printf "%s\t%.3f\t%.3f\t%.2f\t%s\t%s\n" "$t" "$dm" "$sm" "$(python3 -c "print($sm/$dm)")" \
    "$(peak "$d")" "$(peak "$s1" "$s2")"
done
