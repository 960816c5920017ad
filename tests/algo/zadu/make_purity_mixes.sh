#!/usr/bin/env bash
# Contamination test set: two individuals on one reference and mixes of them.
#
# usage: make_purity_mixes.sh [--bases N] [--threads T] OUTDIR REF COVERAGE FRACTIONS...
#        (fractions in percent, e.g. 0 5 10)
#
# --bases N: the individuals live on the first contigs of REF (in its order) that reach N bases,
# written to OUTDIR/ref-part.fa, instead of on all of it: the estimate's checks need a few thousand
# SNP sites, not a whole genome's, and the two simulations and alignments cost in proportion.
# OUTDIR gets A/ (sampleA, --mut-rate 0.003, its truth.vcf.gz is the genotype VCF), B/ (sampleB,
# seed 12), mix<F>.bam (+ .bai) for every F: F% of B's reads, relabelled to A's read group with
# samtools addreplacerg, merged with (100 - F)% of A's (samtools view -s, samtools merge), AB.bam
# (A and B as two samples), and pop.vcf.gz (+ .tbi): every SNP of A's truth with
# INFO XCEU={...};CEU={<ALT>=0.02,<REF>=0.98} (the decoy key first, other frequencies), where every
# tenth one has the ALT as the major allele instead: CEU={<ALT>=0.98,<REF>=0.02}.
# --threads T: the aligner's and sorter's threads for the two individuals (default 2).
set -euo pipefail
bases=
threads=2
while [ $# -gt 0 ]; do
  case $1 in
    --bases) bases=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    *) break ;;
  esac
done
out=$1 ref=$2 cov=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
make=${MAKE_DATASET:-$(cd "$here/../../.." && pwd)/../shared/bench/make-dataset.sh}
mkdir -p "$out"
out=$(cd "$out" && pwd)  # make-dataset.sh works in its own folder
if [ -n "$bases" ]; then
  if [ ! -f "$out/ref-part.fa" ]; then
    [ -f "$ref.fai" ] || samtools faidx "$ref"
    mapfile -t contigs < <(awk -v n="$bases" 'total < n { print $1; total += $2 }' "$ref.fai")
    samtools faidx "$ref" "${contigs[@]}" > "$out/ref-part.fa.tmp"
    mv "$out/ref-part.fa.tmp" "$out/ref-part.fa"
  fi
  ref=$out/ref-part.fa
fi
[ -f "$out/A/truth.vcf.gz.tbi" ] || "$make" "$out/A" --ref "$ref" --mut-rate 0.003 --name sampleA --coverage "$cov" --threads "$threads" >&2
[ -f "$out/B/truth.vcf.gz.tbi" ] || "$make" "$out/B" --ref "$out/A/ref.fa" --seed 12 --name sampleB --coverage "$cov" --threads "$threads" >&2

rg=$(samtools view -H "$out/A/sampleA.bam" | grep '^@RG' | head -1)
for f in "$@"; do
  bam=$out/mix$f.bam
  [ -f "$bam.bai" ] && continue
  if [ ! -f "$out/B_as_A.bam" ]; then
    samtools addreplacerg -m overwrite_all -r "$rg" -o "$out/B_as_A.bam.tmp" "$out/B/sampleB.bam"
    mv "$out/B_as_A.bam.tmp" "$out/B_as_A.bam"
  fi
  keep=$(awk -v f="$f" 'BEGIN { printf "%.4f", 1 - f / 100 }')
  take=$(awk -v f="$f" 'BEGIN { printf "%.4f", f / 100 }')
  if [ "$f" = 0 ]; then
    cp "$out/A/sampleA.bam" "$bam.tmp"
  else
    samtools view -b -s "7${keep#0}" -o "$out/a_part.bam" "$out/A/sampleA.bam"
    samtools view -b -s "9${take#0}" -o "$out/b_part.bam" "$out/B_as_A.bam"
    samtools merge -f -c -p -o "$bam.tmp" "$out/a_part.bam" "$out/b_part.bam"
    rm -f "$out/a_part.bam" "$out/b_part.bam"
  fi
  mv "$bam.tmp" "$bam"
  samtools index "$bam"
done
if [ ! -f "$out/AB.bam.bai" ]; then
  samtools merge -f -o "$out/AB.bam" "$out/A/sampleA.bam" "$out/B/sampleB.bam"
  samtools index "$out/AB.bam"
fi
if [ ! -f "$out/pop.vcf.gz.tbi" ]; then
  {
    zcat "$out/A/truth.vcf.gz" | grep '^##'
    echo '##INFO=<ID=CEU,Number=.,Type=String,Description="Allele frequencies">'
    echo '##INFO=<ID=XCEU,Number=.,Type=String,Description="Decoy allele frequencies">'
    printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'
    zcat "$out/A/truth.vcf.gz" | grep -v '^#' | awk -F'\t' -v OFS='\t' 'length($4) == 1 && length($5) == 1 {
      n++
      decoy = "XCEU={" $4 "=0.9," $5 "=0.1}"
      if (n % 10 == 0) pop = "CEU={" $5 "=0.98," $4 "=0.02}"; else pop = "CEU={" $5 "=0.02," $4 "=0.98}"
      print $1, $2, ".", $4, $5, ".", "PASS", decoy ";" pop
    }'
  } | bgzip > "$out/pop.vcf.gz.tmp"
  mv "$out/pop.vcf.gz.tmp" "$out/pop.vcf.gz"
  tabix -p vcf "$out/pop.vcf.gz"
fi
