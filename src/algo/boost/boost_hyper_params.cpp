/*
 * Splits a parsed JSON document into one name-to-text map for each variant type and checks the
 * texts against per-key rules. Shared members are stored in both maps first and section members
 * over them, so the section value wins. Splitting does not check the values; hyperParameterFaults
 * does that on either map and collects the faults instead of stopping at the first.
 */
#include "algo/boost/boost_hyper_params.h"

#include <climits>
#include <stdexcept>

#include "base/numbers.h"

const std::set<std::string> kTunableHyperParameters = {
    "early_stopping_round", "num_trees", "learning_rate", "num_leaves",
    "feature_fraction",     "bagging_freq", "bagging_fraction",
};

namespace {

using nlohmann::json;

void storeMembers(const json& object, HyperParameterMap& a, HyperParameterMap* b) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        // b is given only for the top-level pass, where these two names are sections and not
        // parameters.
        if (b && (it.key() == "SNP" || it.key() == "INDEL")) continue;
        const std::string text = it.value().dump();
        a[it.key()] = text;
        if (b) (*b)[it.key()] = text;
    }
}

const json* section(const json& doc, const char* key, const std::string& source) {
    const auto it = doc.find(key);
    if (it == doc.end()) return nullptr;
    if (!it->is_object())
        throw std::invalid_argument(source + ": the member \"" + key + "\" must be a JSON object, not " +
                                    it->type_name());
    // The pointer refers into doc, so it is valid only while doc lives unchanged.
    return &*it;
}

enum class Rule { NONE, COUNT, COUNT_OR_ZERO, FRACTION };

Rule ruleOf(const std::string& key) {
    if (key == "num_trees" || key == "num_leaves" || key == "early_stopping_round") return Rule::COUNT;
    if (key == "bagging_freq") return Rule::COUNT_OR_ZERO;
    if (key == "learning_rate" || key == "feature_fraction" || key == "bagging_fraction") return Rule::FRACTION;
    // A key without a rule passes with whatever text it has.
    return Rule::NONE;
}

bool passes(Rule rule, const std::string& text) {
    long long i = 0;
    double d = 0;
    switch (rule) {
    case Rule::NONE:
        return true;
    case Rule::COUNT:
        return readWholeInt(text.c_str(), 1, INT_MAX, &i);
    case Rule::COUNT_OR_ZERO:
        return readWholeInt(text.c_str(), 0, INT_MAX, &i);
    case Rule::FRACTION:
        // The range handed over includes 0, so d > 0 is what turns a zero away while 1 passes.
        return readWholeReal(text.c_str(), 0.0, 1.0, &d) && d > 0;
    }
    return false;
}

}  // namespace

void splitHyperParameters(const json& doc, const std::string& source, HyperParameterMap& snp,
                          HyperParameterMap& indel) {
    if (!doc.is_object())
        throw std::invalid_argument(source + ": the document must be a JSON object, not " + doc.type_name());
    // Both sections are looked up before the maps are cleared, so a section of the wrong type
    // throws with the caller's maps untouched.
    const json* snpSection = section(doc, "SNP", source);
    const json* indelSection = section(doc, "INDEL", source);
    snp.clear();
    indel.clear();
    // With {"num_leaves": 21, "INDEL": {"num_leaves": 31}} this stores 21 in both maps, then the
    // INDEL pass leaves snp at 21 and indel at 31.
    storeMembers(doc, snp, &indel);
    if (snpSection) storeMembers(*snpSection, snp, nullptr);
    if (indelSection) storeMembers(*indelSection, indel, nullptr);
}

std::vector<std::string> hyperParameterFaults(const std::string& algo, const HyperParameterMap& params) {
    std::vector<std::string> faults;
    for (const auto& [key, text] : params)
        if (!passes(ruleOf(key), text)) faults.push_back(algo + ": Invalid " + key + " value " + text);
    return faults;
}
