#!/usr/bin/env python3
"""Copies a BAM with the mate fields of some records made wrong: 0x8 and 0x20 flipped, TLEN
changed; with --illumina, read names are replaced by Illumina-style names whose tile coordinates
put some duplicate copies within 100 pixels of their original.

usage: scramble_mates.py IN.bam OUT.bam [--seed S] [--illumina] [--no-scramble] [--keep-0x8]
(--keep-0x8 flips only 0x20: samtools fixmate takes 0x8 as given)
"""
import random
import sys

import pysam


def main():
    args = sys.argv[1:]
    src, dst = args[0], args[1]
    seed = int(args[args.index("--seed") + 1]) if "--seed" in args else 7
    illumina = "--illumina" in args
    scramble = "--no-scramble" not in args
    keep8 = "--keep-0x8" in args
    rnd = random.Random(seed)
    names = {}

    def coords(name):
        # A duplicate copy ("dup_" + original name) sits near its original on half the pairs.
        base = name[4:] if name.startswith("dup_") else name
        if base not in names:
            names[base] = (rnd.randint(1101, 1116), rnd.randint(1000, 20000), rnd.randint(1000, 20000), len(names))
        tile, x, y, n = names[base]
        if name.startswith("dup_"):
            if n % 2 == 0:
                x, y = x + rnd.randint(-60, 60), y + rnd.randint(-60, 60)
            else:
                tile = 1101 + (tile - 1100) % 16
        return "M1:7:FC%d:1:%d:%d:%d" % (n % 3, tile, x, y)

    with pysam.AlignmentFile(src, "rb") as f, pysam.AlignmentFile(dst, "wb", header=f.header) as out:
        cache = {}
        for r in f.fetch(until_eof=True):
            if illumina:
                if r.query_name not in cache:
                    cache[r.query_name] = coords(r.query_name)
                r.query_name = cache[r.query_name]
            if scramble and rnd.random() < 0.3:
                r.flag ^= 0x8 if (rnd.random() < 0.5 and not keep8) else 0x20
            if scramble and rnd.random() < 0.3:
                r.template_length = rnd.randint(-1000, 1000)
            out.write(r)
    pysam.index(dst)


if __name__ == "__main__":
    main()
