// Pairing of breakpoint records into calls: the resolution of the breakend junctions found by the
// traversal (BRNResol1), the pairing of adjacent left and right clips into insertions (INSTrav)
// and their resolution, and, after the realignment, the writing of the realigned records. With
// pairend_mode set the junctions and insertions become read-pair search intervals for the
// read-pair clustering instead of records, and their breakpoint records stay live.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/sv/sv_qual_score.h"
#include "algo/sv/sv_stage_data.h"

class SvVcfWriter;
struct Contig;

// Records i and i + 1 both live, at most gap bases apart (unsigned difference) and of different
// sides.
bool isNearPair(const std::vector<PointMtStruct>& records, size_t i, const std::vector<PMUGroup>& groups,
                uint32_t gap);
inline bool isAdjacentPair(const std::vector<PointMtStruct>& records, size_t i, const std::vector<PMUGroup>& groups) {
    return isNearPair(records, i, groups, 10);
}

// What the resolution steps share.
struct PairingContext {
    std::vector<PMUGroup>* groups = nullptr;
    int pairendMode = 0;
    const QualScore* score = nullptr;
    BreakendCounts* counts = nullptr;
    SvVcfWriter* writer = nullptr;
    const std::vector<const Contig*>* contigs = nullptr;  // the stages' contig list
};

// The score threshold of the stages' writers: QUAL below it gives FILTER q30.
inline constexpr double kCallThreshold = 30.0;

// The breakend overload of GenerateIntervalsFromConnectedBNDs: every junction whose two records
// are live is scored and written as two BND lines (both records used), or in pairend_mode turned
// into a search interval. Returns the fresh interval table; maxSpan the largest interval span.
RPRangeTable GenerateIntervalsFromConnectedBNDs(const BNDMap& junctions, PairingContext& ctx, uint32_t& maxSpan);

// An insertion from adjacent records a and b of different sides, both with more reads than
// minReadSupport and clipLen >= 20.
bool pairInsertion(PointMtStruct& a, PointMtStruct& b, uint32_t contigIndex, int minReadSupport,
                   std::vector<BNDIndex>& out);
// INSTrav: the insertion candidates of every contig that has a stage index.
void findInsertions(PointMtMap& records, const ContigIndex& contigIndex, const std::vector<PMUGroup>& groups,
                    int minReadSupport, INSMap& out);
// The insertion overload: each candidate whose records are live is scored and written as one INS
// line (both records used; written + 1), or in pairend_mode added to row 2 of the table.
void GenerateIntervalsFromConnectedBNDs(INSMap& insertions, PairingContext& ctx, RPRangeTable& table, int& written,
                                        uint32_t& maxSpan);

// Writes the realigned records with a hit as imprecise records (by distance DEL or DUP, or FUS
// to another contig when fusions are enabled), remembers each as called and marks it used.
void writeCalledRecords(const std::map<std::string, std::vector<PointMtStruct*>>& collected,
                        const std::map<std::string, std::vector<RealignHit>>& hits, SvVcfWriter& writer,
                        uint32_t& callCounter, std::vector<PMUGroup>& groups, std::vector<CalledBreakpoint>& called,
                        bool fusions, uint32_t minSVSize, uint32_t maxSVSize);
