#!/usr/bin/env python3
"""Recounts, with pysam, the read pairs that support the read-pair clustering's candidates.

Input: the tumour and normal BAMs the run read, the run's SV VCF and the table that
`_RiftStages --pair_count_table` wrote (one row per junction and insertion candidate with its four
counters and the resolution step that wrote it).

The counts are rebuilt from the reads alone, by the rules of the clustering:
  * the first pass's mate records: one per discordant read of either sample (mapping quality at
    least min_maq_sv and not 255, paired and mapped, not a duplicate or QC failure; mate unmapped:
    class 2; mate on the same strand: class 1; else class 0 unless the signed distance lies strictly
    between min_isize and max_isize), keyed by the read name at the mate's position;
  * a read of a window is used when it passes the same filters, is neither secondary nor
    supplementary, and (mate mapped) exactly one mate record of its name lies at its own start,
    whose class and sample match the read's and whose read start is the read's mate position; a
    pair counts only from the read on the contig whose name sorts first, or the leftmost read; a
    read with an unmapped mate counts only in a window that holds a mate record;
  * breakend-stage junctions: read pairs with one read in the first end's interval and the mate in
    the second's (the intervals of the record positions and sides), the read's strand set by the
    first end's side, the pair's orientation class by whether the two sides differ;
  * breakend-stage insertions: reads with an unmapped mate, forward ones in the 'R' end's interval
    and reverse ones in the 'L' end's (counters tumour forward, tumour reverse, normal forward,
    normal reverse);
  * junctions found from the read pairs: pairs whose read can reach the first record (its reach
    pos + 499 for 'L', pos + 19 for 'R' within 520 bases, 620 for 'R', after the read start) and
    whose mate can reach the second, with the sides the read's strand and the pair's class give;
  * insertions paired from anchored reads: reads with an unmapped mate that reach each record.
The windows are those of a contig's first chunk (multiples of 1,000 from 0): contigs longer than
one chunk (1,000,000 bases) are refused, as their later chunks start their windows elsewhere.
The VCF side: every BND and <INS> record is one written candidate; its AD is (depth - reads,
reads) of the breakpoint records, and that depth is the tumour depth at the record's position.

Prints one line per disagreement and a summary line:
  compared N nonzero Z written W insertions I junctions J mismatches M ad_mismatches A depth_mismatches D
(Z: candidates the recount gives any read pair).
"""
import argparse
import collections
import sys

import pysam

DROP = 0x4 | 0x200 | 0x400  # unmapped, QC failure, duplicate (and mapping quality 255 below)
WINDOW = 1000
CHUNK = 1000000
SIDE_REACH = (520, 620)
LOOK_AHEAD = 490


def passes_drop(r):
    return not (r.flag & DROP) and r.mapping_quality != 255


def load(bam_path, tumour, min_mapq, min_isize, max_isize, mates, reads, depth_reads):
    with pysam.AlignmentFile(bam_path) as bam:
        for r in bam.fetch(until_eof=False):
            if not passes_drop(r):
                continue
            if tumour:
                depth_reads[r.reference_name].append((r.reference_start, r.reference_end))
            if r.mapping_quality < min_mapq or (r.flag & 5) != 1:
                continue
            fwd = not r.is_reverse
            if r.flag & 8:
                cat = 2
            elif r.is_reverse == r.mate_is_reverse:
                cat = 1
            else:
                d = r.next_reference_start - r.reference_start if fwd else r.reference_start - r.next_reference_start
                if min_isize < d < max_isize:
                    cat = None
                else:
                    cat = 0
            if cat is not None and r.next_reference_id >= 0:
                mates[r.query_name].append(
                    (r.next_reference_name, r.next_reference_start, r.flag, cat, int(tumour), r.reference_name,
                     r.reference_start))
            if not (r.flag & 0x900):
                reads.append((r, int(tumour)))


def classify(reads, mates):
    """The used reads by contig: (start, forward, class, tumour, mate contig, mate start)."""
    used = collections.defaultdict(list)
    windows = set()
    for name, recs in mates.items():
        for rec in recs:
            windows.add((rec[0], rec[1] // WINDOW))
    for r, tumour in reads:
        contig, start = r.reference_name, r.reference_start
        fwd = not r.is_reverse
        if r.flag & 8:
            if (contig, start // WINDOW) in windows:
                used[contig].append((start, fwd, 2, tumour, None, None))
            continue
        here = [m for m in mates.get(r.query_name, ()) if m[0] == contig and m[1] == start]
        if len(here) != 1:
            continue
        _, _, flag, cat, tn, mcontig, mstart = here[0]
        cls = 1 if bool(flag & 0x10) == r.is_reverse else 0
        if cat != cls or tn != tumour or mstart != r.next_reference_start:
            continue
        if not (mcontig > contig or (mcontig == contig and start < mstart)):
            continue
        used[contig].append((start, fwd, cls, tumour, mcontig, mstart))
    return used


def upbound(pos, side):
    return pos + (499 if side == 'L' else 19)


def interval(pos, side):
    """The read-pair interval of one end of a breakend-stage junction."""
    if side == 'L':
        return (max(pos - 21, 0), pos + 499)
    return (pos - 601 if pos - 1 >= 600 else 0, pos + 19)


def insertion_interval(p, side):
    if side == 'R':
        return (max(p - 600, 0), p + 20)
    return (max(p - 21, 0), p + 499)


def chunk_of(up, length):
    start = up // CHUNK * CHUNK
    return start, min(start + CHUNK, length + max(SIDE_REACH) + 1)


def in_chunk_windows(start, chunk_start, chunk_end, length):
    margin = max(SIDE_REACH[1], 0)
    first = max(chunk_start, margin) - margin
    return first <= start < min(chunk_end + LOOK_AHEAD, length)


def reaches(start, fwd, up, low_bound, high_bound):
    lo = max(start + 1, low_bound)
    hi = min(high_bound, start + SIDE_REACH[1 if fwd else 0] + 1)
    return lo <= up < hi


def expected(row, used, lengths):
    src, typ = row['source'], row['type']
    c1, c2 = row['contig1'], row['contig2']
    s1, s2 = row['side1'], row['side2']
    p1, p2 = int(row['record_pos1']), int(row['record_pos2'])
    counts = [0, 0, 0, 0]
    reads = used.get(c1, ())
    if src == 'stage' and typ == 'BND':
        cls = int((s1 == 'L') != (s2 == 'R'))
        fwd_needed = s1 == 'R'
        lo1, up1 = interval(p1, s1)
        lo2, up2 = interval(p2, s2)
        for start, fwd, c, tumour, mcontig, mstart in reads:
            if c == cls and fwd == fwd_needed and lo1 <= start < up1 and mcontig == c2 and lo2 <= mstart < up2:
                counts[2 if tumour else 3] += 1
    elif src == 'stage' and typ == 'INS':
        p = int(row['pos1'])
        for side in (s1, s2):
            lo, up = insertion_interval(p, side)
            fwd_needed = side == 'R'
            for start, fwd, c, tumour, _, _ in reads:
                if c == 2 and fwd == fwd_needed and lo <= start < up:
                    counts[(0 if fwd else 1) + (0 if tumour else 2)] += 1
    elif src == 'pairs' and typ == 'BND':
        up1, up2 = upbound(p1, s1), upbound(p2, s2)
        cs, ce = chunk_of(up1, lengths[c1])
        for start, fwd, c, tumour, mcontig, mstart in reads:
            if c == 2 or (s1 == 'R') != fwd or mcontig != c2:
                continue
            if not in_chunk_windows(start, cs, ce, lengths[c1]) or not reaches(start, fwd, up1, cs, ce):
                continue
            t = fwd if c == 1 else not fwd
            if (s2 == 'R') != t:
                continue
            if not reaches(mstart, t, up2, 0, 2147483647):
                continue
            counts[2 if tumour else 3] += 1
    elif src == 'pairs' and typ == 'INS':
        # first: the 'R' record (count1 tumour, count3 normal); second: the 'L' record (count2, count4)
        for k, (pos, side) in enumerate(((p1, s1), (p2, s2))):
            up = upbound(pos, side)
            cs, ce = chunk_of(up, lengths[c1])
            for start, fwd, c, tumour, _, _ in reads:
                if c != 2 or (side == 'R') != fwd or not in_chunk_windows(start, cs, ce, lengths[c1]):
                    continue
                if reaches(start, fwd, up, cs, ce + LOOK_AHEAD):
                    counts[k + (0 if tumour else 2)] += 1
    return counts


def tumour_depth(depth_reads, contig, pos0):
    return sum(1 for s, e in depth_reads.get(contig, ()) if s <= pos0 < e)


def vcf_records(path):
    out = []
    with pysam.VariantFile(path) as vcf:
        tumour = list(vcf.header.samples)[0]
        for rec in vcf:
            svtype = rec.info.get('SVTYPE')
            if svtype not in ('BND', 'INS'):
                continue
            ad = rec.samples[tumour]['AD']
            out.append((rec.chrom, rec.pos, svtype, rec.alts[0], tuple(ad)))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--tumour', required=True)
    ap.add_argument('--normal', required=True)
    ap.add_argument('--table', required=True)
    ap.add_argument('--vcf', required=True)
    ap.add_argument('--min-mapq', type=int, default=6)
    ap.add_argument('--min-isize', type=int, default=-500)
    ap.add_argument('--max-isize', type=int, default=1000)
    a = ap.parse_args()

    mates = collections.defaultdict(list)
    reads = []
    depth_reads = collections.defaultdict(list)
    load(a.tumour, True, a.min_mapq & 0xff, a.min_isize, a.max_isize, mates, reads, depth_reads)
    load(a.normal, False, a.min_mapq & 0xff, a.min_isize, a.max_isize, mates, reads, depth_reads)
    used = classify(reads, mates)
    with pysam.AlignmentFile(a.tumour) as bam:
        lengths = dict(zip(bam.references, bam.lengths))
    longer = [c for c, n in lengths.items() if n > CHUNK]
    if longer:
        print('contigs longer than one chunk are not handled: %s' % ' '.join(longer))
        return 2

    with open(a.table) as f:
        header = f.readline().rstrip('\n').split('\t')
        rows = [dict(zip(header, line.rstrip('\n').split('\t'))) for line in f if line.strip()]

    mismatches = written = insertions = junctions = nonzero = 0
    for row in rows:
        got = [int(row['count%d' % i]) for i in range(1, 5)]
        want = expected(row, used, lengths)
        # A junction's first two counters are the match lengths of its sequence test.
        checked = (0, 1, 2, 3) if row['type'] == 'INS' else (2, 3)
        nonzero += any(want[i] for i in checked)
        if any(got[i] != want[i] for i in checked):
            mismatches += 1
            print('count mismatch: %s %s %s:%s %s:%s ours %s pysam %s' %
                  (row['source'], row['type'], row['contig1'], row['pos1'], row['contig2'], row['pos2'],
                   [got[i] for i in checked], [want[i] for i in checked]))
        if row['step'] != '-':
            written += 1
            if row['type'] == 'INS':
                insertions += 1
            else:
                junctions += 1

    # The written records: each BND line one end of a written junction, each <INS> line one
    # written insertion; AD from the breakpoint records.
    ends = collections.Counter()
    expected_ad = {}
    for row in rows:
        if row['step'] == '-':
            continue
        r1, d1, r2, d2 = (int(row[k]) for k in ('reads1', 'depth1', 'reads2', 'depth2'))
        if row['type'] == 'BND':
            for contig, pos, other, opos, rr, dd, side, rpos in (
                    (row['contig1'], row['pos1'], row['contig2'], row['pos2'], r1, d1, row['side1'],
                     row['record_pos1']),
                    (row['contig2'], row['pos2'], row['contig1'], row['pos1'], r2, d2, row['side2'],
                     row['record_pos2'])):
                key = ('BND', contig, int(pos), '%s:%s' % (other, opos))
                ends[key] += 1
                expected_ad[key] = ((max(0, dd - rr), rr), contig, int(rpos), dd)
        else:
            key = ('INS', row['contig1'], int(row['pos1']), '')
            ends[key] += 1
            expected_ad[key] = ((max(0, d1 + d2 - r1 - r2), r1 + r2), None, None, None)
    ad_mismatches = depth_mismatches = 0
    seen = collections.Counter()
    for chrom, pos, svtype, alt, ad in vcf_records(a.vcf):
        partner = ''
        if svtype == 'BND':
            inner = alt.replace('[', ']').split(']')
            partner = inner[1] if len(inner) >= 3 else ''
        key = (svtype, chrom, pos, partner)
        seen[key] += 1
        if key not in expected_ad:
            ad_mismatches += 1
            print('written record without a written candidate: %s' % (key,))
            continue
        want_ad, contig, rpos, depth = expected_ad[key]
        if ad != want_ad:
            ad_mismatches += 1
            print('AD mismatch: %s ours %s candidate %s' % (key, ad, want_ad))
        if contig is not None:
            d = tumour_depth(depth_reads, contig, rpos - 1)
            if d != depth:
                depth_mismatches += 1
                print('depth mismatch: %s record %s:%d ours %d pysam %d' % (key, contig, rpos, depth, d))
    for key, n in ends.items():
        if seen[key] != n:
            ad_mismatches += 1
            print('written candidate with %d records in the VCF, expected %d: %s' % (seen[key], n, key))

    print('compared %d nonzero %d written %d insertions %d junctions %d mismatches %d ad_mismatches %d '
          'depth_mismatches %d' % (len(rows), nonzero, written, insertions, junctions, mismatches, ad_mismatches,
                                   depth_mismatches))
    return 0


if __name__ == '__main__':
    sys.exit(main())
