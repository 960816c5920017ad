#!/usr/bin/env bash
# Callaudit against `bcftools stats calls.vcf.gz truth.vcf.gz` on the same pair of call sets: the
# calls of `bcftools mpileup | bcftools call -mv` on a data set made with --mut-rate 0.02, compared
# with its truth. Median wall time (bench/interleave.py) and peak resident memory at 1 and 8
# threads, printed as ratios (< 1: we are faster / smaller). bcftools stats runs on one thread.
#
# usage: bench/callaudit.sh [DATADIR]   (DATADIR: a data set of ../shared/bench/make-dataset.sh made
#        with --mut-rate 0.02, made there when missing; default build/bench-data-mut02;
#        CALLAUDIT_RUNS rounds, default 5)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-data-mut02}
[ -f "$data/sample1.bam" ] || "$here/../shared/bench/make-dataset.sh" "$data" --mut-rate 0.02
work=$(mktemp -d "${TMPDIR:-/tmp}/callaudit-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver
ref=$data/ref.fa
runs=${CALLAUDIT_RUNS:-5}
for t in bcftools bgzip tabix python3; do
  command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 3; }
done
calls=$data/callaudit-calls.vcf.gz
if [ ! -f "$calls.tbi" ]; then
  bcftools mpileup --threads 4 -Ou -f "$ref" "$data/sample1.bam" 2>/dev/null |
    bcftools call -mv -Oz -o "$calls.part" 2>/dev/null
  mv "$calls.part" "$calls"
  tabix -f -p vcf "$calls"
fi

# The simulator may put a deletion at POS 0, which a VCF cannot hold (we refuse the file as
# corrupt): both tools get the truth without such records.
truth=$data/callaudit-truth.vcf.gz
if [ ! -f "$truth.tbi" ]; then
  zcat "$data/truth.vcf.gz" | awk -F'\t' '/^#/ || $2 > 0' | bgzip >"$truth.part"
  mv "$truth.part" "$truth"
  tabix -f -p vcf "$truth"
fi

ours() { echo "$driver -t $1 -r $ref --algo Callaudit --eval $calls --comp $truth $work/report.txt"; }
peer="bcftools stats $calls $truth"  # its tables go to standard output, discarded
peak() { /usr/bin/time -f %M bash -c "$1" 2>&1 >/dev/null | tail -1; }
pp=$(peak "$peer")

echo "calls: $(zcat "$calls" | grep -vc '^#'), truth: $(zcat "$truth" | grep -vc '^#')" >&2
printf "threads\tdriver_s\tbcftools_s\ttime_vs_bcftools\tdriver_peakKB\tbcftools_peakKB\tmem_vs_bcftools\n"
for t in 1 8; do
  mapfile -t med < <(python3 "$here/bench/interleave.py" "$runs" "$(ours $t)" "$peer" | cut -f1)
  d=${med[0]}; p=${med[1]}
  dm=$(peak "$(ours $t)")
  printf "%s\t%.3f\t%.3f\t%.3f\t%s\t%s\t%.3f\n" "$t" "$d" "$p" "$(python3 -c "print($d/$p)")" "$dm" "$pp" \
    "$(python3 -c "print($dm/$pp)")"
done
