// The per-record model that the random-forest algos drive (Treefilter applies a trained model,
// Treefit collects training rows). Each algo owns one master model and gives every engine its own
// clone; a clone works on one worker thread, is reset at every shard start, and at shard end hands
// its per-shard state over as a Result, which the merge thread folds into the master in genome
// order (mergeResult). Heavy read-only state (forests, compiled expressions, input headers) is
// owned by the master and shared by its clones, so the master must outlive them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "readdata/reference/locus.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_record.h"

// One VCF input of a model: its header and its label (nonzero for a truth set).
struct ModelInput {
    const VCFHeader* header = nullptr;
    int label = 0;
};
using ModelInputs = std::vector<ModelInput>;

class VariantModel {
public:
    class Result {
    public:
        virtual ~Result() = default;
        virtual long size() const { return 1024; }
    };

    virtual ~VariantModel() = default;
    virtual std::unique_ptr<VariantModel> clone() const = 0;
    // One line of input `input` (training models).
    virtual void addRecord(int input, const VCFCache::Event& line) { (void)input, (void)line; }
    // Fills out from the line, scores and marks it (applying models).
    virtual void apply(const VCFCache::Event& line, VCFRecord& out) { (void)line, (void)out; }
    // Clears the per-shard state.
    virtual void reset() {}
    // The per-shard state, handed over; null when the model keeps none.
    virtual std::unique_ptr<Result> makeResult() { return nullptr; }
    // Folds a clone's result in (null: nothing). The result stays with the caller.
    virtual void mergeResult(const Shard* shard, const Result* result) = 0;
    virtual std::string summary() const { return ""; }
};

// The two variant types of the random-forest models, in model-file order.
enum VariantType { SNP = 0, INDEL = 1 };
constexpr const char* kVariantTypeNames[] = {"SNP", "INDEL"};
constexpr int kVariantTypes = 2;

// One rule for training and scoring: an SNP has a one-base REF and an ALT column of one base (a
// line with two ALT alleles, "C,T", is an INDEL line, and so is one without ALT).
inline VariantType variantTypeOf(const char* ref, const char* altColumn) {
    return ref[0] && !ref[1] && altColumn[0] && !altColumn[1] && altColumn[0] != '.' ? SNP : INDEL;
}
