#pragma once
// Depthsurvey: depth of coverage per reference position, summarised per sample (or per other
// read-group attribute), per run, per interval and per gene.
//
// Who does what: the constructor parses the options, numbers the read-group attributes, builds the
// depth bins and the partition layouts, and opens the per-locus output with its column header.
// Each worker's Engine (depthsurvey_engine.h) turns a shard into a part file of per-locus lines and
// the shard's statistics (or, when its turn has come, writes the lines straight to the output,
// locus_text_output.h). accumulate (merge thread, genome order) appends the part to the
// per-locus output and gathers the statistics interval by interval (depthsurvey_tables.h), which
// writes each finished interval's row. close (one pool task) finishes the last interval and writes
// the run's summary, statistics and cumulative tables, the interval statistics and gene summary.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/metrics/depthsurvey_engine.h"
#include "algo/metrics/depthsurvey_stats.h"
#include "algo/metrics/depthsurvey_tables.h"
#include "algo/metrics/locus_text_output.h"
#include "base/temp_files.h"

class RefSeqTable;

class Depthsurvey : public Algo {
public:
    using Engine = depthsurvey::Engine;
    using Result = depthsurvey::Result;
    using LocusCounts = depthsurvey::LocusCounts;
    using DepthBins = depthsurvey::DepthBins;
    using GroupKey = depthsurvey::GroupKey;
    using GroupStats = depthsurvey::GroupStats;
    using RankCounts = depthsurvey::RankCounts;
    using CoverageStats = depthsurvey::CoverageStats;
    using GeneCoverage = depthsurvey::GeneCoverage;

    Depthsurvey(AlgoContext* ctx, int argc, char** argv);
    ~Depthsurvey() override;

    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;

private:
    void appendPart(const Shard& shard, Result& result);

    depthsurvey::AttributeTable attributes;
    std::set<int> partitions;
    DepthBins bins;
    std::vector<int> covThresholds;
    depthsurvey::CountSettings counting;
    depthsurvey::TableSettings tables;
    std::unique_ptr<RefSeqTable> geneList;
    std::unique_ptr<depthsurvey::IntervalTables> intervals;
    CoverageStats runStats;
    std::string outputPath;
    StagedFile outputFile;
    std::unique_ptr<LocusTextOutput> locusOutput;  // after the header; null without per-locus lines
};
