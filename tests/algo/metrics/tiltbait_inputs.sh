#!/usr/bin/env bash
# tiltbait_inputs.sh DATASET DIR
# Beside the variants of make_variants.sh in DIR (made first), makes once:
#   b.bed, b.interval_list  bait list: the targets of t.bed widened by 60 bases (bedtools slop),
#                           merged, for Picard (BedToIntervalList)
#   two.bam                 flags.bam split into two samples: pairs whose name has an odd length go
#                           to read group rg2 (sample2, library sample2_lib1, PU unit2)
set -euo pipefail
ds=${1:?dataset}; d=${2:?dir}
here=$(cd "$(dirname "$0")" && pwd)
"$here/make_variants.sh" "$ds" "$d"
exec 9>"$d/lock.tiltbait"
flock 9
[ -f "$d/tiltbait.DONE" ] && exit 0
bedtools slop -b 60 -g "$d/genome.txt" -i "$d/t.bed" | bedtools merge -i - > "$d/b.bed"
PicardCommandLine BedToIntervalList I="$d/b.bed" O="$d/b.interval_list" SD="$ds/ref.dict" >/dev/null 2>&1
samtools view -h "$d/flags.bam" \
  | awk 'BEGIN{OFS="\t"}
         /^@RG/ {print; r=$0; gsub(/sample1/, "sample2", r); gsub(/ID:[^\t]*/, "ID:rg2", r); gsub(/PU:[^\t]*/, "PU:unit2", r); print r; next}
         /^@/ {print; next}
         {if (length($1) % 2) sub(/RG:Z:[^\t]*/, "RG:Z:rg2"); print}' \
  | samtools view -b -o "$d/two.bam" -
samtools index "$d/two.bam"
touch "$d/tiltbait.DONE"
