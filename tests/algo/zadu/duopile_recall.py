#!/usr/bin/env python3
"""Duopile's calls on a mixed tumour against the somatic truth of make_duopile_pairs.sh.

usage: duopile_recall.py PAIRS_DIR PURITY_PERCENT CALLS.vcf.gz STDCOV.wig POWER.wig GT

GT selects the truth class (1/1: VAF = purity, 0/1: VAF = purity / 2). Prints one line
    sites=N recall=R mean_power=P germline_pass=G novel_pass=F
over the covered somatic SNVs of that class (standard coverage track 1), panel-of-normals sites
aside: R the share called PASS with the true ALT, P the mean of the power track there, G the PASS
calls at germline (normal truth) sites, F the PASS calls at no truth site at all.
"""
import gzip
import sys


def wiggle(path):
    values = {}
    contig, pos = None, 0
    with open(path) as f:
        for line in f:
            if line.startswith("track"):
                continue
            if line.startswith("fixedStep"):
                kv = dict(item.split("=") for item in line.split()[1:])
                contig, pos = kv["chrom"], int(kv["start"])
                continue
            values[(contig, pos)] = float(line)
            pos += 1
    return values


def sites(path):
    out = set()
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.split("\t")
            out.add((c[0], int(c[1])))
    return out


def main():
    pairs, purity, calls, stdcov, power, gt = sys.argv[1:7]
    covered = wiggle(stdcov)
    powers = wiggle(power)
    pon = sites(pairs + "/pon.vcf.gz")
    germline = sites(pairs + "/N/truth.vcf.gz")
    somatic_all = sites(pairs + "/S/truth.vcf.gz")
    passed = {}
    with gzip.open(calls, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.split("\t")
            if c[6] == "PASS":
                passed[(c[0], int(c[1]))] = c[4]
    truth = []
    with open(pairs + "/somatic.tsv") as f:
        for line in f:
            chrom, pos, ref, alt, g = line.rstrip("\n").split("\t")
            key = (chrom, int(pos))
            if g != gt or key in pon or covered.get(key, 0) != 1:
                continue
            truth.append((key, alt))
    hits = sum(1 for key, alt in truth if passed.get(key) == alt)
    mean_power = sum(powers.get(key, 0.0) for key, _ in truth) / max(len(truth), 1)
    germline_pass = sum(1 for key in passed if key in germline)
    novel_pass = sum(1 for key in passed if key not in germline and key not in somatic_all)
    print("sites=%d recall=%.4f mean_power=%.4f germline_pass=%d novel_pass=%d"
          % (len(truth), hits / max(len(truth), 1), mean_power, germline_pass, novel_pass))


if __name__ == "__main__":
    main()
