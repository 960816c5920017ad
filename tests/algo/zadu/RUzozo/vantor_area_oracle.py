#!/usr/bin/env python3
"""Recomputes the area information of real regions from a detector run's diagnostic listing.

    vantor_area_oracle.py LISTING AREA_TSV HENTROPY CONTIG FROM TO MIN_REGIONS

LISTING is the standard error of a run with dbgloc=CONTIG:FROM-TO#16: per region piece a line
"@...", the trimmed region "#CONTIG:START-END", the scored reads ("R<i>\\t<N|T>\\t..."), the
haplotypes ("HAP"/"REF" lines, list order) and the well-modelled reads with their likelihood rows
("R<i> <name>\\t<start>\\t<len>\\t<cigar>\\t<N|T>\\t<value per haplotype>"). AREA_TSV is the run's
--area_info file, HENTROPY lines "POS<TAB>tumour<TAB>normal" of the records (--ann_entropy).

Every trimmed region of the listing that lies inside [FROM, TO] is recomputed with the definition
of area_info_oracle.py: all scored reads count, those not listed as well modelled are poor, the
others go to their best haplotype. The listing does not show the haplotypes' assembly scores, whose
order breaks ties, so every order of up to 5 haplotypes is tried; the line's counts, diploid count
and entropy and the HENTROPY of the tumour's and the normal's reads in each record of the region
must all agree under one of them. A region gets a line exactly when it has a scored read. Regions
with more haplotypes, or with two likelihoods within the printing's rounding of the 1e-6 rule, are
only checked for their counts. Prints "ok <regions fully checked>" or the mismatches (exit 1); fewer
than MIN_REGIONS fully checked regions is a failure too.
"""
import itertools
import math
import os
import re
import sys

# The shared oracles of the family folder above.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from area_info_oracle import recompute  # noqa: E402

TUMOR, NORMAL = 0, 1


def read_blocks(path):
    """Yields (start, end, scored {index: sample}, haplotype count, well-modelled {index: row})."""
    region = None
    for line in open(path, errors="replace"):
        line = line.rstrip("\n")
        if line.startswith("@"):
            if region:
                yield region
            region = None
        elif line.startswith("#"):
            m = re.match(r"#(.+):(\d+)-(\d+)$", line)
            if m:
                region = {"start": int(m.group(2)), "end": int(m.group(3)), "scored": {}, "haps": 0, "good": {}}
        elif region is None:
            continue
        elif line.startswith(("HAP\t", "REF\t")):
            region["haps"] += 1
        elif re.match(r"R\d+\t[NT]\t", line):
            f = line.split("\t")
            region["scored"][int(f[0][1:])] = NORMAL if f[1] == "N" else TUMOR
        elif re.match(r"R\d+ ", line):
            f = line.split("\t")
            region["good"][int(f[0].split(" ")[0][1:])] = [float(x) for x in f[5:]]
    if region:
        yield region


def ambiguous(rows):
    # Printed with 6 decimals: a printed difference of 1e-6 or 2e-6 may be either side of the rule.
    for row in rows:
        for a, b in itertools.combinations(row, 2):
            d = round(abs(a - b) * 1e6)
            if 1 <= d <= 2:
                return True
    return False


def outcomes(region):
    """Per haplotype order: (total, poor, diploid, haplotypes, entropy, tumour entropy, normal entropy)."""
    idx = sorted(region["scored"])
    w = region["haps"]
    samples = [region["scored"][i] for i in idx]
    status = [2 if i in region["good"] else 0 for i in idx]
    L = []
    for i in idx:
        L += region["good"].get(i, [0.0] * w)
    n = len(idx)
    for order in itertools.permutations(range(w)):
        cols = list(order)
        a = recompute(n, TUMOR, True, True, cols, samples, status, L)
        if a[0] == 0:
            yield None
            return
        t = recompute(n, TUMOR, True, False, cols, samples, status, L)
        o = recompute(n, TUMOR, False, True, cols, samples, status, L)
        yield (a[1], a[2], a[3], a[4], a[5], t[5] if t[0] else 0.0, o[5] if o[0] else 0.0)


def main():
    listing, area_tsv, hentropy, contig, lo, hi, need = sys.argv[1:8]
    lo, hi, need = int(lo), int(hi), int(need)
    lines = {}
    for line in open(area_tsv):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        if f[0] == contig:
            lines[(int(f[1]), int(f[2]))] = f
    ent = []
    for line in open(hentropy):
        f = line.split()
        if len(f) == 3:
            ent.append((int(f[0]), float(f[1]), float(f[2])))
    bad, full, seen = [], 0, 0
    for r in read_blocks(listing):
        if r["start"] < lo or r["end"] > hi or r["haps"] == 0:
            continue
        seen += 1
        key = (r["start"], r["end"])
        if any(i not in r["scored"] or len(row) != r["haps"] for i, row in r["good"].items()):
            bad.append("%d-%d: a listed row does not fit the region" % key)
            continue
        got = lines.get(key)
        small = r["haps"] <= 5 and not ambiguous(r["good"].values())
        if not r["scored"]:
            if got:
                bad.append("%d-%d: a line without a scored read" % key)
            continue
        if not got:
            bad.append("%d-%d: no line for a region with %d scored reads" % (key + (len(r["scored"]),)))
            continue
        tot, dip, poor, hap = int(got[3]), int(got[4]), int(got[5]), int(got[9])
        want = (len(r["scored"]), len(r["scored"]) - len(r["good"]), r["haps"])
        if (tot, poor, hap) != want:
            bad.append("%d-%d: total, poor, haplotypes %s, expected %s" % (key + ((tot, poor, hap), want)))
            continue
        if not small:
            continue
        records = [(t, n) for pos, t, n in ent if r["start"] <= pos <= r["end"]]
        entropy = float(got[8])
        match = False
        for o in outcomes(r):
            if o is None:
                break
            if o[2] != dip or abs(o[4] - entropy) > 1.5e-6:
                continue
            if all(abs(t - o[5]) <= 6e-4 and abs(n - o[6]) <= 6e-4 for t, n in records):
                match = True
                break
        if not match:
            bad.append("%d-%d: no haplotype order gives diploid %d, entropy %.6f and HENTROPY %s"
                       % (key + (dip, entropy, records)))
            continue
        full += 1
    if full < need:
        bad.append("only %d of %d regions fully checked, %d wanted" % (full, seen, need))
    if bad:
        print("\n".join(bad[:20]))
        sys.exit(1)
    print("ok %d" % full)


if __name__ == "__main__":
    main()
