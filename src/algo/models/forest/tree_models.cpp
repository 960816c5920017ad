/*
 * Scores variant lines with a loaded forest model and gathers training rows for new forests.
 * Treefilter passes its lines to the model and counts records and passes, and mergeResult adds up
 * the counts of the shards. Treefit takes its inputs in pairs, truth at an even index and calls at
 * the next: a truth line fills the pair's slot, and a call line becomes a feature row labelled
 * from that slot. A truth line must therefore arrive before the calls it labels.
 */
#include "algo/models/forest/tree_models.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

Treefilter::Treefilter(const ModelInputs& inputs, const std::string& modelPath) {
    auto m = std::make_shared<Treemodel>(inputs);
    m->load(modelPath);
    model = std::move(m);
}

// The clone is given the model already loaded, so the file is not read again.
std::unique_ptr<VariantModel> Treefilter::clone() const { return std::unique_ptr<VariantModel>(new Treefilter(model)); }

void Treefilter::apply(const VCFCache::Event& line, VCFRecord& out) {
    // Must run before the count below, which reads the FILTER of the finished record.
    model->predict(line, out);
    ++counts.records;
    if (!out.FILTER.count("MLrejected")) ++counts.positives;
}

void Treefilter::score(const VCFCache::Event* const* lines, size_t n, float* probs, uint8_t* passes) {
    model->score(lines, n, probs, passes);
    counts.records += (int)n;
    // The flags are summed as they are, so each must be 0 or 1.
    for (size_t i = 0; i < n; ++i) counts.positives += passes[i];
}

void Treefilter::mergeResult(const Shard*, const VariantModel::Result* result) {
    if (!result) return;
    const auto* r = static_cast<const Result*>(result);
    counts.positives += r->positives;
    counts.records += r->records;
    // Taken from the merged totals, not from the shards' rates: 1 of 10 and 50 of 90 give 51 / 100
    // = 0.51, while the mean of the two rates would be 0.33.
    counts.rate = (float)((double)counts.positives / (double)counts.records);
}

std::string Treefilter::summary() const {
    char buf[160];
    std::snprintf(buf, sizeof buf, "Total predicted positive cases: %d, out of total %d records. The rate is %f",
                  counts.positives, counts.records, (double)counts.rate);
    return buf;
}

Treefit::Treefit(const ModelInputs& inputs, const std::vector<std::string>& snpFeatures,
                 const std::vector<std::string>& indelFeatures)
    : inputs(inputs), truth(inputs.size() / 2) {
    auto e = std::make_shared<Expressions>();
    for (const ModelInput& in : inputs) {
        // A labelled input adds one empty entry and any other input two, SNP then indel, so pair k
        // fills entries 3k to 3k + 2. addRecord relies on this layout.
        if (in.label) {
            e->lists.emplace_back();
            continue;
        }
        try {
            e->lists.push_back(std::make_unique<VariantExpression>(in.header, snpFeatures));
            e->lists.push_back(std::make_unique<VariantExpression>(in.header, indelFeatures));
        } catch (const std::exception& ex) {
            throw std::runtime_error(std::string(ex.what()) + ". Please use Morvatel Vantor tumor/normal vcf as input.");
        }
    }
    expressions = std::move(e);
}

Treefit::Treefit(const ModelInputs& inputs, std::shared_ptr<const Expressions> expressions)
    : inputs(inputs), expressions(std::move(expressions)), truth(inputs.size() / 2) {}

std::unique_ptr<VariantModel> Treefit::clone() const { return std::unique_ptr<VariantModel>(new Treefit(inputs, expressions)); }

void Treefit::addRecord(int input, const VCFCache::Event& line) {
    const VariantType type = variantTypeOf(line.REF(), line.ALT());
    const size_t k = (size_t)input / 2;
    TruthSlot& slot = truth.at(k);
    if (input % 2 == 0) {
        slot.label = inputs[(size_t)input].label;
        slot.start = line.pos;
        slot.end = line.end;
        slot.ref = line.REF();
        slot.alt = line.ALT();
        return;
    }
    // Input 3 is the call side of pair 1; with type 1 it uses entry 3 + 1 + 1 = 5, the indel list
    // of that pair.
    expressions->lists.at(3 * k + 1 + (size_t)type)->evaluate(line, values);
    TrainingData& d = collected.data[type];
    if (d.labels.empty()) d.cols = (int)values.size();
    if ((size_t)d.cols != values.size())
        throw std::runtime_error(std::string("the ") + kVariantTypeNames[type] + " features of a call line gave " +
                                 std::to_string(values.size()) + " values, not " + std::to_string(d.cols));
    for (double v : values) d.values.push_back(encodeFeature(v));
    // The ranges are half-open: a truth line over [100, 101) meets a call over [100, 101) but not
    // one over [101, 102). Both alleles must match as well, otherwise the row gets label 0.
    const bool same = (uint32_t)line.pos < slot.end && slot.start < (uint32_t)line.end && slot.ref == line.REF() &&
                      slot.alt == line.ALT();
    d.labels.push_back(same ? slot.label : 0);
}

// The truth slots go too: a clone moves between shards of different contigs, and a truth line of
// one contig must never label a call at the same position of another. A truth line that reaches
// into a shard from before is handed again by the engine, so nothing of it is lost.
void Treefit::reset() {
    collected = Result();
    for (TruthSlot& s : truth) s = TruthSlot();
}

std::unique_ptr<VariantModel::Result> Treefit::makeResult() {
    auto r = std::make_unique<Result>();
    // Swapping hands the rows over without a copy and leaves this object empty for its next shard.
    for (int t = 0; t < kVariantTypes; ++t) std::swap(r->data[t], collected.data[t]);
    return r;
}

void Treefit::mergeResult(const Shard*, const VariantModel::Result* result) {
    if (!result) return;
    const auto* r = static_cast<const Result*>(result);
    for (int t = 0; t < kVariantTypes; ++t) {
        TrainingData& d = collected.data[t];
        const TrainingData& part = r->data[t];
        // An empty part is skipped before its column count is compared, as that count is set only
        // with the first row.
        if (part.labels.empty()) continue;
        if (d.labels.empty()) d.cols = part.cols;
        if (d.cols != part.cols)
            throw std::runtime_error(std::string("the ") + kVariantTypeNames[t] + " rows of two shards hold " +
                                     std::to_string(d.cols) + " and " + std::to_string(part.cols) + " features");
        d.values.insert(d.values.end(), part.values.begin(), part.values.end());
        d.labels.insert(d.labels.end(), part.labels.begin(), part.labels.end());
    }
}
