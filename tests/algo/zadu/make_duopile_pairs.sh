#!/usr/bin/env bash
# Tumour/normal test set for Duopile: a normal individual, a tumour genome with somatic SNVs of its
# own, and tumours mixed at a purity from both, on a two-contig cut of a reference.
#
# usage: make_duopile_pairs.sh OUTDIR REF COVERAGE PURITIES...   (purities in percent, e.g. 20 50)
#
# OUTDIR gets:
#   N/      make-dataset.sh --name normal at COVERAGE (its truth.vcf.gz: the germline sites, dbSNP);
#   S/      make-dataset.sh --seed 12 --mut-rate 0.0005 --name tumour on N's reference;
#   normal.bam   one half of N's reads (samtools view -s 1.5), SM normal;
#   germline.bam the other half (-U), relabelled SM tumour (samtools addreplacerg);
#   tumour<P>.bam a share P/2 of S's reads (relabelled SM tumour) merged with a share 1 - P of
#                 germline.bam: both halves of COVERAGE / 2, so a somatic 1/1 site has VAF P, 0/1 P/2;
#   somatic.tsv  CHROM POS REF ALT GT of S's SNVs absent from N's truth (bcftools isec);
#   cosmic.vcf.gz every tenth somatic site; pon.vcf.gz every seventh other one, INFO MLEAC=9;AC=2.
set -euo pipefail
out=$1 ref=$2 cov=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
make=${MAKE_DATASET:-$(cd "$here/../../.." && pwd)/../shared/bench/make-dataset.sh}
mkdir -p "$out"
# Two contigs of the reference, the longest but the first: enough somatic sites for the recall
# figures, small enough for a two-core machine.
if [ ! -f "$out/ref2.fa.fai" ]; then
  contigs=$(sort -k2,2nr "$ref.fai" | sed -n '2,3p' | cut -f1)
  samtools faidx "$ref" $contigs > "$out/ref2.fa.tmp"
  mv "$out/ref2.fa.tmp" "$out/ref2.fa"
  samtools faidx "$out/ref2.fa"
fi
# The normal and the tumour genome are made side by side: each is one simulation and one alignment
# at two threads, so together they keep four cores busy. The tumour's reference is the same
# sequence the normal's gets (make-dataset.sh copies it in upper case; ref2.fa already is).
pids=()
[ -f "$out/N/truth.vcf.gz.tbi" ] || { "$make" "$out/N" --ref "$out/ref2.fa" --coverage "$cov" --name normal --threads 2 >&2 & pids+=($!); }
[ -f "$out/S/truth.vcf.gz.tbi" ] || {
  "$make" "$out/S" --ref "$out/ref2.fa" --seed 12 --mut-rate 0.0005 --name tumour --coverage "$cov" --threads 2 >&2 &
  pids+=($!)
}
for pid in "${pids[@]}"; do wait "$pid"; done
cmp -s "$out/N/ref.fa" "$out/S/ref.fa" || { echo "make_duopile_pairs.sh: the normal's and the tumour's references differ" >&2; exit 1; }

if [ ! -f "$out/germline.bam.bai" ]; then
  samtools view -b -s 1.5 -o "$out/normal.bam" -U "$out/germ_raw.bam" "$out/N/normal.bam"
  samtools index "$out/normal.bam"
  samtools addreplacerg -m overwrite_all -r '@RG\tID:tumour_g\tSM:tumour' -o "$out/germline.bam" "$out/germ_raw.bam"
  rm -f "$out/germ_raw.bam"
  samtools index "$out/germline.bam"
fi
if [ ! -f "$out/S_tumour.bam.bai" ]; then
  samtools addreplacerg -m overwrite_all -r '@RG\tID:tumour_s\tSM:tumour' -o "$out/S_tumour.bam" "$out/S/tumour.bam"
  samtools index "$out/S_tumour.bam"
fi
for p in "$@"; do
  bam=$out/tumour$p.bam
  [ -f "$bam.bai" ] && continue
  s=$(awk -v p="$p" 'BEGIN { printf "%.4f", p / 200 }')
  g=$(awk -v p="$p" 'BEGIN { printf "%.4f", 1 - p / 100 }')
  samtools view -b -s "3${s#0}" -o "$out/s_part.bam" "$out/S_tumour.bam"
  samtools view -b -s "5${g#0}" -o "$out/g_part.bam" "$out/germline.bam"
  samtools merge -f -c -p -o "$bam.tmp" "$out/s_part.bam" "$out/g_part.bam"
  rm -f "$out/s_part.bam" "$out/g_part.bam"
  mv "$bam.tmp" "$bam"
  samtools index "$bam"
done
if [ ! -f "$out/pon.vcf.gz.tbi" ]; then
  bcftools isec -C -c none -w1 -Oz -o "$out/somatic_all.vcf.gz" "$out/S/truth.vcf.gz" "$out/N/truth.vcf.gz"
  bcftools view -H -v snps "$out/somatic_all.vcf.gz" |
    awk -F'\t' -v OFS='\t' '{ split($10, g, ":"); print $1, $2, $4, $5, g[1] }' > "$out/somatic.tsv"
  header() {
    printf '##fileformat=VCFv4.2\n'
    cut -f1,2 "$out/ref2.fa.fai" | awk '{ printf "##contig=<ID=%s,length=%s>\n", $1, $2 }'
    printf '##INFO=<ID=AC,Number=A,Type=Integer,Description="Allele count">\n'
    printf '##INFO=<ID=MLEAC,Number=A,Type=Integer,Description="Allele count estimate">\n'
    printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'
  }
  { header; awk -F'\t' -v OFS='\t' 'NR % 10 == 0 { print $1, $2, "COS" NR, $3, $4, ".", ".", "." }' "$out/somatic.tsv"; } |
    bgzip > "$out/cosmic.vcf.gz"
  { header; awk -F'\t' -v OFS='\t' 'NR % 10 != 0 && NR % 7 == 0 { print $1, $2, ".", $3, $4, ".", ".", "MLEAC=9;AC=2" }' \
      "$out/somatic.tsv"; } | bgzip > "$out/pon.vcf.gz.tmp"
  tabix -f -p vcf "$out/cosmic.vcf.gz"
  mv "$out/pon.vcf.gz.tmp" "$out/pon.vcf.gz"
  tabix -f -p vcf "$out/pon.vcf.gz"
fi
