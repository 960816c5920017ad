#!/usr/bin/env python3
"""Strict read of a VCF: pysam parses every record (its warnings about undeclared keys are
caught on stderr by the caller), every INFO and FORMAT key of the data lines is declared, a
Number=1 key has exactly one value and a Number=0 key none. Prints one line per fault and
"records N" at the end; exit status 1 when there is a fault.

usage: vantor_acceptance_strict.py VCF
"""
import gzip
import sys

import pysam


def main():
    path = sys.argv[1]
    vf = pysam.VariantFile(path)
    info = {k: v.number for k, v in vf.header.info.items()}
    fmt = {k: v.number for k, v in vf.header.formats.items()}
    n = 0
    for rec in vf:  # every record through pysam's own parser
        _ = (dict(rec.info), [dict(s) for s in rec.samples.values()])
        n += 1
    faults = []
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            col = line.rstrip("\n").split("\t")
            where = col[0] + ":" + col[1]
            if col[7] != ".":
                for item in col[7].split(";"):
                    key, eq, value = item.partition("=")
                    if key not in info:
                        faults.append("%s INFO %s undeclared" % (where, key))
                    elif info[key] == 1 and (not eq or "," in value):
                        faults.append("%s INFO %s=%s is not one value" % (where, key, value))
                    elif info[key] == 0 and eq:
                        faults.append("%s INFO flag %s has a value" % (where, key))
            if len(col) > 9:
                keys = col[8].split(":")
                for sample in col[9:]:
                    for key, value in zip(keys, sample.split(":")):
                        if key not in fmt:
                            faults.append("%s FORMAT %s undeclared" % (where, key))
                        elif fmt[key] == 1 and "," in value:
                            faults.append("%s FORMAT %s=%s is not one value" % (where, key, value))
    for fault in sorted(set(faults))[:20]:
        print(fault)
    print("records %d" % n)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
