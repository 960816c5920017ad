#!/usr/bin/env bash
# make_variants.sh DATASET OUTDIR
# From DATASET/sample1.bam makes, in OUTDIR (once; a finished OUTDIR is kept):
#   flags.bam   duplicates marked by samtools markdup, every 100th record QC-failed (0x200) and
#               every 100th record (another one) given mapping quality 5
#   noqual.bam  every 50th record stored without qualities ('*')
#   t.bed       1500 random 200-base intervals (bedtools random, seed 7), sorted and merged
#   t.interval_list  the same intervals for Picard (BedToIntervalList)
#   t.bam       the reads of sample1.bam overlapping t.bed, each once (samtools view -L)
set -euo pipefail
ds=${1:?dataset}; out=${2:?outdir}
mkdir -p "$out"
exec 9>"$out/lock"
flock 9
[ -f "$out/DONE" ] && exit 0
for t in samtools bedtools PicardCommandLine; do
  command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 3; }
done
in=$ds/sample1.bam
samtools sort -n -@2 -o "$out/n.bam" "$in"
samtools fixmate -m "$out/n.bam" - | samtools sort -@2 -o "$out/c.bam" -
samtools markdup -@2 "$out/c.bam" - | samtools view -h - \
  | awk 'BEGIN{OFS="\t"} /^@/ {print; next} {n++; if (n % 100 == 0 && int($2 / 512) % 2 == 0) $2 += 512; else if (n % 100 == 50) $5 = 5; print}' \
  | samtools view -b -o "$out/flags.bam" -
samtools index "$out/flags.bam"
samtools view -h "$in" \
  | awk 'BEGIN{OFS="\t"} /^@/ {print; next} {n++; if (n % 50 == 0) $11 = "*"; print}' \
  | samtools view -b -o "$out/noqual.bam" -
samtools index "$out/noqual.bam"
awk 'BEGIN{OFS="\t"} {print $1, $2}' "$ds/ref.fa.fai" > "$out/genome.txt"
bedtools random -l 200 -n 1500 -seed 7 -g "$out/genome.txt" | cut -f1-3 | sort -k1,1 -k2,2n \
  | bedtools merge -i - > "$out/t.bed"
PicardCommandLine BedToIntervalList I="$out/t.bed" O="$out/t.interval_list" SD="$ds/ref.dict" >/dev/null 2>&1
samtools view -b -L "$out/t.bed" -o "$out/t.bam" "$in"
samtools index "$out/t.bam"
rm -f "$out/n.bam" "$out/c.bam"
touch "$out/DONE"
