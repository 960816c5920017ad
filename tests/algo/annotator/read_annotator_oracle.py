#!/usr/bin/env python3
"""Independent references for the strand-bias and rank-sum statistics, by exact enumeration.

usage: read_annotator_oracle.py fisher a b c d ...     two-sided p of each 2x2 table (4 numbers each)
       read_annotator_oracle.py ranksum ALT;REF ...    z of each pair of comma-separated groups
Fisher: the sum of the probabilities of every table with the same margins that is not more
probable than the observed one (relative slack 1e-10). Rank sum: groups of at most 9 values take
the exact distribution of U over all arrangements of the pooled values (z = the normal quantile of
P(U < u) + P(U = u) / 2); larger groups the tie-corrected normal formula with continuity
correction +1 (direction -1).
"""
import itertools
import math
import statistics
import sys
from fractions import Fraction


def table_p(a, b, c, d):
    n = a + b + c + d
    return math.exp(math.lgamma(a + b + 1) + math.lgamma(c + d + 1) + math.lgamma(a + c + 1) + math.lgamma(b + d + 1)
                    - math.lgamma(a + 1) - math.lgamma(b + 1) - math.lgamma(c + 1) - math.lgamma(d + 1)
                    - math.lgamma(n + 1))


def fisher(a, b, c, d):
    p0 = table_p(a, b, c, d)
    r1, c1, n = a + b, a + c, a + b + c + d
    total = 0.0
    for x in range(max(0, r1 + c1 - n), min(r1, c1) + 1):
        p = table_p(x, r1 - x, c1 - x, n - r1 - c1 + x)
        if p <= p0 * (1 + 1e-10):
            total += p
    return min(1.0, total)


def ranks(values):
    s = sorted(values)
    r = {}
    i = 0
    while i < len(s):
        j = i
        while j < len(s) and s[j] == s[i]:
            j += 1
        r[s[i]] = Fraction(i + 1 + j, 2)
        i = j
    return r


def u_stat(alt, pooled_ranks):
    return sum(pooled_ranks[v] for v in alt) - Fraction(len(alt) * (len(alt) + 1), 2)


def ranksum(alt, ref):
    if not alt or not ref:
        return float("nan")
    pooled = alt + ref
    rk = ranks(pooled)
    u = u_stat(alt, rk)
    m, n = len(alt), len(ref)
    if m <= 9 and n <= 9:
        less = equal = count = 0
        for idx in itertools.combinations(range(m + n), m):
            uu = sum(rk[pooled[i]] for i in idx) - Fraction(m * (m + 1), 2)
            count += 1
            if uu < u:
                less += 1
            elif uu == u:
                equal += 1
        return statistics.NormalDist().inv_cdf((less + equal / 2) / count)
    N = m + n
    T = 0
    for v in set(pooled):
        t = pooled.count(v)
        T += t ** 3 - t
    if T == N ** 3 - N:
        return 0.0
    return float(2 * u - m * n + 1) / math.sqrt(m * n * (N + 1) / 3 * (1 - T / (N ** 3 - N)))


def main():
    if sys.argv[1] == "fisher":
        v = [int(x) for x in sys.argv[2:]]
        for i in range(0, len(v), 4):
            print("%.12g" % fisher(*v[i:i + 4]))
    else:
        for pair in sys.argv[2:]:
            a, r = pair.split(";")
            alt = [int(x) for x in a.split(",") if x]
            ref = [int(x) for x in r.split(",") if x]
            print("%.12g" % ranksum(alt, ref))


if __name__ == "__main__":
    main()
