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


def powers(n, k, frac, e, a, w):
    """Vectorised over depths: P(X >= k) + frac * P(X = k - 1), 0 where no count qualifies."""
    p = (1 - e) * a + w * (1 - a) * e
    tail = binom.sf(k - 1, n, p) + np.where(k > 0, frac * binom.pmf(k - 1, n, p), 0.0)
    return np.where(k >= 0, tail, 0.0)


def normal_count(n, e, L):
    """The smallest reference count whose LOD reaches L, and the share of its step above L."""
    h = 0.5 * e + 0.5 * (1 - e)
    r = np.arange(n + 1, dtype=float)
    lod = r * math.log10(1 - e) + (n - r) * math.log10(e) - n * math.log10(h)
    hits = np.nonzero(lod >= L)[0]
    if len(hits) == 0:
        return -1, 0.0
    k = int(hits[0])
    return k, (1 - (L - lod[k - 1]) / (lod[k] - lod[k - 1])) if k > 0 else 0.0


def normal_powers(n, e, L):
    rk = np.array([normal_count(d, e, L) for d in n])
    r, frac = rk[:, 0].astype(int), rk[:, 1]
    # At least r reference reads: at most n - r error reads.
    tail = binom.cdf(n - r, n, e) + np.where(r > 0, frac * binom.pmf(n - r + 1, n, e), 0.0)
    return np.where(r >= 0, tail, 0.0)


def close(ours, theirs):
    if math.isnan(ours) or math.isnan(theirs):
        return False
    return abs(ours - theirs) <= max(1e-9 * abs(theirs), 1e-300)


def main():
    groups = {}
    for line in open(sys.argv[1]):
        e, f0, L, n, k, frac, calc, tumor, normal = line.split()
        groups.setdefault((float(e), float(f0), float(L)), []).append(
            (int(n), int(k), float(frac), float(calc), float(tumor), float(normal)))
    bad = []
    lines = 0
    for (e, f0, L), rows in groups.items():
        n = np.array([r[0] for r in rows])
        want = [min_alt(d, e, f0, L) for d in n]
        want_k = np.array([w[0] for w in want])
        want_frac = np.array([w[1] if w[1] is not None else 0.0 for w in want])
        checks = {"power": powers(n, want_k, want_frac, e, CALC_FRACTION, CALC_WEIGHT),
                  "tumour power": powers(n, want_k, want_frac, e, TUMOR_FRACTION, TUMOR_WEIGHT),
                  "normal power": normal_powers(n, e, L)}
        for i, (d, k, frac, calc, tumor, normal) in enumerate(rows):
            lines += 1
            where = f"e={e} f0={f0} L={L} depth={d}"
            if k != want_k[i]:
                bad.append(f"{where}: minAlt {k}, expected {want_k[i]}")
                continue
            if want[i][1] is not None and not close(frac, want[i][1]):
                bad.append(f"{where}: fraction {frac!r}, expected {want[i][1]!r}")
            for what, ours in (("power", calc), ("tumour power", tumor), ("normal power", normal)):
                theirs = float(checks[what][i])
                if not close(ours, theirs):
                    bad.append(f"{where}: {what} {ours!r}, expected {theirs!r}")
    if bad or lines == 0:
        print("\n".join(bad[:40]) or "no lines read")
        print(f"{len(bad)} mismatches")
        sys.exit(1)
    print(f"ok {lines}")


main()
