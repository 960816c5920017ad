#!/usr/bin/env bash
# Makes the small data set the README's pipelines run on, in OUTDIR:
#   ref.fa (.fai, .dict)             the first contigs of the reference (about 250,000 bases),
#                                    renamed c1, c2, c3...
#   sample1.bam, sample2.bam         two germline samples (20x, reads simulated by dwgsim with known
#                                    variants, 5% PCR duplicates, aligned with bwa mem), indexed
#   truth1.vcf.gz, truth2.vcf.gz     their simulated variants (the known sites of the pipelines)
#   N.bam, T20.bam                   a tumour/normal pair (bench/make-tn-dataset.sh): the normal at
#                                    10x, the tumour at 20x with somatic variants at 20% of its reads
#   truth-T20.vcf.gz                 the somatic variants of T20.bam
#   svT.bam, svN.bam                 a tumour/normal pair with 10 each of planted deletions and
#                                    insertions, tandem duplications, inversions and translocations
#                                    in half of the tumour's reads (bench/make-sv-dataset.sh, 12x)
#   sv_truth.vcf                     the planted structural variants
#   targets.bed                      800-base targets every 1,500 bases (copy-number targets)
# Reads are made by ../shared/bench/make-dataset.sh (or $MAKE_DATASET), which needs dwgsim, bwa,
# samtools, tabix and the Debian package kaptive-example (the default genome, a 5.3 Mb Klebsiella
# assembly), all listed in deps/apt-packages.txt.
#
# usage: examples/make-pipeline-data.sh OUTDIR [--ref FASTA[.gz]] [--bases N] [--threads T]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: make-pipeline-data.sh OUTDIR [--ref FASTA[.gz]] [--bases N] [--threads T]}; shift
mk=${MAKE_DATASET:-$here/../shared/bench/make-dataset.sh}
ref=/usr/share/doc/kaptive/examples/exact_match.fasta.gz bases=250000 threads=$(nproc)
while [ $# -gt 0 ]; do
  case $1 in
    --ref) ref=$2; shift 2;; --bases) bases=$2; shift 2;; --threads) threads=$2; shift 2;;
    *) echo "unknown option $1" >&2; exit 2;;
  esac
done
[ -x "$mk" ] || { echo "make-dataset.sh not found at $mk (set MAKE_DATASET)" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "$out/.make.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Whole contigs, in file order, until `bases` bases are reached; short names keep the loci of the
# README's commands readable.
case $ref in *.gz) zcat "$ref";; *) cat "$ref";; esac |
  awk -v want="$bases" '/^>/ { keep = total < want; if (keep) print ">c" ++n; next }
                        keep { total += length($0); print toupper($0) }' > "$work/small.fa"

"$mk" "$work/s1" --ref "$work/small.fa" --coverage 20 --seed 11 --name sample1 --threads "$threads" >/dev/null
"$mk" "$work/s2" --ref "$work/small.fa" --coverage 20 --seed 12 --name sample2 --threads "$threads" >/dev/null
MAKE_DATASET=$mk "$here/bench/make-tn-dataset.sh" "$work/tn" --ref "$work/small.fa" --scale 3 \
  --threads "$threads" >/dev/null
"$here/bench/make-sv-dataset.sh" "$work/sv" --ref "$work/small.fa" --coverage 12 --threads "$threads" >/dev/null

cd "$out"
mv "$work/s1/ref.fa" "$work/s1/ref.fa.fai" "$work/s1/ref.dict" .
mv "$work/s1/sample1.bam" "$work/s1/sample1.bam.bai" "$work/s2/sample2.bam" "$work/s2/sample2.bam.bai" .
mv "$work/s1/truth.vcf.gz" truth1.vcf.gz && mv "$work/s1/truth.vcf.gz.tbi" truth1.vcf.gz.tbi
mv "$work/s2/truth.vcf.gz" truth2.vcf.gz && mv "$work/s2/truth.vcf.gz.tbi" truth2.vcf.gz.tbi
mv "$work/tn/N.bam" "$work/tn/N.bam.bai" "$work/tn/T20.bam" "$work/tn/T20.bam.bai" .
mv "$work/tn/truth-T20.vcf.gz" "$work/tn/truth-T20.vcf.gz.tbi" .
mv "$work/sv/TUMOR.bam" svT.bam && mv "$work/sv/TUMOR.bam.bai" svT.bam.bai
mv "$work/sv/NORMAL.bam" svN.bam && mv "$work/sv/NORMAL.bam.bai" svN.bam.bai
mv "$work/sv/sv_truth.vcf" .
awk 'BEGIN { OFS = "\t" } { for (s = 500; s + 800 < $2; s += 1500) print $1, s, s + 800, "t" ++n }' \
  ref.fa.fai > targets.bed
echo "pipeline data in $out: $(samtools view -c sample1.bam) + $(samtools view -c sample2.bam) germline reads," \
     "$(samtools view -c N.bam) normal and $(samtools view -c T20.bam) tumour reads," \
     "$(samtools view -c svN.bam) and $(samtools view -c svT.bam) reads of the structural-variant pair"
