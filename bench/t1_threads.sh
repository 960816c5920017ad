#!/usr/bin/env bash
# What one thread costs: `driver -t 1` runs against their one-thread peers, each with its wall time,
# its CPU time, their ratio and the threads that did the work (bench/t1_threads.py samples every
# thread from /proc). On a machine with other load a run that hands work between its threads
# waits for the scheduler at every hand-off, and its wall time grows well past its CPU time while a
# one-thread peer's stays near it; the busy-threads column shows whether anything besides the
# worker took a share of the CPU. Jobs: a read pass (_ReadStat) over the BAM and over samtools'
# CRAM of it, a BAM copy (Copylane) and the seven read metrics in one run; peers `samtools view
# -c`, `samtools view -b` + `samtools index` and `samtools stats`. Run it with the machine loaded
# as it is in use; the load average is printed before and after.
#
# usage: bench/t1_threads.sh [DATADIR]
#   DATADIR holds sample1.bam and ref.fa from ../shared/bench/make-dataset.sh (made there when
#   missing; /work/data/ds is used when it exists and no DATADIR is given). T1_RUNS rounds
#   (default 3); T1_DRIVER another driver binary to measure (an older build, say).
set -euo pipefail
bench_name=t1threads
# shellcheck source=bench/dataset_common.sh
source "$(dirname "$0")/dataset_common.sh"
driver=${T1_DRIVER:-$driver}
runs=${T1_RUNS:-3}
cram=$work/sample1.cram
samtools view -C -T "$ref" -o "$cram" "$bam"
samtools index "$cram"
# samtools with the driver's heap padding (see bench/cram_read.sh).
pad="env GLIBC_TUNABLES=glibc.malloc.top_pad=16777216"
metrics="--algo Mapsummary $work/a.txt --algo Stepmean $work/mq.txt --algo Scorehist $work/qd.txt \
--algo Stepmix $work/bd.txt --algo Harvestcount $work/qy.txt --algo Spanhist $work/is.txt \
--algo Genomedepth $work/wgs.txt"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$here/bench/t1_threads.py" "$runs" \
  "readstat_bam=$driver -t 1 -r $ref -i $bam --algo _ReadStat $work/o.tsv" \
  "samtools_view_c_bam=samtools view -c $bam" \
  "readstat_cram=$driver -t 1 -r $ref -i $cram --algo _ReadStat $work/o.tsv" \
  "samtools_view_c_cram=$pad samtools view -c -T $ref $cram" \
  "copylane=$driver -t 1 -r $ref -i $bam --algo Copylane --bam_compression 6 $work/d.bam" \
  "samtools_view_b_index=bash -c 'samtools view -b --output-fmt-option level=6 -o $work/s.bam $bam && samtools index $work/s.bam'" \
  "metrics=$driver -t 1 -r $ref -i $bam $metrics" \
  "samtools_stats=samtools stats -r $ref $bam"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
