#!/usr/bin/env python3
"""The records Exoncut --ignore_overhang must write for a SAM body on standard input (samtools
view): every read with N elements cut into one record per section, hard clips counting the soft
clip and the reference cut away, D and N next to a hard clip folded into it; other records as they
are; a section without an aligned base (M, = or X) makes no record. Prints the records' columns
1-11, sorted, so that two outputs compare as text."""
import re
import sys

REF = set("MDN=X")
READ = set("MIS=X")


def ops_of(cigar):
    return [(int(n), o) for n, o in re.findall(r"(\d+)([MIDNSHP=XB])", cigar)]


def text(ops):
    return "".join("%d%s" % (n, o) for n, o in ops)


def fold(ops):
    folded = 0
    if ops and ops[0][1] == "H":
        k = 1
        while k < len(ops) and ops[k][1] in "DN":
            folded += ops[k][0]
            k += 1
        ops = [(ops[0][0] + folded, "H")] + ops[k:]
    if len(ops) >= 2 and ops[-1][1] == "H":
        k, add = len(ops) - 1, 0
        while k > 0 and ops[k - 1][1] in "DN":
            add += ops[k - 1][0]
            k -= 1
        ops = ops[:k] + [(ops[-1][0] + add, "H")]
    return ops, folded


def cut(f):
    pos, ops = int(f[3]) - 1, ops_of(f[5])
    if not any(o == "N" for _, o in ops):
        return [f]
    n = len(ops)
    end = pos + sum(l for l, o in ops if o in REF)
    i = 0
    while i < n and ops[i][1] == "H":
        i += 1
    lead, last_lead = 0, -1
    while i < n and ops[i][1] == "S":
        lead += ops[i][0]
        last_lead = i
        i += 1
    j, trail = n - 1, 0
    while j >= 0 and ops[j][1] == "H":
        j -= 1
    while j > last_lead and ops[j][1] == "S":
        trail += ops[j][0]
        j -= 1

    def section(first, last):
        b = pos + sum(l for l, o in ops[:first] if o in REF)
        q0 = sum(l for l, o in ops[:first] if o in READ)
        q1 = q0 + sum(l for l, o in ops[first:last] if o in READ)
        to_last = pos + sum(l for l, o in ops[:last] if o in REF)
        part = list(ops[first:last])
        if first > 0 and lead + (b - pos) > 0:
            part = [(lead + b - pos, "H")] + part
        if last < n - 1 and trail + end - to_last > 0:
            part = part + [(trail + end - to_last, "H")]
        part, folded = fold(part)
        g = list(f)
        g[3] = str(b + folded + 1)
        g[5] = text(part)
        # A record without bases or qualities ('*') keeps the '*' in every piece.
        g[9] = f[9][q0:q1] if f[9] != "*" else "*"
        g[10] = f[10][q0:q1] if f[10] != "*" else "*"
        return g

    def aligned(first, last):
        return any(o in "M=X" for _, o in ops[first:last])

    out, last_n = [], -1
    for k, (l, o) in enumerate(ops):
        if o == "N":
            if aligned(last_n + 1, k):
                out.append(section(last_n + 1, k))
            last_n = k
    if aligned(last_n + 1, n):
        out.append(section(last_n + 1, n))
    return out


def main():
    rows = []
    for line in sys.stdin:
        f = line.rstrip("\n").split("\t")
        for g in (cut(f) if f[5] != "*" else [f]):
            rows.append("\t".join(g[:11]))
    sys.stdout.write("".join(r + "\n" for r in sorted(rows)))


if __name__ == "__main__":
    main()
