#!/usr/bin/env python3
"""Training rows of the boosted-tree models, recomputed from `bcftools query` output.

    boost_rows.py format CALLS.vcf.gz        the query format for the calls' first sample (bcftools query -s),
                                             fields the header lacks printing "."
    boost_rows.py truthformat                the query format for a BD/GT truth file (two samples)
    boost_rows.py rows QUERY OUT [--truth TRUTHQUERY] [--weight W] [--holdout CONTIG] [--db 0|1]
                                             writes OUT.{SNP,INDEL}.{train,valid,test}[.weight]
    boost_rows.py compare OUT DRIVEROUT      every field of the twelve files read back bit for bit

QUERY may be "-" (standard input). The formulas follow the feature definitions: missing INFO and
FORMAT numbers are -999 (AD 0), 32-bit integer arithmetic wraps, divisions follow IEEE (numpy), the
window means are 64-bit fixed-point sums of micro-units.
"""
import math
import struct
import sys

import numpy as np

np.seterr(all="ignore")
F64 = np.float64
MISSING = -999
INFO_DOUBLES = ["MQRankSum", "FS", "MQ", "SOR", "QD", "NBQ", "ReadPosEndDist", "Entropy", "GC"]
INFO_INTS = ["DP", "UDP"]
INFO_TEXTS = ["AC", "RU", "MLEAF", "LABEL"]
FORMAT_KEYS = ["GQ", "DP", "AD", "PL"]
SUFFIXES = [".SNP.train", ".INDEL.train", ".SNP.valid", ".INDEL.valid", ".SNP.test", ".INDEL.test"]
BASE = ("QUAL MQRankSum FS MQ SOR DP QD NBQ GQ Entropy ReadPosEndDist AC DB REF ALT AD_0 AD_2 PL_1 PL_2 PL_3 "
        "PL_1_r PL_5_r PLdiffOverDP DPdiffratio AD_1_r AD_2_r AD_diff_DP PL_12_diff_r AD_12_diff PL_12_diff_DP "
        "MQ_by_NBQ MQRS_by_DP UDP_r GQ_by_DP PL_34_diff_r PL_35_diff_r PL_01_diff PL_02_diff PL_23_diff_DP "
        "PL_13_diff_DP mq_prev_diff_r mq_after_diff_r pos_dist_mean mq_diff_mean qual_prev_diff_r "
        "qual_after_diff_r UDP_diff NB_20 NB_100 NB_200 NB_1000").split()
for m in ["QUAL", "MQ", "NBQ", "GQ", "ReadPosEndDist", "AD_diff_DP"]:
    BASE += ["NB_%s_MEAN_%d" % (m, t) for t in (100, 200, 1000)]
assert len(BASE) == 69


def i32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v >= (1 << 31) else v


def div(a, b):
    return float(F64(a) / F64(b))


def missing(t):
    return t == "" or t == "."


def num_prefix(t, integer):
    """strtod / strtol(10) on the text: the number at its start, None when there is none."""
    s = t.lstrip(" \t\n\r\f\v")
    best = None
    for end in range(len(s), 0, -1):
        try:
            best = int(s[:end], 10) if integer else float(s[:end])
            break
        except ValueError:
            continue
    return best


def read_double(t):
    if missing(t):
        return None
    v = num_prefix(t, False)
    if v is None:
        raise ValueError("not a number: " + t)
    return v


def read_int(t):
    if missing(t):
        return None
    v = num_prefix(t, True)
    if v is None:
        raise ValueError("not an integer: " + t)
    return i32(v)


def header_fields(vcf):
    import subprocess
    h = subprocess.run(["bcftools", "view", "-h", vcf], check=True, capture_output=True, text=True).stdout
    info, fmt = set(), set()
    for line in h.splitlines():
        for kind, into in (("##INFO=<ID=", info), ("##FORMAT=<ID=", fmt)):
            if line.startswith(kind):
                into.add(line[len(kind):].split(",")[0])
    return info, fmt


def query_format(vcf):
    info, fmt = header_fields(vcf)
    cols = ["%CHROM", "%POS", "%END", "%REF", "%ALT", "%QUAL"]
    for k in INFO_DOUBLES + INFO_INTS + INFO_TEXTS + ["DB"]:
        cols.append("%INFO/" + k if k in info else ".")
    cols.append("[" + "\\t".join("%" + k if k in fmt else "." for k in FORMAT_KEYS) + "]")
    return "\\t".join(cols) + "\\n"


def mleaf_form(t):
    m = [0.0, 0.0]
    if not missing(t):
        for i, v in enumerate(t.split(",")[:2]):
            d = read_double(v)
            if d is not None:
                m[i] = d
    d = m[0] - m[1]
    return "[0.5, 0.5]" if d == 0 else "[0.5]" if d == 0.5 else "[1.0]"


class Rec:
    pass


def parse(line):
    f = line.rstrip("\n").split("\t")
    r = Rec()
    r.contig, r.pos, r.end = f[0], int(f[1]) - 1, int(f[2])
    r.ref, r.alt = f[3], ("" if f[4] == "." else f[4])
    r.indel = len(r.ref) != 1 or any(len(a) != 1 for a in r.alt.split(",") if r.alt)
    r.QUAL = float("nan") if f[5] == "." else float(f[5])
    k = 6
    for name in INFO_DOUBLES:
        v = read_double(f[k])
        setattr(r, name, MISSING if v is None else v)
        k += 1
    for name in INFO_INTS:
        v = read_int(f[k])
        setattr(r, name, MISSING if v is None else v)
        k += 1
    ac, ru, mleaf, label, db = f[k:k + 5]
    r.AC = "" if missing(ac) else ac
    r.RU = "" if missing(ru) else ru
    r.MLEAF = mleaf_form(mleaf)
    r.label = -1 if missing(label) else read_int(label)
    r.db = db == "1"
    gq, sdp, ad, pl = f[k + 5:k + 9]

    def fmt(text, key, i, fallback):
        if missing(text):
            return fallback
        vals = text.split(",")
        if i >= len(vals):
            return fallback
        v = read_int(vals[i])
        return fallback if v is None else v
    r.GQ = fmt(gq, "GQ", 0, MISSING)
    r.FDP = fmt(sdp, "DP", 0, MISSING)
    r.AD = [fmt(ad, "AD", i, 0) for i in range(3)]
    r.PL = [fmt(pl, "PL", i, MISSING) for i in range(6)]
    derive(r)
    return r


def derive(r):
    PL, AD, DP = r.PL, r.AD, r.DP
    ratio = [0.0] + [div(PL[i], PL[0]) for i in range(1, 6)]
    dp1 = i32(DP + 1)
    mid = i32(PL[0] + PL[1] + PL[2] - max(PL[:3]) - min(PL[:3]))
    r.v = {}
    v = r.v
    v["QUAL"] = r.QUAL
    for n in ["MQRankSum", "FS", "MQ", "SOR", "QD", "NBQ", "Entropy", "ReadPosEndDist", "GC"]:
        v[n] = float(getattr(r, n))
    v["DP"], v["GQ"] = float(DP), float(r.GQ)
    v["AD_0"], v["AD_2"] = float(AD[0]), float(AD[2])
    v["PL_1"], v["PL_2"], v["PL_3"] = float(PL[1]), float(PL[2]), float(PL[3])
    v["PL_1_r"], v["PL_5_r"] = ratio[1], ratio[5]
    v["PLdiffOverDP"] = div(mid, dp1)
    v["DPdiffratio"] = div(i32((DP - r.FDP) * 100), dp1)
    v["AD_1_r"] = div(i32(AD[1] + 1), i32(AD[0] + 1))
    v["AD_2_r"] = div(i32(AD[2] + 1), i32(AD[0] + 1))
    r.AD_diff_DP = div(i32(max(AD[1], AD[2]) - AD[0]), DP)
    v["AD_diff_DP"] = r.AD_diff_DP
    v["PL_12_diff_r"] = float(F64(ratio[1]) - F64(ratio[2]))
    v["AD_12_diff"] = float(i32(AD[1] - AD[2]))
    v["PL_12_diff_DP"] = div(i32(PL[1] - PL[2]), DP)
    v["MQ_by_NBQ"] = div(F64(r.MQ) + 1, F64(r.NBQ) + 1)
    v["MQRS_by_DP"] = div(F64(r.MQRankSum) + 1, dp1)
    v["UDP_r"] = div(DP, r.UDP)
    v["GQ_by_DP"] = div(i32(r.GQ + 1), dp1)
    v["PL_34_diff_r"] = float(F64(ratio[3]) - F64(ratio[4]))
    v["PL_35_diff_r"] = float(F64(ratio[3]) - F64(ratio[5]))
    v["PL_01_diff"] = float(i32(PL[1] - PL[0]))
    v["PL_02_diff"] = float(i32(PL[2] - PL[0]))
    v["PL_23_diff_DP"] = div(i32(PL[2] - PL[3]), DP)
    v["PL_13_diff_DP"] = div(i32(PL[1] - PL[3]), DP)
    v["UDP_diff"] = float(i32(r.UDP - DP))


def trunc32(x):
    if not (-2147483648.0 <= x < 2147483648.0):
        return -2147483648
    return int(x)


def micros(x):
    if not math.isfinite(x):
        x = float(MISSING)
    p = float(F64(x) * 1000 * 1000)
    if not (-9223372036854775808.0 < p < 9223372036854775808.0):
        return MISSING * 1000 * 1000
    return int(p)


def neighbourhood(recs):
    n = len(recs)
    for i, r in enumerate(recs):
        dp = dn = pmq = nmq = pq = nq = MISSING
        if i > 0 and r.pos - recs[i - 1].pos <= 1000:
            dp = r.pos - recs[i - 1].pos
            pmq, pq = trunc32(recs[i - 1].MQ), trunc32(recs[i - 1].QUAL)
        if i + 1 < n and recs[i + 1].pos - r.pos <= 1000:
            dn = recs[i + 1].pos - r.pos
            nmq, nq = trunc32(recs[i + 1].MQ), trunc32(recs[i + 1].QUAL)
        v = r.v
        v["pos_dist_mean"] = (float(dp) + float(dn)) * 0.5
        h = float(MISSING) if pmq == MISSING else float(F64(r.MQ) - F64(pmq))
        f = float(MISSING) if nmq == MISSING else float(F64(r.MQ) - F64(nmq))
        v["mq_prev_diff_r"] = div(h, r.MQ)
        v["mq_after_diff_r"] = div(f, r.MQ)
        v["mq_diff_mean"] = float((F64(h) + F64(f)) * 0.5)
        v["qual_prev_diff_r"] = div(MISSING, r.QUAL) if pq == MISSING else div(F64(r.QUAL) - F64(pq), r.QUAL)
        v["qual_after_diff_r"] = div(MISSING, r.QUAL) if nq == MISSING else div(F64(r.QUAL) - F64(nq), r.QUAL)
    keys = [("QUAL", lambda r: micros(r.QUAL)), ("MQ", lambda r: micros(r.MQ)), ("NBQ", lambda r: micros(r.NBQ)),
            ("ReadPosEndDist", lambda r: micros(r.ReadPosEndDist)), ("AD_diff_DP", lambda r: micros(r.AD_diff_DP))]
    for t in (20, 100, 200, 1000):
        lead = trail = 0
        sums = [0] * len(keys)
        gq = 0
        for i, r in enumerate(recs):
            while lead < n and recs[lead].pos <= r.pos + t:
                for k, (_, fn) in enumerate(keys):
                    sums[k] += fn(recs[lead])
                gq += recs[lead].GQ
                lead += 1
            lo = 0 if r.pos < t else r.pos - t
            while trail < lead and recs[trail].pos < lo:
                for k, (_, fn) in enumerate(keys):
                    sums[k] -= fn(recs[trail])
                gq -= recs[trail].GQ
                trail += 1
            c = lead - trail
            r.v["NB_%d" % t] = float(c - 1)
            if t == 20:
                continue
            for k, (name, _) in enumerate(keys):
                r.v["NB_%s_MEAN_%d" % (name, t)] = float(F64(float(sums[k])) / c / 1000 / 1000)
            r.v["NB_GQ_MEAN_%d" % t] = float(F64(float(gq)) / c)


SNP_REF = list("ACGT")
SNP_ALT = sorted([a for a in "ACGT"] + [a + "," + b for a in "ACGT" for b in "ACGT" if a != b])
SNP_REF_ALT = sorted(r + "_" + a for r in "ACGT" for a in SNP_ALT if r not in a)
AC_LIST = ["1,1", "1", "2"]
AC_MLEAF = ["1,1_[0.5, 0.5]", "1_[0.5]", "2_[0.5]", "2_[1.0]"]
SHORT = sorted(set(list("ACGT") + [a + b for a in "ACGT" for b in "ACGT" if a != b] +
                   [a + b + c for a in "ACGT" for b in "ACGT" for c in "ACGT" if a != c] + ["multi"]))
RU_LIST = sorted(set([""] + [str(n) for n in range(4, 15)] + list("ACGT") + [a + b for a in "ACGT" for b in "ACGT" if a != b] +
                     [a + b + c for a in "ACGT" for b in "ACGT" for c in "ACGT" if not (a == b == c)] + ["multi"]))
assert (len(SNP_ALT), len(SNP_REF_ALT), len(SHORT), len(RU_LIST)) == (16, 36, 65, 89)


def code(lst, v):
    return float(lst.index(v)) if v in lst else float(len(lst))


def encode(r, db_present):
    v = r.v
    v["AC"] = code(AC_LIST, r.AC)
    v["DB"] = 1.0 if r.db else 0.0
    v["GC"] = float(r.GC)
    v["DB_present"] = float(db_present)
    if not r.indel:
        v["REF"], v["ALT"] = code(SNP_REF, r.ref), code(SNP_ALT, r.alt)
        v["REF_ALT_inter"] = code(SNP_REF_ALT, r.ref + "_" + r.alt)
        v["AC_MLEAF_inter"] = code(AC_MLEAF, r.AC + "_" + r.MLEAF)
        return BASE + ["REF_ALT_inter", "AC_MLEAF_inter"]
    ru = r.RU
    for b in "ACGT":
        v["RU_%s_r" % b] = (ru.count(b) + 0.25) / (len(ru) + 1)
    form = ru if len(ru) <= 3 else str(len(ru)) if len(ru) <= 14 else "multi"
    v["RU"] = code(RU_LIST, form)
    v["REF"] = code(SHORT, r.ref if len(r.ref) <= 3 else "multi")
    v["ALT"] = code(SHORT, r.alt if len(r.alt) <= 3 else "multi")
    return BASE + ["RU_A_r", "RU_C_r", "RU_G_r", "RU_T_r", "RU"]


def truth_label(bd1, gt1, bd2, gt2):
    if bd2 == "TP":
        return 1 if gt2 in ("0/1", "0|1", "1|0") else 2 if gt2 in ("1/1", "1|1") else 3
    if bd2 != "FP":
        return -1
    if bd1 != "FN":
        return 0
    if gt1 in ("0/1", "0/2", "0|1", "1|0", "0|2", "2|0"):
        return 1
    if gt1 in ("1/1", "2/2", "1|1", "2|2", "3|3", "3/3"):
        return 2
    return 3 if gt2 == "1/2" else -1


def short(x):
    if math.isnan(x):
        return "-nan" if math.copysign(1.0, x) < 0 else "nan"
    return repr(x)


def rows(args):
    query = args[0]
    out = args[1]
    opts = dict(zip(args[2::2], args[3::2]))
    weight = float(np.float32(float(opts.get("--weight", "1"))))
    holdout = opts.get("--holdout", "")
    db = int(opts.get("--db", "0"))
    truth = {}
    if "--truth" in opts:
        for line in open(opts["--truth"]):
            f = line.rstrip("\n").split("\t")
            key = (f[0], int(f[1]) - 1)
            truth.setdefault(key, []).append((int(f[2]), f[3:7]))
    files = [open(out + s, "w") for s in SUFFIXES]
    weights = [open(out + s + ".weight", "w") for s in SUFFIXES]
    src = sys.stdin if query == "-" else open(query)
    contig, recs = None, []

    def flush():
        if "--truth" in opts:
            recs.sort(key=lambda r: (r.pos, r.end))
            for r in recs:
                cands = truth.get((r.contig, r.pos), [])
                same = [c for c in cands if c[0] == r.end]
                pick = same[0] if same else cands[0] if cands else None
                r.label = -1 if pick is None else truth_label(*pick[1])
        neighbourhood(recs)
        for r in recs:
            if r.label < 0:
                continue
            names = encode(r, db)
            s = 2 if holdout and r.contig == holdout else 1 if r.pos % 10 >= 8 else 0
            k = 2 * s + (1 if r.indel else 0)
            files[k].write(str(r.label) + "".join("," + short(r.v[n]) for n in names) + "\n")
            weights[k].write(short(weight) + "\n")
        recs.clear()

    for line in src:
        r = parse(line)
        if r.contig != contig:
            flush()
            contig = r.contig
        recs.append(r)
    flush()
    for f in files + weights:
        f.close()


def bits(t):
    return struct.pack("<d", float(t))


def compare(a, b):
    bad = 0
    lines = 0
    for s in SUFFIXES:
        for suffix in (s, s + ".weight"):
            la = open(a + suffix).read().splitlines()
            lb = open(b + suffix).read().splitlines()
            if len(la) != len(lb):
                print("%s: %d rows, driver %d" % (suffix, len(la), len(lb)))
                bad += 1
                continue
            for i, (x, y) in enumerate(zip(la, lb)):
                lines += 1
                fx, fy = x.split(","), y.split(",")
                if len(fx) != len(fy) or any(bits(p) != bits(q) for p, q in zip(fx, fy)):
                    bad += 1
                    if bad < 6:
                        diff = [(j, p, q) for j, (p, q) in enumerate(zip(fx, fy)) if bits(p) != bits(q)]
                        print("%s row %d differs: %s" % (suffix, i + 1, diff[:6] if diff else (len(fx), len(fy))))
    print("rows %d differing %d" % (lines, bad))
    return 1 if bad else 0


def main():
    cmd = sys.argv[1]
    if cmd == "format":
        sys.stdout.write(query_format(sys.argv[2]))
    elif cmd == "truthformat":
        sys.stdout.write("%CHROM\\t%POS\\t%END[\\t%BD\\t%GT]\\n")
    elif cmd == "rows":
        rows(sys.argv[2:])
    elif cmd == "compare":
        sys.exit(compare(sys.argv[2], sys.argv[3]))


if __name__ == "__main__":
    main()
