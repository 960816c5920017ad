#!/usr/bin/env python3
# Spreads the records of a call set over synthetic contigs, many times over, to make a large
# input of the same feature law: record k takes the columns of call (k mod n), placed every
# SPACING bases on contigs of CONTIG_RECORDS records each. The reference is random bases with
# each record's REF written at its position, so that the calls agree with it.
# usage: tree_big_calls.py calls.vcf(.gz) RECORDS OUTDIR   (writes OUTDIR/ref.fa, OUTDIR/calls.vcf)
import gzip, random, sys

SPACING = 50
CONTIG_RECORDS = 100000

src, total, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
opener = gzip.open if src.endswith(".gz") else open
header, calls = [], []
with opener(src, "rt") as f:
    for line in f:
        if line.startswith("##contig="):
            continue
        if line.startswith("#"):
            header.append(line)
        else:
            cols = line.rstrip("\n").split("\t")
            if len(cols[3]) < SPACING - 1:
                calls.append(cols)
if not calls:
    sys.exit("no records in " + src)
ncontigs = (total + CONTIG_RECORDS - 1) // CONTIG_RECORDS
rng = random.Random(7)
names = ["big%d" % i for i in range(ncontigs)]
length = CONTIG_RECORDS * SPACING + SPACING
with open(out + "/ref.fa", "w") as fa, open(out + "/calls.vcf", "w") as vcf:
    vcf.write(header[0] if header[0].startswith("##fileformat") else "##fileformat=VCFv4.2\n")
    vcf.write("".join("##contig=<ID=%s,length=%d>\n" % (n, length) for n in names))
    vcf.write("".join(h for h in header if not h.startswith("##fileformat")))
    k = 0
    for name in names:
        seq = bytearray(rng.choice(b"ACGT") for _ in range(length))
        lines = []
        for i in range(min(CONTIG_RECORDS, total - k)):
            cols = list(calls[k % len(calls)])
            pos = SPACING * (i + 1)
            seq[pos - 1:pos - 1 + len(cols[3])] = cols[3].encode()
            cols[0], cols[1] = name, str(pos)
            lines.append("\t".join(cols) + "\n")
            k += 1
        vcf.write("".join(lines))
        fa.write(">%s\n" % name)
        for i in range(0, length, 60):
            fa.write(seq[i:i + 60].decode() + "\n")
