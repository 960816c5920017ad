#!/usr/bin/env python3
"""Copies a BAM with the mapping quality of some reads changed, chosen by a hash of the read name
and its mate number (so a pair may have one changed read and one not): one read in six gets
MAPQ 3, below the SV stages' default minimum of 6, one in forty MAPQ 255 (unknown). The aligner
gives nearly every read of the simulated SV set MAPQ 60, where no mapping-quality rule would
show.

usage: lower_mapq.py IN.bam OUT.bam
"""
import sys
import zlib

import pysam


def main():
    src, dst = sys.argv[1], sys.argv[2]
    with pysam.AlignmentFile(src) as inp, pysam.AlignmentFile(dst, 'wb', template=inp) as out:
        for r in inp.fetch(until_eof=True):
            h = zlib.crc32(('%s/%d' % (r.query_name, r.flag & 0xC0)).encode())
            if h % 6 == 0:
                r.mapping_quality = 3
            elif h % 40 == 1:
                r.mapping_quality = 255
            out.write(r)
    pysam.index(dst)
    return 0


if __name__ == '__main__':
    sys.exit(main())
