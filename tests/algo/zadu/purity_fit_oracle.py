#!/usr/bin/env python3
"""Independent contamination fit from samtools mpileup's bases and qualities.

    purity_fit_oracle.py PILEUP BASE_REPORT TABLE [PRECISION TRIM_FRAC TRIM_THRESH]

PILEUP: `samtools mpileup -f REF -Q 20 -q 20 ...` at the sites of BASE_REPORT (the program's base
report, read here only for each site's major allele, minor allele and maf). TABLE: the program's
table with one row (META). The site model, the trim probability (scipy.special.betainc), trimming,
the posterior and the 95% interval are computed here from their definitions with numpy; prints
"ok" when the row's contamination, interval and sites agree, else the difference (exit 1).
"""
import math
import sys

import numpy as np
from scipy.special import betainc


def pileup_bases(bases, quals, ref):
    """(letter, quality) of every base of an mpileup entry; deletions and skips are dropped."""
    out = []
    i = q = 0
    while i < len(bases):
        c = bases[i]
        if c == "^":
            i += 2
            continue
        if c == "$":
            i += 1
            continue
        if c in "+-":
            j = i + 1
            while bases[j].isdigit():
                j += 1
            i = j + int(bases[i + 1:j])
            continue
        qual = ord(quals[q]) - 33
        q += 1
        i += 1
        if c in ".,":
            out.append((ref.upper(), qual))
        elif c.upper() in "ACGT":
            out.append((c.upper(), qual))
    return out


def main():
    pileup, report, table = sys.argv[1:4]
    precision, trim_frac, trim_thresh = (float(x) for x in (sys.argv[4:7] or ["0.1", "0.01", "0.95"]))
    alleles = {}
    for line in open(report).read().splitlines()[1:]:
        f = line.split("\t")
        alleles[(f[1], int(f[2]))] = (f[5], f[6], float(f[8]))
    n = int(math.ceil(100 / precision)) + 1
    c = 1.0 - np.arange(n) / n
    sites = []
    for line in open(pileup):
        f = line.rstrip("\n").split("\t")
        key = (f[0], int(f[1]))
        if key not in alleles:
            continue
        major, minor, maf = alleles[key]
        obs = pileup_bases(f[4], f[5], f[2])
        ll = np.zeros(n)
        n_major = n_minor = 0
        for letter, q in obs:
            e = 1.0 if q == 0 else 10.0 ** (-q / 10)
            if letter == minor:
                n_minor += 1
                ll += np.log((e / 3 * (1 - maf) + maf * (1 - e)) * c + (1 - e) * (1 - c))
            elif letter == major:
                n_major += 1
                ll += np.log(((1 - e) * (1 - maf) + maf * e / 3) * c + e / 3 * (1 - c))
        p = 1 - betainc(n_major + 1, n_minor + 1, 0.5)
        sites.append((p, ll))
    # Sites no read reaches have no pileup line, and no record in the program either.
    order = sorted(range(len(sites)), key=lambda k: -sites[k][0])  # stable: genome order among equals
    most = int(math.floor(len(sites) * trim_frac))
    trimmed = 0
    while trimmed < most and sites[order[trimmed]][0] >= trim_thresh:
        trimmed += 1
    kept = order[trimmed:]
    S = np.sum([sites[k][1] for k in kept], axis=0)
    m = int(np.argmax(S))
    P = np.exp(S - S[m])
    P /= P.sum()
    lo = hi = m
    w = P[m]
    if w >= 0.95:
        lo, hi = (0, 1) if m == 0 else (m - 1, m)
    while w < 0.95:
        if lo == 0:
            hi += 1
            w += P[hi]
        elif hi == n - 1:
            lo -= 1
            w += P[lo]
        elif P[lo] >= P[hi]:
            lo -= 1
            w += P[lo]
        else:
            hi += 1
            w += P[hi]
    step = 100 / n
    want = ["%3.3f" % ((n - m) * step), "%3.3f" % ((n - lo) * step - (n - hi) * step), "%3.3f" % ((n - hi) * step),
            "%3.3f" % ((n - lo) * step), str(len(kept))]
    row = open(table).read().splitlines()[1].split("\t")
    got = row[3:8]
    if got != want:
        print(f"ours {got}\nexpected {want}")
        sys.exit(1)
    print("ok")


main()
