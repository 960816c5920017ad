// The hyper-parameters of the boosted-tree training, read from the JSON file of Boostfit's
// --hyper_param. Top-level members apply to both variant types; the members of the "SNP" and
// "INDEL" objects replace them for that type alone. Each value is kept as its compact JSON text
// (21, 0.05, "text" with its quotes), so a number given as a JSON string never passes a numeric
// check. Only the tunable keys change the training; any other key is kept and otherwise ignored.
#pragma once

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Parameter name to value text; ordered, so checks and messages come in the same order every run.
using HyperParameterMap = std::map<std::string, std::string>;

// The keys a hyper-parameter file may change.
extern const std::set<std::string> kTunableHyperParameters;

// Fills both maps from the parsed document (emptied first). Throws std::invalid_argument naming
// `source` when the document or its "SNP"/"INDEL" member is not a JSON object.
void splitHyperParameters(const nlohmann::json& doc, const std::string& source, HyperParameterMap& snp,
                          HyperParameterMap& indel);

// One line per entry whose value breaks its key's rule, in map order, each "<algo>: Invalid <key>
// value <value text>" without a line break. Integer keys take a whole decimal integer of at least
// 1 (bagging_freq: 0); the fractions a real number in (0, 1].
std::vector<std::string> hyperParameterFaults(const std::string& algo, const HyperParameterMap& params);

// What one booster's training runs with: xgboost's parameters in the order they are set, the
// round limits, and the keys that have no xgboost twin (accepted, checked, otherwise unused).
struct BoosterSettings {
    std::vector<std::pair<std::string, std::string>> params;
    int numTrees = 0;
    int earlyStoppingRound = 0;
    std::vector<std::string> unused;
};

// The defaults (with the INDEL ones for indel), overlaid by the tunable keys of `hyper` (a
// checked map), translated into xgboost's names; `threads` becomes nthread.
BoosterSettings boosterSettings(const HyperParameterMap& hyper, bool indel, int threads);

// Evaluation metric name to the sign that makes a larger product better.
extern const std::unordered_map<std::string, int> metricSigns;
