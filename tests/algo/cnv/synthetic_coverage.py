#!/usr/bin/env python3
"""Synthetic copy-number coverage tables (numpy, fixed seed) for the CNV tests.

usage: synthetic_coverage.py DIR
Writes DIR/ref.fa(.fai) with contigs chr1 and chr2 of 100 kb, DIR/t.bed, DIR/normals.tsv (six
normal samples N0..N5 over 60 targets of varied capture efficiency) and DIR/tumour.tsv (sample TUM:
targets del_* at half the normal depth, dup_* at one and a half, flat_* unchanged).
"""
import os
import sys

import numpy as np

d = sys.argv[1]
rng = np.random.default_rng(5)
T, S = 60, 6
depth = rng.uniform(200, 600, T)
kinds = ["flat"] * 20 + ["del"] * 10 + ["flat"] * 10 + ["dup"] * 10 + ["flat"] * 10
names, contigs, starts = [], [], []
for t in range(T):
    names.append("%s_%d" % (kinds[t], t))
    contigs.append("chr1" if t < 30 else "chr2")
    starts.append(1000 + (t % 30) * 1500)
with open(os.path.join(d, "ref.fa"), "w") as f, open(os.path.join(d, "ref.fa.fai"), "w") as fai:
    off = 0
    for c in ("chr1", "chr2"):
        f.write(">%s\n" % c)
        off += len(c) + 2
        fai.write("%s\t100000\t%d\t100\t101\n" % (c, off))
        for _ in range(1000):
            f.write("ACGT" * 25 + "\n")
        off += 101 * 1000
with open(os.path.join(d, "t.bed"), "w") as f:
    for t in range(T):
        f.write("%s\t%d\t%d\t%s\n" % (contigs[t], starts[t], starts[t] + 300, names[t]))


def table(path, samples, cols):
    with open(path, "w") as f:
        f.write("##fileFormat  = tsv\n##title= Read counts per target and sample\n")
        f.write("contig\tstart\tstop\tname\t" + "\t".join(samples) + "\n")
        for t in range(T):
            f.write("%s\t%d\t%d\t%s\t" % (contigs[t], starts[t], starts[t] + 300, names[t]))
            f.write("\t".join("%d" % c[t] for c in cols) + "\n")


table(os.path.join(d, "normals.tsv"), ["N%d" % s for s in range(S)],
      [rng.poisson(depth * (0.8 + 0.1 * s)) for s in range(S)])
mult = np.array([{"flat": 1.0, "del": 0.5, "dup": 1.5}[k] for k in kinds])
table(os.path.join(d, "tumour.tsv"), ["TUM"], [rng.poisson(depth * mult)])
print("ok")
