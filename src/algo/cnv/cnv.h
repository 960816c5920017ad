// CNV: read counts per target and sample over the run's BAM inputs, then, in the done phase, one
// of three jobs on the count matrix:
//   coverage mode (--create_coverage): the coverage table at the output path, nothing else;
//   panel mode (--create_pon): a panel of normals (HDF5) at the output path, the coverage table at
//     "<output>.targetWeights";
//   calling mode (default, needs --pon): the sample normalised against the panel ("<output>.tn.tsv")
//     and segmented, the coverage table at "<output>.targetWeights".
// open fixes the targets (from --target, --coverage or --pon, numbered in reference order) and the
// sample columns (sample names in byte order). Each engine counts the reads that start in its
// windows against the targets they overlap; accumulate adds the shard counts on the merge thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/cnv/cnv_matrix.h"
#include "algo/cnv/mt_random.h"
#include "algo/cnv/panel_of_normals.h"
#include "algo/cnv/segmentation_settings.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/reference/interval_list.h"

class Read;

class CNV : public Algo {
public:
    class Engine;
    class Result;

    CNV(AlgoContext* ctx, int argc, char** argv);
    ~CNV() override;

    void open() override;
    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;
    void printSettings(FILE* out) const;

    enum class Mode { COVERAGE, PANEL, CALLING };
    Mode mode() const { return createPon ? Mode::PANEL : createCoverage ? Mode::COVERAGE : Mode::CALLING; }

private:
    // The checks of the settings and of the words after the options (argv[optionEnd..argc)).
    void checkSettings(int argc, char** argv, int optionEnd);
    // A target ending past its contig is refused, naming its line of the target file.
    void checkTargetEnds() const;
    void targetsFromFile();
    void targetsFromList(const std::vector<NamedInterval*>& list);
    void normaliseColumns();
    void buildPanelOfNormals();
    void callCopyNumber(TargetWeightMatrix& counts);
    // Elapsed-time progress line of the done phase.
    void progress(const char* what) const;

    friend class Engine;

    std::string outputPath;
    std::string coverageTablePath;
    std::string targetPath;
    std::unique_ptr<IntervalList> targetList;
    std::string coveragePath;
    std::string ponPath;
    bool createPon = false, createCoverage = false, noQc = false, dumpPon = false, noBamInput = false;

    int targetPadding = 250;
    int targetMinSplit = 500;
    double minMedianTargetPercentile = 25;
    double maxZeroSamplePercentile = 2;
    double maxZeroTargetPercentile = 5;
    double outlierMedianSamplePercentile = 2.5;
    double truncatePercentile = 0.1;
    int numEigenSamples = -1;
    // The segmentation and call settings (eta stays at its 0.05: CNV has no option for it).
    SegmentationSettings segmentation;
    int readFlagMask = BAM_FUNMAP | BAM_FQCFAIL | BAM_FDUP;
    static constexpr int kLockedFlagBits = BAM_FUNMAP | BAM_FQCFAIL;
    // The `debug` option: extra messages and debug files of this object only.
    int debugLevel = 0;

    std::map<std::string, int> targetIndex;
    std::vector<NamedInterval*> targets;
    std::map<std::string, std::vector<NamedInterval>> targetsPerContig;
    std::vector<const char*> sampleNames;
    std::map<std::string, int> sampleColumn;
    // Column of each sample of the merged header (by its sampleIndex), -1 for none.
    std::vector<int> columnOfHeaderSample;
    uint64_t numSamples = 0;
    uint64_t numTargets = 0;
    std::unique_ptr<TargetWeightMatrix> counts;          // with BAM input
    std::unique_ptr<TargetWeightMatrix> coverageMatrix;  // from --coverage
    TargetWeightMatrix* countMatrix = nullptr;           // counts, or the coverage matrix without BAM input
    std::unique_ptr<PanelOfNormals> panel;
    std::unique_ptr<TargetWeightMatrix> filtered;
    std::vector<std::string> sampleNameTexts;
    double startSeconds = 0;
    // The permutation tests' generator of this object alone, so that another copy-number algo of
    // the run neither races with it nor moves its draws.
    MTRandom segmentationRandom{25};
};

class CNV::Result : public Algo::Result {
public:
    std::map<int, std::vector<int64_t>> counts;
};

class CNV::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, CNV* algo);
    void start() override;
    void step(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> stop() override;

private:
    void countRead(const Read* read, const std::vector<NamedInterval>& contigTargets);

    CNV* cnv;
    std::map<int, std::vector<int64_t>> counts;
    int numSamples;
    uint32_t cursor = 0;
    const char* currentContig = nullptr;
    std::vector<char> refBuffer;
    std::map<std::string, int> targetIndex;
    std::vector<int> columnOfHeaderSample;
    // Target index of each entry of the current contig's vector.
    std::vector<int> contigTargetIndex;
};
