#!/usr/bin/env python3
"""Haplotypes and tumour haplotypes of the copy-number set (see make-cnv-set.sh); run in its folder.

usage: make_haplotypes.py SEED
"""
import random, sys
rng = random.Random(int(sys.argv[1]))
names, seqs = [], {}
for line in open("ref.fa"):
    line = line.strip()
    if line.startswith(">"):
        names.append(line[1:]); seqs[names[-1]] = []
    else:
        seqs[names[-1]].append(line)
seqs = {n: "".join(s) for n, s in seqs.items()}
byLen = sorted(names, key=lambda n: -len(seqs[n]))
h1, h2 = {}, {}
for n in names:
    a, b = list(seqs[n]), list(seqs[n])
    pos = 500
    while pos < len(a):
        alt = rng.choice([x for x in "ACGT" if x != a[pos]])
        (a if rng.random() < 0.5 else b)[pos] = alt
        pos += rng.randint(700, 1300)
    h1[n], h2[n] = "".join(a), "".join(b)
def write(path, hap, order):
    with open(path, "w") as f:
        for n in order:
            f.write(">%s\n" % n)
            s = hap[n]
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")
write("hap1.fa", h1, names); write("hap2.fa", h2, names)
big, second, third = byLen[0], byLen[1], byLen[2]
L = len(seqs[big])
d0, d1 = int(L * 0.20), int(L * 0.20) + 60000
u0, u1 = int(L * 0.60), int(L * 0.60) + 60000
t3 = len(seqs[third])
l0, l1 = int(t3 * 0.3), int(t3 * 0.3) + 50000
# Tumour haplotypes: deletion on hap2, tandem duplication on hap1, LOH (hap2 takes hap1's copy).
t1, t2 = dict(h1), dict(h2)
t2[big] = h2[big][:d0] + h2[big][d1:]
t1[big] = h1[big][:u1] + h1[big][u0:u1] + h1[big][u1:]
t2[third] = h2[third][:l0] + h1[third][l0:l1] + h2[third][l1:]
write("tum1.fa", t1, names); write("tum2.fa", t2, names)
write("gain.fa", h1, [second])
with open("truth.bed", "w") as f:
    f.write("%s\t%d\t%d\tdeletion\t1\n" % (big, d0, d1))
    f.write("%s\t%d\t%d\tduplication\t3\n" % (big, u0, u1))
    f.write("%s\t0\t%d\tgain\t3\n" % (second, len(seqs[second])))
    f.write("%s\t%d\t%d\tloh\t2\n" % (third, l0, l1))
