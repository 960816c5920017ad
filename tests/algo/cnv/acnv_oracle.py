#!/usr/bin/env python3
"""Independent answers for the tests of Dosecall's joint model, from scipy and numpy.

  acnv_oracle.py ks IN        IN: "x1,x2,..;y1,y2,.." per line; prints scipy's two-sample KS statistic
  acnv_oracle.py betainv IN   IN: "a b p" per line; prints special.betaincinv(a, b, p)
  acnv_oracle.py fit DIST IN  IN: one sample per line; prints the KS p-value against DIST
                              (expon1, expon3 = scale 3, beta35 = Beta(3, 5), tnorm = N(0.2, 0.1) cut to (0, 0.5))
  acnv_oracle.py summary IN   IN: alpha, then samples comma-separated; prints mode, lo, hi, 9 deciles
"""
import math
import sys

import numpy as np
from scipy import optimize, special, stats


def ks(lines):
    for line in lines:
        a, b = line.split(";")
        x = [float(v) for v in a.split(",")]
        y = [float(v) for v in b.split(",")]
        print(repr(float(stats.ks_2samp(x, y).statistic)))


def betainv(lines):
    for line in lines:
        a, b, p = (float(v) for v in line.split())
        print(repr(float(special.betaincinv(a, b, p))))


DISTS = {
    "expon1": stats.expon(),
    "expon3": stats.expon(scale=3),
    "beta35": stats.beta(3, 5),
    "tnorm": stats.truncnorm((0 - 0.2) / 0.1, (0.5 - 0.2) / 0.1, loc=0.2, scale=0.1),
}


def fit(dist, lines):
    x = np.array([float(v) for v in lines])
    print(repr(float(stats.kstest(x, DISTS[dist].cdf).pvalue)))


def summary(lines):
    alpha = float(lines[0])
    x = np.array([float(v) for v in lines[1].split(",")])
    n = len(x)
    sd = np.std(x, ddof=1)
    if sd < 1e-10:
        mode = float(np.mean(x))
    else:
        h = 1.06 * sd * n ** -0.2
        kde = lambda t: -np.mean(np.exp(-0.5 * ((t - x) / h) ** 2)) / (h * math.sqrt(2 * math.pi))
        mode = float(optimize.fminbound(kde, x.min(), x.max(), xtol=1e-9))
    s = np.sort(x)
    k = int(math.floor((1 - alpha) * n))
    widths = s[k:] - s[: n - k]
    i = int(np.argmin(widths))  # first of the narrowest windows
    lo, hi = (s[i], s[i + k]) if widths[i] < s[-1] - s[0] else (s[0], s[-1])
    deciles = np.percentile(x, list(range(10, 100, 10)), method="weibull")
    print(" ".join(repr(float(v)) for v in [mode, lo, hi, *deciles]))


def main():
    kind = sys.argv[1]
    if kind == "fit":
        with open(sys.argv[3]) as f:
            fit(sys.argv[2], [l for l in f.read().split("\n") if l])
        return
    with open(sys.argv[2]) as f:
        lines = [l for l in f.read().split("\n") if l]
    {"ks": ks, "betainv": betainv, "summary": summary}[kind](lines)


main()
