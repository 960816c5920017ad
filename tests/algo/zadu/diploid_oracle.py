#!/usr/bin/env python3
"""Brute-force check of the diploid genotype likelihoods.

    diploid_oracle.py PILEUPS

Each line: fraction mutationRate ref bases quals L0..L9, where bases and quals are comma lists of the
pileup (bases 0..3 = A, C, G, T) and L0..L9 the program's log10 likelihoods in VCF genotype order.
The likelihoods are recomputed here with numpy as plain probabilities: every genotype's chance of each
base is the weighted chance of its two alleles, each allele's chance the sum over the four true bases of
mutation times sequencing error. Prints "ok <lines>" or the mismatches (exit 1).
"""
import sys

import numpy as np

GENOTYPES = [(a2 * (a2 + 1) // 2 + a1, a1, a2) for a2 in range(4) for a1 in range(a2 + 1)]


def weights(u, a1, a2, f):
    if a1 != a2 and u == a1:
        return 1 - f, f
    if a1 != a2 and u == a2:
        return f, 1 - f
    return 0.5, 0.5


def likelihoods(f, em, u, bases, quals):
    mutate = np.full((4, 4), em / 3)  # [true allele, sequenced base before error]
    np.fill_diagonal(mutate, 1 - em)
    out = np.zeros(10)
    for b, q in zip(bases, quals):
        err = 10.0 ** (-q / 10)
        read = np.full(4, err / 3)  # P(observed b | base b')
        read[b] = 1 - err
        p_allele = mutate @ read if q != 0 else np.ones(4)
        for g, a1, a2 in GENOTYPES:
            w1, w2 = weights(u, a1, a2, f)
            out[g] += np.log10(w1 * p_allele[a1] + w2 * p_allele[a2])
    return out


def main():
    bad, lines = [], 0
    for line in open(sys.argv[1]):
        cols = line.split()
        f, em, u = float(cols[0]), float(cols[1]), int(cols[2])
        bases = [int(x) for x in cols[3].split(",")]
        quals = [int(x) for x in cols[4].split(",")]
        ours = np.array([float(x) for x in cols[5:15]])
        want = likelihoods(f, em, u, bases, quals)
        lines += 1
        if not np.allclose(ours, want, rtol=1e-10, atol=1e-9):
            bad.append(f"line {lines}: ours {ours.tolist()} expected {want.tolist()}")
    if bad or lines == 0:
        print("\n".join(bad[:20]) or "no lines read")
        sys.exit(1)
    print(f"ok {lines}")


main()
