#!/usr/bin/env bash
# Joint genotyping: Cohortjoin over 4 samples plus 64 renamed copies of them (68 gVCF columns)
# against bcftools' gVCF route (bcftools merge -g of the same samples' bcftools gVCFs, then
# bcftools call -mv), at 1, 2, 4 and 8 threads. The gVCFs of both sides are made once beforehand
# (Weftcall --emit_mode gvcf; bcftools mpileup -g) and not timed. Prints the wall times
# (hyperfine medians), the ratio Cohortjoin / bcftools and the peak memory of each side.
#
# usage: bench/cohortjoin.sh [DATADIR] [RUNS] [THREADS...]
#   DATADIR from ../shared/bench/make-dataset.sh (the 30x set; /work/data/ds when it exists); the
#   three other samples are made beside it (DATADIR.cohort-s2 ...) with the same reference.
#   REGIONS=file.bed limits gVCFs and calls to those intervals (for a small trial run).
set -euo pipefail
bench_name=cohortjoin
source "$(dirname "$0")/dataset_common.sh"
runs=${2:-3}
shift $(( $# > 2 ? 2 : $# ))
threads=("$@")
[ ${#threads[@]} -gt 0 ] || threads=(1 2 4 8)
for t in hyperfine bcftools tabix python3 /usr/bin/time; do
  command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
regions=${REGIONS:-}
cov=$(samtools view -c "$bam" 2>/dev/null | awk -v n="$(awk '{s += $2} END {print s}' "$ref.fai")" '{c = int($1 * 150 / n + 0.5); print c < 1 ? 1 : c}')
bams=("$bam")
for i in 2 3 4; do
  d=$data.cohort-s$i
  [ -f "$d/truth.vcf.gz.tbi" ] || "$here/../shared/bench/make-dataset.sh" "$d" --ref "$ref" --coverage "$cov" \
      --seed $((40 + i)) --mut-rate 0.00$((8 + i)) --name s$i >&2
  bams+=("$d/s$i.bam")
done
iv=(); [ -n "$regions" ] && iv=(--interval "$regions")
bt=(); [ -n "$regions" ] && bt=(-T "$regions")
ours=() theirs=()
for i in 0 1 2 3; do
  "$driver" -t 8 -r "$ref" -i "${bams[$i]}" "${iv[@]}" --algo Weftcall --emit_mode gvcf "$work/w$i.g.vcf.gz" 2>/dev/null
  bcftools mpileup -g 1 "${bt[@]}" -f "$ref" "${bams[$i]}" -Oz -o "$work/b$i.g.vcf.gz" 2>/dev/null
  tabix -f -p vcf "$work/b$i.g.vcf.gz"
  ours+=("$work/w$i.g.vcf.gz") theirs+=("$work/b$i.g.vcf.gz")
done
# 64 copies renamed, 16 of each sample.
for c in $(seq 1 64); do
  i=$(( (c - 1) % 4 ))
  for side in w b; do
    name=$(bcftools query -l "$work/$side$i.g.vcf.gz")
    echo "$name.copy$c" > "$work/name.txt"
    bcftools reheader -s "$work/name.txt" -o "$work/$side$i.c$c.g.vcf.gz" "$work/$side$i.g.vcf.gz"
    tabix -f -p vcf "$work/$side$i.c$c.g.vcf.gz"
  done
  ours+=("$work/w$i.c$c.g.vcf.gz") theirs+=("$work/b$i.c$c.g.vcf.gz")
done
printf '%s\n' "${ours[@]}" > "$work/ours.txt"
echo "inputs: ${#ours[@]} gVCFs per side, data: $data${regions:+, regions: $regions}"
cj() { echo "$driver -t $1 -r $ref ${iv[*]} --algo Cohortjoin $work/joint.vcf.gz - < $work/ours.txt"; }
bc() { echo "bcftools merge --threads $1 -g $ref ${theirs[*]} | bcftools call --threads $1 -mv -Oz -o $work/bjoint.vcf.gz"; }
peak() { /usr/bin/time -f %M bash -c "$1" 2>&1 >/dev/null | tail -1; }
for t in "${threads[@]}"; do
  hyperfine -r "$runs" --export-json "$work/h$t.json" "$(cj "$t")" "$(bc "$t")" >/dev/null 2>&1
  m1=$(peak "$(cj "$t") 2>/dev/null")
  m2=$(peak "$(bc "$t") 2>/dev/null")
  python3 - "$work/h$t.json" "$t" "$m1" "$m2" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
a, b = r[0]["median"], r[1]["median"]
print("threads %s: Cohortjoin %.2fs (peak %d MB), bcftools merge+call %.2fs (peak %d MB), ratio %.2f" %
      (sys.argv[2], a, int(sys.argv[3]) // 1024, b, int(sys.argv[4]) // 1024, a / b))
PY
done
