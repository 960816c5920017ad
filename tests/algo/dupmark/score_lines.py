#!/usr/bin/env python3
"""The score-information lines Markscan --fixmate must write for a BAM, from pysam.

usage: score_lines.py INPUT.bam PAIR_START_DIST_THR SCORE_FILE
Compares every field but the ordinal (a tie-break that depends on the fetch windows) and the
extended flag bits; prints the differences and exits 1 when there are any.
"""
import sys

import pysam


def five_prime(r):
    cig = r.cigartuples or []
    if r.is_reverse:
        tail = 0
        for op, n in reversed(cig):
            if op == 5:
                continue
            if op == 4:
                tail += n
            break
        return r.reference_end - 1 + tail
    head = 0
    for op, n in cig:
        if op == 5:
            continue
        if op == 4:
            head += n
        break
    return r.reference_start - head


def main():
    bam, thr, score = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    want = []
    with pysam.AlignmentFile(bam, "rb") as f:
        for r in f.fetch(until_eof=True):
            if r.flag & 0x900 or not r.is_paired or r.next_reference_id < 0:
                continue
            if r.reference_id < 0:
                continue
            other = r.reference_id != r.next_reference_id
            if not other and abs(r.reference_start - r.next_reference_start) < thr:
                continue
            q = r.query_qualities or []
            end = r.reference_end if r.reference_end is not None else r.reference_start + 1
            fp = five_prime(r) if not r.is_unmapped else r.reference_start
            want.append("\t".join([r.next_reference_name, str(r.next_reference_start + 1), "%d;%d;%d;%d;%s" % (
                fp, end, sum(x for x in q if x >= 15), r.flag, r.query_name)]))
    got = []
    with pysam.BGZFile(score) if score.endswith(".gz") else open(score, "rb") as f:
        for line in f.read().decode().splitlines():
            if line.startswith("#"):
                continue
            c = line.split("\t")
            v = c[7].split(";", 5)
            got.append("\t".join([c[0], c[1], "%s;%s;%s;%d;%s" % (v[0], v[1], v[2], int(v[3]) & 0xffff, v[5])]))
    missing = sorted(set(want) - set(got))
    extra = sorted(set(got) - set(want))
    print("%d lines expected, %d written, %d missing, %d extra" % (len(want), len(got), len(missing), len(extra)))
    for x in (missing[:3] + extra[:3]):
        print(x)
    return 1 if missing or extra or len(want) != len(got) else 0


if __name__ == "__main__":
    sys.exit(main())
