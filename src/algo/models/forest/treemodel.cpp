/*
 * Loads a model body into a forest, cutoff and feature list per variant type, then scores call
 * lines with them. load() passes the body to readModel(), which has to finish before any scoring
 * because predict() and score() index the forests and expressions it fills. predict() handles one
 * line, building a whole record from its text and marking that record. score() builds no record:
 * it groups feature rows by type and gives each forest one batch. Both reach their verdict by the
 * same cutoff and earlier-rejection rule.
 */
#include "algo/models/forest/treemodel.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "algo/models/model_file.h"
#include "base/options.h"

namespace {

using nlohmann::json;

// A member of an object; null for a missing key or a value that is not an object.
const json& member(const json& object, const char* key) {
    // Static, so the returned reference outlives the call. Lookups can therefore be nested:
    // without "Models" the inner call yields null, the outer one null again, and the error appears
    // only when get<>() throws on it.
    static const json kNull;
    if (!object.is_object()) return kNull;
    auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

bool hasKey(const json& object, const char* key) { return object.is_object() && object.contains(key); }

// Appends the comma-separated pieces of [s, s + n) to out.
void appendPieces(const char* s, size_t n, std::vector<std::string>& out) {
    size_t start = 0;
    // Runs one step past the last character so that the final piece is emitted too: "a,,b" gives
    // "a", "", "b", and n = 0 gives one empty piece.
    for (size_t i = 0; i <= n; ++i) {
        if (i == n || s[i] == ',') {
            out.emplace_back(s + start, i - start);
            start = i + 1;
        }
    }
}

}  // namespace

bool carriesRejection(const VCFCache::Event& line) {
    for (const char* f = line.FILTER();;) {
        const char* semi = std::strchr(f, ';');
        const size_t n = semi ? (size_t)(semi - f) : std::strlen(f);
        // Compares whole names, 10 being the length of "MLrejected", so a longer name that merely
        // starts with it does not count.
        if (n == 10 && std::memcmp(f, "MLrejected", 10) == 0) return true;
        if (!semi) return false;
        f = semi + 1;
    }
}

std::vector<std::string> splitByComma(const std::string& text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    appendPieces(text.data(), text.size(), out);
    // Drops just one empty piece: "QUAL,DP," gives two names, while "QUAL,," still ends in an
    // empty one.
    if (!out.empty() && out.back().empty() && text.back() == ',') out.pop_back();
    return out;
}

Treemodel::Treemodel(const ModelInputs& inputs) : inputs(inputs), models(kVariantTypes) {}

Treemodel::~Treemodel() = default;

void Treemodel::load(const std::string& path) {
    std::string header, body;
    std::string error;
    if (!readModelFile(path, header, body, &error)) throw std::runtime_error("Failed to load the model file. " + error);
    readModel(body);
}

void Treemodel::readModel(const std::string& body) {
    const json doc = json::parse(body);
    for (int t = 0; t < kVariantTypes; ++t) {
        const json& m = member(member(doc, "Models"), kVariantTypeNames[t]);
        TypeModel& tm = models[t];
        tm.cutoff = member(m, "cutoff").get<float>();
        tm.modelType = hasKey(m, "ModelType") ? member(m, "ModelType").get<std::string>() : "RF";
        tm.features = splitByComma(hasKey(m, "Features") ? member(m, "Features").get<std::string>()
                                                         : member(doc, "Features").get<std::string>());
        // The model type doubles as the key of the forest text, so "RF" reads the member "RF".
        const std::string text = member(m, tm.modelType.c_str()).get<std::string>();
        std::string error;
        tm.forest = forestLibrary().read(text, &error);
        const std::string what = std::string("Failed to load the model file. The ") + kVariantTypeNames[t] + " forest ";
        if (!tm.forest) throw std::runtime_error(what + "cannot be read: " + error);
        // Rows are built with one value per listed feature and handed over as a bare float
        // pointer, so a forest expecting another width would read the wrong values or run past the
        // end.
        if (tm.forest->varCount() != (int)tm.features.size())
            throw std::runtime_error(what + "reads " + std::to_string(tm.forest->varCount()) + " features, the model lists " +
                                     std::to_string(tm.features.size()));
    }
    // Appends input by input, so type t of input i sits at i * kVariantTypes + t, and the plain
    // index t used in scoring means the first input. This relies on the list being empty on entry.
    // A throw for any input stops the load, even one that scoring does not use.
    for (const ModelInput& in : inputs) {
        for (int t = 0; t < kVariantTypes; ++t) {
            try {
                expressions.push_back(std::make_unique<VariantExpression>(in.header, models[t].features));
            } catch (const std::exception& e) {
                throw std::runtime_error(std::string(e.what()) + ". Please use Morvatel Vantor tumor/normal vcf as input.");
            }
        }
    }
}

VCFRecord Treemodel::makeRecord(const VCFCache::Event& line) const {
    VCFRecord r;
    r.CHROM = line.line;
    r.pos = (int32_t)line.pos;
    r.end = (int32_t)line.end;
    const char* ref = line.REF();
    const size_t refLen = std::strlen(ref);
    r.REF = Allele{ref, (int32_t)refLen, 0};
    if (refLen > 2 && ref[0] == '<' && ref[refLen - 1] == '>') r.REF = Allele{encodeSymbolicAllele(ref, (int)refLen), 1, 0};
    const char* alt = line.ALT();
    if (std::strcmp(alt, ".") != 0) {
        const char* p = alt;
        for (;;) {
            const char* c = std::strchr(p, ',');
            const size_t n = c ? (size_t)(c - p) : std::strlen(p);
            r.ALT.push_back(Allele{p, (int32_t)n, 0});
            if (!c) break;
            p = c + 1;
        }
    }
    r.QUAL = std::strtod(line.QUAL(), nullptr);
    r.ID = line.ID();
    const char* filter = line.FILTER();
    // Both "PASS" and "." leave the set empty, which predict() relies on when it decides whether
    // to add PASS.
    if (std::strcmp(filter, "PASS") != 0 && std::strcmp(filter, ".") != 0) {
        std::vector<std::string> names;
        split(filter, ";", names);
        r.FILTER.insert(names.begin(), names.end());
    }
    const char* info = line.INFO();
    if (std::strcmp(info, ".") != 0 && *info) {
        for (const char* item = info;;) {
            const char* semi = std::strchr(item, ';');
            const size_t n = semi ? (size_t)(semi - item) : std::strlen(item);
            const char* eq = (const char*)std::memchr(item, '=', n);
            // Splits at the first '='. "AD=3,4" stores "3" and "4", a repeated key gathers the
            // values of both items, and a bare flag gets an empty list.
            if (eq && eq + 1 < item + n) {
                appendPieces(eq + 1, (size_t)(item + n - eq - 1), r.INFO[std::string(item, (size_t)(eq - item))]);
            } else if (n > 0) {
                r.INFO[std::string(item, n)].clear();
            }
            if (!semi) break;
            item = semi + 1;
        }
    }
    // FORMAT keys, then the sample columns; columns beyond the header's names are left out.
    const char* format = line.FORMAT();
    // Also guards inputs[0] below, which needs at least one input.
    if (!*format || inputs.empty()) return r;
    std::vector<std::string> keys;
    split(format, ":", keys);
    const std::vector<std::string>& names = inputs[0].header->samples;
    const char* col = line.samples();
    for (size_t s = 0; s < names.size() && *col; ++s) {
        const char* tab = std::strchr(col, '\t');
        const char* colEnd = tab ? tab : col + std::strlen(col);
        auto& sample = r.samples[names[s]];
        const char* v = col;
        // Trailing values may be omitted: GT:AD:DP with "0/1:10,5" fills GT and AD and leaves DP
        // absent. After a final colon v equals colEnd, and that key gets one empty piece.
        for (size_t k = 0; k < keys.size() && v <= colEnd; ++k) {
            const char* colon = (const char*)std::memchr(v, ':', (size_t)(colEnd - v));
            const char* vEnd = colon ? colon : colEnd;
            appendPieces(v, (size_t)(vEnd - v), sample[keys[k]]);
            if (!colon) break;
            v = colon + 1;
        }
        if (!tab) break;
        col = tab + 1;
    }
    return r;
}

float Treemodel::predict(const VCFCache::Event& line, VCFRecord& out) const {
    out = makeRecord(line);
    const VariantType t = variantTypeOf(line.REF(), line.ALT());
    const TypeModel& tm = models[t];
    // Buffers are per thread, so they keep their capacity between calls and concurrent calls on
    // one model do not share them.
    thread_local std::vector<double> values;
    thread_local std::vector<float> row;
    expressions[t]->evaluate(out, values);
    row.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) row[i] = encodeFeature(values[i]);
    const float p = tm.forest->probability(row.data());
    // QUAL "." reads as 0 for the features, as in training, and is written back as ".".
    if (line.QUAL()[0] == '.' && line.QUAL()[1] == 0) out.QUAL = NAN;
    out.INFO.erase("ML_PROB");
    out.addInfo("ML_PROB", "%.2f", (double)p);
    // A record an earlier model rejected stays rejected: filtering again never un-filters.
    if (p > tm.cutoff && !out.FILTER.count("MLrejected")) {
        // The test uses the unrounded score: with cutoff 0.5, a score of 0.504 passes though
        // ML_PROB reads 0.50, and exactly 0.5 is rejected. Filters set earlier stay, and PASS is
        // added only where there are none.
        if (out.FILTER.empty()) out.FILTER.insert("PASS");
    } else {
        out.FILTER.insert("MLrejected");
    }
    return p;
}

void Treemodel::score(const VCFCache::Event* const* lines, size_t n, float* probs, uint8_t* passes) const {
    thread_local std::vector<double> values;
    thread_local std::vector<float> rows[kVariantTypes], scores[kVariantTypes];
    thread_local std::vector<size_t> members[kVariantTypes];
    // The buffers outlive the call, so rows left from the previous batch must be cleared first.
    for (int t = 0; t < kVariantTypes; ++t) {
        rows[t].clear();
        members[t].clear();
    }
    for (size_t i = 0; i < n; ++i) {
        const VariantType t = variantTypeOf(lines[i]->REF(), lines[i]->ALT());
        expressions[t]->evaluate(*lines[i], values);
        for (double v : values) rows[t].push_back(encodeFeature(v));
        // Remembers which line each row came from. For SNP, INDEL, SNP the SNP list is 0, 2, so
        // the second SNP score goes to probs[2].
        members[t].push_back(i);
    }
    for (int t = 0; t < kVariantTypes; ++t) {
        // A type with no lines in the batch never reaches its forest.
        if (members[t].empty()) continue;
        const TypeModel& tm = models[t];
        scores[t].resize(members[t].size());
        tm.forest->probabilities(rows[t].data(), (int)members[t].size(), scores[t].data());
        for (size_t k = 0; k < members[t].size(); ++k) {
            const size_t i = members[t][k];
            probs[i] = scores[t][k];
            // Strictly greater, as in predict(), so both give a line the same verdict; the
            // rejection is looked up in the raw FILTER text because no record exists here.
            passes[i] = scores[t][k] > tm.cutoff && !carriesRejection(*lines[i]);
        }
    }
}
