/*
 * Turns candidate sequences into haplotypes with a location and a cigar on the reference.
 * computeCigarIterative works greedily: each pass aligns the open candidates to the haplotype
 * built last, takes the best one, completes its ends from its anchor, maps it to the reference
 * with composeCigar, normalizes it and makes it the next anchor. computeCigar aligns dangling
 * candidates to the reference only; it adds some directly and queues the rest with the complete
 * paths for one batch alignment at the end. Both find duplicates by sequence alone.
 */
#include "algo/assembler/haplotype_cigar.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "algo/assembler/debug_files.h"
#include "algo/smithwaterman/sw_pairwise_alignment.h"
#include "base/logger.h"

using SMITHWATERMAN::SWParameters;
using SMITHWATERMAN::SWPairwiseAlignment;
using SMITHWATERMAN::SWResult;

// ---- normalizeHapCigar ----

void normalizeHapCigar(const Haplotype& ref, Haplotype& hap) {
    // Rebuilds the cigar from the letters. A block opens at the first mismatch, indel or clip and
    // closes at the next equal pair of bases, so neighbouring differences become one. With equal
    // bases around it, 2M1I1D3M turns into 6M, as the block spans one base on each side.
    int refPos = hap.loc.start - ref.loc.start;
    int hapPos = 0;
    int32_t newStart = hap.loc.start;
    int refOpen = -1, hapOpen = -1;
    Cigar out;
    // A position equal to the length is allowed, being the end. For matches the check runs before
    // the loop reads any base.
    auto check = [&](int r, int h) {
        if (r < 0 || r > ref.len || h < 0 || h > hap.len)
            throw std::logic_error("normalizeHapCigar: cigar " + cigarText(hap.cigar) +
                                   " runs outside the haplotype or the reference");
    };
    auto close = [&]() {
        const int r = refPos - refOpen, h = hapPos - hapOpen;
        // A block that began at the first haplotype base has no match to its left, so it becomes a
        // clip and the start moves past it: two leading mismatches at 100 give 2S and start 102. A
        // leading deletion adds no element and only moves the start.
        if (hapOpen == 0) {
            appendCigar(out, OP_S, hapPos);
            newStart = ref.loc.start + refPos;
        } else if (r == h) {
            appendCigar(out, OP_M, r);
        } else if (h < r) {
            // The shorter side is taken as matched and the rest as the indel, so 3 reference bases
            // against 1 haplotype base give 1M2D.
            appendCigar(out, OP_M, h);
            appendCigar(out, OP_D, r - h);
        } else {
            appendCigar(out, OP_M, r);
            appendCigar(out, OP_I, h - r);
        }
        refOpen = hapOpen = -1;
    };
    auto open = [&]() {
        if (refOpen < 0) {
            refOpen = refPos;
            hapOpen = hapPos;
        }
    };
    for (uint32_t e : hap.cigar) {
        const uint32_t op = cigarOp(e);
        const int n = cigarLen(e);
        switch (op) {
        case OP_M:
        case OP_EQ:
        case OP_X: {
            check(refPos + n, hapPos + n);
            int count = 0;
            for (int j = 0; j < n; ++j, ++refPos, ++hapPos) {
                if (ref.bases[refPos] == hap.bases[hapPos]) {
                    if (refOpen >= 0) {
                        close();
                        // The equal base that closed the block is the first of the new run.
                        count = 1;
                    } else {
                        ++count;
                    }
                } else if (refOpen < 0) {
                    appendCigar(out, OP_M, count);
                    count = 0;
                    open();
                }
            }
            if (count > 0) {
                if (refOpen >= 0) throw std::logic_error("normalizeHapCigar: ref_diff_off == -1");
                appendCigar(out, OP_M, count);
            }
            break;
        }
        case OP_I:
        case OP_S:
            open();
            // A clip is handled like an insertion, so it grows over mismatches next to it: 2S, a
            // mismatch and then an equal base give 3S.
            hapPos += n;
            check(refPos, hapPos);
            break;
        case OP_D:
            open();
            refPos += n;
            check(refPos, hapPos);
            break;
        default: {
            char msg[64];
            snprintf(msg, sizeof msg, "invalid orgCigar op %d in haplotype", static_cast<int>(op));
            throw std::logic_error(msg);
        }
        }
    }
    // A block still open at the end has no match to its right and becomes a clip. A trailing
    // deletion has no haplotype bases, so it vanishes and loc.end shrinks with it.
    if (refOpen >= 0) appendCigar(out, OP_S, hapPos - hapOpen);
    // hap is written only from here on, so a throw above leaves it unchanged.
    hap.cigar = std::move(out);
    hap.loc.start = newStart;
    hap.loc.end = newStart + getReferenceLength(hap.cigar);
}

// ---- shared pieces ----

namespace {

const SWParameters kDanglingParams{1, -4, -6, -1};

int refSpan(const Cigar& c) { return getReferenceLength(c); }
// For a cigar that is a single S, this and trailingClip both return its whole length; callers that
// subtract both must count it once.
int leadingClip(const Cigar& c) { return !c.empty() && cigarOp(c.front()) == OP_S ? cigarLen(c.front()) : 0; }
int trailingClip(const Cigar& c) { return !c.empty() && cigarOp(c.back()) == OP_S ? cigarLen(c.back()) : 0; }
void appendAll(Cigar& to, const Cigar& from) {
    for (uint32_t e : from) appendCigar(to, cigarOp(e), cigarLen(e));
}

struct Alignment {
    Cigar cigar;
    // Stays -1 when no alignment was run, so a test for start 0 fails as it should.
    int start = -1;
    int score = 0;
};

Alignment align(SWPairwiseAlignment& sw, const SWParameters& p, const char* ref, int refLen, const char* read,
                int readLen) {
    Alignment a;
    SWResult r;
    r.cigar = &a.cigar;
    r.reset();
    sw.align(&r, ref, refLen, read, readLen, &p, nullptr, 0);
    a.start = r.offset;
    a.score = r.score;
    // The semi-global aligner states where the read starts or ends on the reference as a
    // deletion at either end of the cigar; here that is the start and the span instead.
    if (a.start >= 0 && !a.cigar.empty() && cigarOp(a.cigar.front()) == OP_D) {
        // Start 0 with 5D20M becomes start 5 with 20M.
        a.start += cigarLen(a.cigar.front());
        a.cigar.erase(a.cigar.begin());
    }
    if (!a.cigar.empty() && cigarOp(a.cigar.back()) == OP_D) a.cigar.pop_back();
    return a;
}

// The stored alignment of one candidate of computeCigarIterative.
struct HapAlignState {
    // The haplotype that cigar and alignStart refer to; null until an alignment has been accepted.
    const Haplotype* anchor = nullptr;
    Cigar cigar;
    int alignStart = -1;
    int score = 0;
    bool done = false;
};

}  // namespace

// ---- computeCigarIterative ----

void computeCigarIterative(const std::vector<HaplotypeInfo>& candidates, AssemblyResultSet& set,
                           const GenomeLoc& regionLoc, const Haplotype& ref, Logger& /*logger*/, int flags,
                           int /*debugFlags*/) {
    // The reference must be the only entry, because the first pass aligns to it.
    if (set.haplotypes.size() != 1 || set.refHaplotype == nullptr)
        throw std::logic_error("computeCigarIterative: assemblyResultSet.getHaplotypeCount() == 1");
    const bool dbg = (flags & ASSEMBLER_DEBUG_TRACE) != 0;
    SWPairwiseAlignment full(false, SMITHWATERMAN::SEMIGLOBAL);
    SWPairwiseAlignment dangling(true, SMITHWATERMAN::LOCAL);
    const SWParameters& fullParams = SMITHWATERMAN::defaultSWParameters;
    std::vector<HapAlignState> states(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i)
        states[i].done = candidates[i].isRef || candidates[i].bases.empty();
    // Keeps the built haplotypes alive as anchors. set.add stores clones and may refuse a
    // duplicate, so the states cannot point into the set; growth of this vector does not move the
    // objects.
    std::vector<std::unique_ptr<Haplotype>> temps;
    const Haplotype* H = set.refHaplotype;
    for (;;) {
        if (dbg) {
            fputs("Align to hap :", stderr);
            H->print(stderr, *set.refHaplotype, true);
            fputc('\n', stderr);
        }
        // Each pass aligns only to the newest anchor, while states keep the best result over the
        // earlier ones. On equal scores the earlier anchor and the lower index win.
        int best = -1;
        for (size_t i = 0; i < candidates.size(); ++i) {
            HapAlignState& st = states[i];
            if (st.done) continue;
            const HaplotypeInfo& c = candidates[i];
            const bool isFull = c.fromSource && c.toSink;
            const char* b = c.bases.c_str();
            const int blen = static_cast<int>(c.bases.size());
            Alignment a = isFull ? align(full, fullParams, H->bases, H->len, b, blen)
                                 : align(dangling, kDanglingParams, H->bases, H->len, b, blen);
            if (dbg)
                fprintf(stderr, "%s %lu %s align at %d, cigar %s, matching score (%d)\n", isFull ? "Hap" : "Dangling Hap",
                        static_cast<unsigned long>(i), b, a.start, cigarText(a.cigar).c_str(), a.score);
            if (a.start < 0 || a.score < 0) {
                if (dbg)
                    fprintf(stderr, "Hap_%lu %s failed to aligned due to negtive start (%d) or bad matching score(%d)\n",
                            static_cast<unsigned long>(i), b, a.start, a.score);
                // The candidate sits out this pass but stays open for the next anchor.
                continue;
            }
            const int span = refSpan(a.cigar);
            if (span < MIN_ALIGNED_REF_SPAN) {
                if (dbg)
                    fprintf(stderr, "Hap_%lu %s failed to align ue to cigar %s has too small aligned region %d\n",
                            static_cast<unsigned long>(i), b, cigarText(a.cigar).c_str(), span);
                continue;
            }
            // Taken off before the comparisons, so a dangling candidate has to beat a complete one
            // by more than the penalty.
            if (!isFull) a.score -= DANGLING_SCORE_PENALTY;
            if (st.anchor == nullptr || st.score < a.score) {
                st.anchor = H;
                st.cigar = std::move(a.cigar);
                st.alignStart = a.start;
                st.score = a.score;
            }
            if (best < 0 || st.score > states[static_cast<size_t>(best)].score) best = static_cast<int>(i);
        }
        // Every pass that goes beyond this point marks one candidate done, so the loop ends after
        // at most one pass per candidate.
        if (best < 0) break;
        HapAlignState& st = states[static_cast<size_t>(best)];
        const HaplotypeInfo& c = candidates[static_cast<size_t>(best)];
        const Haplotype& A = *st.anchor;
        const bool isFull = c.fromSource && c.toSink;
        Cigar working;
        int offset = st.alignStart;
        int score = st.score;
        int sc_s = 0, sc_e = 0;
        if (isFull) {
            working = st.cigar;
        } else {
            sc_s = leadingClip(st.cigar);
            sc_e = trailingClip(st.cigar);
            const int span = refSpan(st.cigar);
            const int s = st.alignStart;
            const int inner = static_cast<int>(c.bases.size()) - sc_s - sc_e;
            Alignment r;
            // The local alignment only fixed the range. The unclipped part is now aligned end to
            // end against just that range, and must cover all of it.
            if (inner > 0 && span > 0 && s + span <= A.len)
                r = align(full, fullParams, A.bases + s, span, c.bases.c_str() + sc_s, inner);
            const bool ok = r.start == 0 && refSpan(r.cigar) == span;
            if (!ok) {
                if (dbg)
                    fprintf(stderr,
                            "DanglingHap %d %s failed to realign to hap %s:%d-%d %s expected range(%d,%d), got range "
                            "(%d,%d)\n",
                            best, c.bases.c_str(), A.loc.contig, A.loc.start, A.loc.end, cigarText(A.cigar).c_str(), s,
                            s + span, s + r.start, s + r.start + refSpan(r.cigar));
                // Dropping the candidate keeps the pass from choosing it again for ever; the
                // anchor stays.
                st.done = true;
                continue;
            }
            if (dbg)
                fprintf(stderr, "DanglingHap %d %s realign to hap %s:%d-%d %s at range (%d, %d) and got %s, sc_s=%d sc_e=%d\n",
                        best, c.bases.c_str(), A.loc.contig, A.loc.start, A.loc.end, cigarText(A.cigar).c_str(), s,
                        s + span, cigarText(r.cigar).c_str(), sc_s, sc_e);
            working = std::move(r.cigar);
            // The score of the second alignment replaces the penalized one.
            score = r.score;
        }
        std::string bases;
        Cigar cig;
        // Ends without a clip are filled from the anchor. With an anchor of 100 bases, offset 30
        // and span 40, 30 bases go in front, e becomes 70 and 30 bases follow. A clipped end is
        // left as it is.
        if (offset > 0 && sc_s == 0) {
            bases.assign(A.bases, static_cast<size_t>(offset));
            appendCigar(cig, OP_M, offset);
            offset = 0;
        } else if (sc_s > 0) {
            appendCigar(cig, OP_S, sc_s);
        }
        bases += c.bases;
        appendAll(cig, working);
        if (sc_e == 0) {
            const int e = offset + refSpan(cig);
            if (e < A.len) {
                bases.append(A.bases + e, static_cast<size_t>(A.len - e));
                appendCigar(cig, OP_M, A.len - e);
            }
        } else {
            appendCigar(cig, OP_S, sc_e);
        }
        auto h = std::make_unique<Haplotype>();
        h->takeCopy(bases.data(), static_cast<int>(bases.size()));
        if (&A == set.refHaplotype) {
            h->loc.start = regionLoc.start + offset;
            h->cigar = std::move(cig);
        } else {
            Cigar composed;
            // cig describes the new haplotype on its anchor, so the anchor's own cigar carries it
            // on to the reference; rel counts from the anchor's start.
            const int rel = composeCigar(cig, A.cigar, composed, offset);
            h->loc.start = A.loc.start + rel;
            h->cigar = std::move(composed);
        }
        h->loc.end = h->loc.start + refSpan(h->cigar);
        h->loc.contig = regionLoc.contig;
        h->isRef = false;
        // A score of 250 is stored as 0.25, which toString prints as 250*.001.
        h->score = score * 0.001;
        normalizeHapCigar(ref, *h);
        set.add(h.get());
        st.done = true;
        if (dbg) {
            fprintf(stderr, "Add haplotype %d : ", best);
            h->print(stderr, *set.refHaplotype, true);
            fputc('\n', stderr);
        }
        // Becomes the next anchor even when the set refused it as a duplicate.
        H = h.get();
        temps.push_back(std::move(h));
    }
}

// ---- computeCigar ----

void computeCigar(const std::vector<HaplotypeInfo>& haps, AssemblyResultSet& out, const GenomeLoc& loc,
                  const char* refBases, int refLen, int maxSingle, AlignWorkspace& workspace, int kmerSize,
                  Logger& logger, bool realignClipped, int debugFlags) {
    const bool dbg = (debugFlags & ASSEMBLER_DEBUG_TRACE) != 0;
    GRAPH::PathBatch b;
    std::vector<const HaplotypeInfo*> danglingList;
    for (const HaplotypeInfo& p : haps) {
        if (p.fromSource && p.toSink)
            GRAPH::addCompletePath(p, out, b, loc, refLen);
        else
            danglingList.push_back(&p);
    }
    auto known = [&](const std::string& text) {
        // A view is enough, because the set compares only bases and len.
        Haplotype probe(text.data(), static_cast<int>(text.size()));
        return out.contains(&probe) || b.seen.count(&probe) != 0;
    };
    SWPairwiseAlignment place(true, SMITHWATERMAN::LOCAL);
    SWPairwiseAlignment realign(false, SMITHWATERMAN::SEMIGLOBAL);
    for (const HaplotypeInfo* d : danglingList) {
        if (d->bases.empty() || refLen <= 0) continue;
        const char* db = d->bases.c_str();
        const int dlen = static_cast<int>(d->bases.size());
        Alignment a = align(place, kDanglingParams, refBases, refLen, db, dlen);
        if (dbg)
            fprintf(stderr, "DanglingHap %s align to ref at %d, cigar %s, matching score (%d)\n", db, a.start,
                    cigarText(a.cigar).c_str(), a.score);
        if (a.start < 0) {
            if (dbg) fprintf(stderr, "DanglingHap %s failed to aligned to ref has negtive start (%d)\n", db, a.start);
            continue;
        }
        const int o = a.start;
        const int t = refSpan(a.cigar);
        // o and stop bound the aligned range on the reference, stop excluded.
        const int stop = std::min(o + t, refLen);
        bool innerClip = false;
        for (size_t i = 0; i < a.cigar.size(); ++i) {
            // A clip at an edge of the reference has no reference bases beyond it and does not
            // count as inner. With refLen 100, 5S40M is excused at o = 0 but is an inner clip at o
            // = 20.
            if (i == 0 && o == 0) continue;
            if (i + 1 == a.cigar.size() && stop == refLen) continue;
            if (cigarOp(a.cigar[i]) == OP_S) innerClip = true;
        }
        if (innerClip && realignClipped) {
            Cigar C = a.cigar;
            const int c = leadingClip(C);
            if (c > 0) C.erase(C.begin());
            // Measured after the leading clip is gone, so a lone S is counted once.
            const int q = trailingClip(C);
            if (q > 0) C.pop_back();
            const int inner = dlen - c - q;
            Alignment r;
            if (inner > 0 && t > 0) r = align(realign, SMITHWATERMAN::defaultSWParameters, refBases + o, t, db + c, inner);
            if (r.start == 0 && refSpan(r.cigar) == t) {
                if (dbg)
                    fprintf(stderr, "DanglingHap %s realign to ref at range (%d, %d) and got %s\n", db, o, stop,
                            cigarText(r.cigar).c_str());
                std::string text;
                Cigar cig;
                if (c > 0) {
                    appendCigar(cig, OP_S, c);
                } else if (o > 0) {
                    text.assign(refBases, static_cast<size_t>(o));
                    appendCigar(cig, OP_M, o);
                }
                text += d->bases;
                appendAll(cig, r.cigar);
                if (q > 0) {
                    appendCigar(cig, OP_S, q);
                } else if (stop < refLen) {
                    text.append(refBases + stop, static_cast<size_t>(refLen - stop));
                    appendCigar(cig, OP_M, refLen - stop);
                }
                if (known(text)) continue;
                auto h = std::make_unique<Haplotype>();
                h->takeCopy(text.data(), static_cast<int>(text.size()));
                h->score = d->score;
                h->cigar = std::move(cig);
                // A clipped side ends where the alignment ends; the other side was filled up to
                // the region's edge. With loc 1000-1100, o 20, stop 60, a clip of 3 in front and
                // none behind, the result is 1020-1100, and 3S80M if all bases matched.
                h->loc = {c > 0 ? loc.start + o : loc.start, q > 0 ? loc.start + stop : loc.end, loc.contig};
                out.add(h.get());
            } else if (dbg) {
                fprintf(stderr, "DanglingHap %s failed to re-align to ref expected range(%d,%d), got range (%d,%d)\n", db,
                        o, stop, o + r.start, o + r.start + refSpan(r.cigar));
            }
            // A candidate that failed the second alignment is dropped here and does not fall back
            // to the batch below.
            continue;
        }
        const int lead = leadingClip(a.cigar);
        // A lone S already counts as lead, so it must not be subtracted twice.
        const int trail = a.cigar.size() > 1 || lead == 0 ? trailingClip(a.cigar) : 0;
        if (lead + trail >= dlen) continue;
        // Here the clipped bases are replaced by reference: the text is the reference before o,
        // the unclipped bases, and the reference from stop on. It spans the whole region, so loc
        // is taken over unchanged.
        std::string text(refBases, static_cast<size_t>(o));
        text.append(d->bases, static_cast<size_t>(lead), static_cast<size_t>(dlen - lead - trail));
        if (stop < refLen) text.append(refBases + stop, static_cast<size_t>(refLen - stop));
        if (known(text)) continue;
        auto h = std::make_unique<Haplotype>();
        h->takeCopy(text.data(), static_cast<int>(text.size()));
        h->loc = loc;
        h->score = d->score;
        // toAlign borrows the pointer while owned keeps the object alive until the batch call
        // below.
        b.toAlign.push_back(h.get());
        b.maxLen = std::max(b.maxLen, h->len);
        b.owned.push_back(std::move(h));
    }
    GRAPH::alignPathHaplotypes(b.toAlign, b.maxLen, out, refBases, refLen, maxSingle, workspace, kmerSize, &logger, dbg);
}
