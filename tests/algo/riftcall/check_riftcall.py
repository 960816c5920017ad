#!/usr/bin/env python3
"""Independent recount of Riftcall's first-pass records with pysam.

usage: check_riftcall.py REF.fa TUMOR.bam NORMAL.bam DATA.vcf.gz MATE.vcf.gz SV_TRUTH.vcf

Mate records: every read of both inputs is classified by the discordant-pair rules (paired and
mapped, MAPQ at least 6 and not 255, not a duplicate or QC failure; mate unmapped -> AR 2, both
reads on one strand -> AR 1, a mate on another contig or at a distance outside (-500, 1000) -> AR
0), written as the mate line and sorted like the output (contig, position, line text). The set must
equal the output's lines, in the output's order.

Data records: the soft-clip rules are re-run from their description on the reads of the windows
whose scan range holds a planted breakpoint, 20 windows holding records of the output and 20
random windows (the walker's 1000-base windows of a contig that is one shard, scanned 150 bases
behind); every record whose position lies in a window's scan range, edges included, must be one
of the output there and the other way round (the neighbouring windows are recounted as well, since
a record may lie up to 9 bases, the largest shift, outside the window that finds it).

Planted breakpoints: each one where at least 5 tumour reads are clipped alike (within 5 bases)
needs a data record within 5 bases, and the windows around it are recounted too. Alike means as
the rules group clips: clips at one position and on one side whose text is evidence (fewer bases
than 1.5 times the rest of the read) and agrees with the longest one's. A read that is mostly
clip, or a clip with a sequencing error in it, makes no record, however many such reads there are.

Prints "OK ..." and exits 0, or prints the differences and exits 1.
"""
import gzip
import heapq
import random
import sys

import pysam

MIN_ISIZE, MAX_ISIZE, MIN_MAPQ = -500, 1000, 6
MIN_MUT_LEN, INIT_MIN_SUPPORT, LOCUS_GAP = 10, 1, 0
LAG, WINDOW = 150, 1000
DROP_FLAGS = 0x4 | 0x200 | 0x400


def dropped(r):
    return (r.flag & DROP_FLAGS) != 0 or r.mapping_quality == 255


def contig_order(ref):
    with open(ref + ".fai") as f:
        names = [line.split("\t")[0] for line in f]
    lengths = {}
    with open(ref + ".fai") as f:
        for line in f:
            x = line.split("\t")
            lengths[x[0]] = int(x[1])
    return names, lengths


def out_lines(path):
    with gzip.open(path, "rt") as f:
        return [line.rstrip("\n") for line in f if not line.startswith("#")]


def sort_key(order):
    def key(line):
        cols = line.split("\t")
        return (order[cols[0]], int(cols[1]), line.encode())
    return key


# ---- mate records ----

def mate_lines(bams, names):
    lines = []
    for sample, path in bams:
        with pysam.AlignmentFile(path) as f:
            for r in f.fetch():
                if dropped(r) or r.is_unmapped or not r.is_paired:
                    continue
                if r.mapping_quality < MIN_MAPQ:
                    continue
                forward = not r.is_reverse
                if r.mate_is_unmapped:
                    ar = 2
                elif r.is_reverse == r.mate_is_reverse:
                    ar = 1
                elif r.next_reference_id != r.reference_id:
                    ar = 0
                else:
                    d = r.next_reference_start - r.reference_start if forward else r.reference_start - r.next_reference_start
                    if MIN_ISIZE < d < MAX_ISIZE:
                        continue
                    ar = 0
                mate = r.next_reference_name if r.next_reference_id >= 0 else "*"
                if mate not in names:
                    continue  # the sorter keeps known contigs only
                lines.append("%s\t%d\t%s\t*\t*\t%d\t*\tAR=%d;TN=%d;OR=%d;aprrname=%s;aprpos=%d;aprmapq=%d;aprend=%d" % (
                    mate, r.next_reference_start + 1, r.query_name, r.flag, ar, sample, 1 if forward else 0,
                    r.reference_name, r.reference_start, r.mapping_quality, r.reference_end))
    return lines


# ---- data records ----

class R:
    """One read as the window sees it."""

    def __init__(self, a, tumour):
        self.name = a.query_name
        self.tumour = tumour
        self.start = a.reference_start
        self.end = a.reference_end
        self.seq = a.query_sequence or ""
        self.mapq = a.mapping_quality
        self.flag = a.flag
        self.cigar = [(op, n) for op, n in a.cigartuples if op != 5]  # hard clips count as nothing
        self.isize = a.template_length
        self.mpos = a.next_reference_start
        # the read cache's merge order of the inputs
        self.key = (a.reference_start, a.is_reverse, a.query_name.encode(), a.flag, a.mapping_quality,
                    a.next_reference_id & 0xffffffff, a.next_reference_start, a.template_length, a.bin)


def fragment(r):
    ws, we = r.start, r.end
    if r.isize != 0 and (r.flag & 0xd) == 1 and bool(r.flag & 0x10) != bool(r.flag & 0x20):
        if r.flag & 0x10:
            if r.mpos + 1 < r.end:
                ws = max(ws, r.mpos)
        elif r.start <= r.mpos + r.isize:
            we = min(we, r.start + abs(r.isize))
    return ws, we


def ops_with_positions(r):
    """(op, length, reference position, read offset) of each cigar element."""
    out, ref, q = [], r.start, 0
    for op, n in r.cigar:
        out.append((op, n, ref, q))
        if op in (0, 2, 3, 7, 8):
            ref += n
        if op in (0, 1, 4, 7, 8):
            q += n
    return out


def evidence(r, scan_b, scan_e):
    """Leading and trailing clips of a tumour read: (list of pieces, number of end elements seen)."""
    ws, we = fragment(r)
    elems = ops_with_positions(r)
    pieces, ends = [], 0
    s, L = r.seq, len(r.seq)
    for i, (op, n, ref, q) in enumerate(elems):
        if op not in (1, 4) or not (ws <= ref <= we):
            continue
        if i == 0:
            ends += 1
            if scan_b > r.start:
                continue
            total = n + (elems[1][1] if len(elems) > 1 and elems[1][0] == 1 else 0)
            clip = s[:total].rsplit("N", 1)[-1]
            anchor = s[total:].split("N", 1)[0]
            if clip and anchor and len(clip) < 1.5 * len(anchor):
                pieces.append(dict(pos=r.start, side=0, clip=clip, anchor=anchor, mapq=r.mapq))
        elif i == len(elems) - 1:
            ends += 1
            if r.end > scan_e:
                continue
            total = n + (elems[i - 1][1] if elems[i - 1][0] == 1 else 0)
            anchor = s[:L - total].rsplit("N", 1)[-1]
            clip = s[L - total:].split("N", 1)[0]
            if clip and anchor and len(clip) < 1.5 * len(anchor):
                pieces.append(dict(pos=r.end, side=1, clip=clip, anchor=anchor, mapq=r.mapq))
    return pieces, ends


def consensus(records, side):
    """The best agreeing group of one side's records, or None."""
    if len(records) <= INIT_MIN_SUPPORT:
        return None
    order = sorted(records, key=lambda x: -len(x["clip"]))  # stable: ties in read order
    if len(order[0]["clip"]) < MIN_MUT_LEN:
        return None
    state = [0] * len(order)
    best = None
    for i, s in enumerate(order):
        if len(s["clip"]) < MIN_MUT_LEN:
            break
        if state[i] != 0:
            continue
        count, mapq, anchor, limit = 1, s["mapq"], s["anchor"], 0
        for j in range(i + 1, len(order)):
            t = order[j]
            c, a = t["clip"], t["anchor"]
            if len(c) > len(s["clip"]):
                continue
            clip_ok = s["clip"].endswith(c) if side == 0 else s["clip"].startswith(c)
            n = min(len(a), len(s["anchor"]), 25)
            anchor_ok = s["anchor"][:n] == a[:n] if side == 0 else s["anchor"][len(s["anchor"]) - n:] == a[len(a) - n:]
            if not (clip_ok and anchor_ok):
                continue
            count += 1
            mapq += t["mapq"]
            state[j] = 1
            if len(a) > len(s["anchor"]):
                anchor = a
            if count == INIT_MIN_SUPPORT + 1:
                limit = len(c)
        if count > INIT_MIN_SUPPORT and (best is None or count > best["count"]):
            best = dict(pos=s["pos"], side=side, clip=s["clip"], anchor=anchor, count=count, mapq=mapq, limit=limit)
    return best


def aligned(r):
    ws, we = fragment(r)
    blocks = []
    for op, n, ref, q in ops_with_positions(r):
        if op in (0, 7, 8):
            b, e = max(ref, ws), min(ref + n, we)
            if b < e:
                blocks.append((b, e, q + (b - ref)))
    return blocks


def offset(blocks, pos):
    for b, e, q in blocks:
        if b <= pos < e:
            return pos - b + q
    return -1


def support(c, span, others):
    """Adds the other reads' support to candidate c; False when a normal read rejects it."""
    lo, hi = span
    c["shift"] = 0
    if not lo < hi:
        return True
    clip, anchor, side, p = c["clip"], c["anchor"], c["side"], c["pos"]
    k = min(len(clip), MIN_MUT_LEN)
    a = min(k, len(anchor))
    junction = clip[len(clip) - k:] + anchor[:a] if side == 0 else anchor[len(anchor) - a:] + clip[:k]
    for r in others:
        if not (lo <= r.end and r.start <= hi):
            continue
        blocks = aligned(r)
        if not blocks:
            continue
        s, L = r.seq, len(r.seq)
        if not r.tumour and junction and junction in s:
            t = k
        else:
            if side == 0:
                if not (r.start <= p < r.end):
                    continue
                o = offset(blocks, p)
                if o <= 0:
                    continue
                if r.tumour:
                    n = min(L - o, len(anchor))
                    if s[o:o + n] != anchor[:n]:
                        continue
                m = min(len(clip), o)
                t = 0
                while t < m and clip[len(clip) - 1 - t] == s[o - 1 - t]:
                    t += 1
            else:
                if not (r.start < p <= r.end):
                    continue
                o = offset(blocks, p - 1) + 1
                if not 0 < o < L:
                    continue
                if r.tumour:
                    n = min(o, len(anchor))
                    if s[o - n:o] != anchor[len(anchor) - n:]:
                        continue
                m = min(L - o, len(clip))
                t = 0
                while t < m and clip[t] == s[o + t]:
                    t += 1
            if t == 0:
                continue
            if r.tumour:
                if t == m:
                    c["count"] += 1
                    c["mapq"] += r.mapq
                else:
                    c["shift"] = max(c["shift"], t)
                continue
        broken = False
        if side == 0:
            b, e, q = blocks[0]
            broken = q > MIN_MUT_LEN and b == p
        else:
            b, e, q = blocks[-1]
            broken = L - (q + e - b) > MIN_MUT_LEN and e == p
        if t >= MIN_MUT_LEN or t >= c["limit"] or broken:
            return False
        c["shift"] = max(c["shift"], t)
    return True


def window_records(contig, reads, scan_b, scan_e, fetch_b, depth):
    keep, by_pos = [], {}
    for r in reads:
        if not r.tumour:
            keep.append(r)
            continue
        if r.end <= scan_b or r.start >= scan_e:
            continue
        pieces, ends = evidence(r, scan_b, scan_e)
        if pieces:
            for pc in pieces:
                by_pos.setdefault(pc["pos"], ([], []))[pc["side"]].append(pc)
        elif ends == 0:
            keep.append(r)
    out = []
    for pos in sorted(by_pos):
        sides = by_pos[pos]
        spans = []
        cands = []
        for side in (0, 1):
            recs = sides[side]
            if not recs:
                spans.append((2 ** 31 - 1, 0))
                continue
            if side == 0:
                spans.append((min(x["pos"] - min(x["pos"], len(x["clip"])) for x in recs),
                               max(x["pos"] + len(x["anchor"]) for x in recs)))
            else:
                spans.append((min(x["pos"] - min(x["pos"], len(x["anchor"])) for x in recs),
                               max(x["pos"] + len(x["clip"]) for x in recs)))
            if side == 0 and pos == 0:
                continue
            c = consensus(recs, side)
            if c:
                cands.append(c)
        for c in cands:
            if not support(c, spans[c["side"]], keep):
                continue
            m, clip = c["shift"], c["clip"]
            if m >= MIN_MUT_LEN or MIN_MUT_LEN + m > len(clip) or m > c["pos"]:
                continue
            p, ref = c["pos"], c["anchor"]
            if c["side"] == 0:
                p, ref, alt = p - m, clip[len(clip) - m:] + ref if m else ref, clip[:len(clip) - m]
            else:
                p, ref, alt = p + m, ref + clip[:m], clip[m:]
            rd = depth[min(max(p - fetch_b, 0), len(depth) - 1)]
            out.append("%s\t%d\t*\t*\t*\t*\t*\tend=%d;rct=%d;type=%s;ref=%s;alt=%s;tmapq=%d;rd=%d" % (
                contig, p + 1, p + 2, c["count"], "L" if c["side"] == 0 else "R", ref, alt, c["mapq"], rd))
    return out


def window_reads(files, contig, fetch_b, fetch_e):
    streams = []
    for tumour, f in files:
        rs = [R(a, tumour) for a in f.fetch(contig, fetch_b, fetch_e)
              if not dropped(a) and a.reference_end is not None and a.reference_end > fetch_b and a.reference_start < fetch_e]
        streams.append(rs)
    return list(heapq.merge(*streams, key=lambda r: r.key))


compared = [0]


def scan_range(length, w):
    """[scan begin, scan end) of window w of a contig that is one shard, or None."""
    frm, to = w * WINDOW, min((w + 1) * WINDOW, length)
    if w < 0 or frm >= length:
        return None
    scan_b = frm if frm == 0 else max(frm - LAG, 0)
    scan_e = to if to == length else max(to - LAG, 0)
    return (scan_b, scan_e) if scan_b < scan_e else None


recounted = {}


def recount(files, contig, length, w):
    """The records the rules give in window w (cached)."""
    if (contig, w) not in recounted:
        out = []
        scan = scan_range(length, w)
        if scan:
            scan_b, scan_e = scan
            to = min((w + 1) * WINDOW, length)
            fetch_b = max(scan_b - LAG, 0)
            fetch_e = length if to == length else to
            reads = window_reads(files, contig, fetch_b, fetch_e)
            depth = [0] * (fetch_e - fetch_b)
            for r in reads:
                if r.tumour:
                    for p in range(max(r.start, fetch_b), min(r.end, fetch_e)):
                        depth[p - fetch_b] += 1
            out = window_records(contig, reads, scan_b, scan_e, fetch_b, depth)
        recounted[(contig, w)] = out
    return recounted[(contig, w)]


def check_window(files, contig, length, w, data_by_pos):
    """Every record in window w's scan range, edges included. A record may lie up to 9 bases (the
    largest shift) outside the window that finds it, so the neighbours are recounted too."""
    scan = scan_range(length, w)
    if not scan:
        return []
    scan_b, scan_e = scan
    want = [x for v in (w - 1, w, w + 1) for x in recount(files, contig, length, v)
            if scan_b <= int(x.split("\t")[1]) - 1 < scan_e]
    got = [x for p in range(scan_b, scan_e) for x in data_by_pos.get((contig, p), [])]
    compared[0] += len(want)
    if sorted(want) != sorted(got):
        return ["window %s:%d-%d\n  want %s\n  got  %s" % (contig, scan_b, scan_e, sorted(want), sorted(got))]
    return []


def planted_breakpoints(truth, names):
    out = []
    with open(truth) as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.split("\t")
            if c[0] not in names:
                continue
            out.append((c[0], int(c[1])))
            end = [x for x in c[7].split(";") if x.startswith("END=")]
            chr2 = [x for x in c[7].split(";") if x.startswith("CHR2=")]
            if end:
                other = chr2[0][5:] if chr2 else c[0]
                if other in names:
                    out.append((other, int(end[0][4:])))
    return out


def agreeing_clips_near(f, contig, pos):
    """The most tumour reads clipped alike within 5 bases of pos: the count of the best consensus
    (B3) of the evidence at one position and side."""
    groups = {}
    for a in f.fetch(contig, max(pos - 200, 0), pos + 200):
        if dropped(a) or a.is_unmapped or not a.cigartuples:
            continue
        for pc in evidence(R(a, True), 0, 2 ** 31)[0]:
            if abs(pc["pos"] - pos) <= 5:
                groups.setdefault((pc["pos"], pc["side"]), []).append(pc)
    best = 0
    for (_, side), records in groups.items():
        c = consensus(records, side)
        if c:
            best = max(best, c["count"])
    return best


def main():
    ref, tumour, normal, data, mate, truth = sys.argv[1:7]
    names, lengths = contig_order(ref)
    order = {n: i for i, n in enumerate(names)}
    problems = []

    want = sorted(mate_lines([(1, tumour), (0, normal)], order), key=sort_key(order))
    got = out_lines(mate)
    if want != got:
        missing = sorted(set(want) - set(got))[:5]
        extra = sorted(set(got) - set(want))[:5]
        problems.append("mate records differ: %d expected, %d written; missing %s; extra %s" % (
            len(want), len(got), missing, extra))

    data_lines = out_lines(data)
    data_by_pos = {}
    for x in data_lines:
        c = x.split("\t")
        data_by_pos.setdefault((c[0], int(c[1]) - 1), []).append(x)
    files = [(True, pysam.AlignmentFile(tumour)), (False, pysam.AlignmentFile(normal))]
    points = planted_breakpoints(truth, order)
    strong = [(contig, pos) for contig, pos in points if agreeing_clips_near(files[0][1], contig, pos - 1) >= 5]
    rng = random.Random(5)
    windows = set()
    # every window whose scan range holds a planted breakpoint: records there, and the lack of
    # them, are the ones that matter
    for contig, pos in points:
        for p in (max(pos - 1 - 5, 0), pos - 1 + 5):
            windows.add((contig, (p + LAG) // WINDOW))
    # and windows holding records of ours, so that every kind of record is recounted
    for contig, pos in rng.sample(sorted(data_by_pos), min(20, len(data_by_pos))):
        windows.add((contig, (pos + 150) // WINDOW))
    target = len(windows) + 20
    while len(windows) < target:
        contig = rng.choice(names)
        if lengths[contig] > 2 * WINDOW:
            windows.add((contig, rng.randrange(lengths[contig] // WINDOW)))
    for contig, w in sorted(windows):
        problems += check_window(files, contig, lengths[contig], w, data_by_pos)

    for contig, pos in strong:
        if not any(data_by_pos.get((contig, p)) for p in range(pos - 1 - 5, pos - 1 + 6)):
            problems.append("planted breakpoint %s:%d has 5 or more tumour reads clipped alike but no data record" % (
                contig, pos))

    if problems:
        print("\n".join(problems))
        return 1
    if compared[0] == 0:
        print("no data record in the windows recounted: the check would prove nothing")
        return 1
    found = sum(1 for contig, pos in points if any(data_by_pos.get((contig, p)) for p in range(pos - 1 - 5, pos - 1 + 6)))
    print("OK %d mate records, %d data records, %d windows recounted with %d records; of %d planted breakpoints %d"
          " with a record, %d with 5+ reads clipped alike" % (len(got), len(data_lines), len(windows), compared[0],
                                                             len(points), found, len(strong)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
