#!/usr/bin/env python3
"""Independent check of the detection-power tables.

    power_oracle.py TABLE

TABLE holds the program's figures, one line per (error rate, null fraction, LOD threshold, depth):
    e f0 L depth minAlt fraction calcPower tumorPower normalPower
with calcPower the power at allele fraction 0.3 with error weight 1, tumorPower at fraction 0.2 with
weight 0. Every figure is recomputed here from the definitions (binomial tails with scipy.stats.binom)
and compared within 1e-9 relative (1e-300 absolute). Prints "ok <lines>" or the mismatches (exit 1).
"""
import math
import sys

import numpy as np
from scipy.stats import binom

CALC_FRACTION, CALC_WEIGHT = 0.3, 1.0
TUMOR_FRACTION, TUMOR_WEIGHT = 0.2, 0.0


def min_alt(n, e, f0, L):
    """Smallest alternate count whose LOD reaches L, and the share of its LOD step above L."""
    if n == 0:
        return -1, None
    i = np.arange(n + 1, dtype=float)
    f = i / n
    g = np.where(f > f0, f0, f)
    p_alt = lambda x: (1 - e) * x + e * (1 - x)
    p_ref = lambda x: e * x + (1 - e) * (1 - x)
    with np.errstate(divide="ignore", invalid="ignore"):
        lod = ((n - i) * np.log10(p_ref(f)) + i * np.log10(p_alt(f))
               - ((n - i) * np.log10(p_ref(g)) + i * np.log10(p_alt(g))))
    hits = np.nonzero(lod >= L)[0]
    if len(hits) == 0:
        return -1, None
    k = int(hits[0])
    prev = lod[k - 1] if k > 0 else 0.0
    return k, (1 - (L - prev) / (lod[k] - prev)) if k > 0 else None


def power(n, k, frac, e, a, w):
    if k < 0:
        return 0.0
    p = (1 - e) * a + w * (1 - a) * e
    total = binom.sf(k - 1, n, p)  # P(X >= k)
    if k > 0:
        total += frac * binom.pmf(k - 1, n, p)
    return float(total)


def normal_power(n, e, L):
    h = 0.5 * e + 0.5 * (1 - e)
    r = np.arange(n + 1, dtype=float)
    lod = r * math.log10(1 - e) + (n - r) * math.log10(e) - n * math.log10(h)
    hits = np.nonzero(lod >= L)[0]
    if len(hits) == 0:
        return 0.0
    k = int(hits[0])
    total = binom.cdf(n - k, n, e)  # at least k reference reads
    if k > 0:
        prev = lod[k - 1]
        total += (1 - (L - prev) / (lod[k] - prev)) * binom.pmf(n - k + 1, n, e)
    return float(total)


def close(ours, theirs):
    if math.isnan(ours) or math.isnan(theirs):
        return False
    return abs(ours - theirs) <= max(1e-9 * abs(theirs), 1e-300)


def main():
    bad = []
    lines = 0
    for line in open(sys.argv[1]):
        e, f0, L, n, k, frac, calc, tumor, normal = line.split()
        e, f0, L, frac = float(e), float(f0), float(L), float(frac)
        n, k = int(n), int(k)
        calc, tumor, normal = float(calc), float(tumor), float(normal)
        lines += 1
        where = f"e={e} f0={f0} L={L} depth={n}"
        want_k, want_frac = min_alt(n, e, f0, L)
        if k != want_k:
            bad.append(f"{where}: minAlt {k}, expected {want_k}")
            continue
        if want_frac is not None and not close(frac, want_frac):
            bad.append(f"{where}: fraction {frac!r}, expected {want_frac!r}")
        checks = (("power", calc, power(n, want_k, want_frac or 0.0, e, CALC_FRACTION, CALC_WEIGHT)),
                  ("tumour power", tumor, power(n, want_k, want_frac or 0.0, e, TUMOR_FRACTION, TUMOR_WEIGHT)),
                  ("normal power", normal, normal_power(n, e, L)))
        for what, ours, theirs in checks:
            if not close(ours, theirs):
                bad.append(f"{where}: {what} {ours!r}, expected {theirs!r}")
    if bad or lines == 0:
        print("\n".join(bad[:40]) or "no lines read")
        print(f"{len(bad)} mismatches")
        sys.exit(1)
    print(f"ok {lines}")


main()
