#!/usr/bin/env python3
"""Per-type recall of deletions, duplications and inversions against the planted set of
bench/plant_svs.py, and the precision of the PASS calls.

    check_sv_typed_calls.py TRUTH.vcf CALLS.vcf[.gz|.bcf] [--sample NAME]

Prints one line: "DEL F/T DUP F/T INV F/T pass_precision TRUE/PASS".
  DEL, DUP, INV   planted SVs of that type with a call of the same SVTYPE (DUP:TANDEM and TDUP count
                  as DUP) whose POS and END both lie within 100 bases of the planted POS and END;
  pass_precision  as check_sv_stages.py: PASS calls whose ends all lie within 100 bases of planted
                  breakpoints.
--sample keeps only calls that the sample carries (multi-sample peers), as check_sv_stages.py.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_sv_stages import carries, info_map, call_records, near, truth_records  # noqa: E402

TYPES = ("DEL", "DUP", "INV")


def canonical(svtype):
    if svtype.startswith("DUP") or svtype == "TDUP":
        return "DUP"
    return svtype


def typed_truth(path):
    out = {t: [] for t in TYPES}
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            info = info_map(c[7])
            t = canonical(info.get("SVTYPE", ""))
            if t in out:
                out[t].append((c[0], int(c[1]), int(info["END"])))
    return out


def typed_calls(path, sample):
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
        t = canonical(info.get("SVTYPE", ""))
        if t in TYPES and "END" in info:
            calls.append((t, c[0], int(c[1]), int(info["END"])))
    return calls


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("truth")
    ap.add_argument("calls")
    ap.add_argument("--sample")
    args = ap.parse_args()
    truth = typed_truth(args.truth)
    calls = typed_calls(args.calls, args.sample)
    parts = []
    for t in TYPES:
        found = sum(1 for chrom, pos, end in truth[t]
                    if any(ct == t and near((cc, cp), (chrom, pos)) and near((cc, ce), (chrom, end))
                           for ct, cc, cp, ce in calls))
        parts.append(f"{t} {found}/{len(truth[t])}")
    _, points = truth_records(args.truth)
    passed = [e for e, p in call_records(args.calls, args.sample) if p]
    true = sum(1 for e in passed if all(any(near(x, p) for p in points) for x in e))
    print(" ".join(parts) + f" pass_precision {true}/{len(passed)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
