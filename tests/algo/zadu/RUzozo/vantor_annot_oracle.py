#!/usr/bin/env python3
"""Independent checks of Vantor's annotators and contamination downsampling on a real run.

    vantor_annot_oracle.py qss LISTING VCF TUMOUR_BAM NORMAL_BAM MAX_SITES
    vantor_annot_oracle.py repeats VCF REF_FASTA MAX_INDELS
    vantor_annot_oracle.py downsample LISTING MAX_SITES
    vantor_annot_oracle.py phase VCF SAMPLE TRUTH_VCF... (pairs within 150 bases on one truth haplotype)

LISTING is the run's standard error with the diagnostic listing (dbgloc=...#256) of every site.

qss: for each SNV record with a listed site, the reads and their per-allele log10 likelihoods
come from the listing ("org read likelihoods per allele"); which of them count is decided here
from the rule (the read's own sample; a tumour read mapped with quality 1..254; the read
overlaps the site; the best allele leads the second by more than 0.2, ties within 1e-6 going to
the earlier allele; REF or the record's ALT), and the base quality summed is the one pysam
reads at the site (at a deletion, the base after it). QSS of both samples must equal the sums.

repeats: for each indel record the unit and the REF and ALT repeat counts are worked out from the
reference after the anchor base; RU/RPA/STR must be present exactly when both counts are
positive, with those values.

downsample: for each site with reads to remove, the reads the listing groups per allele (in read
order) are fed to downsample_oracle.py's plan and seeded choice; the reads it removes must be the
ones listed under "read filtered by contamination downsample".

phase: a strict read of PID and PGT (one value each, both or neither, PGT 0|1 or 1|0); calls of
one PID group that the truth (dwgsim's pl=1 or 2, TRUTH_VCFs of separately simulated genomes)
puts on haplotypes of one genome have equal PGT exactly when on the same haplotype. Also counts
the calls within 150 bases on one truth haplotype and how many of those pairs share a PID.

Prints "ok <what checked>" or the differences (exit 1).
"""
import math
import os
import re
import sys

# The shared oracles of the family folder above.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import downsample_oracle  # noqa: E402

MARGIN = 0.2
TIE = 1e-6
# Likelihoods are listed with six decimals, so the difference of two listed values is off by up
# to 1e-6: a site where a tie or the margin could fall either way is left out.
ROUNDING = 1e-6


def fail(problems, checked):
    for p in problems[:20]:
        print(p)
    print(f"{len(problems)} differences ({checked} checked)")
    sys.exit(1)


# ---------------------------------------------------------------------------------------------
# The diagnostic listing.

READ_LINE = re.compile(r"^R(\d+) (\S+)\t(\d+)\t(-?\d+)\t(\S*)(?:\t([TN]))?$")


def parse_sites(path):
    """The listed sites: pos (1-based) -> list of blocks, each a dict with the allele texts
    (column order), the reads with likelihood rows, and the downsampling listing."""
    lines = open(path, errors="replace").read().split("\n")
    sites = {}
    i = 0
    n = len(lines)
    while i < n:
        m = re.match(r"^Events at loc (\d+)$", lines[i])
        if not m:
            i += 1
            continue
        pos = int(m.group(1))
        alleles = [a.strip() for a in lines[i + 1].strip()[1:-1].split(",")]
        alleles[0] = alleles[0].rstrip("*")
        block = {"alleles": alleles, "reads": [], "ds": [], "filtered": None}
        sites.setdefault(pos, []).append(block)
        i += 2
        while i < n and not lines[i].startswith("Events at loc"):
            line = lines[i]
            if line == "org read likelihoods per allele":
                i += 1
                while i + 1 < n:
                    rm = READ_LINE.match(lines[i])
                    if not rm or not lines[i + 1].startswith("\t"):
                        break
                    row = [float(x) for x in lines[i + 1].split("\t")[1:]]
                    block["reads"].append({"index": int(rm.group(1)), "name": rm.group(2), "cigar": rm.group(5),
                                           "sample": rm.group(6), "row": row})
                    i += 2
                continue
            m = re.match(r"^contaminationDownsampling for sample (\S+) with frac (\S+) nAllele=(\d+)$", line)
            if m:
                ds = {"frac": float(m.group(2)), "nAllele": int(m.group(3)), "byAllele": [], "total": None,
                      "nRemove": None}
                block["ds"].append(ds)
                i += 1
                while i < n:
                    am = re.match(r"^reads for allele (\S*?)(\*?)$", lines[i])
                    rm = READ_LINE.match(lines[i])
                    tm = re.match(r"^totalValidRead (\d+) numReadsToRemove (\d+)$", lines[i])
                    if am:
                        ds["byAllele"].append((am.group(1), []))
                    elif rm and ds["byAllele"]:
                        ds["byAllele"][-1][1].append(int(rm.group(1)))
                    elif tm:
                        ds["total"], ds["nRemove"] = int(tm.group(1)), int(tm.group(2))
                        break
                    else:
                        break
                    i += 1
                continue
            if line == "read filtered by contamination downsample":
                block["filtered"] = []
                i += 1
                while i < n:
                    rm = READ_LINE.match(lines[i])
                    if not rm:
                        break
                    block["filtered"].append((int(rm.group(1)), rm.group(6)))
                    i += 1
                continue
            i += 1
    return sites


# ---------------------------------------------------------------------------------------------
# QSS

def supported_allele(row):
    """The allele a read supports, or -1; None when rounding of the listing could change it."""
    best, second = 0, -1
    for j in range(1, len(row)):
        if row[j] > row[best] + TIE:
            second, best = best, j
        elif second < 0 or row[j] > row[second] + TIE:
            second = j
    for j in range(len(row)):
        for k in range(j + 1, len(row)):
            if abs(abs(row[j] - row[k]) - TIE) < ROUNDING / 2:  # listed 1e-6 apart: 0 to 2e-6
                return None
    if second < 0:
        return -1
    if abs(row[best] - row[second] - MARGIN) < 1.5 * ROUNDING:
        return None
    return best if row[best] - row[second] > MARGIN else -1


def query_offset(read, pos0):
    """The query index of the read's base at pos0 (0-based); at a deletion, the base after it."""
    ref = read.reference_start
    q = 0
    for op, length in read.cigartuples:
        if op in (0, 7, 8):
            if pos0 < ref + length:
                return q + (pos0 - ref)
            ref += length
            q += length
        elif op in (1, 4):
            q += length
        elif op in (2, 3):
            if pos0 < ref + length:
                return q
            ref += length
    return q + (pos0 - ref)


def qss(listing, vcf_path, tumour_bam, normal_bam, max_sites):
    import pysam
    sites = parse_sites(listing)
    bams = {"T": pysam.AlignmentFile(tumour_bam), "N": pysam.AlignmentFile(normal_bam)}
    vcf = pysam.VariantFile(vcf_path)
    samples = list(vcf.header.samples)
    problems = []
    checked = skipped = reads_used = 0
    for rec in vcf:
        if checked >= max_sites:
            break
        if len(rec.ref) != 1 or len(rec.alts) != 1 or len(rec.alts[0]) != 1:
            continue
        blocks = sites.get(rec.pos, [])
        if len(blocks) != 1 or not blocks[0]["reads"]:
            skipped += 1
            continue
        block = blocks[0]
        if block["alleles"].count(rec.alts[0]) != 1:
            skipped += 1
            continue
        alt_col = block["alleles"].index(rec.alts[0])
        pos0 = rec.pos - 1
        sums = {"T": [0, 0], "N": [0, 0]}
        ambiguous = False
        site_reads = 0
        # Reads of one name in one sample: both mates when they overlap.
        by_name = {}
        for r in block["reads"]:
            if any(math.isnan(x) for x in r["row"]):
                continue
            by_name.setdefault((r["sample"], r["name"]), []).append(r)
        # The reads of each sample over the site, by name.
        covering = {}
        for letter, bam in bams.items():
            for a in bam.fetch(rec.chrom, pos0, pos0 + 1):
                if a.reference_start <= pos0 < a.reference_end and not a.is_secondary and not a.is_supplementary:
                    covering.setdefault((letter, a.query_name), []).append(a)
        for (sample, name), listed in by_name.items():
            found = covering.get((sample, name), [])
            # What each mate adds: its base quality, or 0 for a tumour read of no countable
            # mapping quality.
            values = sorted(a.query_qualities[query_offset(a, pos0)]
                            if sample == "N" or 1 <= a.mapping_quality <= 254 else 0 for a in found)
            alleles = [supported_allele(r["row"]) for r in listed]
            if None in alleles:
                ambiguous = True
                continue
            counted = [k for k in alleles if k == 0 or k == alt_col]
            if not counted or not found:
                continue  # no counted allele, or a listed read that does not reach the site
            if len(found) == len(counted) and len(set(counted)) == 1:
                pairs = [(counted[0], v) for v in values]
            elif len(set(values)) == 1:
                pairs = [(k, values[0]) for k in counted]  # the mates add the same, whichever is which
            else:
                ambiguous = True  # mates of different qualities the listing cannot tell apart
                continue
            for allele, v in pairs:
                sums[sample][0 if allele == 0 else 1] += v
                site_reads += 1
        if ambiguous:
            skipped += 1
            continue
        checked += 1
        reads_used += site_reads
        for sample, letter in zip(samples, ("T", "N")):
            got = rec.samples[sample].get("QSS")
            want = tuple(sums[letter])
            if got is None or tuple(got) != want:
                problems.append(f"{rec.chrom}:{rec.pos} {rec.ref}>{rec.alts[0]} {sample}: QSS {got} expected {want}")
    if problems:
        fail(problems, checked)
    print(f"ok {checked} sites {reads_used} reads {skipped} skipped")


# ---------------------------------------------------------------------------------------------
# RU / RPA / STR

def repeat_of(ref, alt, following):
    """(unit, ref count, alt count) of an indel, or None. following: the reference from the base
    after the anchor on."""
    if len(alt) == len(ref) or not ref or not alt:
        return None
    longer = alt if len(alt) > len(ref) else ref
    s = longer[1:]
    f = len(s)
    u = f
    for k in range(1, f // 2 + 1):
        if f % k == 0 and all(s[i] == s[i + k] for i in range(f - k)):
            u = k
            break
    unit = s[:u]

    def match(t):
        m = 0
        while m < len(t) and t[m] == unit[m % u]:
            m += 1
        return m

    def extension(phase):
        e = 0
        while e < len(following) and following[e] == unit[(phase + e) % u]:
            e += 1
        return e

    r, a = ref[1:], alt[1:]
    if match(r) < len(r):
        return None
    ref_rep = len(r) // u
    ref_count = (len(r) + extension(len(r) % u)) // u - ref_rep
    ma = match(a)
    alt_count = (len(a) + extension(len(a) % u)) // u - ref_rep if ma == len(a) else ma // u - ref_rep
    if ref_count == 0 or alt_count == 0:
        return None
    return unit, ref_count, alt_count


def repeats(vcf_path, fasta, max_indels):
    import pysam
    ref = pysam.FastaFile(fasta)
    problems = []
    checked = in_repeat = 0
    for rec in pysam.VariantFile(vcf_path):
        if checked >= max_indels:
            break
        if len(rec.alts) != 1 or len(rec.ref) == len(rec.alts[0]) or rec.alts[0].startswith("<"):
            continue
        following = ref.fetch(rec.chrom, rec.pos, ref.get_reference_length(rec.chrom)).upper()
        want = repeat_of(rec.ref, rec.alts[0], following)
        # A negative count is no repeat of the unit: nothing is written for it.
        if want and (want[1] < 0 or want[2] < 0):
            want = None
        got_ru = rec.info.get("RU")
        got_rpa = tuple(rec.info["RPA"]) if "RPA" in rec.info else None
        got_str = "STR" in rec.info and rec.info["STR"]
        got = (got_ru, got_rpa, bool(got_str)) if got_ru or got_rpa or got_str else None
        expected = (want[0], (want[1], want[2]), True) if want else None
        checked += 1
        in_repeat += want is not None
        if got != expected:
            problems.append(f"{rec.chrom}:{rec.pos} {rec.ref}>{rec.alts[0]}: RU/RPA/STR {got} expected {expected}")
    if problems:
        fail(problems, checked)
    print(f"ok {checked} indels {in_repeat} in repeats")


# ---------------------------------------------------------------------------------------------
# Contamination downsampling

def downsample(listing, max_sites):
    sites = parse_sites(listing)
    problems = []
    checked = removed_total = 0
    for pos in sorted(sites):
        if checked >= max_sites:
            break
        for block in sites[pos]:
            if block["filtered"] is None:
                continue
            listed = [d for d in block["ds"] if d["nRemove"]]
            if not listed:
                continue
            column = {text: k for k, text in enumerate(block["alleles"])}
            want = set()
            for ds in block["ds"]:
                reads = []
                for text, idx in ds["byAllele"]:
                    if text not in column:
                        problems.append(f"{pos}: allele {text} not among {block['alleles']}")
                        continue
                    reads += [(r, column[text]) for r in idx]
                reads.sort()
                n_allele = ds["nAllele"]
                rows = []
                for _, col in reads:
                    rows += [0.0 if k == col else -10.0 for k in range(n_allele)]
                total = len(reads)
                if total != ds["total"] or int(total * ds["frac"]) != ds["nRemove"]:
                    problems.append(f"{pos}: {total} reads to plan with, listing says {ds['total']} and "
                                    f"{ds['nRemove']} to remove")
                out = downsample_oracle.downsample([1] * total, [7] * total, rows, n_allele, 1, ds["frac"], 1, 1e-6)
                want |= {reads[k][0] for k in range(total) if not out[k] & downsample_oracle.KEPT}
            got = {r for r, _ in block["filtered"]}
            checked += 1
            removed_total += len(got)
            if got != want:
                problems.append(f"site {pos}: removed {sorted(got)} expected {sorted(want)}")
    if problems:
        fail(problems, checked)
    print(f"ok {checked} sites {removed_total} reads removed")


# ---------------------------------------------------------------------------------------------
# Phasing

def phase(vcf_path, sample, truths):
    """A strict read of PID and PGT; calls of one PID group that the truth places on haplotypes
    (pl=1 or 2 of the same simulated genome) carry the same PGT exactly when the haplotype is the
    same. Also reports how many calls within 150 bases on one truth haplotype share a PID."""
    import pysam
    truth = {}
    for t, path in enumerate(truths):
        for r in pysam.VariantFile(path):
            truth[(r.chrom, r.pos, r.ref, r.alts[0])] = (t, r.info.get("pl"))
    vcf = pysam.VariantFile(vcf_path)
    problems = []
    calls = []
    groups = {}
    for r in vcf:
        k = (r.chrom, r.pos, r.ref, r.alts[0])
        for s in vcf.header.samples:
            f = r.samples[s]
            values = {key: f[key] for key in ("PID", "PGT") if key in f and f[key] is not None}
            for key, x in values.items():
                if not isinstance(x, str) or "," in x:
                    problems.append(f"{r.chrom}:{r.pos} {s} {key}: {x!r}")
            if len(values) == 1:
                problems.append(f"{r.chrom}:{r.pos} {s}: {sorted(values)} without its partner")
            if "PGT" in values and values["PGT"] not in ("0|1", "1|0"):
                problems.append(f"{r.chrom}:{r.pos} {s}: PGT {values['PGT']!r}")
            if "PID" in values:
                groups.setdefault((s, r.chrom, values["PID"]), []).append((k, values.get("PGT")))
        calls.append((k, r.samples[sample].get("PID"), truth.get(k)))
    phased = sum(1 for c in calls if c[1] is not None)
    truth_pairs = 0
    for (s, _, pid), members in groups.items():
        placed = [(k, pgt, truth[k]) for k, pgt in members if k in truth and truth[k][1] in (1, 2)]
        for i, (ka, pa, ta) in enumerate(placed):
            for kb, pb, tb in placed[i + 1:]:
                if ta[0] != tb[0]:
                    continue  # two simulated genomes: no haplotype in common
                truth_pairs += 1
                if (pa == pb) != (ta[1] == tb[1]):
                    problems.append(f"{s} PID {pid}: {ka[1]} PGT {pa} haplotype {ta[1]}, "
                                    f"{kb[1]} PGT {pb} haplotype {tb[1]}")
    near = shared = 0
    for i, a in enumerate(calls):
        for b in calls[i + 1:]:
            if b[0][0] != a[0][0] or b[0][1] - a[0][1] > 150:
                continue
            if not a[2] or a[2] != b[2] or a[2][1] not in (1, 2):
                continue
            near += 1
            shared += a[1] is not None and a[1] == b[1]
    if problems:
        fail(problems, len(calls))
    print(f"ok {phased} phased {truth_pairs} truth-pairs {near} near-pairs {shared} shared")


def main():
    what = sys.argv[1] if len(sys.argv) > 1 else ""
    if what == "qss" and len(sys.argv) == 7:
        qss(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]))
    elif what == "repeats" and len(sys.argv) == 5:
        repeats(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif what == "downsample" and len(sys.argv) == 4:
        downsample(sys.argv[2], int(sys.argv[3]))
    elif what == "phase" and len(sys.argv) >= 5:
        phase(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
