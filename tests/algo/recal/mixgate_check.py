#!/usr/bin/env python3
"""Checks a Mixgate output from the input, recal and tranches files alone, record for record:

- each record belongs to the variant class INDEL when one of its alleles changes the length, else
  SNP; a model applies when its var_type covers that class and the record has an ALT allele and no
  FILTER other than ".", "PASS" or an ignored one;
- the records a model applies to at one position and END take the recal records there (same END,
  with a VQSLOD) in file order, one each; where the counts differ none takes a value;
- the recal INFO items join the record's (the record's own win), the recal END is dropped;
- FILTER from the VQSLOD: tranche mode (the tranches at or above the sensitivity, descending
  target) PASS at or above the last minVQSLod, the band [t[j], t[j+1]) named after t[j], below
  t[0] its name with "+"; cut-off mode LOW_VQSLOD below the cut-off;
- a record without ALT is written as read; every other record has its INFO keys sorted.

usage: mixgate_check.py calls.vcf.gz out.vcf.gz MODEL...
  MODEL: var_type:recal.vcf.gz:tranches.txt:sensitivity=S or var_type:recal.vcf.gz:tranches.txt:cutoff=C
Prints "N records agree" and exits 0, or prints the first differences and exits 1.
"""
import gzip
import math
import sys

CLASS = {"SNP": 1, "INDEL": 2, "BOTH": 3}


def data_lines(path):
    with gzip.open(path, "rt") as f:
        return [l.rstrip("\n") for l in f if not l.startswith("#")]


def allele_class(ref, alt):
    mask = 0
    for a in alt.split(","):
        if a in ("", ".", ref):
            continue
        mask |= 2 if len(a) != len(ref) else (1 if len(ref) == 1 else 4)
    return mask


def info_items(text):
    items = {}
    if text in (".", ""):
        return items
    for item in text.split(";"):
        if item == "":
            continue
        k, _, v = item.partition("=")
        items[k] = v
    return items


def record_end(cols):
    info = info_items(cols[7]) if len(cols) > 7 else {}
    if "END" in info:
        return int(info["END"])
    return int(cols[1]) - 1 + len(cols[3])


class Model:
    def __init__(self, spec):
        var_type, recal, tranches, mode = spec.split(":")
        self.bits = CLASS[var_type]
        key, value = mode.split("=")
        self.sensitivity = float(value) if key == "sensitivity" else None
        self.cutoff = float(value) if key == "cutoff" else None
        self.recal = {}
        for line in data_lines(recal):
            c = line.split("\t")
            self.recal.setdefault((c[0], int(c[1])), []).append(info_items(c[7]))
        rows = []
        with open(tranches) as f:
            for line in f:
                if line.startswith("#") or line.startswith("targetTruthSensitivity") or not line.strip():
                    continue
                c = line.strip().split(",")
                rows.append((float(c[0]), float(c[5]), c[6]))
        rows.sort(key=lambda r: r[0], reverse=True)
        if self.sensitivity is not None:
            rows = [r for r in rows if r[0] >= self.sensitivity]
        self.tranches = rows

    def choose(self, x):
        t = self.tranches
        if self.sensitivity is not None and t:
            if x >= t[-1][1]:
                return "PASS"
            for j in range(len(t) - 2, -1, -1):
                if x >= t[j][1]:
                    return t[j][2] or "PASS"
            return t[0][2] + "+"
        return "LOW_VQSLOD" if x < self.cutoff else "PASS"


def expected(calls, models):
    records = []
    for line in data_lines(calls):
        c = line.split("\t")
        records.append({"cols": c, "line": line, "class": allele_class(c[3], c[4]),
                        "filters": [f for f in c[6].split(";")] if c[6] else [],
                        "info": info_items(c[7]), "end": record_end(c), "own_end": "END" in info_items(c[7])})
    for m in models:
        groups = {}
        for r in records:
            if r["class"] == 0:
                continue
            cls = 2 if r["class"] & 2 else 1
            if not (m.bits & cls):
                continue
            if any(f not in ("", ".") and f.upper() != "PASS" for f in r["filters"]):
                continue
            groups.setdefault((r["cols"][0], int(r["cols"][1]), r["end"]), []).append(r)
        for (chrom, pos, end), group in groups.items():
            rows = [i for i in m.recal.get((chrom, pos), []) if i.get("END") == str(end) and "VQSLOD" in i]
            for k, r in enumerate(group):
                if len(rows) == len(group):
                    for key, value in rows[k].items():
                        r["info"].setdefault(key, value)
                    if not r["own_end"]:
                        r["info"].pop("END", None)
                if "VQSLOD" in r["info"]:
                    name = m.choose(float(r["info"]["VQSLOD"]))
                    if r["filters"] and r["filters"][0] in ("", ".") or (r["filters"] and r["filters"][0].upper() == "PASS"):
                        r["filters"] = [name]
                    elif name not in r["filters"]:
                        r["filters"].append(name)
    out = []
    for r in records:
        if r["class"] == 0:
            out.append(r["line"])
            continue
        c = list(r["cols"])
        c[6] = ";".join(r["filters"]) if r["filters"] else "PASS"
        info = r["info"]
        c[7] = ";".join(k + ("=" + info[k] if info[k] else "") for k in sorted(info)) if info else "."
        out.append("\t".join(c))
    return out


def main():
    calls, output, specs = sys.argv[1], sys.argv[2], sys.argv[3:]
    models = [Model(s) for s in specs]
    want = expected(calls, models)
    got = data_lines(output)
    bad = 0
    if len(want) != len(got):
        print(f"{len(got)} records written, {len(want)} expected")
        bad += 1
    for w, g in zip(want, got):
        if w != g:
            bad += 1
            if bad <= 5:
                print("expected " + w + "\n     got " + g)
    if bad:
        sys.exit(1)
    filtered = sum(1 for g in got if g.split("\t")[6] not in (".", "PASS"))
    print(f"{len(got)} records agree, {filtered} filtered")


if __name__ == "__main__":
    main()
