#!/usr/bin/env python3
"""Builds a _MixFit matrix from a call set: the given INFO annotations (QUAL by the name QUAL),
"." where a record lacks one, normalised by the mean and population standard deviation of the
training rows; the training flag marks records at a position of the truth VCF, the negative flag
records with QUAL below --neg-qual. --jitter SD adds a normal draw of that standard deviation
(seeded, in normalised units) to every present value: annotations with few distinct values
otherwise give mixture components of zero variance in some annotation, whose factorisation then
hangs on rounding noise.

usage: make_matrix.py calls.vcf.gz truth.vcf.gz ANN[,ANN...] [--rows N] [--neg-qual Q] [--jitter SD] > m.tsv
"""
import argparse
import math
import random
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("calls")
    ap.add_argument("truth")
    ap.add_argument("annotations")
    ap.add_argument("--rows", type=int, default=0, help="keep every k-th record so that about N remain")
    ap.add_argument("--neg-qual", type=float, default=10.0)
    ap.add_argument("--jitter", type=float, default=0.0)
    a = ap.parse_args()
    names = a.annotations.split(",")
    fmt = "%CHROM\t%POS\t%QUAL\t" + "\t".join("%INFO/" + n if n != "QUAL" else "%QUAL" for n in names) + "\n"
    calls = subprocess.run(["bcftools", "query", "-f", fmt, a.calls], check=True, capture_output=True, text=True).stdout
    truth = set(subprocess.run(["bcftools", "query", "-f", "%CHROM\t%POS\n", a.truth], check=True,
                               capture_output=True, text=True).stdout.split("\n"))
    rows = []
    for line in calls.splitlines():
        f = line.split("\t")
        vals = [float(v.split(",")[0]) if v not in (".", "") else math.nan for v in f[3:]]
        rows.append((vals, int(f"{f[0]}\t{f[1]}" in truth), int(float(f[2]) < a.neg_qual)))
    if a.rows and len(rows) > a.rows:
        step = len(rows) / a.rows
        rows = [rows[int(i * step)] for i in range(a.rows)]
    n = len(names)
    mean, sd = [], []
    for j in range(n):
        v = [r[0][j] for r in rows if r[1] and not math.isnan(r[0][j])]
        m = sum(v) / len(v)
        mean.append(m)
        sd.append(math.sqrt(sum((x - m) ** 2 for x in v) / len(v)))
    noise = random.Random(11)
    print("#" + "\t".join(names) + "\ttraining\tnegative")
    for vals, tr, neg in rows:
        cells = ["." if math.isnan(x) else "%.17g" % ((x - mean[j]) / sd[j] + a.jitter * noise.gauss(0, 1))
                 for j, x in enumerate(vals)]
        print("\t".join(cells + [str(tr), str(neg)]))


if __name__ == "__main__":
    sys.exit(main())
