/*
 * Seeds each junction search with the K bases around a record's breakpoint and grows that seed
 * into a full match. prepareKmers has to run first, as it sets kmerOffset and fills the KmerMap
 * that the tasks walk. A task then goes from its record's reverse complement to a position table,
 * tries one partner after another through tryKmerJunction, and stores the first hit under a lock.
 * seedExtendMatch returns true for no match, which its caller relies on.
 */
#include "algo/sv/sv_brn_trav.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/sysinfo.h"

unsigned long prepareKmers(PointMtMap& records, unsigned minMatchLen, unsigned K, int minReadSupport, KmerMap& kmers,
                           unsigned long& maxWords) {
    unsigned long n = 0;
    maxWords = 0;
    const unsigned half = K / 2;
    for (auto& [name, list] : records) {
        for (PointMtStruct& r : list) {
            const unsigned len = (unsigned)r.refLen + r.clipLen;
            if (len < minMatchLen || r.clipLen < 10 || r.refLen < 10 || r.clipLen < half) {
                r.kmerOffset = -1;
                continue;
            }
            // The k-mer straddles the breakpoint, with K/2 bases before it. With K 20 and clipLen
            // 30 the offset is 20 and the k-mer covers bases 20 to 39, ten clipped and ten
            // anchored.
            r.kmerOffset = (int16_t)(r.clipLen - half);
            if ((long)r.reads > (long)minReadSupport) {
                r.kmer = packedBases(r.seq, (uint64_t)r.kmerOffset, K);
                // The map keeps pointers into the record lists, so those lists must not grow or be
                // reordered while kmers is in use.
                kmers[name].push_back(&r);
                ++n;
                maxWords = std::max<unsigned long>(maxWords, packedWordCount(len));
            }
        }
    }
    return n;
}

void buildKmerPositions(const BASE_BIN_TYPE* aWords, uint64_t pad, unsigned n, unsigned K, KmerPositions& out) {
    out.clear();
    out.max_load_factor(1.0f);
    if (n < K) return;
    for (unsigned p = n - K + 1; p-- > 0;) out[packedBases(aWords, pad + p, K)].push_back(p);
}

bool seedExtendMatch(const BASE_BIN_TYPE* A, uint64_t pad, unsigned n, const PointMtStruct& Q,
                     const KmerPositions& positions, unsigned K, unsigned minTotal, unsigned boundary, unsigned minFlank,
                     char sideP, SeedMatch& m) {
    const unsigned nB = (unsigned)Q.clipLen + Q.refLen;
    const unsigned half = K / 2;
    if (minTotal > nB || Q.kmerOffset < 0) return true;
    auto found = positions.find(Q.kmer);
    if (found == positions.end() || found->second.empty()) return true;
    const unsigned s = (unsigned)Q.kmerOffset;
    for (unsigned p : found->second) {
        // Q's breakpoint lies half a k-mer into the seed, so p + half is where it lands in A. With
        // boundary 50, half 10 and p 43 the shift is 3; a negative shift means it lands among P's
        // anchored bases.
        int shift = (int)p + (int)half - (int)boundary;
        const long limit = std::min<long>((long)p + nB - s, (long)n);
        const long count = limit - (long)(p + K);
        const unsigned after =
            count > 0 ? forwardMatchLength(A, pad, p + K, Q.seq, s + K, (int)count) : 0;
        unsigned fwd = K + after - half;
        if (fwd < minFlank) continue;
        const unsigned mBack = std::min(p, s);
        // A seed at base 0 of either sequence has nothing before it, and p - 1 or s - 1 would
        // wrap, hence the mBack test.
        const unsigned c = mBack > 0 ? backwardMatchLength(A, pad, p - 1, Q.seq, s - 1, (int)mBack) : 0;
        unsigned bwd = c + half;
        if (bwd < minFlank) continue;
        const unsigned total = bwd + fwd;
        if ((int)total < (int)minTotal) continue;
        long pos1 = m.pos1;
        bool ok = true;
        if (shift < 0) {
            if (sideP != 'R') {
                pos1 -= shift;
            } else if (pos1 + shift > 0) {
                pos1 += shift;
            } else {
                // Moving back by the overlap would put pos1 at or below 0, so the split moves
                // towards the right end of the match, leaving exactly minFlank bases after it. The
                // total stays the same: bwd 40 and fwd 25 with minFlank 10 become 55 and 10.
                shift += (int)fwd - (int)minFlank;
                if (shift >= 0 || pos1 + shift > 0) {
                    bwd += fwd - minFlank;
                    fwd = minFlank;
                    pos1 += shift;
                } else {
                    ok = false;
                }
            }
        }
        if (!ok) continue;
        m.startA = p - c;
        m.startB = s - c;
        m.total = bwd + fwd;
        m.bwd = bwd;
        m.fwd = fwd;
        m.shift = shift;
        m.pos1 = pos1;
        return false;
    }
    return true;
}

namespace {

// The per-thread scratch array of A; grows to the largest request and lives with the thread.
BASE_BIN_TYPE* scratchArray(unsigned long words) {
    thread_local std::vector<BASE_BIN_TYPE> scratch;
    if (scratch.size() < words) scratch.resize(words);
    return scratch.data();
}

struct TaskView {
    const PointMtStruct& P;
    const BASE_BIN_TYPE* A;
    uint64_t pad;
    unsigned n;
    const KmerPositions& positions;
};

std::unique_ptr<BNDIndex> tryKmerJunction(const TaskView& v, const PointMtStruct& Q, int contigP, int contigQ,
                                          const BRNTravShared& sh) {
    const PointMtStruct& P = v.P;
    if (contigP == contigQ) {
        const long d = std::labs((long)P.pos - (long)Q.pos);
        if (d <= (long)sh.minDistance || d > (long)sh.maxDistance) return nullptr;
    }
    SeedMatch m;
    m.pos1 = (long)P.pos - (P.side == 'R' ? 1 : 0);
    // The match must be at least as long as the longer clip: with clips of 35 and 48 and
    // minMatchLen 30, 48 bases have to agree.
    const unsigned minTotal = std::max<unsigned>({Q.clipLen, P.clipLen, sh.minMatchLen});
    if (seedExtendMatch(v.A, v.pad, v.n, Q, v.positions, sh.K, minTotal, P.refLen, sh.minFlank, P.side, m))
        return nullptr;
    auto b = std::make_unique<BNDIndex>();
    extractJunctionSeq(m.shift, v.A, (int)m.startA, (int)P.refLen, (int)m.total, P.side == 'L', Q.side == 'R', b->seq1,
                       b->seq2, v.pad);
    b->first = const_cast<PointMtStruct*>(&P);
    b->second = const_cast<PointMtStruct*>(&Q);
    b->contig1 = (uint32_t)contigP;
    b->contig2 = (uint32_t)contigQ;
    b->pos1 = (uint32_t)m.pos1;
    b->pos2 = Q.pos - (Q.side == 'R' ? 1 : 0);
    b->shift = m.shift;
    b->count1 = m.bwd;
    b->count2 = m.fwd;
    return b;
}

void reportProgress(BRNTravShared& sh, unsigned long c) {
    std::lock_guard<std::mutex> lock(sh.progressMutex);
    if (sh.totalPairs == 0) {
        sh.pairsDone += c;
        return;
    }
    const unsigned long old = sh.pairsDone;
    sh.pairsDone += c;
    const int pct = (int)(sh.pairsDone * 100 / sh.totalPairs);
    const int oldPct = (int)(old * 100 / sh.totalPairs);
    // Prints only when a multiple of 5 percent is crossed: 9 to 10 prints, 10 to 14 does not. pct
    // is therefore at least 5 here and can divide elapsed.
    if (oldPct / 5 < pct / 5 && sh.progress) {
        const double elapsed = getWallTime() - sh.startTime;
        const double remaining = elapsed / pct * (100 - pct);
        std::fprintf(stderr,
                     "Riftcall 2nd stage: progress %d%%, elapsed %.1fs, est remaining %.1fs, cur mem %dMB, peak mem "
                     "%dMB\n",
                     pct, elapsed, remaining, (int)(getMemoryUsage() >> 20), (int)(getPeakRSS() >> 20));
    }
}

}  // namespace

void BRNTravTask(KmerMap::const_iterator contig, unsigned index, BRNTravShared& sh) {
    const PointMtStruct& P = *contig->second[index];
    if (!isLive(P, *sh.groups) || (long)P.reads <= (long)sh.minReads) return;
    auto pc = sh.contigIndex->find(contig->first);
    if (pc == sh.contigIndex->end()) return;
    const unsigned n = (unsigned)P.clipLen + P.refLen;
    const size_t w = packedWordCount(n);
    BASE_BIN_TYPE* A = scratchArray(std::max<unsigned long>(sh.scratchWords, w));
    reverseComplementWords(P.seq, w, A);
    // The unused bases at the end of the last word come first once the words are reversed, so A's
    // real bases start at pad.
    const uint64_t pad = BASE_PER_DATA * w - n;
    KmerPositions positions;
    buildKmerPositions(A, pad, n, sh.K, positions);
    if (n < sh.minMatchLen) return;
    const TaskView view{P, A, pad, n, positions};

    unsigned long counted = 0;
    std::unique_ptr<BNDIndex> junction;
    for (auto it = contig; it != sh.kmers->end(); ++it) {
        if (junction) {
            counted += it->second.size();
            continue;
        }
        auto qc = sh.contigIndex->find(it->first);
        if (qc == sh.contigIndex->end()) continue;
        const size_t from = it == contig ? index + 1 : 0;
        for (size_t q = from; q < it->second.size(); ++q) {
            ++counted;
            junction = tryKmerJunction(view, *it->second[q], pc->second, qc->second, sh);
            if (junction) {
                // Pairs left untested after a hit still count, so an early stop does not hold back
                // the percentage: a hit at q 2 in a list of 8 adds the remaining 5.
                counted += it->second.size() - q - 1;
                break;
            }
        }
    }
    if (junction) {
        std::lock_guard<std::mutex> lock(sh.bndMutex);
        auto& slot = (*sh.out)[contig->first][index];
        slot.clear();
        slot.push_back(std::move(junction));
    }
    if (counted) reportProgress(sh, counted);
}
