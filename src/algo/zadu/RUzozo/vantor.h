// Vantor: the integrated tumour/normal somatic caller.
//
// One segment drives two detectors over the same shards: the haplotype-based small-variant
// detector (duoweft_novo.h) and the structural-variant first pass (Riftcall), whose stages run
// at close. The segment is read by readVantorSegment into a VantorSetup: the options are first
// collected by name (a repeated option keeps its last value) and then applied in one fixed order,
// so where two options write one field the later in that order wins (min_maq_sv over
// min_map_qual for the SV block; every explicit option over the syn_mode level's overrides).
//
// A run has one of four shapes, fixed by the constructor:
//   normal   both detectors walk the shards; the small-variant calls go to a temporary VCF and the
//            first pass's candidates to two temporary files; close runs the SV stages (DetectSVs)
//            into a temporary SV VCF and merges both call sets into the output (vantor_merge.h).
//            With the SV detector off the small-variant detector writes the output itself.
//   sharded  both detectors walk the shard range; the small-variant calls go to the output and
//            the candidates to --sv_data_tmp_output/--sv_mate_tmp_output; close only finishes them.
//   merge    (--merge, --merge_sv_data, --merge_sv_mate; no reference or reads) the constructor
//            joins the partial files of sharded runs into the output and builds no detector.
//   solver   (--sv_solver) no detector walks the reads; close runs the SV stages on the joined
//            candidate files and merges them with --pre_output into the output.
// Temporary files are new unique files (VantorTempFiles), removed at the end of the run and by a
// failed run, or kept and listed with --keep_tmp_output.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "algo/algo.h"
#include "algo/sv/zadu_sv_algo_param.h"
#include "algo/zadu/RUzozo/duoweft_novo.h"

class Riftcall;
class VantorTempFiles;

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
    // The SV parameter block (min_maq_sv there: min_map_qual, then min_maq_sv) and its name
    // record: normal sample, tumour sample, "<output>_sv.data", data file, mate file.
    ZaduSVAlgoParam svParam;
    std::string svNames[5];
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
    class Engine;
    // One shard's parts of the two detectors, each null when there is none. The parts pass to
    // the detectors' accumulate, which own them from then on.
    class Result : public Algo::Result {
    public:
        std::unique_ptr<Algo::Result> smallVariant;
        std::unique_ptr<Algo::Result> firstPass;
        long size() const override {
            return (smallVariant ? smallVariant->size() : 0) + (firstPass ? firstPass->size() : 0) + 64;
        }
    };

    Vantor(AlgoContext* ctx, int argc, char** argv);
    ~Vantor() override;

    void open() override;
    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;
    void report(JobInfo& info) override;

    const VantorSetup& setup() const { return setup_; }
    // The small-variant detector; null in help, merge and solver runs and after close.
    const DuoweftNovo* smallVariantDetector() const { return detector_.get(); }
    const Riftcall* firstPass() const { return firstPass_.get(); }

private:
    void runMerge();
    void buildDetectors(AlgoContext* ctx);
    void declareRunOutputs();
    // Close steps: the first pass (its tumour index and parameter copy into the arguments; false
    // when there is no SV work), the small-variant detector, the SV stages and the final merge.
    bool closeFirstPass(int& tumourIndex, ZaduSVAlgoParam& firstPassParam);
    void closeSmallVariantDetector();
    void runSvStages(int tumourIndex, const ZaduSVAlgoParam& firstPassParam);
    void mergeCalls();

    VantorSetup setup_;
    std::unique_ptr<DuoweftNovo> detector_;
    std::unique_ptr<Riftcall> firstPass_;
    std::unique_ptr<VantorTempFiles> temps_;
    std::string smallVariantVcf_, dataPath_, matePath_, svVcf_;
};

// Drives the two detectors' engines over the same windows, asking the walker for the union of
// the reads they need.
class Vantor::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Vantor* owner, std::unique_ptr<Algo::Engine> smallVariant,
           std::unique_ptr<Algo::Engine> firstPass, bool solver);
    ~Engine() override;

    void start() override;
    void step(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> stop() override;

private:
    std::unique_ptr<Algo::Engine> smallVariant_;
    std::unique_ptr<Algo::Engine> firstPass_;
    bool solver_;
};
