#!/usr/bin/env bash
# Callsurvey against Picard's CollectVariantCallingMetrics on the same call set: the calls of
# `bcftools mpileup -a AD | bcftools call -mv` on the data set's sample1.bam, dbSNP the data set's
# truth.vcf.gz without every third record. Median wall time (bench/interleave.py) and peak
# resident memory at 1 and 8 threads, printed as ratios (< 1: we are faster / smaller).
#
# usage: bench/callsurvey.sh [DATADIR]   (DATADIR as for bench/metrics.sh; CALLSURVEY_RUNS rounds, default 5)
set -euo pipefail
bench_name=callsurvey
# shellcheck source=bench/dataset_common.sh
source "$(dirname "$0")/dataset_common.sh"
runs=${CALLSURVEY_RUNS:-5}
for t in PicardCommandLine bcftools bgzip tabix; do
  command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 3; }
done
bcftools mpileup -a AD -f "$ref" "$bam" 2>/dev/null | bcftools call -mv -Oz -o "$work/calls.vcf.gz" 2>/dev/null
tabix -f "$work/calls.vcf.gz"
zcat "$data/truth.vcf.gz" | awk '/^#/{print; next} {if (++n % 3) print}' | bgzip > "$work/dbsnp.vcf.gz"
tabix -f "$work/dbsnp.vcf.gz"

ours() { echo "$driver -t $1 -r $ref --algo Callsurvey --vcf $work/calls.vcf.gz --dbsnp $work/dbsnp.vcf.gz $work/cs"; }
picard="PicardCommandLine CollectVariantCallingMetrics I=$work/calls.vcf.gz DBSNP=$work/dbsnp.vcf.gz \
SEQUENCE_DICTIONARY=${ref%.fa}.dict O=$work/p THREAD_COUNT=1"
peak() { /usr/bin/time -f %M bash -c "$1" 2>&1 >/dev/null | tail -1; }
pp=$(peak "$picard")

echo "calls: $(zcat "$work/calls.vcf.gz" | grep -vc '^#')" >&2
printf "threads\tdriver_s\tpicard_s\ttime_vs_picard\tdriver_peakKB\tpicard_peakKB\tmem_vs_picard\n"
for t in 1 8; do
  mapfile -t med < <(python3 "$here/bench/interleave.py" "$runs" "$(ours $t)" "$picard" | cut -f1)
  d=${med[0]}; p=${med[1]}
  dm=$(peak "$(ours $t)")
  printf "%s\t%.2f\t%.2f\t%.3f\t%s\t%s\t%.3f\n" "$t" "$d" "$p" "$(python3 -c "print($d/$p)")" "$dm" "$pp" \
    "$(python3 -c "print($dm/$pp)")"
done
