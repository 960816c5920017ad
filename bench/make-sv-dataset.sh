#!/usr/bin/env bash
# Builds the tumour/normal structural-variant data set the SV benchmarks and data tests share:
#   ref.fa, NORMAL.bam   from ../shared/bench/make-dataset.sh (30x by default, sample NORMAL; its
#                        truth.vcf.gz lists the small variants of the normal);
#   sv_truth.vcf         bench/plant_svs.py: 10 each of indels, inversions, duplications and
#                        translocations planted into a copy of ref.fa (altered.fa), drawn from the
#                        seed, so that the same options give the same set byte for byte;
#   TUMOR.bam            dwgsim 20x on altered.fa plus 20x on ref.fa (a 50% tumour), aligned to
#                        ref.fa with bwa mem, SM TUMOR;
#   CONTROL.bam          made like the tumour from ref.fa only (40x), SM CONTROL: a second normal.
#
# usage: bench/make-sv-dataset.sh OUTDIR [--ref FASTA[.gz]] [--coverage C] [--seed S] [--threads T]
#                                        [--no-control]
#   --coverage is the normal's; each half of the tumour gets two thirds of it (20x of 30x).
#   --no-control leaves CONTROL.bam out (for a user of the tumour and the normal only: a third of
#   the reads to simulate and align); the other files are the same bytes as with it.
# Needs: python3, dwgsim, bwa, samtools, tabix.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: make-sv-dataset.sh OUTDIR [options]}; shift
ref_opt=() cov=30 seed=11 threads=$(nproc) control=1
while [ $# -gt 0 ]; do
  case $1 in
    --ref) ref_opt=(--ref "$2"); shift 2;; --coverage) cov=$2; shift 2;; --seed) seed=$2; shift 2;;
    --threads) threads=$2; shift 2;; --no-control) control=0; shift;; *) echo "unknown option $1" >&2; exit 2;;
  esac
done
for t in python3 dwgsim bwa samtools tabix bgzip; do
  command -v $t >/dev/null || { echo "missing tool: $t (deps/apt-packages.txt lists its package)" >&2; exit 1; }
done
half=$(awk -v c="$cov" 'BEGIN{printf "%g", c * 2 / 3}')
full=$(awk -v c="$half" 'BEGIN{printf "%g", c * 2}')

"$here/../shared/bench/make-dataset.sh" "$out" "${ref_opt[@]}" --coverage "$cov" --seed "$seed" \
  --threads "$threads" --name NORMAL
cd "$out"

python3 "$here/bench/plant_svs.py" ref.fa altered.fa sv_truth.vcf --seed "$seed"
samtools faidx altered.fa

# Reads: dwgsim as make-dataset.sh runs it (2x150, 400-base fragments), no small variants of its own.
simulate() {  # genome coverage seed prefix
  dwgsim -z "$3" -C "$2" -1 150 -2 150 -d 400 -s 40 -r 0 -y 0 -e 0.002-0.008 -E 0.002-0.008 -o 1 \
    "$1" "$4" >/dev/null 2>&1
}
align() {  # name fastq1 fastq2
  # -K: the same batches, and so the same insert-size estimates, at any thread count.
  bwa mem -t "$threads" -K 10000000 -R "@RG\tID:${1}_rg1\tSM:${1}\tPL:ILLUMINA\tLB:${1}_lib1\tPU:unit1" ref.fa "$2" "$3" 2>/dev/null |
    samtools sort -@ "$threads" -m 1G -o "$1.bam" - 2>/dev/null
  samtools index "$1.bam"
}
# The simulations are single-threaded and independent (each its own seed and files): they run side
# by side, with the index.
pids=()
bwa index ref.fa >/dev/null 2>&1 & pids+=($!)
simulate altered.fa "$half" $((seed + 1)) tum_alt & pids+=($!)
simulate ref.fa "$half" $((seed + 2)) tum_ref & pids+=($!)
[ "$control" = 0 ] || { simulate ref.fa "$full" $((seed + 3)) ctl & pids+=($!); }
for pid in "${pids[@]}"; do wait "$pid"; done
cat tum_alt.bwa.read1.fastq.gz tum_ref.bwa.read1.fastq.gz > tum.r1.fq.gz
cat tum_alt.bwa.read2.fastq.gz tum_ref.bwa.read2.fastq.gz > tum.r2.fq.gz
align TUMOR tum.r1.fq.gz tum.r2.fq.gz
if [ "$control" = 1 ]; then
  align CONTROL ctl.bwa.read1.fastq.gz ctl.bwa.read2.fastq.gz
fi
rm -f tum_* ctl.* tum.r1.fq.gz tum.r2.fq.gz ref.fa.amb ref.fa.ann ref.fa.bwt ref.fa.pac ref.fa.sa
echo "SV data set in $out: $(grep -vc "^#" sv_truth.vcf) planted SVs; TUMOR $(samtools view -c TUMOR.bam) reads," \
     "NORMAL $(samtools view -c NORMAL.bam)$([ "$control" = 0 ] || echo ", CONTROL $(samtools view -c CONTROL.bam)")"
