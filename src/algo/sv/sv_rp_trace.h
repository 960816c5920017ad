// A debug listing of the read-pair clustering: one row per junction and insertion candidate that
// the chunk tasks leave for resolution, with its four counters and the resolution step that wrote
// it. The records written to the SV VCF show only the breakpoint records' read counts (AD) and a
// QUAL into which the read-pair counts enter clamped; this table shows the counts themselves, so
// that they can be checked against the reads.
//
// Rows are taken in ClusterPairs after the chunk tasks ended and before the first resolution
// step; a writer names the candidate it writes while that candidate is alive (the breakend
// stage's junctions are deleted in the third step), so a candidate is known by its address.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/sv_stage_data.h"

struct Contig;

class PairCountTrace {
public:
    // The candidates of one map; `source` names where they came from ("stage" for the breakend
    // and insertion stages', "pairs" for those the read pairs found).
    void addJunctions(const char* source, const BNDMap& junctions, const std::vector<const Contig*>& contigs);
    void addInsertions(const char* source, const INSMap& insertions, const std::vector<const Contig*>& contigs);
    // A resolution step writes candidate c (one of those added).
    void written(const BNDIndex* c, const char* step);

    // The table: a header line, then one line per candidate in the order added.
    std::string text() const;
    size_t size() const { return rows.size(); }

private:
    struct Row {
        std::string step = "-", source, type, contig1, contig2;
        uint32_t pos1 = 0, pos2 = 0;
        int shift = 0;
        char side1 = 'L', side2 = 'L';
        uint32_t recordPos1 = 0, recordPos2 = 0, reads1 = 0, reads2 = 0, depth1 = 0, depth2 = 0;
        uint32_t count[4] = {0, 0, 0, 0};
    };
    void add(const char* source, const char* type, const BNDIndex& c, const std::string& contig1,
             const std::string& contig2);

    std::vector<Row> rows;
    std::map<const BNDIndex*, size_t> byCandidate;
};
