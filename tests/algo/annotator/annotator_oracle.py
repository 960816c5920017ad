#!/usr/bin/env python3
"""Independent answers for the annotator tests.

  annotator_oracle.py excesshet   lines "homref het homvar pvalue": the mid-p value for too many
                                  heterozygotes from the exact distribution of the het count
                                  (Levene's formula with factorials, no recurrences)
  annotator_oracle.py tandem SEED N
                                  lines "ref alt following unit refcount altcount" (unit "-" and
                                  counts 0 when nothing is written), by trying every period
"""
import math
import random
import sys
from fractions import Fraction


def het_distribution(n, nr):
    # P(het = h | n diploid samples, nr copies of the rarer allele), exact.
    nc = 2 * n - nr
    out = {}
    for h in range(nr % 2, nr + 1, 2):
        a = (nr - h) // 2  # rare homozygotes
        b = n - h - a      # common homozygotes
        if b < 0:
            continue
        out[h] = Fraction(math.factorial(n) * 2 ** h * math.factorial(nr) * math.factorial(nc),
                          math.factorial(a) * math.factorial(h) * math.factorial(b) * math.factorial(2 * n))
    return out


def excesshet(homref, het, homvar):
    n = homref + het + homvar
    rare = min(homref, homvar)
    nr = het + 2 * rare
    if nr <= 1:
        return 0.5
    d = het_distribution(n, nr)
    s = sum(d.values())
    p = d.get(het, 0) / 2 + sum(v for h, v in d.items() if h > het)
    return float(p / s)


def tandem(ref, alt, following):
    if len(ref) == len(alt):
        return None
    longer = alt if len(alt) > len(ref) else ref
    extra = longer[1:]
    n = len(extra)
    unit = extra
    for u in range(1, n // 2 + 1):
        if n % u == 0 and extra == extra[:u] * (n // u):
            unit = extra[:u]
            break
    u = len(unit)

    def match(a):
        m = 0
        while m < len(a) - 1 and a[1 + m] == unit[m % u]:
            m += 1
        return m

    def follow(a, m):
        if m != len(a) - 1:
            return 0
        ph = (len(a) - 1) % u
        f = 0
        while f < len(following) and following[f] == unit[(ph + f) % u]:
            f += 1
        return f

    rm, am = match(ref), match(alt)
    r0 = rm // u
    rc = (rm + follow(ref, rm)) // u - r0
    ac = (am + follow(alt, am)) // u - r0
    if rc == 0 or ac == 0:
        return None
    return unit, rc, ac


def main():
    if sys.argv[1] == "excesshet":
        for hr in range(0, 9):
            for h in range(0, 9):
                for hv in range(0, 6):
                    if hr + h + hv == 0:
                        continue
                    print(hr, h, hv, repr(excesshet(hr, h, hv)))
        for row in [(50, 40, 10), (0, 60, 0), (100, 0, 100), (300, 5, 1)]:
            print(*row, repr(excesshet(*row)))
    elif sys.argv[1] == "tandem":
        rng = random.Random(int(sys.argv[2]))
        for _ in range(int(sys.argv[3])):
            unit = "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 4)))
            anchor = rng.choice("ACGT")
            k = rng.randint(0, 3)
            ins = unit * rng.randint(1, 3)
            if rng.random() < 0.2:
                ins = "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 6)))
            body = unit * k
            ref = anchor + body
            alt = anchor + body + ins if rng.random() < 0.5 else anchor + body[len(unit):] if k else anchor + ins
            if rng.random() < 0.5:
                ref, alt = alt, ref
            following = unit * rng.randint(0, 4) + "".join(rng.choice("ACGT") for _ in range(3))
            following = (ref[1:] if len(ref) > 1 else "") + following
            r = tandem(ref, alt, following)
            if r is None:
                print(ref, alt, following, "-", 0, 0)
            else:
                print(ref, alt, following, r[0], r[1], r[2])
    else:
        sys.exit("unknown mode")


if __name__ == "__main__":
    main()
