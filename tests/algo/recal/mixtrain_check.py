#!/usr/bin/env python3
"""Checks a Mixtrain run from the files alone, by the rules of the recalibration:

- which call records become rows (variant type, FILTER, alleles) and the marks the resources give
  them (same position, same INDEL bit of the allele class, resource record unfiltered with an ALT);
- the recal VCF (read by bcftools query): one record per row, CHROM, POS, END = POS + len(REF) - 1,
  VQSLOD the %.4f of the row's score, POSITIVE_TRAIN_SITE / NEGATIVE_TRAIN_SITE exactly on the
  training / negative rows, the culprit's name;
- the tranches file: recomputed from the scores (full precision, from the matrix dump), the truth and
  known marks and the Ti/Tv of each call, compared as text;
- the recalibration helps: the truth-site share of the calls at or above the 99 tranche beats that
  of all calls.

usage: mixtrain_check.py calls.vcf.gz var_type recal.vcf.gz tranches.txt dump.txt truth.vcf.gz half.vcf.gz
"""
import gzip
import subprocess
import sys

MODEL = {"SNP": 1, "INDEL": 2, "BOTH": 3}


def query(fmt, path):
    out = subprocess.run(["bcftools", "query", "-f", fmt, path], check=True, capture_output=True, text=True)
    return [l.split("\t") for l in out.stdout.splitlines()]


def allele_class(ref, alt):
    mask = 0
    for a in alt.split(","):
        if a in ("", ".", ref):
            continue
        mask |= 2 if len(a) != len(ref) else (1 if len(ref) == 1 else 4)
    return mask


def resource_marks(path):
    marks = {}
    for chrom, pos, ref, alt, filt in query("%CHROM\t%POS\t%REF\t%ALT\t%FILTER\n", path):
        c = allele_class(ref, alt)
        if c == 0 or alt == "." or not (filt in ("", ".") or filt.upper() == "PASS"):
            continue
        marks.setdefault((chrom, int(pos)), []).append(c)
    return marks


def marked(marks, chrom, pos, cls):
    return any((c ^ cls) & 2 == 0 for c in marks.get((chrom, pos), []))


def main():
    calls, var_type, recal, tranches_path, dump, truth, half = sys.argv[1:8]
    model = MODEL[var_type.upper()]
    truth_marks, known_marks = resource_marks(truth), resource_marks(half)
    rows = []
    for chrom, pos, ref, alt, filt in query("%CHROM\t%POS\t%REF\t%ALT\t%FILTER\n", calls):
        cls = allele_class(ref, alt)
        if cls == 0 or not (filt in ("", ".") or filt.upper() == "PASS"):
            continue
        if not model & (2 if cls & 2 else 1):
            continue
        pos = int(pos)
        alts = alt.split(",")
        snp = cls == 1 and len(alts) == 1
        ti = snp and abs(ord(alt[0]) - ord(ref[0])) in (6, 17)
        rows.append(dict(chrom=chrom, pos=pos, end=pos + len(ref) - 1, snp=snp, ti=ti,
                         truth=marked(truth_marks, chrom, pos, cls), known=marked(known_marks, chrom, pos, cls)))

    # The dump: "#scores" then per row: values..., outlier, training, bad, lod, culprit.
    lines = open(dump).read().split("\n")
    at = next(i for i, l in enumerate(lines) if l.startswith("#scores"))
    names = lines[at].split("\t")[1:]
    scores = [l.split("\t") for l in lines[at + 1:] if l]
    assert len(scores) == len(rows), f"{len(scores)} scored rows, {len(rows)} qualifying calls"
    for r, s in zip(rows, scores):
        r["training"], r["bad"] = s[-4] == "1", s[-3] == "1"
        r["lod"], r["culprit"] = float(s[-2]), int(s[-1])

    recs = query("%CHROM\t%POS\t%INFO/END\t%INFO/VQSLOD\t%INFO/culprit\t%INFO/POSITIVE_TRAIN_SITE\t"
                 "%INFO/NEGATIVE_TRAIN_SITE\n", recal)
    assert len(recs) == len(rows), f"{len(recs)} recal records, {len(rows)} rows"
    for r, (chrom, pos, end, vqslod, culprit, pts, nts) in zip(rows, recs):
        where = f"{chrom}:{pos}"
        assert (chrom, int(pos), int(end)) == (r["chrom"], r["pos"], r["end"]), where
        # bcftools holds the value as a float; the text itself is checked below.
        assert abs(float(vqslod) - float("%.4f" % r["lod"])) <= 1e-6 * max(1.0, abs(r["lod"])), (where, vqslod)
        assert culprit == (names[r["culprit"]] if r["culprit"] >= 0 else "NULL"), (where, culprit)
        assert (pts == "1") == r["training"], where
        assert (nts == "1") == r["bad"], where
        # Training sites are exactly the rows the truth resource (training=true) marks.
        assert r["training"] == r["truth"], where

    opener = gzip.open if recal.endswith(".gz") else open
    texts = [l.split("\t")[7].rstrip("\n") for l in opener(recal, "rt") if not l.startswith("#")]
    for r, info in zip(rows, texts):
        want = "END=%d%s%s;VQSLOD=%.4f;culprit=%s" % (
            r["end"], ";NEGATIVE_TRAIN_SITE" if r["bad"] else "", ";POSITIVE_TRAIN_SITE" if r["training"] else "",
            r["lod"], names[r["culprit"]] if r["culprit"] >= 0 else "NULL")
        assert info == want, (info, want)

    targets = [90.0, 99.0, 99.9, 100.0]
    srt = sorted(rows, key=lambda r: r["lod"])  # stable, as the cut
    n_truth = sum(r["truth"] for r in srt)
    below, running = n_truth, []
    for r in srt:
        running.append(1 - below / n_truth if n_truth else float("nan"))
        below -= r["truth"]
    out = ["# Variant quality score tranches file", "# Version number 5",
           "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
           "accessibleTruthSites,callsAtTruthSites,truthSensitivity"]
    prev, name = 0.0, ["NON_VARIANT", "SNP", "INDEL", "BOTH"][model]
    cut99 = None
    for t in targets:
        i = next((k for k, v in enumerate(running) if v >= 1 - t / 100), None)
        if i is None:
            continue
        m = srt[i]["lod"]
        inside = [r for r in srt if r["lod"] >= m]
        kn = [r for r in inside if r["known"]]
        nv = [r for r in inside if not r["known"]]
        kti = sum(r["snp"] and r["ti"] for r in kn)
        ktv = sum(r["snp"] and not r["ti"] for r in kn)
        nti = sum(r["ti"] for r in nv)
        ntv = sum(not r["ti"] for r in nv)
        calls_t = sum(r["truth"] for r in inside)
        out.append("%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTranche%s%.2fto%.2f,%s,%d,%d,%.4f" % (
            t, len(kn), len(nv), kti / ktv if ktv else 0, nti / ntv if ntv else 0, m, name, prev, t, name,
            n_truth, calls_t, calls_t / n_truth if n_truth > 0 else 0))
        prev = t
        if t == 99.0:
            cut99 = m
    want = "\n".join(out) + "\n"
    got = open(tranches_path).read()
    assert got == want, f"tranches differ:\n--- got\n{got}--- want\n{want}"
    assert cut99 is not None, "no 99 tranche"
    top = [r for r in rows if r["lod"] >= cut99]
    p_top = sum(r["truth"] for r in top) / len(top)
    p_all = sum(r["truth"] for r in rows) / len(rows)
    assert p_top > p_all, (p_top, p_all)
    print(f"agree: {len(rows)} rows, {len(out) - 3} tranches, precision {p_top:.4f} at 99 vs {p_all:.4f} overall")
    return 0


if __name__ == "__main__":
    sys.exit(main())
