#!/usr/bin/env bash
# Depthsurvey against the depth-of-coverage tools with the same counting rules, at each thread
# count T of DEPTH_THREADS (both sides pinned to the same T cores):
#   1. interval tables only (omit_base_output, count_type 1) over 1500 random 200-base targets
#      against `mosdepth -t T -n --by t.bed` (count_type 1 is mosdepth's mate-overlap rule);
#   2. the per-locus output of every position against `samtools depth -aa -@ T`;
#   3. the per-locus output with count_type 1 against `mosdepth -t T` (per-base output).
# Median wall time (bench/interleave.py) and peak resident memory of one run, printed as ratios
# (time ratio < 1: we are faster). Target: no slower than the peer in each row, and at most twice
# mosdepth's peak memory in the count_type 1 rows.
#
# usage: bench/depthsurvey.sh [DATADIR]
#   DATADIR holds sample1.bam and ref.fa from ../shared/bench/make-dataset.sh (30x for the
#   published figures; made there when missing). DEPTH_RUNS rounds (default 3), DEPTH_THREADS
#   the thread counts (default "1 4 8"), DEPTH_CORES the first core to pin to (default 2).
#   The outputs go to TMPDIR (the per-locus files are a few hundred MB at 30x).
set -euo pipefail
bench_name=depthsurvey
# shellcheck source=bench/dataset_common.sh
source "$(dirname "$0")/dataset_common.sh"
runs=${DEPTH_RUNS:-3}
first_core=${DEPTH_CORES:-2}
for tool in samtools mosdepth bedtools; do
  command -v $tool >/dev/null || { echo "missing tool: $tool" >&2; exit 3; }
done

awk 'BEGIN{OFS="\t"} {print $1, $2}' "$ref.fai" > "$work/genome.txt"
bedtools random -l 200 -n 1500 -seed 7 -g "$work/genome.txt" | cut -f1-3 | sort -k1,1 -k2,2n \
  | bedtools merge -i - > "$work/t.bed"

# Peak resident memory (kB) of one run.
peak() { /usr/bin/time -f %M bash -c "$1" 2>&1 >/dev/null | tail -1; }

echo "# load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "case\tthreads\tdriver_s\tpeer_s\ttime_ratio\tdriver_peakKB\tpeer_peakKB\tmem_ratio\tpeer\n"
for t in ${DEPTH_THREADS:-1 4 8}; do
  # T cores from the first one, moved down where the machine has fewer.
  last=$((first_core + t - 1 < $(nproc) ? first_core + t - 1 : $(nproc) - 1))
  cores=$((last - t + 1 > 0 ? last - t + 1 : 0))-$last
  pt=$((t == 1 ? 0 : t))  # the peers' extra threads: none at one thread
  rows=(
    "intervals|mosdepth -n --by|$driver -t $t -r $ref -i $bam --interval $work/t.bed --algo Depthsurvey --omit_base_output --count_type 1 $work/iv|mosdepth -t $pt -n --by $work/t.bed $work/mos_iv $bam"
    "per-locus|samtools depth -aa|$driver -t $t -r $ref -i $bam --algo Depthsurvey $work/pl|bash -c 'samtools depth -aa -@ $pt $bam > $work/sd.txt'"
    "per-locus-ct1|mosdepth per-base|$driver -t $t -r $ref -i $bam --algo Depthsurvey --count_type 1 $work/pl1|mosdepth -t $pt $work/mos_pb $bam"
  )
  for row in "${rows[@]}"; do
    IFS='|' read -r name label ours peer <<< "$row"
    mapfile -t med < <(taskset -c "$cores" python3 "$here/bench/interleave.py" "$runs" "$ours" "$peer" | cut -f1)
    dm=$(peak "taskset -c $cores $ours"); pm=$(peak "taskset -c $cores $peer")
    printf "%s\t%s\t%.2f\t%.2f\t%.3f\t%s\t%s\t%.3f\t%s\n" "$name" "$t" "${med[0]}" "${med[1]}" \
      "$(python3 -c "print(${med[0]}/${med[1]})")" "$dm" "$pm" "$(python3 -c "print($dm/$pm)")" "$label"
  done
done
echo "# load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
