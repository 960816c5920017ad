#!/usr/bin/env python3
"""Independent re-computation of the recalibration's Gaussian mixture fit with numpy/scipy.

Reads the matrix given to _MixFit, fits the positive model on the training rows and the negative
model on the flagged rows with the same options and seed, and compares every EM iteration's
weights, probSum, hyper-parameters, means and covariances (the --trace file), then every row's
positive score, lod and culprit (the output file), to 1e-9 relative.

usage: mixture_oracle.py MATRIX OUT TRACE [--max_gaussians K] [--max_neg_gaussians K]
                         [--srand S] [--partsize P] [--consistent] [--max_iter N] ...
Exit status 0 when everything agrees; 1 with the first differences printed otherwise.
"""
import argparse
import math
import sys

import numpy as np

np.seterr(all="ignore")  # infinities and underflows are part of the rules, as in C
from scipy import linalg
from scipy.special import digamma

LOG10E_HALF = 0.5 * math.log10(math.e)
LOG10_2PI = math.log10(2 * math.pi)
DBL_MAX = sys.float_info.max


class JavaRandom:
    """java.util.Random: 48-bit LCG, Java's output rules and polar-method normal draws."""
    MUL, ADD, MASK = 0x5DEECE66D, 0xB, (1 << 48) - 1

    def __init__(self, seed):
        self.state = (seed ^ self.MUL) & self.MASK
        self.spare = None

    def next_bits(self, bits):
        self.state = (self.state * self.MUL + self.ADD) & self.MASK
        v = (self.state >> (48 - bits)) & 0xFFFFFFFF
        return v - (1 << 32) if v >= 1 << 31 else v

    def next_int64(self):
        v = ((self.next_bits(32) << 32) + self.next_bits(32)) & ((1 << 64) - 1)
        return v - (1 << 64) if v >= 1 << 63 else v

    def next_uniform(self):
        return ((self.next_bits(26) << 27) + self.next_bits(27)) * 2.0 ** -53

    def next_bool(self):
        return self.next_bits(1) != 0

    def next_normal(self):
        if self.spare is not None:
            v, self.spare = self.spare, None
            return v
        while True:
            x1 = 2 * self.next_uniform() - 1
            x2 = 2 * self.next_uniform() - 1
            s = x1 * x1 + x2 * x2
            if 0 < s < 1:
                break
        f = math.sqrt(-2 * math.log(s) / s)
        self.spare = x2 * f
        return x1 * f


def chol_inverse(m):
    """The inverse from the Cholesky factor (LAPACK dpotrf then dpotri), mirrored to full."""
    c, info = linalg.lapack.dpotrf(m, lower=1)
    if info != 0:
        raise SystemExit(f"oracle: matrix not positive definite (info {info})")
    inv, info = linalg.lapack.dpotri(c, lower=1)
    if info != 0:
        raise SystemExit(f"oracle: dpotri failed (info {info})")
    low = np.tril(inv)
    return low + np.tril(inv, -1).T


def chunk_ranges(n, p):
    c = int((n - 1) / p) + 1 if n > 0 else (1 if p > 1 else 0)
    return [(t * p, min(n, (t + 1) * p)) for t in range(c)]


class Component:
    def __init__(self, d, o):
        self.mu = np.zeros(d)
        self.sigma = np.zeros((d, d))
        self.a, self.b, self.lam = o.prior_counts, o.shrinkage, o.dirichlet
        self.prob = 0.0
        self.inv = None
        self.denom = 0.0


class Mixture:
    def __init__(self, k, d, o, rng, label, trace):
        self.k, self.d, self.o, self.rng, self.label, self.trace = k, d, o, rng, label, trace
        self.g = [Component(d, o) for _ in range(k)]
        self.w = np.full(k, math.log10(1.0 / k))
        self.prior_sigma = np.eye(d) / 200.0

    # initialisation
    def random_mu(self, c):
        for i in range(self.d):
            c.mu[i] = 8 * self.rng.next_uniform() - 4

    def random_sigma(self, c):
        n = self.d
        L = np.zeros((n, n))
        for i in range(n):
            for j in range(i, n):
                u = 0.55 + 1.25 * self.rng.next_uniform()
                L[j, i] = u * (-1 if self.rng.next_bool() else 1)
        c.sigma = L @ L.T

    def init(self, X):
        for c in self.g:
            self.random_mu(c)
        for _ in range(self.o.kmeans_iter):
            mus = np.array([c.mu for c in self.g])
            dist = ((mus[None, :, :] - X[:, None, :]) ** 2).sum(axis=2)
            near = np.argmin(dist, axis=1)  # the first of equal distances
            near[~(dist.min(axis=1) < DBL_MAX)] = -1
            for k, c in enumerate(self.g):
                sel = near == k
                if sel.any():
                    c.mu = X[sel].sum(axis=0) / sel.sum()
            for k, c in enumerate(self.g):
                if not (near == k).any():
                    self.random_mu(c)
        for c in self.g:
            c.prob = 1.0 / self.k
            self.random_sigma(c)

    # EM
    def estep(self, X):
        sum_lam = sum(c.lam for c in self.g)
        n = self.d
        ll = np.zeros((self.k, len(X)))
        for k, c in enumerate(self.g):
            inv = chol_inverse(c.sigma) * c.a
            s = sum(digamma((c.a - j) * 0.5) for j in range(n))
            lndet = 2 * np.sum(np.log(np.diag(np.linalg.cholesky(c.sigma)))) if n else 0.0
            lam = (s - lndet + n * math.log(2)) * 0.5
            pi = digamma(c.lam) - digamma(sum_lam)
            denom = (-n / (2 * c.b) + lam + pi) / math.log(10)
            dd = X - c.mu
            ll[k] = -LOG10E_HALF * np.einsum("ij,jk,ik->i", dd, inv, dd) + denom
        m = ll.max(axis=0)
        e = 10.0 ** (ll - m)
        return e / e.sum(axis=0)

    def mstep(self, X, R, ml):
        s = 0.0 if ml else self.o.shrinkage
        for k, c in enumerate(self.g):
            r = R[k]
            prob = (0.0 if ml else 1e-10) + r.sum()
            prob = max(prob, 1e-10)
            mu = (r[:, None] * X).sum(axis=0) / prob if len(X) else np.zeros(self.d)
            mw = prob / (s + prob)
            wishart = mw * s * np.outer(mu, mu)
            dd = X - mu
            scatter = (r[:, None] * dd).T @ dd if len(X) else np.zeros((self.d, self.d))
            if ml:
                c.sigma = scatter / prob
                c.mu = mu
            else:
                c.sigma = scatter + self.prior_sigma + wishart
                c.mu = mw * mu
                c.a, c.b, c.lam = prob + self.o.prior_counts, prob + s, prob + self.o.dirichlet
            c.prob = prob

    def update_weights(self):
        p = np.array([c.prob for c in self.g])
        w = np.log10(p / p.sum())
        e = 10.0 ** (w - w.max())
        w = np.log10(e / e.sum())
        delta = float(np.sum(np.abs(self.w - w)))
        self.w = w
        return delta

    def regularize(self, c, ridge):
        n = self.d
        if c.prob < 1e-10:
            c.prob = 1e-10
            c.sigma = np.eye(n) * ridge
        for _ in range(n):
            try:
                np.linalg.cholesky(c.sigma)
                return
            except np.linalg.LinAlgError:
                c.sigma = c.sigma + np.eye(n) * ridge

    def record(self, head):
        if self.trace is None:
            return
        rows = []
        for k, c in enumerate(self.g):
            rows.append([self.w[k], c.prob, c.a, c.b, c.lam] + list(c.mu) + list(c.sigma.ravel()))
        self.trace.append((f"{self.label} {head}", rows))

    def fit(self, X):
        self.init(X)
        R = None
        for i in range(self.o.max_iter):
            R = self.estep(X)
            self.mstep(X, R, False)
            delta = self.update_weights()
            self.record(f"iter {i}")
            if i >= self.o.min_iter - 1 and delta < self.o.prob_tol:
                break
        if R is None:
            R = self.estep(X)
        self.mstep(X, R, True)
        for c in self.g:
            self.regularize(c, 1e-4)
        self.update_weights()
        self.record("final")
        for c in self.g:
            c.inv = chol_inverse(c.sigma)
            c.inv_rows = c.inv.tolist()
            c.mu_list = c.mu.tolist()
            c.denom = -self.d * 0.5 * LOG10_2PI - 0.5 * 2 * np.sum(np.log10(np.diag(np.linalg.cholesky(c.sigma))))

    # scoring
    def terms(self, x):
        # The quadratic form in the order the density rule states it (y = inverse . d, then d . y):
        # a tight component has a large inverse, and another summation order moves the last digits.
        # Plain Python floats: the same doubles and operations, without numpy's cost per element
        # (scoring every row is most of this script's time).
        xs = x.tolist()
        n = self.d
        out = []
        for k, c in enumerate(self.g):
            mu = c.mu_list
            d = [xs[i] - mu[i] for i in range(n)]
            q = 0.0
            for i in range(n):
                row = c.inv_rows[i]
                y = 0.0
                for j in range(n):
                    y += row[j] * d[j]
                q += y * d[i]
            out.append(q * -LOG10E_HALF + c.denom + self.w[k])
        return np.array(out)

    def score(self, x, miss, rng):
        if not miss.any():
            v = self.terms(x)
            m = v.max()
            return m + math.log10(np.sum(10.0 ** (v - m)))
        total, n = 0.0, 0
        idx = [a for a in range(len(x)) if miss[a]]
        T = self.o.iter_for_marginal
        if self.o.iter_for_marginal_mode == 0:
            plan = [[a] for a in idx for _ in range(T)]
        else:
            plan = [idx for _ in range(T * len(idx))]
        for draw in plan:
            for a in draw:
                x[a] = rng.next_normal()
            v = self.terms(x)
            m = v.max()
            total += 10.0 ** m * np.sum(10.0 ** (v - m))
            n += 1
        return float(np.log10(total / n)) if n else math.nan

    def one_dim(self, x, miss, a):
        if miss[a]:
            return math.nan
        v = []
        for k, c in enumerate(self.g):
            sd = c.sigma[a, a]
            z = (x[a] - c.mu[a]) / sd
            v.append(self.w[k] - LOG10E_HALF * z * z - math.log10(math.sqrt(2 * math.pi) * sd))
        v = np.array(v)
        m = v.max()
        return m + math.log10(np.sum(10.0 ** (v - m)))

    def evaluate(self, X, M, lod, prior, negative):
        n = len(X)
        ranges = chunk_ranges(n, self.o.partsize)
        if self.o.consistent:
            rngs = [self.rng] * len(ranges)
        else:
            s = self.rng.next_int64() & 0xFFFFFFFF
            ss = s - (1 << 32) if s >= 1 << 31 else s
            rngs = []
            for c in range(len(ranges)):
                h = (s ^ ((c + 0x9E3779B9 + (s << 6) + ((ss >> 2) & 0xFFFFFFFF)) & 0xFFFFFFFF)) & 0xFFFFFFFF
                rngs.append(JavaRandom(h - (1 << 32) if h >= 1 << 31 else h))
        for (b, e), rng in zip(ranges, rngs):
            for i in range(b, e):
                v = self.score(X[i], M[i], rng)
                if math.isnan(v):
                    raise SystemExit(f"oracle: NaN score at row {i}")
                if not negative:
                    lod[i] = v
                elif abs(lod[i]) > DBL_MAX:
                    lod[i] = (rng.next_uniform() + 1.0) * self.o.min_accept_lod
                else:
                    lod[i] = prior[i] - v + lod[i]


def close(a, b):
    return abs(a - b) <= 1e-9 * max(abs(a), abs(b)) + 1e-12 or (math.isinf(a) and a == b)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("matrix")
    ap.add_argument("out")
    ap.add_argument("trace")
    ap.add_argument("--srand", type=int, default=47382911)
    ap.add_argument("--max_gaussians", type=int, default=8)
    ap.add_argument("--max_neg_gaussians", type=int, default=2)
    ap.add_argument("--max_iter", type=int, default=150)
    ap.add_argument("--min_iter", type=int, default=2)
    ap.add_argument("--kmeans_iter", type=int, default=100)
    ap.add_argument("--shrinkage", type=float, default=1.0)
    ap.add_argument("--dirichlet", type=float, default=0.001)
    ap.add_argument("--prior_counts", type=float, default=20.0)
    ap.add_argument("--prob_tol", type=float, default=0.002)
    ap.add_argument("--min_accept_lod", type=float, default=-2000.0)
    ap.add_argument("--iter_for_marginal", type=int, default=20)
    ap.add_argument("--iter_for_marginal_mode", type=int, default=0)
    ap.add_argument("--partsize", type=int, default=131072)
    ap.add_argument("--consistent", action="store_true")
    o = ap.parse_args()

    X, M, train, neg = [], [], [], []
    for line in open(o.matrix):
        if not line.strip() or line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        X.append([math.nan if v in (".", "nan", "NaN") else float(v) for v in f[:-2]])
        train.append(f[-2] == "1")
        neg.append(f[-1] == "1")
    X = np.array(X)
    M = np.isnan(X)
    rng = JavaRandom(o.srand)
    for _ in range(801):
        rng.next_bits(1)
    for a in range(X.shape[1]):
        for i in range(len(X)):
            if M[i, a]:
                X[i, a] = 0.1 * rng.next_normal()
    d = X.shape[1]
    trace = []
    pos = Mixture(o.max_gaussians, d, o, rng, "positive", trace)
    pos.fit(X[np.array(train)])
    lod = np.zeros(len(X))
    prior = np.zeros(len(X))
    pos.evaluate(X, M, lod, prior, False)
    pos_lod = lod.copy()
    negm = None
    culprit = [-1] * len(X)
    if any(neg):
        negm = Mixture(min(o.max_neg_gaussians, o.max_gaussians), d, o, rng, "negative", trace)
        negm.fit(X[np.array(neg)])
        negm.evaluate(X, M, lod, prior, True)
        for i in range(len(X)):
            best, who = DBL_MAX, -1
            for a in range(d):
                p, q = pos.one_dim(X[i], M[i], a), negm.one_dim(X[i], M[i], a)
                if not math.isnan(p) and not math.isnan(q) and p - q < best:
                    best, who = p - q, a
            culprit[i] = who

    bad = []
    # The trace: blocks of "<label> iter i delta D" or "<label> final", then one line per component.
    theirs = []
    for line in open(o.trace):
        f = line.rstrip("\n").split("\t")
        if len(f) == 1:
            w = f[0].split(" ")
            theirs.append((" ".join(w[:3]) if w[1] == "iter" else f[0], []))
        else:
            theirs[-1][1].append([float(v) for v in f[1:]])
    if [h for h, _ in theirs] != [h for h, _ in trace]:
        bad.append(f"iteration sequence differs: ours {[h for h, _ in trace]} theirs {[h for h, _ in theirs]}")
    else:
        for (head, mine), (_, them) in zip(trace, theirs):
            for k, (r1, r2) in enumerate(zip(mine, them)):
                for j, (v1, v2) in enumerate(zip(r1, r2)):
                    if not close(v1, v2):
                        bad.append(f"{head} component {k} value {j}: oracle {v1!r} _MixFit {v2!r}")
    rows = []
    for line in open(o.out):
        if line.startswith("#"):
            break  # the model dumps follow the scores
        rows.append(line.rstrip("\n").split("\t"))
    if len(rows) != len(X):
        bad.append(f"{len(rows)} scored rows, expected {len(X)}")
    for i, r in enumerate(rows[:len(X)]):
        if not close(pos_lod[i], float(r[0])):
            bad.append(f"row {i} positive score: oracle {pos_lod[i]!r} _MixFit {r[0]}")
        if not close(lod[i], float(r[1])):
            bad.append(f"row {i} lod: oracle {lod[i]!r} _MixFit {r[1]}")
        if culprit[i] != int(r[2]):
            bad.append(f"row {i} culprit: oracle {culprit[i]} _MixFit {r[2]}")
    if bad:
        print(f"{len(bad)} differences; the first:", *bad[:20], sep="\n")
        return 1
    print(f"agree: {len(trace)} traced steps, {len(X)} rows")
    return 0


if __name__ == "__main__":
    sys.exit(main())
