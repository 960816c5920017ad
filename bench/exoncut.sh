#!/usr/bin/env bash
# RNA read splitting: `driver --algo Exoncut` against a `Copylane` pass over the same spliced input,
# at 1, 2, 4 and 8 threads. No packaged tool does the same job, so the figure is the wall time as a
# multiple of the plain copy (target: within 1.5x), with the peak resident memory and the CPU time
# (user + sys, all threads) of one run of each: on a busy machine the CPU multiple moves less.
# The two commands run in turn (bench/interleave.py: median of RUNS rounds), so that a load that
# drifts during the run weighs on both alike and the multiple holds on a busy machine.
#
# usage: bench/exoncut.sh [DATADIR]
#   DATADIR holds ref.fa from ../shared/bench/make-dataset.sh (made there when missing; /work/data/ds
#   is used when it exists and no DATADIR is given). The spliced input (READS reads, default
#   2000000, from bench/make_rna.py) is made in the work folder. THREADS (default "1 2 4 8") and
#   RUNS (default 5) shorten a trial run.
set -euo pipefail
bench_name=exoncut
# shellcheck source=bench/dataset_common.sh
source "$(dirname "$0")/dataset_common.sh"

rna=$work/rna.bam
python3 "$here/bench/make_rna.py" "$ref" "${READS:-2000000}" | samtools sort -@ 2 -o "$rna" - 2>/dev/null
samtools index "$rna"
echo "input: $(samtools view -c "$rna") reads, $(samtools view "$rna" | awk '$6 ~ /N/' | wc -l) with N" >&2

# "MiB<TAB>cpu_seconds" of one run of a command.
one_run() {
  /usr/bin/time -o "$work/time.txt" -f '%M %U %S' bash -c "$1" >/dev/null 2>&1
  tail -1 "$work/time.txt" | awk '{printf "%d\t%.2f\n", $1 / 1024, $2 + $3}'
}

# The output must be readable and hold no N.
"$driver" -t 8 -r "$ref" -i "$rna" --algo Exoncut --reassign_mapq 255:60 "$work/check.bam" 2>/dev/null
samtools quickcheck "$work/check.bam"
[ "$(samtools view "$work/check.bam" | awk '$6 ~ /N/' | wc -l)" = 0 ] || { echo "Exoncut output holds N" >&2; exit 1; }
echo "output: $(samtools view -c "$work/check.bam") records" >&2
rm -f "$work"/check.bam*

printf "threads\texoncut_s\tcopylane_s\tmultiple\texoncut_MiB\tcopylane_MiB\texoncut_cpu_s\tcopylane_cpu_s\tcpu_multiple\n"
for t in ${THREADS:-1 2 4 8}; do
  e="$driver -t $t -r $ref -i $rna --algo Exoncut --reassign_mapq 255:60 $work/e.bam"
  c="$driver -t $t -r $ref -i $rna --algo Copylane $work/c.bam"
  mapfile -t med < <(python3 "$here/bench/interleave.py" "${RUNS:-5}" "$e" "$c" | cut -f1)
  [ "${#med[@]}" = 2 ] || { echo "timing failed at $t threads" >&2; exit 1; }
  em=${med[0]}; cm=${med[1]}
  read -r emib ecpu < <(one_run "$e 2>/dev/null")
  read -r cmib ccpu < <(one_run "$c 2>/dev/null")
  printf "%s\t%.3f\t%.3f\t%.2f\t%s\t%s\t%s\t%s\t%.2f\n" "$t" "$em" "$cm" "$(python3 -c "print($em/$cm)")" \
    "$emib" "$cmib" "$ecpu" "$ccpu" "$(python3 -c "print($ecpu/$ccpu)")"
done
