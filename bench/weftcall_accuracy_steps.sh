#!/usr/bin/env bash
# Where Weftcall's calls are lost or gained on a data set, one step at a time: the default run,
# then the pair-HMM read model's two rules switched off one by one (reads scored below the
# "poorly modelled" bound are dropped; base qualities under 18 are scored as 6), then the same on a
# copy of the BAM whose PCR duplicates are flagged (samtools markdup), beside bcftools on that copy.
# usage: bench/weftcall_accuracy_steps.sh DATASET_DIR [threads]
set -euo pipefail
ds=${1:?usage: weftcall_accuracy_steps.sh DATASET_DIR [threads]}
threads=${2:-8}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
bam=$(ls "$ds"/*.bam | head -1)
step() {  # label dataset options...
  local label=$1 dir=$2; shift 2
  echo "# $label"
  WEFTCALL_PEERS=0 "$here/weftcall_accuracy.sh" "$dir" "$threads" "$@" | grep '^Weftcall'
}
step "default" "$ds"
step "no poorly-modelled filter" "$ds" --phmm_param filterPoorlyModeledRead=0
step "base qualities kept (threshold 6)" "$ds" --phmm_param baseQualThresh=6
md=$work/md; mkdir -p "$md"
for f in ref.fa ref.fa.fai truth.vcf.gz truth.vcf.gz.tbi; do ln -s "$(cd "$ds" && pwd)/$f" "$md/$f"; done
samtools collate -@ "$threads" -O "$bam" "$work/c" | samtools fixmate -m - - | samtools sort -@ "$threads" - 2>/dev/null |
  samtools markdup -@ "$threads" - "$md/sample.bam" 2>/dev/null
samtools index "$md/sample.bam"
step "duplicates flagged" "$md"
step "duplicates flagged, no poorly-modelled filter" "$md" --phmm_param filterPoorlyModeledRead=0
echo "# bcftools and freebayes on the copy with duplicates flagged"
"$here/weftcall_accuracy.sh" "$md" "$threads" | grep -v '^Weftcall'
