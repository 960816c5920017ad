#!/usr/bin/env bash
# Writing a CRAM: `driver --algo Copylane out.cram` (CRAM with .crai and .bai) against
# `samtools view -C -T ref.fa -@N` followed by `samtools index`, on the data set's BAM, at 1 and 8
# threads, with the default compressors and with bzip2+lzma on both sides. Prints wall-time ratios
# (>1: we are faster), the peak memory of each side and our output size relative to samtools'
# (target: at most 105%). Commands are timed in turn (bench/interleave.py); each column is the
# median wall time.
#
# usage: bench/cram_write.sh [DATADIR]
#   DATADIR holds sample1.bam and ref.fa from ../shared/bench/make-dataset.sh (made there when
#   missing; /work/data/ds is used when it exists and no DATADIR is given).
#   CRAM_WRITE_RUNS sets the number of timed runs per command (default 3).
set -euo pipefail
bench_name=cramwrite
# shellcheck source=bench/dataset_common.sh
source "$(dirname "$0")/dataset_common.sh"
runs=${CRAM_WRITE_RUNS:-3}

# Peak resident memory (kB) of one run of a shell command.
peak() { /usr/bin/time -f %M bash -c "$1" 2>&1 >/dev/null | tail -1; }

printf "compressor\tthreads\tdriver_s\tsamtools_s\tratio\tdriver_kb\tsamtools_kb\tdriver_bytes\tsamtools_bytes\tsize_pct\n"
for comp in default bzip2+lzma; do
  ours_opt="" theirs_opt=""
  if [ "$comp" != default ]; then
    ours_opt="--cram_write_options compressor=$comp"
    theirs_opt="--output-fmt-option use_bzip2=1 --output-fmt-option use_lzma=1"
  fi
  for t in 1 8; do
    ours="rm -f $work/ours.cram*; $driver -t $t -r $ref -i $bam --algo Copylane $ours_opt $work/ours.cram"
    theirs="samtools view -C -T $ref -@ $t $theirs_opt -o $work/theirs.cram $bam && samtools index -@ $t $work/theirs.cram"
    mapfile -t med < <(python3 "$here/bench/interleave.py" "$runs" "bash -c '$ours'" "bash -c '$theirs'" | cut -f1)
    d=${med[0]}; s=${med[1]}
    dm=$(peak "$ours"); sm=$(peak "$theirs")
    db=$(stat -c %s "$work/ours.cram"); sb=$(stat -c %s "$work/theirs.cram")
    printf "%s\t%s\t%.3f\t%.3f\t%.2f\t%s\t%s\t%s\t%s\t%.1f\n" "$comp" "$t" "$d" "$s" \
      "$(python3 -c "print($s/$d)")" "$dm" "$sm" "$db" "$sb" "$(python3 -c "print(100*$db/$sb)")"
  done
done
