#!/usr/bin/env python3
"""Read counts per target and sample with pysam, for the coverage table of `driver --algo CNV`.

usage: count_oracle.py coverage.tsv in1.bam [in2.bam ...]
A read counts for a target when its alignment overlaps the target's [start, stop) by one base or
more, its flags have none of 0x604 (unmapped, QC fail, duplicate) and it has bases; secondary and
supplementary alignments count. Columns are the SM values of the read groups. Prints "ok", or the
first differing cell, and exits 1 then.
"""
import sys
from collections import defaultdict

import pysam


def main():
    cov, bams = sys.argv[1], sys.argv[2:]
    lines = [l.rstrip("\n").split("\t") for l in open(cov) if not l.startswith("#")]
    header, rows = lines[0], lines[1:]
    samples = header[4:]
    want = defaultdict(int)
    for path in bams:
        with pysam.AlignmentFile(path) as f:
            sm = {rg["ID"]: rg["SM"] for rg in f.header.to_dict().get("RG", [])}
            for r in rows:
                contig, start, stop = r[0], int(r[1]), int(r[2])
                for read in f.fetch(contig, start, stop):
                    if read.flag & 0x604 or read.query_length == 0:
                        continue
                    if read.reference_end is None or read.reference_end <= start or read.reference_start >= stop:
                        continue
                    if not read.has_tag("RG") or read.get_tag("RG") not in sm:
                        continue
                    want[(r[3], sm[read.get_tag("RG")])] += 1
    if sorted(samples) != samples:
        print("MISMATCH: sample columns not in byte order: %s" % samples)
        sys.exit(1)
    n = 0
    for r in rows:
        for s, v in zip(samples, r[4:]):
            if float(v) != want[(r[3], s)]:
                print("MISMATCH: %s %s: table %s, pysam %d" % (r[3], s, v, want[(r[3], s)]))
                sys.exit(1)
            n += want[(r[3], s)]
    if n == 0:
        print("MISMATCH: no read counted at all")
        sys.exit(1)
    print("ok %d reads" % n)


main()
