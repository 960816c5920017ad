#!/usr/bin/env bash
# Sharded VCF output (parts written on the pool, joined in order, .tbi built on the way) against
# bgzip -@N followed by tabix -p vcf on the same text, at 1, 2, 4 and 8 threads, as time ratios
# (>1: we are faster).
#
# usage: bench/vcf_writer_throughput.sh [DATADIR] [RECORDS]
#   DATADIR holds truth.vcf.gz from ../shared/bench/make-dataset.sh (made there when missing); its
#   records are repeated along growing positions up to RECORDS (default 10,000,000).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$here/build/bench-data}
records=${2:-10000000}
[ -f "$data/truth.vcf.gz" ] || "$here/../shared/bench/make-dataset.sh" "$data"
work=$(mktemp -d "${TMPDIR:-/tmp}/vcf-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The truth records repeated with shifted positions until there are RECORDS of them, sorted.
bgzip -dc "$data/truth.vcf.gz" | grep '^#' > "$work/input.vcf"
bgzip -dc "$data/truth.vcf.gz" | awk -v n="$records" -F'\t' -v OFS='\t' '
  /^#/ { next }
  { rec[++m] = $0; if ($2 + 0 > maxpos) maxpos = $2 + 0 }
  END {
    k = 0
    for (rep = 0; k < n; rep++)
      for (i = 1; i <= m && k < n; i++) {
        c = split(rec[i], f, "\t"); f[2] += rep * (maxpos + 1000)
        line = f[1]; for (j = 2; j <= c; j++) line = line OFS f[j]
        print line; k++
      }
  }' | LC_ALL=C sort -t"$(printf '\t')" -k1,1 -k2,2n -s >> "$work/input.vcf"

bdir="$here/build/bench"
[ -f "$bdir/build.ninja" ] || cmake -S "$here" -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DMORVATEL_BENCH=ON -DMORVATEL_TESTS=OFF >&2
cmake --build "$bdir" -j "${MORVATEL_JOBS:-$(nproc)}" --target bench_vcf_writer >&2

VCF_BENCH_INPUT="$work/input.vcf" VCF_BENCH_DIR="$work" \
  "$bdir/bench/bench_vcf_writer" --benchmark_format=json > "$work/result.json"

python3 - "$work/result.json" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))
t = {}
for b in res["benchmarks"]:
    name, arg = b["name"].split("/")[0], b["name"].split("/")[1]
    t[(name, int(arg))] = b["real_time"]
print("threads  ours_ms  bgzip+tabix_ms  ratio")
for n in (1, 2, 4, 8):
    o, p = t.get(("BM_Ours", n)), t.get(("BM_BgzipTabix", n))
    if o and p:
        print(f"{n:7d}  {o:7.0f}  {p:14.0f}  {p / o:5.2f}")
PY
