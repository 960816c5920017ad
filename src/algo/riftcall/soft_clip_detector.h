// Soft-clip breakpoint detection of one window of the structural-variant first pass.
//
//   B1 evidence : every end clip (a soft clip or insertion at either end of a tumour read,
//                 possibly both together) with its clipped and anchored text, 'N' trimmed away;
//                 reads with no evidence (and every normal read) are kept for the support check;
//   B2 map      : evidence by breakpoint position, close positions joined (max_locus_gap);
//   B3 groups   : per position and side, evidence aligned to a common breakpoint and the best
//                 consensus of agreeing clips chosen;
//   B4 support  : the kept reads add support (tumour) or reject the candidate (normal reads that
//                 show the junction); as pool tasks when a window has many candidates;
//   B5 records  : the survivors, their breakpoint moved by the largest shift seen.
// Evidence points into the reads' base text, which stays unchanged until the window is done.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/sv/zadu_sv_algo_param.h"
#include "readdata/reference/locus.h"

class Read;
class thread_coop;

enum ClipSide : int { CLIP_LEADING = 0, CLIP_TRAILING = 1 };
enum ClipState : int { CLIP_OPEN = 0, CLIP_CHECKED = 1, CLIP_REJECTED = 2 };

// One piece of soft-clip evidence, or a consensus candidate.
struct SoftClipStruct {
    Locus pos = 0;  // first aligned base (leading clip) or the base after the last one (trailing)
    const char* clip = nullptr;
    uint32_t clipLen = 0;
    const char* anchor = nullptr;  // aligned bases next to the breakpoint
    uint32_t anchorLen = 0;
    int side = CLIP_LEADING;
    uint32_t count = 1;
    uint32_t mapqSum = 0;
    uint32_t maxShift = 0;    // largest breakpoint shift seen in the support check
    uint32_t shiftLimit = 0;  // shift at which a normal read's agreement rejects the candidate
    int state = CLIP_OPEN;
};

// One data record: breakpoint pos (0-based; POS is pos + 1), end = pos + 1.
struct ClipCandidate {
    Locus pos = 0;
    Locus end = 0;
    char type = 'L';  // 'L': clipped bases left of the breakpoint, 'R': right of it
    std::string ref;  // anchored bases
    std::string alt;  // clipped bases
    uint32_t rct = 0;
    uint32_t tmapq = 0;
    uint32_t rd = 0;
};

// The reference window [ws, we) narrowed to the read and, for a pair on opposite strands, to the
// fragment: bases beyond the mate's end are adapter read-through.
void limitToFragment(const Read& read, Locus& ws, Locus& we);

// Aligned blocks of a read: {reference start, reference end, read start}.
struct AlignedBlock {
    Locus refStart, refEnd;
    int32_t readStart;
};
// Read offset of pos through the blocks; -1 when no block holds it.
int refToReadOffset(Locus pos, const std::vector<AlignedBlock>& blocks);

// The support check of one candidate against the kept reads (B4). span: spanLow of side 0 and 1,
// spanHigh of side 0 and 1 of the candidate's position.
void countClipSupport(const std::vector<const Read*>& reads, SoftClipStruct& candidate, const uint32_t span[4],
                      uint32_t minMutLen, int tumourIndex);

// The window's candidates (B1 to B5), sorted by position. depth holds the tumour depth of each
// base of [fetchBegin, fetchBegin + depth.size()).
std::vector<ClipCandidate> detectSoftClips(const std::vector<Read*>& reads, Locus scanBegin, Locus scanEnd,
                                           const ZaduSVAlgoParam& param, int tumourIndex, Locus fetchBegin,
                                           const std::vector<uint32_t>& depth, thread_coop* coop);
