#!/usr/bin/env bash
# Record throughput of the variant-calling record path: _SiteCall without reads (allele counts,
# genotype fields, the default annotations, BGZF output and its index) against bcftools
# +fill-tags -Oz followed by tabix on the same sites, at 1, 2, 4 and 8 threads. Prints the
# wall-time ratio (>1: we are faster) and records per second.
#
# usage: bench/site_call.sh [DATADIR] [RUNS]
#   DATADIR holds ref.fa and a BAM from ../shared/bench/make-dataset.sh (made there when missing).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-data}
runs=${2:-3}
[ -f "$data/ref.fa" ] || "$here/../shared/bench/make-dataset.sh" "$data"
for t in hyperfine bcftools tabix python3; do
  command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/site-call-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver
ref=$data/ref.fa
bam=$(ls "$data"/*.bam | head -1)
# Sites: every position bcftools calls (variant or not) with PLs, so that there are many records.
bcftools mpileup -f "$ref" "$bam" 2>/dev/null | bcftools call -m -Oz -o "$work/sites.vcf.gz" 2>/dev/null
tabix -f "$work/sites.vcf.gz"
n=$(bcftools view -H "$work/sites.vcf.gz" | wc -l)
echo "sites: $n"
for t in 1 2 4 8; do
  hyperfine -r "$runs" --export-json "$work/h$t.json" \
    "$driver -t $t -r $ref --algo _SiteCall --emit_mode all --vcf $work/sites.vcf.gz $work/ours.vcf.gz" \
    "bcftools +fill-tags --threads $t $work/sites.vcf.gz -Oz -o $work/theirs.vcf.gz -- -t AN,AC && tabix -f $work/theirs.vcf.gz" \
    >/dev/null 2>&1
  python3 - "$work/h$t.json" "$t" "$n" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
ours, theirs = r[0]["median"], r[1]["median"]
print("threads %s: ours %.2fs (%.0f records/s), bcftools %.2fs, ratio %.2f" %
      (sys.argv[2], ours, int(sys.argv[3]) / ours, theirs, theirs / ours))
PY
done
