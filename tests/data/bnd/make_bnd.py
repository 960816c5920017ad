#!/usr/bin/env python3
"""Writes ref.fa (chr1 3000 bases, chr2 2000 bases) and, on standard output, a SAM of 100-base
reads over chr1 of one sample carrying two junctions with chr2 on one haplotype:
  - after chr1:1000 the haplotype continues with chr2 from 501 on (reads crossing it are aligned
    up to chr1:1000 and soft-clipped after it),
  - before chr1:2001 it comes from chr2 up to 1500 (reads crossing it are soft-clipped before
    chr1:2001 and aligned from there).
The other haplotype is the reference. A third junction has a deletion on the other haplotype at
the same base: after chr1:2500 one haplotype continues with chr2 from 1001 on, the other lacks
chr1:2501. Seeded, so the output is always the same."""
import random
import sys

rng = random.Random(7)


def seq(n):
    out = []
    for _ in range(n):
        c = rng.choice("ACGT")
        while out and c == out[-1]:
            c = rng.choice("ACGT")
        out.append(c)
    return "".join(out)


chr1 = seq(3000)
chr2 = seq(2000)
with open(sys.argv[1], "w") as fa:
    for name, s in (("chr1", chr1), ("chr2", chr2)):
        fa.write(">%s\n" % name)
        for i in range(0, len(s), 60):
            fa.write(s[i:i + 60] + "\n")

L, Q = 100, "I" * 100
JA, JB = 1000, 2000  # chr1 0-based: A = last aligned base + 1, B = first aligned base
A2, B2 = 500, 1500   # chr2 0-based: A continues at A2, B comes from chr2[..B2)
reads = []
n = 0
# Reference coverage: one read every 10 bases (about 10x), on both strands.
for s in range(0, len(chr1) - L + 1, 10):
    n += 1
    reads.append(("ref%d" % n, 16 if n % 2 else 0, s, "%dM" % L, chr1[s:s + L]))
# Junction A: aligned chr1[s, JA), then clipped chr2[A2, ...).
for i, s in enumerate(range(JA - 80, JA - 20, 4)):
    a = JA - s
    reads.append(("bndA%d" % i, 16 if i % 2 else 0, s, "%dM%dS" % (a, L - a), chr1[s:JA] + chr2[A2:A2 + L - a]))
# Junction B: clipped chr2[..., B2), then aligned chr1[JB, ...).
for i, c in enumerate(range(20, 80, 4)):
    reads.append(("bndB%d" % i, 16 if i % 2 else 0, JB, "%dS%dM" % (c, L - c), chr2[B2 - c:B2] + chr1[JB:JB + L - c]))
# Junction C: aligned chr1[s, JC), then clipped chr2[C2, ...); and the deletion of chr1[JC, JC + 2).
JC, C2 = 2500, 1000
for i, s in enumerate(range(JC - 80, JC - 20, 4)):
    a = JC - s
    reads.append(("bndC%d" % i, 16 if i % 2 else 0, s, "%dM%dS" % (a, L - a), chr1[s:JC] + chr2[C2:C2 + L - a]))
for i, s in enumerate(range(JC - 78, JC - 18, 4)):
    a = JC - s
    reads.append(("delC%d" % i, 0 if i % 2 else 16, s, "%dM1D%dM" % (a, L - a), chr1[s:JC] + chr1[JC + 1:JC + 1 + L - a]))
reads.sort(key=lambda r: r[2])
out = sys.stdout
out.write("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:%d\n@SQ\tSN:chr2\tLN:%d\n" % (len(chr1), len(chr2)))
out.write("@RG\tID:rg1\tSM:sample1\tPL:ILLUMINA\n")
for name, flag, pos, cigar, s in reads:
    out.write("%s\t%d\tchr1\t%d\t60\t%s\t*\t0\t0\t%s\t%s\tRG:Z:rg1\n" % (name, flag, pos + 1, cigar, s, Q))
