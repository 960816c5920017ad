#!/usr/bin/env python3
"""Writes a small random reference and paired reads for the BAM fixtures (fixed seed).

Usage: make_reads.py ref.fa r1.fq r2.fq
Reads: pairs drawn from the contigs with a few mismatches and indels, some pairs that straddle
16 kb index windows, and pairs of random sequence that stay unmapped.
"""
import random
import sys

rng = random.Random(20261213)
contigs = [("chrA", 60000), ("chrB", 40000), ("chrC", 5000)]
ref = {n: "".join(rng.choice("ACGT") for _ in range(l)) for n, l in contigs}

with open(sys.argv[1], "w") as f:
    for n, _ in contigs:
        f.write(">%s\n" % n)
        s = ref[n]
        for i in range(0, len(s), 60):
            f.write(s[i:i + 60] + "\n")

comp = {"A": "T", "C": "G", "G": "C", "T": "A", "N": "N"}


def rc(s):
    return "".join(comp[c] for c in reversed(s))


def mutate(s):
    s = list(s)
    for _ in range(rng.randint(0, 3)):
        i = rng.randrange(len(s))
        s[i] = rng.choice("ACGT")
    if rng.random() < 0.1:
        i = rng.randrange(10, len(s) - 10)
        if rng.random() < 0.5:
            del s[i:i + rng.randint(1, 4)]
        else:
            s[i:i] = rng.choice("ACGT") * rng.randint(1, 3)
    return "".join(s)


L = 100
with open(sys.argv[2], "w") as f1, open(sys.argv[3], "w") as f2:
    n = 0
    for name, length in contigs:
        pairs = max(40, length // 80)
        for _ in range(pairs):
            frag = rng.randint(250, 450)
            start = rng.randrange(0, length - frag)
            a = mutate(ref[name][start:start + L])
            b = mutate(rc(ref[name][start + frag - L:start + frag]))
            if rng.random() < 0.5:
                a, b = b, a
            n += 1
            for f, s in ((f1, a), (f2, b)):
                q = "".join(chr(33 + rng.randint(2, 40)) for _ in s)
                f.write("@p%05d\n%s\n+\n%s\n" % (n, s, q))
    for _ in range(60):
        n += 1
        for f in (f1, f2):
            s = "".join(rng.choice("ACGT") for _ in range(L))
            f.write("@u%05d\n%s\n+\n%s\n" % (n, s, "I" * L))
