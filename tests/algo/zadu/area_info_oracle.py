#!/usr/bin/env python3
"""Independent check of the area information of tumour/normal regions.

    area_info_oracle.py TABLE

TABLE holds, per case, six lines written by the program:
    case NREAD TUMOR_INDEX COUNT_TUMOR COUNT_OTHER
    C <the haplotype columns, in the order they are compared>
    S <per read: its sample index, -1 without a read group>
    F <per read: its status word>
    L <NREAD*NCOL log10 likelihoods, read-major; "nan" for a row that was not computed>
    R <1 when the program found reads to count, else 0> TOTAL POOR DIPLOID HAPLOTYPES ENTROPY
Each case is recomputed here from the definition: the chosen reads with a likelihood row; the poor
ones (status without bit value 2) a class of their own each, the others counted for the best of the
listed haplotypes (a later one must beat the best by more than 1e-6); the entropy of that split in
natural-log units; the reads on the two best-supported haplotypes (all explained reads with at most
two haplotypes). Prints "ok <cases>" or the first mismatches (exit 1).
"""
import math
import sys

WELL_MODELLED = 2


def recompute(n, tumor, count_tumor, count_other, cols, samples, status, L):
    w = len(cols)
    counts = {}
    total = good = 0
    for r in range(n):
        take = count_tumor if samples[r] == tumor else count_other
        if not take:
            continue
        row = L[r * w:(r + 1) * w]
        if math.isnan(row[0]):
            continue
        total += 1
        if not status[r] & WELL_MODELLED:
            continue
        good += 1
        best = None
        for h in cols:
            if best is None or row[h] > row[best] + 1e-6:
                best = h
        counts[best] = counts.get(best, 0) + 1
    if total == 0:
        return (0,)
    poor = total - good
    # Shannon entropy of the classes: one per haplotype, one per poor read.
    classes = [c for c in counts.values() if c > 0] + [1] * poor
    entropy = -sum(c / total * math.log(c / total) for c in classes)
    ranked = sorted(counts.values(), reverse=True) + [0, 0]
    diploid = ranked[0] + ranked[1] if w > 2 else good
    return (1, total, poor, diploid, w, entropy)


def main():
    lines = open(sys.argv[1]).read().split("\n")
    cases = 0
    bad = []
    i = 0
    while i < len(lines):
        if not lines[i].startswith("case "):
            i += 1
            continue
        _, n, tumor, ct, co = lines[i].split()
        n, tumor, ct, co = int(n), int(tumor), ct == "1", co == "1"
        cols = [int(x) for x in lines[i + 1].split()[1:]]
        samples = [int(x) for x in lines[i + 2].split()[1:]]
        status = [int(x) for x in lines[i + 3].split()[1:]]
        L = [float(x) for x in lines[i + 4].split()[1:]]
        got = lines[i + 5].split()[1:]
        want = recompute(n, tumor, ct, co, cols, samples, status, L)
        cases += 1
        if int(got[0]) != want[0]:
            bad.append("case %d: valid %s, expected %d" % (cases, got[0], want[0]))
        elif want[0] == 1:
            ints = [int(x) for x in got[1:5]]
            entropy = float(got[5])
            if ints != list(want[1:5]) or abs(entropy - want[5]) > 1e-12:
                bad.append("case %d: got %s, expected %s" % (cases, " ".join(got[1:]), want[1:]))
        i += 6
    if bad:
        print("\n".join(bad[:10]))
        sys.exit(1)
    print("ok %d" % cases)


if __name__ == "__main__":
    main()
