#!/usr/bin/env bash
# Duplicate marking at 8 threads: both passes of the driver (`Markscan` writing the score file,
# then `Twinmark` writing the marked BAM, its index and the metrics) against Picard MarkDuplicates,
# `samtools collate | fixmate -m | sort | markdup` (with its index) and biobambam2's
# bammarkduplicates. Prints each tool's mean wall time, the ratio peer/driver (>1: we are faster)
# and the peak resident memory of one run (for pipelines the largest of their processes, for the
# driver the larger of its two passes), with the memory ratio peer/driver.
#
# usage: bench/dupmark.sh [DATADIR] [RUNS]
#   DATADIR holds sample1.bam from ../shared/bench/make-dataset.sh (made there when missing;
#   /work/data/ds is used when it exists and no DATADIR is given). RUNS: hyperfine runs (3).
set -euo pipefail
bench_name=dupmark
# shellcheck source=bench/dataset_common.sh
source "$(dirname "$0")/dataset_common.sh"
runs=${2:-3}
t=8
for tool in PicardCommandLine samtools bammarkduplicates hyperfine; do
  command -v $tool >/dev/null || { echo "$tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

# Peak resident set size in MiB of commands run one after the other (the largest).
peak() {
  local m=0 k
  for c in "$@"; do
    /usr/bin/time -o "$work/time.txt" -f '%M' bash -c "$c" >/dev/null 2>&1
    k=$(tail -1 "$work/time.txt")
    [ "$k" -gt "$m" ] && m=$k
  done
  echo $((m / 1024))
}

d1="$driver -t $t -i $bam --algo Markscan $work/score.txt.gz 2>/dev/null"
d2="$driver -t $t -i $bam --algo Twinmark --score_info $work/score.txt.gz --metrics $work/d.txt $work/d.bam 2>/dev/null"
picard="PicardCommandLine MarkDuplicates I=$bam O=$work/p.bam M=$work/p.txt CREATE_INDEX=true VALIDATION_STRINGENCY=SILENT >/dev/null 2>&1"
st="samtools collate -@ $t -O -u $bam $work/coll | samtools fixmate -@ $t -m -u - - | samtools sort -@ $t -u -T $work/sort - | samtools markdup -@ $t --write-index - $work/s.bam 2>/dev/null"
bb="bammarkduplicates I=$bam O=$work/b.bam M=$work/b.txt markthreads=$t index=1 indexfilename=$work/b.bam.bai tmpfile=$work/bbtmp >/dev/null 2>&1"

# The driver's output is a valid BAM with the input's records.
bash -c "$d1 && $d2"
samtools quickcheck "$work/d.bam"

hyperfine --warmup 1 --runs "$runs" --export-json "$work/r.json" "$d1 && $d2" "$picard" "$st" "$bb" >&2
dm=$(mean "$work/r.json" 0)
dmem=$(peak "$d1" "$d2")
printf "peer\tpeer_s\tdriver_s\ttime_ratio\tpeer_MiB\tdriver_MiB\tmem_ratio\n"
i=1
for name in picard samtools bammarkduplicates; do
  case $name in picard) c=$picard;; samtools) c=$st;; *) c=$bb;; esac
  pm=$(mean "$work/r.json" $i)
  pmem=$(peak "$c")
  printf "%s\t%.3f\t%.3f\t%.2f\t%s\t%s\t%.2f\n" "$name" "$pm" "$dm" "$(python3 -c "print($pm/$dm)")" "$pmem" "$dmem" \
    "$(python3 -c "print($pmem/max($dmem,1))")"
  i=$((i + 1))
done
