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
import re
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
    blockpos = {}
    # Positions of the original blocks (convert drops <NON_REF>-only records into plain REF ones).
    for line in query(["query", "-i", 'ALT="<NON_REF>"', "-f", "%CHROM\t%POS\t%INFO/END\n", gvcf]).splitlines():
        c, pos, end = line.split("\t")
        blockpos.setdefault(c, []).append((int(pos), int(end)))
    lengths = {}
    for line in open(ref + ".fai"):
        f = line.split("\t")
        lengths[f[0]] = int(f[1])
    # The expansion has one record per position of the genome: it is read as a stream, line by
    # line, never held whole in memory.
    cover = {}
    convert = subprocess.Popen(["bcftools", "convert", "--gvcf2vcf", "-f", ref, gvcf], stdout=subprocess.PIPE)
    reader = subprocess.Popen(["bcftools", "query", "-f", "%CHROM\t%POS\t%REF\n"], stdin=convert.stdout,
                              stdout=subprocess.PIPE)
    convert.stdout.close()
    name, cv, last = None, None, 0
    for line in reader.stdout:
        c, pos, refa = line.split(b"\t")
        if c != name:
            name = c
            key = c.decode()
            cv = cover.get(key)
            if cv is None:
                cv = cover[key] = bytearray(lengths[key] + 2)
            last = lengths[key]
        pos = int(pos)
        n = len(refa) - 1  # the bases of REF, without the line's newline
        if n == 1:
            if pos <= last and cv[pos] < 255:
                cv[pos] += 1
            continue
        for x in range(pos, min(pos + n, last + 1)):
            if cv[x] < 255:
                cv[x] += 1
    if reader.wait() != 0 or convert.wait() != 0:
        sys.exit("bcftools convert --gvcf2vcf or query failed")
    checked = 0
    for c, spans in regions.items():
        cv = cover.get(c, bytearray(lengths.get(c, 0) + 2))
        blocks = sorted(blockpos.get(c, []))
        starts = [b[0] for b in blocks]
        for a, b in spans:
            checked += b - a + 1
            seg = cv[a:b + 1]
            seg += bytes(b - a + 1 - len(seg))  # positions past the contig's end are uncovered
            # Only positions not covered exactly once need a look.
            for m in re.finditer(b"[^\x01]", seg):
                x = a + m.start()
                n = seg[m.start()]
                if n == 0:
                    faults.append("uncovered %s:%d" % (c, x))
                else:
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
