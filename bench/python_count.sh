#!/usr/bin/env bash
# The Python algo running a script that counts the reads starting in each 1000-base window
# (tests/e2e/python/window_count.py) against a pysam script that makes the same table
# (bench/pysam_window_count.py; htslib decompression threads for T > 1), at 1, 4 and 8 threads.
# Median wall time (bench/interleave.py) and peak resident memory of one run, as ratios (time
# ratio < 1: we are faster). Target: faster than pysam at 8 threads; within 1.2x of it at 1.
#
# usage: bench/python_count.sh [DATADIR]
#   DATADIR holds sample1.bam and ref.fa from ../shared/bench/make-dataset.sh (30x for the
#   published figures; made there when missing). PY_RUNS rounds (default 3).
set -euo pipefail
bench_name=python_count
# shellcheck source=bench/dataset_common.sh
source "$(dirname "$0")/dataset_common.sh"
runs=${PY_RUNS:-3}
py=/usr/bin/python3
script=$here/tests/e2e/python/window_count.py

# Both sides must make the same table before their times mean anything.
"$driver" -t 8 -r "$ref" -i "$bam" --algo Python "$script" Algo "$work/ours.tsv" 2>/dev/null
$py "$here/bench/pysam_window_count.py" "$bam" 1 > "$work/pysam.tsv"
cmp -s "$work/ours.tsv" "$work/pysam.tsv" || { echo "the two tables differ" >&2; exit 1; }

peak() { /usr/bin/time -f %M bash -c "$1" 2>&1 >/dev/null | tail -1; }

printf "threads\tdriver_s\tpysam_s\ttime_ratio\tdriver_peakKB\tpysam_peakKB\tmem_ratio\n"
for t in 1 4 8; do
  ours="$driver -t $t -r $ref -i $bam --algo Python $script Algo $work/o.tsv 2>/dev/null"
  peer="$py $here/bench/pysam_window_count.py $bam $t > $work/p.tsv"
  mapfile -t med < <(python3 "$here/bench/interleave.py" "$runs" "bash -c '$ours'" "bash -c '$peer'" | cut -f1)
  dm=$(peak "$ours"); pm=$(peak "$peer")
  printf "%s\t%.2f\t%.2f\t%.3f\t%s\t%s\t%.3f\n" "$t" "${med[0]}" "${med[1]}" \
    "$(python3 -c "print(${med[0]}/${med[1]})")" "$dm" "$pm" "$(python3 -c "print($dm/$pm)")"
done
