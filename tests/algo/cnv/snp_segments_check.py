#!/usr/bin/env python3
"""Checks Dosecall's SNP segmentation of the copy-number set against its planted changes.

usage: snp_segments_check.py TRUTH.bed PREFIX
PREFIX is the output of a Dosecall run with --debug 1 (PREFIX.snpseg<k>.segments and .signal,
PREFIX_tumor.het). Checks: a segment boundary within 4.5 kb (3 targets) of every deletion and LOH
edge; the mean per-site estimate of each kind of region within 0.03 of its planted minor fraction
(0 for deletion and LOH, 1/3 for gains and duplications); in unchanged regions within 0.03 of the
mean of the folded fraction min(X, n - X) / n, X ~ Binomial(n, 0.5), at each site's depth n (the
estimate of a fraction of 0.5 lies below 0.5 by that much).
Prints "ok" or the failures, exit status 1 on failure.
"""
import glob
import sys

from scipy import stats

truth_path, prefix = sys.argv[1], sys.argv[2]
truth = [l.split() for l in open(truth_path) if l.strip()]
last = max(glob.glob(prefix + ".snpseg*.segments"), key=lambda p: int(p.rsplit(".snpseg", 1)[1].split(".")[0]))
segments = [l.split() for l in open(last) if l.strip()]
signal = [l.split() for l in open(prefix + ".snpseg1.signal") if l.strip()]
depth = {}
for l in open(prefix + "_tumor.het"):
    c, p, r, a = l.split()[:4]
    depth[(c, int(p) - 1)] = int(r) + int(a)

failures = []
gaps = [(segments[i][0], int(segments[i][2]), int(segments[i + 1][1]))
        for i in range(len(segments) - 1) if segments[i][0] == segments[i + 1][0]]
for contig, start, end, kind, _copies in truth:
    if kind not in ("deletion", "loh"):
        continue
    for edge in (int(start), int(end)):
        if not any(c == contig and left - 4500 <= edge <= right + 4500 for c, left, right in gaps):
            failures.append(f"no boundary within 4.5 kb of the {kind} edge {contig}:{edge}")


def folded_mean(n):
    return sum(stats.binom.pmf(x, n, 0.5) * min(x, n - x) / n for x in range(n + 1))


regions = {}
for contig, pos, value in signal:
    pos = int(pos)
    kind = "normal"
    for c, s, e, k, _ in truth:
        if c == contig and int(s) <= pos < int(e):
            kind = k
    expected = {"deletion": 0.0, "loh": 0.0, "gain": 1 / 3, "duplication": 1 / 3}.get(kind)
    if expected is None:
        expected = folded_mean(depth[(contig, pos)])
    regions.setdefault(kind, []).append((float(value), expected))
for kind, values in sorted(regions.items()):
    got = sum(v for v, _ in values) / len(values)
    want = sum(e for _, e in values) / len(values)
    print(f"{kind}: {len(values)} sites, mean estimate {got:.4f}, planted {want:.4f}")
    if abs(got - want) > 0.03:
        failures.append(f"{kind}: mean estimate {got:.4f} is not within 0.03 of {want:.4f}")
for kind in ("normal", "deletion", "loh", "gain", "duplication"):
    if kind not in regions:
        failures.append(f"no sites in a {kind} region")
print("\n".join(failures) if failures else "ok")
sys.exit(1 if failures else 0)
