#!/usr/bin/env bash
# Copy-number test set: a diploid genome with planted copy-number changes, sequenced as six
# normals, a matched normal and a tumour, all aligned to the haploid reference.
#
# usage: make-cnv-set.sh OUTDIR [--contigs N] [--scale F] [--seed S] [--threads T]
#   --contigs N  keep the N longest contigs of the reference (default 6)
#   --scale F    multiply every coverage by F (default 1: normals 10x, matched normal 30x, tumour 40x)
# The reference is that of ../shared/bench/make-dataset.sh (Debian's kaptive-example assembly).
# OUTDIR gets ref.fa(.fai), hap1.fa and hap2.fa (het SNPs, one per kb), n1.bam .. n6.bam (samples
# normal1..6), normal.bam (matched), tumour.bam, t.bed (300-base baits every 1.5 kb) and
# truth.bed (contig, start, end, kind, copies) with the planted changes of the tumour:
#   a one-copy deletion and a tandem duplication on the longest contig, a whole-contig gain of the
#   second longest, and a copy-neutral loss of heterozygosity on the third.
# Needs: dwgsim bwa samtools python3 kaptive-example.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: make-cnv-set.sh OUTDIR [options]}; shift
contigs=6 scale=1 seed=31 threads=$(nproc)
while [ $# -gt 0 ]; do
  case $1 in
    --contigs) contigs=$2; shift 2;; --scale) scale=$2; shift 2;; --seed) seed=$2; shift 2;;
    --threads) threads=$2; shift 2;; *) echo "unknown option $1" >&2; exit 2;;
  esac
done
src=/usr/share/doc/kaptive/examples/exact_match.fasta.gz
mkdir -p "$out"; cd "$out"
zcat "$src" | awk '/^>/{print $1; next}{print toupper($0)}' > all.fa
samtools faidx all.fa
sort -k2,2nr all.fa.fai | head -n "$contigs" | cut -f1 > keep.txt
# Reference order stays that of the assembly.
samtools faidx all.fa $(awk 'NR==FNR{k[$1]=1; next} ($1 in k){print $1}' keep.txt all.fa.fai) > ref.fa
samtools faidx ref.fa
rm -f all.fa all.fa.fai keep.txt

python3 "$here/make_haplotypes.py" "$seed"

awk '{ for (s = 1000; s + 300 < $2; s += 1500) printf "%s\t%d\t%d\tT_%s_%d\n", $1, s, s + 300, $1, s }' ref.fa.fai > t.bed
bwa index ref.fa >/dev/null 2>&1
# The samples' reads: one dwgsim run per haplotype FASTA, a few at a time (dwgsim is single-threaded
# and was most of the time of the set on a small machine), then each sample aligned in turn with
# all the threads. Every run has its own seed and read-name prefix, so the reads do not depend on
# the order the runs finish in; bwa reads a fixed number of bases per batch (what it reads at
# 4 threads), so the alignments do not depend on the thread count.
samples=()
sims=()
# sample NAME SEED then FASTA:COVERAGE pairs; every FASTA is sequenced at its coverage (times scale).
sample() {
  local name=$1 s=$2; shift 2
  samples+=("$name")
  for fc in "$@"; do
    s=$((s + 1))
    sims+=("$name $s $fc")
  done
}
simulate() {
  local name=$1 s=$2 fc=$3
  local fa=${fc%%:*} c; c=$(awk -v c="${fc##*:}" -v f="$scale" 'BEGIN{print c * f}')
  dwgsim -z "$s" -C "$c" -1 150 -2 150 -d 400 -s 40 -r 0 -y 0 -e 0.002 -E 0.004 -o 1 "$fa" "$name.$s.sim" >/dev/null 2>&1
  zcat "$name.$s.sim.bwa.read1.fastq.gz" | sed "1~4s/^@/@$s:/" > "$name.$s.r1.fq"
  zcat "$name.$s.sim.bwa.read2.fastq.gz" | sed "1~4s/^@/@$s:/" > "$name.$s.r2.fq"
  rm -f "$name.$s".sim.*
}
align() {
  local name=$1
  local r1=() r2=()
  for sim in "${sims[@]}"; do
    set -- $sim
    [ "$1" = "$name" ] || continue
    r1+=("$name.$2.r1.fq"); r2+=("$name.$2.r2.fq")
  done
  # The runs' reads in their order, read by bwa as they are joined.
  bwa mem -t "$threads" -K 40000000 -R "@RG\tID:${name}_rg\tSM:${name}" ref.fa <(cat "${r1[@]}") <(cat "${r2[@]}") 2>/dev/null |
    samtools sort -@ "$threads" -m 512M -o "$name.bam" - 2>/dev/null
  samtools index "$name.bam"
  rm -f "${r1[@]}" "${r2[@]}"
}
for i in 1 2 3 4 5 6; do
  sample "normal$i" $((seed * 100 + i * 10)) hap1.fa:5 hap2.fa:5
done
sample normal $((seed * 100 + 80)) hap1.fa:15 hap2.fa:15
sample tumour $((seed * 100 + 90)) tum1.fa:20 tum2.fa:20 gain.fa:20
export -f simulate
export scale
# The longest runs first, so that the last one does not start alone.
printf '%s\n' "${sims[@]}" | sort -t: -k2,2nr | xargs -P "$threads" -L 1 bash -c 'set -euo pipefail; simulate "$@"' _
for name in "${samples[@]}"; do
  align "$name"
done
for i in 1 2 3 4 5 6; do
  mv "normal$i.bam" "n$i.bam"; mv "normal$i.bam.bai" "n$i.bam.bai"
done
rm -f ref.fa.amb ref.fa.ann ref.fa.bwt ref.fa.pac ref.fa.sa tum1.fa tum2.fa gain.fa
echo "copy-number set in $out: $(wc -l < t.bed) targets, $(wc -l < truth.bed) planted changes"
