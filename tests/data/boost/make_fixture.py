#!/usr/bin/env python3
"""Fixture call set and BD/GT truth for the Boostfit tests, over tests/data/bam/ref.fa.

    python3 make_fixture.py OUTDIR     writes calls.vcf and bdgt.vcf (bgzip and tabix them after)

calls.vcf (one sample): every feature field, "." values, missing keys, PL0 = 0, DP = 0, UDP = 0,
multi-allelic and symbolic ALTs, RU of 1, 5 and 15 bases, a QUAL above 2147.48, clusters of calls
closer than 20, 100, 200 and 1000 bases and calls 1000 and 1001 bases apart, calls at both sides of
window edges (positions 999-1001, 9999-10001), two calls at one position, and an INFO LABEL.
bdgt.vcf (samples TRUTH and QUERY): for most calls a record at the call's position with BD/GT of
both sets covering every row of the label table, one with another end beside one of the same end,
and none for some calls.
"""
import os
import random
import sys

rng = random.Random(71)
out = sys.argv[1]
contigs = [("chrA", 60000), ("chrB", 40000), ("chrC", 5000)]
INFO = [("MQRankSum", "1", "Float"), ("FS", "1", "Float"), ("MQ", "1", "Float"), ("SOR", "1", "Float"),
        ("DP", "1", "Integer"), ("QD", "1", "Float"), ("NBQ", "1", "Float"), ("ReadPosEndDist", "1", "Float"),
        ("Entropy", "1", "Float"), ("GC", "1", "Float"), ("UDP", "1", "Integer"), ("DB", "0", "Flag"),
        ("AC", "A", "Integer"), ("RU", "1", "String"), ("MLEAF", "A", "Float"), ("LABEL", "1", "Integer")]
FORMAT = [("GT", "1", "String"), ("AD", "R", "Integer"), ("DP", "1", "Integer"), ("GQ", "1", "Integer"),
          ("PL", "G", "Integer")]


def header(samples, extra=()):
    h = ["##fileformat=VCFv4.2", "##MorvatelModelID=fixture-1"]
    h += ["##contig=<ID=%s,length=%d>" % c for c in contigs]
    h += ["##ALT=<ID=NON_REF,Description=\"any other allele\">"]
    h += ['##INFO=<ID=%s,Number=%s,Type=%s,Description="%s">' % (i, n, t, i) for i, n, t in INFO]
    h += ['##FORMAT=<ID=%s,Number=%s,Type=%s,Description="%s">' % (i, n, t, i) for i, n, t in FORMAT]
    h += list(extra)
    h.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + "\t".join(samples))
    return "\n".join(h) + "\n"


def num(lo, hi, digits=2):
    return "%.*f" % (digits, rng.uniform(lo, hi))


def call_line(contig, pos, ref, alt, case):
    info = []
    fields = {
        "MQRankSum": num(-3, 3), "FS": num(0, 40, 3), "MQ": num(20, 60), "SOR": num(0, 4, 3), "DP": str(rng.randint(1, 80)),
        "QD": num(0, 35), "NBQ": num(10, 40), "ReadPosEndDist": num(0, 50, 1), "Entropy": num(0, 2, 3),
        "GC": num(0.2, 0.8, 3), "UDP": str(rng.randint(1, 90)),
    }
    nalt = len(alt.split(","))
    fields["AC"] = ",".join(str(rng.choice([1, 2])) for _ in range(nalt))
    fields["MLEAF"] = ",".join(rng.choice(["0.5", "1.00", "0.5"]) for _ in range(nalt))
    qual = num(1, 2000)
    for k in list(fields):
        if rng.random() < 0.06:
            del fields[k]          # a missing key
        elif rng.random() < 0.04:
            fields[k] = "."        # a missing value
    fields.update(case.get("info", {}))
    for k in case.get("drop", []):
        fields.pop(k, None)
    qual = case.get("qual", qual)
    for k, _, _ in INFO:
        if k in fields:
            info.append(k + "=" + fields[k])
    if case.get("db", rng.random() < 0.3):
        info.append("DB")
    if "label" in case:
        info.append("LABEL=" + case["label"])
    elif rng.random() < 0.8:
        info.append("LABEL=" + str(rng.choice([0, 1, 2, 3, -1])))
    dp = rng.randint(0, 60)
    ad = [str(rng.randint(0, 30)) for _ in range(nalt + 1)]
    npl = (nalt + 1) * (nalt + 2) // 2
    pl = [str(rng.randint(0, 900)) for _ in range(npl)]
    pl[rng.randrange(min(3, npl))] = "0"
    sample = case.get("sample", "%s:%s:%d:%d:%s" % (rng.choice(["0/1", "1/1", "1/2"]), ",".join(ad), dp,
                                                    rng.randint(0, 99), ",".join(pl)))
    return "\t".join([contig, str(pos), ".", ref, alt, qual, "PASS", ";".join(info) or ".",
                      "GT:AD:DP:GQ:PL", sample])


def allele_pair():
    r = rng.random()
    b = "ACGT"
    ref = rng.choice(b)
    if r < 0.55:
        return ref, rng.choice([x for x in b if x != ref])
    if r < 0.65:
        o = [x for x in b if x != ref]
        rng.shuffle(o)
        return ref, o[0] + "," + o[1]
    if r < 0.8:
        return ref, ref + "".join(rng.choice(b) for _ in range(rng.randint(1, 6)))
    if r < 0.95:
        return ref + "".join(rng.choice(b) for _ in range(rng.randint(1, 5))), ref
    return ref + rng.choice(b), ref + ",<NON_REF>"


special = {
    ("chrA", 120): {"info": {"DP": "0", "UDP": "0"}, "label": "1"},
    ("chrA", 130): {"sample": "0/1:5,6:10:40:0,0,0", "label": "2"},           # PL0 = 0
    ("chrA", 140): {"info": {"RU": "A"}, "label": "1", "alleles": ("A", "AA")},
    ("chrA", 150): {"info": {"RU": "ACGTA"}, "label": "1", "alleles": ("G", "GACGTA")},
    ("chrA", 160): {"info": {"RU": "ACGTACGTACGTACG"}, "label": "2", "alleles": ("CACGTACGTACGTACG", "C")},
    ("chrA", 170): {"qual": "3000.47", "label": "0"},
    ("chrA", 180): {"qual": ".", "label": "1"},
    ("chrA", 190): {"sample": "0/1:.:.:.:.", "label": "1"},
    ("chrA", 200): {"info": {"MQ": ".", "DP": ".", "AC": ".", "MLEAF": "."}, "label": "0"},
    ("chrA", 210): {"label": "7"},
    ("chrA", 220): {"label": "."},
    ("chrA", 230): {"sample": "0/1:3,.,4:9:20:10,.,30", "alleles": ("A", "C,G"), "label": "3"},
    ("chrA", 240): {"sample": "0/1", "label": "1"},                               # no FORMAT values beyond GT
}


def positions(length, contig):
    ps = set(p for (c, p) in special if c == contig)
    for edge in (999, 1000, 1001, 9999, 10000, 10001, 20000, 21000, 22001):
        if edge < length:
            ps.add(edge)
    p = 300
    while p < length - 50:
        p += rng.choice([3, 15, 60, 150, 400, 990, 1000, 1001, 1700])
        ps.add(p)
        if rng.random() < 0.2:
            for _ in range(rng.randint(1, 6)):
                ps.add(p + rng.randint(1, 40))
    return sorted(x for x in ps if x < length - 20)


calls, truth = [], []
bd_gt = [
    ("N", "0/1", "FP", "0/1"), ("FN", "1/1", "FP", "0/1"), ("FN", "0/1", "FP", "1/1"), ("FN", "0|1", "FP", "1/1"),
    ("FN", "1/3", "FP", "1/2"), ("FN", "1/3", "FP", "0/1"), ("TP", "0/1", "TP", "0/1"), ("TP", "1/1", "TP", "1/1"),
    ("TP", "0/1", "TP", "0|1"), ("TP", "1|1", "TP", "1|1"), ("TP", "0/1", "TP", "1/2"), ("FN", "0/1", "N", "0/1"),
    ("FN", "2|2", "FP", "0/1"), ("TP", "1/0", "TP", "1|0"), (".", ".", ".", "."),
]
for contig, length in contigs:
    for pos in positions(length, contig):
        case = special.get((contig, pos), {})
        ref, alt = case.get("alleles") or allele_pair()
        calls.append(call_line(contig, pos, ref, alt, case))
        if pos == 10000 and contig == "chrA":
            # A second call at the same position, and truth records of both ends.
            calls.append(call_line(contig, pos, ref + "T", ref, {"label": "2"}))
        r = rng.random()
        if r < 0.12:
            continue  # no truth record: the call is a neighbour only
        bd1, gt1, bd2, gt2 = rng.choice(bd_gt)
        tref = ref if r < 0.95 else ref + "G"   # another end now and then
        truth.append("\t".join([contig, str(pos), ".", tref, "C" if tref[0] != "C" else "G", ".", ".", ".", "GT:BD",
                                gt1 + ":" + bd1, gt2 + ":" + bd2]))
        if r > 0.97:
            truth.append("\t".join([contig, str(pos), ".", ref, "T" if ref[0] != "T" else "G", ".", ".", ".", "GT:BD",
                                    "0/1:FN", "1/1:TP"]))

with open(os.path.join(out, "calls.vcf"), "w") as f:
    f.write(header(["S1"]))
    f.write("\n".join(calls) + "\n")
with open(os.path.join(out, "bdgt.vcf"), "w") as f:
    f.write(header(["TRUTH", "QUERY"], ['##FORMAT=<ID=BD,Number=1,Type=String,Description="decision">']))
    f.write("\n".join(truth) + "\n")
