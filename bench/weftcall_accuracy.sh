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

. "$here/bench/lib/score.sh"
score_truth "$ds/truth.vcf.gz"

"$driver" -t "$threads" -r "$ref" -i "$bam" --algo "$algo" "$@" "$work/weft.vcf.gz" 2>"$work/weft.err"
score_calls "$algo" "$work/weft.vcf.gz"

[ "${WEFTCALL_PEERS:-1}" = 0 ] && exit 0
# Peers split by contig, as many at once as threads.
cut -f1 "$ref.fai" > "$work/contigs"
mkdir -p "$work/bcf"
xargs -P "$threads" -I{} sh -c "bcftools mpileup -f '$ref' -r '{}' '$bam' 2>/dev/null | bcftools call -mv -Oz -o '$work/bcf/{}.vcf.gz' 2>/dev/null" < "$work/contigs"
bcftools concat $(sed "s#^#$work/bcf/#;s#\$#.vcf.gz#" "$work/contigs") -Oz -o "$work/bcftools.vcf.gz" 2>/dev/null
score_calls bcftools "$work/bcftools.vcf.gz"
if command -v freebayes >/dev/null; then
  mkdir -p "$work/fb"
  xargs -P "$threads" -I{} sh -c "freebayes -f '$ref' -r '{}' '$bam' > '$work/fb/{}.vcf' 2>/dev/null" < "$work/contigs"
  bcftools concat $(sed "s#^#$work/fb/#;s#\$#.vcf#" "$work/contigs") -Oz -o "$work/freebayes.vcf.gz" 2>/dev/null
  score_calls freebayes "$work/freebayes.vcf.gz"
else
  echo "freebayes: not installed (apt-get install freebayes)"
fi
