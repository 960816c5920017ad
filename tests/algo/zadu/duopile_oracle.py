#!/usr/bin/env python3
"""Recomputes sampled Duopile call-statistics lines from the reads with pysam.

usage: duopile_oracle.py REF.fa CALL_STATS.txt COUNT SEED BAM...

The same rules as the caller, written from its description: reads with none of the flags
unmapped, secondary, QC-fail, duplicate and no MAPQ 255; a short fragment's read cut where its
mate's read begins (insert size 1 to 100 or negative, opposite strands); bases of quality 5 or more;
one base per read name at a locus (tumour mates that disagree both dropped; normal mates that
disagree keep the non-reference base); noisy reads (XT:A:M, soft clips of 30% or more of the cigar,
mismatch qualities above 100) left out of the tumour's clean bases; tumour MAPQ 0 left out too.
Checks the clean tumour ref/alt counts, tumor_f and t_lod_fstar, the normal ref/alt counts,
normal_f and init_n_lod. Prints "checked N mismatches M" and the first mismatches.
"""
import math
import random
import sys

import pysam

DROP = 0x4 | 0x100 | 0x200 | 0x400
ACGT = "ACGT"


def clip_window(r, start, end):
    f = r.flag
    isize = r.template_length
    if isize == 0 or isize > 100:
        return start, end
    if not (f & 0x1) or (f & 0xC):
        return start, end
    if bool(f & 0x10) == bool(f & 0x20):
        return start, end
    if f & 0x10:
        if r.next_reference_start + 1 < r.reference_end:
            start = max(start, r.next_reference_start)
    elif r.reference_start <= r.next_reference_start + isize:
        end = min(end, r.reference_start + abs(isize))
    return start, end


def noisy(r, ref):
    if r.query_length == 0:
        return True
    if r.has_tag("XT") and r.get_tag("XT") == "M":
        return True
    total = sum(n for _, n in r.cigartuples)
    clipped = sum(n for op, n in r.cigartuples if op == 4)
    if total > 0 and clipped / total >= 0.30000001192092896:  # the single-precision 0.3
        return True
    seq, quals = r.query_sequence, r.query_qualities
    s = 0
    for qpos, rpos in r.get_aligned_pairs(matches_only=True):
        rb = ref[rpos] if rpos < len(ref) else "N"
        if seq[qpos] != rb:
            s += quals[qpos]
    return s > 100


def lod_term(r, a, b, q, f):
    e = 10 ** (-q / 10)
    if b == r:
        return math.log10(f * e / 3 + (1 - f) * (1 - e)) - math.log10(1 - e)
    if b == a:
        return math.log10(f * (1 - e) + (1 - f) * e / 3) - math.log10(e / 3)
    return 0.0


def log10sum(x, y):
    m, n = max(x, y), min(x, y)
    return m + math.log10(1 + 10 ** (n - m))


def normal_lod(bases, r, a):
    def genotype(x, y):
        ll = 0.0
        for b, q in bases:
            e = 10 ** (-q / 10)
            lx = math.log10(1 - e) if b == x else math.log10(e / 3)
            ly = math.log10(1 - e) if b == y else math.log10(e / 3)
            ll += math.log10(0.5 * 10 ** lx + 0.5 * 10 ** ly)
        return ll
    return genotype(r, r) - log10sum(genotype(r, a), genotype(a, a))


def pileup(bams, samples, contig, pos, ref, is_tumour):
    """(base, quality, mapq, noisy) per kept entry of one sample at pos, in read order."""
    entries = []
    for bam in bams:
        for r in bam.fetch(contig, pos, pos + 1):
            if r.flag & DROP or r.mapping_quality == 255:
                continue
            if (samples.get(r.get_tag("RG")) == "tumour") != is_tumour:
                continue
            lo, hi = clip_window(r, r.reference_start, r.reference_end)
            if not (lo <= pos < hi):
                continue
            for qpos, rpos in r.get_aligned_pairs(matches_only=True):
                if rpos == pos:
                    b = r.query_sequence[qpos]
                    if b in ACGT:
                        entries.append((r.query_name, ACGT.index(b), r.query_qualities[qpos], r.mapping_quality,
                                        noisy(r, ref)))
                    break
    return entries


def remove_overlaps(entries, r, drop_both):
    kept = [True] * len(entries)
    by_name = {}
    for i, e in enumerate(entries):
        j = by_name.get(e[0])
        if j is None:
            by_name[e[0]] = i
            continue
        if entries[j][1] == e[1]:
            if e[2] > entries[j][2]:
                kept[j] = False
                by_name[e[0]] = i
            else:
                kept[i] = False
        elif drop_both:
            kept[i] = kept[j] = False
            del by_name[e[0]]
        elif e[1] == r:
            kept[i] = False
        else:
            kept[j] = False
            by_name[e[0]] = i
    return [e for e, k in zip(entries, kept) if k]


def main():
    ref_path, stats, count, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    bams = [pysam.AlignmentFile(p) for p in sys.argv[5:]]
    samples = {}
    for bam in bams:
        for rg in bam.header.to_dict().get("RG", []):
            samples[rg["ID"]] = rg["SM"]
    fasta = pysam.FastaFile(ref_path)
    lines = [l.rstrip("\n").split("\t") for l in open(stats) if not l.startswith(("##", "contig\t"))]
    random.Random(seed).shuffle(lines)
    lines = lines[:count]
    mismatches = []
    refs = {}
    for f in lines:
        contig, pos = f[0], int(f[1]) - 1
        if contig not in refs:
            refs[contig] = fasta.fetch(contig)
        ref = refs[contig]
        r, a = ACGT.index(f[3]), ACGT.index(f[4])
        t = remove_overlaps(pileup(bams, samples, contig, pos, ref, True), r, True)
        n = remove_overlaps(pileup(bams, samples, contig, pos, ref, False), r, False)
        clean = [(b, q) for _, b, q, mq, nz in t if q >= 5 and mq > 0 and not nz]
        tref = sum(1 for b, _ in clean if b == r)
        talt = sum(1 for b, _ in clean if b == a)
        tf = talt / (talt + tref) if talt else 0.0
        fstar = sum(lod_term(r, a, b, q, tf) for b, q in clean)
        nq = [(b, q) for _, b, q, _, _ in n if q >= 5]
        nref = sum(1 for b, _ in nq if b == r)
        nalt = sum(1 for b, _ in nq if b == a)
        nf = nalt / (nalt + nref) if nalt else 0.0
        nlod = normal_lod(nq, r, a)
        expect = {25: tref, 26: talt, 37: nref, 38: nalt}
        near = {21: tf, 18: fstar, 35: nf, 34: nlod}
        bad = [(i, f[i], v) for i, v in expect.items() if int(f[i]) != v]
        bad += [(i, f[i], round(v, 6)) for i, v in near.items() if abs(float(f[i]) - v) > 1e-6 + 5e-7]
        if bad:
            mismatches.append("%s:%s %s" % (contig, f[1], bad))
    print("checked %d mismatches %d" % (len(lines), len(mismatches)))
    for m in mismatches[:10]:
        print(m)


if __name__ == "__main__":
    main()
