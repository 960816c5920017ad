#!/usr/bin/env python3
"""Writes RNA-like single-end alignments over a reference as SAM text on standard output, for the
Exoncut benchmark: genes of two to five exons spread along every contig, reads drawn from their
spliced transcripts and aligned with N elements across the introns (a quarter of them end a few
bases into an intron, aligned there as matches), mapping quality 255. Seeded: the same file for the
same arguments.

    python3 make_rna.py ref.fa READS | samtools sort -o rna.bam - && samtools index rna.bam
"""
import random
import sys


def read_fasta(path):
    seqs, order, name = {}, [], None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith(">"):
                name = line[1:].split()[0]
                seqs[name] = []
                order.append(name)
            elif name:
                seqs[name].append(line.upper())
    return order, {k: "".join(v) for k, v in seqs.items()}


def main():
    order, ref = read_fasta(sys.argv[1])
    total = int(sys.argv[2])
    rnd = random.Random(29)
    length = 100
    out = sys.stdout
    out.write("@HD\tVN:1.6\tSO:unsorted\n")
    for name in order:
        out.write("@SQ\tSN:%s\tLN:%d\n" % (name, len(ref[name])))
    out.write("@RG\tID:rna1\tSM:rna\tPL:ILLUMINA\tLB:rnalib\n")
    genes = []
    for name in order:
        seq = ref[name]
        pos = 1000
        while pos + 20000 < len(seq):
            exons, p = [], pos
            for _ in range(rnd.randint(2, 5)):
                size = rnd.randint(120, 400)
                exons.append((p, p + size))
                p += size + rnd.randint(200, 3000)
            genes.append((name, exons))
            pos = p + rnd.randint(2000, 10000)
    per_gene = max(1, total // max(1, len(genes)))
    n = 0
    for name, exons in genes:
        seq = ref[name]
        coords = [c for s, e in exons for c in range(s, e)]
        if len(coords) <= length:
            continue
        for _ in range(per_gene):
            i = rnd.randint(0, len(coords) - length)
            cols = coords[i:i + length]
            bases = "".join(seq[c] for c in cols)
            cigar, run, prev = [], 1, cols[0]
            for c in cols[1:]:
                if c == prev + 1:
                    run += 1
                else:
                    cigar.append("%dM%dN" % (run, c - prev - 1))
                    run = 1
                prev = c
            cigar.append("%dM" % run)
            cig = "".join(cigar)
            if rnd.random() < 0.2:
                # A read that runs a few bases past an exon end into the intron, aligned there as
                # matches (its last bases disagree with the reference), as a spliced aligner leaves it.
                s, e = exons[rnd.randint(0, len(exons) - 2)] if len(exons) > 1 else exons[0]
                k = rnd.randint(1, 8)
                if e - s > length:
                    start = e - (length - k)
                    cols = [start]
                    cig = "%dM" % length
                    bases = seq[start:e] + "".join(rnd.choice("ACGT") for _ in range(k))
            n += 1
            out.write("r%d\t0\t%s\t%d\t255\t%s\t*\t0\t0\t%s\t%s\tRG:Z:rna1\n"
                      % (n, name, cols[0] + 1, cig, bases, "I" * length))


if __name__ == "__main__":
    main()
