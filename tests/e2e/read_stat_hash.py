#!/usr/bin/python3
"""Per-contig counts and the order hash of _ReadStat, computed independently with pysam.

Usage: read_stat_hash.py BAM MIN_MAPQ [REGION ...]
Reads every record of BAM in file order, or with regions (chr:start-end, 1-based) the reads
that start inside them, region by region (the unplaced reads are then not walked), and keeps those with mapping quality >= MIN_MAPQ, and prints the lines _ReadStat writes:
"contig<TAB>count" per contig with reads, "unmapped<TAB>count" and "hash<TAB>%016x", where the
hash is sum(x_i * 1000003^(n-1-i)) mod 2^64 over the FNV-1a-64 hashes x_i of
"name<TAB>1-based position<TAB>flag".
"""
import sys

import pysam

M = (1 << 64) - 1


def fnv(text):
    h = 14695981039346656037
    for b in text.encode():
        h = ((h ^ b) * 1099511628211) & M
    return h


def main():
    path, minq = sys.argv[1], int(sys.argv[2])
    regions = sys.argv[3:]
    bam = pysam.AlignmentFile(path, "rb")
    counts, order, unmapped, h = {}, [], 0, 0
    if regions:
        recs = []
        for r in regions:
            contig, span = r.split(":")
            lo, hi = (int(x) for x in span.split("-"))
            recs.extend(x for x in bam.fetch(region=r) if lo - 1 <= x.reference_start < hi)
    else:
        recs = bam.fetch(until_eof=True)
    for rec in recs:
        if rec.mapping_quality < minq:
            continue
        if rec.reference_id < 0:
            unmapped += 1
        else:
            c = rec.reference_name
            if c not in counts:
                counts[c] = 0
                order.append(c)
            counts[c] += 1
        x = fnv("%s\t%d\t%d" % (rec.query_name, rec.reference_start + 1, rec.flag))
        h = (h * 1000003 + x) & M
    for c in order:
        print("%s\t%d" % (c, counts[c]))
    print("unmapped\t%d" % unmapped)
    print("hash\t%016x" % h)


main()
