#!/usr/bin/env python3
"""Independent check of the Dirichlet allele-fraction model.

    somatic_likelihood_oracle.py TABLE

TABLE holds, per case, three lines written by the program:
    case NREAD NALLELE
    L <NREAD*NALLELE log10 likelihoods, read-major; -inf allowed>
    R <log10 evidence with a flat prior> <the NALLELE-1 allele LODs>
Each case is recomputed here with a plain mean-field EM over natural logarithms (scipy's digamma and
gammaln, responsibilities by logsumexp), stopped as the program is (summed change of the
concentrations below 0.001), and compared within 1e-6. Reads without a finite value (a read that
supported only the allele a LOD leaves out) carry no information and are left out, as the program
documents. Prints "ok <cases>" or the mismatches (exit 1).
"""
import math
import sys

import numpy as np
from scipy.special import digamma, gammaln, logsumexp

LN10 = math.log(10.0)


def posterior(L, prior):
    """Concentrations of the posterior Dirichlet; L is log10, rows x alleles."""
    alpha = np.ones(L.shape[1])
    for _ in range(100000):
        w = digamma(alpha) - digamma(alpha.sum())  # E[ln fraction]
        z = responsibilities(L, w)
        new = z.sum(axis=0) + prior
        change = np.abs(new - alpha).sum()
        alpha = new
        if change < 0.001:
            return alpha
    raise RuntimeError("the fixed point did not settle")


def responsibilities(L, w):
    if L.shape[0] == 0:
        return np.zeros((0, len(w)))
    x = L * LN10 + w
    return np.exp(x - logsumexp(x, axis=1, keepdims=True))


def log10_evidence(L, prior):
    L = L[np.isfinite(L).any(axis=1)] if L.shape[0] else L
    alpha = posterior(L, prior)
    beta = lambda a: gammaln(a.sum()) - gammaln(a).sum()
    total = (beta(prior) - beta(alpha)) / LN10
    z = responsibilities(L, digamma(alpha) - digamma(alpha.sum()))
    for r in range(L.shape[0]):
        for i in range(L.shape[1]):
            if z[r, i] > 0:
                total += z[r, i] * L[r, i]
            if z[r, i] >= 1e-8:
                total -= z[r, i] * math.log10(z[r, i])
    return total


def main():
    lines = open(sys.argv[1]).read().split("\n")
    bad, cases, k = [], 0, 0
    while k < len(lines) and lines[k].startswith("case"):
        _, n, a = lines[k].split()
        n, a = int(n), int(a)
        vals = [float(v) for v in lines[k + 1].split()[1:]]
        got = [float(v) for v in lines[k + 2].split()[1:]]
        k += 3
        cases += 1
        L = np.array(vals, dtype=float).reshape(n, a)
        want = [log10_evidence(L, np.ones(a))]
        for j in range(1, a):
            want.append(want[0] - log10_evidence(np.delete(L, j, axis=1), np.ones(a - 1)))
        for name, g, w in zip(["evidence"] + ["lod%d" % j for j in range(1, a)], got, want):
            if not abs(g - w) <= 1e-6:
                bad.append("case %d (%d x %d) %s: program %.10g, oracle %.10g" % (cases, n, a, name, g, w))
    if bad:
        print("\n".join(bad[:20]))
        sys.exit(1)
    print("ok %d" % cases)


main()
