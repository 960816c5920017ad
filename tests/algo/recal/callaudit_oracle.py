#!/usr/bin/env python3
"""An independent evaluation of call sets, read with pysam, compared with a Callaudit report.

    callaudit_oracle.py REPORT REF.fai --eval NAME=VCF ... [--comp NAME=VCF ...] [--known NAME ...]

Pairs every eval record with the comp records at its position, stratifies every pair by comp track,
eval track and novelty, counts the eight evaluations and formats each row; then reads REPORT and
compares the set of rows and every cell. Prints the differences and exits 1 when there are any.
"""
import argparse
import sys
from collections import defaultdict

import pysam

SNP, INDEL, MNP, SYMBOLIC = 1, 2, 4, 8
SYMBOLIC_CODES = {}


def is_symbolic(a):
    return len(a) > 2 and a[0] == "<" and a[-1] == ">"


def stored(a):
    # A symbolic allele counts as one character, the same for the same text.
    if is_symbolic(a):
        return SYMBOLIC_CODES.setdefault(a, chr(1 + len(SYMBOLIC_CODES)))
    return a


class View:
    def __init__(self, rec, track, samples_in_header):
        self.rec, self.track = rec, track
        if rec is None:
            self.type = self.nalt = 0
            return
        ref = rec.ref
        alts = list(rec.alts) if rec.alts else ["."]
        self.raw_alts = alts
        self.type, self.nalt = 0, 0
        for a in alts:
            if a == ".":
                continue
            self.nalt += 1
            if len(a) == len(ref):
                if a != ref:
                    self.type |= SYMBOLIC if is_symbolic(a) else (SNP if len(ref) == 1 else MNP)
            elif len(a) <= 2:
                self.type |= INDEL
            else:
                self.type |= SYMBOLIC if is_symbolic(a) else INDEL
        self.ref, self.alt = stored(ref), stored(alts[0])
        self.alleles = [self.ref] + [stored(a) for a in alts]
        keys = list(rec.filter.keys())
        self.unfiltered = not keys or keys == ["PASS"]
        self.has_samples = samples_in_header > 0
        self.codes = self.genotypes(samples_in_header)
        self.format_dp = "DP" in ":".join(rec.format.keys())

    def genotypes(self, n):
        if n == 0:
            return [-1]
        gt_first = list(self.rec.format.keys())[:1] == ["GT"]
        out = []
        for s in self.rec.samples.values():
            gt = s.get("GT") if gt_first else None
            if not gt_first or gt is None or len(gt) != 2:
                out.append(-1)
            elif gt[0] is None and gt[1] is None:
                out.append(0)
            elif gt[0] is None or gt[1] is None:
                out.append(-1)
            elif gt[0] == gt[1]:
                out.append(1 if gt[0] == 0 else 2)
            else:
                out.append(3)
        return out


def transition(r, a):
    return (r, a) in {("A", "G"), ("G", "A"), ("C", "T"), ("T", "C")}


def concordant(e, c):
    if e.nalt == 1 and c.nalt == 1:
        return e.ref in (c.ref, c.alt) and e.alt in (c.ref, c.alt)
    return all(a in c.alleles for a in e.alleles)


def m1(x):
    return x if x != 0 else 1


# ----- evaluations: update(counters, eval view, comp view) and row(counters, P) -> list of texts

def comp_overlap(c, e, k):
    if e.rec is None:
        return
    c["n"] += 1
    if k.rec is not None and k.unfiltered:
        c["at"] += 1
        if concordant(e, k):
            c["conc"] += 1


def comp_overlap_row(c, P):
    return ["%d" % c["n"], "%d" % (c["n"] - c["at"]), "%d" % c["at"], "%.2f" % (c["at"] / m1(c["n"]) * 100),
            "%d" % c["conc"], "%.2f" % (100 * (c["conc"] / m1(c["at"])))]


def count_variants(c, e, k):
    if e.rec is None:
        return
    alt = 0
    for g in e.codes:
        if g == 0:
            c["nocall"] += 1
        elif g == 1:
            c["homref"] += 1
        elif g == 2:
            c["homvar"] += 1
            alt += 2
        elif g == 3:
            c["het"] += 1
            alt += 1
    c["called"] += 1
    t = e.type
    if t == 0:
        c["ref"] += 1
    elif t in (SNP, MNP):
        c["var"] += 1
        c["snp" if t == SNP else "mnp"] += 1
        if alt == 1:
            c["single"] += 1
    elif t == INDEL:
        c["var"] += 1
        if len(e.ref) > 0 and len(e.alt) > 0 and e.ref[0] == e.alt[0] and e.nalt == 1:
            if len(e.ref) == 1:
                c["ins"] += 1
            elif len(e.alt) == 1:
                c["del"] += 1
            else:
                c["complex"] += 1
        else:
            c["complex"] += 1
    elif t == SYMBOLIC:
        c["sym"] += 1
    else:
        c["var"] += 1
        c["mixed"] += 1


def count_variants_row(c, P):
    indels = c["ins"] + c["del"] + c["complex"]
    out = ["%d" % P, "%d" % c["called"], "%d" % c["ref"], "%d" % c["var"], "%.8f" % (c["var"] / m1(P)),
           "%.8f" % (P / m1(c["var"]))]
    out += ["%d" % c[k] for k in ("snp", "mnp", "ins", "del", "complex", "sym", "mixed", "nocall", "het", "homref",
                                  "homvar", "single", "homderived")]
    out += ["%.2e" % (c["het"] / m1(P)), "%.2f" % (P / m1(c["het"])), "%.2f" % (c["het"] / m1(c["homvar"])),
            "%.2e" % (indels / m1(P)), "%.2f" % (P / m1(indels)), "%.2f" % (c["ins"] / m1(c["del"]))]
    return out


def indel_histogram(c, e, k):
    if e.rec is None or e.type != INDEL or e.nalt != 1 or not e.ref or not e.alt or e.ref[0] != e.alt[0]:
        return
    if len(e.ref) != 1 and len(e.alt) != 1:
        return
    d = len(e.alt) - len(e.ref)
    if d == 0 or abs(d) > 10:
        return
    c[d] += 1
    c[0] += 1


def indel_histogram_rows(c, P):
    return [["%d" % L, "%.2f" % (c[L] / m1(c[0]))] for L in list(range(-10, 0)) + list(range(1, 11))]


def indel_summary(c, e, k):
    if e.rec is None:
        return
    c["created"] = 1
    hets = e.codes.count(3)
    homs = e.codes.count(2)
    n = e.nalt
    if e.type == SNP:
        c["snps"] += n
        c["snp_het"] += hets
        c["snp_hom"] += homs
        if hets == 1 and homs == 0:
            c["single_snps"] += 1
    elif e.type == INDEL:
        c["sites"] += 1
        c["indel_het"] += hets
        c["indel_hom"] += homs
        ds = [len(e.alt) - len(e.ref)] if n == 1 else [len(a) - len(e.ref) for a in e.alleles[1:]]
        if n != 1:
            c["multi"] += 1
        for d in ds:
            if d > 0:
                c["ins"] += 1
                c["large_ins"] += d > 10
                if d <= 3:
                    c["ins%d" % d] += 1
            elif d < 0:
                c["del"] += 1
                c["large_del"] += d < -10
                if d >= -3:
                    c["del%d" % -d] += 1
        c["indels"] += n
        if hets == 1 and homs == 0:
            c["single_indels"] += n
        if k.rec is None:
            c["novel"] += n


def indel_summary_row(c, P):
    f = lambda x: "%.2f" % x
    d = lambda x: "%d" % x
    return [d(c["snps"]), d(c["single_snps"]), d(c["indels"]), d(c["single_indels"]), d(0), f(0 / m1(c["indels"])),
            d(c["multi"]), f(c["multi"] * 100 / m1(c["sites"])), f(c["snps"] / m1(c["indels"])),
            f(c["single_snps"] / m1(c["single_indels"])), d(c["novel"]), f(c["novel"] * 100 / m1(c["indels"])),
            d(c["ins"]), d(c["del"]), f(c["ins"] / m1(c["del"])), d(c["large_del"]), d(c["large_ins"]),
            f(c["large_ins"] / m1(c["large_del"])), d(0), d(0), f(0.0), f(c["snp_het"] / m1(c["snp_hom"])),
            f(c["indel_het"] / m1(c["indel_hom"])), f((c["ins1"] + c["ins2"]) / m1(c["ins3"])),
            f((c["del1"] + c["del2"]) / m1(c["del3"]))]


def multiallelic(c, e, k):
    if e.rec is None or e.type not in (SNP, INDEL):
        return
    snp = e.type == SNP
    c["snps" if snp else "indels"] += 1
    if e.nalt == 1:
        return
    if not snp:
        c["multi_indels"] += 1
        return
    c["multi_snps"] += 1
    for a in e.alleles[1:]:
        c["ti" if a and transition(e.ref[0], a[0]) else "tv"] += 1
    if k.rec is not None:
        found = sum(1 for a in e.alleles[1:] if a in k.alleles[1:])
        if found == len(e.alleles) - 1:
            c["complete"] += 1
        elif found > 0:
            c["partial"] += 1


def multiallelic_row(c, P):
    return ["%d" % P, "%d" % c["snps"], "%d" % c["multi_snps"], "%.5f" % (c["multi_snps"] / m1(P)),
            "%.3f" % (c["multi_snps"] / m1(c["snps"])), "%d" % c["indels"], "%d" % c["multi_indels"],
            "%.5f" % (c["multi_indels"] / m1(P)), "%.3f" % (c["multi_indels"] / m1(c["indels"])), "%d" % c["ti"],
            "%d" % c["tv"], "%.2f" % (c["ti"] / m1(c["tv"])), "%d" % c["partial"], "%d" % c["complete"],
            "%.2f" % (100 - (c["partial"] + c["complete"]) / m1(c["multi_snps"]) * 100)]


def titv(c, e, k):
    for v, ti, tv in ((e, "ti", "tv"), (k, "ti_comp", "tv_comp")):
        if v.rec is not None and v.type == SNP and v.nalt == 1:
            c[ti if transition(v.ref[0], v.alt[0]) else tv] += 1


def titv_row(c, P):
    return ["%d" % c["ti"], "%d" % c["tv"], "%.2f" % (c["ti"] / m1(c["tv"])), "%d" % c["ti_comp"],
            "%d" % c["tv_comp"], "%.2f" % (c["ti_comp"] / m1(c["tv_comp"])), "0", "0", "0.00"]


def status(v):
    if v.rec is None or v.type == 0:
        return 0
    if not v.unfiltered:
        return 1
    if not v.has_samples:
        return 3
    alt = sum(2 if g == 2 else 1 if g == 3 else 0 for g in v.codes)
    return 3 if alt > 0 else 2


def validation(c, e, k):
    if k.rec is None:
        return
    c[(status(k), status(e))] += 1


def validation_row(c, P):
    tp, fp = c[(3, 3)], c[(2, 3)]
    fn = c[(3, 0)] + c[(3, 1)] + c[(3, 2)]
    tn = c[(2, 0)] + c[(2, 1)] + c[(2, 2)]
    pct = lambda a, b, none: none if b <= 0 else 100.0 * a / b
    out = ["%d" % sum(c.values()), "%d" % tp, "%d" % fp, "%d" % fn, "%d" % tn, "%.2f" % pct(tp, tp + fn, 100),
           "%.2f" % pct(tn, tn + fp, 100), "%.2f" % pct(tp, tp + fp, 100),
           "%.2f" % (0 if tp + fp <= 0 else 100 - 100.0 * tp / (tp + fp))]
    out += ["%d" % c[(r, s)] for r in (2, 3) for s in range(4)]
    out += ["%d" % sum(c[(1, s)] for s in range(4)), "0"]
    return out


def category(e):
    if e.type == SNP:
        return 0
    if e.type == SYMBOLIC:
        return 2
    if e.type != INDEL:
        return -1
    lens = [len(e.alt)] if e.nalt == 1 else [len(a) for a in e.alleles]
    return 2 if any(abs(x - len(e.ref)) > 50 for x in lens) else 1


def summary(c, e, k):
    if e.rec is None:
        return
    cat = category(e)
    if cat < 0:
        return
    c["created"] = 1
    flag = transition(e.ref[0], e.alt[0]) if cat == 0 and e.nalt == 1 else None
    c["samples"] = max(c.get("samples", 0), len(e.codes))
    t = c[("total", cat)]
    t["count"] += 1
    t["known"] += k.rec is not None
    if flag is not None:
        t["ti" if flag else "tv"] += 1
    for s, g in enumerate(e.codes):
        if g in (0, 1):
            continue
        r = c[(s, cat)]
        r["count"] += 1
        r["dp"] += e.format_dp
        if flag is not None:
            r["ti" if flag else "tv"] += 1


def summary_row(c, P):
    S = c["samples"]
    tot = lambda cat: c[("total", cat)]
    novelty = lambda cat: 100.0 if tot(cat)["count"] == 0 else 100 - 100.0 * tot(cat)["known"] / tot(cat)["count"]
    sum_of = lambda cat, key: sum(c[(s, cat)][key] for s in range(S))
    sum_titv = sum(c[(s, 0)]["ti"] / m1(c[(s, 0)]["tv"]) for s in range(S))
    return ["%d" % S, "%d" % P, "%d" % tot(0)["count"], "%.2f" % (tot(0)["ti"] / m1(tot(0)["tv"])),
            "%.2f" % novelty(0), "%d" % (sum_of(0, "count") // S), "%.2f" % (sum_titv / S),
            "%.1f" % (sum_of(0, "dp") / S), "%d" % tot(1)["count"], "%.2f" % novelty(1),
            "%d" % (sum_of(1, "count") // S), "%.1f" % (sum_of(1, "dp") / S), "%d" % tot(2)["count"],
            "%.2f" % novelty(2), "%d" % (sum_of(2, "count") // S)]


def record_dict():
    return defaultdict(int)


EVALUATORS = [
    ("CompOverlap", comp_overlap, lambda c, P: [comp_overlap_row(c, P)], "n", record_dict),
    ("CountVariants", count_variants, lambda c, P: [count_variants_row(c, P)], "called", record_dict),
    ("IndelLengthHistogram", indel_histogram, indel_histogram_rows, 0, record_dict),
    ("IndelSummary", indel_summary, lambda c, P: [indel_summary_row(c, P)], "created", record_dict),
    ("MultiallelicSummary", multiallelic, lambda c, P: [multiallelic_row(c, P)], None, record_dict),
    ("TiTvCallaudit", titv, lambda c, P: [titv_row(c, P)], None, record_dict),
    ("ValidationReport", validation, lambda c, P: [validation_row(c, P)], None, record_dict),
    ("VariantSummary", summary, lambda c, P: [summary_row(c, P)], "created",
     lambda: defaultdict(lambda: defaultdict(int))),
]


def created(name, c):
    # Whether the evaluation made counters for this stratum (the report prints only those).
    if name in ("MultiallelicSummary",):
        return c["snps"] + c["indels"] > 0
    if name == "TiTvCallaudit":
        return sum(c.values()) > 0
    if name == "ValidationReport":
        return sum(c.values()) > 0
    key = {"CompOverlap": "n", "CountVariants": "called", "IndelLengthHistogram": 0, "IndelSummary": "created",
           "VariantSummary": "created"}[name]
    return c.get(key, 0) > 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("report")
    ap.add_argument("fai")
    ap.add_argument("--eval", action="append", default=[])
    ap.add_argument("--comp", action="append", default=[])
    ap.add_argument("--known", action="append", default=[])
    a = ap.parse_args()
    evals = sorted(tuple(x.split("=", 1)) for x in a.eval)
    comps = sorted(tuple(x.split("=", 1)) for x in a.comp)
    comp_names = [n for n, _ in comps] or ["none"]
    eval_names = [n for n, _ in evals]
    known = {i for i, (n, _) in enumerate(comps) if n in a.known}
    contigs = [l.split("\t")[:2] for l in open(a.fai)]
    P = sum(int(length) for _, length in contigs)

    # Every record by (contig, position): eval records by track, then comp records by track.
    sites = defaultdict(lambda: ([[] for _ in evals], [[] for _ in comps]))
    for side, tracks in ((0, evals), (1, comps)):
        for t, (_, path) in enumerate(tracks):
            f = pysam.VariantFile(path)
            n = len(f.header.samples)
            for rec in f:
                sites[(rec.contig, rec.pos)][side][t].append(View(rec, t, n))

    counters = defaultdict(lambda: None)

    def evaluate(e, k):
        nov = ["all", "known" if e.rec is not None and k.rec is not None and k.track in known else "novel"]
        for n in nov:
            for name, update, _, _, make in EVALUATORS:
                key = (name, comp_names[k.track], eval_names[e.track], n)
                if counters[key] is None:
                    counters[key] = make()
                update(counters[key], e, k)

    for key in sites:
        ev_tracks, comp_tracks = sites[key]
        for i in range(len(evals)):
            for j in range(max(1, len(comps))):
                cs = comp_tracks[j] if comps else []
                seen = [None] * len(cs)
                for e in ev_tracks[i]:
                    best, chosen = 0, None
                    for q, c in enumerate(cs):
                        if e.type and c.type and e.type != c.type:
                            continue
                        level = 2 if (e.type and c.type and e.alt == c.alt and e.ref == c.ref) else 1
                        if chosen is None or (level == 2 and best < 2):
                            chosen = c
                        seen[q] = e
                        best = max(best, level)
                    evaluate(e, chosen if chosen is not None else View(None, j, 0))
                for q, c in enumerate(cs):
                    if seen[q] is None:
                        evaluate(View(None, i, 0), c)

    # The expected rows, in report order.
    novelty = ["all", "known", "novel"]
    expected = defaultdict(list)
    for name, _, rows, _, _ in EVALUATORS:
        for cn in comp_names:
            for en in eval_names:
                for n in novelty:
                    c = counters.get((name, cn, en, n))
                    if c is None or not created(name, c):
                        continue
                    for r in rows(c, P):
                        expected[name].append([name, cn, en, "none", n] + r)

    got = defaultdict(list)
    table = None
    for line in open(a.report).read().split("\n"):
        if line.startswith("#:GATKTable:") and not line.endswith(";"):
            table = line[len("#:GATKTable:"):].split(":")[0]
        elif line and not line.startswith("#") and table and not line.startswith(table + "\tCompRod"):
            got[table].append(line.split("\t"))

    bad = 0
    for name, *_ in EVALUATORS:
        if expected[name] != got[name]:
            bad += 1
            print("%s: %d rows expected, %d in the report" % (name, len(expected[name]), len(got[name])))
            for x, y in zip(expected[name], got[name]):
                if x != y:
                    print("  oracle: " + "\t".join(x) + "\n  report: " + "\t".join(y))
                    break
    print("%d of %d tables differ; %d rows compared" % (bad, len(EVALUATORS), sum(len(v) for v in got.values())))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
