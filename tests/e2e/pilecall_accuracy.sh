#!/usr/bin/env bash
# Call accuracy against a truth set: both sets normalised with bcftools norm -f REF -m -any,
# records matched by position and alleles with bcftools isec, then per kind (SNP, indel) the
# true positives, false positives, false negatives and F1 in percent.
#
# usage: pilecall_accuracy.sh REF.fa TRUTH.vcf.gz CALLS.vcf.gz WORKDIR
# prints: "snp TP FP FN F1" and "indel TP FP FN F1" lines.
set -euo pipefail
ref=$1 truth=$2 calls=$3 work=$4
for t in bcftools tabix; do
  command -v $t >/dev/null || { echo "pilecall_accuracy.sh: $t is missing (apt-get install $t)" >&2; exit 2; }
done
mkdir -p "$work"
norm() {
  bcftools norm -f "$ref" -m -any "$1" -Ou 2>/dev/null | bcftools view -e 'ALT="*"' -Oz -o "$2"
  tabix -f "$2"
}
norm "$truth" "$work/truth.norm.vcf.gz"
norm "$calls" "$work/calls.norm.vcf.gz"
rm -rf "$work/isec"
bcftools isec -p "$work/isec" "$work/truth.norm.vcf.gz" "$work/calls.norm.vcf.gz" 2>/dev/null
count() { bcftools view -H -v "$2" "$work/isec/$1.vcf" | wc -l; }
for kind in snps indels; do
  fn=$(count 0000 $kind) fp=$(count 0001 $kind) tp=$(count 0002 $kind)
  awk -v k=${kind%s} -v tp=$tp -v fp=$fp -v fn=$fn \
    'BEGIN { d = 2 * tp + fp + fn; printf "%s %d %d %d %.2f\n", k, tp, fp, fn, d ? 200 * tp / d : 0 }'
done
