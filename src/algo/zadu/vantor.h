// Vantor: the integrated tumour/normal somatic caller.
//
// One segment drives two detectors over the same shards: the haplotype-based small-variant
// detector (duoweft_novo.h) and the structural-variant first pass (Riftcall), whose stages run
// at close. The segment is read by readVantorSegment into a VantorSetup: the options are first
// collected by name (a repeated option keeps its last value) and then applied in one fixed order,
// so where two options write one field the later in that order wins (min_maq_sv over
// min_map_qual for the SV block; every explicit option over the syn_mode level's overrides).
//
// Built so far: the option table and usage, the value checks and messages, the detector
// switches, the syn_mode level and thresholds, the run-shape checks, and the traversal run with
// the SV detector off (--disable_detector sv): Vantor then owns the small-variant detector
// (DuoweftNovo) alone and hands every framework call to it. The SV detector, the merge and
// solver runs, sharded runs and --given stop construction with a message naming what is not
// available yet.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "algo/algo.h"
#include "algo/zadu/duoweft_novo.h"

struct OptionSpec;

// Everything one segment asks for.
struct VantorSetup {
    enum MergeMode { NO_MERGE, MERGE, MERGE_SV_DATA, MERGE_SV_MATE };

    DuoweftNovoBase::Param param;
    DuoweftNovoBase::SynThresholds thresholds;
    DuoweftNovoBase::Names names;
    std::string output;
    std::vector<std::string> partials;  // merge runs: the files after the output
    std::string smallVariantVcf;        // where the small-variant calls go ("" = a temporary file)
    std::string preOutput, svDataTmpOutput, svMateTmpOutput;
    int svMaskExt = 1000;
    const char* svMapCmd = nullptr;
    bool outputSvPileup = false;
    bool svDebug = false;
    MergeMode mergeMode = NO_MERGE;
    bool svSolver = false;
    bool svOff = false;
    bool smallVariantOff = false;
    bool keepTmpOutput = false;
    int svMinMapQ = 6;  // min_mapQ of the SV block: min_map_qual, then min_maq_sv
    // Options the loop does not consume itself, by name, each with its last value (null for a
    // flag).
    std::map<std::string, const char*> values;
};

// The option rows in usage order, ending with a row whose name is null.
const OptionSpec* vantorOptionSpecs();
// Reads a segment (argv[0] the algo name) in the context's run mode; `syndbgmode` is the
// environment's value or null. Throws as the algo's constructor does.
VantorSetup readVantorSegment(const AlgoContext* ctx, const std::string& name, int argc, char** argv,
                              const char* syndbgmode);

class Vantor : public Algo {
public:
    Vantor(AlgoContext* ctx, int argc, char** argv);
    ~Vantor() override;

    void open() override;
    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;
    void report(JobInfo& info) override;

    const VantorSetup& setup() const { return setup_; }
    // The small-variant detector; null in help mode.
    const DuoweftNovo* smallVariantDetector() const { return detector_.get(); }

private:
    VantorSetup setup_;
    std::unique_ptr<DuoweftNovo> detector_;
};
