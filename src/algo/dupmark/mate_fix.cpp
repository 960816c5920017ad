/*
 * Works out corrected flags and template lengths and stores them by read pointer, leaving the
 * reads untouched. fixMate drives a window: it filters the reads by mask, lets extractMatePairs
 * find the pairs present and passes those to fixMatePair, then looks up far mates and passes what
 * it finds to fixMateFromInfo. Both routines use the same flag and length helpers, so a pair gets
 * the same treatment either way. The entries are valid only as long as the reads they point to.
 */
#include "algo/dupmark/mate_fix.h"

#include <cstdlib>
#include <vector>

#include "algo/algo.h"
#include "algo/dupmark/score_info.h"
#include "algo/dupmark/twinmark_param.h"
#include "base/timer.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/bam_record.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_clip.h"

namespace {

// A read may start before minEnd as long as it reaches past it: with from 200, minEnd 300 and to
// 400, a read [250, 301) is in range and [250, 300) is not.
bool inRange(const Read* r, int from, int minEnd, int to) {
    return from <= (int)r->start && (int)r->start < to && minEnd < (int)r->end;
}

// Reads carry their merged contig indices, which are what contigIndexOf gives for their names.
int contigOf(const Read* r) { return r->tid < 0 ? -1 : r->tid; }
int mateContigOf(const Read* r) { return r->mtid < 0 ? -1 : r->mtid; }

}  // namespace

void fixMatePair(const MergedBAMHeader* header, MateFixMap& fixes, const Read* x, const Read* y, int from,
                 int minEnd, int to) {
    (void)header;
    // y goes first only if it carries the first-of-pair bit; otherwise x does, whatever its own
    // flag says.
    const Read* first = (y->flag & BAM_FREAD1) ? y : x;
    const Read* second = first == y ? x : y;
    uint16_t f1 = first->flag, f2 = second->flag;
    bam_sync_mate_flags(f1, f2);
    const int tlen = bam_calc_tlen(contigOf(first), first->flag, (int)first->start, (int)first->end, contigOf(second),
                                   second->flag, (int)second->start, (int)second->end);
    if ((f1 != first->flag || tlen != first->isize) && inRange(first, from, minEnd, to))
        fixes[first] = MateFix{f1, tlen};
    // The second read's length is the first's negated, so the sum is zero exactly when it already
    // agrees.
    if ((f2 != second->flag || tlen + second->isize != 0) && inRange(second, from, minEnd, to))
        fixes[second] = MateFix{f2, -tlen};
}

void fixMateFromInfo(const MergedBAMHeader* header, MateFixMap& fixes, const Read* r, const int32_t* mateEnd,
                     const int32_t* mateFlags, int from, int minEnd, int to) {
    (void)header;
    if (!inRange(r, from, minEnd, to)) return;
    uint16_t own = r->flag, mate = (uint16_t)*mateFlags;
    bam_sync_mate_flags(own, mate);
    // Only the mate's end and flags come from the line; its contig and start are the read's own
    // mate fields.
    const int tlen = bam_calc_tlen(contigOf(r), r->flag, (int)r->start, (int)r->end, mateContigOf(r),
                                   *mateFlags & kBamFlagField, (int)r->mpos, *mateEnd);
    if (own != r->flag || tlen != r->isize) fixes[r] = MateFix{own, tlen};
}

void fixMate(const TwinmarkParam& param, AlgoContext* ctx, const MateInfoBase* mates, int from, int minEnd, int to,
             const std::list<Read*>& reads, int mask, MateFixMap& fixes) {
    if (reads.empty()) return;
    static TimerStat* timer = getTimer("fixMate");
    ScopedTimer scoped(timer);
    const MergedBAMHeader* header = ctx && ctx->reads ? ctx->reads->getHeader() : nullptr;
    std::list<Read*> candidates, pairs;
    for (Read* r : reads)
        if ((r->flag & mask) == 0) candidates.push_back(r);
    {
        static TimerStat* pairTimer = getTimer("find_pairEnds");
        ScopedTimer ps(pairTimer);
        extractMatePairs(candidates, pairs, 0);
    }
    // The list is flat, two neighbouring entries to a pair, so its length must be even.
    for (auto it = pairs.begin(); it != pairs.end();) {
        const Read* a = *it++;
        const Read* b = *it++;
        fixMatePair(header, fixes, a, b, from, minEnd, to);
    }
    for (const Read* s : candidates) {
        if (!inRange(s, from, minEnd, to)) continue;
        const bool sameContig = s->tid == s->mtid || s->tid < 0 || s->mtid < 0;
        // The same distance rule by which collectScoreInfo leaves out near mates, so a lookup
        // would find no line for them.
        if (sameContig && std::labs((long)s->start - (long)s->mpos) < param.pair_start_dist_thr) continue;
        const MateInfo* info = mates ? mates->lookup(s) : nullptr;
        if (info) fixMateFromInfo(header, fixes, s, &info->end, &info->flags, from, minEnd, to);
    }
}
