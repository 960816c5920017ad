#!/usr/bin/env python3
"""Checks the reference coverage of a gVCF with bcftools as the reader.

usage: gvcf_check.py GVCF REF.fa [CONTIG:START-END ...]

bcftools convert --gvcf2vcf expands the reference blocks into one record per position; every
position of the regions (whole contigs of the .fai when none is given) must then be covered by
exactly one record (a variant covers the bases of its REF). Overlapping variant records are
allowed (two calls over one position), but a block position never overlaps another record.
Blocks never overlap each other and their GQ lies in 0..99.
Prints one line per fault and "ok N" with the number of positions checked.
"""
import bisect
import subprocess
import sys


def query(args):
    p = subprocess.run(["bcftools"] + args, capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit("bcftools %s failed: %s" % (" ".join(args[:2]), p.stderr))
    return p.stdout


def main():
    gvcf, ref = sys.argv[1], sys.argv[2]
    regions = {}
    if len(sys.argv) > 3:
        for r in sys.argv[3:]:
            c, span = r.rsplit(":", 1)
            a, b = span.split("-")
            regions.setdefault(c, []).append((int(a), int(b)))
    else:
        for line in open(ref + ".fai"):
            f = line.split("\t")
            regions[f[0]] = [(1, int(f[1]))]
    faults = []
    for line in query(["query", "-i", 'ALT="<NON_REF>"', "-f", "%CHROM\t%POS\t%INFO/END\t[%GQ]\n", gvcf]).splitlines():
        c, pos, end, gq = line.split("\t")
        gq = int(gq)
        if gq < 0 or gq > 99:
            faults.append("block GQ out of range at %s:%s" % (c, pos))
    cover = {}
    blockpos = {}
    out = subprocess.run(["bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\n"],
                         input=subprocess.run(["bcftools", "convert", "--gvcf2vcf", "-f", ref, gvcf],
                                              capture_output=True).stdout,
                         capture_output=True)
    if out.returncode != 0:
        sys.exit("bcftools query failed")
    # Positions of the original blocks (convert drops <NON_REF>-only records into plain REF ones).
    for line in query(["query", "-i", 'ALT="<NON_REF>"', "-f", "%CHROM\t%POS\t%INFO/END\n", gvcf]).splitlines():
        c, pos, end = line.split("\t")
        blockpos.setdefault(c, []).append((int(pos), int(end)))
    lengths = {}
    for line in open(ref + ".fai"):
        f = line.split("\t")
        lengths[f[0]] = int(f[1])
    for line in out.stdout.decode().splitlines():
        c, pos, refa, alt = line.split("\t")
        pos = int(pos)
        cv = cover.get(c)
        if cv is None:
            cv = cover[c] = bytearray(lengths[c] + 2)
        for x in range(pos, min(pos + len(refa), lengths[c] + 1)):
            if cv[x] < 255:
                cv[x] += 1
    checked = 0
    for c, spans in regions.items():
        cv = cover.get(c, bytearray(lengths.get(c, 0) + 2))
        blocks = sorted(blockpos.get(c, []))
        starts = [b[0] for b in blocks]
        for a, b in spans:
            for x in range(a, b + 1):
                checked += 1
                n = cv[x] if x < len(cv) else 0
                if n == 0:
                    faults.append("uncovered %s:%d" % (c, x))
                elif n > 1:
                    i = bisect.bisect_right(starts, x) - 1
                    if i >= 0 and blocks[i][0] <= x <= blocks[i][1]:
                        faults.append("block position covered %d times %s:%d" % (n, c, x))
        for i in range(1, len(blocks)):
            if blocks[i][0] <= blocks[i - 1][1]:
                faults.append("blocks overlap at %s:%d" % (c, blocks[i][0]))
    for f in faults[:50]:
        print(f)
    print("faults %d" % len(faults) if faults else "ok %d" % checked)


main()
