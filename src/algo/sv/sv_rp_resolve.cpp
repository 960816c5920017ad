/*
 * Decides which junction and insertion candidates become records and writes them. A candidate is
 * considered only while both its breakpoint records are live, and writing it marks both as used,
 * so the order of the steps and of the maps decides between candidates that share a record. The
 * resolve steps take candidates on their own evidence, with stricter tests in the first pass, and
 * enter the ends of well-scored ones in ctx.counts. The rescue steps accept weaker candidates
 * close to such ends, so they depend on the counts being filled before them.
 */
#include "algo/sv/sv_rp_resolve.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "algo/sv/sv_rp_trace.h"
#include "algo/sv/sv_vcf_text.h"
#include "readdata/reference/locus.h"

namespace {

// Distance reported when there is no counted end. The rescue steps test for d >= maxDistance, so
// it reads as too far for any maxDistance up to this value.
constexpr uint64_t kNone = 2147483647;

const char* contigName(const ResolveContext& ctx, uint32_t i) {
    return i < ctx.contigs->size() ? (*ctx.contigs)[i]->name : ".";
}

void countEnd(BreakendCounts& counts, char side, const std::string& contig, uint32_t pos) {
    ++counts[(size_t)sideIndex(side)][contig][pos];
}

bool bothLive(const BNDIndex& b, const ResolveContext& ctx) {
    return isLive(*b.first, *ctx.groups) && isLive(*b.second, *ctx.groups);
}

void markBothUsed(const BNDIndex& b, ResolveContext& ctx) {
    markUsed(*b.first, *ctx.groups);
    markUsed(*b.second, *ctx.groups);
}

// Each quality taken from the two records is the smaller of the pair, so the weaker side limits
// the score. Between contigs a span has no meaning and kNoDistance stands in for it.
double junctionScore(const BNDIndex& b, const ResolveContext& ctx, double normalPairs, double tumourPairs,
                     double nearestEnd) {
    const PointMtStruct& F = *b.first;
    const PointMtStruct& S = *b.second;
    const double span = b.contig1 == b.contig2 ? (double)std::labs((long)b.pos1 - (long)b.pos2) : kNoDistance;
    return ctx.score
        ->junctionScore(ctx.shiftSwitch, std::min(meanMapq(F), meanMapq(S)), std::min(F.refLen, S.refLen),
                        std::min(b.count1, b.count2), normalPairs, tumourPairs, nearestEnd, span,
                        std::min(F.reads, S.reads), b.shift)
        .score;
}

void writeJunction(const BNDIndex& b, ResolveContext& ctx, double score, bool counting) {
    const std::string name1 = contigName(ctx, b.contig1);
    const std::string name2 = contigName(ctx, b.contig2);
    // Only junctions the caller allows are counted, and the threshold is compared after qualOf on
    // both sides. The counted ends are what nearestCountedEnd later searches.
    if (counting && qualOf(score) >= qualOf(ctx.countThreshold)) {
        countEnd(*ctx.counts, b.first->side, name1, b.pos1);
        countEnd(*ctx.counts, b.second->side, name2, b.pos2);
    }
    ctx.writer->writeBreakendPair(b, name1, name2, score, ctx.filterThreshold);
    if (ctx.trace) ctx.trace->written(&b, ctx.step);
}

double insertionScore(const BNDIndex& x, const ResolveContext& ctx, const uint64_t normal[2], const uint64_t tumour[2],
                      const uint64_t distance[2]) {
    const PointMtStruct& F = *x.first;
    const PointMtStruct& S = *x.second;
    return ctx.score->insertionScore(normal, tumour, distance, 0, std::min(meanMapq(F), meanMapq(S)),
                                     std::min(F.refLen, S.refLen), std::min(F.clipLen, S.clipLen),
                                     std::min(F.reads, S.reads), (double)std::labs((long)F.pos - (long)S.pos));
}

void writeInsertion(const BNDIndex& x, const std::string& name, ResolveContext& ctx, double score) {
    const PointMtStruct& F = *x.first;
    const PointMtStruct& S = *x.second;
    const char ref = ctx.writer->insertionRef(name, x.pos1, F);
    // The sums are widened to 64 bits before adding, so two large counts cannot wrap.
    ctx.writer->writeInsertion(name, x.pos1, ref, score, ctx.filterThreshold, (uint64_t)F.reads + S.reads,
                               (uint64_t)F.depth + S.depth);
    if (ctx.records) ++*ctx.records;
    if (ctx.trace) ctx.trace->written(&x, ctx.step);
}

// Within the normal insert sizes: one 'L' and one 'R' record on one contig, the 'L' one at most
// maxGap + margin after the 'R' one, or at most margin - minGap before it.
bool withinNormalGap(const BNDIndex& b, const ResolveContext& ctx) {
    const PointMtStruct& F = *b.first;
    const PointMtStruct& S = *b.second;
    if (b.contig1 != b.contig2 || (F.side == 'L') != (S.side == 'R')) return false;
    // d is the 'L' position minus the 'R' position, whichever record comes first. With minGap
    // -500, maxGap 1000 and margin 500, values from -1000 to 1500 pass.
    const long d = F.side == 'L' ? (long)F.pos - (long)S.pos : (long)S.pos - (long)F.pos;
    return d < 0 ? d >= (long)ctx.minGap - ctx.margin : d <= (long)ctx.maxGap + ctx.margin;
}

}  // namespace

// Looks for the nearest counted end of the opposite side: for 'L' the first 'R' end at or after
// pos, for 'R' the last 'L' end strictly before it. An 'L' query at 1000 with an 'R' end at 1200
// gives 200; an 'R' query at 1000 skips an 'L' end at 1000 but gives 60 for one at 940.
uint64_t nearestCountedEnd(const BreakendCounts& counts, char side, const std::string& contig, uint32_t pos) {
    if (side == 'L') {
        auto c = counts[1].find(contig);
        if (c == counts[1].end()) return kNone;
        auto it = c->second.lower_bound(pos);
        return it == c->second.end() ? kNone : it->first - pos;
    }
    auto c = counts[0].find(contig);
    if (c == counts[0].end()) return kNone;
    auto it = c->second.upper_bound(pos);
    // No end lies before pos; stepping back from begin() would be undefined.
    if (it == c->second.begin()) return kNone;
    --it;
    return pos - it->first;
}

void resolveJunctions(const BNDMap& junctions, ResolveContext& ctx, bool firstPass) {
    for (const auto& [contig, byKey] : junctions) {
        for (const auto& [key, list] : byKey) {
            for (const auto& owned : list) {
                const BNDIndex& b = *owned;
                if (!bothLive(b, ctx)) continue;
                bool counting = false;
                // In the first pass a junction outside the normal gap needs at least one tumour
                // read pair (count3), and only such junctions may be counted. Those within the gap
                // are written without that support but are not counted. In a later pass every live
                // junction is written, uncounted.
                if (firstPass && !withinNormalGap(b, ctx)) {
                    if (b.count3 == 0) continue;
                    counting = true;
                }
                markBothUsed(b, ctx);
                writeJunction(b, ctx, junctionScore(b, ctx, b.count4, b.count3, kNoDistance), counting);
            }
        }
    }
}

void resolveInsertions(const INSMap& insertions, ResolveContext& ctx, bool firstPass) {
    for (const auto& [contig, byKey] : insertions) {
        for (const auto& [key, list] : byKey) {
            for (const BNDIndex& x : list) {
                if (!bothLive(x, ctx)) continue;
                // The first pass wants at most one normal read over both strands and minSupport
                // tumour reads on each of them. The sum is made in 64 bits so that it cannot wrap
                // to a small value.
                if (firstPass && ((uint64_t)x.count3 + x.count4 > 1 || x.count1 < ctx.minSupport ||
                                  x.count2 < ctx.minSupport))
                    continue;
                markBothUsed(x, ctx);
                const std::string name = contigName(ctx, x.contig1);
                const uint64_t normal[2] = {x.count4, x.count3};
                const uint64_t tumour[2] = {x.count2, x.count1};
                const uint64_t none[2] = {kNone, kNone};
                const double score = insertionScore(x, ctx, normal, tumour, none);
                // Unlike junctions, insertions are counted in either pass. Both ends share pos1,
                // and each is entered under its own record's side.
                if (qualOf(score) >= qualOf(ctx.countThreshold)) {
                    countEnd(*ctx.counts, x.first->side, name, x.pos1);
                    countEnd(*ctx.counts, x.second->side, name, x.pos1);
                }
                writeInsertion(x, name, ctx, score);
            }
        }
    }
}

void rescueJunctions(const BNDMap& junctions, ResolveContext& ctx) {
    for (const auto& [contig, byKey] : junctions) {
        for (const auto& [key, list] : byKey) {
            for (const auto& owned : list) {
                const BNDIndex& b = *owned;
                // Only junctions without tumour read pairs are rescued here.
                if (!bothLive(b, ctx) || b.count3 != 0) continue;
                uint64_t d = nearestCountedEnd(*ctx.counts, b.first->side, contigName(ctx, b.contig1), b.pos1);
                // The second end is tried only when the first has no counted end near enough, so d
                // is the first distance that qualifies, not the smaller of the two.
                if (d >= ctx.maxDistance)
                    d = nearestCountedEnd(*ctx.counts, b.second->side, contigName(ctx, b.contig2), b.pos2);
                if (d >= ctx.maxDistance) continue;
                markBothUsed(b, ctx);
                // Written with counting off: a rescued junction does not become a counted end that
                // could pull in further candidates.
                writeJunction(b, ctx, junctionScore(b, ctx, 0.0, 0.0, (double)d), false);
            }
        }
    }
}

void rescueInsertions(const INSMap& insertions, ResolveContext& ctx) {
    for (const auto& [contig, byKey] : insertions) {
        for (const auto& [key, list] : byKey) {
            for (const BNDIndex& x : list) {
                if (!bothLive(x, ctx)) continue;
                const std::string name = contigName(ctx, x.contig1);
                const uint64_t back = nearestCountedEnd(*ctx.counts, 'R', name, x.pos1);
                const uint64_t fwd = nearestCountedEnd(*ctx.counts, 'L', name, x.pos1);
                // Each direction needs either its own reads or a counted end nearby. With
                // minSupport 10 and maxDistance 300, count1 12 and count2 3 pass when fwd is 120
                // and fail when it is 300.
                if ((x.count1 < ctx.minSupport && back >= ctx.maxDistance) ||
                    (x.count2 < ctx.minSupport && fwd >= ctx.maxDistance))
                    continue;
                markBothUsed(x, ctx);
                const uint64_t normal[2] = {0, 0};
                const uint64_t tumour[2] = {x.count1, x.count2};
                const uint64_t distance[2] = {back, fwd};
                writeInsertion(x, name, ctx, insertionScore(x, ctx, normal, tumour, distance));
            }
        }
    }
}
