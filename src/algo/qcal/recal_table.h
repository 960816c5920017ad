#pragma once
// The recalibration table file in its two forms: the text form (five tab-separated tables:
// Arguments, Quantized, RecalTable0/1/2), which users keep and apply, and the partial form, a
// binary dump of a counting table that sharded runs write and a merge run adds up.
//
// The text reader fills RecalTableRows, the raw rows keyed by read-group name; the code that
// applies a table builds its lookup tables from them. Every value of a row that later becomes an
// index (qualities, contexts, cycles, quantized scores) is checked here, so nothing downstream
// addresses outside its table.

#include <array>
#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/part_coverage.h"
#include "algo/qcal/align_qual_base.h"

struct DimensionIndex {
    int min = 255;
    int max = 0;
};

struct RecalTableRows {
    RecalArguments args;
    std::vector<uint8_t> quantized;        // quality -> quantized score
    std::vector<int64_t> quantizedCounts;  // quality -> count, as the file has them
    // Read-group name -> event -> cell (RecalTable0).
    std::map<std::string, std::map<int, QCalDataUnit>> groups;
    // Read-group name -> event -> quality value -> cell (RecalTable1). Quality values of
    // insertion and deletion rows are the quality plus 33, as in the counting table.
    std::map<std::string, std::map<int, std::map<int, QCalDataUnit>>> qualities;
    // Read-group name -> event -> quality value -> covariate text -> cell (RecalTable2).
    using CovMap = std::map<std::string, std::map<int, std::map<int, std::map<std::string, QCalDataUnit>>>>;
    CovMap contexts, cycles;
    std::map<std::string, std::array<DimensionIndex, 3>> ranges;
    int minCycle = INT32_MAX;
    int maxCycle = INT32_MIN + 1;
};

// Writes the table: the text form, or with partial the binary partial form, whose trailer holds
// the stretches of the genome counted (coverage; none when null) and a checksum. An empty path
// writes nothing. The file appears under its name only when complete. Throws (see the .cpp) when
// the file cannot be written. Fills the empirical qualities of the cells it writes.
void writeRecalTable(AlignQualBase& table, const std::string& path, bool partial,
                     const PartCoverage* coverage = nullptr);

// Loads a partial file into table (arguments, layout, read groups, aliases, cells), which must be
// empty, and the stretches it covers into coverage when given. False after a message on stderr,
// also for a file cut short, failing its checksum, or in the text form.
bool readPartialTable(AlignQualBase& table, const std::string& path, PartCoverage* coverage = nullptr);

// Adds a loaded partial table into dst: refused (false, message on stderr naming path) when its
// arguments or layout differ from dst's; read groups are matched by key.
bool mergePartialTable(AlignQualBase& dst, AlignQualBase& src, const std::string& path);

// Loads the text form. False after a message on stderr; throws std::runtime_error
// "Recal table line is too long\n" for an overlong line.
bool readRecalTable(RecalTableRows& rows, const std::string& path, const char* sep);

namespace qcal {
// The quantization map of a quality histogram (maxQual + 1 entries), merged down to `levels` bins.
std::vector<int> quantizeQualities(const std::vector<uint64_t>& histogram, int maxQual, int levels);
}  // namespace qcal
