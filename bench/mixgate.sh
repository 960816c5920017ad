#!/usr/bin/env bash
# Mixgate against the same work done by public tools: the VQSLOD of every recal record is put into
# a tabix table, bcftools annotate copies it into the calls by position, and bcftools filter marks
# the calls below 0 with LOW_VQSLOD. Mixgate does the same join (by position and END) with
# --vqslod_cutoff 0. Calls and recalibration of a --mut-rate 0.02 data set (~90,000 bcftools calls,
# Mixtrain as BOTH, made once). Median wall time (bench/interleave.py) and peak resident memory at
# 1 and 8 threads, printed as ratios (< 1: we are faster / smaller). Rough on a shared machine.
#
# usage: bench/mixgate.sh [DATADIR]   (made with make-dataset.sh --mut-rate 0.02 when missing;
#                                      MIXGATE_RUNS rounds, default 3)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-data-mut02}
runs=${MIXGATE_RUNS:-3}
[ -f "$data/sample1.bam" ] || "$here/../shared/bench/make-dataset.sh" "$data" --mut-rate 0.02
for t in bcftools tabix bgzip python3; do command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 3; }; done
work=$(mktemp -d "${TMPDIR:-/tmp}/mixgate-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver

if [ ! -f "$data/calls.vcf.gz" ]; then
  bcftools mpileup -f "$data/ref.fa" "$data/sample1.bam" 2>/dev/null | bcftools call -mv -Oz -o "$data/calls.vcf.gz.part" 2>/dev/null
  mv "$data/calls.vcf.gz.part" "$data/calls.vcf.gz"
fi
[ -f "$data/calls.vcf.gz.tbi" ] || tabix -f -p vcf "$data/calls.vcf.gz"
# The data set's truth may hold a record at POS 0, which our reader refuses: leave it out.
bcftools view -i 'POS>0' -Oz -o "$work/truth.vcf.gz" "$data/truth.vcf.gz" 2>/dev/null
tabix -p vcf "$work/truth.vcf.gz"
echo "calls: $(bcftools view -H "$data/calls.vcf.gz" | wc -l)" >&2
"$driver" -t 8 -r "$data/ref.fa" --algo Mixtrain --vcf "$data/calls.vcf.gz" --resource "$work/truth.vcf.gz" \
  --resource_param truth,known=false,training=true,truth=true,prior=15 --annotation VDB --annotation SGB \
  --annotation RPBZ --annotation BQBZ --annotation DP --var_type BOTH --tranches_file "$work/t.txt" \
  "$work/recal.vcf.gz" >/dev/null 2>&1
printf '##INFO=<ID=VQSLOD,Number=1,Type=Float,Description="Log odds ratio">\n' > "$work/hdr.txt"

ours() {
  echo "$driver -t $1 -r $data/ref.fa --algo Mixgate --vcf $data/calls.vcf.gz --var_type BOTH" \
       "--recal $work/recal.vcf.gz --tranches_file $work/t.txt --vqslod_cutoff 0 $work/ours$1.vcf.gz"
}
# The peer's whole job, the table of recal values included: each run starts from the recal VCF.
theirs() {
  cat > "$work/peer$1.sh" <<SH
set -e
bcftools query -f '%CHROM\t%POS\t%INFO/VQSLOD\n' "$work/recal.vcf.gz" | bgzip -@ $1 > "$work/vq$1.tsv.gz"
tabix -f -s1 -b2 -e2 "$work/vq$1.tsv.gz"
bcftools annotate --threads $1 -a "$work/vq$1.tsv.gz" -c CHROM,POS,INFO/VQSLOD -h "$work/hdr.txt" -Ou "$data/calls.vcf.gz" |
  bcftools filter --threads $1 -s LOW_VQSLOD -e 'INFO/VQSLOD<0' -Oz -o "$work/peer$1.vcf.gz"
tabix -f -p vcf "$work/peer$1.vcf.gz"
SH
  echo "bash $work/peer$1.sh"
}
peak() { /usr/bin/time -f %M bash -c "$1" 2>&1 >/dev/null | tail -1; }
printf "threads\tdriver_s\tpeer_s\ttime_vs_peer\tdriver_peakKB\tpeer_peakKB\tmem_vs_peer\n"
for t in 1 8; do
  mapfile -t med < <(python3 "$here/bench/interleave.py" "$runs" "$(ours $t)" "$(theirs $t)" | cut -f1)
  d=${med[0]}; s=${med[1]}
  dm=$(peak "$(ours $t)"); sp=$(peak "$(theirs $t)")
  printf "%s\t%.2f\t%.2f\t%.3f\t%s\t%s\t%.3f\n" "$t" "$d" "$s" "$(python3 -c "print($d/$s)")" "$dm" "$sp" \
    "$(python3 -c "print($dm/$sp)")"
done
# Both mark the same calls (a record split from a multiallelic site may differ: the peer joins by
# position alone).
a=$(bcftools view -H -f LOW_VQSLOD "$work/ours8.vcf.gz" | wc -l)
b=$(bcftools view -H -f LOW_VQSLOD "$work/peer8.vcf.gz" | wc -l)
echo "LOW_VQSLOD calls: driver $a, peer $b" >&2
