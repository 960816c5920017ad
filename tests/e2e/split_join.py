#!/usr/bin/env python3
"""Joins a split output again: the main file's columns and one group file's columns, matched by
INFO RECID, into one VCF text (RECID removed) on standard output.

usage: split_join.py MAIN.vcf.gz GROUP.vcf.gz
The header is the main file's meta lines with the group file's column line. Fails when a RECID
of one file is missing in the other or when CHROM and POS disagree.
"""
import gzip
import sys


def records(path):
    meta, column, recs = [], None, {}
    with gzip.open(path, "rt") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("##"):
                meta.append(line)
            elif line.startswith("#"):
                column = line
            else:
                c = line.split("\t")
                info = c[7].split(";")
                if not info[0].startswith("RECID="):
                    sys.exit("no RECID first in %s: %s" % (path, line[:80]))
                rid = int(info[0][6:])
                c[7] = ";".join(info[1:]) or "."
                recs[rid] = c
    return meta, column, recs


def main():
    meta, _, mrec = records(sys.argv[1])
    _, column, grec = records(sys.argv[2])
    if sorted(mrec) != sorted(grec):
        sys.exit("RECIDs differ")
    out = [l for l in meta if not l.startswith("##INFO=<ID=RECID,")]
    out.append(column)
    for rid in sorted(mrec):
        m, g = mrec[rid], grec[rid]
        if m[:2] != g[:2]:
            sys.exit("RECID %d: %s:%s against %s:%s" % (rid, m[0], m[1], g[0], g[1]))
        if g[2:7] != ["."] * 5 or g[7] != ".":
            sys.exit("RECID %d: group columns not empty" % rid)
        out.append("\t".join(m[:8] + g[8:]))
    sys.stdout.write("\n".join(out) + "\n")


main()
