#!/usr/bin/env bash
# Weftcall's calls against the data set's truth, beside bcftools (mpileup | call -mv) and, when
# installed, freebayes: SNP and indel precision, recall and F1 after normalising every set with
# bcftools norm -m -any, alleles matched by bcftools isec; genotype concordance of the matched
# sites.
# usage: bench/weftcall_accuracy.sh DATASET_DIR [threads] [extra Weftcall options...]
# WEFTCALL_PEERS=0 scores Weftcall alone (no bcftools, no freebayes).
set -euo pipefail
ds=${1:?usage: weftcall_accuracy.sh DATASET_DIR [threads] [options]}; shift
threads=${1:-8}; shift || true
here=$(cd "$(dirname "$0")/.." && pwd)
# The haplotype caller to measure (Orbisect runs on the same machinery).
algo=${CALLER_ALGO:-Weftcall}
driver=${MORVATEL_DRIVER:-$here/build/release/bin/driver}
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
ref=$ds/ref.fa
bam=$(ls "$ds"/*.bam | head -1)

norm() { bcftools norm -f "$ref" -m -any "$1" 2>/dev/null | bcftools view -e 'ALT="*"' -Oz -o "$2" && tabix -f -p vcf "$2"; }
score() {  # name calls.vcf.gz
  local name=$1 calls=$2 d=$work/$1
  mkdir -p "$d"; norm "$calls" "$d/c.vcf.gz"
  for t in snps indels; do
    bcftools view -v $t "$d/c.vcf.gz" -Oz -o "$d/c_$t.vcf.gz" && tabix -f -p vcf "$d/c_$t.vcf.gz"
    bcftools isec -c none -p "$d/i_$t" "$d/c_$t.vcf.gz" "$work/truth_$t.vcf.gz" >/dev/null 2>&1
    local fp tp fn
    fp=$(grep -vc '^#' "$d/i_$t/0000.vcf" || true); fn=$(grep -vc '^#' "$d/i_$t/0001.vcf" || true)
    tp=$(grep -vc '^#' "$d/i_$t/0002.vcf" || true)
    # genotype concordance over the matched sites (0002 = calls, 0003 = truth, same order)
    local gc
    bcftools query -f '[%GT]\n' "$d/i_$t/0002.vcf" | tr '|' '/' | sed 's#1/0#0/1#' > "$d/gt_calls"
    bcftools query -f '[%GT]\n' "$d/i_$t/0003.vcf" | tr '|' '/' | sed 's#1/0#0/1#' > "$d/gt_truth"
    gc=$(paste "$d/gt_calls" "$d/gt_truth" | awk '{n++; if ($1==$2) s++} END {printf "%.4f", n ? s/n : 0}')
    awk -v n="$name" -v t=$t -v tp="$tp" -v fp="$fp" -v fn="$fn" -v gc="$gc" 'BEGIN {
      p = tp+fp ? tp/(tp+fp) : 0; r = tp+fn ? tp/(tp+fn) : 0; f = p+r ? 2*p*r/(p+r) : 0
      printf "%-10s %-6s TP %6d FP %6d FN %6d  precision %.4f recall %.4f F1 %.4f  GT-concordance %s\n", n, t, tp, fp, fn, p, r, f, gc }'
  done
}

norm "$ds/truth.vcf.gz" "$work/truth.vcf.gz"
for t in snps indels; do
  bcftools view -v $t "$work/truth.vcf.gz" -Oz -o "$work/truth_$t.vcf.gz" && tabix -f -p vcf "$work/truth_$t.vcf.gz"
done

"$driver" -t "$threads" -r "$ref" -i "$bam" --algo "$algo" "$@" "$work/weft.vcf.gz" 2>"$work/weft.err"
score "$algo" "$work/weft.vcf.gz"

[ "${WEFTCALL_PEERS:-1}" = 0 ] && exit 0
# Peers split by contig, as many at once as threads.
cut -f1 "$ref.fai" > "$work/contigs"
mkdir -p "$work/bcf"
xargs -P "$threads" -I{} sh -c "bcftools mpileup -f '$ref' -r '{}' '$bam' 2>/dev/null | bcftools call -mv -Oz -o '$work/bcf/{}.vcf.gz' 2>/dev/null" < "$work/contigs"
bcftools concat $(sed "s#^#$work/bcf/#;s#\$#.vcf.gz#" "$work/contigs") -Oz -o "$work/bcftools.vcf.gz" 2>/dev/null
score bcftools "$work/bcftools.vcf.gz"
if command -v freebayes >/dev/null; then
  mkdir -p "$work/fb"
  xargs -P "$threads" -I{} sh -c "freebayes -f '$ref' -r '{}' '$bam' > '$work/fb/{}.vcf' 2>/dev/null" < "$work/contigs"
  bcftools concat $(sed "s#^#$work/fb/#;s#\$#.vcf#" "$work/contigs") -Oz -o "$work/freebayes.vcf.gz" 2>/dev/null
  score freebayes "$work/freebayes.vcf.gz"
else
  echo "freebayes: not installed (apt-get install freebayes)"
fi
