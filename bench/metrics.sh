#!/usr/bin/env bash
# Read and coverage metrics in one pass against the Picard tools that write the same tables and
# against `samtools stats -@N`, at 1 and 8 threads: median wall time (bench/interleave.py) and peak
# resident memory of one run, printed as ratios (time ratio < 1: we are faster). Two sets:
#   read: the seven read-metrics algos (Mapsummary, Stepmean, Scorehist, Stepmix, Harvestcount,
#         Spanhist, Genomedepth) against CollectMultipleMetrics with CollectAlignmentSummaryMetrics,
#         MeanQualityByCycle, QualityScoreDistribution, CollectBaseDistributionByCycle,
#         CollectQualityYieldMetrics and CollectInsertSizeMetrics, then CollectWgsMetrics;
#   all:  those plus Tiltcurve, Baitcapture, Damagescan and Depthsurvey's tables against the same
#         Picard run with CollectGcBiasMetrics and CollectSequencingArtifactMetrics added, then
#         CollectWgsMetrics and CollectHsMetrics on 1500 random 200-base targets with baits 60
#         bases wider.
# Targets of the read set: at most 0.5x Picard's time, and no slower than samtools stats at 8
# threads.
#
# usage: bench/metrics.sh [DATADIR]
#   DATADIR holds sample1.bam and ref.fa from ../shared/bench/make-dataset.sh (30x for the
#   published figures; made there when missing). METRICS_RUNS rounds (default 3); METRICS_THREADS
#   the thread counts (default "1 8"); METRICS_SETS the sets (default "read all").
set -euo pipefail
bench_name=metrics
# shellcheck source=bench/dataset_common.sh
source "$(dirname "$0")/dataset_common.sh"
runs=${METRICS_RUNS:-3}
command -v PicardCommandLine >/dev/null || { echo "missing tool: PicardCommandLine" >&2; exit 3; }
command -v bedtools >/dev/null || { echo "missing tool: bedtools" >&2; exit 3; }
command -v Rscript >/dev/null || { echo "missing tool: Rscript (r-base-core, for Picard's charts)" >&2; exit 3; }

# Targets and baits for the hybrid-selection metrics.
awk 'BEGIN{OFS="\t"} {print $1, $2}' "$ref.fai" > "$work/genome.txt"
bedtools random -l 200 -n 1500 -seed 7 -g "$work/genome.txt" | cut -f1-3 | sort -k1,1 -k2,2n \
  | bedtools merge -i - > "$work/t.bed"
bedtools slop -b 60 -g "$work/genome.txt" -i "$work/t.bed" | bedtools merge -i - > "$work/b.bed"
for l in t b; do
  PicardCommandLine BedToIntervalList I="$work/$l.bed" O="$work/$l.interval_list" SD="${ref%.fa}.dict" >/dev/null 2>&1
done
hs_lists="TARGET_INTERVALS=$work/t.interval_list BAIT_INTERVALS=$work/b.interval_list"

read_algos() {
  echo "--algo Mapsummary $work/a.txt --algo Stepmean $work/mq.txt" \
       "--algo Scorehist $work/qd.txt --algo Stepmix $work/bd.txt --algo Harvestcount $work/qy.txt" \
       "--algo Spanhist $work/is.txt --algo Genomedepth $work/wgs.txt"
}
# ours SET THREADS
ours() {
  local extra=""
  [ "$1" = all ] && extra="--algo Tiltcurve --summary $work/gcs.txt $work/gc.txt \
--algo Baitcapture --targets_list $work/t.interval_list --baits_list $work/b.interval_list $work/hs.txt \
--algo Damagescan $work/art --algo Depthsurvey --omit_base_output $work/doc"
  echo "$driver -t $2 -r $ref -i $bam $(read_algos) $extra"
}
picard_read_programs="PROGRAM=null PROGRAM=CollectAlignmentSummaryMetrics PROGRAM=MeanQualityByCycle \
PROGRAM=QualityScoreDistribution PROGRAM=CollectBaseDistributionByCycle PROGRAM=CollectQualityYieldMetrics \
PROGRAM=CollectInsertSizeMetrics"
picard_all_programs="$picard_read_programs PROGRAM=CollectGcBiasMetrics PROGRAM=CollectSequencingArtifactMetrics"
picard_extra="EXTRA_ARGUMENT=MeanQualityByCycle::PF_READS_ONLY=true \
EXTRA_ARGUMENT=QualityScoreDistribution::PF_READS_ONLY=true \
EXTRA_ARGUMENT=CollectQualityYieldMetrics::USE_ORIGINAL_QUALITIES=false"
# picard_cmds SET: the Picard commands of a set, one per line.
picard_cmds() {
  local programs=$picard_read_programs
  [ "$1" = all ] && programs=$picard_all_programs
  echo "PicardCommandLine CollectMultipleMetrics VALIDATION_STRINGENCY=SILENT I=$bam R=$ref O=$work/p $programs $picard_extra"
  echo "PicardCommandLine CollectWgsMetrics VALIDATION_STRINGENCY=SILENT I=$bam R=$ref O=$work/p.wgs"
  [ "$1" = all ] && echo "PicardCommandLine CollectHsMetrics VALIDATION_STRINGENCY=SILENT I=$bam R=$ref O=$work/p.hs $hs_lists"
  return 0
}
picard() {
  local cmds joined=""
  mapfile -t cmds < <(picard_cmds "$1")
  for c in "${cmds[@]}"; do joined+="${joined:+ && }$c >/dev/null 2>&1"; done
  echo "bash -c '$joined'"
}
samstats() { echo "bash -c 'samtools stats -@ $1 -r $ref $bam >/dev/null'"; }

# Peak resident memory (kB) of one run; for Picard the largest of its programs.
peak() { /usr/bin/time -f %M bash -c "$1" 2>&1 >/dev/null | tail -1; }
# Picard's peak: the largest of its programs.
picard_peak() {
  local cmds c m top=0
  mapfile -t cmds < <(picard_cmds "$1")
  for c in "${cmds[@]}"; do
    m=$(peak "$c")
    [ "$m" -gt "$top" ] && top=$m
  done
  echo "$top"
}

printf "set\tthreads\tdriver_s\tpicard_s\tsamtools_stats_s\ttime_vs_picard\ttime_vs_samtools\tdriver_peakKB\tpicard_peakKB\tsamtools_peakKB\tmem_vs_picard\tmem_vs_samtools\n"
for set in ${METRICS_SETS:-read all}; do
  pp=$(picard_peak "$set")
  for t in ${METRICS_THREADS:-1 8}; do
    mapfile -t med < <(python3 "$here/bench/interleave.py" "$runs" "$(ours "$set" "$t")" "$(picard "$set")" "$(samstats "$t")" | cut -f1)
    d=${med[0]}; p=${med[1]}; s=${med[2]}
    dm=$(peak "$(ours "$set" "$t")"); sm=$(peak "samtools stats -@ $t -r $ref $bam")
    printf "%s\t%s\t%.2f\t%.2f\t%.2f\t%.3f\t%.3f\t%s\t%s\t%s\t%.3f\t%.3f\n" "$set" "$t" "$d" "$p" "$s" \
      "$(python3 -c "print($d/$p)")" "$(python3 -c "print($d/$s)")" "$dm" "$pp" "$sm" \
      "$(python3 -c "print($dm/$pp)")" "$(python3 -c "print($dm/$sm)")"
  done
done
