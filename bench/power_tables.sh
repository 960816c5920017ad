#!/usr/bin/env bash
# Set-up of the pileup somatic caller's power tables (tumour power, strand-artifact power, normal
# power; depth limit 1024) and 10^7 cached genotype-model addBase calls, at one thread, against scipy
# computing the same three tables with vectorised scipy.stats.binom. Prints milliseconds and the
# ratio scipy / ours (>1: we are faster). Target: faster than scipy, table set-up under 50 ms.
#
# usage: bench/power_tables.sh [REPS]   (default 5)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
reps=${1:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/power-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

bdir="$here/build/bench"
[ -f "$bdir/build.ninja" ] || cmake -S "$here" -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DMORVATEL_BENCH=ON -DMORVATEL_TESTS=OFF >&2
cmake --build "$bdir" -j "${MORVATEL_JOBS:-$(nproc)}" --target bench_power_tables >&2

"$bdir/bench/bench_power_tables" --benchmark_repetitions="$reps" --benchmark_format=json > "$work/ours.json"

/usr/bin/python3 - "$work/ours.json" "$reps" <<'PY'
import json, math, statistics, sys, time
import numpy as np
from scipy.stats import binom

E = float(np.float32(0.001))

def min_alt_all(max_depth, e, f0, L):
    """minAlt and fraction per depth, vectorised over the counts of each depth."""
    k = np.full(max_depth, -1)
    frac = np.zeros(max_depth)
    pa = lambda x: (1 - e) * x + e * (1 - x)
    pr = lambda x: e * x + (1 - e) * (1 - x)
    for n in range(1, max_depth):
        i = np.arange(n + 1, dtype=float)
        f = i / n
        g = np.minimum(f, f0)
        lod = (n - i) * np.log10(pr(f)) + i * np.log10(pa(f)) - ((n - i) * np.log10(pr(g)) + i * np.log10(pa(g)))
        hit = np.nonzero(lod >= L)[0]
        if len(hit):
            j = hit[0]
            prev = lod[j - 1] if j else 0.0
            k[n], frac[n] = j, 1 - (L - prev) / (lod[j] - prev)
    return k, frac

def tables():
    n = np.arange(1024)
    k, frac = min_alt_all(1024, E, 0.02, 6.3)
    p = (1 - E) * 0.3 + (1 - 0.3) * E
    tumor = np.where(k >= 0, binom.sf(k - 1, n, p) + np.where(k > 0, frac * binom.pmf(k - 1, n, p), 0), 0)
    k2, frac2 = min_alt_all(1024, E, 0.0, 2.0)
    strand = np.where(k2 >= 0, binom.sf(k2 - 1, n, p) + np.where(k2 > 0, frac2 * binom.pmf(k2 - 1, n, p), 0), 0)
    h = 0.5 * E + 0.5 * (1 - E)
    normal = np.zeros(1024)
    for d in range(1, 1024):
        r = np.arange(d + 1, dtype=float)
        lod = r * math.log10(1 - E) + (d - r) * math.log10(E) - d * math.log10(h)
        hit = np.nonzero(lod >= 2.2)[0]
        if len(hit):
            j = hit[0]
            normal[d] = binom.cdf(d - j, d, E) + (((1 - (2.2 - lod[j - 1]) / (lod[j] - lod[j - 1])) *
                                                   binom.pmf(d - j + 1, d, E)) if j else 0)
    return tumor, strand, normal

times = []
for _ in range(int(sys.argv[2])):
    t = time.perf_counter()
    tables()
    times.append((time.perf_counter() - t) * 1000)
scipy_ms = statistics.median(times)

ours = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        ours[b["run_name"]] = b["real_time"]
print("what\tours_ms\tscipy_ms\tratio")
print(f"power tables (3 x 1024 depths)\t{ours['BM_PowerTables']:.2f}\t{scipy_ms:.1f}\t{scipy_ms / ours['BM_PowerTables']:.1f}")
print(f"genotype cache init\t{ours['BM_GenotypeCacheInit']:.2f}\t-\t-")
print(f"10^7 cached addBase\t{ours['BM_CachedAddBase']:.1f}\t-\t-")
PY
