#pragma once
// Mixtrain: trains the variant quality score recalibration of one call set.
//
//   construction (main thread): options, contig checks of the inputs, the seeded generator.
//   open (init phase): the training sources (resource VCFs with their flags and prior), the
//                aggregate and input readers that the engines copy.
//   per shard (a walker's Engine): every input and aggregate record that starts in a window and
//                passes the variant type and FILTER tests becomes a row (position, allele class,
//                annotation values); the sources' records at a row's position mark it.
//   accumulate (merge thread only): the shard's rows appended in genome order.
//   close (done phase): near-zero jitter and the MQ transform, normalisation, the positive and
//                negative mixtures, VQSLOD and culprit of every input row, then the recal VCF,
//                the tranches file and the plot data. Nothing is written when training fails.
//
// The one generator of the run draws only inside close (on its one task), so a fixed seed gives
// the same outputs at any thread count.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "algo/recal/mixture_datum.h"
#include "base/options.h"
#include "readdata/vcf/vcf_cache.h"

namespace JavaUtil {
class Random;
}
class GaussianMixtureModel;
class StagedFile;

// One resource VCF: which marks its sites give and their Phred-scaled prior.
struct TrainingSource {
    std::unique_ptr<VCFCache> cache;
    bool known = false, training = false, bad = false, truth = false, consensus = false;
    double prior = 0.0;
    std::string name;
};

// The source described by `param` ("name,key=value,..."; keys known, training, bad, truth,
// consensus, prior) over the VCF at `path`; std::runtime_error for a text without a comma or a
// value that does not parse. `open` false leaves the cache empty (a check of the text only).
std::unique_ptr<TrainingSource> parseTrainingSource(const std::string& path, const std::string& param,
                                                    bool open = true);

// Allele class of a record: 1 SNP, 2 INDEL, 4 MNP or-ed over the ALT fields that are neither
// empty, nor REF, nor "." (a "." is no allele). *altCount: the number of ALT fields.
int classifyVcfAlleles(const char* ref, const char* alt, short* altCount);

// Fills the site fields and annotation values of `row` from the record; false when its FILTER
// drops it. An annotation that is absent, a flag, empty or "." is NaN.
bool fillVariantDatum(const VCFCache::Event& record, VariantDatum& row, const std::vector<std::string>& annotations,
                      const std::map<std::string, int>& contigIndex, const std::set<std::string>* ignoredFilters);

// Adds the FILTER names of an --ignore_input_filters value (comma-separated; "." names none) to
// `ignored`: records failing only those filters still count as passing.
void addIgnoredFilters(std::set<std::string>& ignored, const char* text);

// The --ignore_input_filters row of the recalibration algos (Mixtrain and Mixgate), for a settings
// type with an `ignoredFilters` set.
template <typename S>
OptionRow<S> ignoreInputFiltersRow() {
    return {"ignore_input_filters", OptionType::TEXT, nullptr,
            [](S& s, const OptionValue& v) { addIgnoredFilters(s.ignoredFilters, v.text); }};
}

// log10 odds of a Phred-scaled prior.
double priorLog10Odds(double phred);

// Four bytes of /dev/urandom as a signed int (0 when they cannot be read).
long readRandomSeed();

class Mixtrain : public Algo {
public:
    class Engine;
    class Result;

    // Everything the options set.
    struct Settings {
        int varType = 1;  // 1 SNP, 2 INDEL, 3 BOTH
        std::string varTypeText = "SNP";
        bool allPoly = false;
        double targetTiTv = 2.15;
        int plotSampleSize = 1000;
        int plotSimuSteps = 60;
        std::vector<std::string> annotations;
        std::string plotFile, inputVcf, tranchesFile;
        std::vector<double> tranches;
        std::set<std::string> ignoredFilters;
        std::vector<std::string> aggregates;
        std::vector<std::pair<std::string, std::string>> resources;
        std::string pendingResource;
        long long seed = 47382911;
        MixtrainParams params;
        // Hidden test hooks: the collected matrix and the scores, in %.17g; a NaN forced into
        // the negative model's scoring.
        std::string matrixDump;
        bool forceNanDensity = false;
    };
    static const OptionCollection<Settings>& options();

    Mixtrain(AlgoContext* ctx, int argc, char** argv);
    ~Mixtrain() override;

    void open() override;
    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;

    // The steps of close, in order.
    void transformValues();
    void recalibrate();
    void writeRecalFile(const std::vector<VariantDatum*>& rows);
    void makeTranches(const std::vector<Datum*>& rows);
    void writePlotData(const std::vector<VariantDatum*>& sample, GaussianMixtureModel& positive,
                       GaussianMixtureModel& negative);
    void denormalize(const std::vector<VariantDatum*>& rows);

    Settings settings;
    std::string outputPath;
    std::string commandLine;
    std::vector<VariantDatum> data;
    std::vector<double> means, sigmas;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    std::unique_ptr<JavaUtil::Random> random;
    std::vector<std::unique_ptr<VCFCache>> aggregateCaches;
    std::vector<std::unique_ptr<TrainingSource>> sources;
    std::unique_ptr<VCFCache> inputCache;

private:
    void checkSettings(int argc, char** argv, int firstPositional);
    void declareFiles();
    void writeRecalText(FILE* out, const std::vector<VariantDatum*>& rows);
    void dumpMatrix(const std::string& section, bool scores);
    std::string matrixText;
    // The plot file, opened before training so that an unwritable path fails first.
    std::unique_ptr<StagedFile> plotStage;
};

class Mixtrain::Result : public Algo::Result {
public:
    std::vector<VariantDatum> rows;
    long size() const override { return 1024 + (long)rows.size() * 160; }
};

class Mixtrain::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Mixtrain* algo);

    void start() override;
    void step(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> stop() override;

    // Appends a row for every record that starts in [from, to) and qualifies.
    void collectRows(Locus from, Locus to, const std::vector<const VCFCache::Event*>& records,
                     std::vector<VariantDatum>& rows, bool aggre);

private:
    void markRows(Locus from, Locus to);

    Mixtrain* owner;
    std::vector<std::unique_ptr<VCFCache>> aggregateCaches;
    std::vector<TrainingSource> sources;
    std::unique_ptr<VCFCache> inputCache;
    std::vector<const VCFCache::Event*> records;
    std::vector<VariantDatum> rows;
};
