#pragma once
// Coverage against GC content. The reference is seen as overlapping windows of 100 bases, one
// starting at every position; each window gets a GC bin 0..100 (its GC percentage), or none when it
// holds more than 4 N bases. Every read is assigned one window: a forward read the window that
// starts one base after its first aligned base, a reverse read the window that ends with its last
// aligned base. Per accumulation level (all reads, or one sample, library or read group) the
// accumulator counts per GC bin the windows of the genome and the reads, bases and errors of the
// reads assigned to windows of that bin.
//
// The engine (tiltcurve_algo.cpp) computes the GC bin of every position of a shard once, sliding
// the window by one base, keeps them in a table that it carries from batch to batch, and hands every
// read to TiltcurveMetric::addRead with that table. The windows are counted by the shard that holds
// their position, so each is counted once in the run. The derived values (normalized coverage,
// dropouts) are computed on the run totals only, at close.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "algo/metrics/read_metrics.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/reads/read.h"

struct ReadGroupInfo;

constexpr int kTiltcurveWindow = 100;
constexpr int kTiltcurveBins = 101;

// One accumulation unit: one row group in each table.
struct TiltcurveLevel {
    std::string level;  // "ALL_READS", "SAMPLE", "LIBRARY" or "READ_GROUP"
    bool uniqueOnly = false;
    std::string value;  // "All Reads", or the sample, library or read-group name
};

struct TiltcurveSettings {
    int windowSize = kTiltcurveWindow;
    bool alsoIgnoreDuplicates = false;
    std::set<std::string> accumulationLevels{"ALL_READS"};
    const std::vector<TiltcurveLevel>* levels = nullptr;
};

struct TiltcurveGcRow {
    int gc = 0;
    int64_t windows = 0;
    int64_t readStarts = 0;
    int meanBaseQuality = 0;
    double normalizedCoverage = 0;
    double errorBarWidth = 0;
};

struct TiltcurveLevelStats {
    int64_t windows[kTiltcurveBins] = {};
    int64_t readStarts[kTiltcurveBins] = {};
    int64_t bases[kTiltcurveBins] = {};
    int64_t errors[kTiltcurveBins] = {};
    int64_t totalClusters = 0;
    int64_t alignedReads = 0;
    std::vector<TiltcurveGcRow> rows;
    double atDropout = 0, gcDropout = 0;
    double gcNc[5] = {};
};

// The level list of a run: All Reads (and its unique-only twin), then one entry per distinct
// sample, library and read-group name of the read groups, in header order, for the levels asked for.
void buildTiltcurveLevels(const TiltcurveSettings& settings, const std::vector<ReadGroupInfo>& readGroups,
                          std::vector<TiltcurveLevel>& levels);

// The names a read group goes by in the levels: SM, LB, and PU else ID; "unknown" when missing.
std::string tiltcurveSampleName(const ReadGroupInfo* rg);
std::string tiltcurveLibraryName(const ReadGroupInfo* rg);
std::string tiltcurveReadGroupName(const ReadGroupInfo* rg);

// The sliding window's counts; restart makes the next call count the whole window.
struct TiltcurveWindowState {
    int nCount = 0;
    int gcCount = 0;
    char leaving = 0;
    bool restart = true;
};

// GC bin of the window [windowStart, windowEnd) of ref (whose first base is at refStart), or -1 for
// more than 4 N bases. Without restart the window must start one base after the previous call's.
int tiltcurveWindowGc(const std::string& ref, Locus refStart, Locus windowStart, Locus windowEnd,
                      TiltcurveWindowState& state);

// Mismatches of the aligned bases against ref plus inserted and deleted bases, over the part of the
// read that ref covers.
int countMismatchesWithInsDel(const Read* read, const std::string& ref, Locus refStart);

// The window position a read is assigned to (forward: start + 1, reverse: end - window); can be 0
// or negative, which no window has.
inline int64_t tiltcurveReadPosition(const Read* read, int window) {
    return (read->flag & BAM_FREVERSE) ? (int64_t)read->end - window : (int64_t)read->start + 1;
}

class TiltcurveMetric : public ReadMetrics {
public:
    explicit TiltcurveMetric(const TiltcurveSettings* settings);

    // Reads come through addRead only, with the engine's GC table.
    void handleRead(const BAMRead* read, const std::string& ref, Locus refStart) override;
    // Adds one read to every matching level. gcTable slot k holds the GC bin of the window at
    // tableStart + k, -1 for a window without bin or never computed.
    void addRead(const Read* read, const std::string& ref, Locus refStart, const std::vector<int>& gcTable,
                 Locus tableStart);
    // Counts one window of GC bin g in every level.
    void addWindow(int g) {
        for (auto& s : stats) ++s.windows[g];
    }
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;
    int numTables() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) override;
    void getLines(std::vector<std::vector<std::string>>& lines) override;
    long getReadCount() const override { return 0; }
    void getSummaryTitles(std::string& title) const;
    void getSummaryLines(std::vector<std::string>& lines) const;

    // -1: rows already computed; 0: no read starts; 1: computed now.
    static int finalizeLevel(TiltcurveLevelStats& s);

    const TiltcurveSettings* settings;
    std::vector<TiltcurveLevelStats> stats;  // one per level
    std::vector<int> finalized;              // one per level
};

class TiltcurveMetricMetricBuilder : public ReadMetricsFactory {
public:
    explicit TiltcurveMetricMetricBuilder(TiltcurveSettings s) : settings(std::move(s)) {}
    std::unique_ptr<ReadMetrics> create() const override { return std::make_unique<TiltcurveMetric>(&settings); }
    TiltcurveSettings settings;
};
