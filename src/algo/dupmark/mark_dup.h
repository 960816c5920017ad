// The duplicate decision of one Twinmark processing window.
//
// Reads become read-end records: a pair with both reads in the window, a pair whose mate is known
// only from its score-information line, a pair whose mate's data is missing, or a single fragment.
// Sorting puts records with the same ends (library, 5' positions, strands, mate contig) next to
// each other with the best one last; every other record of such a group is a duplicate. Pairs
// are decided first; a fragment that sits on an end of a kept pair is a duplicate too.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <vector>

#include "algo/dupmark/dup_metrics.h"
#include "algo/dupmark/mate_fix.h"

class Read;
class MateInfoBase;
struct AlgoContext;
struct TwinmarkParam;

struct PairEndRecord {
    int32_t library = 0;
    int32_t score = 0;
    uint32_t fivePrime1 = 0;
    uint32_t fivePrime2 = 0;
    int32_t ordinal = 0;
    int32_t mateContig = 0;
    const Read* read1 = nullptr;
    const Read* read2 = nullptr;
    uint8_t orientation = 0;  // bit 0: end 1 reverse, bit 1: end 2 reverse
    uint8_t duplicate = 0;
    uint8_t mateMissing = 0;
};

struct FragmentEndRecord {
    int32_t library = 0;
    uint32_t fivePrime = 0;
    int32_t score = 0;
    int32_t ordinal = 0;
    uint8_t reverse = 0;
    uint8_t duplicate = 0;
    uint8_t hasMappedMate = 0;
    const Read* read = nullptr;
};

// Ends of the pairs that stayed unmarked: (5' position, strand bit).
using KeptEndSet = std::set<std::pair<uint32_t, int32_t>>;
using DuplicateReadSet = std::set<const Read*>;

// Optical duplicates within one duplicate group (records [group, group + count)): reads whose
// tile coordinates, taken from their names, lie within `distance` pixels of each other in both
// axes form clusters; every read of a cluster but one counts. Only the window that owns the group's
// first end-1 read counts it.
int countOpticalDuplicates(const PairEndRecord* group, int count, int countFrom, int windowStart, int windowEnd,
                           int distance);

// The run's settings markDup works with, the same for every window.
struct MarkDupSettings {
    const TwinmarkParam& param;
    const std::vector<int>& libraryOfReadGroup;
    int candidateMask = 0;     // reads with any of these flags take no part in the grouping
    int opticalDistance = -1;  // pixels; optical duplicates are not counted when <= 0
    AlgoContext* ctx = nullptr;  // gives the header the mate fixes name contigs by; may be null
};

// The window: reads that start in [countFrom, end) and end after start are its own.
struct MarkDupWindow {
    int countFrom = 0;
    int start = 0;
    int end = 0;
};

// Where markDup's decisions go. The counters and histograms (one per library) add up over the
// windows; the duplicates are those of this window. fixes, when not null, receives mate fixes.
struct MarkDupOutputs {
    DuplicateReadSet& dups;
    std::vector<LibraryCounters>& counters;
    std::vector<Histogram>& opticalHistograms;
    MateFixMap* fixes = nullptr;
};

// Decides the duplicates among reads (one contig, coordinate order). The window's own reads are
// counted, and only they get mate fixes; the others still take part in the grouping. mates tells
// about the mates of reads whose mate is not among reads (may be null).
void markDup(const MarkDupSettings& settings, const MarkDupWindow& window, const std::list<Read*>& reads,
             const MateInfoBase* mates, MarkDupOutputs& out);
