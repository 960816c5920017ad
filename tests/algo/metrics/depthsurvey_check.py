#!/usr/bin/env python3
"""Checks Depthsurvey outputs against independent tools' outputs.

  depthsurvey_check.py locus OURS DEPTH [--first-column N]
      Every line of the per-locus output OURS against `samtools depth -aa` output DEPTH (contig,
      position, one depth per input): the total and each group column from --first-column on (3
      for one partition) in input order. Prints the number of compared positions and every
      difference ("locus ours theirs"), and fails on any.
  depthsurvey_check.py bases OURS DEPTH_DEFAULT DEPTH_DEL
      With print_base_counts and include_del: A+C+G+T+N equals the default depth and D equals the
      depth with deletions (samtools depth -J) minus the default.
  depthsurvey_check.py tables PREFIX LABEL DEPTH
      Recomputes the summary, statistics and cumulative tables of a one-sample run with the default
      bins and threshold (unit bins 0..500, 15) from DEPTH and compares them with the files
      PREFIX.sample_* byte for byte.
  depthsurvey_check.py mosdepth PREFIX REGIONS THRESHOLDS GLOBAL_DIST
      Interval summary rows (average_coverage, %_above_15) against mosdepth -n --by BED -T 15, to
      the printed decimals, and the cumulative proportions against mosdepth's global.dist.
  depthsurvey_check.py bedtools PREFIX COVERAGE_MEAN
      Interval summary average_coverage against bedtools coverage -mean.
  depthsurvey_check.py makegenes BED OUT
      Writes a refGene-layout table over the first contig's intervals of BED: GENE1 with two
      transcripts over interval 1 (one also over interval 2), GENE2 with exons over intervals 3 and
      6 (4 and 5 in its intron), a non-coding transcript over interval 4 (which the reader skips).
  depthsurvey_check.py genes PREFIX REFGENE BED [--multiple]
      Each gene's total in PREFIX.sample_gene_summary is the sum of the interval summary totals of
      the intervals overlapping its exons (bedtools intersect), once per gene or, with --multiple,
      once per transcript; UNKNOWN holds the intervals overlapping no exon.
"""
import collections
import math
import struct
import subprocess
import gzip
import sys


def fail(msg):
    sys.stderr.write(msg + "\n")
    sys.exit(1)


def read_depth(path):
    """(contig, pos) -> list of depths, in file order."""
    out = {}
    order = []
    with open(path) as f:
        for line in f:
            c = line.rstrip("\n").split("\t")
            key = c[0] + ":" + c[1]
            out[key] = [int(x) for x in c[2:]]
            order.append(key)
    return out, order


def locus(args):
    ours, theirs = args[0], args[1]
    first = 3
    if len(args) > 3 and args[2] == "--first-column":
        first = int(args[3])
    n = 0
    diffs = []
    # Both files are in genome order (the reference's contig order): walked side by side.
    with open(ours) as f, open(theirs) as g:
        header = f.readline()
        if not header.startswith("Locus\tTotal_Depth"):
            fail("no per-locus header in " + ours)
        for line in f:
            t = g.readline()
            if not t:
                fail("%s goes on past samtools depth's end at %s" % (ours, line.split("\t", 1)[0]))
            c = line.rstrip("\n").split("\t")
            w = t.rstrip("\n").split("\t")
            n += 1
            if c[0] != w[0] + ":" + w[1]:
                fail("position %s of %s is %s:%s in samtools depth" % (c[0], ours, w[0], w[1]))
            want = [int(x) for x in w[2:]]
            got = [int(x) for x in c[first:first + len(want)]]
            if int(c[1]) != sum(want) or got != want:
                diffs.append("%s %s/%s %s" % (c[0], c[1], ",".join(map(str, got)), ",".join(map(str, want))))
        rest = sum(1 for _ in g)
    print("compared %d positions, %d differ, %d missing" % (n, len(diffs), rest))
    for d in diffs[:50]:
        print("  " + d)
    if diffs or rest:
        sys.exit(1)


def bases(args):
    ours, plain, withdel = args
    d0, _ = read_depth(plain)
    d1, _ = read_depth(withdel)
    bad = 0
    n = 0
    with open(ours) as f:
        f.readline()
        for line in f:
            c = line.rstrip("\n").split("\t")
            items = dict(kv.split(":") for kv in c[4].split())
            acgtn = sum(int(items[k]) for k in "ACGTN")
            n += 1
            if acgtn != d0[c[0]][0] or int(items["D"]) != d1[c[0]][0] - d0[c[0]][0]:
                bad += 1
                if bad <= 20:
                    print("  %s %s default %d with deletions %d" % (c[0], c[4], d0[c[0]][0], d1[c[0]][0]))
    print("compared %d positions, %d differ" % (n, bad))
    if bad:
        sys.exit(1)


def granular(hist, count, p):
    if count * p <= 0:
        d = 1
    else:
        d, run = len(hist), 0
        for m in range(1, len(hist) + 1):
            run += hist[m - 1]
            if run >= count * p:
                d = m
                break
    return str(d) if d < len(hist) else ">500"


def tables(args):
    prefix, label, theirs = args
    hist = [0] * 501
    loci = total = 0
    with open(theirs) as f:
        for line in f:
            d = int(line.split("\t")[2])
            hist[min(d, 500)] += 1
            loci += 1
            total += d
    mean = 0 if total == 0 else total / loci + 1e-12
    pct = sum(hist[15:]) * 100 / loci + 1e-12
    summary = "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3\t%_bases_above_15\n"
    summary += "%s\t%d\t%.2f\t%s\t%s\t%s\t%.1f\n" % (label, total, mean, granular(hist, loci, 0.25),
                                                   granular(hist, loci, 0.5), granular(hist, loci, 0.75), pct)
    summary += "Total\t%d\t%.2f\tN/A\tN/A\tN/A\n" % (total, total / loci + 1e-12)
    stats = "Source_of_reads" + "".join("\tfrom_%d_to_%d)" % (j - 1, j) for j in range(1, 501))
    stats += "\tfrom_500_to_inf\n" + "sample_" + label + "".join("\t%d" % h for h in hist) + "\n"
    cum = [0] * 501
    run = 0
    for i in range(500, -1, -1):
        run += hist[i]
        cum[i] = run
    head = "".join("\tgte_%d" % i for i in range(501)) + "\n"
    counts = head + "NSamples_1" + "".join("\t%d" % c for c in cum) + "\n"
    props = head + label + "".join("\t%.2f" % (c / cum[0]) for c in cum) + "\n"
    for suffix, want in (("summary", summary), ("statistics", stats), ("cumulative_coverage_counts", counts),
                         ("cumulative_coverage_proportions", props)):
        with open(prefix + ".sample_" + suffix) as f:
            got = f.read()
        if got != want:
            gl, wl = got.splitlines(), want.splitlines()
            for i, (a, b) in enumerate(zip(gl, wl)):
                if a != b:
                    fail("%s line %d differs:\n ours   %s\n theirs %s" % (suffix, i + 1, a[:300], b[:300]))
            fail("%s differs in length: %d lines, expected %d" % (suffix, len(gl), len(wl)))
    print("tables match: %d loci, total %d" % (loci, total))


def interval_rows(prefix):
    rows = {}
    with open(prefix + ".sample_interval_summary") as f:
        f.readline()
        for line in f:
            c = line.rstrip("\n").split("\t")
            contig, rng = c[0].rsplit(":", 1)
            s, e = rng.split("-")
            rows[(contig, int(s) - 1, int(e))] = c
    return rows


def mosdepth(args):
    prefix, regions, thresholds, dist = args
    rows = interval_rows(prefix)
    n = bad = 0
    with gzip.open(regions, "rt") as f:
        for line in f:
            c = line.split()
            key = (c[0], int(c[1]), int(c[2]))
            n += 1
            ours = rows.get(key)
            # Against the exact mean (total / length): the two tools round halves differently.
            if ours is None or abs(int(ours[1]) / (key[2] - key[1]) - float(c[3])) > 0.0051:
                bad += 1
                print("  mean %s ours %s mosdepth %s" % (key, ours[1:3] if ours else None, c[3]))
    with gzip.open(thresholds, "rt") as f:
        f.readline()
        for line in f:
            c = line.split()
            key = (c[0], int(c[1]), int(c[2]))
            pct = int(c[4]) * 100 / (key[2] - key[1])
            ours = rows.get(key)
            if ours is None or abs(float(ours[-1]) - pct) > 0.051:
                bad += 1
                print("  above 15 %s ours %s mosdepth %.3f" % (key, ours[-1] if ours else None, pct))
    if len(rows) != n:
        bad += 1
        print("  %d interval rows, mosdepth has %d" % (len(rows), n))
    # global.dist: "total\tdepth\tproportion at or above", two decimals.
    want = {}
    with open(dist) as f:
        for line in f:
            c = line.split()
            if c[0] == "total":
                want[int(c[1])] = float(c[2])
    with open(prefix + ".sample_cumulative_coverage_proportions") as f:
        head = f.readline().rstrip("\n").split("\t")[1:]
        vals = f.readline().rstrip("\n").split("\t")[1:]
    for h, v in zip(head, vals):
        d = int(h[4:])
        if abs(float(v) - want.get(d, 0.0)) > 0.0101:
            bad += 1
            print("  proportion at %d ours %s mosdepth %s" % (d, v, want.get(d, 0.0)))
    print("compared %d intervals and %d proportions, %d differ" % (n, len(head), bad))
    if bad:
        sys.exit(1)


def float32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def bedtools_mean_agrees(total, length, printed):
    """bedtools keeps the mean in single precision and prints it with seven decimals (6738 / 200
    reads 33.6899986): our exact mean, rounded to single precision, must lie within one unit in the
    last place of it plus the printed rounding, whatever the depth."""
    mean = float32(total / length)
    ulp32 = 2.0 ** (math.frexp(mean)[1] - 24) if mean else 0.0
    return abs(mean - printed) <= ulp32 + 0.5e-7


def bedtools(args):
    prefix, cov = args
    rows = interval_rows(prefix)
    n = bad = 0
    with open(cov) as f:
        for line in f:
            c = line.split()
            key = (c[0], int(c[1]), int(c[2]))
            n += 1
            ours = rows.get(key)
            if ours is None or not bedtools_mean_agrees(int(ours[1]), key[2] - key[1], float(c[3])):
                bad += 1
                print("  mean %s ours %s bedtools %s" % (key, ours[1:3] if ours else None, c[3]))
    print("compared %d intervals, %d differ" % (n, bad))
    if bad or n != len(rows):
        sys.exit(1)


def makegenes(args):
    bed, out = args
    rows = [l.split() for l in open(bed)]
    first = [r for r in rows if r[0] == rows[0][0]][:6]
    if len(first) < 6:
        fail("fewer than six intervals on " + rows[0][0])
    iv = [(int(r[1]), int(r[2])) for r in first]
    c = rows[0][0]

    def tx(name, gene, start, end, exons, coding=True):
        cds = (start, end) if coding else (end, end)
        stat = "cmpl" if coding else "unk"
        return "\t".join(["0", name, c, "+", str(start), str(end), str(cds[0]), str(cds[1]), str(len(exons)),
                          "".join("%d," % e[0] for e in exons), "".join("%d," % e[1] for e in exons), "0", gene,
                          stat, stat, "".join("0," for _ in exons)]) + "\n"
    with open(out, "w") as f:
        f.write(tx("NM_1", "GENE1", iv[0][0], iv[1][1], [(iv[0][0] + 10, iv[0][0] + 50), (iv[1][0] + 5, iv[1][0] + 20)]))
        f.write(tx("NM_2", "GENE1", iv[0][0], iv[0][1], [(iv[0][0] + 30, iv[0][0] + 90)]))
        f.write(tx("NR_3", "GENE3", iv[3][0], iv[3][1], [(iv[3][0], iv[3][1])], coding=False))
        f.write(tx("NM_4", "GENE2", iv[2][0], iv[5][1], [(iv[2][0] + 1, iv[2][0] + 2), (iv[5][1] - 3, iv[5][1])]))


def genes(args):
    prefix, refgene, bed = args[:3]
    multiple = "--multiple" in args
    totals = {(k[0], k[1], k[2]): int(v[1]) for k, v in interval_rows(prefix).items()}
    exons = []
    for line in open(refgene):
        c = line.rstrip("\n").split("\t")
        if int(c[6]) == int(c[7]):
            continue
        for s, e in zip(c[9].rstrip(",").split(","), c[10].rstrip(",").split(",")):
            exons.append("%s\t%s\t%s\t%s\t%s\n" % (c[2], s, e, c[12], c[1]))
    ebed = prefix + ".exons.bed"
    with open(ebed, "w") as f:
        f.writelines(exons)
    hits = subprocess.run(["bedtools", "intersect", "-wa", "-wb", "-a", bed, "-b", ebed], check=True,
                          capture_output=True, text=True).stdout
    per = collections.defaultdict(set)  # gene -> {(interval, transcript)}
    for line in hits.splitlines():
        c = line.split("\t")
        per[c[-2]].add(((c[0], int(c[1]), int(c[2])), c[-1] if multiple else ""))
    want = {g: sum(totals.get(iv, 0) for iv, _ in pairs) for g, pairs in per.items()}
    hit = {iv for pairs in per.values() for iv, _ in pairs}
    want["UNKNOWN"] = sum(t for iv, t in totals.items() if iv not in hit)
    got = {}
    with open(prefix + ".sample_gene_summary") as f:
        f.readline()
        for line in f:
            c = line.split("\t")
            got[c[0]] = int(c[1])
    for g in set(want) | set(got):
        if want.get(g, 0) != got.get(g, 0):
            fail("gene %s: total %s, intervals overlapping its exons sum to %s" % (g, got.get(g), want.get(g)))
    print("gene totals match: %s" % ", ".join("%s %d" % (g, want[g]) for g in sorted(want)))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        fail(__doc__)
    cmd = {"locus": locus, "bases": bases, "tables": tables, "mosdepth": mosdepth, "bedtools": bedtools,
           "makegenes": makegenes, "genes": genes}.get(sys.argv[1])
    if not cmd:
        fail(__doc__)
    cmd(sys.argv[2:])
