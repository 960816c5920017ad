#!/usr/bin/env bash
# Writing a CRAM: `driver --algo Copylane out.cram` (CRAM with .crai and .bai) against
# `samtools view -C -T ref.fa` followed by `samtools index`, on the data set's BAM, at 1 and 4
# threads, with the default compressors and with bzip2+lzma on both sides. Both sides run pinned to
# the same cores (CRAM_WRITE_CPUS, default the last N cores of the machine for N threads), timed in
# turn (bench/interleave.py); each time is the median wall time. Prints the ratio driver / samtools
# (<1: we are faster), the peak memory of each side and our output size relative to samtools'
# (target: within 1%), with the load average before each row.
#
# samtools -@ N adds N compression threads to its main thread: at one thread it runs -@ 0, like
# -t 1. "samtools_pad_s" is samtools given the driver's heap padding (glibc top_pad 16 MiB, see
# bench/cram_read.sh): with glibc's defaults it hands memory back to the system after most
# containers and pays page faults for it; ratio_pad compares with that.
#
# Before timing, the records are checked: `samtools view` of our CRAM prints the same records as of
# the input BAM.
#
# usage: bench/cram_write.sh [DATADIR]
#   DATADIR holds sample1.bam and ref.fa from ../shared/bench/make-dataset.sh (made there when
#   missing; /work/data/ds is used when it exists and no DATADIR is given).
#   CRAM_WRITE_RUNS sets the number of timed runs per command (default 3), CRAM_WRITE_THREADS the
#   thread counts (default "1 4"), CRAM_WRITE_COMPRESSORS the rows ("default bzip2+lzma").
set -euo pipefail
bench_name=cramwrite
# shellcheck source=bench/dataset_common.sh
source "$(dirname "$0")/dataset_common.sh"
runs=${CRAM_WRITE_RUNS:-3}
pad="env GLIBC_TUNABLES=glibc.malloc.top_pad=16777216"
ncpu=$(nproc)

# Peak resident memory (kB) of one run of a shell command.
peak() { /usr/bin/time -f %M bash -c "$1" 2>&1 >/dev/null | tail -1; }
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }

# Same records: the CRAM decodes to the input's records (header aside; a CRAM reader puts the MD,
# NM and RG tags in its own place, so each record's tags are compared sorted).
"$driver" -t 4 -r "$ref" -i "$bam" --algo Copylane "$work/check.cram" 2>/dev/null
records() {
  samtools view "$@" | python3 -c '
import sys
for line in sys.stdin:
    f = line.rstrip("\n").split("\t")
    print("\t".join(f[:11] + sorted(f[11:])))' | md5sum
}
if [ "$(records -T "$ref" "$work/check.cram")" != "$(records "$bam")" ]; then
  echo "the driver's CRAM does not hold the input's records" >&2
  exit 1
fi

printf "compressor\tthreads\tload\tdriver_s\tsamtools_s\tratio\tsamtools_pad_s\tratio_pad\tdriver_kb\tsamtools_kb\tdriver_bytes\tsamtools_bytes\tsize_pct\n"
for comp in ${CRAM_WRITE_COMPRESSORS:-default bzip2+lzma}; do
  ours_opt="" theirs_opt=""
  if [ "$comp" != default ]; then
    ours_opt="--cram_write_options compressor=$comp"
    theirs_opt="--output-fmt-option use_bzip2=1 --output-fmt-option use_lzma=1"
  fi
  for t in ${CRAM_WRITE_THREADS:-1 4}; do
    cpus=${CRAM_WRITE_CPUS:-$((ncpu - t))-$((ncpu - 1))}
    at=$((t > 1 ? t : 0))
    ours="rm -f $work/ours.cram*; taskset -c $cpus $driver -t $t -r $ref -i $bam --algo Copylane $ours_opt $work/ours.cram"
    theirs="taskset -c $cpus samtools view -C -T $ref -@ $at $theirs_opt -o $work/theirs.cram $bam && taskset -c $cpus samtools index -@ $at $work/theirs.cram"
    padded="$pad taskset -c $cpus samtools view -C -T $ref -@ $at $theirs_opt -o $work/padded.cram $bam && $pad taskset -c $cpus samtools index -@ $at $work/padded.cram"
    load=$(cut -d' ' -f1 /proc/loadavg)
    mapfile -t med < <(python3 "$here/bench/interleave.py" "$runs" "bash -c '$ours'" "bash -c '$theirs'" \
                         "bash -c '$padded'" | cut -f1)
    d=${med[0]}; s=${med[1]}; p=${med[2]}
    dm=$(peak "$ours"); sm=$(peak "$theirs")
    db=$(stat -c %s "$work/ours.cram"); sb=$(stat -c %s "$work/theirs.cram")
    printf "%s\t%s\t%s\t%.3f\t%.3f\t%s\t%.3f\t%s\t%s\t%s\t%s\t%s\t%.2f\n" "$comp" "$t" "$load" "$d" "$s" \
      "$(ratio "$d" "$s")" "$p" "$(ratio "$d" "$p")" "$dm" "$sm" "$db" "$sb" "$(python3 -c "print(100*$db/$sb)")"
  done
done
