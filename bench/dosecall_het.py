"""Synthetic tumour het pileup for Dosecall's --tumor_het: N sites spread evenly over the
reference's contigs (by length), each contig in three thirds with minor fractions 0.5, 0.1 and
1/3, either allele the minor one at random. Depth 60 reads a site ("fixed") or uniform 20..120
("mixed"). Fixed seed: the same file every time.

usage: dosecall_het.py REF.fai N OUT [fixed|mixed]
"""
import random
import sys

fai, n, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
kind = sys.argv[4] if len(sys.argv) > 4 else "fixed"
if kind not in ("fixed", "mixed"):
    sys.exit("depth kind must be fixed or mixed")
contigs = [(line.split()[0], int(line.split()[1])) for line in open(fai)]
total = sum(length for _, length in contigs)
rng = random.Random(11)
with open(out, "w") as fh:
    for name, length in contigs:
        k = max(1, n * length // total)
        step = length // (k + 1)
        for i in range(k):
            pos = (i + 1) * step
            f = (0.5, 0.1, 1 / 3)[3 * pos // length]
            p = f if rng.random() < 0.5 else 1 - f
            depth = 60 if kind == "fixed" else rng.randint(20, 120)
            alt = sum(rng.random() < p for _ in range(depth))
            fh.write(f"{name}\t{pos}\t{depth - alt}\t{alt}\n")
