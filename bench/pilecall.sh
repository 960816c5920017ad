#!/usr/bin/env bash
# Pilecall against bcftools mpileup | bcftools call -mv on the same reads, at 1 and 8 threads:
# wall time, seconds per Mb of reference and peak memory, each as a ratio (bcftools / ours, so
# above 1 means we are faster or smaller). bcftools runs one pipeline per contig through
# xargs -P THREADS. Data sets: the 30x one of ../shared/bench/make-dataset.sh and a 12x one with
# higher error rates and more, longer indels (made under build/ when missing).
#
# usage: bench/pilecall.sh [RUNS] [DATADIR...]
#   RUNS (default 3): hyperfine runs per command. Peak memory is the largest resident set of one
#   process (GNU time %M); for bcftools that is the largest of its per-contig processes.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
shift || true
make_dataset=$here/../shared/bench/make-dataset.sh
sets=("$@")
if [ ${#sets[@]} -eq 0 ]; then
  sets=("$here/build/bench-data" "$here/build/bench-data-12x")
  [ -f "${sets[0]}/sample1.bam" ] || "$make_dataset" "${sets[0]}" >&2
  [ -f "${sets[1]}/sample1.bam" ] || "$make_dataset" "${sets[1]}" --coverage 12 --error-rate 0.01-0.03 \
    --indel-frac 0.35 --indel-ext 0.6 >&2
fi
for t in hyperfine bcftools python3; do
  command -v $t >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "missing tool: /usr/bin/time (Debian package time)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/pilecall-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$here/scripts/build.sh" release driver >&2
driver=$here/build/release/bin/driver

# One contig through bcftools: bcf_contig REF BAM OUTDIR CONTIG
cat > "$work/bcf_contig.sh" <<'SH'
#!/bin/sh
out="$3/$(printf '%s' "$4" | md5sum | cut -c1-16).vcf.gz"
bcftools mpileup -r "$4" -f "$1" "$2" 2>/dev/null | bcftools call -mv -Oz -o "$out" 2>/dev/null
SH
chmod +x "$work/bcf_contig.sh"

for data in "${sets[@]}"; do
  ref=$data/ref.fa
  bam=$data/sample1.bam
  mb=$(awk '{ s += $2 } END { printf "%.3f", s / 1e6 }' "$ref.fai")
  echo "== $data ($mb Mb)"
  for t in 1 8; do
    ours="$driver -t $t -r $ref -i $bam --algo Pilecall --var_type both $work/ours.vcf.gz"
    theirs="rm -rf $work/bcf && mkdir $work/bcf && cut -f1 $ref.fai | xargs -P $t -I{} $work/bcf_contig.sh $ref $bam $work/bcf {}"
    hyperfine -r "$runs" --export-json "$work/h$t.json" "$ours" "$theirs" >/dev/null 2>&1
    mem_ours=$(/usr/bin/time -f %M sh -c "$ours 2>/dev/null" 2>&1 >/dev/null | tail -1)
    mem_theirs=$(/usr/bin/time -f %M sh -c "$theirs" 2>&1 >/dev/null | tail -1)
    python3 - "$work/h$t.json" "$t" "$mb" "$mem_ours" "$mem_theirs" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
t, mb, mo, mt = sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
ours, theirs = r[0]["median"], r[1]["median"]
print("threads %s: Pilecall %.2fs (%.3f s/Mb, %.0f MB peak); bcftools %.2fs (%.3f s/Mb, %.0f MB peak); "
      "time ratio %.2f, memory ratio %.2f" % (t, ours, ours / mb, mo / 1024, theirs, theirs / mb, mt / 1024,
                                               theirs / ours, mt / mo))
PY
  done
done
