#!/usr/bin/env bash
# Duopile on a tumour/normal pair (purity 50%, 30x each, two contigs) against
# `bcftools mpileup -a AD,DP | bcftools call -mv` on the same pair, split by contig and run with
# `xargs -P` at the same thread count: wall time and peak memory at -t 1 and -t 8, and the ratios
# bcftools / ours (>1: we are faster). The machine may be shared: the figures are rough.
#
# usage: bench/duopile.sh WORKDIR REF   (REF: e.g. the data set's ref.fa; the pair is made in
#        WORKDIR once and kept)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=${1:?usage: bench/duopile.sh WORKDIR REF}
ref=${2:?usage: bench/duopile.sh WORKDIR REF}
mkdir -p "$work"
driver=$here/build/release/bin/driver
[ -x "$driver" ] || { echo "build the release driver first" >&2; exit 1; }
MAKE_DATASET=$here/../shared/bench/make-dataset.sh "$here/tests/algo/zadu/make_duopile_pairs.sh" "$work/pair" "$ref" 60 50 >&2
pair=$work/pair
cut -f1 "$pair/ref2.fa.fai" > "$work/contigs.txt"

measure() {  # prints "seconds peak_kib" of a command
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" > /dev/null 2> "$work/stderr.txt" || { cat "$work/stderr.txt" >&2; exit 1; }
  cat "$work/time.txt"
}
# One contig of the pair through bcftools (the contig name is the argument, never a shell string).
cat > "$work/bcftools_contig.sh" <<'SH'
#!/usr/bin/env bash
set -euo pipefail
pair=$1 out=$2 contig=$3
bcftools mpileup -a AD,DP -r "$contig" -f "$pair/ref2.fa" "$pair/tumour50.bam" "$pair/normal.bam" -Ou |
  bcftools call -mv -Oz -o "$out/bcftools.$contig.vcf.gz"
SH
chmod +x "$work/bcftools_contig.sh"
printf 'threads\tours_s\tours_MiB\tbcftools_s\tbcftools_MiB\tratio_time\n'
for t in 1 8; do
  read -r os om < <(measure "$driver" -t "$t" -r "$pair/ref2.fa" -i "$pair/tumour50.bam" -i "$pair/normal.bam" \
    --algo Duopile --tumor_sample tumour --normal_sample normal --dbsnp "$pair/N/truth.vcf.gz" \
    --call_stats_out "$work/cs.txt" --power_out "$work/p.wig" "$work/out.vcf.gz")
  read -r bs bm < <(measure xargs -a "$work/contigs.txt" -d '\n' -P "$t" -n 1 "$work/bcftools_contig.sh" "$pair" "$work")
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$t" "$os" "$((om / 1024))" "$bs" "$((bm / 1024))" \
    "$(echo "scale=2; $bs / $os" | bc)"
done
