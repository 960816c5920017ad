// The hyper-parameter file: how top-level and per-type members land in the two maps, and which
// values each checked key accepts (the driver's report of a refused file: boostfit_driver_test).
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/models/boosted/boost_hyper_params.h"

using nlohmann::json;

TEST(BoostHyperParams, SectionsOverrideTheTopLevelForTheirTypeOnly) {
    // The stale entry must be gone afterwards: the split replaces the maps instead of adding to
    // them.
    HyperParameterMap snp{{"stale", "1"}}, indel;
    splitHyperParameters(json::parse(R"({"learning_rate":0.1,"num_leaves":31,"objective":"x",
                                         "SNP":{"learning_rate":0.2,"extra":[1,2]},
                                         "INDEL":{"num_trees":50}})"),
                         "hp.json", snp, indel);
    // Values are kept as JSON text, so the string "x" keeps its quotes and the list stays in one
    // piece. The section's 0.2 replaces the top-level 0.1 here, while the indel map keeps 0.1. The
    // section names themselves do not become entries.
    const HyperParameterMap wantSnp{
        {"learning_rate", "0.2"}, {"num_leaves", "31"}, {"objective", "\"x\""}, {"extra", "[1,2]"}};
    const HyperParameterMap wantIndel{
        {"learning_rate", "0.1"}, {"num_leaves", "31"}, {"objective", "\"x\""}, {"num_trees", "50"}};
    EXPECT_EQ(snp, wantSnp);
    EXPECT_EQ(indel, wantIndel);

    // An empty object empties both maps, which still hold the entries from above.
    splitHyperParameters(json::object(), "hp.json", snp, indel);
    EXPECT_TRUE(snp.empty());
    EXPECT_TRUE(indel.empty());
}

TEST(BoostHyperParams, DocumentsThatAreNotObjectsAreRefusedNamingTheFile) {
    // Both the document and each section must be objects. A section given as null is refused too,
    // not taken as absent.
    for (const char* doc : {R"([1])", R"(3)", R"("text")", R"({"SNP":[1]})", R"({"INDEL":5})", R"({"SNP":null})"}) {
        HyperParameterMap snp{{"kept", "1"}}, indel;
        try {
            splitHyperParameters(json::parse(doc), "Boostfit: hyper-parameter file /x/hp.json", snp, indel);
            ADD_FAILURE() << doc << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("/x/hp.json: "), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("must be a JSON object"), std::string::npos) << e.what();
        }
        // The entry put in beforehand is still the only one, so the whole document has to be
        // checked before either map is touched.
        EXPECT_EQ(snp.size(), 1u) << "a refused document changed the maps: " << doc;
    }
}

TEST(BoostHyperParams, CheckedKeysAndTheirRanges) {
    // The counts must be written as JSON integers: 100.0 and "100" are refused although their
    // value would fit. The limits are 1 to 2147483647 for num_trees, while bagging_freq may also
    // be 0. Rates and fractions lie above 0 and up to 1, and there the integer 1 passes like 1.0.
    struct Case {
        const char* key;
        const char* jsonValue;
        bool passes;
    } cases[] = {
        {"num_trees", "1", true},
        {"num_trees", "0", false},
        {"num_trees", "-3", false},
        {"num_trees", "2147483647", true},
        {"num_trees", "2147483648", false},
        {"num_trees", "10.5", false},
        {"num_trees", "100.0", false},
        {"num_trees", "\"100\"", false},
        {"num_leaves", "21", true},
        {"num_leaves", "0", false},
        {"num_leaves", "true", false},
        {"early_stopping_round", "1000", true},
        {"early_stopping_round", "0", false},
        {"early_stopping_round", "null", false},
        {"bagging_freq", "0", true},
        {"bagging_freq", "5", true},
        {"bagging_freq", "-1", false},
        {"learning_rate", "0", false},
        {"learning_rate", "0.0", false},
        {"learning_rate", "1", true},
        {"learning_rate", "1.0", true},
        {"learning_rate", "1.5", false},
        {"learning_rate", "1e-05", true},
        {"learning_rate", "-0.1", false},
        {"learning_rate", "\"0.1\"", false},
        {"feature_fraction", "0.6", true},
        {"feature_fraction", "1.0000001", false},
        {"bagging_fraction", "0.8", true},
        {"bagging_fraction", "[0.8]", false},
        // Keys without a rule pass whatever they hold.
        {"max_depth", "5", true},
        {"max_depth", "\"deep\"", true},
        {"num_iterations", "\"10\"", true},
        {"min_data_in_leaf", "-4", true},
    };
    for (const Case& c : cases) {
        HyperParameterMap snp, indel;
        // The value is pasted in as raw JSON, so the case table decides its type as well as its
        // number.
        splitHyperParameters(json::parse(std::string("{\"") + c.key + "\":" + c.jsonValue + "}"), "hp.json", snp,
                             indel);
        const std::vector<std::string> faults = hyperParameterFaults("Boostfit", snp);
        if (c.passes) {
            // gtest evaluates the streamed text only on failure, so faults[0] is not read from an
            // empty list.
            EXPECT_TRUE(faults.empty()) << c.key << " " << c.jsonValue << ": " << faults[0];
        } else {
            // ASSERT and not EXPECT: the next line reads faults[0] and needs the entry to exist.
            ASSERT_EQ(faults.size(), 1u) << c.key << " " << c.jsonValue;
            // The message shows the value as stored, so a text appears with its quotes.
            EXPECT_EQ(faults[0], "Boostfit: Invalid " + std::string(c.key) + " value " + snp.at(c.key));
        }
    }
}

TEST(BoostHyperParams, EveryFaultIsReportedInKeyOrder) {
    // Three of the five entries are at fault: num_leaves is in range and seed has no rule. The
    // faults come sorted by key, not in the order written here, and the first one does not end the
    // check.
    const HyperParameterMap params{{"num_trees", "0"},     {"learning_rate", "2"}, {"seed", "\"s\""},
                                   {"bagging_freq", "-1"}, {"num_leaves", "21"}};
    const std::vector<std::string> want = {"B: Invalid bagging_freq value -1", "B: Invalid learning_rate value 2",
                                           "B: Invalid num_trees value 0"};
    EXPECT_EQ(hyperParameterFaults("B", params), want);
}

namespace {

// eval_metric is left out because it occurs twice and a map would keep only the last of them. Any
// other key given twice would likewise show its last value, and the order of the parameters is
// lost.
std::map<std::string, std::string> asMap(const BoosterSettings& s) {
    std::map<std::string, std::string> m;
    for (const auto& [k, v] : s.params)
        if (k != "eval_metric") m[k] = v;
    return m;
}

}  // namespace

TEST(BoostHyperParams, KeyTableAndDefaults) {
    // The last argument is the thread count, which appears as nthread "6".
    const BoosterSettings snp = boosterSettings({}, false, 6);
    // In xgboost a max_depth of 0 means no limit, so for SNPs max_leaves is what bounds a tree
    // under lossguide growth; indels get a depth of 7 as well.
    const std::map<std::string, std::string> wantSnp = {
        {"objective", "multi:softprob"}, {"num_class", "4"},        {"booster", "gbtree"},
        {"tree_method", "hist"},         {"grow_policy", "lossguide"}, {"verbosity", "0"},
        {"nthread", "6"},                {"eta", "0.05"},           {"max_leaves", "21"},
        {"colsample_bytree", "0.6"},     {"subsample", "0.8"},      {"alpha", "0.5"},
        {"lambda", "0.07"},              {"max_depth", "0"},        {"min_child_weight", "10"},
        {"gamma", "0"},                  {"seed", "2019"},
    };
    EXPECT_EQ(asMap(snp), wantSnp);
    EXPECT_EQ(snp.numTrees, 10000);
    EXPECT_EQ(snp.earlyStoppingRound, 1000);
    // Collected in a vector to check both entries and their order, which asMap drops.
    std::vector<std::string> metrics;
    for (const auto& [k, v] : snp.params)
        if (k == "eval_metric") metrics.push_back(v);
    EXPECT_EQ(metrics, (std::vector<std::string>{"mlogloss", "merror"}));

    // INDEL: four defaults of its own, the rest shared.
    std::map<std::string, std::string> wantIndel = wantSnp;
    // Starting from the SNP map makes the comparison fail if any other default differs between the
    // two types.
    wantIndel["max_depth"] = "7";
    wantIndel["min_child_weight"] = "1";
    wantIndel["alpha"] = "1.3";
    wantIndel["lambda"] = "3";
    EXPECT_EQ(asMap(boosterSettings({}, true, 6)), wantIndel);
}

TEST(BoostHyperParams, OnlyTunableKeysChangeTheSettings) {
    // Each case gives the file's key, the xgboost name to look at and the value expected per type.
    // The first four are passed on under their xgboost names. The others change nothing: max_depth
    // stays 0 and 7, nthread stays the argument 3, and eta is not taken under its own name, only
    // as learning_rate.
    struct Case {
        const char* key;
        const char* value;
        const char* twin;  // "" for none
        const char* snpWant;
        const char* indelWant;
    } cases[] = {
        {"learning_rate", "0.2", "eta", "0.2", "0.2"},
        {"num_leaves", "31", "max_leaves", "31", "31"},
        {"feature_fraction", "0.9", "colsample_bytree", "0.9", "0.9"},
        {"bagging_fraction", "0.5", "subsample", "0.5", "0.5"},
        {"max_depth", "5", "max_depth", "0", "7"},
        {"reg_alpha", "9", "alpha", "0.5", "1.3"},
        {"seed", "7", "seed", "2019", "2019"},
        {"nthread", "99", "nthread", "3", "3"},
        {"eta", "0.9", "eta", "0.05", "0.05"},
    };
    for (const Case& c : cases) {
        const HyperParameterMap hyper = {{c.key, c.value}};
        EXPECT_EQ(asMap(boosterSettings(hyper, false, 3)).at(c.twin), c.snpWant) << c.key;
        EXPECT_EQ(asMap(boosterSettings(hyper, true, 3)).at(c.twin), c.indelWant) << c.key;
    }
    const BoosterSettings s = boosterSettings({{"num_trees", "50"}, {"early_stopping_round", "3"}}, true, 1);
    // These two do not go through the parameter list but have fields of their own.
    EXPECT_EQ(s.numTrees, 50);
    EXPECT_EQ(s.earlyStoppingRound, 3);
}

// bagging_freq reaches xgboost: 0 turns the row sample off, 1 (and the default) samples every round.
TEST(BoostHyperParams, BaggingFrequencyDecidesTheRowSample) {
    // 0 forces subsample to 1 even when a fraction of 0.5 is given. Any other frequency leaves the
    // fraction alone, so 3 acts just like 1, and an empty map gives the default 0.8.
    struct Case {
        HyperParameterMap hyper;
        const char* subsample;
    } cases[] = {
        {{}, "0.8"},
        {{{"bagging_freq", "0"}}, "1"},
        {{{"bagging_freq", "0"}, {"bagging_fraction", "0.5"}}, "1"},
        {{{"bagging_freq", "1"}, {"bagging_fraction", "0.5"}}, "0.5"},
        {{{"bagging_freq", "3"}, {"bagging_fraction", "0.5"}}, "0.5"},
    };
    for (const Case& c : cases)
        for (const bool indel : {false, true})
            EXPECT_EQ(asMap(boosterSettings(c.hyper, indel, 1)).at("subsample"), c.subsample) << c.hyper.size();
}

// Every key that does not act as written is named once, wherever the file puts it.
TEST(BoostHyperParams, KeysWithoutEffectAreNamed) {
    // num_iterations reaches both maps from the top level and min_data_in_leaf comes from both
    // sections, yet each is to be named once. The indel section's bagging_freq 5 replaces the
    // top-level 1 and gets the warning; the 1 left for SNPs does not.
    HyperParameterMap snp, indel;
    splitHyperParameters(json::parse(R"({"num_iterations":"10","num_trees":50,"bagging_freq":1,
        "SNP":{"min_data_in_leaf":5,"max_depth":4},"INDEL":{"min_data_in_leaf":9,"bagging_freq":5}})"),
                         "hp.json", snp, indel);
    const std::vector<std::string> want = {
        "B: bagging_freq 5: the trees draw their rows (bagging_fraction) afresh every round, as with bagging_freq 1",
        "B: the hyper-parameter max_depth is not one the training takes; it is ignored",
        "B: the hyper-parameter min_data_in_leaf is not one the training takes; it is ignored",
        "B: the hyper-parameter num_iterations is not one the training takes; it is ignored",
    };
    EXPECT_EQ(hyperParameterWarnings("B", snp, indel), want);
    // The split clears the maps, so nothing from above can warn again. A bagging_freq of 0 does
    // what it says, turning the row sample off, and therefore gives no warning.
    splitHyperParameters(json::parse(R"({"num_trees":50,"bagging_freq":0,"learning_rate":0.1})"), "hp.json", snp, indel);
    EXPECT_TRUE(hyperParameterWarnings("B", snp, indel).empty());
}
