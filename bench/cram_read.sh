#!/usr/bin/env bash
# Reading a CRAM: a full pass through the read source (_ReadStat) against `samtools view -c -@N`
# and a full decode (`samtools view -u -o /dev/null -@N`), on samtools' default CRAM of the data
# set, at 1 and 8 threads, as wall-time ratios (>1: we are faster) with the peak memory of each.
# Commands are timed in turn (bench/interleave.py) and each column is the median wall time.
#
# usage: bench/cram_read.sh [DATADIR]
#   DATADIR holds sample1.bam and ref.fa from ../shared/bench/make-dataset.sh (made there when
#   missing; /work/data/ds is used when it exists and no DATADIR is given).
set -euo pipefail
bench_name=cramread
# shellcheck source=bench/dataset_common.sh
source "$(dirname "$0")/dataset_common.sh"
runs=${CRAM_READ_RUNS:-5}
cram=$work/sample1.cram
samtools view -C -T "$ref" -o "$cram" "$bam"
samtools index "$cram"

# Peak resident memory (kB) of one run of a command.
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

printf "threads\tdriver_s\tview_c_s\tratio_view_c\tview_u_s\tratio_view_u\tdriver_kb\tview_c_kb\tview_u_kb\n"
for t in 1 8; do
  cmds=("$driver -t $t -r $ref -i $cram --algo _ReadStat $work/o.tsv"
        "samtools view -c -@ $t -T $ref $cram"
        "samtools view -u -o /dev/null -@ $t -T $ref $cram")
  mapfile -t med < <(python3 "$here/bench/interleave.py" "$runs" "${cmds[@]}" | cut -f1)
  d=${med[0]}; c=${med[1]}; u=${med[2]}
  dm=$(peak $driver -t $t -r "$ref" -i "$cram" --algo _ReadStat "$work/o.tsv")
  cm=$(peak samtools view -c -@ $t -T "$ref" "$cram")
  um=$(peak samtools view -u -o /dev/null -@ $t -T "$ref" "$cram")
  printf "%s\t%.3f\t%.3f\t%.2f\t%.3f\t%.2f\t%s\t%s\t%s\n" "$t" "$d" "$c" "$(python3 -c "print($c/$d)")" \
    "$u" "$(python3 -c "print($u/$d)")" "$dm" "$cm" "$um"
done
