#pragma once
// Hybrid-selection (bait capture) metrics: every read is judged against two interval lists, the
// baits (capture probes) and the targets (the regions meant to be covered).
//
//   set-up (main thread): the algo loads both lists, merges each per contig and builds the
//          BaitSetDesign (territories, genome size, GC fraction of every target). HsMetricBuilder
//          owns settings, lists and design; all of them are read-only from then on.
//   per shard (one engine): a fresh HsMetric counts reads and aligned bases on, near and off the
//          baits, and every aligned PF base in exactly one class: on a target, or excluded as a
//          duplicate, for low mapping quality, low base quality, mate overlap or off target. The
//          per-base depth of each touched target is kept under the target's entry address.
//   merge thread: shard metrics are added into the totals.
//   close: HsMetric::finalize derives the summary columns (coverage, fold-80 penalty, dropouts,
//          library size, penalties) and the two tables are written.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/read_metrics.h"
#include "readdata/reference/interval_list.h"

using TargetMap = std::map<std::string, std::vector<NamedInterval>>;

struct HsMetricSettings {
    int32_t nearDistance = 250;
    int32_t minMapQual = 20;
    int32_t minBaseQual = 20;
    bool clipOverlappingReads = true;
    int32_t coverageCap = 200;
};

struct BaitSetDesign {
    std::string name;
    int64_t baitTerritory = 0;
    int64_t targetTerritory = 0;
    int64_t genomeSize = 0;
    // Per contig with targets: the GC fraction of each merged target, in the target map's order.
    std::map<std::string, std::vector<double>> gcByContig;
};

// Share of C and G (either case) among the letters; 0.5 for none.
double gcFraction(const char* seq, size_t n);

// BAIT_SET of a bait list path: cut before the last '.', then after the last '/'.
std::string baitSetName(const std::string& path);

// The design of two loaded, merged lists. Fetches the targets' bases from the reference; a failed
// fetch throws std::runtime_error naming the contig.
std::unique_ptr<BaitSetDesign> buildBaitSetDesign(const std::string& baitPath, IntervalList& targets,
                                                  IntervalList& baits, FAHandle& reference);

// The Picard library-size estimate from pairs and unique pairs (0 when nothing is duplicated).
int64_t hsLibrarySize(int64_t pairs, int64_t uniquePairs);
double libraryEquation(double x, double c, double n);
double uniquePairYield(double librarySize, double multiplier, double pairs, double uniquePairs);

class TargetMetric : public ReadMetrics {
public:
    TargetMetric(const HsMetricSettings* settings, const BaitSetDesign* design, const TargetMap* targetMap,
                 int64_t loadedTargetCount, const TargetMap* baitMap);

    void handleRead(const BAMRead* read, const std::string& ref, Locus refStart) override;
    void handleReadWithMate(const BAMRead* read, const BAMRead* mate, const std::string& ref,
                            Locus refStart) override;
    // Adds one read; the engine's reference bases are not needed.
    void addRead(const Read* read);
    void merge(const ReadMetrics& other) override;
    void reset() override;
    // The coverage part of the summary (steps shared by every target metric).
    void finalize() override;

    // The intervals of `list` within pad of [qstart, qend) (pad < 0 widens), from `cursor` on; the
    // cursor moves past intervals that end before qstart.
    static void findOverlaps(int32_t qstart, int32_t qend, const std::vector<NamedInterval>& list, int32_t& cursor,
                             int32_t pad, std::vector<const NamedInterval*>& out);

    const HsMetricSettings* settings;
    const BaitSetDesign* design;
    const TargetMap* targetMap;
    int64_t loadedTargetCount;
    const TargetMap* baitMap;

    int64_t totalReads = 0, pfReads = 0, pfBases = 0, pfUniqueReads = 0;
    int64_t pairsNearBait = 0, uniquePairsNearBait = 0;
    int64_t pfUqReadsAligned = 0, pfUqBasesAligned = 0;
    int64_t onBaitBases = 0, nearBaitBases = 0, offBaitBases = 0;
    int64_t onTargetBases = 0, onTargetPairedBases = 0;
    // Per-base depth of each target that counted a base, by the target's entry.
    std::map<const NamedInterval*, std::vector<int32_t>> targetDepth;
    // Bases inside a target by quality (0..255).
    std::vector<int64_t> baseQualityHistogram;
    // Target positions by depth, the last entry gathering every depth from coverageCap on; made at
    // finalize.
    std::vector<int64_t> depthHistogram;
    int64_t pfBasesAligned = 0;
    // Base counts while reads are added, fractions of PF_BASES_ALIGNED after finalize.
    double excDupe = 0, excMapq = 0, excBaseq = 0, excOverlap = 0, excOffTarget = 0;

    double pctPfReads = 0, pctPfUqReads = 0, pctPfUqReadsAligned = 0, pctSelectedBases = 0, pctOffBait = 0;
    double onBaitVsSelected = 0, meanBaitCoverage = 0, foldEnrichment = 0, meanTargetCoverage = 0;
    double zeroCvgTargetsPct = 0, fold80BasePenalty = 0;
    double pctTargetBases[8] = {};  // 1, 2, 10, 20, 30, 40, 50, 100X
    double atDropout = 0, gcDropout = 0;

    int32_t targetCursor = 0, baitCursor = 0;

private:
    // Lists of the contig of the last read, found again only when the contig changes.
    const char* lastContig = nullptr;
    const std::vector<NamedInterval>* contigTargets = nullptr;
    const std::vector<NamedInterval>* contigBaits = nullptr;
    std::vector<const NamedInterval*> targetHits, baitHits;
};

// Reference bases of the read at or after its mate's start, when the read is the left one of a
// pair whose mate is mapped on the same contig (the right one of a pair starting together is the
// second of pair); 0 otherwise.
int32_t countMateOverlap(const Read* read);

class HsMetric : public TargetMetric {
public:
    using TargetMetric::TargetMetric;

    void finalize() override;
    int numTables() const override { return 2; }
    void getTitles(std::vector<std::string>& titles) override;
    void getLines(std::vector<std::vector<std::string>>& lines) override;
    long getReadCount() const override { return (long)totalReads; }

    double baitDesignEfficiency = 0, pctUsableBasesOnBait = 0, pctUsableBasesOnTarget = 0;
    int64_t hsLibrarySizeValue = 0;
    double hsPenalty[6] = {};  // 10, 20, 30, 40, 50, 100X
};

// Coverage summary of the totals: mean target coverage, fold-80 penalty, zero-coverage targets,
// the threshold fractions and the capped depth histogram.
void summarizeTargetCoverage(TargetMetric& m);
// AT and GC dropout over the targets' GC fractions.
void computeGcDropout(TargetMetric& m);
// Penalty for reaching `goal` mean coverage on the targets; -1 when it cannot be solved.
double hsPenalty(int64_t librarySize, const TargetMetric& m, int goal);

class HsMetricBuilder : public ReadMetricsFactory {
public:
    HsMetricBuilder(std::unique_ptr<HsMetricSettings> settings, std::unique_ptr<IntervalList> targets,
                    std::unique_ptr<IntervalList> baits, std::unique_ptr<BaitSetDesign> design);
    std::unique_ptr<ReadMetrics> create() const override;

    std::unique_ptr<HsMetricSettings> settings;
    std::unique_ptr<IntervalList> targets;
    std::unique_ptr<IntervalList> baits;
    std::unique_ptr<BaitSetDesign> design;
    const TargetMap* targetMap;
    const TargetMap* baitMap;
};
