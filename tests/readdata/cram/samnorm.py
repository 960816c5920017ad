#!/usr/bin/env python3
"""Normalises `samtools view` text for comparison: tags sorted as a set; with --drop-mdnm the MD and
NM tags are left out (they are compared against samtools calmd separately)."""
import sys

drop = "--drop-mdnm" in sys.argv
for line in sys.stdin:
    f = line.rstrip("\n").split("\t")
    tags = sorted(t for t in f[11:] if not (drop and t[:3] in ("MD:", "NM:")))
    print("\t".join(f[:11] + tags))
