// Resolution of the read-pair clustering's candidates: which junctions (BNDIndex of a BNDMap) and
// insertions (of an INSMap) become BND and <INS> records, their scores, and the breakpoint
// records they use up. The steps run on the calling thread after every chunk task ended, in the
// order ClusterPairs fixes; a record used by one step is not live for any later one.
//
// Writes go through SvVcfWriter, which checks each of them: a short write ends the run.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/sv/sv_qual_score.h"
#include "algo/sv/sv_stage_data.h"

class PairCountTrace;
class SvVcfWriter;
struct Contig;

struct ResolveContext {
    std::vector<PMUGroup>* groups = nullptr;
    const QualScore* score = nullptr;
    BreakendCounts* counts = nullptr;
    SvVcfWriter* writer = nullptr;
    const std::vector<const Contig*>* contigs = nullptr;  // the stages' contig list
    int shiftSwitch = 0;
    double countThreshold = 30.0;   // a written call's ends are counted from this QUAL on
    double filterThreshold = 30.0;  // FILTER PASS from this QUAL on
    int minGap = -500, maxGap = 1000, margin = 500;  // the normal insert sizes of the gap rule
    unsigned minSupport = 10;                         // tumour support of an insertion side
    unsigned maxDistance = 300;                       // rescue distance to a counted end
    int* records = nullptr;                           // raised by every <INS> line
    PairCountTrace* trace = nullptr;                  // debug listing: told which step wrote what
    const char* step = "";                            // the step running, for the trace
};

// BND pairs. First pass: a pair of one 'L' and one 'R' record on one contig within the normal
// insert sizes is written uncounted; any other needs tumour read pairs and is counted. Second
// pass: every live junction, uncounted.
void resolveJunctions(const BNDMap& junctions, ResolveContext& ctx, bool firstPass);
// <INS> records. The first pass keeps the insertions with normal support of at most 1 and tumour
// support of at least minSupport on both sides; the second pass takes every live one.
void resolveInsertions(const INSMap& insertions, ResolveContext& ctx, bool firstPass);
// Junctions without tumour read pairs whose end lies within maxDistance of a counted end.
void rescueJunctions(const BNDMap& junctions, ResolveContext& ctx);
// Insertions whose weak sides lie within maxDistance of a counted end.
void rescueInsertions(const INSMap& insertions, ResolveContext& ctx);

// The distance from an end (side, contig, pos) to the nearest counted end it faces, kNoDistance
// as an integer when none.
uint64_t nearestCountedEnd(const BreakendCounts& counts, char side, const std::string& contig, uint32_t pos);
