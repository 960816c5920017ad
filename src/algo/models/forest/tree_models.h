// The two random-forest models: Treefilter scores every record with a shared Treemodel and counts
// how many pass; Treefit turns pairs of VCFs (a truth set, then a call set) into labelled rows of
// feature values, one row per call line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algo/models/forest/treemodel.h"
#include "algo/models/forest/variant_model.h"

class Treefilter : public VariantModel {
public:
    struct Result : VariantModel::Result {
        int positives = 0;  // records not marked MLrejected
        int records = 0;
        float rate = 0;     // set when results are merged
    };

    // The master: loads the model file (std::runtime_error on failure).
    Treefilter(const ModelInputs& inputs, const std::string& modelPath);

    std::unique_ptr<VariantModel> clone() const override;
    void apply(const VCFCache::Event& line, VCFRecord& out) override;
    // Scores and counts n lines at once (Treemodel::score).
    void score(const VCFCache::Event* const* lines, size_t n, float* probs, uint8_t* passes);
    void reset() override { counts = Result(); }
    std::unique_ptr<VariantModel::Result> makeResult() override { return std::make_unique<Result>(counts); }
    void mergeResult(const Shard* shard, const VariantModel::Result* result) override;
    std::string summary() const override;

    const Result& counters() const { return counts; }

private:
    explicit Treefilter(std::shared_ptr<const Treemodel> model) : model(std::move(model)) {}

    // Owned by the master, shared by its clones (read only during the pass).
    std::shared_ptr<const Treemodel> model;
    Result counts;
};

class Treefit : public VariantModel {
public:
    // The rows of one variant type, in the order of the call lines: `cols` encoded feature values
    // per row (encodeFeature: what the forest reads), row-major, and a label per row.
    struct TrainingData {
        int cols = 0;
        std::vector<float> values;
        std::vector<int> labels;
        size_t rowCount() const { return labels.size(); }
    };
    struct Result : VariantModel::Result {
        TrainingData data[kVariantTypes];
    };

    // The master over truth/call pairs (inputs 2k and 2k+1); compiles the features of every call
    // input against its header (std::runtime_error naming the failing expression).
    Treefit(const ModelInputs& inputs, const std::vector<std::string>& snpFeatures,
            const std::vector<std::string>& indelFeatures);

    std::unique_ptr<VariantModel> clone() const override;
    void addRecord(int input, const VCFCache::Event& line) override;
    void reset() override;
    std::unique_ptr<VariantModel::Result> makeResult() override;
    void mergeResult(const Shard* shard, const VariantModel::Result* result) override;

    const TrainingData& data(int type) const { return collected.data[type]; }

private:
    struct Expressions {
        // Per input: null for a truth input, else SNP and INDEL lists.
        std::vector<std::unique_ptr<VariantExpression>> lists;
    };
    // The last truth line of a pair that this model saw.
    struct TruthSlot {
        int label = 0;
        uint32_t start = 0, end = 0;
        std::string ref, alt;
    };

    Treefit(const ModelInputs& inputs, std::shared_ptr<const Expressions> expressions);

    const ModelInputs& inputs;
    std::shared_ptr<const Expressions> expressions;
    std::vector<TruthSlot> truth;
    Result collected;
    std::vector<double> values;
};
