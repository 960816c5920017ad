#!/usr/bin/env python3
"""A two-sample BD/GT truth file (samples TRUTH and QUERY, as a benchmarking tool writes them) from
calls and a truth set, for the Boostfit tests.

    make_bdgt.py CALLS.vcf.gz TRUTH.vcf.gz OUT.vcf

Per call: the truth set holds the same alleles at its position -> TRUTH BD TP with the truth
genotype, QUERY BD TP with the call's genotype (FP with the truth's genotype as FN when the
genotypes differ); the truth holds another variant there -> FN/FP; nothing there -> N/FP. Truth
records no call meets -> FN/".". Records are written in the calls' contig order, sorted by position.
"""
import sys

import pysam


def gt_text(sample):
    gt = sample.get("GT")
    if gt is None or any(a is None for a in gt):
        return "./."
    return ("|" if sample.phased else "/").join(str(a) for a in gt)


def main():
    calls = pysam.VariantFile(sys.argv[1])
    truth = pysam.VariantFile(sys.argv[2])
    by_pos = {}
    for t in truth:
        by_pos.setdefault((t.chrom, t.pos), []).append(t)
    met = set()
    rows = {}
    for c in calls:
        gt2 = gt_text(c.samples[0])
        key = (c.chrom, c.pos)
        ts = by_pos.get(key, [])
        same = [t for t in ts if t.ref == c.ref and tuple(t.alts or ()) == tuple(c.alts or ())]
        if same:
            t = same[0]
            gt1 = gt_text(t.samples[0])
            if sorted(gt1.replace("|", "/").split("/")) == sorted(gt2.replace("|", "/").split("/")):
                bd1, bd2 = "TP", "TP"
            else:
                bd1, bd2 = "FN", "FP"
            met.add(key)
        elif ts:
            t = ts[0]
            gt1, bd1, bd2 = gt_text(t.samples[0]), "FN", "FP"
            met.add(key)
        else:
            gt1, bd1, bd2 = "./.", "N", "FP"
        alt = ",".join(c.alts) if c.alts else "."
        rows.setdefault(c.chrom, []).append((c.pos, "%s\t%d\t.\t%s\t%s\t.\t.\t.\tGT:BD\t%s:%s\t%s:%s" % (
            c.chrom, c.pos, c.ref, alt, gt1, bd1, gt2, bd2)))
    for (chrom, pos), ts in by_pos.items():
        if (chrom, pos) in met:
            continue
        t = ts[0]
        rows.setdefault(chrom, []).append((pos, "%s\t%d\t.\t%s\t%s\t.\t.\t.\tGT:BD\t%s:FN\t.:." % (
            chrom, pos, t.ref, ",".join(t.alts or ["."]), gt_text(t.samples[0]))))
    with open(sys.argv[3], "w") as out:
        out.write("##fileformat=VCFv4.2\n")
        for name in calls.header.contigs:
            ln = calls.header.contigs[name].length
            out.write("##contig=<ID=%s%s>\n" % (name, ",length=%d" % ln if ln else ""))
        out.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        out.write('##FORMAT=<ID=BD,Number=1,Type=String,Description="Decision for call (TP/FP/FN/N)">\n')
        out.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTRUTH\tQUERY\n")
        for name in calls.header.contigs:
            for _, line in sorted(rows.get(name, []), key=lambda r: r[0]):
                out.write(line + "\n")


if __name__ == "__main__":
    main()
