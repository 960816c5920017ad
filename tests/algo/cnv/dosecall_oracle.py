#!/usr/bin/env python3
"""Independent answers for the Dosecall unit tests, from scipy.

  dosecall_oracle.py brent IN       IN: "name lo hi start" per line; prints "name x" (fminbound)
  dosecall_oracle.py binom IN       IN: "A C G T N ref" per line; prints the normal's het decision
  dosecall_oracle.py quad IN        IN: "a r alpha beta f"; prints log of the integral over the bias
  dosecall_oracle.py fit IN         IN: "segment a r" per line; prints mu sigma2 pi f_1 .. f_k, maximum
"""
import math
import sys

import numpy as np
from scipy import integrate, optimize, special, stats

# The functions the Brent cases name; maximised, so fminbound gets their negation.
FUNCS = {
    "quad03": lambda x: -(x - 0.3) ** 2,
    "cosine": lambda x: math.cos(x),
    "skewed": lambda x: math.log(x) - x / 3.0,
    "quartic": lambda x: -(x - 1.7) ** 4 - 0.1 * x,
    "logit": lambda x: 7 * math.log(x) + 3 * math.log(1 - x),
}


def brent(lines):
    for line in lines:
        name, lo, hi, _start = line.split()
        f = FUNCS[name]
        x = optimize.fminbound(lambda t: -f(t), float(lo), float(hi), xtol=1e-10)
        print(name, repr(float(x)))


def binom(lines, min_raw=15, p_thresh=0.05):
    slot = {"A": 0, "C": 1, "G": 2, "T": 3}
    for line in lines:
        f = line.split()
        c = [int(v) for v in f[:5]]
        ref = f[5]
        d = sum(c[:4])
        if d + c[4] < min_raw:
            print("0 0")
            continue
        e = c[slot.get(ref, 4)]
        major = max(c[:4])
        if major == 0 or major == d or d - e < 0:
            print("0 0")
            continue
        p = 2 * stats.binom.cdf(d - major, d, 0.5)
        print(f"{e} {d - e}" if p > p_thresh else "0 0")


def log_integral(a, r, alpha, beta, f):
    # Gamma(alpha, rate beta) prior on the bias times the counts' likelihood with the alternate
    # allele at fraction f: f^a ((1-f) l)^r / ((1-f) l + f)^n.
    n = a + r

    def log_integrand(lam):
        return (alpha * math.log(beta) - special.gammaln(alpha) + (alpha - 1) * math.log(lam) - beta * lam
                + a * math.log(f) + r * math.log((1 - f) * lam) - n * math.log((1 - f) * lam + f))

    # Scale by the integrand's peak so quad works on numbers near 1.
    grid = np.linspace(1e-6, 20, 20001)
    peak = max(log_integrand(x) for x in grid[::50])
    val, _ = integrate.quad(lambda lam: math.exp(log_integrand(lam) - peak), 0, np.inf, limit=500,
                            epsabs=0, epsrel=1e-12)
    return peak + math.log(val)


def quad(lines):
    for line in lines:
        a, r, alpha, beta, f = line.split()
        print(repr(log_integral(int(a), int(r), float(alpha), float(beta), float(f))))


def approx_log_integral(a, r, alpha, beta, f):
    # The closed-form approximation, written out again from its formula.
    n = a + r
    w = (a - alpha + 1) * (1 - f) + beta * f
    l0 = (math.sqrt(w * w + 4 * beta * f * (1 - f) * (alpha + r - 1)) - w) / (2 * beta * (1 - f))
    y = (1 - f) / ((1 - f) * l0 + f)
    kappa = n * y * y - (alpha + r - 1) / (l0 * l0)
    rho = 1 - kappa * l0 * l0
    return ((-kappa * l0 - beta) * l0 + alpha * math.log(beta) - special.gammaln(alpha) + a * math.log(f)
            + r * math.log(1 - f) + (alpha + r - rho) * math.log(l0) - n * math.log((1 - f) * l0 + f)
            + special.gammaln(rho) - rho * math.log(-kappa * l0))


def fit(lines):
    segs = {}
    for line in lines:
        s, a, r = line.split()
        segs.setdefault(int(s), []).append((int(a), int(r)))
    keys = sorted(segs)

    def seg_ll(sites, mu, s2, pi, f):
        alpha, beta = mu * mu / s2, mu / s2
        total = 0.0
        for a, r in sites:
            c = math.log(pi) + special.gammaln(a + 1) + special.gammaln(r + 1) - special.gammaln(a + r + 2)
            x = math.log((1 - pi) / 2) + approx_log_integral(a, r, alpha, beta, f)
            y = math.log((1 - pi) / 2) + approx_log_integral(a, r, alpha, beta, 1 - f)
            total += special.logsumexp([c, x, y])
        return total

    def neg(theta):
        mu, s2, pi = theta[:3]
        return -sum(seg_ll(segs[k], mu, s2, pi, theta[3 + i]) for i, k in enumerate(keys))

    start = [1.0, 0.1, 0.01] + [0.25] * len(keys)
    bounds = [(1e-3, 5), (1e-4, 1), (1e-6, 0.1)] + [(1e-4, 0.5)] * len(keys)
    res = optimize.minimize(neg, start, method="L-BFGS-B", bounds=bounds,
                            options={"ftol": 1e-15, "gtol": 1e-10, "maxiter": 5000})
    print(" ".join(repr(float(v)) for v in res.x), repr(float(-res.fun)))


def main():
    kind, path = sys.argv[1], sys.argv[2]
    with open(path) as fh:
        lines = [l for l in fh.read().splitlines() if l.strip()]
    {"brent": brent, "binom": binom, "quad": quad, "fit": fit}[kind](lines)


if __name__ == "__main__":
    main()
