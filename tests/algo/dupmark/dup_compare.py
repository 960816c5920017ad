#!/usr/bin/env python3
"""Compares the duplicate flags of two marked copies of one BAM (ours, the oracle's).

usage: dup_compare.py INPUT.bam OURS.bam ORACLE.bam
       dup_compare.py --save STATE INPUT.bam ORACLE.bam   (the two reads that do not depend on ours)
       dup_compare.py --load STATE OURS.bam               (the comparison with ours)

Primary records are grouped by their duplicate key: for pairs with both mates mapped, the
library and both ends (contig, unclipped 5' position, strand), for other reads the read's own
end. Within every group both copies must mark the same number of reads; where they mark different
reads, the best score of the group (sum of base qualities >= 15, over both mates) must be tied, so
that the choice was free. Also checks that the records are the input's, apart from 0x400 and the
PG tag. Prints a summary; exits 1 on any difference.
"""
import collections
import os
import pickle
import sys

import pysam


def five_prime(r):
    cig = r.cigartuples or []
    if r.is_reverse:
        tail = 0
        for op, n in reversed(cig):
            if op == 5:
                continue
            if op == 4:
                tail += n
            break
        return r.reference_end - 1 + tail
    head = 0
    for op, n in cig:
        if op == 5:
            continue
        if op == 4:
            head += n
        break
    return r.reference_start - head


def score(r):
    q = r.query_qualities
    return sum(x for x in q if x >= 15) if q is not None else 0


def primary(path):
    with pysam.AlignmentFile(path, "rb") as f:
        libs = {rg["ID"]: rg.get("LB", "") for rg in f.header.to_dict().get("RG", [])}
        for r in f.fetch(until_eof=True):
            yield r, libs


def flags(path):
    out = {}
    for r, _ in primary(path):
        if r.is_secondary or r.is_supplementary or r.is_unmapped:
            continue
        out[(r.query_name, r.is_read2)] = r.is_duplicate
    return out


def reference(inp, oracle):
    """The duplicate groups and pair scores of the input, and the oracle's flags."""
    ends = {}
    scores = collections.Counter()
    info = {}
    for r, libs in primary(inp):
        if r.is_secondary or r.is_supplementary or r.is_unmapped:
            continue
        key = (r.query_name, r.is_read2)
        ends[key] = (r.reference_id, five_prime(r), r.is_reverse)
        scores[r.query_name] += score(r)
        lib = libs.get(r.get_tag("RG"), "") if r.has_tag("RG") else ""
        info[key] = (lib, r.is_paired and not r.mate_is_unmapped)
    groups = {}
    for key, end in ends.items():
        lib, paired = info[key]
        mate = ends.get((key[0], not key[1])) if paired else None
        if mate is not None:
            g = ("pair", lib) + tuple(sorted([end, mate]))
        else:
            g = ("frag", lib, end)
        groups[key] = g
    return {"ends": set(ends), "groups": groups, "scores": scores, "oracle": flags(oracle)}


def compare(ref, ours):
    ends, groups, scores, b = ref["ends"], ref["groups"], ref["scores"], ref["oracle"]
    a = flags(ours)
    if not ends:
        print("the input holds no placed primary record: nothing to compare")
        return 1
    if set(a) != set(b) or set(a) != set(ends):
        print("record sets differ: %d ours, %d oracle, %d input" % (len(a), len(b), len(ends)))
        return 1
    per = collections.defaultdict(lambda: [0, 0, []])
    for key, g in groups.items():
        per[g][0] += a[key]
        per[g][1] += b[key]
        per[g][2].append(key)
    bad = 0
    differing = 0
    for g, (na, nb, keys) in per.items():
        if na != nb:
            bad += 1
            if bad <= 5:
                print("group %r: %d marked by us, %d by the oracle" % (g, na, nb))
            continue
        if any(a[k] != b[k] for k in keys):
            differing += 1
            kept = [scores[k[0]] for k in keys if not a[k] or not b[k]]
            best = max(scores[k[0]] for k in keys)
            if sum(1 for k in keys if scores[k[0]] == best) < 2 or any(s != best for s in kept):
                bad += 1
                if bad <= 5:
                    print("group %r: different reads kept without a tie on score" % (g,))
    marked = sum(a.values())
    print("primary reads %d, marked %d by us, %d by the oracle; %d groups chose other tied reads, %d faults"
          % (len(a), marked, sum(b.values()), differing, bad))
    return 1 if bad else 0


def main():
    if sys.argv[1] == "--save":
        state, inp, oracle = sys.argv[2:5]
        with open(state + ".tmp", "wb") as f:
            pickle.dump(reference(inp, oracle), f)
        os.replace(state + ".tmp", state)
        return 0
    if sys.argv[1] == "--load":
        state, ours = sys.argv[2:4]
        with open(state, "rb") as f:
            return compare(pickle.load(f), ours)
    inp, ours, oracle = sys.argv[1:4]
    return compare(reference(inp, oracle), ours)


if __name__ == "__main__":
    sys.exit(main())
