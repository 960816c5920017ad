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

# The truth records repeated with shifted positions until there are RECORDS of them, in sorted
# order. Positions stay below 2^29, the limit of a .tbi index: a contig whose repeats would pass
# it continues in copies named <contig>_x<k>, declared in the header.
bgzip -dc "$data/truth.vcf.gz" | python3 -c '
import sys, math
n = int(sys.argv[1])
limit = 500000000
head, order, recs = [], [], {}
for line in sys.stdin:
    if line.startswith("#"):
        head.append(line)
        continue
    f = line.rstrip("\n").split("\t")
    if f[0] not in recs:
        order.append(f[0])
        recs[f[0]] = []
    recs[f[0]].append(f)
total = sum(len(v) for v in recs.values())
reps = math.ceil(n / total)
plan = []  # (contig copy name, records, step, repeats, is a copy)
for c in order:
    step = max(int(f[1]) for f in recs[c]) + 1000
    per_copy = max(1, limit // step)
    k, left = 0, reps
    while left > 0:
        r = min(left, per_copy)
        plan.append((c if k == 0 else "%s_x%d" % (c, k), recs[c], step, r, k > 0))
        left -= r
        k += 1
out = sys.stdout
for line in head[:-1]:
    out.write(line)
for name, _, step, r, copy in plan:
    if copy:
        out.write("##contig=<ID=%s,length=%d>\n" % (name, step * r))
out.write(head[-1])
k = 0
for name, rs, step, r, _ in plan:
    for rep in range(r):
        for f in rs:
            if k == n:
                break
            out.write("\t".join([name, str(int(f[1]) + rep * step)] + f[2:]) + "\n")
            k += 1
' "$records" > "$work/input.vcf"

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
