#!/usr/bin/env python3
"""Independent re-computation of Mixtrain's close step with numpy/scipy, from the collected matrix.

Reads the dump Mixtrain writes with --matrix_dump: the rows as collected ("#matrix": raw annotation
values, marks, prior log10 odds) and what the run made of them ("#scores": the annotation order,
every row's values after training and scoring, outlier, training and negative marks, VQSLOD and
culprit). From the matrix alone, with the run's seed and options, it redoes the near-zero jitter and
the MQ transform, the normalisation on the training rows with the missing-value noise, the outlier
marks, the annotation reorder, the positive, negative and scored sets, both mixtures (the fit of
mixture_oracle.py), every VQSLOD and culprit, and compares everything to 1e-9 relative.

usage: mixtrain_oracle.py DUMP [--srand S] [--max_gaussians K] [--max_mq M] [--std_thresh T]
                          [--bad_lod_thresh B] [mixture options of mixture_oracle.py]
"""
import argparse
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mixture_oracle as mo  # noqa: E402

JITTER = ["haplotypescore", "fs", "inbreedingcoeff", "sqr"]


def read_dump(path):
    sections, cur = {}, None
    for line in open(path):
        f = line.rstrip("\n").split("\t")
        if f[0].startswith("#"):
            cur = f[0]
            sections[cur] = (f[1:], [])
        else:
            sections[cur][1].append(f)
    return sections


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dump")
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
    ap.add_argument("--max_mq", type=float, default=0.0)
    ap.add_argument("--std_thresh", type=float, default=10.0)
    ap.add_argument("--bad_lod_thresh", type=float, default=-5.0)
    ap.add_argument("--recal", help="the run's recal VCF: one record per row of the input call set")
    o = ap.parse_args()

    s = read_dump(o.dump)
    names, mrows = s["#matrix"]
    n = len(names)
    X = np.array([[float(v) for v in r[:n]] for r in mrows])
    training = np.array([r[n] == "1" for r in mrows])
    aggre = np.array([r[n + 4] == "1" for r in mrows])
    prior = np.array([float(r[n + 5]) for r in mrows])
    N = len(X)

    rng = mo.JavaRandom(o.srand)
    for _ in range(801):
        rng.next_bits(1)

    # Near-zero jitter and the MQ transform, row by row.
    jit = [j for key in JITTER for j in range(n) if names[j].lower() == key]
    mq = max([j for j in range(n) if names[j].lower() == "mq"], default=-1)
    top = math.log((o.max_mq + 0.01) / 0.01) if o.max_mq > 0 else 0.0
    for i in range(N):
        for j in jit:
            if not math.isnan(X[i, j]) and abs(X[i, j]) < 0.01:
                X[i, j] += 0.01 * rng.next_normal()
        if mq >= 0 and not math.isnan(X[i, mq]):
            v = X[i, mq]
            if o.max_mq > 0:
                if v >= o.max_mq + 1e-6:
                    v = math.nan
                else:
                    v = math.log((v + 0.01) / (o.max_mq + 0.01 - v))
                    if abs(v - top) < 0.01:
                        v += 0.05 * rng.next_normal()
            elif abs(v) < 0.01:
                v += 0.05 * rng.next_normal()
            X[i, mq] = v
    M = np.isnan(X)

    # Normalisation on the training rows (population deviation), noise for the missing values.
    mean, sigma = np.zeros(n), np.zeros(n)
    for j in range(n):
        v = X[training & ~M[:, j], j]
        mean[j] = v.sum() / len(v) if len(v) else math.nan
        sigma[j] = math.sqrt(((v - mean[j]) ** 2).sum() / len(v)) if len(v) else math.nan
    for j in range(n):
        for i in range(N):
            X[i, j] = 0.1 * rng.next_normal() if M[i, j] else (X[i, j] - mean[j]) / sigma[j]
    outlier = np.array([any(abs(v) > o.std_thresh for v in row) for row in X])

    # Reorder: training mean (raw units) against the other rows' mean (normalised units).
    keys = []
    for j in range(n):
        v = X[~training & ~M[:, j], j]
        other = v.sum() / len(v) if len(v) else math.nan
        keys.append(-abs(mean[j] - other))
    p = sorted(range(n), key=lambda j: (math.isnan(keys[j]), 0 if math.isnan(keys[j]) else keys[j], j))
    names = [names[j] for j in p]
    X, M = X[:, p], M[:, p]

    # Positive model on the training rows that are no outliers; every row scored.
    pos_idx = [i for i in range(N) if training[i] and not outlier[i]]
    trace = []
    pos = mo.Mixture(o.max_gaussians, n, o, rng, "positive", trace)
    pos.fit(X[pos_idx])
    lod = np.zeros(N)
    pos.evaluate(X, M, lod, prior, False)
    bad = np.array([r[n + 3] == "1" for r in mrows])
    neg_idx = []
    for i in range(N):
        if not outlier[i] and abs(lod[i]) <= mo.DBL_MAX and lod[i] < o.bad_lod_thresh:
            bad[i] = True
            neg_idx.append(i)
    sidx = [i for i in range(N) if not aggre[i]]
    negm = mo.Mixture(min(o.max_neg_gaussians, o.max_gaussians), n, o, rng, "negative", trace)
    negm.fit(X[neg_idx])
    Xs, Ms, ls, ps = X[sidx], M[sidx], lod[sidx].copy(), prior[sidx]
    negm.evaluate(Xs, Ms, ls, ps, True)
    X[sidx], lod[sidx] = Xs, ls
    culprit = [-1] * N
    for k, i in enumerate(sidx):
        best, who = mo.DBL_MAX, -1
        for a in range(n):
            pv, qv = pos.one_dim(Xs[k], Ms[k], a), negm.one_dim(Xs[k], Ms[k], a)
            if not math.isnan(pv) and not math.isnan(qv) and pv - qv < best:
                best, who = pv - qv, a
        culprit[i] = who

    theirs_names, srows = s["#scores"]
    diffs = []
    if theirs_names != names:
        diffs.append(f"annotation order: oracle {names} Mixtrain {theirs_names}")
    if len(srows) != N:
        diffs.append(f"{len(srows)} scored rows, expected {N}")
    for i, r in enumerate(srows[:N]):
        for j in range(n):
            if not mo.close(X[i, j], float(r[j])):
                diffs.append(f"row {i} value {j}: oracle {X[i, j]!r} Mixtrain {r[j]}")
        flags = (r[n] == "1", r[n + 1] == "1", r[n + 2] == "1")
        if flags != (bool(outlier[i]), bool(training[i]), bool(bad[i])):
            diffs.append(f"row {i} outlier/training/negative: oracle {outlier[i], training[i], bad[i]} Mixtrain {flags}")
        if not aggre[i]:
            if not mo.close(lod[i], float(r[n + 3])):
                diffs.append(f"row {i} VQSLOD: oracle {lod[i]!r} Mixtrain {r[n + 3]}")
            if culprit[i] != int(r[n + 4]):
                diffs.append(f"row {i} culprit: oracle {culprit[i]} Mixtrain {r[n + 4]}")
    if o.recal:
        import gzip
        written = sum(1 for l in gzip.open(o.recal, "rt") if not l.startswith("#"))
        if written != len(sidx):
            diffs.append(f"{written} recal records, {len(sidx)} rows of the input call set")
    if diffs:
        print(f"{len(diffs)} differences; the first:", *diffs[:20], sep="\n")
        return 1
    print(f"agree: {N} rows ({N - len(sidx)} aggregate), {len(pos_idx)} positive, {len(neg_idx)} negative, order {' '.join(names)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
