// The trained random-forest model set of Treefilter: per variant type (SNP, INDEL) a forest, the
// cutoff its score must exceed, and the feature expressions whose values form the forest's input.
// It is read from a sealed model file whose body is JSON:
//   {"Models":{"INDEL":{"Features":"QUAL,DP","ModelType":"RF","RF":"<forest YAML>","cutoff":0.5},
//              "SNP":{...}}}
// ("ModelType" defaults to "RF"; a type without "Features" takes the top-level "Features").
// A model file is outside input: every forest must read the number of features the type lists,
// know the two classes 0 and 1 and hold a tree, or loading fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/models/forest/forest_library.h"
#include "algo/models/forest/variant_expression.h"
#include "algo/models/forest/variant_model.h"

class Treemodel {
public:
    struct TypeModel {
        std::unique_ptr<Forest> forest;
        std::vector<std::string> features;
        float cutoff = 0;
        std::string modelType = "RF";
    };

    // inputs must outlive the model; scoring uses the first input's header.
    explicit Treemodel(const ModelInputs& inputs);
    virtual ~Treemodel();

    // Reads the sealed file; std::runtime_error "Failed to load the model file." (with the reason
    // where the file opened but its forests do not fit).
    void load(const std::string& path);
    // Fills the type models from the JSON body and compiles the features against every input.
    void readModel(const std::string& body);

    // The record of one input line: every column, INFO and FORMAT values as comma-separated
    // lists of their literal texts, QUAL as strtod reads it ("." is 0, as in training).
    VCFRecord makeRecord(const VCFCache::Event& line) const;
    // Converts, scores and marks the line into out: INFO ML_PROB (replacing an earlier one, as its
    // header allows one value) and FILTER PASS or MLrejected. A line that already carries
    // MLrejected keeps it whatever its new score and gets no PASS: a filtered VCF filtered again
    // never has a record un-filtered. Returns the score.
    float predict(const VCFCache::Event& line, VCFRecord& out) const;
    // Scores n lines at once: probs[i] is the probability of lines[i] and passes[i] whether it
    // exceeds its type's cutoff and carries no earlier MLrejected, as predict() decides. The features are read straight from the
    // lines, as training reads them, and each type's rows go to its forest in one call.
    void score(const VCFCache::Event* const* lines, size_t n, float* probs, uint8_t* passes) const;

    const TypeModel& model(int type) const { return models[type]; }

private:
    const ModelInputs& inputs;
    std::vector<std::unique_ptr<VariantExpression>> expressions;
    std::vector<TypeModel> models;
};

// Whether the line's FILTER names MLrejected: an earlier model rejected it.
bool carriesRejection(const VCFCache::Event& line);

// Cuts at every comma: a trailing comma adds no empty piece, "" gives none.
std::vector<std::string> splitByComma(const std::string& text);
