#!/usr/bin/env python3
"""Independent answers for the allele-count model tests, by brute force.

  allele_count_oracle.py genotypes        genotype order per (ploidy, alts) from sorted allele tuples
  allele_count_oracle.py models SEED N    N random sites with the expected model outputs

The bi-allelic problems are solved by enumerating every assignment of ALT copies to the samples
(no dynamic programme, no early stop); multi-allelic sites are first reduced and quantised the way
the models define it, then each reduced problem is enumerated. The multinomial model is checked
against the same EM run on plain probabilities. Output is JSON on stdout.
"""
import itertools
import json
import math
import random
import sys

NEG_INF = float("-inf")


def genotype_order(ploidy, alts):
    tuples = list(itertools.combinations_with_replacement(range(alts + 1), ploidy))
    tuples.sort(key=lambda t: tuple(reversed(t)))
    out = []
    for t in tuples:
        c = [0] * (alts + 1)
        for a in t:
            c[a] += 1
        out.append(c)
    return out


def log10sum(xs):
    xs = list(xs)
    if not xs:
        return NEG_INF
    m = max(xs)
    if m == NEG_INF:
        return m
    return m + math.log10(sum(10.0 ** (x - m) for x in xs))


def table_log10add(a, b):
    # The models' tabulated log10Add (steps of 1e-4 up to a difference of 8).
    lo, hi = min(a, b), max(a, b)
    if lo == NEG_INF or hi == NEG_INF:
        return hi
    d = hi - lo
    if not d < 8.0:
        return hi
    k = int(d * 10000.0 + 0.5)
    return hi + math.log10(1.0 + 10.0 ** (-k / 10000.0))


def round_half_away(x):
    return math.floor(abs(x) + 0.5) * (1 if x >= 0 else -1)


def quantise(gl):
    m = max(gl)
    if m == NEG_INF:
        return [0.0] * len(gl)
    return [-0.1 * round_half_away(-10.0 * (x - m)) for x in gl]


def is_flat(gl):
    return sum(gl) >= -0.1


def log10binom(n, k):
    return math.log10(math.comb(n, k))


def normalise_pair(a, b):
    t = log10sum([a, b])
    return a - t, b - t


def brute_biallelic(samples, priors):
    """samples: list of (ploidy, gl with ploidy+1 entries). Exact L[AC] = log10 P(data | AC)."""
    N = sum(p for p, _ in samples)
    acc = [0.0] * (N + 1)
    for cs in itertools.product(*[range(p + 1) for p, _ in samples]):
        w = 1.0
        for (p, gl), c in zip(samples, cs):
            w *= math.comb(p, c) * 10.0 ** gl[c]
        acc[sum(cs)] += w
    L = [math.log10(acc[ac] / math.comb(N, ac)) if acc[ac] > 0 else NEG_INF for ac in range(N + 1)]
    l0 = L[0]
    la = log10sum(L[1:]) if samples else -1000000.0
    p0 = priors[0]
    pa = log10sum(priors[1:])
    q0, qa = l0 + p0, la + pa
    l0, la = normalise_pair(l0, la)
    q0, qa = normalise_pair(q0, qa)
    mle = max(range(N + 1), key=lambda ac: (L[ac], -ac))
    post = [priors[ac] + L[ac] for ac in range(N + 1)]
    mp = max(range(N + 1), key=lambda ac: (post[ac], -ac))
    srt = sorted(L, reverse=True)
    mle_clear = len(srt) < 2 or srt[0] - srt[1] > 1e-3
    srt = sorted(post, reverse=True)
    map_clear = len(srt) < 2 or srt[0] - srt[1] > 1e-3
    return {
        "L0": l0, "LA": la, "P0": p0, "PA": pa, "Q0": q0, "QA": qa,
        "mle": mle, "map": mp, "mle_clear": mle_clear and map_clear,
    }


def reduce_sample(gl, ploidy, alts, weight, exact):
    order = genotype_order(ploidy, alts)
    buckets = [[] for _ in range(ploidy + 1)]
    for g, c in zip(gl, order):
        buckets[weight(c)].append(g)
    if exact:
        out = [log10sum(b) for b in buckets]
    else:
        out = []
        for b in buckets:
            v = NEG_INF
            for x in b:
                v = table_log10add(v, x)
            out.append(v)
    return quantise(out)


def solve(kind, alts, samples, priors):
    diploid = kind == "diploid"
    data = [(p, gl) for p, gl in samples if gl]
    if alts == 1:
        use = [(p, gl) for p, gl in data if not is_flat(gl)]
        r = brute_biallelic(use, priors)
        return {
            "L0": r["L0"], "LA": r["LA"], "P0": r["P0"], "PA": r["PA"], "Q0": r["Q0"], "QA": r["QA"],
            "mle": [r["mle"]], "per": [0.0 if r["map"] == 0 else -1000000.0],
            "mle_clear": [r["mle_clear"]], "per_clear": [r["mle_clear"]],
        }
    per_raw, mles, clear, pairs = [], [], [], []
    for a in range(1, alts + 1):
        red = []
        for p, gl in data:
            if is_flat(gl):
                continue
            q = reduce_sample(gl, p, alts, lambda c: c[a], diploid)
            # The any-ploidy kernel skips lists that are flat after quantisation.
            if not diploid and is_flat(q):
                continue
            red.append((p, q))
        r = brute_biallelic(red, priors)
        per_raw.append(-r["QA"])
        mles.append(r["mle"])
        clear.append(r["mle_clear"])
        pairs.append((r["L0"], r["LA"]))
    N = log10sum(priors[1:])
    order = sorted(range(alts), key=lambda i: per_raw[i])
    keys = sorted(per_raw)
    ties = any(keys[i + 1] - keys[i] < 0.01 for i in range(len(keys) - 1))
    per = [0.0] * alts
    for t, a in enumerate(order, start=1):
        p1 = t * N
        p0 = math.log10(1.0 - 10.0 ** p1)
        p0, p1 = normalise_pair(p0, p1)
        q0, q1 = normalise_pair(pairs[a][0] + p0, pairs[a][1] + p1)
        per[a] = q0
    red = []
    for p, gl in data:
        if is_flat(gl):
            if diploid:
                red.append((p, [0.0] * (p + 1)))
            continue
        q = reduce_sample(gl, p, alts, lambda c, p=p: p - c[0], diploid)
        if not diploid and is_flat(q):
            continue
        red.append((p, q))
    r = brute_biallelic(red, priors)
    return {
        "L0": r["L0"], "LA": r["LA"], "P0": r["P0"], "PA": r["PA"], "Q0": r["Q0"], "QA": r["QA"],
        "mle": mles, "per": per, "mle_clear": clear, "per_clear": [not ties] * alts,
    }


def multinomial(alts, samples, alpha):
    A = alts + 1
    data = [(p, gl) for p, gl in samples if gl]
    freqs = [1.0 / A] * A
    E = [0.0] * A

    def posteriors(p, gl):
        order = genotype_order(p, alts)
        w = []
        for g, c in zip(gl, order):
            v = 10.0 ** g * math.factorial(p)
            for j in range(A):
                v *= freqs[j] ** c[j] / math.factorial(c[j])
            w.append(v)
        s = sum(w)
        return [x / s for x in w], order

    for _ in range(1000):
        newE = [0.0] * A
        for p, gl in data:
            post, order = posteriors(p, gl)
            for x, c in zip(post, order):
                for j in range(A):
                    newE[j] += x * c[j]
        change = max(abs(E[j] - newE[j]) for j in range(A))
        E = newE
        tot = sum(E[j] + alpha[j] for j in range(A))
        freqs = [(E[j] + alpha[j]) / tot for j in range(A)]
        if change <= 0.1:
            break
    mle = [int(math.floor(E[j] + 0.5)) for j in range(1, A)]
    P0 = 0.0
    value = [0.0] * A
    for p, gl in data:
        post, order = posteriors(p, gl)
        for j in range(1, A):
            pj = sum(x for x, c in zip(post, order) if c[j] > 0)
            value[j] += math.log10(1.0 - pj) if pj < 1.0 else NEG_INF
        P0 += math.log10(post[0])
    la = math.log10(1.0 - 10.0 ** P0) if P0 < 0 else NEG_INF
    l0, la2 = normalise_pair(P0, la)
    q0, qa = normalise_pair(P0 - 1e-10, la - 1e-10)
    # An expected count near .5 may round either way after the approximate EM.
    clear = [abs(E[j] - math.floor(E[j]) - 0.5) > 0.05 for j in range(1, A)]
    return {
        "L0": l0, "LA": la2, "P0": -1e-10, "PA": -1e-10, "Q0": q0, "QA": qa,
        "mle": mle, "per": value[1:], "mle_clear": clear, "per_clear": [True] * alts,
    }


def random_sample(rng, ploidy, alts):
    n = math.comb(ploidy + alts, alts)
    r = rng.random()
    if r < 0.08:
        return []
    if r < 0.16:
        return [0.0] * n
    truth = rng.randrange(n)
    scale = rng.choice([0.5, 1.5, 3.0, 6.0])
    gl = [-round(rng.random() * scale * 10) / 10.0 - (0 if g == truth else 0.3) for g in range(n)]
    gl[truth] = 0.0 if rng.random() < 0.8 else -round(rng.random() * 5) / 10.0
    return gl


def coalescent(het, numchr):
    pri = [0.0] * (numchr + 1)
    s = 0.0
    for i in range(1, numchr + 1):
        pri[i] = math.log10(het / i)
        s += het / i
    pri[0] = math.log10(1.0 - s)
    return pri


def models(seed, count):
    rng = random.Random(seed)
    cases = []
    while len(cases) < count:
        kind = rng.choice(["diploid", "general", "multinomial"])
        alts = rng.choice([1, 1, 2, 2, 3])
        ns = rng.randint(1, 5)
        if kind == "diploid":
            ploidies = [2] * ns
        else:
            ploidies = [rng.randint(1, 3) for _ in range(ns)]
            if kind == "general" and alts > 1 and ns > 3:
                ploidies = [min(p, 2) for p in ploidies]
        samples = [(p, random_sample(rng, p, alts)) for p in ploidies]
        numchr = sum(p for p, gl in samples if gl)
        het = rng.choice([0.001, 0.01, 0.1])
        priors = coalescent(het, numchr)
        case = {"kind": kind, "alts": alts, "ploidy": [p for p, _ in samples], "gl": [gl for _, gl in samples],
                "priors": priors}
        if kind == "multinomial":
            alpha = [10.0] + [rng.choice([0.01, 0.00125]) for _ in range(alts)]
            case["alpha"] = alpha
            if numchr == 0:
                continue
            case["expect"] = multinomial(alts, samples, alpha)
        else:
            case["expect"] = solve(kind, alts, samples, priors)
        cases.append(case)
    return cases


def finite(x):
    # JSON has no infinities; the tests read these strings back.
    if isinstance(x, float) and math.isinf(x):
        return "-inf" if x < 0 else "inf"
    if isinstance(x, list):
        return [finite(v) for v in x]
    if isinstance(x, dict):
        return {k: finite(v) for k, v in x.items()}
    return x


def main():
    if sys.argv[1] == "genotypes":
        out = []
        for ploidy in range(1, 5):
            for alts in range(1, 5):
                out.append({"ploidy": ploidy, "alts": alts, "order": genotype_order(ploidy, alts)})
        json.dump(out, sys.stdout)
    elif sys.argv[1] == "models":
        json.dump(finite(models(int(sys.argv[2]), int(sys.argv[3]))), sys.stdout)
    else:
        sys.exit("unknown mode " + sys.argv[1])


if __name__ == "__main__":
    main()
