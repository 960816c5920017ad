#pragma once
// The alignment summary of one read category (Mapsummary's accumulator): read and base counts,
// alignment, mismatch and indel rates, chimeras and adapter reads. A read is measured once into an
// AlignmentReadTally, which is then added to each category the read belongs to
// (MultiCategroyReadMetric in multi_category.h routes it).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/read_metrics.h"

// High mapping quality, and the largest insert of a pair that is not a chimera.
inline constexpr int kSummaryHighMapq = 20;
inline constexpr int kSummaryMaxInsertSize = 100000;

struct AlignmentSummarySettings {
    const std::vector<std::string>* adapterKmers = nullptr;
    int maxInsertSize = kSummaryMaxInsertSize;
};

// What one read adds to the counts of a category. The read is looked at once and its tally added
// to each category it belongs to (its end's and the pairs', or the unpaired one).
struct AlignmentReadTally {
    bool counted = false;  // a primary alignment: secondary and supplementary ones count nowhere
    bool pf = false;       // passed the vendor checks
    bool aligned = false;  // passed and mapped: the alignment columns count it
    bool hq = false;       // aligned with a high mapping quality
    int64_t bases = 0;
    int adapter = 0, noise = 0, forward = 0, inPairs = 0, chimeraCandidate = 0, chimera = 0;
    int64_t compared = 0, q20 = 0, mismatches = 0, indels = 0;
    std::vector<int> cycles;  // 1-based cycle of each no-call and mismatch
};

class AlignmentSummaryMetric : public ReadMetrics {
public:
    using Tally = AlignmentReadTally;

    explicit AlignmentSummaryMetric(const AlignmentSummarySettings* s) : settings(s) {}

    void handleRead(const BAMRead* read, const std::string& ref, Locus refStart) override {
        measure(read, ref, refStart, tally);
        add(tally);
    }
    // The tally of one read, with ref as for handleRead; reads only the settings.
    void measure(const BAMRead* read, const std::string& ref, Locus refStart, Tally& t) const;
    // Adds a measured read to the counts.
    void add(const Tally& t);
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;
    int numTables() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) override;
    void getLines(std::vector<std::vector<std::string>>& lines) override;
    long getReadCount() const override { return totalReads; }

private:
    const AlignmentSummarySettings* settings;
    Tally tally;  // handleRead's scratch
    int64_t adapterReads = 0, forwardAligned = 0, chimeraCandidates = 0, chimeras = 0, totalBases = 0;
    int64_t indelElements = 0, mismatches = 0, mismatchRateBases = 0, errorRateBases = 0;
    std::vector<int64_t> perCycle;      // cycle (1-based index) -> no-calls and mismatches
    std::vector<int64_t> hqMismatches;  // mismatches of one read -> reads

    int64_t totalReads = 0, pfReads = 0, pfNoiseReads = 0, pfReadsAligned = 0, pfAlignedBases = 0;
    int64_t pfHqAlignedReads = 0, pfHqAlignedBases = 0, pfHqAlignedQ20Bases = 0, readsAlignedInPairs = 0;
    int64_t badCycles = 0;
    double pctPfReads = 0, pctPfReadsAligned = 0, pfHqMedianMismatches = 0, pfMismatchRate = 0;
    double pfHqErrorRate = 0, pfIndelRate = 0, meanReadLength = 0, pctReadsAlignedInPairs = 0;
    double strandBalance = 0, pctChimeras = 0, pctAdapter = 0;
};

class AlignmentSummaryMetricBuilder : public ReadMetricsFactory {
public:
    // The adapter k-mers: every 16-base piece with at most one N of each adapter, and its reverse
    // complement.
    explicit AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters);
    std::unique_ptr<ReadMetrics> create() const override {
        return std::make_unique<AlignmentSummaryMetric>(&settings);
    }
    AlignmentSummaryMetric* createMetric() const { return new AlignmentSummaryMetric(&settings); }

    std::vector<std::string> adapterKmers;
    AlignmentSummarySettings settings;
};
