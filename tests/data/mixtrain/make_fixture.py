#!/usr/bin/env python3
"""Builds the Mixtrain fixtures from bcftools calls on the small shared data set.

calls.vcf.gz: the calls with a seeded normal jitter (sd 0.05 x max(1, |value|)) added to the numeric
INFO values VDB, SGB, RPBZ, BQBZ (coverage 3 gives so few distinct values that mixture components
of zero variance in some annotation appear, whose factorisation hangs on rounding noise); MQ and FS
stay as called (MQ is 60 everywhere: the "constant" case; FS 0 everywhere: the near-zero jitter).
truth.vcf.gz: the data set's truth records; half.vcf.gz: every other truth record.

usage: make_fixture.py raw_calls.vcf.gz dataset_truth.vcf.gz OUTDIR
"""
import gzip
import random
import subprocess
import sys

JITTER = {"VDB", "SGB", "RPBZ", "BQBZ"}


def jitter_info(info, noise):
    out = []
    for item in info.split(";"):
        if "=" in item:
            k, v = item.split("=", 1)
            if k in JITTER:
                x = float(v)
                x += noise.gauss(0, 1) * 0.05 * max(1.0, abs(x))
                item = "%s=%.6g" % (k, x)
        out.append(item)
    return ";".join(out)


def main():
    raw, truth, outdir = sys.argv[1:4]
    noise = random.Random(53)
    lines = []
    with gzip.open(raw, "rt") as f:
        for line in f:
            if line.startswith("#"):
                if not line.startswith("##bcftools") and not line.startswith("##FILTER=<ID=PASS"):
                    lines.append(line)
                continue
            c = line.rstrip("\n").split("\t")
            c[7] = jitter_info(c[7], noise)
            lines.append("\t".join(c) + "\n")
    for name, text in (("calls.vcf", "".join(lines)),):
        subprocess.run(["bgzip", "-c"], input=text.encode(), stdout=open(f"{outdir}/{name}.gz", "wb"), check=True)
    t = subprocess.run(["bcftools", "view", "--no-version", truth], check=True, capture_output=True, text=True).stdout
    head = [l for l in t.splitlines(True) if l.startswith("#")]
    body = [l for l in t.splitlines(True) if not l.startswith("#")]
    for name, rows in (("truth.vcf", body), ("half.vcf", body[::2])):
        subprocess.run(["bgzip", "-c"], input="".join(head + rows).encode(),
                       stdout=open(f"{outdir}/{name}.gz", "wb"), check=True)
    for name in ("calls", "truth", "half"):
        subprocess.run(["tabix", "-f", "-p", "vcf", f"{outdir}/{name}.vcf.gz"], check=True)


if __name__ == "__main__":
    sys.exit(main())
