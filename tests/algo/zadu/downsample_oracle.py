#!/usr/bin/env python3
"""Independent check of the contamination downsampling of one site.

    downsample_oracle.py TABLE

TABLE holds, per case, five lines written by the program:
    case NREAD NALLELE TUMOR_FRAC NORMAL_FRAC MODE TOLERANCE
    S <per read: 1 for a tumour read, 0 otherwise>
    I <per read: the status word before the clean-up>
    L <NREAD*NALLELE log10 likelihoods, read-major>
    O <per read: the status word the program left>
Each case is recomputed here by brute force: every ordered pair of alleles (a = b included) is tried
as a removal, the lowest mixture score wins (the first one on a tie, the unchanged counts over any
candidate of equal score), and the reads are then chosen one by one, with the pseudo-random seeds
worked out in Python integers folded to 32 bits at every step, the way a signed 32-bit machine word
wraps. Prints "ok <cases>" or the first mismatches (exit 1).
"""
import sys

ELIGIBLE = 7
KEPT = 8


def i32(x):
    """x folded to a signed 32-bit word."""
    x &= 0xFFFFFFFF
    return x - (1 << 32) if x >= 1 << 31 else x


def c_rem(a, b):
    """C's remainder: truncating division, the sign of the dividend."""
    q = abs(a) // abs(b)
    r = abs(a) - q * abs(b)
    return -r if a < 0 else r


def best_two(row, tol):
    best = second = None
    for i, v in enumerate(row):
        if best is None or v > row[best] + tol:
            second, best = best, i
        elif second is None or v > row[second] + tol:
            second = i
    return best, second


def score(counts, total):
    s = sorted(counts)
    return min(total - s[-1], total - 2 * s[-2])


def downsample(tumor_flags, status, L, n_allele, tumor, frac, mode, tol):
    n = len(status)
    considered = [(status[r] & ELIGIBLE) == ELIGIBLE and tumor_flags[r] == tumor for r in range(n)]
    best = [-1] * n
    counts = [0] * n_allele
    for r in range(n):
        if not considered[r]:
            continue
        row = L[r * n_allele:(r + 1) * n_allele]
        b, s = best_two(row, tol)
        if row[b] - row[s] > 0.2:
            best[r] = b
            counts[b] += 1
    total = sum(counts)
    n_remove = int(total * frac)
    target = list(counts)
    if n_remove > 0:
        # Every candidate removal, scored; the earliest of the lowest scores below the unchanged one.
        scored = []
        for a in range(n_allele):
            for b in range(n_allele):
                cand = list(counts)
                if a == b:
                    cand[a] = max(0, cand[a] - n_remove)
                else:
                    cand[a] = max(0, cand[a] - n_remove // 2)
                    cand[b] = max(0, cand[b] - n_remove // 2)
                scored.append((score(cand, sum(cand)), len(scored), cand))
        low = min(scored)
        if low[0] < score(counts, total):
            target = low[2]
    to_remove = [counts[a] - target[a] for a in range(n_allele)]
    out = list(status)
    if mode != 0:
        remaining = list(counts)
        seed = [i32(counts[a] * 32719 + to_remove[a]) for a in range(n_allele)]
        for r in range(n):
            if not considered[r]:
                continue
            a = best[r]
            if a < 0:
                out[r] |= KEPT
                continue
            if to_remove[a] < 1:
                remaining[a] -= 1
                out[r] |= KEPT
                continue
            x = c_rem(c_rem(i32(seed[a] * 32719 + 32722), 32749), remaining[a])
            seed[a] = x
            remaining[a] -= 1
            if x < to_remove[a]:
                to_remove[a] -= 1
            else:
                out[r] |= KEPT
    else:
        removed = [0] * n_allele
        for r in range(n):
            if not considered[r]:
                continue
            a = best[r]
            if a < 0 or removed[a] >= to_remove[a]:
                out[r] |= KEPT
            else:
                removed[a] += 1
    return out


def select(tumor_flags, status, L, n_allele, tf, nf, mode, tol):
    out = list(status)
    for tumor, frac in ((0, nf), (1, tf)):
        if frac > 0:
            out = downsample(tumor_flags, out, L, n_allele, tumor, frac, mode, tol)
        else:
            for r in range(len(out)):
                if (out[r] & ELIGIBLE) == ELIGIBLE and tumor_flags[r] == tumor:
                    out[r] |= KEPT
    return out


def main():
    lines = open(sys.argv[1]).read().split("\n")
    cases = bad = 0
    i = 0
    while i < len(lines):
        if not lines[i].startswith("case"):
            i += 1
            continue
        _, n, na, tf, nf, mode, tol = lines[i].split()
        n, na, mode = int(n), int(na), int(mode)
        tf, nf, tol = float(tf), float(nf), float(tol)
        field = lambda k, conv: [conv(x) for x in lines[i + k].split()[1:]]
        tumor_flags, status, L, got = field(1, int), field(2, int), field(3, float), field(4, int)
        i += 5
        cases += 1
        want = select(tumor_flags, status, L, na, tf, nf, mode, tol)
        if want != got:
            bad += 1
            if bad <= 5:
                diff = [r for r in range(n) if want[r] != got[r]]
                print(f"case {cases} ({n} reads, {na} alleles, tumour {tf}, normal {nf}, mode {mode}): "
                      f"reads {diff[:10]} expected {[want[r] for r in diff[:10]]} got {[got[r] for r in diff[:10]]}")
    if bad:
        print(f"{bad} of {cases} cases differ")
        sys.exit(1)
    print(f"ok {cases}")


if __name__ == "__main__":
    main()
