#!/usr/bin/env python3
"""Naive pair-HMM forward algorithm in double precision: the reference the engines are tested against.

Full matrices, no scaling, no column reuse, no split between forward and backward passes. The read
is aligned globally and the haplotype locally: the first read base can follow any haplotype
position (weight 1/H each) and an alignment may end after any haplotype base, in the match or the
insertion state.

Input on stdin, one case per block of lines:
    read bases
    base qualities (space separated)
    insertion qualities
    deletion qualities
    gap continuation quality
    haplotype bases
Output: log10 P(read | haplotype), one line per case.
"""
import math
import sys


def err(q):
    return 10.0 ** (-q / 10.0)


def forward(read, bq, iq, dq, gcp, hap):
    R, H = len(read), len(hap)
    start = 1.0 / H
    M = [[0.0] * (H + 1) for _ in range(R + 1)]
    X = [[0.0] * (H + 1) for _ in range(R + 1)]
    Y = [[0.0] * (H + 1) for _ in range(R + 1)]
    for j in range(H + 1):
        Y[0][j] = start
    for i in range(1, R + 1):
        p = i - 1
        mm = max(0.0, 1.0 - (err(iq[p]) + err(dq[p])))
        gm = 1.0 - err(gcp)
        mx, xx = err(iq[p]), err(gcp)
        my, yy = err(dq[p]), err(gcp)
        match, mismatch = 1.0 - err(bq[p]), err(bq[p]) / 3.0
        for j in range(1, H + 1):
            r, h = read[p], hap[j - 1]
            prior = match if (r == h or r == 'N' or h == 'N') else mismatch
            M[i][j] = prior * (mm * M[i - 1][j - 1] + gm * (X[i - 1][j - 1] + Y[i - 1][j - 1]))
            X[i][j] = mx * M[i - 1][j] + xx * X[i - 1][j]
            Y[i][j] = my * M[i][j - 1] + yy * Y[i][j - 1]
    total = sum(M[R][j] for j in range(1, H + 1)) + sum(X[R][j] for j in range(0, H + 1))
    return math.log10(total) if total > 0 else float('-inf')


def main():
    lines = sys.stdin.read().split('\n')
    out = []
    k = 0
    while k + 5 < len(lines) and lines[k]:
        read = lines[k]
        bq, iq, dq = (list(map(int, lines[k + n].split())) for n in (1, 2, 3))
        gcp = int(lines[k + 4])
        hap = lines[k + 5]
        out.append(repr(forward(read, bq, iq, dq, gcp, hap)))
        k += 6
    sys.stdout.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
