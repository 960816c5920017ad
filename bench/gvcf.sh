#!/usr/bin/env bash
# Cost of gVCF output: the hidden _SiteCall algo at the sites bcftools calls on the data set, with
# --emit_mode gvcf (reference blocks over every position, from the pileup depth and a base-quality
# reference model, joined across shard edges by the merge thread) against the same run writing the
# variant records only, at 1, 2, 4 and 8 threads. Prints both wall times (hyperfine medians), the
# gVCF overhead and the merge thread's share of the gVCF run (its "merge" timer over the wall time;
# target: under 10% at 8 threads).
#
# usage: bench/gvcf.sh [DATADIR] [RUNS] [THREADS...]
#   DATADIR from ../shared/bench/make-dataset.sh (the 30x set; /work/data/ds when it exists).
set -euo pipefail
bench_name=gvcf
source "$(dirname "$0")/dataset_common.sh"
runs=${2:-3}
shift $(( $# > 2 ? 2 : $# ))
threads=("$@")
[ ${#threads[@]} -gt 0 ] || threads=(1 2 4 8)
for t in hyperfine bcftools tabix python3; do
  command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
bcftools mpileup -f "$ref" "$bam" 2>/dev/null | bcftools call -mv -Oz -o "$work/sites.vcf.gz" 2>/dev/null
tabix -f "$work/sites.vcf.gz"
echo "sites: $(bcftools view -H "$work/sites.vcf.gz" | wc -l), data: $data"
run() {  # THREADS MODE OUT
  local mode=()
  [ "$2" = gvcf ] && mode=(--emit_mode gvcf)
  echo "$driver -t $1 -r $ref -i $bam --algo _SiteCall ${mode[*]} --vcf $work/sites.vcf.gz $3"
}
for t in "${threads[@]}"; do
  hyperfine -r "$runs" --export-json "$work/h$t.json" "$(run "$t" gvcf "$work/g.g.vcf.gz")" \
    "$(run "$t" variant "$work/v.vcf.gz")" >/dev/null 2>&1
  # The merge thread's time in one more gVCF run.
  $(run "$t" gvcf "$work/m.g.vcf.gz") 2> "$work/m$t.log"
  python3 - "$work/h$t.json" "$t" "$work/m$t.log" <<'PY'
import json, re, sys
r = json.load(open(sys.argv[1]))["results"]
g, v = r[0]["median"], r[1]["median"]
merge = overall = None
for line in open(sys.argv[3]):
    m = re.match(r'^"?merge"?: \d+ calls .* ([0-9.]+) real', line)
    if m:
        merge = float(m.group(1))
    m = re.match(r'^"?overall"?: .* ([0-9.]+) real', line)
    if m:
        overall = float(m.group(1))
share = "%.1f%%" % (100 * merge / overall) if merge is not None and overall else "n/a"
print("threads %s: gvcf %.2fs, variants only %.2fs, gvcf overhead %+.1f%%, merge thread %s of the gvcf run" %
      (sys.argv[2], g, v, 100 * (g / v - 1), share))
PY
done
