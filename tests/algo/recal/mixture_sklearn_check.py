#!/usr/bin/env python3
"""_MixFit and scikit-learn's BayesianGaussianMixture on three well-separated simulated clusters:
the same three means (within 0.05 standard deviations) and the same cluster for at least 99% of
the rows (ours: the component of largest weighted density under the fitted model of the trace).

usage: mixture_sklearn_check.py DRIVER WORKDIR
"""
import subprocess
import sys

import numpy as np
from scipy.stats import multivariate_normal
from sklearn.mixture import BayesianGaussianMixture


def main():
    driver, work = sys.argv[1], sys.argv[2]
    rng = np.random.default_rng(5)
    centres = np.array([[-4.0, 0.0, 1.0], [4.0, 3.0, -1.0], [0.0, -5.0, 4.0]])
    sd = 0.6
    X = np.concatenate([c + sd * rng.standard_normal((400, 3)) for c in centres])
    truth = np.repeat(np.arange(3), 400)
    matrix, out, trace = f"{work}/clusters.tsv", f"{work}/clusters.out", f"{work}/clusters.trace"
    with open(matrix, "w") as f:
        for x in X:
            f.write("\t".join("%.17g" % v for v in x) + "\t1\t0\n")
    subprocess.run([driver, "-t", "2", "--algo", "_MixFit", "--matrix", matrix, "--max_gaussians", "3",
                    "--trace", trace, out], check=True, stderr=subprocess.DEVNULL)
    lines = open(trace).read().split("\n")
    at = lines.index("positive final")
    w, mus, sigmas = [], [], []
    for line in lines[at + 1:at + 4]:
        f = [float(v) for v in line.split("\t")[1:]]
        w.append(10 ** f[0])
        mus.append(f[5:8])
        sigmas.append(np.array(f[8:17]).reshape(3, 3))
    ours = np.argmax([wk * multivariate_normal(m, s).pdf(X) for wk, m, s in zip(w, mus, sigmas)], axis=0)

    bgm = BayesianGaussianMixture(n_components=3, max_iter=150, random_state=0).fit(X)
    theirs = bgm.predict(X)
    bad = []
    for k in range(3):
        # Match each of our components with scikit-learn's nearest mean.
        j = int(np.argmin(((bgm.means_ - mus[k]) ** 2).sum(axis=1)))
        if np.max(np.abs(bgm.means_[j] - mus[k])) > 0.05 * sd:
            bad.append(f"component {k}: mean {mus[k]} against {bgm.means_[j]}")
        same = np.mean(theirs[ours == k] == j) if np.any(ours == k) else 0.0
        if same < 0.99:
            bad.append(f"component {k}: {same:.3f} of its rows in scikit-learn's cluster {j}")
    if len(set(ours[truth == t].tolist()[0] for t in range(3))) != 3:
        bad.append("the three simulated clusters are not three components")
    if bad:
        print("\n".join(bad))
        return 1
    print("agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
