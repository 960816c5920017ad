#!/usr/bin/env bash
# Purityprobe on a 30x mix (5% of a second individual) against samtools mpileup at the same sites
# alone (-l sites.bed): wall time and peak memory at -t 1 and -t 8, and the ratios samtools / ours
# (>1: we are faster). The machine may be shared: the figures are rough.
#
# usage: bench/purityprobe.sh WORKDIR REF   (REF: e.g. the data set's ref.fa; the data sets are
#        made in WORKDIR once and kept)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=${1:?usage: bench/purityprobe.sh WORKDIR REF}
ref=${2:?usage: bench/purityprobe.sh WORKDIR REF}
mkdir -p "$work"
driver=$here/build/release/bin/driver
[ -x "$driver" ] || { echo "build the release driver first" >&2; exit 1; }
MAKE_DATASET=$here/../shared/bench/make-dataset.sh "$here/tests/algo/zadu/make_purity_mixes.sh" "$work/mix" "$ref" 30 5 >&2
mix=$work/mix
zcat "$mix/A/truth.vcf.gz" | awk -F'\t' -v OFS='\t' '!/^#/ && $10 ~ /^1\/1/ && length($4) == 1 && length($5) == 1 { print $1, $2 - 1, $2 }' > "$work/sites.bed"

measure() {  # prints "seconds peak_kib" of a command
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" > /dev/null 2> "$work/stderr.txt" || { cat "$work/stderr.txt" >&2; exit 1; }
  cat "$work/time.txt"
}
printf 'threads\tours_s\tours_MiB\tsamtools_s\tsamtools_MiB\tratio_time\n'
for t in 1 8; do
  read -r os om < <(measure "$driver" -t "$t" -r "$mix/A/ref.fa" -i "$mix/mix5.bam" --algo Purityprobe \
    --pop_vcf "$mix/pop.vcf.gz" --genotype_vcf "$mix/A/truth.vcf.gz" "$work/out.txt")
  read -r ss sm < <(measure samtools mpileup --threads "$t" -A -B -x -Q 20 -q 20 --ff 0x704 -d 0 -f "$mix/A/ref.fa" \
    -l "$work/sites.bed" "$mix/mix5.bam")
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$t" "$os" "$((om / 1024))" "$ss" "$((sm / 1024))" \
    "$(echo "scale=2; $ss / $os" | bc)"
done
