#!/usr/bin/env python3
"""Checks a Riftjoin output against a brute-force pairer of the input's single breakends.

  check_riftjoin.py IN.vcf.gz OUT.vcf.gz DUMP PLANTED.tsv
  check_riftjoin.py --pairs-only IN.vcf.gz          (prints the brute force's dump lines; timing)

The pairer takes every pair of breakends and every diagonal (no seed, no search automaton),
keeps the diagonals whose whole overlap agrees, is long enough and whose seed would lie in the
searched window, ranks them and chooses greedily. Checked: the dump lists the same adjacencies in the
same order; every solved record carries the brute force's mate texts, CIPOS and BNDOVL and nothing
else changed (columns, INFO order); records without a solved allele are copied unchanged; every
planted pair comes back mated, each bracket naming its partner's contig and a position within the
partner's CIPOS; no decoy is solved. Prints the problems and exits 1, or prints "OK".
"""
import functools
import gzip
import sys

IUPAC = "=ACMGRSVTWYHKDBN"
COMP = "=TGKCYWBASRDMHVN"
CODE = {c: i for i, c in enumerate(IUPAC)}
MIN_SUPPORT, MIN_MATCH, SEED_CAP, MAX_INS, MAX_OVL = 2, 20, 20, 30, 50


def rc(s):
    return "".join(COMP[CODE.get(c, 0)] for c in reversed(s))


def parse_cigar(text):
    out, num = [], ""
    for ch in text:
        if ch.isdigit():
            num += ch
        elif ch in "MIDNSHP=XB" and num:
            n = int(num)
            if out and out[-1][1] == ch:
                out[-1] = (out[-1][0] + n, ch)
            else:
                out.append((n, ch))
            num = ""
        else:
            return []
    return [] if num else out


def cigar_shift(b, n):
    els = parse_cigar(b["cigar"])
    walk = els[1:] if b["side"] == 0 else list(reversed(els[:-1]))
    r = 0
    for length, op in walk:
        reads, refs = op in "MIS=X", op in "MDN=X"
        if reads and n < length:
            if refs:
                r += n
            break
        if reads:
            n -= length
        if refs:
            r += length
    return r if b["side"] == 0 else -r


def records(path):
    with gzip.open(path, "rt") as f:
        return [line.rstrip("\n") for line in f if not line.startswith("#")]


def load(lines):
    """Breakends in map order, by key (chrom, pos0, end0, allele index)."""
    found = {}
    for line in lines:
        c = line.split("\t")
        chrom, pos = c[0], int(c[1]) - 1
        info = c[7].split(";")
        end = pos + len(c[3])
        for it in info:
            if it.startswith("END="):
                end = int(it[4:])
        if c[4] == ".":
            continue
        alts = c[4].split(",")
        cands = {}
        for i, a in enumerate(alts):
            if len(a) >= 2 and (a[0] == "." or a[-1] == "."):
                cands[i] = dict(chrom=chrom, pos=pos, end=end, allele=a, alt=i, side=0 if a[0] == "." else 1,
                                support=-1, hap="", cigar="")
        if not cands:
            continue
        for it in info:
            if it.startswith("BNDHAP="):
                for j, item in enumerate(it[7:].split(",")):
                    if j not in cands:
                        continue
                    b = cands[j]
                    if "|" in item:
                        item, b["cigar"] = item.split("|", 1)
                    ins = b["allele"][1:-1]
                    b["hap"] = ins + item if b["side"] == 0 else rc(item + ins)
        keys = c[8].split(":") if len(c) > 8 else []
        for sample in c[9:]:
            vals = sample.split(":")
            if "AD" in keys and keys.index("AD") < len(vals):
                for k, v in enumerate(vals[keys.index("AD")].split(",")[1:]):
                    if k in cands and v.lstrip("-").isdigit():
                        cands[k]["support"] += int(v)
        for b in cands.values():
            if tandem(b["hap"]) or len(b["hap"]) < MIN_MATCH or b["support"] < MIN_SUPPORT:
                continue
            found.setdefault((chrom, pos, end, b["alt"]), b)
    def order(k):
        return (k[0].encode(), k[1], k[2], k[3])
    keys = sorted(found, key=order)
    for n, k in enumerate(keys):
        found[k]["rank"] = n
    return [found[k] for k in keys]


def tandem(hap):
    for k in range(1, min(6, len(hap) // 3) + 1):
        limit = min(len(hap), max(20, 3 * k))
        copies, at = 0, 0
        while at < limit:
            n = min(k, limit - at)
            if hap[at:at + n] != hap[:n]:
                break
            copies += 1
            at += k
        if copies >= 3 and copies * k >= 20:
            return True
    return False


def pairs(bnds):
    seed = min(MIN_MATCH, SEED_CAP)
    out = []
    for i, b1 in enumerate(bnds):
        h1, ins1 = b1["hap"], len(b1["allele"]) - 2
        len1 = len(h1)
        r1 = rc(h1)
        extra = seed - min(seed, ins1)
        seed_pos = ins1 - min(seed, ins1)
        for b2 in bnds[i:]:
            h2, ins2 = b2["hap"], len(b2["allele"]) - 2
            len2 = len(h2)
            lo = max(0, ins2 - MAX_INS)
            hi = min(ins2 + MAX_OVL, len2)
            frm, to = lo - min(lo, extra), min(hi - min(hi, extra) + seed, len2)
            for d in range(1, len1 + len2):
                k = d - seed - seed_pos  # where the seed lies in h2 on this diagonal
                if k < frm or k + seed > to:
                    continue
                y0, stop = max(0, d - len1), min(len2, d)
                # h2[y] pairs with the complement of h1[d - 1 - y], that is r1[len1 - d + y].
                if h2[y0:stop] != r1[len1 - d + y0:len1 - d + stop]:
                    continue
                overlap = min(d - y0, len2 - y0)
                if overlap < MIN_MATCH:
                    continue
                ext = d - ins1 - ins2
                s1 = cigar_shift(b1, ext) if ext > 0 else 0
                s2 = cigar_shift(b2, ext) if ext > 0 else 0
                if (b1["chrom"] == b2["chrom"] and b1["side"] != b2["side"] and s1 + s2 == 0
                        and b1["pos"] + s1 == b2["pos"] - 1 + 2 * b2["side"]):
                    continue
                if b1["pos"] + s1 < 0 or b2["pos"] + s2 < 0:
                    continue
                out.append(dict(overlap=overlap, ext=ext, s1=s1, s2=s2, b1=b1, b2=b2))

    def cmp(a, b):
        for x, y in ((-a["overlap"], -b["overlap"]), (a["b1"]["rank"], b["b1"]["rank"]),
                     (a["b2"]["rank"], b["b2"]["rank"])):
            if x != y:
                return -1 if x < y else 1
        return 0
    return sorted(out, key=functools.cmp_to_key(cmp))  # stable: ties keep the order of discovery


def dump_line(a):
    def one(b):
        return "%s:%d:%s\t%d" % (b["chrom"], b["pos"] + 1, "L" if b["side"] == 0 else "R", b["support"])
    return "%d\t%d\t%s\t%s" % (a["overlap"], a["ext"], one(a["b1"]), one(a["b2"]))


def mate_text(me, a):
    first = a["b1"] is me
    mate = a["b2"] if first else a["b1"]
    shift = a["s2"] if first else a["s1"]
    ins, n = a["ext"], len(me["allele"]) - 2
    if ins >= 0:
        seq = me["hap"][n:n + 1]
    elif n + ins >= 0:
        seq = me["hap"][n + ins:n + ins + 1 - ins]
    else:
        seq = rc(mate["hap"][len(mate["allele"]) - 2 + n + ins:]) + me["hap"][:n + 1]
    br = "[" if mate["side"] == 0 else "]"
    text = "%s%s:%d%s" % (br, mate["chrom"], mate["pos"] + shift + 1, br)
    return text + seq if me["side"] == 0 else rc(seq) + text


def main():
    if sys.argv[1] == "--pairs-only":
        for a in pairs(load(records(sys.argv[2]))):
            print(dump_line(a))
        return 0
    inp, outp, dump, planted = sys.argv[1:5]
    problems = []
    in_lines, out_lines = records(inp), records(outp)
    bnds = load(in_lines)
    adjs = pairs(bnds)
    with open(dump) as f:
        got_dump = [l.rstrip("\n") for l in f if l[:1].isdigit()]
    want_dump = [dump_line(a) for a in adjs]
    if got_dump != want_dump:
        problems.append("dump differs from the brute force: %d lines against %d" % (len(got_dump), len(want_dump)))
        for g, w in zip(got_dump, want_dump):
            if g != w:
                problems.append("  first difference:\n    ours  %s\n    brute %s" % (g, w))
                break
    chosen = {}
    for a in adjs:
        k1 = id(a["b1"])
        k2 = id(a["b2"])
        if k1 in chosen or k2 in chosen:
            continue
        chosen[k1] = a
        chosen[k2] = a
    by_key = {(b["chrom"], b["pos"], b["end"], b["alt"]): b for b in bnds}
    if len(in_lines) != len(out_lines):
        problems.append("%d input records, %d output records" % (len(in_lines), len(out_lines)))
    solved_at = {}
    for lin, lout in zip(in_lines, out_lines):
        ci, co = lin.split("\t"), lout.split("\t")
        alts = ci[4].split(",") if ci[4] != "." else []
        pos = int(ci[1]) - 1
        end = pos + len(ci[3])
        for it in ci[7].split(";"):
            if it.startswith("END="):
                end = int(it[4:])
        new_alts, ovl, low, high, any_solved = [], [], 0, 0, False
        for i, a in enumerate(alts):
            b = by_key.get((ci[0], pos, end, i))
            adj = chosen.get(id(b)) if b else None
            if adj is None:
                new_alts.append(a)
                ovl.append(0)
                continue
            any_solved = True
            new_alts.append(mate_text(b, adj))
            ovl.append(adj["overlap"])
            if adj["ext"] > 0:
                s = adj["s1"] if adj["b1"] is b else adj["s2"]
                low, high = min(low, s), max(high, s)
            solved_at[(ci[0], pos + 1)] = (adj, b)
        if not any_solved:
            if lin != lout:
                problems.append("unsolved record changed:\n  %s\n  %s" % (lin, lout))
            continue
        info = [it for it in ci[7].split(";") if it.split("=")[0] not in ("BNDOVL",) and
                not (it.startswith("CIPOS=") and (low or high))]
        if low or high:
            info.append("CIPOS=%d,%d" % (low, high))
        info.append("BNDOVL=" + ",".join(map(str, ovl)))
        want = ci[:4] + [",".join(new_alts)] + ci[5:7] + [";".join(info)] + ci[8:]
        if co != want:
            problems.append("solved record differs:\n  ours  %s\n  brute %s" % (lout, "\t".join(want)))
    # Planted pairs: both mated, each naming the other within the other's CIPOS.
    out_by_pos = {}
    for l in out_lines:
        c = l.split("\t")
        out_by_pos[(c[0], int(c[1]))] = c
    with open(planted) as f:
        plant = [l.split() for l in f if l.strip()]
    planted_pos = set()
    for c1, p1, c2, p2 in plant:
        planted_pos.update({(c1, int(p1)), (c2, int(p2))})
        for (ca, pa), (cb, pb) in (((c1, int(p1)), (c2, int(p2))), ((c2, int(p2)), (c1, int(p1)))):
            rec, mate = out_by_pos.get((ca, pa)), out_by_pos.get((cb, pb))
            if not rec or not mate or "[" not in rec[4] and "]" not in rec[4]:
                problems.append("planted breakend %s:%d not mated" % (ca, pa))
                continue
            br = rec[4].replace("]", "[").split("[")[1]
            mc, mp = br.rsplit(":", 1)
            lo = hi = 0
            for it in mate[7].split(";"):
                if it.startswith("CIPOS="):
                    lo, hi = map(int, it[6:].split(","))
            if mc != cb or not pb + lo <= int(mp) <= pb + hi:
                problems.append("planted breakend %s:%d names %s, its partner is %s:%d CIPOS %d,%d"
                                % (ca, pa, br, cb, pb, lo, hi))
    for key in solved_at:
        if key not in planted_pos:
            problems.append("a decoy or stray breakend was solved: %s:%d" % key)
    if not plant:
        problems.append("no planted pair in %s" % planted)
    if problems:
        print("\n".join(problems))
        return 1
    print("OK %d adjacencies, %d planted pairs" % (len(adjs), len(plant)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
