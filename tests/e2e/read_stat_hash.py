#!/usr/bin/python3
"""Per-contig counts and the order hash of _ReadStat, computed independently with pysam.

Usage: read_stat_hash.py BAM MIN_MAPQ [REGION ...]
Reads every record of BAM in file order, or with regions (chr:start-end, 1-based) the reads
that start inside them, region by region (the unplaced reads are then not walked), and keeps those with mapping quality >= MIN_MAPQ, and prints the lines _ReadStat writes:
"contig<TAB>count" per contig with reads, "unmapped<TAB>count" and "hash<TAB>%016x", where the
hash is sum(x_i * 1000003^(n-1-i)) mod 2^64 over the read hashes x_i: the name's 8-byte
little-endian words (the last one zero-padded) go alternately into two FNV-1a-64 lanes (even words
into a lane starting at the FNV offset, odd ones into a lane starting at 0x9E3779B97F4A7C15), one
FNV step combines the lanes (a ^ b), then FNV-1a-64 steps over the 1-based position and the flag.
"""
import sys

import pysam

M = (1 << 64) - 1
P = 1099511628211


def read_hash(name, pos, flag):
    lanes = [14695981039346656037, 0x9E3779B97F4A7C15]
    b = name.encode()
    b += b"\0" * (-len(b) % 8)
    for k, i in enumerate(range(0, len(b), 8)):
        lanes[k % 2] = ((lanes[k % 2] ^ int.from_bytes(b[i:i + 8], "little")) * P) & M
    h = ((lanes[0] ^ lanes[1]) * P) & M
    h = ((h ^ (pos & M)) * P) & M
    return ((h ^ flag) * P) & M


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
        x = read_hash(rec.query_name, rec.reference_start + 1, rec.flag)
        h = (h * 1000003 + x) & M
    for c in order:
        print("%s\t%d" % (c, counts[c]))
    print("unmapped\t%d" % unmapped)
    print("hash\t%016x" % h)


main()
