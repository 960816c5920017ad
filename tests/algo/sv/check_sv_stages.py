#!/usr/bin/env python3
"""Scores structural-variant calls against the planted set of bench/plant_svs.py.

    check_sv_stages.py TRUTH.vcf CALLS.vcf[.gz|.bcf] [--sample NAME]

Prints one line: "tra_recall FOUND/TOTAL pass_precision TRUE/PASS".
  tra_recall      translocation junctions of the truth (CHROM:POS joined to CHR2:END) with a call
                  whose two ends lie within 100 bases of the junction's two ends (either order);
  pass_precision  PASS calls (FILTER PASS or .) whose ends all lie within 100 bases of planted
                  breakpoints (the POS and END of every planted SV).
A call's ends: its CHROM:POS and, when it has one, its partner: the position in a breakend ALT
(]chr:pos], [chr:pos[ ...), else INFO CHR2 with POS2 or END, else END on the same contig.
Calls are read with bcftools view, so VCF, bgzipped VCF and BCF all do. --sample keeps only calls
that the sample carries (a genotype with an ALT allele, else supporting reads in SU; for
multi-sample peers).
"""
import argparse
import re
import subprocess
import sys

SLACK = 100
BRACKET = re.compile(r"[\[\]]([^\[\]:]+):(\d+)[\[\]]")


def info_map(text):
    out = {}
    for item in text.split(";"):
        k, _, v = item.partition("=")
        out[k] = v
    return out


def truth_records(path):
    tra, points = [], []
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            info = info_map(c[7])
            a = (c[0], int(c[1]))
            b = (info.get("CHR2", c[0]), int(info["END"]))
            points += [a, b]
            if info.get("SVTYPE") == "TRA":
                tra.append((a, b))
    return tra, points


def carries(fmt, values):
    """Whether a sample holds a call: a genotype with an ALT allele, or, where the caller leaves
    the genotype open (lumpy's ./.), supporting reads in SU."""
    field = dict(zip(fmt.split(":"), values.split(":")))
    alleles = [a for a in re.split(r"[/|]", field.get("GT", ".")) if a not in (".", "")]
    if alleles:
        return any(a != "0" for a in alleles)
    if "SU" in field:
        return field["SU"] not in (".", "0")
    return True


def call_records(path, sample):
    text = subprocess.run(["bcftools", "view", path], check=True, capture_output=True, text=True).stdout
    column = None
    calls = []
    for line in text.splitlines():
        if line.startswith("##"):
            continue
        c = line.split("\t")
        if line.startswith("#"):
            if sample is not None:
                column = c.index(sample)
            continue
        if column is not None and len(c) > column and not carries(c[8], c[column]):
            continue
        info = info_map(c[7])
        ends = [(c[0], int(c[1]))]
        m = BRACKET.search(c[4])
        if m:
            ends.append((m.group(1), int(m.group(2))))
        elif "CHR2" in info and ("POS2" in info or "END" in info):
            ends.append((info["CHR2"], int(info.get("POS2") or info["END"])))
        elif "END" in info and info.get("SVTYPE") != "INS":
            ends.append((c[0], int(info["END"])))
        calls.append((ends, c[6] in ("PASS", ".")))
    return calls


def near(a, b):
    return a[0] == b[0] and abs(a[1] - b[1]) <= SLACK


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("truth")
    ap.add_argument("calls")
    ap.add_argument("--sample")
    args = ap.parse_args()
    tra, points = truth_records(args.truth)
    calls = call_records(args.calls, args.sample)
    found = 0
    for a, b in tra:
        if any(len(e) == 2 and ((near(e[0], a) and near(e[1], b)) or (near(e[0], b) and near(e[1], a)))
               for e, _ in calls):
            found += 1
    passed = [e for e, p in calls if p]
    true = sum(1 for e in passed if all(any(near(x, p) for p in points) for x in e))
    print(f"tra_recall {found}/{len(tra)} pass_precision {true}/{len(passed)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
