/*
 * Realigns the reads of one window around a single indel when that lowers their mismatch score
 * enough. cleanWindow gathers candidate sequences, first from known events and then from reads
 * with an indel of their own, has the best one chosen by score, and lays the reads listed for it
 * on the reference through its cigar. The window text starts at reference position W, so offset i
 * in it is position W + i. Results reach the caller's map only at the end, after the score gain
 * and the column test have both passed.
 */
#include "algo/realign/read_cleaning.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <unordered_set>

#include "algo/realign/aligned_read.h"
#include "algo/realign/realign_target.h"
#include "base/timer.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/reads/read.h"

namespace {

bool isAlignedOp(int op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }
uint32_t element(uint32_t len, int op) { return len << 4 | (uint32_t)op; }

void printConsensus(FILE* f, const Consensus& c) {
    std::fprintf(f, "Consensus(%d:%s:%s:%d)\n", c.startOffset, c.sequence.c_str(),
                 cigarToString((int)c.cigar.size(), c.cigar.data()).c_str(), c.score);
}

}  // namespace

// Only M after M is merged, so 10M then 5M gives 15M; other operations stay separate even next to
// an equal neighbour.
void appendCigarElement(std::vector<uint32_t>& cigar, uint32_t length, int op) {
    if (op == BAM_CMATCH && !cigar.empty() && bam_cigar_op(cigar.back()) == BAM_CMATCH) {
        cigar.back() = element(bam_cigar_oplen(cigar.back()) + length, BAM_CMATCH);
        return;
    }
    cigar.push_back(element(length, op));
}

// Swaps the event's refLen bases at pos for alt; pos must not lie before W. With W 100, a text of
// 50, pos 110, refLen 1 and a 4-base alt, i0 is 10 and the cigar is 11M3I39M. With refLen 4 and a
// 1-base alt it is 11M3D36M.
void createConsensus(std::string_view text, int64_t W, int64_t pos, int refLen, std::string_view alt, Consensus& out) {
    const int altLen = (int)alt.size();
    if (altLen == refLen) throw std::runtime_error("altLen == refLen in createConsensus");
    const int64_t i0 = pos - W;
    const int64_t n = (int64_t)text.size();
    out = Consensus();
    out.sequence.assign(text.substr(0, (size_t)i0));
    out.sequence.append(alt);
    out.sequence.append(text.substr((size_t)std::min(n, i0 + refLen)));
    const int64_t rest = n - refLen - i0;
    if (refLen < altLen) {
        out.cigar.push_back(element((uint32_t)(i0 + refLen), BAM_CMATCH));
        out.cigar.push_back(element((uint32_t)(altLen - refLen), BAM_CINS));
    } else {
        out.cigar.push_back(element((uint32_t)(i0 + altLen), BAM_CMATCH));
        out.cigar.push_back(element((uint32_t)(refLen - altLen), BAM_CDEL));
    }
    out.cigar.push_back(element((uint32_t)std::max<int64_t>(rest, 0), BAM_CMATCH));
}

// Builds the window text with only the read's indel put in. Aligned stretches are copied from the
// reference, so the read's mismatches stay out of the consensus. The text before the read is not
// in the cigar; startOffset holds its length. A false result can leave out partly filled.
bool consensusFromRead(std::string_view text, int64_t W, AlignedRead& a, Consensus& out) {
    const int64_t s = a.start();
    if (s < 0 || s < W) return false;
    out = Consensus();
    const int64_t n = (int64_t)text.size();
    int64_t ref = s - W, pos = 0;
    if (ref > n) return false;
    out.sequence.assign(text.substr(0, (size_t)ref));
    out.startOffset = (int)ref;
    const char* bases = a.read->getBases() + a.headClip;
    const int64_t avail = (int64_t)a.read->length - a.headClip;
    int indels = 0;
    for (uint32_t c : a.newCigar) {
        const int op = bam_cigar_op(c);
        const int64_t len = bam_cigar_oplen(c);
        switch (op) {
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
        // An intron is filled with its reference bases and written as M, but uses no read bases,
        // so pos stays.
        case BAM_CREF_SKIP:
            if (ref + len > n) return false;
            out.sequence.append(text.substr((size_t)ref, (size_t)len));
            out.cigar.push_back(element((uint32_t)len, BAM_CMATCH));
            ref += len;
            if (op != BAM_CREF_SKIP) pos += len;
            break;
        case BAM_CINS:
            if (pos + len > avail) return false;
            for (int64_t k = 0; k < len; ++k) {
                const char b = bases[pos + k];
                if (b != 'A' && b != 'C' && b != 'G' && b != 'T') return false;
                out.sequence.push_back(b);
            }
            out.cigar.push_back(element((uint32_t)len, BAM_CINS));
            pos += len;
            ++indels;
            break;
        case BAM_CDEL:
            out.cigar.push_back(element((uint32_t)len, BAM_CDEL));
            ref += len;
            ++indels;
            break;
        default:
            break;
        }
    }
    // The ref > n test catches a deletion running past the text, which the D case does not check
    // itself.
    if (indels != 1 || ref > n) return false;
    out.sequence.append(text.substr((size_t)ref));
    return true;
}

// Slides a single indel left through the aligned element before it while the edited sequence stays
// the same. In text CAAAG, 3M1D1M at offset 0 moves two steps and becomes 1M1D3M. With no indel,
// several, or one without an aligned element before it, out is a plain copy.
void leftAlignIndel(const std::vector<uint32_t>& cigar, std::string_view text, std::string_view seq, int64_t refIndex,
                    int64_t seqIndex, std::vector<uint32_t>& out) {
    int at = -1, count = 0;
    for (size_t i = 0; i < cigar.size(); ++i) {
        const int op = bam_cigar_op(cigar[i]);
        if (op == BAM_CINS || op == BAM_CDEL) {
            at = (int)i;
            ++count;
        }
    }
    out = cigar;
    if (count != 1 || at < 1 || !isAlignedOp(bam_cigar_op(cigar[(size_t)at - 1]))) return;
    const int64_t k = bam_cigar_oplen(cigar[(size_t)at - 1]);
    const int op = bam_cigar_op(cigar[(size_t)at]);
    const int64_t e = bam_cigar_oplen(cigar[(size_t)at]);
    if (k < 1 || e + k > (int64_t)text.size()) return;
    int64_t r = refIndex, q = seqIndex;
    for (int i = 0; i < at; ++i) {
        const int t = bam_cigar_type(bam_cigar_op(cigar[(size_t)i]));
        if (t & 1) q += bam_cigar_oplen(cigar[(size_t)i]);
        if (t & 2) r += bam_cigar_oplen(cigar[(size_t)i]);
    }
    const int64_t tn = (int64_t)text.size(), sn = (int64_t)seq.size();
    int64_t moved = 0;
    while (moved < k) {
        const int64_t rr = r - moved, qq = q - moved;
        if (op == BAM_CDEL) {
            if (rr - 1 < 0 || rr + e - 1 >= tn || text[(size_t)(rr - 1)] != text[(size_t)(rr + e - 1)]) break;
        } else {
            // Besides repeating the last inserted base, the base passed over must match the
            // reference, so a mismatch in seq stops the slide.
            if (qq - 1 < 0 || qq + e - 1 >= sn || rr - 1 < 0 || rr - 1 >= tn) break;
            const char before = seq[(size_t)(qq - 1)];
            if (before != seq[(size_t)(qq + e - 1)] || before != text[(size_t)(rr - 1)]) break;
        }
        ++moved;
    }
    if (moved == 0) return;
    // The aligned element is split into k - moved and moved bases. When moved equals k nothing is
    // left in front, and the indel can become the first element.
    out.assign(cigar.begin(), cigar.begin() + (at - 1));
    if (k - moved > 0) appendCigarElement(out, (uint32_t)(k - moved), BAM_CMATCH);
    appendCigarElement(out, (uint32_t)e, op);
    appendCigarElement(out, (uint32_t)moved, BAM_CMATCH);
    for (size_t i = (size_t)at + 1; i < cigar.size(); ++i)
        appendCigarElement(out, bam_cigar_oplen(cigar[i]), bam_cigar_op(cigar[i]));
}

// Derives a read's start and cigar from its offset b in the consensus sequence, where b belongs to
// the first base after the head clip. dd and o bound an insertion on that sequence and m is the
// read's end. False depends on the consensus cigar alone, so it is the same for every read.
bool applyConsensus(const Consensus& c, int64_t W, AlignedRead& a, int64_t b) {
    if (c.cigar.size() < 2) return false;
    int64_t d, e;
    int op;
    const int op0 = bam_cigar_op(c.cigar[0]), op1 = bam_cigar_op(c.cigar[1]);
    if (op0 == BAM_CMATCH && (op1 == BAM_CINS || op1 == BAM_CDEL)) {
        d = bam_cigar_oplen(c.cigar[0]);
        e = bam_cigar_oplen(c.cigar[1]);
        op = op1;
    } else if (op0 == BAM_CINS && op1 == BAM_CMATCH) {
        d = 0;
        e = bam_cigar_oplen(c.cigar[0]);
        op = BAM_CINS;
    } else {
        return false;
    }
    const int64_t L = (int64_t)a.read->length - a.headClip - a.tailClip;
    const int64_t dd = d + c.startOffset, m = b + L, o = dd + e;
    std::vector<uint32_t> core;
    bool endsInInsertion = false;
    // With W 1000, startOffset 0 and 11M3I39M, a 20-base read at b 5 spans 5 to 25 around the
    // insertion at 11 to 14: it starts at 1005 as 6M3I11M. A 12-base read's worth is not needed to
    // show the other case: 7 bases there end inside the insertion and give 6M1I.
    if (b < dd) {
        a.newStart = W + b;
        if (m <= dd) {
            a.newCigar.clear();
            return true;
        }
        appendCigarElement(core, (uint32_t)(dd - b), BAM_CMATCH);
        if (op == BAM_CINS) {
            endsInInsertion = m < o;
            appendCigarElement(core, (uint32_t)(endsInInsertion ? m - dd : e), BAM_CINS);
        } else {
            appendCigarElement(core, (uint32_t)e, BAM_CDEL);
        }
    } else {
        if (op == BAM_CDEL || b >= o) {
            a.newCigar.clear();
            return true;
        }
        if (m < o) {
            endsInInsertion = true;
            appendCigarElement(core, (uint32_t)L, BAM_CINS);
        } else {
            // The read begins inside the insertion, so its first aligned base is the one right
            // after it, at dd on the text: b 12 in that example gives start 1011 and 2I18M.
            a.newStart = W + dd;
            appendCigarElement(core, (uint32_t)(o - b), BAM_CINS);
        }
    }
    // Bases not yet placed go into a closing M; D is left out of the sum because it uses no read
    // bases.
    if (!endsInInsertion) {
        int64_t used = 0;
        for (uint32_t x : core)
            if (bam_cigar_op(x) != BAM_CDEL) used += bam_cigar_oplen(x);
        if (L - used > 0) appendCigarElement(core, (uint32_t)(L - used), BAM_CMATCH);
    }
    a.setCigarWithClips(core);
    return true;
}

// Compares, per text column, the mismatching share of base quality before (mb of tb) and after (ma
// of ta) the new alignment. Only columns whose mismatch sum changed are judged. True needs fewer
// noisy columns afterwards, or no noisy one before.
bool reducesMismatchColumns(const std::vector<AlignedRead*>& reads, std::string_view text, int64_t W, FILE* trace) {
    const size_t n = text.size();
    std::vector<int64_t> mb(n, 0), tb(n, 0), ma(n, 0), ta(n, 0);
    for (AlignedRead* a : reads) {
        Read& r = *a->read;
        int aligned = 0;
        for (int i = 0; i < r.nCigar; ++i)
            if (isAlignedOp(bam_cigar_op(r.cigarAt(i)))) ++aligned;
        // Reads that already had a gap are left out of both tallies, since the first one lays the
        // read ungapped from r.start.
        if (aligned > 1) continue;
        const char* bases = r.getBases();
        const uint8_t* quals = r.getQuals();
        const int64_t L = (int64_t)r.length - a->headClip - a->tailClip;
        for (int64_t i = 0; i < L; ++i) {
            const int64_t p = (int64_t)r.start - W + i, q = a->headClip + i;
            if (p < 0 || p >= (int64_t)n) continue;
            tb[(size_t)p] += quals[q];
            if (bases[q] != text[(size_t)p]) mb[(size_t)p] += quals[q];
        }
        int64_t p = a->start() - W, q = a->headClip;
        for (uint32_t c : a->cigarInUse()) {
            const int op = bam_cigar_op(c);
            const int64_t len = bam_cigar_oplen(c);
            if (isAlignedOp(op)) {
                for (int64_t k = 0; k < len; ++k) {
                    const int64_t pp = p + k, qq = q + k;
                    if (pp < 0 || pp >= (int64_t)n || qq >= r.length) continue;
                    ta[(size_t)pp] += quals[qq];
                    if (bases[qq] != text[(size_t)pp]) ma[(size_t)pp] += quals[qq];
                }
                p += len;
                q += len;
            } else if (op == BAM_CINS) {
                q += len;
            } else if (op == BAM_CDEL) {
                p += len;
            }
        }
    }
    int nOrg = 0, nCleaned = 0;
    for (size_t i = 0; i < n; ++i) {
        if (mb[i] == ma[i]) continue;
        // A column is noisy when over 15% of its quality mismatches. It counts as still noisy if
        // the new share is above a quarter of the old one: with mb 60 of 100, an ma of 20 of 100
        // counts and 10 does not. Multiplying across avoids dividing by a ta of zero.
        if ((double)mb[i] > 0.15 * (double)tb[i]) {
            ++nOrg;
            if ((double)ma[i] * (double)tb[i] > 0.25 * (double)mb[i] * (double)ta[i]) ++nCleaned;
        } else if ((double)ma[i] > 0.15 * (double)ta[i]) {
            ++nCleaned;
        }
    }
    const bool reduce = nOrg == 0 || nCleaned < nOrg;
    if (trace) std::fprintf(trace, "nOrgMismatch=%d nCleanedMismatch=%d reduce?%c\n", nOrg, nCleaned, reduce ? 't' : 'f');
    return reduce;
}

// The left edge comes from the first read alone, so reads must not be empty and the leftmost read
// has to come first; the right edge is the largest over all reads.
void ReadCleaner::range(const RealignTarget& t, const std::vector<Read*>& reads, int64_t* left, int64_t* right) {
    int head = 0, tail = 0;
    reads.front()->countClippedBases(head, tail, 0);
    *left = std::min<int64_t>(t.indelStop, std::max<int64_t>(0, (int64_t)reads.front()->start - head));
    int64_t r = t.indelStart;
    for (Read* b : reads) {
        b->countClippedBases(head, tail, 0);
        r = std::max<int64_t>(r, (int64_t)b->end + tail);
    }
    *right = r;
}

void ReadCleaner::cleanWindow(const RealignTarget& t, const std::vector<Read*>& reads, const std::string& text,
                              int64_t W, int64_t left, int64_t right, const std::vector<KnownEvent>& events,
                              const CleaningSetup& setup, std::unordered_map<Read*, AlignedRead*>& realigned) {
    (void)t;
    const int64_t n = (int64_t)text.size();
    FILE* trace = setup.trace;
    std::vector<char> covered((size_t)n, 0);
    {
        static TimerStat* timer = getTimer("cleanReads_getCoveredByRead");
        ScopedTimer st(timer);
        for (Read* r : reads)
            for (int64_t p = std::max<int64_t>(r->start, W); p < std::min<int64_t>(r->end, W + n); ++p)
                covered[(size_t)(p - W)] = 1;
    }
    std::vector<Consensus> cons;
    // Keyed by sequence, so an indel that is both known and seen in reads, or shared by several
    // reads, is scored once.
    std::unordered_set<std::string> seen;
    if (trace) std::fprintf(trace, "leftMostIndex=%lld ref=%s\naltConsenses from knownIndels:\n", (long long)W, text.c_str());
    {
        static TimerStat* timer = getTimer("cleanReads_generateAltConByKnown");
        ScopedTimer st(timer);
        std::vector<char> used(events.size(), 0);
        for (Read* r : reads) {
            for (size_t i = 0; i < events.size(); ++i) {
                const KnownEvent& ev = events[i];
                if (used[i] || !(ev.end >= (int64_t)r->start && ev.pos < (int64_t)r->end)) continue;
                // An event is tried only at the first read it touches: the checks that follow do
                // not depend on the read, so a second try would end the same.
                used[i] = 1;
                if (!(ev.end >= left && ev.pos < right)) continue;
                const int refLen = (int)ev.ref.size(), altLen = (int)ev.alt.size();
                if (refLen == 1 && altLen == 1) continue;
                if (ev.alt.find(',') != std::string::npos) continue;
                if (classifyEventAllele(ev.alt.c_str(), altLen, refLen) != EVENT_INDEL) continue;
                const bool ins = refLen == 1 && altLen > 1, del = altLen == 1 && refLen > 1;
                // Only indels with a shared first base pass, such as A to ATT or ATT to A; their
                // lengths differ, so createConsensus cannot throw on them.
                if (!(ins || del) || ev.ref[0] != ev.alt[0]) continue;
                // Keeps i0 in createConsensus from being negative and leaves at least one text
                // base after the event.
                if (!(ev.pos >= W && ev.pos + refLen < W + n)) continue;
                bool any = false;
                for (int64_t p = ev.pos - W; p < std::min<int64_t>(n, ev.end - W); ++p)
                    if (covered[(size_t)p]) {
                        any = true;
                        break;
                    }
                if (!any) continue;
                Consensus c;
                createConsensus(text, W, ev.pos, refLen, ev.alt, c);
                if (seen.insert(c.sequence).second) {
                    if (trace) printConsensus(trace, c);
                    cons.push_back(std::move(c));
                }
            }
        }
    }
    std::vector<std::unique_ptr<AlignedRead>> alt;
    uint64_t totalRawMismatchSum = 0;
    {
        static TimerStat* timer = getTimer("cleanReads_generateAltConByRead");
        ScopedTimer st(timer);
        if (trace) std::fprintf(trace, "generate consensus by read:\n");
        for (Read* r : reads) {
            if (r->nCigar == 0) continue;
            int head = 0, tail = 0;
            r->countClippedBases(head, tail, 0);
            const int mismatch = scoreReadOnSequence(*r, text, W, head, tail, 0, INT64_MAX);
            // A read without mismatches stays out of alt, so it is neither moved nor counted in
            // the column test.
            if (mismatch == 0) continue;
            auto a = std::make_unique<AlignedRead>(r, head, tail);
            a->mismatchScore = mismatch;
            a->alignedScore = scoreReadAlignment(*r, text, W);
            // Duplicates stay in alt and can be realigned, but add nothing to the raw sum the best
            // consensus has to beat.
            if (!(r->flag & BAM_FDUP)) totalRawMismatchSum += (uint64_t)mismatch;
            int aligned = 0;
            for (int i = 0; i < r->nCigar; ++i)
                if (isAlignedOp(bam_cigar_op(r->cigarAt(i)))) ++aligned;
            if (aligned == 2) {
                a->setCoreCigar();
                std::vector<uint32_t> leftAligned;
                leftAlignIndel(a->newCigar, text, std::string_view(r->getBases(), (size_t)r->length),
                               (int64_t)r->start - W, head, leftAligned);
                if (!leftAligned.empty() && bam_cigar_op(leftAligned.front()) == BAM_CDEL)
                    leftAligned.erase(leftAligned.begin());
                a->newCigar = std::move(leftAligned);
                Consensus c;
                if (consensusFromRead(text, W, *a, c) && seen.insert(c.sequence).second) {
                    if (trace) printConsensus(trace, c);
                    cons.push_back(std::move(c));
                }
                // The read's own left-aligned indel only served to build a consensus; its
                // alignment changes only through the best consensus.
                a->newCigar.clear();
            }
            alt.push_back(std::move(a));
        }
    }
    if (trace) std::fprintf(trace, "From reads totalRawMismatchSum=%llu\n", (unsigned long long)totalRawMismatchSum);
    std::vector<AlignedRead*> altReads;
    // altReads keeps the order of alt, so the indices in readIdx fit both.
    for (auto& a : alt) altReads.push_back(a.get());
    std::vector<int> readIdx, positions;
    const Consensus* best = nullptr;
    // The pool is used only when the pairs of read and consensus outnumber the chunk: 30
    // candidates and 50 reads make 1500 pairs, enough for a chunkSize of 1000.
    if (setup.chunkSize > 0 && setup.pool && (int64_t)setup.chunkSize < (int64_t)cons.size() * (int64_t)altReads.size() &&
        cons.size() >= 2) {
        static TimerStat* timer = getTimer("cleanReads_findBestConCoop");
        ScopedTimer st(timer);
        best = findBestConsensusCoop(setup.pool, text, W, altReads, cons, readIdx, positions, setup.chunkSize);
    } else {
        static TimerStat* timer = getTimer("cleanReads_findBestCon");
        ScopedTimer st(timer);
        best = findBestConsensus(text, W, altReads, cons, readIdx, positions);
    }
    // The sums become double first because an unsigned subtraction would wrap when the best score
    // is above the raw sum. Without a consensus the -1 ends the work at the threshold, before best
    // is dereferenced.
    const double improvement = best ? ((double)totalRawMismatchSum - (double)best->score) * 0.1 : -1.0;
    if (trace) std::fprintf(trace, "realign improve:%d*0.001\n", (int)std::lround(improvement * 1000));
    // The score has to drop by about 50: a raw sum of 400 against 345 gives 5.5 and goes on,
    // against 360 it gives 4 and stops.
    if (improvement < 5.0) return;
    static TimerStat* timer = getTimer("cleanReads_realignReads");
    ScopedTimer st(timer);
    Consensus chosen = *best;
    std::vector<uint32_t> la;
    // Text and consensus are equal up to the indel, so one start offset serves both. The sequence
    // does not change, so the read positions found for it stay valid.
    leftAlignIndel(chosen.cigar, text, chosen.sequence, chosen.startOffset, chosen.startOffset, la);
    chosen.cigar = std::move(la);
    if (trace) {
        std::fprintf(trace, "left aligned bestConsensus:");
        printConsensus(trace, chosen);
    }
    for (size_t i = 0; i < readIdx.size(); ++i)
        if (!applyConsensus(chosen, W, *altReads[(size_t)readIdx[i]], positions[i])) break;
    // On a refusal the new cigars go away with alt, and realigned stays as it was.
    if (!reducesMismatchColumns(altReads, text, W, trace)) return;
    for (int idx : readIdx) {
        std::unique_ptr<AlignedRead>& a = alt[(size_t)idx];
        if (!a->isChanged(200)) continue;
        // In SAM 255 means that no mapping quality is available, so it is left alone, and the cap
        // keeps a raised value from reaching it: 60 becomes 70, 250 becomes 254.
        if (a->read->mapq != 255) a->realignedMapQ = std::min(a->read->mapq + 10, 254);
        a->computeNM(text, W);
        // The key is read before release empties a; after that the map's holder has to free the
        // AlignedRead.
        Read* key = a->read;
        realigned[key] = a.release();
    }
}
