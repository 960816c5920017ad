/*
 * Flags reference positions that reads or known events point to, then sweeps them from left to
 * right and folds neighbours into realignment targets. LocusMarks holds one mark per position and
 * must be reset to a range before it is filled. Known events assign farestPos while reads only
 * raise it, so an event marked after a read can lower the reach that the read had set. addTargets
 * builds a one-position target from each usable mark and lets merge join it to the last pending
 * one while that one's farestPos lies beyond the position.
 */
#include "algo/realign/realign_target.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "readdata/bam/bam_flags.h"
#include "readdata/reads/read.h"

// Without TARGET_INDEL the span stays at -1, so a target opened by a lone point is not realignable
// until a merge gives it a span.
RealignTarget::RealignTarget(const char* contig_, int start_, int stop_, int farestPos_, int type_)
    : contig(contig_), start(start_), stop(stop_), farestPos(farestPos_), type(type_) {
    if (type & TARGET_INDEL) {
        indelStart = start;
        indelStop = stop;
    }
    if (type & TARGET_POINT) points.push_back(start);
}

// Expects targets in position order, since distances are measured from the last point. A point too
// far from the previous one is only listed and changes neither span nor farestPos.
void RealignTarget::merge(const RealignTarget& later) {
    if (later.type & TARGET_INDEL) {
        if (indelStart == -1) indelStart = later.indelStart;
        indelStop = later.indelStop;
        farestPos = later.farestPos;
    }
    if (later.type & TARGET_POINT) {
        const int p = later.start;
        // Two points close together open (or widen) a span: a cluster of substitutions is often a
        // misaligned indel.
        if (!points.empty() && p - points.back() <= 9) {
            // Points at 100 and 109 open the span 100 to 109; a point at 110 instead would not.
            const int last = points.back();
            farestPos = later.farestPos;
            indelStop = std::max(indelStop, p);
            // Keeps a span start that lies before the previous point, else moves it there: a point
            // at 100, an indel at 104 and a point at 106 give the span 100 to 106.
            indelStart = (indelStart != -1 && indelStart < last) ? indelStart : last;
        }
        points.push_back(p);
    }
}

// Symbolic and breakend alleles are sorted out before the lengths are compared; otherwise text
// such as <DEL> would count as an indel because of its length.
int classifyEventAllele(const char* allele, int len, int refLen) {
    if (len > 2 && allele[0] == '<' && allele[len - 1] == '>') return EVENT_OTHER;
    if (len == 1 && (unsigned char)allele[0] < 32) return EVENT_OTHER;
    if (len > 0 && (allele[0] == '.' || allele[len - 1] == '.' || std::memchr(allele, '[', (size_t)len) ||
                    std::memchr(allele, ']', (size_t)len)))
        return EVENT_OTHER;
    if (len != refLen) return EVENT_INDEL;
    return refLen == 1 ? EVENT_SNP : EVENT_MNP;
}

// An empty list gives 0. For REF A, the ALTs G and T are both SNP, while G and AT give
// EVENT_MIXED. An EVENT_OTHER allele beside one of another class also gives EVENT_MIXED.
int classifyEventAlleles(const char* ref, int refLen, const std::vector<std::string>& alts) {
    (void)ref;
    int c = 0;
    for (const std::string& a : alts) {
        const int k = classifyEventAllele(a.c_str(), (int)a.size(), refLen);
        if (c == 0) c = k;
        else if (c != k) return EVENT_MIXED;
    }
    return c;
}

void LocusMarks::reset(Locus from, Locus to) {
    first = from;
    // A range that ends at or before its start holds no marks, and the unsigned subtraction cannot
    // wrap.
    marks.assign(to > from ? to - from : 0, LocusMark());
}

// An event may begin before the range or run past it; only positions inside are marked.
void LocusMarks::markKnownEvent(Locus pos, const char* ref, const char* alt, const char* id) {
    const int refLen = (int)std::strlen(ref);
    const int altLen = (int)std::strlen(alt);
    if (refLen == 1 && altLen == 1) {
        if (!contains(pos)) return;
        LocusMark& m = at(pos);
        m.flags |= LOCUS_POINT;
        // A point alone gets no reach from the event. It becomes a target only if farestPos is set
        // by something else, such as a read over it.
        if (m.flags & LOCUS_INDEL) m.farestPos = (int)pos + 1;
        if (trace.covers(pos)) std::fprintf(trace.out, "locus:%d set point event by event %s\n", (int)pos + 1, id);
        return;
    }
    std::vector<std::string> alts;
    // Splits the ALT text at its commas, so that the alleles can be classed one by one.
    for (const char* p = alt;;) {
        const char* comma = std::strchr(p, ',');
        alts.emplace_back(p, comma ? (size_t)(comma - p) : std::strlen(p));
        if (!comma) break;
        p = comma + 1;
    }
    const int c = classifyEventAlleles(ref, refLen, alts);
    if (c == EVENT_OTHER) return;
    // A single insertion after a one-base REF, such as A to ATG, marks that base. With several
    // ALTs the event goes to the loop below, which does not set LOCUS_INSERTION.
    if (c == EVENT_INDEL && refLen == 1 && alts.size() == 1 && pos >= from()) {
        if (!contains(pos)) return;
        LocusMark& m = at(pos);
        m.flags |= LOCUS_INDEL | LOCUS_INSERTION;
        m.farestPos = (int)pos + 1;
        if (trace.covers(pos))
            std::fprintf(trace.out, "locus:%d set insert by event %s farestPos=%d\n", (int)pos + 1, id, m.farestPos);
        return;
    }
    // Each REF base is marked, the leading one included: ATG to A at position 10 flags 10, 11 and
    // 12, all with farestPos 13.
    for (int k = 0; k < refLen; ++k) {
        const int64_t l = (int64_t)pos + k;
        if (!contains(l)) continue;
        LocusMark& m = at((Locus)l);
        const bool traced = trace.covers(l);
        if (c == EVENT_SNP || c == EVENT_MIXED) {
            m.flags |= LOCUS_POINT;
            if (c == EVENT_SNP && (m.flags & LOCUS_INDEL)) m.farestPos = (int)l + 1;
            if (traced) std::fprintf(trace.out, "locus:%d set point event by event %s\n", (int)l + 1, id);
        }
        if (c == EVENT_INDEL || c == EVENT_MIXED) {
            m.flags |= LOCUS_INDEL;
            m.farestPos = (int)pos + refLen;
            if (traced)
                std::fprintf(trace.out, "locus:%d set indel by event %s farestPos=%d\n", (int)l + 1, id, m.farestPos);
        }
        // A multi-base substitution sets no flag; it only changes the reach of positions already
        // flagged as indels.
        if (c == EVENT_MNP && (m.flags & LOCUS_INDEL)) {
            m.farestPos = (int)pos + refLen;
            if (traced) std::fprintf(trace.out, "locus:%d set by event %s farestPos=%d\n", (int)l + 1, id, m.farestPos);
        }
    }
}

// Gaps in the read set flags, while its SNP blocks only raise farestPos, so a read without gaps
// opens no target by itself.
void LocusMarks::markRead(const Read& r) {
    const Locus from_ = from(), to_ = to();
    Locus scanStart = std::max(from_, r.start), scanEnd = std::min(to_, r.end);
    // Bases past the other end of a short fragment are adapter, not evidence.
    if (r.isize <= 100 && r.isize != 0 && (r.flag & (BAM_FPAIRED | BAM_FUNMAP | BAM_FMUNMAP)) == BAM_FPAIRED &&
        !(r.flag & BAM_FREVERSE) != !(r.flag & BAM_FMREVERSE)) {
        // A reverse read is scanned from its mate's start, a forward one up to its start plus the
        // fragment length: start 1000 and isize 80 stop the scan at 1080.
        if ((r.flag & BAM_FREVERSE) && r.end > r.mpos + 1) scanStart = std::max(scanStart, r.mpos);
        if (!(r.flag & BAM_FREVERSE) && (int64_t)r.start <= (int64_t)r.mpos + r.isize)
            scanEnd = std::min<int64_t>(scanEnd, (int64_t)r.start + std::abs(r.isize));
    }
    if (scanEnd <= scanStart) return;
    // The whole read's end, not the clipped scanEnd, because a target has to wait for the complete
    // read.
    const int readEnd = (int)r.end;
    Read::AlignIter it;
    r.initAlignIter(it, scanStart, scanEnd, Read::SNP | Read::INS | Read::DEL);
    const char* name = r.name ? r.name : "*";
    while (r.nextAlignBlock(it)) {
        const Locus bs = it.refBlockStart, be = it.refPos;
        if (!(bs < to_ && be > from_)) continue;
        if (it.type == Read::DEL) {
            for (Locus l = std::max(bs, from_); l < std::min(be, to_); ++l) {
                at(l).flags |= LOCUS_INDEL;
                raise(l, readEnd);
                if (trace.covers(l))
                    std::fprintf(trace.out, "locus:%d set del by read %s farestPos=%d\n", (int)l + 1, name,
                                 at(l).farestPos);
            }
        } else if (it.type == Read::SNP) {
            for (Locus l = std::max(bs, from_); l < std::min(be, to_); ++l)
                if (raise(l, readEnd) && trace.covers(l))
                    std::fprintf(trace.out, "locus:%d update farestPos by read %s farestPos=%d\n", (int)l + 1, name,
                                 at(l).farestPos);
        }
        // The insertion is seen from the block before it and marked on that block's last base: a
        // block covering 100 to 109 marks 109.
        if (it.nextType == Read::INS && be <= to_ && be - 1 >= from_ && it.type != Read::INS) {
            at(be - 1).flags |= LOCUS_INDEL | LOCUS_INSERTION;
            raise(be - 1, readEnd);
            if (trace.covers(be - 1))
                std::fprintf(trace.out, "locus:%d set insertion by read %s farestPos=%d\n", (int)be, name,
                             at(be - 1).farestPos);
        }
    }
}

// pending may already hold targets from an earlier call, and the last of them can still absorb new
// ones. The interval cursor only moves forward, so the intervals must be in position order.
void addTargets(const LocusMarks& marks, const char* contig, TargetIntervals* intervals,
                std::vector<RealignTarget>& pending, const DiscoveryTrace* trace) {
    for (Locus l = marks.from(); l < marks.to(); ++l) {
        if (intervals) {
            if (!intervals->list) return;
            const std::vector<Interval>& v = *intervals->list;
            while (intervals->index < v.size() && v[intervals->index].end <= l) ++intervals->index;
            if (intervals->index >= v.size()) return;
            if (l < v[intervals->index].start) continue;
        }
        const LocusMark& m = marks.at(l);
        // A flagged position with no reach is skipped, as nothing tells how far its reads extend.
        if (!(m.flags & (LOCUS_INDEL | LOCUS_POINT)) || m.farestPos == -1) continue;
        const int type = ((m.flags & LOCUS_INDEL) ? TARGET_INDEL : 0) | ((m.flags & LOCUS_POINT) ? TARGET_POINT : 0);
        // Inserted bases lie between l and l + 1, so the span takes in both neighbours.
        const int stop = (m.flags & LOCUS_INSERTION) ? (int)l + 1 : (int)l;
        RealignTarget t(contig, (int)l, stop, m.farestPos, type);
        if (trace && trace->covers(l)) {
            auto tf = [&](int flag) { return (m.flags & flag) ? 't' : 'f'; };
            std::fprintf(trace->out, "locus:%s:%d-%d indel:%c point:%c insertion:%c farestPos:%d\n", contig,
                         t.start + 1, t.stop + 1, tf(LOCUS_INDEL), tf(LOCUS_POINT), tf(LOCUS_INSERTION), t.farestPos);
            // An unset span stays -1 rather than turning into position 0.
            std::fprintf(trace->out, "Event: start=%d stop=%d farestPos:%d\n",
                         t.indelStart == -1 ? -1 : t.indelStart + 1, t.indelStop == -1 ? -1 : t.indelStop + 1,
                         t.farestPos);
        }
        // farestPos is an exclusive end: with 120, position 119 still joins the pending target and
        // 120 starts a new one.
        if (!pending.empty() && pending.back().farestPos > 0 && (Locus)pending.back().farestPos > l)
            pending.back().merge(t);
        else
            pending.push_back(std::move(t));
    }
}
