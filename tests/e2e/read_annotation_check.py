#!/usr/bin/env python3
"""Recomputes the read-based annotations of a _SiteCall output with pysam.

  read_annotation_check.py MODE OUT.vcf.gz BAM [N]

MODE is "pileup" (the caller annotated from the pileup) or "records" (--read_records: one record
per read, its allele likelihoods from its base at the site). For the first N (default 200)
bi-allelic SNP records: INFO FS, SOR, BaseQRankSum, MQRankSum, ReadPosRankSum, ClippingRankSum
(records), ReadPosEndDist, NBQ and, in records mode, FORMAT MFRL, MBQ, MPOS and MMQ are
recomputed from the reads that pysam gives, under the rules the annotators follow; a value
present on one side only, or apart by more than 0.0015, is a mismatch. Fisher's test and the rank
sums come from read_annotator_oracle.py (exact enumeration). Prints one line per mismatch and a
summary "checked N sites, K values, mismatches M"; exit status 1 on any mismatch.
"""
import math
import os
import sys

import pysam

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "algo", "annotator"))
from read_annotator_oracle import fisher, ranksum  # noqa: E402
from site_call_check import fragment_window  # noqa: E402

PILEUP_MASK = 0x4 | 0x100 | 0x200 | 0x400 | 0x800
MIN_BASE_QUAL = 10  # records below it are excluded by the caller
FISHER_LIMIT = 200


def aligned_offset(r, pos):
    """Query offset of the matched base at pos, or None (deletion, skip or outside)."""
    for q, rp in r.get_aligned_pairs(matches_only=True):
        if rp == pos:
            return q
    return None


def fragment_offset(r, pos):
    lo, hi = fragment_window(r, r.reference_start, r.reference_end)
    if not lo <= pos < hi:
        return None
    return aligned_offset(r, pos)


def fisher_scaled(t):
    n = sum(t)
    if n > 2 * FISHER_LIMIT:
        f = FISHER_LIMIT / n
        t = [int(x * f) for x in t]
    return fisher(*t)


def phred(p):
    return max(0.0, -10 * math.log10(p))


def sor(t):
    a, b, c, d = (x + 1 for x in t)
    r = (a * d) / (b * c)
    return math.log((r + 1 / r) * (min(a, b) / max(a, b)) / (min(c, d) / max(c, d)))


def median(v):
    if not v:
        return 0
    v = sorted(v)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2] + 1) // 2


def site_offset(r, pos):
    """The median annotator's read offset of pos: matched bases, None inside a deletion; before
    the aligned start, a base of the leading soft clip."""
    ref, q, lead, aligned = r.reference_start, 0, 0, False
    for op, n in r.cigartuples:
        if op in (0, 7, 8):
            if ref <= pos < ref + n:
                return q + pos - ref
            ref += n
            q += n
            aligned = True
        elif op == 2:
            if ref <= pos < ref + n:
                return None
            ref += n
            aligned = True
        elif op == 3:
            ref += n
            aligned = True
        elif op == 1:
            q += n
            aligned = True
        elif op == 4:
            if not aligned:
                lead += n
            q += n
    if pos < r.reference_start and r.reference_start - pos <= lead:
        return lead - (r.reference_start - pos)
    return None


def end_distance(r, offset):
    before = counter = total = 0
    counting = True
    for op, n in r.cigartuples:
        match = op in (0, 7, 8)
        if match or op == 4:
            total += n
        if not counting:
            continue
        if op in (1, 4):
            counter += n
            if counter >= offset:
                counting = False
        elif op == 2:
            before += n
        elif match:
            if counter + n > offset:
                before += offset - counter
                counting = False
            else:
                before += n
                counter += n
    return min(before, total - before - 1)


def add_rank_sums(out, groups, end_sum, end_n, nbq_sum, nbq_n):
    """The z-score of each (REF, ALT) group that has one, and the two means when counted."""
    for key, (refv, altv) in groups.items():
        z = ranksum(altv, refv)
        if not math.isnan(z):
            out[key + "RankSum"] = z
    if end_n:
        out["ReadPosEndDist"] = end_sum / end_n
    if nbq_n:
        out["NBQ"] = nbq_sum / nbq_n


def pileup_values(bam, chrom, pos, ref, alt):
    fs_a, fs_b, sor_t = [0] * 4, [0] * 4, [0] * 4
    t1, t2 = [0] * 4, [0] * 4
    groups = {"BaseQ": ([], []), "MQ": ([], []), "ReadPos": ([], [])}
    end_sum = end_n = nbq_sum = nbq_n = 0
    seen = False
    for r in bam.fetch(chrom, pos, pos + 1):
        if r.flag & PILEUP_MASK or not r.reference_start <= pos < r.reference_end:
            continue
        seen = True
        if r.mapping_quality in (0, 255):
            continue
        off = fragment_offset(r, pos)
        if off is None:
            continue
        quals = r.query_qualities
        q = quals[off]
        if q <= 5:
            continue
        b = r.query_sequence[off]
        if b == ref[0]:
            side = 0
        elif b == alt[0]:
            side = 2
        else:
            continue
        cell = side + (1 if r.is_reverse else 0)
        t1[cell] += 1
        if min(q, r.mapping_quality) > 16:
            t2[cell] += 1
        is_alt = side == 2
        n = r.query_length
        d = off if off < n // 2 else n - 1 - off
        groups["BaseQ"][is_alt].append(q)
        groups["MQ"][is_alt].append(r.mapping_quality)
        groups["ReadPos"][is_alt].append(d)
        end_sum += d
        end_n += 1
        if is_alt:
            for o in range(max(0, off - 5), min(n - 1, off + 5) + 1):
                nbq_sum += quals[o]
                nbq_n += 1
    out = {}
    if seen:
        if sum(t1) > 0:
            sor_t = t1
        if sum(t1) > 2:
            fs_b = t1
        if sum(t2) > 2:
            fs_a = t2
        out["FS"] = phred(max(fisher_scaled(fs_a), fisher_scaled(fs_b)))
        out["SOR"] = sor(sor_t)
    add_rank_sums(out, groups, end_sum, end_n, nbq_sum, nbq_n)
    return out, {}


def record_values(bam, chrom, pos, ref, alt):
    sb = [0] * 4
    groups = {"BaseQ": ([], []), "MQ": ([], []), "ReadPos": ([], []), "Clipping": ([], [])}
    end_sum = end_n = nbq_sum = nbq_n = 0
    mfrl, mbq, mpos, mmq = ([], []), [], [], []
    seen = False
    for r in bam.fetch(chrom, pos, pos + 1):
        if r.flag & PILEUP_MASK or not r.reference_start <= pos < r.reference_end:
            continue
        seen = True
        off = aligned_offset(r, pos)
        if off is None or r.query_qualities[off] < MIN_BASE_QUAL:
            continue  # a NaN row: not covering the site, or excluded
        b = r.query_sequence[off]
        if b == ref[0]:
            allele = 0
        elif b == alt[0]:
            allele = 1
        else:
            continue  # equal likelihoods: no margin
        sb[(0 if allele == 0 else 2) + (1 if r.is_reverse else 0)] += 1
        if r.mapping_quality not in (0, 255):
            is_alt = allele == 1
            P = fragment_offset(r, pos)
            n = r.query_length
            quals = r.query_qualities
            if P is not None:
                d = P if P < n // 2 else n - 1 - P
                groups["BaseQ"][is_alt].append(quals[P])
                groups["ReadPos"][is_alt].append(d)
                end_sum += d
                end_n += 1
                if is_alt:
                    for o in range(max(0, P - 5), min(n - 1, P + 5) + 1):
                        nbq_sum += quals[o]
                        nbq_n += 1
            groups["Clipping"][is_alt].append(0)
            groups["MQ"][is_alt].append(r.mapping_quality)
            mfrl[allele].append(abs(r.template_length))
            if is_alt:
                mmq.append(r.mapping_quality)
                so = site_offset(r, pos)
                if so is not None and 0 <= so < n:
                    mbq.append(quals[so])
                    mpos.append(end_distance(r, so))
    out = {}
    if seen:
        out["FS"] = phred(fisher_scaled(sb if sum(sb) > 2 else [0] * 4))
        out["SOR"] = sor(sb if sum(sb) > 0 else [0] * 4)
    add_rank_sums(out, groups, end_sum, end_n, nbq_sum, nbq_n)
    fmt = {"MFRL": [median(mfrl[0]), median(mfrl[1])], "MBQ": [median(mbq)], "MPOS": [median(mpos)],
           "MMQ": [median(mmq)]}
    return out, fmt


def main():
    mode, out_path, bam_path = sys.argv[1:4]
    limit = int(sys.argv[4]) if len(sys.argv) > 4 else 200
    bam = pysam.AlignmentFile(bam_path)
    keys = ["FS", "SOR", "BaseQRankSum", "MQRankSum", "ReadPosRankSum", "ReadPosEndDist", "NBQ"]
    if mode == "records":
        keys.append("ClippingRankSum")
    bad = sites = values = 0
    for rec in pysam.VariantFile(out_path):
        alts = rec.alts or ()
        if len(rec.ref) != 1 or len(alts) != 1 or len(alts[0]) != 1:
            continue
        sites += 1
        pos = rec.pos - 1
        fn = pileup_values if mode == "pileup" else record_values
        want, want_fmt = fn(bam, rec.chrom, pos, rec.ref, alts[0])
        for k in keys:
            have = rec.info.get(k)
            exp = want.get(k)
            values += 1
            if (have is None) != (exp is None) or (have is not None and abs(have - exp) > 0.0015):
                bad += 1
                if bad <= 30:
                    print("%s:%d %s ours %s, pysam %s" % (rec.chrom, rec.pos, k, have, exp))
        sample = next(iter(rec.samples.values()))
        for k, exp in want_fmt.items():
            have = sample.get(k)
            have = list(have) if isinstance(have, tuple) else ([have] if have is not None else None)
            values += 1
            if have != exp:
                bad += 1
                if bad <= 30:
                    print("%s:%d %s ours %s, pysam %s" % (rec.chrom, rec.pos, k, have, exp))
        if sites >= limit:
            break
    print("checked %d sites, %d values, mismatches %d" % (sites, values, bad))
    sys.exit(1 if bad or sites < limit else 0)


if __name__ == "__main__":
    main()
