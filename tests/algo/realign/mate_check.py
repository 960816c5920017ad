#!/usr/bin/env python3
"""Counts pairs whose mate fields disagree with the mate as written (fixmate's view).

    mate_check.py in.bam

Prints "pairs=N bad_mpos=N bad_tlen=N bad_mc=N bad_mq=N" over primary pairs with both reads
present: MPOS/MRNM must be the mate's position and contig, TLEN the negation of the mate's, an MC
tag the mate's cigar and an MQ tag the mate's mapping quality.
"""
import sys

import pysam


def main():
    seen = {}
    pairs = bad_mpos = bad_tlen = bad_mc = bad_mq = 0
    with pysam.AlignmentFile(sys.argv[1]) as bam:
        for r in bam.fetch(until_eof=True):
            if not r.is_paired or r.is_secondary or r.is_supplementary:
                continue
            m = seen.pop(r.query_name, None)
            if m is None:
                seen[r.query_name] = r
                continue
            pairs += 1
            for a, b in ((r, m), (m, r)):
                if not b.is_unmapped and (a.next_reference_id != b.reference_id or a.next_reference_start != b.reference_start):
                    bad_mpos += 1
                if a.has_tag("MC") and not b.is_unmapped and a.get_tag("MC") != b.cigarstring:
                    bad_mc += 1
                if a.has_tag("MQ") and not b.is_unmapped and a.get_tag("MQ") != b.mapping_quality:
                    bad_mq += 1
            if r.template_length != -m.template_length:
                bad_tlen += 1
    print(f"pairs={pairs} bad_mpos={bad_mpos} bad_tlen={bad_tlen} bad_mc={bad_mc} bad_mq={bad_mq}")


if __name__ == "__main__":
    main()
