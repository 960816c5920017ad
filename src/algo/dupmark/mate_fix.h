// Mate fixing: corrections of a read's mate-unmapped bit (0x8), mate-reverse bit (0x20) and
// template length so that they agree with the mate as it really is. The routines only collect
// corrections in a MateFixMap; Twinmark applies them when it writes the reads. A read gets an
// entry only when it lies in range (from <= start < to, end > minEnd) and something changes.
#pragma once

#include <cstdint>
#include <list>
#include <map>

class Read;
class MergedBAMHeader;
class MateInfoBase;
struct AlgoContext;
struct TwinmarkParam;

struct MateFix {
    int32_t flag = 0;        // the corrected 16-bit SAM flag
    int32_t insertSize = 0;  // the corrected template length
};

using MateFixMap = std::map<const Read*, MateFix>;

// Both reads of a pair are in hand.
void fixMatePair(const MergedBAMHeader* header, MateFixMap& fixes, const Read* x, const Read* y, int from,
                 int minEnd, int to);
// The mate is known from its score-information line (its end and flags).
void fixMateFromInfo(const MergedBAMHeader* header, MateFixMap& fixes, const Read* r, const int32_t* mateEnd,
                     const int32_t* mateFlags, int from, int minEnd, int to);
// Corrections for one window: pairs found among the reads whose flag misses mask, the others
// from the mate information.
void fixMate(const TwinmarkParam& param, AlgoContext* ctx, const MateInfoBase* mates, int from, int minEnd, int to,
             const std::list<Read*>& reads, int mask, MateFixMap& fixes);
