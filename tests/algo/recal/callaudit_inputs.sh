#!/bin/sh
# Makes the call sets the Callaudit data-set tests evaluate, from a data set of
# ../shared/bench/make-dataset.sh (ref.fa, sample1.bam, truth.vcf.gz):
#   calls.vcf.gz  bcftools mpileup | bcftools call -mv
#   norm.vcf.gz   the calls split to one ALT per record and trimmed (bcftools norm -f ref -m -any)
#   snps.vcf.gz   the SNP records of norm.vcf.gz
#   half.vcf.gz   about half of the truth's records (a fixed pseudo-random pick), as a dbSNP stand-in
# usage: callaudit_inputs.sh DATASET OUTDIR   (OUTDIR/done marks a finished set)
set -eu
ds=$1
out=$2
[ -f "$out/done" ] && exit 0
mkdir -p "$out"
bcftools mpileup -Ou -f "$ds/ref.fa" "$ds/sample1.bam" 2>/dev/null | bcftools call -mv -Oz -o "$out/calls.vcf.gz"
bcftools norm -f "$ds/ref.fa" -m -any -Oz -o "$out/norm.vcf.gz" "$out/calls.vcf.gz" 2>/dev/null
bcftools view -v snps -Oz -o "$out/snps.vcf.gz" "$out/norm.vcf.gz"
zcat "$ds/truth.vcf.gz" | awk 'BEGIN { x = 7 } /^#/ { print; next } { x = (x * 69069 + 1) % 4294967296; if (int(x / 65536) % 2) print }' |
    bgzip >"$out/half.vcf.gz"
for f in calls norm snps half; do tabix -f -p vcf "$out/$f.vcf.gz"; done
touch "$out/done"
