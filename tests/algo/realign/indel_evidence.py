#!/usr/bin/env python3
"""How well the alignments of a BAM agree with the truth indels, counted independently of the
file's own tags.

    indel_evidence.py ref.fa truth.vcf.gz a.bam [b.bam ...]

For each BAM prints one line of tab-separated key=value figures:
  near_mm    mismatching aligned bases within 20 bases of a truth indel (compared with ref.fa)
  far_mm     mismatching aligned bases elsewhere
  carry      reads spanning a truth indel whose cigar carries an indel of its kind and length within
             10 bases of it
  spanning   reads with aligned bases on both sides of a truth indel
  reads      records read (secondary and supplementary included)
Only mapped, primary, non-duplicate reads of mapping quality > 0 count in the figures.
"""
import bisect
import sys

import pysam


def truth_indels(path):
    out = {}
    with pysam.VariantFile(path) as vf:
        for rec in vf:
            for alt in rec.alts or ():
                if len(alt) != len(rec.ref) and alt[0] == rec.ref[0] and "<" not in alt:
                    kind = "I" if len(alt) > len(rec.ref) else "D"
                    out.setdefault(rec.chrom, []).append((rec.pos, kind, abs(len(alt) - len(rec.ref))))
    for v in out.values():
        v.sort()
    return out


def figures(ref, indels, bam_path):
    near = far = carry = spanning = reads = 0
    with pysam.AlignmentFile(bam_path) as bam:
        for r in bam.fetch(until_eof=True):
            reads += 1
            if r.is_unmapped or r.is_secondary or r.is_supplementary or r.is_duplicate or r.mapping_quality == 0:
                continue
            chrom = r.reference_name
            lst = indels.get(chrom, [])
            starts = [p for p, _, _ in lst]
            seq = r.query_sequence
            rs, re_ = r.reference_start, r.reference_end
            refseq = ref.fetch(chrom, rs, re_).upper()
            lo = bisect.bisect_left(starts, rs - 25)
            hi = bisect.bisect_right(starts, re_ + 25)
            local = lst[lo:hi]
            for qp, rp in r.get_aligned_pairs(matches_only=True):
                if seq[qp] == "N" or seq[qp] == refseq[rp - rs]:
                    continue
                if any(abs(rp - (p - 1)) <= 20 for p, _, _ in local):
                    near += 1
                else:
                    far += 1
            if not local:
                continue
            events = []
            pos = rs
            for op, ln in r.cigartuples:
                if op == 1:
                    events.append((pos, "I", ln))
                elif op == 2:
                    events.append((pos, "D", ln))
                if op in (0, 2, 3, 7, 8):
                    pos += ln
            for p, kind, ln in local:
                if rs < p - 1 and p + ln < re_:
                    spanning += 1
                    if any(k == kind and l == ln and abs(e - p) <= 10 for e, k, l in events):
                        carry += 1
    return near, far, carry, spanning, reads


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    ref = pysam.FastaFile(sys.argv[1])
    indels = truth_indels(sys.argv[2])
    for path in sys.argv[3:]:
        near, far, carry, spanning, reads = figures(ref, indels, path)
        print(f"{path}\tnear_mm={near}\tfar_mm={far}\tcarry={carry}\tspanning={spanning}\treads={reads}")


if __name__ == "__main__":
    main()
