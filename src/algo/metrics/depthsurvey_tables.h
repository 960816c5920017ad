#pragma once
// The table files of Depthsurvey, one family per partition named "<output>.<partition>_<suffix>":
// from the run's statistics the summary, statistics and cumulative coverage tables; from the
// intervals, gathered result by result on the merge thread, the interval summary (written as each
// interval finishes), the interval statistics and, with a gene list, the gene summary.
//
// Every table is staged (StagedFile): it appears under its name only when complete, so a failed
// run leaves no short table behind.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algo/metrics/depthsurvey_stats.h"
#include "readdata/reference/locus.h"

class RefSeqTable;
class StagedFile;

namespace depthsurvey {

struct TableSettings {
    std::string name;        // the algo name, first in every message
    std::string outputPath;  // the per-locus output, which names the tables
    std::vector<int> covThresholds;
    const AttributeTable* attrs = nullptr;
    const DepthBins* bins = nullptr;
    bool omitSampleStat = false;
    bool omitLocusStat = false;
    bool omitIntervalStat = false;
    bool overlappingTranscriptCountMultiple = false;
};

// outputPath + "." + partition name + "_" + suffix.
std::string tableFileName(const std::string& outputPath, int mask, const char* suffix);

// The table suffixes, in the order the files are written.
extern const char* const kTableSuffixes[7];

// The "summary" and "statistics" files (nothing with omitSampleStat), then the cumulative coverage
// counts and proportions (nothing with omitLocusStat), per partition of the run's statistics.
void writeSummary(const TableSettings& s, const CoverageStats& run);
void writeStatistics(const TableSettings& s, const CoverageStats& run);
void writeCumulative(const TableSettings& s, const CoverageStats& run);

// A gene's statistics: every group of every partition from the start.
struct GeneCoverage {
    CoverageStats stats;
    std::string name;
};

// Gathers the shard results of one interval after the other (they come in genome order), finishes
// each interval into its interval summary row, the interval median ranks, the genes and the run.
class IntervalTables {
public:
    // geneList may be null; layouts give every group of every partition for the gene entries.
    IntervalTables(const TableSettings* settings, const RefSeqTable* geneList,
                   const std::vector<PartitionLayout>& layouts);
    ~IntervalTables();
    IntervalTables(const IntervalTables&) = delete;
    IntervalTables& operator=(const IntervalTables&) = delete;

    // One shard's statistics, from the region the shard was cut from.
    void add(const Interval& region, CoverageStats&& stats, CoverageStats& run);
    // Finishes the pending interval into run (close).
    void finish(CoverageStats& run);
    void finishInterval(const Interval& interval, const CoverageStats& stats);

    // Publishes the interval summary files.
    void closeSummaryFiles();
    void writeIntervalStatistics();
    void writeGeneSummary();

    const std::vector<GeneCoverage>& genes() const { return geneEntries; }

private:
    struct Region {
        std::string contig;
        bool hasContig = false;
        Locus start = 0, end = 0;
        bool operator==(const Interval& i) const;
    };
    const TableSettings* settings;
    const RefSeqTable* geneList;
    std::optional<Region> currentInterval;
    CoverageStats intervalStats;
    std::map<int, std::vector<RankCounts>> intervalRanks;
    std::map<int, std::unique_ptr<StagedFile>> intervalSummaryFiles;
    std::vector<GeneCoverage> geneEntries;
};

}  // namespace depthsurvey
