#!/usr/bin/env bash
# Builds a tumour/normal test set for the somatic callers from ../shared/bench/make-dataset.sh:
#   - NORMAL at 90x (read group of sample NORMAL), split disjointly (samtools view -s 3.333 -U) into a 30x N.bam (sample NORMAL)
#     and a 60x tumour base;
#   - SOMA (--seed 2, 60x) on the same ref.fa: its variants absent from NORMAL are the somatic truth;
#   - T10, T20, T50: the base at fraction 1-f plus SOMA at f, read groups set to sample TUMOR.
# OUTDIR gets ref.fa(.fai,.dict), N.bam, T10.bam, T20.bam, T50.bam (indexed) and, per f,
# truth-Tf.vcf.gz: the somatic variants with INFO EAF, the expected allele fraction (f for 1/1,
# f/2 for 0/1).
#
# usage: bench/make-tn-dataset.sh OUTDIR [--ref FASTA[.gz]] [--threads T] [--scale K]
#   --scale K divides every coverage by K (a quick set for tests: --scale 3 gives 10x normal).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: make-tn-dataset.sh OUTDIR [--ref FASTA] [--threads T] [--scale K]}; shift
mk=${MAKE_DATASET:-$here/../shared/bench/make-dataset.sh}
extra=() threads=$(nproc) scale=1
while [ $# -gt 0 ]; do
  case $1 in
    --ref) extra+=(--ref "$2"); shift 2;; --threads) threads=$2; shift 2;; --scale) scale=$2; shift 2;;
    *) echo "unknown option $1" >&2; exit 2;;
  esac
done
for t in samtools bcftools tabix bgzip; do command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 1; }; done
mkdir -p "$out"
cov() { awk -v c="$1" -v k="$scale" 'BEGIN{printf "%d", c / k}'; }
"$mk" "$out/normal" --name NORMAL --coverage "$(cov 90)" --threads "$threads" "${extra[@]}"
"$mk" "$out/soma" --name SOMA --seed 2 --coverage "$(cov 60)" --threads "$threads" "${extra[@]}"
cd "$out"
cp normal/ref.fa normal/ref.fa.fai normal/ref.dict .
# One third of the normal's fragments (seed 3) is the matched normal, the rest the tumour base.
samtools view -@ "$threads" -b -s 3.333 -U base.bam -o N.bam normal/NORMAL.bam
samtools index N.bam
bcftools isec -C -w1 -Oz -o soma-only.vcf.gz soma/truth.vcf.gz normal/truth.vcf.gz
tabix -f -p vcf soma-only.vcf.gz
for f in 10 20 50; do
  keep=$(awk -v f="$f" 'BEGIN{printf "%.2f", (100 - f) / 100}')
  take=$(awk -v f="$f" 'BEGIN{printf "%.2f", f / 100}')
  samtools view -@ "$threads" -b -s "5${keep#0}" -o base-part.bam base.bam
  samtools view -@ "$threads" -b -s "7${take#0}" -o soma-part.bam soma/SOMA.bam
  samtools merge -@ "$threads" -f -o merged.bam base-part.bam soma-part.bam
  # The read groups of both sources are replaced by one of sample TUMOR.
  samtools view -h merged.bam | awk '!/^@RG/' |
    samtools addreplacerg -@ "$threads" -m overwrite_all -r "ID:TUMOR_rg1\tSM:TUMOR\tPL:ILLUMINA\tLB:TUMOR_lib1" \
      -O BAM -o "T$f.bam" -
  samtools index "T$f.bam"
  zcat soma-only.vcf.gz | awk -v f="$f" 'BEGIN{OFS="\t"}
    /^##/{print; next}
    /^#CHROM/{print "##INFO=<ID=EAF,Number=1,Type=Float,Description=\"Expected tumour allele fraction\">"; print; next}
    {eaf = ($10 ~ /^1\/1/) ? f / 100 : f / 200; $8 = $8 ";EAF=" eaf; print}' | bgzip > "truth-T$f.vcf.gz"
  tabix -f -p vcf "truth-T$f.vcf.gz"
done
rm -f base.bam base-part.bam soma-part.bam merged.bam
rm -rf normal/NORMAL.bam* soma/SOMA.bam*
echo "tumour/normal set in $out: N.bam $(samtools view -c N.bam) reads; $(zcat soma-only.vcf.gz | grep -vc '^#') somatic truth variants"
