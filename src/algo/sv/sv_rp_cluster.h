// The read-pair clustering stage (ClusterPairs), the last calling stage of DetectSVs before the
// realignment. It brings the reads back in: every chunk of every contig is one task (BAMTrav) that
// walks the chunk in windows (RPProcess, sv_rp_process.h), adding read-pair support to the
// junctions and insertions of the earlier stages and finding new junctions and anchored
// insertions from the read pairs themselves. When every task has ended, six resolution steps in
// a fixed order write BND and <INS> records (sv_rp_resolve.h).
//
// Determinism: what the tasks find is merged into the clustering's own maps in chunk order after
// all tasks ended, so the output does not depend on which task finished first; the counters of
// the earlier stages' candidates that two chunks may reach are raised atomically. The read-source
// clones and reference copies the tasks use belong to one call and are released when it returns,
// also by an exception.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/sv_qual_score.h"
#include "algo/sv/sv_rp_process.h"
#include "algo/sv/sv_stage_data.h"
#include "algo/sv/zadu_sv_algo_param.h"

class FAHandle;
class PairCountTrace;
class ReadCache;
class SvVcfWriter;
class VCFCache;
class thread_coop;
struct Contig;

struct ClusterPairsArgs {
    thread_coop* coop = nullptr;  // null: every chunk inline, in chunk order
    VCFCache* mates = nullptr;    // each task reads through its own copy
    const ReadCache* reads = nullptr;
    Locus windowLength = 1000;
    const std::vector<const Contig*>* contigs = nullptr;  // the stages' contig list
    const FilteredReadNames* filtered = nullptr;
    PointMtMap* records = nullptr;
    int reachExtra = 100;  // side 'R' reach 520 + this; chunk margin at least this + 520
    bool junctionsOn = true;
    bool insertionsOn = true;
    Locus chunkLength = 1000000;
    std::vector<PMUGroup>* groups = nullptr;
    unsigned seedCap = 10;  // seed length at most twice this; also the overlap test's flank
    int isizeMargin = 500;
    unsigned minSVSize = 150;
    unsigned maxSVSize = 2147483647;
    unsigned minMatchLen = 40;
    int maxShift = 60;
    unsigned minSeedReads = 2;  // fewest reads of a seeded record
    unsigned lookAheadBase = 10;  // look-ahead = this + 480; largest anchored-insertion distance
    int minIsize = -500, maxIsize = 1000;
    int shiftSwitch = 0;
    const QualScore* score = nullptr;
    double countThreshold = 30.0;
    BreakendCounts* counts = nullptr;
    SvVcfWriter* writer = nullptr;
    double filterThreshold = 30.0;
    int* written = nullptr;  // written-record counter, raised by each <INS> line
    const ContigIndex* contigIndex = nullptr;
    FAHandle* reference = nullptr;
    BNDMap* junctions = nullptr;         // the breakend stage's; deleted here when junctions are on
    const INSMap* insertions = nullptr;  // the insertion stage's
    const RPRangeTable* ranges = nullptr;
    unsigned maxSpan = 0;
    unsigned rescueDistance = 300;
    unsigned minReadPairSupport = 10;
    int tumourIndex = 0;
    const ZaduSVAlgoParam* firstPass = nullptr;  // min_maq_sv, drop_flag_mask
    bool verbose = false;
    bool progress = true;  // the progress lines on standard error
    // Debug listing: every candidate left for resolution, with its counts and the step that wrote
    // it (sv_rp_trace.h). Null: none.
    PairCountTrace* trace = nullptr;
};

void ClusterPairs(const ClusterPairsArgs& args);

// The seed length: min(minMatchLen, 2 seedCap) rounded down to a multiple of 4, at most 32.
unsigned clusterSeedLength(unsigned minMatchLen, unsigned seedCap);

// Seeds the records with enough reads and bases (kmerOffset, kmer, headKmer, tailKmer of
// seedLen bases) and groups them by side and Upbound per contig index.
void seedPointRecords(PointMtMap& records, const ContigIndex& contigIndex, unsigned seedLen, unsigned minReads,
                      PointRefs& points, PointGroupIndex& groupIndex);

// One chunk of a contig: [chunkStart, chunkEnd) and the windows that serve it.
struct ChunkPlan {
    Locus chunkStart, chunkEnd, endClamp, firstWindow, lastWindow;
};
// The chunks of a contig of `length` bases from `start`, with windows of windowLength starting
// margin before each chunk and reaching lookAhead past it.
std::vector<ChunkPlan> planChunks(Locus start, Locus length, Locus chunkLength, Locus windowLength, Locus margin,
                                  Locus lookAhead, unsigned maxReach);

// The anchored-insertion pairing of one chunk: pass 1 'R' entries (A) against 'L' entries (B),
// pass 2 the other way; a pair gives an insertion at min of the 'L' pos and the 'R' pos - 1.
void pairAnchoredInsertions(const AnchorSupportMaps& anchors, unsigned contigIdx, unsigned maxDist,
                            unsigned minSupport, std::map<unsigned, std::vector<BNDIndex>>& out);
