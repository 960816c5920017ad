#!/usr/bin/env bash
# Small copy-number inputs from the shared data set (../shared/bench/make-dataset.sh, coverage 3):
#   n1.bam .. n6.bam  sample1.bam subsampled (samtools view -s) and renamed to samples normal1..6;
#   t.bed             300-base baits every 1.5 kb on the first three contigs, named T_<contig>_<start>.
# usage: derive-normals.sh DATASET_DIR OUT_DIR
set -euo pipefail
ds=$1 out=$2
mkdir -p "$out.part"
for i in 1 2 3 4 5 6; do
  samtools view -h -s "$i.$((50 + 8 * i))" "$ds/sample1.bam" |
    sed -e "s/SM:sample1/SM:normal$i/" -e "s/ID:sample1_rg1/ID:n${i}_rg/" -e "s/RG:Z:sample1_rg1/RG:Z:n${i}_rg/" |
    samtools view -b -o "$out.part/n$i.bam"
  samtools index "$out.part/n$i.bam"
done
awk 'NR <= 3 { for (s = 1000; s + 300 < $2; s += 1500) printf "%s\t%d\t%d\tT_%d_%d\n", $1, s, s + 300, NR, s }' \
  "$ds/ref.fa.fai" > "$out.part/t.bed"
mv "$out.part" "$out"
