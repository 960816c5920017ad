#!/usr/bin/env python3
"""Recomputes the tumour/normal statistics of sites from their per-read allele likelihoods.

Input (written by vantor_calling_test.cpp): per site a line "site nAlt nRead", nRead lines
"sample mapq status A_0 .. A_nAlt" (sample 0 the tumour, 1 the normal, -1 no read group), then
"got bestI bestJ AF.. TGL.. NGL.. NGLF..". Reads take part when status holds bit 0x40. Prints
"ok <sites>" or the differences.
"""
import sys

import numpy as np

L2 = np.log10(2.0)
LN10 = np.log(10.0)
# -inf - -inf (an ALT no haplotype carries, twice) is NaN, which compares false as in the engine.
np.seterr(all="ignore")


def log10add(a, b):
    return np.logaddexp(a * LN10, b * LN10) / LN10


def mixture(f, alt, bg):
    return log10add(np.log10(f) + alt, bg + np.log10(1 - f))


def compute(n_alt, reads):
    n_col = n_alt + 1
    part = [r for r in reads if r[2] & 0x40 == 0x40]
    g = np.zeros((n_col, n_col))
    for sample, _, _, a in part:
        if sample == 0:
            continue
        for i in range(n_col):
            for j in range(i, n_col):
                g[i, j] += log10add(a[i] - L2, a[j] - L2)
    bi, bj = 0, 0
    for i in range(n_col):
        for j in range(i, n_col):
            if g[i, j] > g[bi, bj]:
                bi, bj = i, j
    bgs = []
    for sample, _, _, a in part:
        bg = a[0]
        if (bi, bj) != (0, 0) and sample == 0:
            bg = a[bi] if bi == bj else log10add(a[bi] - L2, a[bj] - L2)
        bgs.append(bg)
    ref = np.zeros(n_alt)
    alt = np.zeros(n_alt)
    for (sample, _, _, a), bg in zip(part, bgs):
        if sample != 0:
            continue
        for k in range(n_alt):
            if abs(bg - a[k + 1]) >= 0.1:
                if bg > a[k + 1]:
                    ref[k] += 1
                else:
                    alt[k] += 1
    af = np.where(ref + alt > 0, alt / np.maximum(ref + alt, 1), 0.0)
    tgl = np.zeros(n_col)
    ngl = np.zeros(n_col)
    nglf = np.zeros(n_col)
    for (sample, mapq, _, a), bg in zip(part, bgs):
        if sample == 0:
            tgl[0] += bg
            for k in range(n_alt):
                tgl[k + 1] += mixture(max(af[k], 0.0), a[k + 1], bg)
            continue
        nglf[0] += bg
        if mapq != 0:
            ngl[0] += bg
        for k in range(n_alt):
            if mapq != 0:
                ngl[k + 1] += log10add(a[k + 1], bg) - L2
            nglf[k + 1] += mixture(max(af[k], 0.2), a[k + 1], bg)
    return bi, bj, af, tgl, ngl, nglf


def close(x, y):
    x, y = np.asarray(x), np.asarray(y)
    same_inf = np.isinf(x) & np.isinf(y) & (np.sign(x) == np.sign(y))
    return bool(np.all(same_inf | (np.abs(x - y) <= 2e-3)))


def main():
    lines = open(sys.argv[1]).read().split("\n")
    i = 0
    sites = 0
    bad = []
    while i < len(lines) and lines[i]:
        _, n_alt, n_read = lines[i].split()
        n_alt, n_read = int(n_alt), int(n_read)
        reads = []
        for line in lines[i + 1:i + 1 + n_read]:
            f = line.split()
            reads.append((int(f[0]), int(f[1]), int(f[2]), np.array([float(v) for v in f[3:]])))
        got = lines[i + 1 + n_read].split()[1:]
        i += 2 + n_read
        n_col = n_alt + 1
        gi, gj = int(got[0]), int(got[1])
        vals = np.array([float(v) for v in got[2:]])
        gaf = vals[:n_alt]
        gtgl, gngl, gnglf = (vals[n_alt + k * n_col:n_alt + (k + 1) * n_col] for k in range(3))
        bi, bj, af, tgl, ngl, nglf = compute(n_alt, reads)
        sites += 1
        if (gi, gj) != (bi, bj) or not close(gaf, af) or not close(gtgl, tgl) or not close(gngl, ngl) \
                or not close(gnglf, nglf):
            bad.append(f"site {sites}: genotype {gi},{gj} vs {bi},{bj}; AF {gaf} vs {af}; TGL {gtgl} vs {tgl}; "
                       f"NGL {gngl} vs {ngl}; NGLF {gnglf} vs {nglf}")
    if bad:
        print("\n".join(bad))
        sys.exit(1)
    print(f"ok {sites}")


main()
