#!/usr/bin/env python3
"""Writes a VCF of single breakends for Riftjoin from structural variants planted by SURVIVOR.

  make_breakends.py REF.fa OUTDIR [--contigs N] [--seed S] [--scale K] [--short] [--extra-junctions J]

SURVIVOR simSV plants deletions, tandem duplications and inversions into the first N contigs of
REF. Each junction of the altered genome gives two single breakends, one per side, whose BNDHAP is
the aligned part of the junction haplotype beside its anchor and whose allele carries the rest (the
inserted bases and the stretch across the junction), AD 5; some get a cigar after '|', and on some
the last bases of the stretch across the junction count as aligned (an uncertain junction). Decoys:
breakends with random haplotypes, haplotypes that start with a tandem repeat, junction pairs whose
AD is below the default min_support, and plain records (SNVs, symbolic deletions).

OUTDIR gets in.vcf.gz (+ .tbi, bgzipped and indexed with pysam) and planted.tsv: one line per
planted pair, "chrom1 pos1 chrom2 pos2" (1-based POS of both records). --scale multiplies the planted
counts, --short keeps the SVs short and --extra-junctions adds J junctions between random points
(the benchmark's large set).
"""
import argparse
import os
import random
import subprocess
import sys

import pysam

COMP = {"A": "T", "C": "G", "G": "C", "T": "A", "N": "N"}


def rc(s):
    return "".join(COMP.get(c, "N") for c in reversed(s))


def survivor(sub_fa, outdir, scale, short):
    param = os.path.join(outdir, "survivor.txt")
    counts = {"DUPLICATION": 4 * scale, "INDEL": 8 * scale, "INVERSION": 4 * scale}
    with open(param, "w") as f:
        f.write("PARAMETER FILE: DO JUST MODIFY THE VALUES AND KEEP THE SPACES!\n")
        f.write("DUPLICATION_minimum_length: 200\nDUPLICATION_maximum_length: %d\n" % (500 if short else 2000))
        f.write("DUPLICATION_number: %d\n" % counts["DUPLICATION"])
        f.write("INDEL_minimum_length: 100\nINDEL_maximum_length: %d\n" % (300 if short else 1000))
        f.write("INDEL_number: %d\n" % counts["INDEL"])
        f.write("TRANSLOCATION_minimum_length: 1000\nTRANSLOCATION_maximum_length: 3000\nTRANSLOCATION_number: 0\n")
        f.write("INVERSION_minimum_length: 300\nINVERSION_maximum_length: %d\n" % (500 if short else 1500))
        f.write("INVERSION_number: %d\n" % counts["INVERSION"])
        f.write("INV_del_minimum_length: 600\nINV_del_maximum_length: 800\nINV_del_number: 0\n")
        f.write("INV_dup_minimum_length: 600\nINV_dup_maximum_length: 800\nINV_dup_number: 0\n")
    prefix = os.path.join(outdir, "sim")
    subprocess.run(["SURVIVOR", "simSV", sub_fa, param, "0", "0", prefix], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    svs = []
    with open(prefix + ".vcf") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            info = dict(kv.split("=", 1) for kv in c[7].split(";") if "=" in kv)
            svs.append((c[0], int(c[1]), int(info["END"]), info["SVTYPE"]))
    return svs


def junctions(sv):
    """The junctions of one SV: (X end, Y end), each (pos, 'f' or 'r') 0-based.

    X 'f': the sequence before the junction is the reference up to pos; 'r': the reverse
    complement of the reference from pos on. Y 'f': after the junction comes the reference from pos
    on; 'r': the reverse complement of the reference up to pos."""
    chrom, s, e, kind = sv
    if kind == "DEL":
        return [((s - 1, "f"), (e, "f"))]
    if kind == "DUP":
        return [((e - 1, "f"), (s, "f"))]
    if kind == "INV":
        return [((s - 1, "f"), (e - 1, "r")), ((s, "r"), (e, "f"))]
    return []


class Writer:
    def __init__(self, fasta, rng):
        self.fa = fasta
        self.rng = rng
        self.records = []  # (chrom, pos0, line)
        self.used = set()

    def ref(self, chrom, a, b):
        return self.fa.fetch(chrom, max(0, a), b).upper()

    def junction_text(self, chrom, x, y, ins, width):
        (p, xo), (q, yo) = x, y
        xt = self.ref(chrom, p - width + 1, p + 1) if xo == "f" else rc(self.ref(chrom, p, p + width))
        yt = self.ref(chrom, q, q + width) if yo == "f" else rc(self.ref(chrom, q - width + 1, q + 1))
        return xt, ins, yt

    def breakend(self, chrom, pos, side, a_text, j, b_text, reach, aligned, cigar):
        """Side 1 at pos (A ends there) or side 0 at pos (B starts there)."""
        if side == 1:
            item = a_text[-aligned:]
            novel = j + b_text[:reach]
            allele = self.ref(chrom, pos, pos + 1) + novel + "."
            hap_item = item  # the haplotype is revcomp(item + novel)
            cig = "%dM%dS" % (len(item), len(novel)) if cigar else ""
        else:
            novel = a_text[-reach:] + j if reach else j
            # Some report the last bases of the stretch across the junction as aligned (as a
            # microhomology would): the haplotype stays, the junction becomes uncertain.
            micro = self.rng.choice([0, 0, 3, 6])
            item = novel[len(novel) - micro:] + b_text[:aligned]
            novel = novel[:len(novel) - micro]
            allele = "." + novel + self.ref(chrom, pos, pos + 1)
            hap_item = item
            cig = "%dS%dM" % (len(novel), len(item)) if cigar else ""
        return allele, hap_item + ("|" + cig if cig else "")

    def add(self, chrom, pos, allele, bndhap, ad, svid):
        ref = self.ref(chrom, pos, pos + 1)
        line = "\t".join([chrom, str(pos + 1), svid, ref, allele, "60", "PASS",
                          "SVTYPE=BND;BNDHAP=" + bndhap, "GT:AD", "0/1:7,%d" % ad])
        self.records.append((chrom, pos, line))

    def pair(self, chrom, x, y, svid, ad):
        """Both breakends of one junction; False when a position is taken or too near an end."""
        rng = self.rng
        width = 60
        ins = "".join(rng.choice("ACGT") for _ in range(rng.choice([0, 0, 2, 5])))
        xt, j, yt = self.junction_text(chrom, x, y, ins, width)
        if len(xt) < width or len(yt) < width:
            return False
        ends = []
        for which, (p, o) in (("x", x), ("y", y)):
            reach, aligned, cigar = rng.randint(12, 25), rng.randint(30, 45), rng.random() < 0.5
            if which == "x":
                if o == "f":
                    ends.append((p, 1, xt, j, yt, reach, aligned, cigar))
                else:
                    ends.append((p, 0, rc(yt), rc(j), rc(xt), reach, aligned, cigar))
            else:
                if o == "f":
                    ends.append((p, 0, xt, j, yt, reach, aligned, cigar))
                else:
                    ends.append((p, 1, rc(yt), rc(j), rc(xt), reach, aligned, cigar))
        keys = [(chrom, e[0]) for e in ends]
        if any(k in self.used for k in keys) or keys[0] == keys[1] or min(e[0] for e in ends) < 100:
            return False
        self.used.update(keys)
        for n, (p, side, a, jj, b, reach, aligned, cigar) in enumerate(ends):
            allele, bndhap = self.breakend(chrom, p, side, a, jj, b, reach, aligned, cigar)
            self.add(chrom, p, allele, bndhap, ad, "%s_%d" % (svid, n))
        return (chrom, ends[0][0] + 1, chrom, ends[1][0] + 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("ref")
    ap.add_argument("outdir")
    ap.add_argument("--contigs", type=int, default=3)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--scale", type=int, default=1)
    ap.add_argument("--short", action="store_true", help="shorter SVs, so that many fit")
    ap.add_argument("--extra-junctions", type=int, default=0, help="junctions between random points")
    a = ap.parse_args()
    os.makedirs(a.outdir, exist_ok=True)
    rng = random.Random(a.seed)
    fasta = pysam.FastaFile(a.ref)
    # SURVIVOR's picks are its own; the contigs are the largest few, so that they hold every SV.
    names = sorted(fasta.references, key=lambda n: -fasta.get_reference_length(n))[: a.contigs]
    sub = os.path.join(a.outdir, "sub.fa")
    with open(sub, "w") as f:
        for n in names:
            f.write(">%s\n%s\n" % (n, fasta.fetch(n).upper()))
    svs = survivor(sub, a.outdir, a.scale, a.short)
    w = Writer(fasta, rng)
    planted = []
    big = [n for n in names if fasta.get_reference_length(n) >= 1000]  # room for random points
    for k, sv in enumerate(svs):
        for m, (x, y) in enumerate(junctions(sv)):
            got = w.pair(sv[0], x, y, "sv%d_%d" % (k, m), 5)
            if got:
                planted.append(got)
    # More junctions between random points (the benchmark's bulk: SURVIVOR places thousands of SVs
    # slowly), deletion-like or inversion-like.
    for k in range(a.extra_junctions):
        chrom = rng.choice(big)
        length = fasta.get_reference_length(chrom)
        p, q = sorted(rng.sample(range(200, length - 200), 2))
        ends = [((p, "f"), (q, "f")), ((p, "f"), (q, "r")), ((p, "r"), (q, "f"))][k % 3]
        got = w.pair(chrom, ends[0], ends[1], "extra%d" % k, 5)
        if got:
            planted.append(got)
    # Decoys: junction pairs between random points with too little support (AD 1 -> support 0).
    for k in range(4 * a.scale):
        chrom = rng.choice(big)
        length = fasta.get_reference_length(chrom)
        p, q = sorted(rng.sample(range(200, length - 200), 2))
        w.pair(chrom, (p, "f"), (q, "f"), "low%d" % k, 1)
    # Decoys: random haplotypes and tandem-repeat starts, well supported.
    for k in range(10 * a.scale):
        chrom = rng.choice(big)
        pos = rng.randrange(200, fasta.get_reference_length(chrom) - 200)
        if (chrom, pos) in w.used:
            continue
        w.used.add((chrom, pos))
        hap = "".join(rng.choice("ACGT") for _ in range(rng.randint(25, 60)))
        if k % 3 == 0:
            unit = "".join(rng.choice("ACGT") for _ in range(rng.choice([1, 2, 3])))
            hap = (unit * 30)[:24] + hap
        base = w.ref(chrom, pos, pos + 1)
        allele = base + "." if k % 2 else "." + base
        w.add(chrom, pos, allele, hap, 6, "decoy%d" % k)
    # Plain records.
    for k in range(10 * a.scale):
        chrom = rng.choice(big)
        pos = rng.randrange(200, fasta.get_reference_length(chrom) - 200)
        base = w.ref(chrom, pos, pos + 1)
        if k % 2:
            alt = {"A": "C", "C": "G", "G": "T", "T": "A"}.get(base, "A")
            w.records.append((chrom, pos, "\t".join([chrom, str(pos + 1), "snv%d" % k, base, alt, "30", "PASS",
                                                     "DP=9", "GT:AD", "0/1:5,4"])))
        else:
            w.records.append((chrom, pos, "\t".join([chrom, str(pos + 1), "del%d" % k, base, "<DEL>", ".", "PASS",
                                                     "SVTYPE=DEL;END=%d" % (pos + 300), "GT:AD", "0/1:5,4"])))
    order = {n: i for i, n in enumerate(names)}
    w.records.sort(key=lambda r: (order[r[0]], r[1]))
    path = os.path.join(a.outdir, "in.vcf")
    with open(path, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for n in names:
            f.write("##contig=<ID=%s,length=%d>\n" % (n, fasta.get_reference_length(n)))
        f.write('##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type of structural variant">\n')
        f.write('##INFO=<ID=END,Number=1,Type=Integer,Description="End position">\n')
        f.write('##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">\n')
        f.write('##INFO=<ID=BNDHAP,Number=A,Type=String,Description="Aligned part of the breakend haplotype">\n')
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write('##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\n")
        for r in w.records:
            f.write(r[2] + "\n")
    pysam.tabix_index(path, preset="vcf", force=True)
    with open(os.path.join(a.outdir, "planted.tsv"), "w") as f:
        for p in planted:
            f.write("%s\t%d\t%s\t%d\n" % p)
    print("%d planted pairs, %d records" % (len(planted), len(w.records)), file=sys.stderr)


if __name__ == "__main__":
    main()
