#!/usr/bin/env python3
"""Plants structural variants into a copy of a reference, drawn from a seed.

usage: plant_svs.py REF.fa ALTERED.fa TRUTH.vcf [--seed S] [--count N]

N each (10 by default) of deletions and insertions (half each), tandem duplications, inversions
and balanced translocations (two equal-length segments of two contigs swapped) go into ALTERED.fa;
TRUTH.vcf lists them in reference coordinates: POS is the 0-based first base of the event (the
base after an insertion point), END = POS + SVLEN, and CHR2 names the contig of END. A
translocation has two lines, one per end of its segments. The same reference and seed give the
same files byte for byte: every draw comes from one random.Random(seed), contigs are taken in file
order, and nothing else (time, hash order) enters.

Sizes are those of the usual SURVIVOR parameter file: duplications 200-5000, indels 50-2000,
inversions 300-5000, translocated segments 1000-5000. Events keep 1000 bases from each other and
from contig ends, so every breakpoint stands alone.
"""
import argparse
import os
import random
import sys

SIZES = {"DUP": (200, 5000), "INDEL": (50, 2000), "INV": (300, 5000), "TRA": (1000, 5000)}
GAP = 1000  # between events, and from a contig's ends
TRIES = 100000
COMPLEMENT = str.maketrans("ACGTNacgtn", "TGCANtgcan")


def read_fasta(path):
    names, seqs, cur = [], {}, []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(">"):
                if names:
                    seqs[names[-1]] = "".join(cur)
                names.append(line[1:].split()[0])
                cur = []
            else:
                cur.append(line.strip())
    if names:
        seqs[names[-1]] = "".join(cur)
    return names, seqs


class Genome:
    def __init__(self, names, seqs, rng):
        self.names, self.seqs, self.rng = names, seqs, rng
        self.taken = {n: [] for n in names}  # (begin, end) of each contig's events, GAP apart
        self.edits = {n: [] for n in names}  # (begin, end, replacement) in reference coordinates

    def pick(self, length, avoid=None):
        """A contig (by length) and a start for an event of `length` bases that is clear of others."""
        fit = [n for n in self.names if n != avoid and len(self.seqs[n]) >= length + 2 * GAP]
        if not fit:
            raise SystemExit("plant_svs: no contig holds an event of %d bases" % length)
        weights = [len(self.seqs[n]) for n in fit]
        for _ in range(TRIES):
            contig = self.rng.choices(fit, weights)[0]
            begin = self.rng.randrange(GAP, len(self.seqs[contig]) - GAP - length + 1)
            end = begin + length
            if all(end + GAP <= b or e + GAP <= begin for b, e in self.taken[contig]):
                self.taken[contig].append((begin, end))
                return contig, begin
        raise SystemExit("plant_svs: no room left for an event of %d bases" % length)

    def size(self, kind):
        lo, hi = SIZES[kind]
        return self.rng.randint(lo, hi)

    def altered(self, contig):
        seq, out, at = self.seqs[contig], [], 0
        for begin, end, text in sorted(self.edits[contig]):
            out.append(seq[at:begin])
            out.append(text)
            at = end
        out.append(seq[at:])
        return "".join(out)


def plant(genome, count):
    """Draws the events; returns their truth lines' fields in reference order."""
    rng, records = genome.rng, []

    def record(kind, event, contig, pos, contig2, end, svlen):
        records.append((kind, contig, pos, contig2, end, svlen, "%s%d" % (kind, event)))

    event = 0
    for _ in range(count):
        n = genome.size("DUP")
        c, b = genome.pick(n)
        genome.edits[c].append((b, b + n, genome.seqs[c][b:b + n] * 2))
        record("DUP", event, c, b, c, b + n, n)
        event += 1
    for i in range(count):
        n = genome.size("INDEL")
        if i % 2 == 0:
            c, b = genome.pick(n)
            genome.edits[c].append((b, b + n, ""))
            record("DEL", event, c, b, c, b + n, n)
        else:
            c, b = genome.pick(1)
            genome.edits[c].append((b, b, "".join(rng.choice("ACGT") for _ in range(n))))
            record("INS", event, c, b, c, b + n, n)
        event += 1
    for _ in range(count):
        n = genome.size("INV")
        c, b = genome.pick(n)
        genome.edits[c].append((b, b + n, genome.seqs[c][b:b + n].translate(COMPLEMENT)[::-1]))
        record("INV", event, c, b, c, b + n, n)
        event += 1
    for _ in range(count):
        n = genome.size("TRA")
        c1, b1 = genome.pick(n)
        c2, b2 = genome.pick(n, avoid=c1)
        s1, s2 = genome.seqs[c1][b1:b1 + n], genome.seqs[c2][b2:b2 + n]
        genome.edits[c1].append((b1, b1 + n, s2))
        genome.edits[c2].append((b2, b2 + n, s1))
        record("TRA", event, c1, b1, c2, b2, n)
        record("TRA", event, c1, b1 + n, c2, b2 + n, n)
        event += 1
    order = {n: i for i, n in enumerate(genome.names)}
    return sorted(records, key=lambda r: (order[r[1]], r[2]))


def write_truth(path, names, seqs, records, seed):
    with open(path, "w") as f:
        f.write("##fileformat=VCFv4.2\n##source=plant_svs.py --seed %d\n" % seed)
        for n in names:
            f.write("##contig=<ID=%s,length=%d>\n" % (n, len(seqs[n])))
        for kind, text in (("DEL", "Deletion"), ("DUP", "Tandem duplication"), ("INV", "Inversion"),
                           ("TRA", "Balanced translocation"), ("INS", "Insertion")):
            f.write('##ALT=<ID=%s,Description="%s">\n' % (kind, text))
        f.write('##INFO=<ID=PRECISE,Number=0,Type=Flag,Description="Breakpoints known to the base">\n'
                '##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type of structural variant">\n'
                '##INFO=<ID=SVMETHOD,Number=1,Type=String,Description="Program that planted it">\n'
                '##INFO=<ID=CHR2,Number=1,Type=String,Description="Contig of the END coordinate">\n'
                '##INFO=<ID=END,Number=1,Type=Integer,Description="End position of the structural variant">\n'
                '##INFO=<ID=SVLEN,Number=1,Type=Integer,Description="Length of the event">\n'
                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for kind, c, pos, c2, end, svlen, name in records:
            f.write("%s\t%d\t%s\tN\t<%s>\t.\tPASS\tPRECISE;SVTYPE=%s;SVMETHOD=plant_svs;CHR2=%s;END=%d;SVLEN=%d\n" % (
                c, pos, name, kind, kind, c2, end, svlen))


def main():
    ap = argparse.ArgumentParser(description="Plants structural variants into a copy of a reference.")
    ap.add_argument("ref")
    ap.add_argument("altered")
    ap.add_argument("truth")
    ap.add_argument("--seed", type=int, default=11)
    ap.add_argument("--count", type=int, default=10)
    a = ap.parse_args()
    names, seqs = read_fasta(a.ref)
    if not names:
        sys.exit("plant_svs: no sequence in %s" % a.ref)
    genome = Genome(names, seqs, random.Random(a.seed))
    records = plant(genome, a.count)
    with open(a.altered + ".part", "w") as f:
        for n in names:
            s = genome.altered(n)
            f.write(">%s\n" % n)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")
    write_truth(a.truth + ".part", names, seqs, records, a.seed)
    os.replace(a.altered + ".part", a.altered)
    os.replace(a.truth + ".part", a.truth)


if __name__ == "__main__":
    main()
