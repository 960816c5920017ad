/*
 * Combines soft-clip records of one contig into inversions, deletions and duplications by
 * comparing their bases. The loops propose combinations in list order; callInversion and
 * callDelDup check that the records are live and their sequences agree, mark them used and
 * remember the joined bases in ctx.called. A call then goes to the VCF writer or, when an end has
 * low mapping quality, to one of the context's lists; the two write functions at the end turn such
 * list entries into VCF records. Because a call uses up its records, the order of the loops
 * decides which combination gets them.
 */
#include "algo/sv/sv_syn_calls.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "algo/sv/sv_pairing.h"
#include "algo/sv/sv_vcf_text.h"

namespace {

// Whether t laid at shift against s agrees over their overlap.
bool agreesAt(const std::string& s, const std::string& t, long shift) {
    // compareAtShift takes an int, so a shift outside that range is refused before the cast could
    // change its value.
    if (shift > INT32_MAX || shift < INT32_MIN) return false;
    unsigned a = 0, b = 0;
    int len = 0;
    return !compareAtShift(s, t, (int)shift, a, b, len);
}

// s[from, to) with both ends clamped into the string (an empty piece when they cross).
std::string piece(const std::string& s, long from, long to = LONG_MAX) {
    from = std::clamp(from, 0L, (long)s.size());
    to = std::clamp(to, from, (long)s.size());
    return s.substr((size_t)from, (size_t)(to - from));
}

// a equals b over their common length.
bool equalOnCommonLength(const std::string& a, const std::string& b) {
    // If either string is empty the common length is 0 and the two count as equal.
    const size_t n = std::min(a.size(), b.size());
    return a.compare(0, n, b, 0, n) == 0;
}

}  // namespace

unsigned countGroupReads(const std::vector<PMUGroup>& groups, const PointMtMap& records,
                         std::initializer_list<const PointMtStruct*> list) {
    unsigned total = 0;
    std::set<int> seen;
    for (const PointMtStruct* r : list) {
        if (!r) continue;
        if (r->group < 0) {
            total += r->reads;
            continue;
        }
        // A group is counted once, however many of its records are listed, and then with the reads
        // of its whole membership: two listed records of a group whose members have 5, 3 and 2
        // reads add 10, not 20.
        if (!seen.insert(r->group).second) continue;
        for (const PointMtRef& m : groups[(size_t)r->group].members) {
            auto it = records.find(m.contig);
            if (it != records.end() && m.index < it->second.size()) total += it->second[m.index].reads;
        }
    }
    return total;
}

// Returns the offset in t that falls on position count of s, for the first shift that agrees.
// Shifts rise, so the largest offset is tried first: with count 40 and a t of 30 bases, k runs
// from 11 to 39 and the result from 29 down to 1. A t shorter than two bases leaves no shift to
// try and gives -1.
int suffixPrefixOverlap(const std::string& s, const std::string& t, int count) {
    for (long k = (long)count - (long)t.size() + 1; k <= (long)count - 1; ++k)
        if (agreesAt(s, t, k)) return (int)(count - k);
    return -1;
}

// A and C form the first junction, B and D the second; a to d are the breakpoint offsets in these
// reads. A and B are cut at their own offsets, while the cuts in C and D follow from the overlap.
// flag is true when A and B belong to the first end of the inversion, so both settings return the
// junctions in the same orientation.
bool joinInversionArms(const std::string& A, const std::string& B, const std::string& C, const std::string& D, int a,
                       int b, int c, int d, std::string& out1, std::string& out2, int& len1, int& len2, bool flag) {
    const int lenA = (int)A.size(), lenB = (int)B.size(), lenC = (int)C.size(), lenD = (int)D.size();
    // With one read absent there is nothing to overlap. The plain difference is then not negative,
    // which lets the remaining read pass the test below.
    const int i1 = !A.empty() && !C.empty() ? suffixPrefixOverlap(reverseComplement(A), C, lenA - a) : lenA - a;
    const int i2 = !B.empty() && !D.empty() ? suffixPrefixOverlap(reverseComplement(B), D, lenB - b) : lenB - b;
    if (i1 < 0 || i2 < 0) return false;
    // A lone read is the junction by itself. When it is reverse-complemented its breakpoint offset
    // is counted from the other end: offset 60 of 100 becomes 40.
    if (A.empty()) {
        out1 = flag ? reverseComplement(C) : C;
        len1 = flag ? lenC - c : c;
    } else if (C.empty()) {
        out1 = flag ? A : reverseComplement(A);
        len1 = flag ? a : lenA - a;
    } else if (flag) {
        // With a = 60 and i1 = 25, out1 is 60 bases of A followed by 25 reverse-complemented bases
        // of C, and len1 is 60.
        out1 = piece(A, 0, a) + reverseComplement(piece(C, 0, i1));
        len1 = a;
    } else {
        out1 = piece(C, 0, i1) + reverseComplement(piece(A, 0, a));
        len1 = i1;
    }
    if (B.empty()) {
        out2 = flag ? D : reverseComplement(D);
        len2 = flag ? d : lenD - d;
    } else if (D.empty()) {
        out2 = flag ? reverseComplement(B) : B;
        len2 = flag ? lenB - b : b;
    } else if (flag) {
        out2 = reverseComplement(piece(B, b)) + piece(D, i2);
        len2 = lenB - b;
    } else {
        out2 = reverseComplement(piece(D, i2)) + piece(B, b);
        len2 = lenD - i2;
    }
    return true;
}

namespace {

// One breakpoint of an inversion: its left- and right-clip records (either may be absent).
struct InversionEnd {
    PointMtStruct* L = nullptr;
    PointMtStruct* R = nullptr;
    // R.pos - L.pos with both records, else -1.
    long gap() const { return L && R ? (long)R->pos - (long)L->pos : -1; }
};

// Without single, list[i + 1] must exist and be of the opposite side, because the second record
// takes the remaining slot without its side being looked at. The pointers refer into the list,
// which must not grow while they are in use.
InversionEnd arrangeEnd(std::vector<PointMtStruct>& list, size_t i, bool single) {
    InversionEnd e;
    PointMtStruct* first = &list[i];
    PointMtStruct* second = single ? nullptr : &list[i + 1];
    if (first->side == 'L') {
        e.L = first;
        e.R = second;
    } else {
        e.L = second;
        e.R = first;
    }
    return e;
}

std::string anchorOf(const PointMtStruct* r) { return r ? anchorSeq(*r) : std::string(); }
std::string clipOf(const PointMtStruct* r) { return r ? clipSeq(*r) : std::string(); }
double mapqOf(const PointMtStruct* r) { return r ? meanMapq(*r) : 0.0; }

// The junction sequences of an inversion whose two pairs lie close (gaps 0 .. 10).
bool closePairJunctions(const InversionEnd& e1, const InversionEnd& e2, long gap1, long gap2, std::string& out1,
                        std::string& out2, int& len1, int& len2) {
    const std::string aR1 = anchorSeq(*e1.R), aR2 = anchorSeq(*e2.R), aL1 = anchorSeq(*e1.L),
                      aL2 = anchorSeq(*e2.L);
    const std::string cL1 = clipSeq(*e1.L), cR1 = clipSeq(*e1.R), cL2 = clipSeq(*e2.L), cR2 = clipSeq(*e2.R);
    // The right-clip record's anchored bases reach gap bases past the left-clip record's position,
    // so they are cut back to meet it: 80 anchored bases and a gap of 3 leave 77.
    const long off1 = (long)e1.R->refLen - gap1, off2 = (long)e2.R->refLen - gap2;
    // The four tests check each clip, reverse-complemented, against the anchored bases of the
    // other end. A right clip has to finish at the cut: with off2 = 77 and a clip of 20 bases it
    // is laid at 57.
    if (!equalOnCommonLength(reverseComplement(cL1), piece(aL2, gap2))) return false;
    if (!agreesAt(aR2, reverseComplement(cR1), off2 - (long)cR1.size())) return false;
    if (!equalOnCommonLength(reverseComplement(cL2), piece(aL1, gap1))) return false;
    if (!agreesAt(aR1, reverseComplement(cR2), off1 - (long)cR2.size())) return false;
    out1 = piece(aR1, 0, off1) + reverseComplement(piece(aR2, 0, off2));
    len1 = (int)off1;
    out2 = reverseComplement(piece(aL1, gap1)) + piece(aL2, gap2);
    len2 = (int)aL1.size() - (int)gap1;
    return true;
}

// The junction sequences of an inversion from the whole reads of its breakpoints.
bool armJunctions(const InversionEnd& e1, const InversionEnd& e2, long gap1, std::string& out1, std::string& out2,
                  int& len1, int& len2) {
    const std::string aR1 = anchorOf(e1.R), cR1 = clipOf(e1.R), aL1 = anchorOf(e1.L), cL1 = clipOf(e1.L);
    const std::string aR2 = anchorOf(e2.R), cR2 = clipOf(e2.R), aL2 = anchorOf(e2.L), cL2 = clipOf(e2.L);
    const std::string R1r = aR1 + cR1, L1r = cL1 + aL1, R2r = aR2 + cR2, L2r = cL2 + aL2;
    // The end with the close gap is passed first, since its own breakpoints set the cuts. A first
    // end with a wide gap or a single record therefore goes second, with flag false.
    if ((unsigned long)gap1 <= 10)
        return joinInversionArms(R1r, L1r, R2r, L2r, (int)aR1.size(), (int)cL1.size(), (int)aR2.size(),
                                 (int)cL2.size(), out1, out2, len1, len2, true);
    return joinInversionArms(R2r, L2r, R1r, L1r, (int)aR2.size(), (int)cL2.size(), (int)aR1.size(), (int)cL1.size(),
                             out1, out2, len1, len2, false);
}

bool allLive(std::initializer_list<const PointMtStruct*> records, const std::vector<PMUGroup>& groups) {
    for (const PointMtStruct* r : records)
        if (r && !isLive(*r, groups)) return false;
    return true;
}

}  // namespace

// A false return leaves the records live and the context unchanged, since the refusals come before
// the first push to ctx.called. True means the records are used, even if the size limits keep the
// call out of the VCF.
bool callInversion(std::vector<PointMtStruct>& list, size_t i, size_t j, const std::string& contig,
                   SynCallContext& ctx, bool singleFirst, bool singleSecond, int gap) {
    auto& groups = *ctx.groups;
    const InversionEnd e1 = arrangeEnd(list, i, singleFirst), e2 = arrangeEnd(list, j, singleSecond);
    // Each record ends up in at most one call: a record the loops did not test (a single second
    // end) may already be used.
    if (!allLive({e1.L, e1.R, e2.L, e2.R}, groups)) return false;
    const long gap1 = e1.gap(), gap2 = e2.gap();
    if (gap1 < -gap || gap1 > gap || gap2 < -gap || gap2 > gap) return false;

    std::string out1, out2;
    int len1 = 0, len2 = 0;
    // The unsigned cast turns a negative gap, including the -1 of a single record, into a huge
    // value. This branch thus has four records, which closePairJunctions needs because it
    // dereferences them without a test.
    if ((unsigned long)gap1 <= 10 && (unsigned long)gap2 <= 10) {
        if (!closePairJunctions(e1, e2, gap1, gap2, out1, out2, len1, len2)) return false;
    } else {
        // armJunctions treats the second end as the close one whenever the first is not, so two
        // full pairs with wide gaps are turned away here.
        if (!singleFirst && !singleSecond && (unsigned long)gap1 > 10 && (unsigned long)gap2 > 10) return false;
        if (!armJunctions(e1, e2, gap1, out1, out2, len1, len2)) return false;
    }
    ctx.called.push_back({out1, len1});
    ctx.called.push_back({out2, len2});

    const uint32_t pos1 = e1.L ? e1.L->pos : e1.R->pos;
    const uint32_t pos2 = (e2.L ? e2.L->end : e2.R->end) - 1;
    SVCallRecord c;
    c.mapq1 = mapqOf(e1.L);
    c.mapq2 = mapqOf(e1.R);
    c.mapq3 = mapqOf(e2.L);
    c.mapq4 = mapqOf(e2.R);
    // An absent record has quality 0, so a single-record end is judged by the record it has. With
    // two records, one of quality 5 or more keeps the end from being low.
    const bool low1 = c.mapq1 < 5 && c.mapq2 < 5, low2 = c.mapq3 < 5 && c.mapq4 < 5;
    for (PointMtStruct* r : {e1.L, e1.R, e2.L, e2.R})
        if (r) markUsed(*r, groups);
    c.reads = (int)countGroupReads(groups, *ctx.records, {e1.L, e1.R, e2.L, e2.R});
    if (ctx.pileups) {
        // The positions are unsigned, so the window's start is held at 0 near the contig's
        // beginning: position 30 gives 0 to 80.
        c.coverageA = ctx.pileups->coverage(pos1 > 50 ? pos1 - 50 : 0, pos1 + 50, contig);
        c.coverageB = ctx.pileups->coverage(pos2 > 50 ? pos2 - 50 : 0, pos2 + 50, contig);
    }
    const float ratio1 = coverageRatio(c.coverageA), ratio2 = coverageRatio(c.coverageB);
    if (e1.L) {
        const std::string a = anchorSeq(*e1.L);
        c.ref = a.empty() ? 'N' : a[0];
    } else {
        // The left clip of the other end is the reverse complement of the bases right of this
        // breakpoint, so its last base, complemented, stands in for the first anchored one.
        const std::string cl = clipOf(e2.L);
        c.ref = cl.empty() ? 'N' : complementBase(cl.back());
    }

    if (low1 || low2) {
        c.contig = contig;
        c.posA = pos1;
        c.posB = pos2;
        // These put the reference arrangement back together. The first len1 bases of out1 and the
        // turned first len2 bases of out2 are the two flanks of the first breakpoint; the
        // remaining pieces flank the second, whose offset is |out1| - len1, for example 85 - 60 =
        // 25.
        const std::string firstSeq = piece(out1, 0, len1) + reverseComplement(piece(out2, 0, len2));
        const std::string secondSeq = reverseComplement(piece(out1, len1)) + piece(out2, len2);
        // Within this block a second end that is not low means the first one is, so the first
        // end's sequence goes to the list.
        if (!low2) {
            c.seqA = firstSeq;
            c.offsetA = len1;
            c.ratioA = ratio1;
            c.orient = -1;
            ctx.lists.IS.push_back(std::move(c));
        } else if (low1) {
            c.seqA = firstSeq;
            c.seqB = secondSeq;
            c.offsetA = len1;
            c.offsetB = (int)out1.size() - len1;
            c.ratioA = ratio1;
            c.ratioB = ratio2;
            c.orient = 0;
            ctx.lists.ID.push_back(std::move(c));
        } else {
            c.seqA = secondSeq;
            c.offsetA = (int)out1.size() - len1;
            c.ratioA = ratio2;
            c.orient = 1;
            // In an IS entry posA belongs to the low-quality end, so the positions are swapped
            // when that is the second one.
            c.posA = pos2;
            c.posB = pos1;
            ctx.lists.IS.push_back(std::move(c));
        }
    } else {
        // Both ends are included in the size: 1000 to 1999 is 1000 bases.
        const long size = std::labs((long)pos2 - (long)pos1 + 1);
        if (ctx.minSVSize <= size && size <= ctx.maxSVSize)
            ctx.writer->writeImprecise(contig, pos1, pos2, "INV", c.ref, ctx.callCounter);
    }
    return true;
}

// R gives the bases before the junction and L those after it. As with inversions, false leaves
// both records live, and true uses them up even if the size limits prevent a record from being
// written.
bool callDelDup(PointMtStruct& R, PointMtStruct& L, const std::string& contig, SynCallContext& ctx, bool realign) {
    auto& groups = *ctx.groups;
    if (R.side != 'R' || L.side != 'L' || !isLive(R, groups) || !isLive(L, groups)) return false;
    const std::string aR = anchorSeq(R), cR = clipSeq(R), aL = anchorSeq(L), cL = clipSeq(L);
    const std::string Rr = aR + cR, Lr = cL + aL;
    int n = 0;
    // At n = 0 the two breakpoints coincide; each step down moves the left-clip read one base
    // back, allowing an overlap of up to 10 bases. With 80 anchored bases in R and 20 clipped in
    // L, the shifts tried run from 60 to 50.
    for (;; --n) {
        if (n < -10) return false;
        if (agreesAt(Rr, Lr, (long)R.refLen - (long)L.clipLen + n)) break;
    }
    markUsed(R, groups);
    markUsed(L, groups);
    ctx.called.push_back({aR + aL, (int)R.refLen});
    const char ref = aL.empty() ? 'N' : aL[0];
    const double mapqR = meanMapq(R), mapqL = meanMapq(L);
    if (realign && (mapqR < 5 || mapqL < 5)) {
        SVCallRecord c;
        c.contig = contig;
        c.reads = (int)countGroupReads(groups, *ctx.records, {&R});
        // Here offsetA carries the overlap n, not an offset into seqA as it does for inversions;
        // writeDelDupCalls needs it to work out the end.
        c.offsetA = n;
        c.mapq1 = mapqR;
        c.mapq3 = mapqL;
        c.ref = ref;
        // seqA holds the anchored bases of the low-quality record, while posA is the position of
        // the other one. An orient of 1 means that posA is R's position, -1 that it is L's.
        if (mapqR >= 5) {
            c.seqA = aL;
            c.orient = 1;
            c.posA = R.pos;
            c.posB = L.pos;
            ctx.lists.DS.push_back(std::move(c));
        } else if (mapqL >= 5) {
            c.seqA = aR;
            c.orient = -1;
            c.posA = L.pos;
            c.posB = R.pos;
            ctx.lists.DS.push_back(std::move(c));
        } else {
            c.seqA = aR;
            c.seqB = aL;
            c.orient = 1;
            c.posA = R.pos;
            c.posB = L.pos;
            ctx.lists.DD.push_back(std::move(c));
        }
        return true;
    }
    // The overlap moves the far end: L.pos 2000 with n = -3 gives H = 2004, so with R.pos 1000 the
    // size is 1004 and the DEL is written from 1000 to 2003.
    const long H = (long)L.pos + 1 - n;
    const long size = std::labs(H - (long)R.pos);
    if (ctx.minSVSize <= size && size <= ctx.maxSVSize)
        ctx.writer->writeImprecise(contig, (uint32_t)std::min<long>(R.pos, H), (uint32_t)(std::max<long>(R.pos, H) - 1),
                                   R.pos < L.pos ? "DEL" : "DUP", ref, ctx.callCounter);
    return true;
}

namespace {

void inversionLoops(std::vector<PointMtStruct>& list, const std::string& contig, SynCallContext& ctx, int gaptolinit) {
    auto& groups = *ctx.groups;
    const size_t n = list.size();
    if (n > 3) {
        for (size_t i = 0; i + 3 < n; ++i) {
            if (!isNearPair(list, i, groups, (uint32_t)gaptolinit)) continue;
            // Starting at i + 2 keeps the two pairs from sharing a record. After a call the
            // records of pair i are used, so the search moves on to the next i.
            for (size_t j = i + 2; j + 1 < n; ++j)
                if (isNearPair(list, j, groups, (uint32_t)gaptolinit) &&
                    callInversion(list, i, j, contig, ctx, false, false, gaptolinit))
                    break;
        }
    }
    if (n > 2) {
        // A single record is tried with the pairs after it, then a pair with the single records
        // after it. Both passes follow the pair-with-pair pass, so they work on what it left live,
        // and they limit the gap to 10.
        for (size_t m = 1; m + 1 < n; ++m) {
            if (!isLive(list[m - 1], groups)) continue;
            for (size_t j = m; j + 1 < n; ++j)
                if (isAdjacentPair(list, j, groups) && callInversion(list, m - 1, j, contig, ctx, true, false, 10))
                    break;
        }
        for (size_t i = 0; i + 2 < n; ++i) {
            if (!isAdjacentPair(list, i, groups)) continue;
            for (size_t j = i + 2; j < n; ++j)
                if (callInversion(list, i, j, contig, ctx, false, true, 10)) break;
        }
    }
}

void delDupLoops(std::vector<PointMtStruct>& list, const std::string& contig, SynCallContext& ctx) {
    auto& groups = *ctx.groups;
    const size_t n = list.size();
    // Each live record is first tried as R with the records after it, nearest in the list first;
    // callDelDup refuses wrong sides.
    for (size_t i = 0; i + 1 < n; ++i) {
        if (!isLive(list[i], groups)) continue;
        for (size_t j = i + 1; j < n; ++j)
            if (callDelDup(list[i], list[j], contig, ctx, true)) break;
    }
    for (size_t k = 1; k < n; ++k) {
        if (!isLive(list[k], groups)) continue;
        // The second pass tries the record as R with those before it, again from the nearest
        // outwards. The test decrements j after comparing it, so index 0 is visited and the
        // unsigned counter ends the loop correctly.
        for (size_t j = k; j-- > 0;)
            if (callDelDup(list[k], list[j], contig, ctx, true)) break;
    }
}

}  // namespace

// Inversions are finished on every contig before deletions and duplications start, so a record
// that fits both goes to the inversion.
void runSyntheticCalls(SynCallContext& ctx, bool inversions, bool delDups, int gaptolinit) {
    if (inversions)
        for (auto& [contig, list] : *ctx.records) inversionLoops(list, contig, ctx, gaptolinit);
    if (delDups)
        for (auto& [contig, list] : *ctx.records) delDupLoops(list, contig, ctx);
}

void writeInversionCalls(const std::vector<SVCallRecord>& list, SvVcfWriter& writer, const char* type,
                         uint32_t& counter, int minSVSize, int maxSVSize) {
    for (const SVCallRecord& c : list) {
        // posA may be the larger position, because IS entries for the second end are stored
        // swapped.
        const uint32_t lo = std::min(c.posA, c.posB), hi = std::max(c.posA, c.posB);
        const long size = (long)hi - (long)lo + 1;
        if (minSVSize <= size && size <= maxSVSize) writer.writeImprecise(c.contig, lo, hi, type, c.ref, counter);
    }
}

void writeDelDupCalls(const std::vector<SVCallRecord>& list, SvVcfWriter& writer, uint32_t& counter, int minSVSize,
                      int maxSVSize) {
    for (const SVCallRecord& r : list) {
        long c = r.posA, d = r.posB;
        // After the swap c is the left-clip record's position and d the right-clip record's,
        // whichever of them posA held. From there on, e equals the H of callDelDup, so listed and
        // directly written calls get the same coordinates.
        if (r.orient == 1) std::swap(c, d);
        const long e = c - r.offsetA + 1;
        const long size = std::labs(e - d);
        if (minSVSize <= size && size <= maxSVSize)
            writer.writeImprecise(r.contig, (uint32_t)std::min(d, e), (uint32_t)(std::max(d, e) - 1),
                                  d < c ? "DEL" : "DUP", r.ref, counter);
    }
}
