#!/usr/bin/env python3
"""Junction recall per SV type of calls against the planted set of bench/plant_svs.py.

    check_sv_types.py TRUTH.vcf CALLS.vcf[.gz|.bcf] [--sample NAME]

Prints one line: "DEL F/T DUP F/T INV F/T TRA F/T pass_precision TRUE/PASS". A planted SV's
junction (CHROM:POS joined to CHR2:END) is found when a call has two ends within 100 bases of the
junction's two ends (either order); calls and their ends are read as check_sv_stages.py reads them.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_sv_stages import call_records, info_map, near  # noqa: E402

TYPES = ("DEL", "DUP", "INV", "TRA")


def truth_by_type(path):
    by_type = {t: [] for t in TYPES}
    points = []
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            info = info_map(c[7])
            a = (c[0], int(c[1]))
            b = (info.get("CHR2", c[0]), int(info["END"]))
            points += [a, b]
            if info.get("SVTYPE") in by_type:
                by_type[info["SVTYPE"]].append((a, b))
    return by_type, points


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("truth")
    ap.add_argument("calls")
    ap.add_argument("--sample")
    args = ap.parse_args()
    by_type, points = truth_by_type(args.truth)
    calls = call_records(args.calls, args.sample)
    out = []
    for t in TYPES:
        found = sum(1 for a, b in by_type[t]
                    if any(len(e) == 2 and ((near(e[0], a) and near(e[1], b)) or (near(e[0], b) and near(e[1], a)))
                           for e, _ in calls))
        out.append(f"{t} {found}/{len(by_type[t])}")
    passed = [e for e, p in calls if p]
    true = sum(1 for e in passed if all(any(near(x, p) for p in points) for x in e))
    print(" ".join(out) + f" pass_precision {true}/{len(passed)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
