#!/usr/bin/env python3
"""Independent checks of a _SiteCall output (pileup mode) with pysam.

  site_call_check.py OUT.vcf.gz SITES.vcf.gz DBSNP.vcf.gz BAM...

For every record: INFO DP, MQ and MQ0 and each called sample's FORMAT AD and DP are recounted
from the BAMs under the caller's read filters (unmapped, secondary, QC-failed, duplicate and
supplementary reads left out; reads cut to their fragment when a short proper pair overlaps);
the QUAL of bi-allelic diploid sites is recomputed by enumerating every genotype pair under the
coalescent prior; the ID and DB flag must be set exactly where a dbSNP record at the position has
the same REF and one of the record's ALTs. Prints one line per mismatch and a summary; exit
status 1 when anything differs.
"""
import itertools
import math
import sys

import pysam

FLAG_MASK = 0x4 | 0x100 | 0x200 | 0x400 | 0x800


def fragment_window(r, lo, hi):
    lo = max(lo, r.reference_start)
    hi = min(hi, r.reference_end)
    isize, flag = r.template_length, r.flag
    if isize == 0 or isize > 100 or (flag & 0xD) != 0x1 or bool(flag & 0x10) == bool(flag & 0x20):
        return lo, hi
    if not flag & 0x10:
        if r.reference_start <= r.next_reference_start + isize:
            hi = min(hi, r.reference_start + abs(isize))
    elif r.reference_end > r.next_reference_start + 1:
        lo = max(lo, r.next_reference_start)
    return lo, hi


def match_base(r, pos):
    lo, hi = fragment_window(r, r.reference_start, r.reference_end)
    if not lo <= pos < hi:
        return None
    for q, rp in r.get_aligned_pairs(matches_only=True):
        if rp == pos:
            return r.query_sequence[q]
    return None


def log10sum(xs):
    m = max(xs)
    if m == float("-inf"):
        return m
    return m + math.log10(sum(10 ** (x - m) for x in xs))


def brute_qual(pls, het):
    # pls: per sample PL triples (None: no data). Coalescent prior over the chromosomes of the
    # samples with data; samples whose likelihoods are flat take no part in the likelihood.
    data = [p for p in pls if p is not None]
    numchr = 2 * len(data)
    pri = [0.0] * (numchr + 1)
    s = 0.0
    for i in range(1, numchr + 1):
        pri[i] = math.log10(het / i)
        s += het / i
    pri[0] = math.log10(1 - s)
    used = [[-x / 10.0 for x in p] for p in data if sum(-x / 10.0 for x in p) < -0.1]
    n = 2 * len(used)
    acc = [0.0] * (n + 1)
    for cs in itertools.product(range(3), repeat=len(used)):
        w = 1.0
        for gl, c in zip(used, cs):
            w *= math.comb(2, c) * 10 ** gl[c]
        acc[sum(cs)] += w
    L = [math.log10(acc[k] / math.comb(n, k)) if acc[k] > 0 else float("-inf") for k in range(n + 1)]
    la = log10sum(L[1:]) if used else -1000000.0
    q0 = L[0] + pri[0]
    qa = la + log10sum(pri[1:])
    return -10 * (q0 - log10sum([q0, qa]))


def main():
    out, sites, dbsnp = sys.argv[1:4]
    bams = [pysam.AlignmentFile(b) for b in sys.argv[4:]]
    # Read group id -> sample, over all inputs.
    rg_sample = {}
    for b in bams:
        for rg in b.header.to_dict().get("RG", []):
            rg_sample[rg["ID"]] = rg["SM"]
    site_pl = {}
    for rec in pysam.VariantFile(sites):
        key = (rec.chrom, rec.pos, rec.ref, rec.alts)
        site_pl[key] = [s.get("PL") for s in rec.samples.values()]
    db = {}
    for rec in pysam.VariantFile(dbsnp):
        db.setdefault((rec.chrom, rec.pos), []).append((rec.ref, rec.alts or (), rec.id))
    bad = 0
    checked = {"DP": 0, "MQ": 0, "MQ0": 0, "AD": 0, "QUAL": 0, "ID": 0}

    def fail(rec, what):
        nonlocal bad
        bad += 1
        if bad <= 30:
            print("%s:%d %s" % (rec.chrom, rec.pos, what))

    for rec in pysam.VariantFile(out):
        pos = rec.pos - 1
        reads = []
        for b in bams:
            for r in b.fetch(rec.chrom, pos, pos + 1):
                if r.flag & FLAG_MASK:
                    continue
                if r.reference_start <= pos < r.reference_end:
                    reads.append(r)
        inwin = []
        for r in reads:
            lo, hi = fragment_window(r, r.reference_start, r.reference_end)
            if lo <= pos < hi:
                inwin.append(r)
        alts = rec.alts or ()
        snp = all(len(a) == 1 for a in alts) and len(rec.ref) == 1
        if "DP" in rec.info or inwin:
            checked["DP"] += 1
            if rec.info.get("DP") != (len(inwin) if inwin else None):
                fail(rec, "DP %s, pysam %d" % (rec.info.get("DP"), len(inwin)))
        if inwin:
            mqs = [r.mapping_quality for r in inwin if r.mapping_quality != 255]
            mq = math.sqrt(sum(m * m for m in mqs) / len(mqs)) if mqs else 0.0
            checked["MQ"] += 1
            if abs(rec.info.get("MQ", -1) - round(mq, 2)) > 0.0051:
                fail(rec, "MQ %s, pysam %.2f" % (rec.info.get("MQ"), mq))
        if snp:
            want = sum(1 for r in inwin if r.mapping_quality == 0) if inwin else None
            checked["MQ0"] += 1
            if rec.info.get("MQ0") != want:
                fail(rec, "MQ0 %s, pysam %s" % (rec.info.get("MQ0"), want))
        # Bases map to alleles by first base, a later ALT taking over (so indel reads count for
        # the indel when they share its anchor base).
        table = {rec.ref[0]: 0}
        for i, a in enumerate(alts):
            table[a[0]] = i + 1
        for name, s in rec.samples.items():
            if s.get("AD") is None or None in (s.get("AD") or (None,)):
                continue
            ad = [0] * (len(alts) + 1)
            dp = 0
            for r in reads:
                if rg_sample.get(r.get_tag("RG")) != name:
                    continue
                base = match_base(r, pos)
                if base is None:
                    continue
                if base in table:
                    ad[table[base]] += 1
                if base in "ACGT":
                    dp += 1
            checked["AD"] += 1
            if list(s["AD"]) != ad or s.get("DP") != dp:
                fail(rec, "%s AD %s DP %s, pysam %s %d" % (name, s["AD"], s.get("DP"), ad, dp))
        key = (rec.chrom, rec.pos, rec.ref, rec.alts)
        if len(alts) == 1 and key in site_pl and rec.qual is not None:
            pls = site_pl[key]
            if all(p is None or len(p) == 3 for p in pls):
                het = 0.001 if len(alts[0]) == len(rec.ref) else 0.000125
                want = brute_qual([None if p is None or None in p else list(p) for p in pls], het)
                checked["QUAL"] += 1
                if abs(want - rec.qual) > 0.01:
                    fail(rec, "QUAL %.4f, brute force %.4f" % (rec.qual, want))
        want_id, want_db = None, False
        for ref, dalts, did in db.get((rec.chrom, rec.pos), []):
            if ref == rec.ref and any(a in alts for a in dalts):
                want_id, want_db = did, True
                break
        checked["ID"] += 1
        if rec.id != want_id or ("DB" in rec.info) != want_db:
            fail(rec, "ID %s DB %s, dbSNP %s" % (rec.id, "DB" in rec.info, want_id))
    print("checked", " ".join("%s=%d" % kv for kv in sorted(checked.items())), "mismatches", bad)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
