#!/usr/bin/env python3
"""Checks Dosecall's tables on the copy-number set against the planted changes.

  dosecall_tables_check.py TRUTH.bed TARGETS.bed OUTPUT

Reads OUTPUT.seg, OUTPUT.af.param and OUTPUT.cr.param with pandas (30 and 13 columns, numbers in
"%.8f"), then per planted region takes the segment that covers most of it: its minor-allele
fraction mode is near 1/3 for gains and duplications and below 0.1 for deletions and copy-neutral
LOH; segments outside every region are balanced (near 0.5). Copy-ratio modes order as planted
(deletion < neutral < gain). The copy-ratio edges (deletion, duplication) lie within 3 targets of
the planted ones. Prints one line per failure and exits 1 on any.
"""
import re
import sys

import pandas as pd

truth_path, targets_path, out = sys.argv[1:4]
fails = []

seg = pd.read_csv(out + ".seg", sep="\t", dtype={"Chromosome": str})
if seg.shape[1] != 30:
    fails.append(f".seg has {seg.shape[1]} columns")
for name, rows in ((".af.param", ["MEAN_BIAS", "BIAS_VARIANCE", "OUTLIER_PROBABILITY"]),
                   (".cr.param", ["VARIANCE", "OUTLIER_PROBABILITY"])):
    p = pd.read_csv(out + name, sep="\t")
    if p.shape[1] != 13 or list(p["Parameter"]) != rows:
        fails.append(f"{name}: shape {p.shape}, rows {list(p['Parameter'])}")
with open(out + ".af.param") as f:
    for line in f.read().splitlines()[1:]:
        if not all(re.fullmatch(r"-?\d+\.\d{8}", v) for v in line.split("\t")[1:]):
            fails.append(f".af.param row not in %.8f: {line}")

truth = [l.split("\t") for l in open(truth_path).read().splitlines() if l]
targets = [l.split("\t") for l in open(targets_path).read().splitlines() if l and not l.startswith(("track", "#"))]


def overlap(a0, a1, b0, b1):
    return max(0, min(a1, b1) - max(a0, b0))


def covering(contig, start, end):
    # Start is 1-based, End inclusive: the interval [Start - 1, End).
    best, rows = 0, None
    for _, r in seg[seg["Chromosome"] == contig].iterrows():
        o = overlap(r["Start"] - 1, r["End"], start, end)
        if o > best:
            best, rows = o, r
    return rows


def targets_between(contig, a, b):
    lo, hi = min(a, b), max(a, b)
    return sum(1 for t in targets if t[0] == contig and lo <= int(t[1]) < hi)


cr = {"loss": [], "neutral": [], "gain": []}
planted = set()
for contig, s, e, kind, copies in truth:
    s, e = int(s), int(e)
    r = covering(contig, s, e)
    if r is None:
        fails.append(f"{kind} {contig}:{s}-{e}: no segment")
        continue
    planted.add((r["Chromosome"], r["Start"]))
    maf = r["MAF_Post_Mode"]
    if kind in ("gain", "duplication") and abs(maf - 1 / 3) > 0.05:
        fails.append(f"{kind} {contig}:{s}-{e}: MAF mode {maf}")
    if kind in ("deletion", "loh") and maf >= 0.1:
        fails.append(f"{kind} {contig}:{s}-{e}: MAF mode {maf}")
    cr["loss" if kind == "deletion" else "gain" if int(copies) > 2 else "neutral"].append(r["Segment_Mean_Post_Mode"])
    if kind in ("deletion", "duplication"):
        for want, got in ((s, r["Start"] - 1), (e, r["End"])):
            n = targets_between(contig, want, got)
            if n > 3:
                fails.append(f"{kind} {contig}:{s}-{e}: edge at {got}, {n} targets from {want}")
for _, r in seg.iterrows():
    if (r["Chromosome"], r["Start"]) in planted:
        continue
    cr["neutral"].append(r["Segment_Mean_Post_Mode"])
    # The minor fraction is folded at 0.5, so a balanced segment's mode sits a little below it.
    if abs(r["MAF_Post_Mode"] - 0.5) > 0.06:
        fails.append(f"balanced {r['Chromosome']}:{r['Start']}-{r['End']}: MAF mode {r['MAF_Post_Mode']}")
if not (max(cr["loss"]) < min(cr["neutral"]) and max(cr["neutral"]) < min(cr["gain"])):
    fails.append(f"copy-ratio modes out of the planted order: {cr}")
for f in fails:
    print(f)
sys.exit(1 if fails else 0)
