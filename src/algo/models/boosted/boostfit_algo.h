// Boostfit (hidden): prepares the training rows of the boosted-tree variant models. It reads call
// sets written by Orbisect, labels every record against the paired truth file's BD/GT columns (or
// from the record's own INFO LABEL), turns each labelled record into one feature row of the SNP or
// the INDEL model, splits the rows into a training, a validation and a test set (the holdout
// contig) and writes them with one weight line per row into twelve files beside the output model:
//   <output>.{SNP,INDEL}.{train,valid,test} and the same names followed by ".weight".
// Engines write each shard's rows into twelve part files; the merge thread appends them in genome
// order, so the files are the same at any thread count and shard size. At close the SNP and the
// INDEL booster are trained on them (BoosterTrainer, xgboost) and the sealed model file is written
// at the output; the twelve files stay as the output only with --out_mat true.
//
// The model stencil (--model) is a sealed model document whose model_ID the inputs' MorvatelModelID
// header lines must match; it may name the feature columns.
#pragma once

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/algo.h"
#include "algo/models/boosted/boost_encoders.h"
#include "algo/models/boosted/boost_features.h"
#include "algo/models/boosted/boost_hyper_params.h"
#include "base/temp_files.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"

// The twelve files in their order: six row files, then their six weight files.
constexpr int kBoostRowFiles = 6;
constexpr int kBoostFiles = 12;
extern const char* const kBoostFileSuffixes[kBoostFiles];

class Boostfit : public Algo {
public:
    class Engine;
    // One shard's bytes of each of the twelve files, in the order of kBoostFileSuffixes: held in
    // text while small, else in a part file (`parts`, "" for none) that the merge appends.
    class Result : public Algo::Result {
    public:
        std::string parts[kBoostFiles];
        std::string text[kBoostFiles];
        long size() const override;
    };

    Boostfit(AlgoContext* ctx, int argc, char** argv);
    ~Boostfit() override;

    void open() override {}
    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;

    // Fills modelDocument from the sealed stencil at path and returns its model ID; a feature list
    // of the stencil replaces the one of the class.
    std::string loadModelStencil(const std::string& path);
    // Reads the hyper-parameter file (a JSON object) into snpHyperParams and indelHyperParams.
    void readHyperParameters(const std::string& path);
    // Prints one line per bad value of `params` on standard error, then throws
    // std::invalid_argument when there was any.
    void checkHyperParameters(const HyperParameterMap& params) const;
    // Trains the SNP booster, then the INDEL booster, from the closed row files, writes the model
    // file at output and withdraws the row files.
    void train();
    // Writes modelDocument as the sealed model file at output (complete or not at all).
    void writeModelDocument();
    // Non-traversal runs: the model file at output made directly from a parameter document
    // (metadata strings, optional feature lists, and two files holding the models, named relative
    // to the parameter file's folder and inside it).
    void packModelFile(const nlohmann::json& param);

    std::vector<std::string> inputFiles, truthFiles;
    std::vector<float> weights;
    std::string holdout;
    std::string output;
    std::string paramFile, modelFile, hyperParamFile;
    bool selfLabelled = true;
    bool outMatrixOnly = false;
    std::vector<std::string> snpFeatures, indelFeatures;
    std::vector<int> snpCategorical, indelCategorical;
    std::vector<int> dbDeclared;
    SnpEncoderSet snpEncoders;
    IndelEncoderSet indelEncoders;
    nlohmann::json modelDocument = nlohmann::json::object();
    HyperParameterMap snpHyperParams, indelHyperParams;

private:
    friend class Engine;
    void readParameterFile();
    void checkModelIds(const std::string& modelId, bool& valid);
    void openSources(bool& valid);
    void createFiles();

    std::vector<std::unique_ptr<VCFCache>> truthCaches, inputCaches;
    StagedFile files[kBoostFiles];
    // Positions in the built vector of each column of snpFeatures / indelFeatures (-1: unknown).
    std::vector<int> snpColumns, indelColumns;
};

class Boostfit::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Boostfit* owner);
    ~Engine() override;
    void start() override;
    void step(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> stop() override;

private:
    void selfLabelledList(size_t input, Locus lo, Locus hi);
    void truthLabelledList(size_t input, Locus lo, Locus hi);
    FeatureRecord& addRecord(size_t input, const VCFCache::Event& ev);
    void writeRows(size_t input, Locus from, Locus to);
    void closeParts(bool check);
    // Adds bytes to file f of the shard, moving them to the part file once they grow large.
    void put(int f, const char* data, size_t n);
    void spill(int f);

    Boostfit* fit;
    std::vector<std::unique_ptr<VCFCache>> inputCopies, truthCopies;
    std::vector<VCFHeader> inputHeaders, truthHeaders;
    std::string parts[kBoostFiles];
    FILE* streams[kBoostFiles] = {};
    std::string pending[kBoostFiles];
    std::vector<FeatureRecord> records;
    std::vector<const VCFCache::Event*> events, truthEvents;
    std::vector<std::pair<int, const VCFCache::Event*>> merged;
    VCFRecord buffer, truthBuffer;
    std::string row;
};

// The label of a call from its truth record's BD/GT values (BD1/GT1 of the truth sample, BD2/GT2
// of the call set): 0 false call, 1 heterozygous, 2 homozygous, 3 another genotype, -1 not
// trained on.
int truthLabel(const std::string& bd1, const std::string& gt1, const std::string& bd2, const std::string& gt2);

// Appends the row of `record`: its label, then a comma and the value of each named feature in the
// shortest text that reads back as the same double. An empty list writes the whole vector; a
// name the record does not have throws std::invalid_argument.
std::string formatRow(const FeatureRecord& record, const std::vector<std::string>& names);
// The positions of names in a class's built vector (-1 for an unknown name; empty names give all).
std::vector<int> featureColumns(const std::vector<std::string>& names, const std::vector<std::string>& vectorNames);
void appendRow(const FeatureRecord& record, const std::vector<int>& columns, std::string& out);

// The header line of a model file written at local time `when`: "##Created on Y-M-D by Morvatel Inc \n"
// (month and day without leading zeros).
std::string boostModelHeader(time_t when);

// Seals `document` (compact JSON, keys in byte order) into the model file at path, through a
// unique file beside it that is published whole; std::runtime_error "Failed to save the model to
// file." when it cannot be written.
void writeBoostModel(const std::string& path, const nlohmann::json& document);

// The content of the file `relative` names for the pack member `member`: it must be a relative
// path without "..", lead (through any symbolic links) to a regular file inside `dir`, and be
// readable; otherwise std::invalid_argument "<algo>: <member> <relative>: <reason>".
std::string readPackMember(const std::string& algo, const std::string& member, const std::string& relative,
                           const std::string& dir);

// Appends the part file at `part` to `out` (named `outName` in messages) and removes the part.
void appendPartFile(const std::string& algo, const std::string& part, FILE* out, const std::string& outName);
