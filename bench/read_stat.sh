#!/usr/bin/env bash
# A full pass over a BAM through the read source (_ReadStat: per-contig counts and the order
# hash of every read) against counting with `samtools view -c -@N` (and `sambamba view -c -t N`
# when installed), at 1, 2, 4 and 8 threads, printed as speed ratios (>1: we are faster).
# Note that `samtools -@ N` adds N decompression threads to its main thread, while `driver -t N`
# runs N threads in all (at 1 thread samtools' CPU time equals its wall time: one core's work
# either way; at 4 threads samtools keeps about 4.6 cores busy).
# The data set is 5.3 Mb in 64 contigs: with the default 1 Mb shards its largest contig is one
# shard holding 13% of the reads, handed out near the end of the run; once the other walkers are
# done, the idle workers inflate that shard's blocks ahead of its reader. A whole genome has
# thousands of shards; the "small shards" columns (200 kb) show the pass with a comparable balance.
# Commands are timed in turn (bench/interleave.py, 11 rounds after a warm-up) and each column is
# the median wall time: on a shared machine the load drifts within seconds, and series run one
# after the other (as hyperfine does) moved the 1-thread ratio by +-10% between repeats.
#
# usage: bench/read_stat.sh [DATADIR]
#   DATADIR holds sample1.bam and ref.fa from ../shared/bench/make-dataset.sh (made there when
#   missing; /work/data/ds is used when it exists and no DATADIR is given).
set -euo pipefail
bench_name=readstat
# shellcheck source=bench/dataset_common.sh
source "$(dirname "$0")/dataset_common.sh"
have_sambamba=0
command -v sambamba >/dev/null 2>&1 && have_sambamba=1
runs=${READ_STAT_RUNS:-11}

printf "threads\tdriver_s\tsamtools_s\tratio_samtools\tdriver_small_shards_s\tratio_samtools_small"
[ $have_sambamba = 1 ] && printf "\tsambamba_s\tratio_sambamba"
printf "\n"
for t in 1 2 4 8; do
  cmds=("$driver -t $t -r $ref -i $bam --algo _ReadStat $work/o.tsv"
        "samtools view -c -@ $t $bam"
        "$driver -t $t --traverse_param 200000/1000 -r $ref -i $bam --algo _ReadStat $work/o2.tsv")
  [ $have_sambamba = 1 ] && cmds+=("sambamba view -c -t $t $bam")
  mapfile -t med < <(python3 "$here/bench/interleave.py" "$runs" "${cmds[@]}" | cut -f1)
  d=${med[0]}; s=${med[1]}; d2=${med[2]}
  printf "%s\t%.3f\t%.3f\t%.2f\t%.3f\t%.2f" "$t" "$d" "$s" "$(python3 -c "print($s/$d)")" "$d2" "$(python3 -c "print($s/$d2)")"
  if [ $have_sambamba = 1 ]; then
    b=${med[3]}
    printf "\t%.3f\t%.2f" "$b" "$(python3 -c "print($b/$d)")"
  fi
  printf "\n"
done
