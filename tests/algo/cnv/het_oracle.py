#!/usr/bin/env python3
"""The het pileup files Dosecall should write, from samtools mpileup and scipy.

usage: het_oracle.py REF TARGETS.bed TUMOUR.bam NORMAL.bam OUT_PREFIX [min_raw_reads p_thresh]
Counts A, C, G, T and N per sample at every target position with samtools mpileup under the same
read and base rules (flags 0xf04 dropped, MAPQ >= 30, base quality >= 20, no BAQ, no overlap
clipping, no depth cap, anomalous pairs kept), applies the het test (normal: both alleles present
and 2 P(X <= minor) > p_thresh for X ~ Binomial(depth, 0.5), scipy.stats.binom.cdf), and writes
OUT_PREFIX_normal.het and OUT_PREFIX_tumor.het.
"""
import re
import subprocess
import sys

from scipy import stats

ref, bed, tumour, normal, out = sys.argv[1:6]
min_raw = int(sys.argv[6]) if len(sys.argv) > 6 else 15
p_thresh = float(sys.argv[7]) if len(sys.argv) > 7 else 0.05
SLOT = {"A": 0, "C": 1, "G": 2, "T": 3}

# The driver merges overlapping intervals; positions inside any target are counted once.
cmd = ["samtools", "mpileup", "-B", "-x", "-A", "-d0", "-q30", "-Q20", "--ff", "0xf04", "-f", ref, "-l", bed,
       normal, tumour]
proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
indel = re.compile(r"[+-](\d+)")


def counts(ref_base, text):
    c = [0, 0, 0, 0, 0]
    i = 0
    while i < len(text):
        ch = text[i]
        if ch == "^":
            i += 2
            continue
        if ch in "+-":
            m = indel.match(text, i)
            i = m.end() + int(m.group(1))
            continue
        if ch in ".,":
            c[SLOT.get(ref_base, 4)] += 1
        elif ch.upper() in SLOT:
            c[SLOT[ch.upper()]] += 1
        elif ch in "Nn":
            c[4] += 1
        i += 1
    return c


def het(c, ref_base, binomial):
    d = sum(c[:4])
    if d + c[4] < min_raw:
        return None
    e = c[SLOT.get(ref_base, 4)]
    if d - e < 0:
        return None
    if binomial:
        major = max(c[:4])
        if major == 0 or major == d:
            return None
        if not 2 * stats.binom.cdf(d - major, d, 0.5) > p_thresh:
            return None
    if e == 0 and d - e == 0:
        return None
    return e, d - e


normal_lines = ["CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n"]
tumour_lines = []
for line in proc.stdout:
    f = line.rstrip("\n").split("\t")
    contig, pos, ref_base = f[0], int(f[1]), f[2].upper()
    n = counts(ref_base, f[4])
    t = counts(ref_base, f[7]) if len(f) > 7 else [0] * 5
    hn = het(n, ref_base, True)
    if hn is None:
        continue
    normal_lines.append(f"{contig}\t{pos}\t{hn[0]}\t{hn[1]}\n")
    ht = het(t, ref_base, False)
    if ht is not None:
        tumour_lines.append(f"{contig}\t{pos}\t{ht[0]}\t{ht[1]}\n")
if proc.wait() != 0:
    sys.exit("samtools mpileup failed")
with open(out + "_normal.het", "w") as fh:
    fh.writelines(normal_lines)
with open(out + "_tumor.het", "w") as fh:
    fh.writelines(tumour_lines)
