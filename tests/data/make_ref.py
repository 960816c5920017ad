#!/usr/bin/env python3
"""Writes small FASTA fixtures: several contigs with different line widths, soft-masked
(lower-case) stretches, ragged last lines, and the same genome with CRLF line ends."""
import random
import sys

random.seed(20261213)
contigs = [("chrA", 250, 7), ("chrB", 1000, 60), ("chrC", 13, 13), ("chrD", 333, 13), ("chrE", 1, 5)]


def sequence(n):
    s = [random.choice("ACGTN" if random.random() < 0.02 else "ACGT") for _ in range(n)]
    i = 0
    while i < n:  # soft-masked runs
        if random.random() < 0.05:
            k = random.randint(1, 30)
            s[i:i + k] = [c.lower() for c in s[i:i + k]]
            i += k
        i += 1
    return "".join(s[:n])


def write(path, eol):
    random.seed(20261213)
    with open(path, "w", newline="") as f:
        for name, length, width in contigs:
            seq = sequence(length)
            f.write(">" + name + " description text" + eol)
            for i in range(0, length, width):
                f.write(seq[i:i + width] + eol)


write(sys.argv[1], "\n")
write(sys.argv[2], "\r\n")
