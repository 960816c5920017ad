// The hyper-parameters of the boosted-tree training, read from the JSON file of Boostfit's
// --hyper_param. Top-level members apply to both variant types; the members of the "SNP" and
// "INDEL" objects replace them for that type alone. Each value is kept as its compact JSON text
// (21, 0.05, "text" with its quotes), so a number given as a JSON string never passes a numeric
// check. Only the tunable keys change the training; any other key is kept and ignored with a
// warning.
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

// What one booster's training runs with: xgboost's parameters in the order they are set and the
// round limits.
struct BoosterSettings {
    std::vector<std::pair<std::string, std::string>> params;
    int numTrees = 0;
    int earlyStoppingRound = 0;
};

// The defaults (with the INDEL ones for indel), overlaid by the tunable keys of `hyper` (a
// checked map), translated into xgboost's names; `threads` becomes nthread. xgboost draws its
// row sample (subsample = bagging_fraction) every round: bagging_freq 0 turns it off (subsample
// 1), any other value keeps it. The defaults' min_data_in_leaf has no xgboost twin (its
// min_child_weight is a sum of hessians, not a row count, and has a default of its own).
BoosterSettings boosterSettings(const HyperParameterMap& hyper, bool indel, int threads);

// One line per key of either map that does not act as written, "<algo>: ..." naming the key: a
// key that is not tunable (num_iterations, min_data_in_leaf, max_depth...: read and kept, never
// trained with), and a bagging_freq above 1, which xgboost cannot follow (it samples every round).
std::vector<std::string> hyperParameterWarnings(const std::string& algo, const HyperParameterMap& snp,
                                                const HyperParameterMap& indel);

// Evaluation metric name to the sign that makes a larger product better.
extern const std::unordered_map<std::string, int> metricSigns;
