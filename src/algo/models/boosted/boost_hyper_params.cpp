/*
 * Turns a JSON document of hyper-parameters into the settings of an xgboost training run. The
 * document is split into one map of value texts per variant type; hyperParameterFaults and
 * hyperParameterWarnings then report on those maps without changing them. boosterSettings lays the
 * tunable entries over the defaults and renames them. It converts the round limits without
 * checking them, so it should get a map for which hyperParameterFaults returned nothing.
 */
#include "algo/models/boosted/boost_hyper_params.h"

#include <climits>
#include <stdexcept>

#include "base/numbers.h"

// Both boosterSettings and hyperParameterWarnings consult this set. A key added here also needs a
// rule in ruleOf, or its value passes unchecked, and an entry in kKeyTable if xgboost is to
// receive it.
const std::set<std::string> kTunableHyperParameters = {
    "early_stopping_round", "num_trees", "learning_rate", "num_leaves",
    "feature_fraction",     "bagging_freq", "bagging_fraction",
};

const std::unordered_map<std::string, int> metricSigns = {{"multi_error", -1}, {"multi_logloss", -1}};

namespace {

using nlohmann::json;

// A non-null b marks the top level: the two sections are skipped and the other members go to both
// maps. Inside a section b is null and every member is stored.
void storeMembers(const json& object, HyperParameterMap& a, HyperParameterMap* b) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (b && (it.key() == "SNP" || it.key() == "INDEL")) continue;
        const std::string text = it.value().dump();
        a[it.key()] = text;
        if (b) (*b)[it.key()] = text;
    }
}

// Null means the section is absent; a section given as JSON null is present and throws. The
// pointer refers into doc and is valid only as long as doc is.
const json* section(const json& doc, const char* key, const std::string& source) {
    const auto it = doc.find(key);
    if (it == doc.end()) return nullptr;
    if (!it->is_object())
        throw std::invalid_argument(source + ": the member \"" + key + "\" must be a JSON object, not " +
                                    it->type_name());
    return &*it;
}

enum class Rule { NONE, COUNT, COUNT_OR_ZERO, FRACTION };

// Keys without a rule, max_depth for instance, get NONE and pass with whatever value they have.
Rule ruleOf(const std::string& key) {
    if (key == "num_trees" || key == "num_leaves" || key == "early_stopping_round") return Rule::COUNT;
    if (key == "bagging_freq") return Rule::COUNT_OR_ZERO;
    if (key == "learning_rate" || key == "feature_fraction" || key == "bagging_fraction") return Rule::FRACTION;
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
        // The extra test shuts out 0, which the lower bound alone would let through; 1 is
        // accepted.
        return readWholeReal(text.c_str(), 0.0, 1.0, &d) && d > 0;
    }
    return false;
}

}  // namespace

void splitHyperParameters(const json& doc, const std::string& source, HyperParameterMap& snp,
                          HyperParameterMap& indel) {
    if (!doc.is_object())
        throw std::invalid_argument(source + ": the document must be a JSON object, not " + doc.type_name());
    // Both sections are checked before the maps are cleared, so a document refused here leaves the
    // caller's maps as they were.
    const json* snpSection = section(doc, "SNP", source);
    const json* indelSection = section(doc, "INDEL", source);
    snp.clear();
    indel.clear();
    // Shared members go in first so that a section can overwrite them: num_leaves 21 at the top
    // and 31 under "SNP" gives 31 for SNPs and 21 for INDELs.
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

namespace {

// The model's defaults, in the names the hyper-parameter file uses.
const HyperParameterMap kCommonDefaults = {
    {"num_trees", "10000"},     {"early_stopping_round", "1000"}, {"learning_rate", "0.05"},
    {"num_leaves", "21"},       {"feature_fraction", "0.6"},      {"bagging_freq", "5"},
    {"bagging_fraction", "0.8"}, {"min_data_in_leaf", "20"},      {"max_depth", "-1"},
    {"min_child_weight", "10"}, {"min_split_gain", "0"},          {"reg_alpha", "0.5"},
    {"reg_lambda", "0.07"},     {"seed", "2019"},
};
// None of these four keys is tunable, so a hyper-parameter file cannot replace them.
const HyperParameterMap kIndelDefaults = {
    {"max_depth", "7"}, {"min_child_weight", "1"}, {"reg_alpha", "1.3"}, {"reg_lambda", "3"}};

// Each key and its xgboost twin ("" for none). A maximum depth of -1 (no limit) is xgboost's 0.
const std::pair<const char*, const char*> kKeyTable[] = {
    {"learning_rate", "eta"},
    {"num_leaves", "max_leaves"},
    {"feature_fraction", "colsample_bytree"},
    {"bagging_fraction", "subsample"},
    {"reg_alpha", "alpha"},
    {"reg_lambda", "lambda"},
    {"max_depth", "max_depth"},
    {"min_child_weight", "min_child_weight"},
    {"min_split_gain", "gamma"},
    {"seed", "seed"},
};

}  // namespace

BoosterSettings boosterSettings(const HyperParameterMap& hyper, bool indel, int threads) {
    HyperParameterMap merged = kCommonDefaults;
    if (indel)
        for (const auto& [k, v] : kIndelDefaults) merged[k] = v;
    for (const auto& [k, v] : hyper)
        if (kTunableHyperParameters.count(k)) merged[k] = v;
    BoosterSettings s;
    // A list of pairs and not a map, because eval_metric appears twice and both entries have to be
    // kept.
    s.params = {{"objective", "multi:softprob"}, {"num_class", "4"},         {"booster", "gbtree"},
                {"tree_method", "hist"},         {"grow_policy", "lossguide"}, {"verbosity", "0"},
                {"eval_metric", "mlogloss"},     {"eval_metric", "merror"},  {"nthread", std::to_string(threads)}};
    for (const auto& [key, twin] : kKeyTable) {
        // at() finds each key of the table because kCommonDefaults has an entry for all of them; a
        // new row there needs a default too.
        const std::string& value = merged.at(key);
        if (std::string(key) == "max_depth" && value == "-1")
            s.params.emplace_back(twin, "0");
        else if (std::string(key) == "bagging_fraction" && merged.at("bagging_freq") == "0")
            s.params.emplace_back(twin, "1");  // bagging off: every round sees every row
        else
            s.params.emplace_back(twin, value);
    }
    // Not part of params: the round limits are returned separately. The COUNT rule caps them at
    // INT_MAX, so checked texts fit an int.
    s.numTrees = std::stoi(merged.at("num_trees"));
    s.earlyStoppingRound = std::stoi(merged.at("early_stopping_round"));
    return s;
}

std::vector<std::string> hyperParameterWarnings(const std::string& algo, const HyperParameterMap& snp,
                                                const HyperParameterMap& indel) {
    // Collects the keys of both maps once, so a top-level key, which sits in both, gives one line
    // and not two.
    std::set<std::string> keys;
    for (const HyperParameterMap* m : {&snp, &indel})
        for (const auto& [k, v] : *m) keys.insert(k);
    std::vector<std::string> out;
    for (const std::string& k : keys) {
        if (!kTunableHyperParameters.count(k)) {
            out.push_back(algo + ": the hyper-parameter " + k + " is not one the training takes; it is ignored");
            continue;
        }
        if (k != "bagging_freq") continue;
        // Looks at the SNP map first and stops at the first value other than 0 or 1: with 5 for
        // SNPs and 3 for INDELs, the single line names 5.
        for (const HyperParameterMap* m : {&snp, &indel}) {
            const auto it = m->find(k);
            if (it != m->end() && it->second != "0" && it->second != "1") {
                out.push_back(algo + ": bagging_freq " + it->second +
                              ": the trees draw their rows (bagging_fraction) afresh every round, as with bagging_freq 1");
                break;
            }
        }
    }
    return out;
}
