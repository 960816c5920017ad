#!/usr/bin/env python3
"""Writes simulated RNA alignments over ref.fa as SAM text on standard output (seeded, so the same
file every time): a few genes of two to four exons on chrA and chrB, reads drawn from their spliced
transcripts and aligned with N elements across the introns, soft clips at some read ends, and
reads that end a few bases past an exon into the intron, aligned there as matches (so their last
bases disagree with the reference, as a spliced aligner leaves them). Most records have mapping
quality 255, some 60 or 3; a few reads are unmapped.

    python3 make_spliced.py ref.fa | samtools sort -o spliced.bam - && samtools index spliced.bam
"""
import random
import sys


def read_fasta(path):
    seqs, name = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith(">"):
                name = line[1:].split()[0]
                seqs[name] = []
            elif name:
                seqs[name].append(line.upper())
    return {k: "".join(v) for k, v in seqs.items()}


def main():
    ref = read_fasta(sys.argv[1])
    rnd = random.Random(29)
    out = ["@HD\tVN:1.6\tSO:unsorted"]
    for name in ("chrA", "chrB", "chrC"):
        out.append("@SQ\tSN:%s\tLN:%d" % (name, len(ref[name])))
    out.append("@RG\tID:rna1\tSM:rna\tPL:ILLUMINA\tLB:rnalib")
    length = 76
    n = 0

    def record(contig, pos, cigar, seq, flag, mapq):
        nonlocal n
        n += 1
        qual = "".join(chr(33 + rnd.randint(20, 40)) for _ in seq)
        out.append("\t".join(["s%05d" % n, str(flag), contig, str(pos + 1), str(mapq), cigar, "*", "0", "0", seq,
                              qual, "RG:Z:rna1", "NM:i:0"]))

    for contig, starts in (("chrA", (2000, 15000, 31000, 47000)), ("chrB", (3000, 21000))):
        for g in starts:
            # Exons of 60 to 300 bases and introns of 80 to 2500 bases.
            exons, at = [], g
            for _ in range(rnd.randint(2, 4)):
                size = rnd.randint(60, 300)
                exons.append((at, at + size))
                at += size + rnd.randint(80, 2500)
            # Transcript coordinates to genome coordinates.
            tx = [(s, e) for s, e in exons]
            tlen = sum(e - s for s, e in tx)
            for _ in range(rnd.randint(40, 70)):
                t0 = rnd.randint(0, max(0, tlen - length))
                # The exon blocks of [t0, t0 + length) on the genome.
                blocks, t = [], 0
                for s, e in tx:
                    lo, hi = max(t0, t), min(t0 + length, t + (e - s))
                    if lo < hi:
                        blocks.append((s + lo - t, s + hi - t))
                    t += e - s
                seq = "".join(ref[contig][s:e] for s, e in blocks)
                cigar = ""
                for k, (s, e) in enumerate(blocks):
                    if k:
                        cigar += "%dN" % (s - blocks[k - 1][1])
                    cigar += "%dM" % (e - s)
                pos = blocks[0][0]
                kind = rnd.random()
                if kind < 0.15 and len(blocks) > 1:
                    # Ends a few bases into the intron: the next exon's first bases aligned as
                    # matches after the first block.
                    k = rnd.randint(1, 8)
                    s, e = blocks[0]
                    seq = ref[contig][s:e] + ref[contig][blocks[1][0]:blocks[1][0] + k]
                    cigar = "%dM" % (e - s + k)
                elif kind < 0.3 and len(blocks) > 1:
                    # Starts a few bases before the last exon, inside the intron.
                    k = rnd.randint(1, 8)
                    s, e = blocks[-1]
                    prev = blocks[-2][1]
                    seq = ref[contig][prev - k:prev] + ref[contig][s:e]
                    pos = s - k
                    cigar = "%dM" % (e - s + k)
                elif kind < 0.4:
                    clip = rnd.randint(2, 9)
                    seq = "".join(rnd.choice("ACGT") for _ in range(clip)) + seq
                    cigar = "%dS" % clip + cigar
                flag = 16 if rnd.random() < 0.5 else 0
                mapq = 255 if rnd.random() < 0.8 else rnd.choice([60, 3])
                record(contig, pos, cigar, seq, flag, mapq)
    for _ in range(5):
        n += 1
        seq = "".join(rnd.choice("ACGT") for _ in range(length))
        out.append("\t".join(["u%05d" % n, "4", "*", "0", "0", "*", "*", "0", "0", seq, "I" * length, "RG:Z:rna1"]))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
