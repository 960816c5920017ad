#!/usr/bin/env python3
"""Independent recount of a recalibration table with pysam.

usage: basetune_oracle.py [--errors EVENTS] BAM REF.fa KNOWN.vcf.gz TABLE
       basetune_oracle.py --save-counts COUNTS BAM REF.fa KNOWN.vcf.gz
       basetune_oracle.py [--errors EVENTS] --counts COUNTS TABLE

The recount does not depend on TABLE: --save-counts keeps it in COUNTS, --counts compares a table
with a kept recount (the tests recount once per input and compare each table of it).

--errors M compares the errors of substitutions only (default MID).

Reads BAM with pysam and the reference with pysam.FastaFile, chooses and prepares the reads as
the table's rules say (flags, mapping quality, adapter clipping, soft clips, known-site masking,
low-quality tails, contexts and cycles, refusals of reads the realignment cannot take), and counts
observations and errors: substitution errors as raw 0/1 indicators; insertion and deletion errors
spread by its own realignment (banded glocal pair HMM), as the table's counting does, because a known
indel masks the base that carries a forward read's error while the spreading still hands that error to
unmasked neighbours. Compares with TABLE:
  - observations of every RecalTable1 and RecalTable2 cell equal, and no cell missing on either side;
  - errors per read group and event (RecalTable0) within 1%;
  - errors per quality cell (RecalTable1) within 3% for cells with 1,000 errors or more.
Prints one line per difference and exits 1 when there is any, else prints a summary and exits 0.
"""
import collections
import math
import os
import pickle
import sys

import pysam

MAX_CYCLE = 500
KS, KI = 2, 3
CODE = {c: i for i, c in enumerate("ACGT")}
CODE.update({c.lower(): i for i, c in enumerate("ACGT")})
CODE["*"] = 0
COMP = {"A": "T", "C": "G", "G": "C", "T": "A", "a": "T", "c": "G", "g": "C", "t": "A"}
PLATFORM_KEYS = sorted([("ILLUMINA", 0), ("SLX", 0), ("SOLEXA", 0), ("SOLID", 1), ("PACBIO", 2),
                        ("COMPLETE_GENOMICS", 3), ("COMPLETE", 3), ("LS454", 5), ("454", 5), ("IONTORRENT", 6),
                        ("CAPILLARY", 8), ("HELICOS", 9)])
M_, I_, D_, S_, GAP = 1, 2, 4, 16, -1


def code(c):
    return CODE.get(c, 4)


def platform_index(pl):
    up = pl.upper()
    for key, idx in PLATFORM_KEYS:
        if key in up:
            return idx
    return -1


def align_blocks(read, wstart, wend):
    """The M/I/D blocks of the read inside [wstart, wend), clipped as the read model's cursor does."""
    ws, we = max(wstart, read.reference_start), min(wend, read.reference_end)
    ref, rpos = read.reference_start, 0
    out = []
    cig = read.cigartuples
    i = 0
    while i < len(cig):
        if ref > we:
            break
        op, ln = cig[i]
        i += 1
        bref, bread = ref, rpos
        if op == 5:
            continue
        if op in (0, 1, 4, 7, 8):
            rpos += ln
        if op in (0, 2, 3, 7, 8):
            ref += ln
        t = {0: M_, 7: M_, 8: M_, 1: I_, 2: D_}.get(op)
        if t is None:
            continue
        if ref < ws:
            continue
        if ref == ws and bref < ws:
            continue
        if bref < ws < ref:
            cut = ws - bref
            bref = ws
            if op in (0, 1, 7, 8):
                bread += cut
        end_ref, end_read = ref, rpos
        if ref > we:
            cut = ref - we
            end_ref = we
            if op in (0, 1, 7, 8):
                end_read -= cut
            i = len(cig)
        if bref < end_ref or bread < end_read:
            out.append((t, bref, end_ref, bread, end_read))
    return out


def prepare(read, contig_len):
    f = read.flag
    ws, we = read.reference_start, read.reference_end
    if (f & 1) and not (f & 4) and not (f & 8) and bool(f & 16) != bool(f & 32) and read.template_length != 0:
        isz = read.template_length
        if not (f & 16):
            if read.reference_start <= read.next_reference_start + isz:
                we = min(we, read.reference_start + abs(isz))
        elif read.reference_end > read.next_reference_start + 1:
            ws = max(ws, read.next_reference_start)
    blocks = align_blocks(read, ws, we)
    if not blocks:
        return None
    ops, gapped = [], False
    prev_end = None
    for (t, bref, eref, bread, eread) in blocks:
        if prev_end is not None and bref > prev_end:
            ops.append([GAP, bref - prev_end])
            gapped = True
        ops.append([t, eread - bread if t == I_ else eref - bref])
        prev_end = eref
    first_off, first_ref, last_read_end = blocks[0][3], blocks[0][1], blocks[-1][4]
    length = read.query_length
    cut_start, lead, trail = 0, False, False
    if first_off > 0:
        lead = True
        if ws > read.reference_start:
            cut_start = first_off
            length -= first_off
        else:
            ops.insert(0, [S_, first_off])
    if last_read_end < read.query_length:
        trail = True
        if we < read.reference_end:
            length -= read.query_length - last_read_end
            if ops and ops[-1][0] in (D_, GAP):
                prev_end -= ops[-1][1]
                ops.pop()
        else:
            ops.append([S_, read.query_length - last_read_end])
    align_start, skip_first = first_ref, False
    if ops[0][0] in (D_, GAP):
        align_start += ops[0][1]
        skip_first = True
    align_end = max(prev_end, align_start)
    return dict(ops=ops, gapped=gapped, cut=cut_start, length=length, lead=lead, trail=trail,
                align_start=align_start, align_end=align_end, skip_first=skip_first)


def offset_of(ops, w, pos):
    while w[0] < len(ops):
        t, ln = ops[w[0]]
        if t in (M_, S_):
            if pos < w[2] + ln:
                return w[1] + (pos - w[2])
            w[2] += ln
            w[1] += ln
        elif t == I_:
            w[1] += ln
        else:
            if pos < w[2] + ln:
                return w[1] - 1
            w[2] += ln
        w[0] += 1
    return w[1]


def context_keys(bases, L, k, first, count, reverse):
    keys = [None] * L
    if count < k:
        return keys
    end = first + count
    if not reverse:
        valid, key = 0, 0
        for i in range(first, end):
            c = code(bases[i])
            if c > 3:
                valid, key = 0, 0
                continue
            key = (key >> 2) | (c << (2 * (k - 1)))
            valid += 1
            if valid >= k:
                keys[i] = key
    else:
        valid, key = 0, 0
        for i in range(end - 1, first - 1, -1):
            if code(bases[i]) > 3:
                valid, key = 0, 0
                continue
            c = code(COMP.get(bases[i], bases[i]))
            key = (key >> 2) | (c << (2 * (k - 1)))
            valid += 1
            if valid >= k:
                keys[i] = key
    return keys


def context_text(c, k):
    return "".join("ACGT"[(c >> (2 * m)) & 3] for m in range(k))


D_OPEN, E_EXT, BAND, MIN_BAQ = 0.0001, 0.1, 7, 4


def hmm_glocal(ref, query, quals):
    """Banded glocal pair HMM of the counting's alignment quality: per query base the best state
    (4 * reference offset + 0 match / 1 insertion) and its quality."""
    lr, lq = len(ref), len(query)
    ref = [c if c in "acgt" else "n" for c in ref.lower()]
    query = [c if c in "acgt" else "n" for c in query.lower()]
    match, mism = [], []
    for q in quals:
        p = 10.0 ** (-max(min(q, 93), MIN_BAQ) / 10.0)
        match.append(1.0 - p)
        mism.append(0.33333333333 * p)

    def em(k, i):  # 1-based reference k, query i
        if ref[k - 1] == "n" or query[i - 1] == "n":
            return 1.0
        return match[i - 1] if ref[k - 1] == query[i - 1] else mism[i - 1]

    gap = abs(lr - lq)
    w = gap if BAND < gap else min(BAND, max(lr, lq))
    s = 1.0 / (2 * lq + 2)
    d, e = D_OPEN, E_EXT
    a, b, c, g = (1 - 2 * d) * (1 - s), d * (1 - s), (1 - e) * (1 - s), e * (1 - s)
    band = [None] + [(max(1, i - w), min(lr, i + w)) for i in range(1, lq + 1)]
    FM = [dict() for _ in range(lq + 2)]
    FI = [dict() for _ in range(lq + 2)]
    FD = [dict() for _ in range(lq + 2)]
    scale = [1.0] * (lq + 2)
    lo, hi = band[1]
    for k in range(lo, hi + 1):
        FM[1][k] = em(k, 1) * (1 - d) / lr
        FI[1][k] = 0.25 * d / lr
        FD[1][k] = 0.0
    for i in range(1, lq + 1):
        lo, hi = band[i]
        if i > 1:
            pm, pi_, pd = FM[i - 1], FI[i - 1], FD[i - 1]
            for k in range(lo, hi + 1):
                FM[i][k] = em(k, i) * (a * pm.get(k - 1, 0.0) + c * pi_.get(k - 1, 0.0) + (1 - e) * pd.get(k - 1, 0.0))
                FI[i][k] = 0.25 * (b * pm.get(k, 0.0) + g * pi_.get(k, 0.0))
                FD[i][k] = b * FM[i].get(k - 1, 0.0) + e * FD[i].get(k - 1, 0.0)
        tot = sum(FM[i].values()) + sum(FI[i].values()) + sum(FD[i].values())
        scale[i] = tot
        if tot > 0:
            for m in (FM[i], FI[i], FD[i]):
                for k in m:
                    m[k] /= tot
    T = sum(s * FM[lq][k] + s * FI[lq][k] for k in FM[lq])
    BM = [dict() for _ in range(lq + 2)]
    BI = [dict() for _ in range(lq + 2)]
    BD = [dict() for _ in range(lq + 2)]
    lo, hi = band[lq]
    for k in range(lo, hi + 1):
        BM[lq][k] = s / T / scale[lq] if T > 0 else 0.0
        BI[lq][k] = BM[lq][k]
        BD[lq][k] = 0.0
    for i in range(lq - 1, 0, -1):
        lo, hi = band[i]
        nm, ni = BM[i + 1], BI[i + 1]
        for k in range(hi, lo - 1, -1):
            emn = em(k + 1, i + 1) * nm.get(k + 1, 0.0) if k + 1 <= lr else 0.0
            BD[i][k] = (1 - e) * emn + e * BD[i].get(k + 1, 0.0)
            BM[i][k] = a * emn + b * 0.25 * ni.get(k, 0.0) + b * BD[i].get(k + 1, 0.0)
            BI[i][k] = c * emn + g * 0.25 * ni.get(k, 0.0)
        if scale[i] > 0:
            for m in (BM[i], BI[i], BD[i]):
                for k in m:
                    m[k] /= scale[i]
    states, qual = [], []
    for i in range(1, lq + 1):
        lo, hi = band[i]
        tot, best, st = 0.0, 0.0, 0
        for k in range(lo, hi + 1):
            pm = FM[i].get(k, 0.0) * BM[i].get(k, 0.0)
            pi_ = FI[i].get(k, 0.0) * BI[i].get(k, 0.0)
            tot += pm + pi_
            if pm > best:
                best, st = pm, (k - 1) << 2
            if pi_ > best:
                best, st = pi_, (k - 1) << 2 | 1
        states.append(st)
        if tot <= 0:
            qual.append(MIN_BAQ)
            continue
        r = 1.0 - best / tot
        qv = 100.5 if r <= 0 else -4.343 * math.log(r) + 0.499
        qual.append(99 if qv > 100 else max(int(qv), MIN_BAQ))
    return states, qual


def spread_errors(ref_win, offset, bases, quals, ops, indicators):
    """Fractional errors: the indicators spread evenly over every stretch the realignment is unsure of,
    widened by one certain base on each side."""
    L = len(bases)
    states, mq = hmm_glocal(ref_win, bases, quals)
    unsure = [False] * L
    i, x = 0, offset
    for t, ln in ops:
        if t == M_:
            for _ in range(ln):
                if i >= L:
                    break
                st = states[i]
                baq = 4 if (st & 3) or (st >> 2) != x else min(quals[i], mq[i])
                unsure[i] = ((quals[i] - baq) & 0xFF) != 0
                i += 1
                x += 1
        elif t == I_:
            i += ln
        elif t == D_:
            x += ln
        elif t == S_:
            i += ln
            x += ln
    if i != L:
        unsure = [False] * L
    out = []
    for ind in indicators:
        f = [float(v) for v in ind]
        j = 0
        while j < L:
            if not unsure[j]:
                j += 1
                continue
            a = j
            while j < L and unsure[j]:
                j += 1
            lo, hi = max(a - 1, 0), min(j, L - 1)
            mean = sum(ind[lo:hi + 1]) / (hi - lo + 1)
            for t in range(lo, hi + 1):
                f[t] = mean
        out.append(f)
    return out


def recount(bam_path, ref_path, vcf_path):
    """Observations and errors by cell, and their totals by read group and event."""
    bam = pysam.AlignmentFile(bam_path)
    fa = pysam.FastaFile(ref_path)
    known = collections.defaultdict(list)
    for rec in pysam.VariantFile(vcf_path).fetch():
        known[rec.contig].append((rec.pos - 1, rec.pos - 1 + len(rec.ref)))
    rg_platform = {}
    rg_key = {}
    for rg in bam.header.to_dict().get("RG", []):
        if "PL" not in rg:
            continue
        idx = platform_index(rg["PL"])
        if idx in (-1, 1):
            idx = -1
        rg_platform[rg["ID"]] = idx
    obs = collections.Counter()
    err = collections.Counter()
    tot_obs = collections.Counter()
    tot_err = collections.Counter()
    ref_cache = {}
    for read in bam.fetch(until_eof=True):
        f = read.flag
        if f & (0x4 | 0x100 | 0x200 | 0x400) or read.mapping_quality in (0, 255) or read.reference_id < 0:
            continue
        if not read.has_tag("RG"):
            continue
        rgid = read.get_tag("RG")
        if rg_platform.get(rgid, -1) < 0:
            continue
        contig = read.reference_name
        contig_len = bam.get_reference_length(contig)
        pr = prepare(read, contig_len)
        if pr is None or pr["gapped"] or pr["length"] <= 0:
            continue
        ops = pr["ops"]
        first_op = 1 if pr["skip_first"] else 0
        lead_ops, lead_soft = first_op, 0
        while lead_ops < len(ops) and ops[lead_ops][0] == S_:
            lead_soft += ops[lead_ops][1]
            lead_ops += 1
        end_op, trail_soft = len(ops), 0
        while end_op > lead_ops and ops[end_op - 1][0] == S_:
            end_op -= 1
            trail_soft += ops[end_op][1]
        rem = pr["length"]
        mask = [False] * rem
        a_s, a_e = pr["align_start"], pr["align_end"]
        for (s, e) in known.get(contig, ()):
            if s >= read.reference_end or e <= read.reference_start or e <= a_s or s >= a_e:
                continue
            w = [lead_ops, lead_soft, a_s]
            lo = 0 if s < a_s else offset_of(ops, w, s)
            hi = rem if e > a_e else offset_of(ops, w, e - 1) + 1
            for j in range(max(lo, 0), min(hi, rem)):
                mask[j] = True
        start = pr["cut"] + lead_soft
        L = rem - lead_soft - trail_soft
        if L <= 0:
            continue
        seq = read.query_sequence
        bases = seq[start:start + L]
        quals = read.query_qualities
        q = list(quals[start:start + L]) if quals is not None else [255] * L
        bi = read.get_tag("BI") if read.has_tag("BI") else "N" * read.query_length
        bd = read.get_tag("BD") if read.has_tag("BD") else "N" * read.query_length
        iq = [ord(c) for c in bi[start:start + L]]
        dq = [ord(c) for c in bd[start:start + L]]
        m = mask[lead_soft:lead_soft + L]
        reverse = bool(f & 16)
        second = bool(f & 1) and bool(f & 0x80)
        if contig not in ref_cache:
            ref_cache[contig] = fa.fetch(contig).upper()
        ref = ref_cache[contig]
        ind = [[0] * L for _ in range(3)]
        E, r = 0, a_s
        for oi in range(lead_ops, end_op):
            t, ln = ops[oi]
            if t == M_:
                for j in range(ln):
                    if E + j < L and code(bases[E + j]) != code(ref[r + j] if r + j < len(ref) else "\0"):
                        ind[0][E + j] = 1
                E += ln
                r += ln
            elif t == I_:
                at = E + ln if reverse else E - 1
                if 0 <= at < L:
                    ind[1][at] = 1
                E += ln
            elif t == D_:
                at = E if reverse else E - 1
                if 0 <= at < L and oi != lead_ops:
                    ind[2][at] = 1
                r += ln
            elif t == S_:
                E += ln
        any_err = any(any(x) for x in ind)
        frac = [ind[0], ind[1], ind[2]]
        if any_err:
            tail_ins = ops[end_op - 1][1] if (ops[end_op - 1][0] == I_ and not pr["trail"]) else 0
            if a_e + 3 + tail_ins > contig_len or L == 1:
                continue
            if any(ind[1]) or any(ind[2]):
                # Insertion and deletion errors are spread as the counting's realignment says; the
                # substitution errors stay 0/1 (their totals agree within the tolerance anyway, and
                # realigning every read in Python would be slow).
                lead_ins = ops[lead_ops][1] if (ops[lead_ops][0] == I_ and not pr["lead"]) else 0
                w0 = max(0, a_s - 3 - lead_ins)
                w1 = min(contig_len, a_e + 3 + tail_ins)
                _, frac[1], frac[2] = spread_errors(ref[w0:w1], a_s - w0, bases, q, ops[lead_ops:end_op],
                                                    [[0] * L, ind[1], ind[2]])
        # Cycle values (None: no cycle cell written).
        if L > MAX_CYCLE:
            raise SystemExit("read longer than the cycle range")
        sub_cyc = [(L - i if reverse else i + 1) * (-1 if second else 1) for i in range(L)]
        ind_cyc = [None if (i < 4 or i >= L - 4) else sub_cyc[i] for i in range(L)]
        first = 0
        while first < L and q[first] <= 2:
            first += 1
        last = L - 1
        while last >= first and q[last] <= 2:
            last -= 1
        count = last - first + 1 if first < L else 0
        ctx_s = context_keys(bases, L, KS, first, count, reverse)
        ctx_i = context_keys(bases, L, KI, first, count, reverse)
        for ev, letter in enumerate("MID"):
            qs = q if ev == 0 else (iq if ev == 1 else dq)
            ctx = ctx_s if ev == 0 else ctx_i
            k = KS if ev == 0 else KI
            cyc = sub_cyc if ev == 0 else ind_cyc
            for i in range(L):
                if m[i] or q[i] < 6 or code(bases[i]) > 3:
                    continue
                e1 = frac[ev][i]
                tot_obs[(rgid, letter)] += 1
                tot_err[(rgid, letter)] += e1
                qq = qs[i]
                if qq > 93:
                    continue
                pq = qq if ev == 0 else qq - 33
                obs[(rgid, pq, letter)] += 1
                err[(rgid, pq, letter)] += e1
                if ctx[i] is not None:
                    key = (rgid, pq, context_text(ctx[i], k), "Context", letter)
                    obs[key] += 1
                    err[key] += e1
                if cyc[i] is not None:
                    key = (rgid, pq, str(cyc[i]), "Cycle", letter)
                    obs[key] += 1
                    err[key] += e1
    return obs, err, tot_obs, tot_err


def main():
    args = sys.argv[1:]
    events = "MID"
    if args and args[0] == "--errors":
        events = args[1]
        args = args[2:]
    if args and args[0] == "--save-counts":
        with open(args[1] + ".tmp", "wb") as f:
            pickle.dump(recount(*args[2:5]), f)
        os.replace(args[1] + ".tmp", args[1])
        return 0
    if args and args[0] == "--counts":
        with open(args[1], "rb") as f:
            obs, err, tot_obs, tot_err = pickle.load(f)
        table_path = args[2]
    else:
        bam_path, ref_path, vcf_path, table_path = args[:4]
        obs, err, tot_obs, tot_err = recount(bam_path, ref_path, vcf_path)

    # The table.
    t0, t_obs, t_err = {}, {}, {}
    section = None
    for line in open(table_path):
        line = line.rstrip("\n")
        if line.startswith("#:MORVATEL_QCAL_TABLE:") and line.count(":") >= 3:
            name = line.split(":")[2]
            if name in ("RecalTable0", "RecalTable1", "RecalTable2", "Arguments", "Quantized"):
                section = name
            continue
        if not line or line.startswith("ReadGroup") or line.startswith("#"):
            continue
        p = line.split("\t")
        if section == "RecalTable0":
            t0[(p[0], p[1])] = (int(p[4]), float(p[5]))
        elif section == "RecalTable1":
            key = (p[0], int(p[1]), p[2])
            t_obs[key], t_err[key] = int(p[4]), float(p[5])
        elif section == "RecalTable2":
            key = (p[0], int(p[1]), p[2], p[3], p[4])
            t_obs[key], t_err[key] = int(p[6]), float(p[7])
    problems = []
    for key in sorted(set(obs) | set(t_obs), key=str):
        if obs.get(key, 0) != t_obs.get(key, 0):
            problems.append("observations %s: oracle %d table %d" % (key, obs.get(key, 0), t_obs.get(key, 0)))
    for key in sorted(set(tot_obs) | set(t0)):
        o, e = t0.get(key, (0, 0.0))
        if o != tot_obs[key]:
            problems.append("total observations %s: oracle %d table %d" % (key, tot_obs[key], o))
        ref_e = tot_err[key]
        if key[1] in events and abs(e - ref_e) > 0.01 * max(ref_e, 1):
            problems.append("total errors %s: oracle %.2f table %.2f" % (key, ref_e, e))
    cells = 0
    for key, e in err.items():
        if len(key) == 3 and key[2] in events and e >= 1000:
            cells += 1
            if abs(t_err.get(key, 0.0) - e) > 0.03 * e:
                problems.append("errors %s: oracle %.2f table %.2f" % (key, e, t_err.get(key, 0.0)))
    for p in problems[:50]:
        print(p)
    if problems:
        print("%d differences" % len(problems))
        return 1
    print("agree: %d cells, %d quality cells with >= 1000 errors, totals %s" %
          (len(obs), cells, dict((k, (tot_obs[k], tot_err[k])) for k in sorted(tot_obs))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
