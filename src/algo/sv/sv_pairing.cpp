/*
 * Turns breakpoint records that belong together into variant calls, or into search intervals for
 * read pairs. Breakend junctions come ready made, while findInsertions first gathers insertions
 * from neighbouring records of opposite sides; each kind then has its own
 * GenerateIntervalsFromConnectedBNDs, and realigned records go through writeCalledRecords. These
 * steps share the live state of the records: they skip records no longer live and mark those they
 * call as used, so the order of steps and entries decides which call gets a record. Candidates and
 * intervals hold plain pointers, so their targets must stay in place.
 */
#include "algo/sv/sv_pairing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "algo/sv/sv_vcf_text.h"
#include "readdata/reference/locus.h"

bool isNearPair(const std::vector<PointMtStruct>& records, size_t i, const std::vector<PMUGroup>& groups,
                uint32_t gap) {
    if (i + 1 >= records.size()) return false;
    const PointMtStruct& a = records[i];
    const PointMtStruct& b = records[i + 1];
    // The difference is unsigned, so the list must be in ascending position order: 100 followed by
    // 95 wraps to a huge gap and is refused.
    return isLive(a, groups) && isLive(b, groups) && b.pos - a.pos <= gap && a.side != b.side;
}

namespace {

// Lower and upper bound of a breakend's read-pair search interval around p.
void bndBounds(char side, uint32_t p, uint32_t& lower, uint32_t& upper) {
    // The long side of the interval lies after p for 'L' and before it otherwise: p = 1000 gives
    // 979 to 1499 or 399 to 1019.
    if (side == 'L') {
        lower = p < 21 ? 0 : p - 21;
        upper = p + 499;
    } else {
        lower = p - 1 < 600 ? 0 : p - 601;
        upper = p + 19;
    }
}

void checkBounds(uint32_t lower1, uint32_t upper1, uint32_t lower2, uint32_t upper2) {
    if (upper1 < lower1) throw std::logic_error("UpBound1>=LoBound1");
    if (upper2 < lower2) throw std::logic_error("UpBound2>=LoBound2");
}

std::string contigName(const PairingContext& ctx, uint32_t i) {
    return i < ctx.contigs->size() ? (*ctx.contigs)[i]->name : ".";
}

void countEnd(BreakendCounts& counts, char side, const std::string& contig, uint32_t pos) {
    ++counts[(size_t)sideIndex(side)][contig][pos];
}

}  // namespace

RPRangeTable GenerateIntervalsFromConnectedBNDs(const BNDMap& junctions, PairingContext& ctx, uint32_t& maxSpan) {
    RPRangeTable table = makeRPRangeTable();
    auto& groups = *ctx.groups;
    for (const auto& [contig, byIndex] : junctions) {
        for (const auto& [index, list] : byIndex) {
            for (const auto& owned : list) {
                BNDIndex& b = *owned;
                PointMtStruct& first = *b.first;
                PointMtStruct& second = *b.second;
                // Tested for each junction because markUsed further down may have retired a record
                // that an earlier junction shares.
                if (!isLive(first, groups) || !isLive(second, groups)) continue;
                if (ctx.pairendMode) {
                    uint32_t lower1, upper1, lower2, upper2;
                    bndBounds(first.side, first.pos, lower1, upper1);
                    bndBounds(second.side, second.pos, lower2, upper2);
                    checkBounds(lower1, upper1, lower2, upper2);
                    // Row 0 takes junctions of opposite sides (L with R, R with L), row 1 those of
                    // equal sides (L with L: true != false gives 1).
                    const int row = (first.side == 'L') != (second.side == 'R') ? 1 : 0;
                    const int column = sideIndex(first.side);
                    table[(size_t)row][(size_t)column][b.contig1][lower1].push_back({upper1, lower2, upper2, &b});
                    // maxSpan is only raised, so the caller has to give it a start value. Only the
                    // first end is filed here, so only its span counts: 520 for 'L', 620
                    // otherwise, less when cut at 0.
                    maxSpan = std::max(maxSpan, upper1 - lower1);
                    continue;
                }
                markUsed(first, groups);
                markUsed(second, groups);
                const double span =
                    b.contig1 == b.contig2 ? (double)std::labs((long)b.pos2 - (long)b.pos1) : kNoDistance;
                const double score =
                    ctx.score
                        ->junctionScore(0, std::min(meanMapq(first), meanMapq(second)),
                                        std::min(first.refLen, second.refLen), std::min(b.count1, b.count2), 0.0,
                                        kNoDistance, kNoDistance, span, std::min(first.reads, second.reads), b.shift)
                        .score;
                const std::string name1 = contigName(ctx, b.contig1);
                const std::string name2 = contigName(ctx, b.contig2);
                // Only junctions that reach the threshold are counted, yet the pair is written
                // below in either case.
                if (qualOf(score) >= qualOf(kCallThreshold)) {
                    countEnd(*ctx.counts, first.side, name1, b.pos1);
                    countEnd(*ctx.counts, second.side, name2, b.pos2);
                }
                ctx.writer->writeBreakendPair(b, name1, name2, score, kCallThreshold);
            }
        }
    }
    return table;
}

bool pairInsertion(PointMtStruct& a, PointMtStruct& b, uint32_t contigIndex, int minReadSupport,
                   std::vector<BNDIndex>& out) {
    PointMtStruct& R = a.side == 'R' ? a : b;
    PointMtStruct& L = a.side == 'R' ? b : a;
    if ((long)a.reads <= (long)minReadSupport || (long)b.reads <= (long)minReadSupport) return false;
    if (a.clipLen < 20 || b.clipLen < 20) return false;
    BNDIndex ins;
    ins.first = &L;
    ins.second = &R;
    ins.contig1 = contigIndex;
    ins.contig2 = 0;
    // The insertion sits at the smaller of R.pos and the base before L.pos: 105 and 103 give
    // min(105, 102) = 102. The insertion overload reads contig1 for both ends, so contig2 stays 0.
    ins.pos1 = std::min(R.pos, L.pos - 1);
    out.push_back(std::move(ins));
    return true;
}

void findInsertions(PointMtMap& records, const ContigIndex& contigIndex, const std::vector<PMUGroup>& groups,
                    int minReadSupport, INSMap& out) {
    for (auto& [name, list] : records) {
        auto ci = contigIndex.find(name);
        if (ci == contigIndex.end() || list.size() < 2) continue;
        for (size_t k = 1; k < list.size(); ++k) {
            // A record can belong to two candidates, one with each neighbour. Nothing is marked
            // used here; when calls are written, the liveness test settles the clash. Candidates
            // point into list, so it must not be resized afterwards.
            if (!isAdjacentPair(list, k - 1, groups)) continue;
            std::vector<BNDIndex> found;
            if (pairInsertion(list[k - 1], list[k], (uint32_t)ci->second, minReadSupport, found)) {
                auto& slot = out[name][(unsigned)(k - 1)];
                for (BNDIndex& b : found) slot.push_back(std::move(b));
            }
        }
    }
}

namespace {

void insBounds(char side, uint32_t p, uint32_t& lower, uint32_t& upper) {
    if (side == 'R') {
        lower = p < 600 ? 0 : p - 600;
        upper = p + 20;
    } else {
        lower = p < 21 ? 0 : p - 21;
        upper = p + 499;
    }
}

}  // namespace

void GenerateIntervalsFromConnectedBNDs(INSMap& insertions, PairingContext& ctx, RPRangeTable& table, int& written,
                                        uint32_t& maxSpan) {
    auto& groups = *ctx.groups;
    for (auto& [contig, byIndex] : insertions) {
        for (auto& [index, list] : byIndex) {
            for (BNDIndex& b : list) {
                PointMtStruct& first = *b.first;
                PointMtStruct& second = *b.second;
                if (!isLive(first, groups) || !isLive(second, groups)) continue;
                const uint32_t p = b.pos1;
                if (ctx.pairendMode) {
                    uint32_t lower1, upper1, lower2, upper2;
                    insBounds(first.side, p, lower1, upper1);
                    insBounds(second.side, p, lower2, upper2);
                    checkBounds(lower1, upper1, lower2, upper2);
                    // Filed once under each end with the other end's interval as partner, so a
                    // search from either side can find it. &b points into the candidate vector,
                    // which must not grow while the table is in use.
                    table[2][(size_t)sideIndex(first.side)][b.contig1][lower1].push_back({upper1, lower2, upper2, &b});
                    table[2][(size_t)sideIndex(second.side)][b.contig1][lower2].push_back({upper2, lower1, upper1, &b});
                    maxSpan = std::max({maxSpan, upper1 - lower1, upper2 - lower2});
                    continue;
                }
                markUsed(first, groups);
                markUsed(second, groups);
                const uint64_t none[2] = {0, 0};
                const uint64_t far[2] = {2147483647, 2147483647};
                const double score = ctx.score->insertionScore(
                    none, far, far, 0, std::min(meanMapq(first), meanMapq(second)), std::min(first.refLen, second.refLen),
                    std::min(first.clipLen, second.clipLen), std::min(first.reads, second.reads),
                    (double)std::labs((long)first.pos - (long)second.pos));
                if (qualOf(score) >= qualOf(kCallThreshold)) {
                    countEnd(*ctx.counts, first.side, contig, p);
                    countEnd(*ctx.counts, second.side, contig, p);
                }
                const char ref = ctx.writer->insertionRef(contig, p, first);
                // The score took the smaller read count of the two records; the line carries the
                // sums, widened to 64 bits before adding.
                ctx.writer->writeInsertion(contig, p, ref, score, kCallThreshold,
                                           (uint64_t)first.reads + second.reads, (uint64_t)first.depth + second.depth);
                ++written;
            }
        }
    }
}

void writeCalledRecords(const std::map<std::string, std::vector<PointMtStruct*>>& collected,
                        const std::map<std::string, std::vector<RealignHit>>& hits, SvVcfWriter& writer,
                        uint32_t& callCounter, std::vector<PMUGroup>& groups, std::vector<CalledBreakpoint>& called,
                        bool fusions, uint32_t minSVSize, uint32_t maxSVSize) {
    for (const auto& [contig, list] : collected) {
        auto h = hits.find(contig);
        if (h == hits.end()) {
            std::fprintf(stderr, "Unable to find hit record for %s\n", contig.c_str());
            continue;
        }
        // Hit k belongs to record k, and the loop ends with the shorter of the two lists.
        for (size_t k = 0; k < list.size() && k < h->second.size(); ++k) {
            PointMtStruct& o = *list[k];
            const RealignHit& hit = h->second[k];
            if (hit.pos == RealignHit::kNoHit || !isLive(o, groups)) continue;
            const long K = o.pos;
            long L = 0, P = 0;
            const char* type = nullptr;
            if (hit.contig == contig) {
                // L and P are the two edges of the event. Side 'R' at 1000 with a hit at 1500
                // gives L 1000 and P 1500; the other side at 2000 with clipLen 30 and a hit at
                // 1470 gives L 1500 and P 2000.
                if (o.side == 'R') {
                    L = K;
                    P = hit.pos;
                } else {
                    L = (long)hit.pos + o.clipLen;
                    P = K;
                }
            } else if (fusions) {
                L = K + (o.side == 'R' ? o.clipLen : 0);
                P = hit.pos;
                // A contig of "=" leaves type open, so the size test below chooses DEL or DUP.
                if (hit.contig != "=") type = "FUS";
            }
            const bool placed = hit.contig == contig || fusions;
            if (placed) {
                if (!type) {
                    const long D = std::labs(P - L);
                    // L 1000 with P 1500 becomes a DEL written from 1000 to 1499, L 1000 with P
                    // 600 a DUP from 600 to 999. A distance outside minSVSize to maxSVSize leaves
                    // type null and writes nothing.
                    if (D >= (long)minSVSize && D <= (long)maxSVSize) type = L < P - 1 ? "DEL" : "DUP";
                }
                if (type) {
                    const std::string clip = clipSeq(o);
                    writer.writeImprecise(contig, (uint32_t)std::min(P, L), (uint32_t)(std::max(P, L) - 1), type,
                                          clip.empty() ? 'N' : clip[0], callCounter);
                }
            }
            // Reached also when nothing was written, as for an event of unwanted size or a hit on
            // another contig without fusions: the breakpoint still counts as called and its record
            // as used.
            called.push_back({anchorSeq(o) + clipSeq(o), (int)o.refLen});
            markUsed(o, groups);
        }
    }
}
