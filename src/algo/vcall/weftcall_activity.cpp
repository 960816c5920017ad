// Weftcall activity profile: per position of a stretch, a quick reference-versus-any-other-allele
// call over the raw read alignments; its confidence becomes the activity the tracker smooths into
// active regions.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/vcall/weftcall.h"
#include "base/timer.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/fa_handle.h"

namespace {
// Top bit of a depth entry: some read shows a non-reference base, a deletion or an alignment edge
// at that position. The bits below it hold the read count, so one array carries both. calcActivity
// strips the bit before the depths are stored for later use.
constexpr unsigned kEvidence = 0x80000000u;
}

// The buffers change meaning on the way: accumulateEvidence leaves mean clip lengths in means and
// their number in counts, then calcActivity overwrites both in place with the activity and the
// event size. Given alleles have to come after that to override the read-based value, and the
// tracker has to come last.
void Weftcall::Engine::calcWindow(Locus from, Locus to) {
    static TimerStat* tRef = getTimer("fetch_ref");
    static TimerStat* tFetch = getTimer("fetch");
    static TimerStat* tCalc = getTimer("calc");
    static TimerStat* tActive = getTimer("active");
    static TimerStat* tTracker = getTimer("tracker");
    if (to <= from) return;
    prepareBuffers((int)(to - from));
    Locus end;
    {
        ScopedTimer st(tRef);
        refBuf.resize(to - from);
        const int n = context->reference->fetch(context->shard.contig, from, to, refBuf.data());
        if (n <= 0) {
            setReferenceWindow(0, 0, refWindow());
            return;
        }
        // A fetch may return fewer bases than asked for; every later step stops at end, not at to.
        end = from + (Locus)n;
        setReferenceWindow((int)from, (int)end, refBuf.data());
    }
    std::list<Read*> reads;
    {
        ScopedTimer st(tFetch);
        if (context->reads) context->reads->getReads(from, end, readFlagMask, reads);
    }
    if (!reads.empty()) {
        ScopedTimer st(tCalc);
        accumulateEvidence(from, end, refBuf.data(), reads);
    }
    // Positions outside the interval list carry no depth and no evidence.
    if (const Interval* cur = context->shard.region) {
        std::vector<std::pair<Locus, Locus>> inside;
        const Interval* iv = cur;
        // Walks backwards from the current interval, because the stretch may still lie in earlier
        // ones. This relies on the intervals being adjacent in memory, sorted, and preceded by
        // regionIndex others: with index 2 at most three are visited. The first interval on
        // another contig or ending at or before from stops the walk.
        for (int k = 0; k <= context->shard.regionIndex; ++k, --iv) {
            if (k > 0 && (!iv->contig || !cur->contig || std::strcmp(iv->contig, cur->contig) != 0 || iv->end <= from))
                break;
            inside.emplace_back(iv->start, iv->end);
        }
        for (Locus p = from; p < end; ++p) {
            bool in = false;
            for (const auto& [a, b] : inside) in = in || (p >= a && p < b);
            // Zeroing the entry clears the evidence bit along with the count, so calcActivity
            // gives this position activity 0.
            if (!in) depth[p - from] = 0;
        }
    }
    if (!reads.empty()) {
        ScopedTimer st(tActive);
        calcActivity(from, end, means.data(), counts.data());
    }
    if (VCFCache* given = givenSites()) {
        given->setRange(wantedStart, end);
        std::vector<const VCFCache::Event*> events;
        given->getEvents(from, end, events);
        for (const VCFCache::Event* ev : events) {
            const char* f = ev->FILTER();
            if (std::strcmp(f, ".") != 0 && std::strcmp(f, "PASS") != 0) continue;
            // The record counts at the position its alleles start at once their shared prefix is
            // removed, as the region driver places it.
            Locus pos = ev->pos;
            const char* ref = ev->REF();
            const char* alt = ev->ALT();
            if (std::strcmp(alt, ".") != 0 && ref[0] != '<') {
                // The shift stops while REF and every ALT still have one base left. REF CAG with
                // ALT CAT moves the position by 2; with ALT CAT,C it stays, since C has no base to
                // spare.
                size_t pre = 0;
                const size_t rl = std::strlen(ref);
                bool same = true;
                while (same && pre + 1 < rl) {
                    const char c = (char)std::toupper((unsigned char)ref[pre]);
                    for (const char* a = alt; *a;) {
                        const char* e = std::strchr(a, ',');
                        const size_t al = e ? (size_t)(e - a) : std::strlen(a);
                        if (pre + 1 >= al || std::toupper((unsigned char)a[pre]) != c) same = false;
                        if (!e) break;
                        a = e + 1;
                    }
                    if (same) ++pre;
                }
                pos += (Locus)pre;
            }
            // The shift can carry a record past the stretch, where the writes below would leave
            // the buffers.
            if (pos < from || pos >= end) continue;
            // Full activity whatever the reads say, so a given site is active even without
            // coverage.
            means[pos - from] = 1.0;
            counts[pos - from] = 0;
        }
    }
    {
        ScopedTimer st(tTracker);
        tracker.addProbabilities(from, end, means.data(), counts.data());
        depthWindow.set(from, end, depth.data());
        activityTrack.set(from, end, means.data());
    }
    if (context->reads) context->reads->recycle(reads);
}

// Adds each read's log10 likelihoods to its sample's row, one value per number of non-reference
// copies. Rows have at least three values, even for ploidy 1, and calcActivity must use the same
// width to find them.
void Weftcall::Engine::accumulateEvidence(Locus from, Locus end, const char* ref, const std::list<Read*>& reads) {
    const int Pp = std::max(ploidy, 2), w = Pp + 1;
    const double* const* rows = refconfTable->rows;
    for (Read* r : reads) {
        const int s = sampleOf(r);
        if (s < 0 || r->mapq < minMapQual) continue;
        Locus ws = std::max(from, r->start), we = std::min(end, r->end);
        // Short fragments: the part of a read beyond its mate's start or end is adapter.
        if (r->isize != 0 && r->isize <= 100 && (r->flag & (BAM_FPAIRED | BAM_FUNMAP | BAM_FMUNMAP)) == BAM_FPAIRED &&
            ((r->flag & BAM_FREVERSE) != 0) != ((r->flag & BAM_FMREVERSE) != 0)) {
            if (r->flag & BAM_FREVERSE) {
                if ((uint64_t)r->end > (uint64_t)r->mpos + 1) ws = std::max(ws, r->mpos);
            } else if ((int64_t)r->start <= (int64_t)r->mpos + r->isize) {
                // A forward read starting at 500 with an insert size of 80 is cut at 580.
                we = std::min(we, r->start + (Locus)std::abs(r->isize));
            }
        }
        if (ws >= we) continue;
        // Depth counts a read at each position it spans after the adapter cut, including deleted
        // and low-quality bases that add no likelihood. Incrementing an entry that is already
        // marked leaves the evidence bit alone.
        for (Locus p = ws; p < we; ++p) ++depth[p - from];
        int h = 0, t = 0;
        r->countClippedBases(h, t, 29);
        const char* bases = r->getBases();
        const uint8_t* quals = r->getQuals();
        auto add = [&](Locus p, int q, bool reversed) {
            double* L = row((size_t)s, p - from, w);
            const double* R = rows[RefconfTable::kActivityRow + q];
            // A non-reference observation mirrors the row: with two copies it adds R[2], R[1],
            // R[0], so it favours two non-reference copies as strongly as a matching base favours
            // none.
            if (reversed)
                for (int k = 0; k <= Pp; ++k) L[k] += R[Pp - k];
            else
                for (int k = 0; k <= Pp; ++k) L[k] += R[k];
        };
        // Running mean of the clip counts of the reads folded in at a position; counts must start
        // at 0. Clip sums of 4 and then 10 give 4 and then 7.
        auto fold = [&](Locus p) {
            const size_t i = p - from;
            ++counts[i];
            means[i] += ((double)(h + t) - means[i]) / counts[i];
        };
        Read::AlignIter it;
        r->initAlignIter(it, ws, we, Read::SNP | Read::DEL);
        while (r->nextAlignBlock(it)) {
            if (it.type == Read::DEL) {
                // Deleted bases have no quality of their own and count as 30, so a floor of 30 or
                // more drops them, just as it drops read bases of quality 30.
                if (minBaseQual > 29) continue;
                for (Locus p = it.refBlockStart; p < it.refPos; ++p) {
                    add(p, 30, true);
                    depth[p - from] |= (int)kEvidence;
                }
                continue;
            }
            if (it.type != Read::SNP) continue;
            // A base next to an insertion, deletion or soft clip counts as non-reference even when
            // it matches. Insertions get no block of their own here, so this is how they leave
            // evidence.
            const bool edgeBefore = it.prevType == Read::INS || it.prevType == Read::DEL || it.prevType == Read::SOFTCLIP;
            const bool edgeAfter = it.nextType == Read::INS || it.nextType == Read::DEL || it.nextType == Read::SOFTCLIP;
            for (Locus p = it.refBlockStart; p < it.refPos; ++p) {
                const int off = it.readBlockStart + (int)(p - it.refBlockStart);
                const int q = quals[off];
                if (q <= minBaseQual || q > 255) continue;
                const bool first = p == it.refBlockStart, last = p + 1 == it.refPos;
                if (bases[off] == ref[p - from] && !(first && edgeBefore) && !(last && edgeAfter)) {
                    add(p, q, false);
                    continue;
                }
                add(p, q, true);
                depth[p - from] |= (int)kEvidence;
                // The left edge is tested first, so a one-base block is folded at most once. Only
                // soft clips feed the mean; indel edges leave just evidence.
                if (first && edgeBefore) {
                    if (it.prevType == Read::SOFTCLIP) fold(p);
                } else if (last && edgeAfter && it.nextType == Read::SOFTCLIP) {
                    fold(p);
                }
            }
        }
    }
}

void Weftcall::Engine::calcActivity(Locus from, Locus end, double* activity, int* eventSizes) {
    const int Pp = std::max(ploidy, 2), w = Pp + 1;
    std::vector<GenotypeLikelihoods> gls(sampleLikelihoods.size());
    for (GenotypeLikelihoods& g : gls) g.ploidy = Pp;
    const Allele refAllele{"N", 1, 0};
    std::vector<Allele> alts;
    for (Locus p = from; p < end; ++p) {
        const size_t i = p - from;
        // activity may be the means buffer itself: read the mean before writing.
        const double mean = means[i];
        // Without evidence the genotype model is skipped altogether.
        if (!((unsigned)depth[i] & kEvidence)) {
            activity[i] = 0;
            eventSizes[i] = 0;
            continue;
        }
        depth[i] = (int)((unsigned)depth[i] & ~kEvidence);
        bool any = false;
        for (size_t s = 0; s < gls.size(); ++s) {
            const double* L = row(s, i, w);
            gls[s].gl.clear();
            // Such a sample keeps an empty likelihood list; when this holds for all samples, the
            // position gets activity 0.
            if (L[0] == 0) continue;
            const double mx = *std::max_element(L, L + w);
            for (int k = 0; k < w; ++k) {
                // Tenths of a phred unit, halves rounded upward.
                const double x = std::floor((L[k] - mx) * -10.0 + 0.5);
                gls[s].gl.push_back(x * -0.1);
            }
            any = true;
        }
        if (!any) {
            activity[i] = 0;
            eventSizes[i] = 0;
            continue;
        }
        // The call receives the list by pointer, so each position starts from a fresh copy.
        alts = nonRefAlleles;
        double qual = 0;
        // Capping both thresholds at 4 keeps the activity pass sensitive: a configured 30 acts as
        // 4 here, while a configured 2 stays 2.
        const int called = calcAlleleCount(&refAllele, &alts, gls, &qual, EMIT_VARIANT,
                                           std::min(settings().callConf, 4.0), std::min(settings().emitConf, 4.0),
                                           GenotypeModel::COALESCENT, true);
        if (called > 0) {
            // Turns the phred-scaled quality into a probability: 10 gives 0.9, 20 gives 0.99.
            activity[i] = 1.0 - std::pow(10.0, -qual / 10.0);
            // Only a mean clip length above 6 is passed on as an event size, cut to an integer:
            // 6.0 gives 0, 7.8 gives 7.
            eventSizes[i] = mean > 6.0 ? (int)mean : 0;
        } else {
            activity[i] = -qual;
            eventSizes[i] = 0;
        }
    }
}
