// One booster's training: the early-stop rule on scripted metric sequences, the evaluation lines
// of xgboost under the model files' metric names, reading row and weight files (labels outside
// the classes refused naming file and row), and a real training on small files whose kept rounds
// are the model's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/models/boosted/booster_trainer.h"
#include "algo/models/boosted/xgb_booster.h"
#include "support/test_files.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// A trainer whose rounds and evaluations follow a script: per round the validation values of
// multi_logloss and multi_error (training and test values are fixed).
class ScriptedTrainer : public BoosterTrainer {
public:
    // Starts through startRounds rather than setup, so no row files and no xgboost model are
    // needed; the two overrides below supply everything a run asks for. The test flag decides
    // whether the run also asks for and prints test results.
    ScriptedTrainer(std::vector<std::pair<double, double>> valid, int numTrees, int round, bool test, FILE* log)
        : BoosterTrainer(log), script(std::move(valid)) {
        startRounds(numTrees, round, test);
    }
    // Rounds boosted so far, which is also the number the next round must carry. The tests compare
    // it with roundsRun() to check that the trainer's own count matches the calls it made.
    int boosted = 0;

protected:
    void boostOneRound(int iteration) override {
        // Rounds must arrive numbered 0, 1, 2 and so on, with no gap or repeat, because evalSet
        // uses the same number as an index into the script.
        EXPECT_EQ(iteration, boosted);
        ++boosted;
    }
    std::vector<MetricResult> evalSet(int iteration, DataSet set) override {
        if (set != VALID) return {{"multi_logloss", 0.5}, {"multi_error", 0.25}};
        // at() throws when the trainer evaluates a round past the end of the script. A run that
        // misses its stop therefore fails the test: the "ties" script has four rounds and should
        // stop at round 2, leaving only round 3 to spare.
        const auto& v = script.at((size_t)iteration);
        return {{"multi_logloss", v.first}, {"multi_error", v.second}};
    }

private:
    std::vector<std::pair<double, double>> script;
};

// Catches what a trainer prints in memory. The member order matters: the initializer of f takes
// the addresses of text and size, so both must be initialized before it, or their own initializers
// would overwrite what open_memstream stored. Tests declare the Log before the trainer, so the
// stream outlives the trainer that holds it.
struct Log {
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    // Close first, then free: fclose may still flush into the buffer and move it, and only
    // afterwards is the pointer in text final. The buffer comes from malloc and belongs to the
    // caller, hence free.
    ~Log() {
        std::fclose(f);
        std::free(text);
    }
    std::string str() {
        // text and size are brought up to date only by a flush or a close, so without this the
        // string could miss the latest output, or be built from a null pointer.
        std::fflush(f);
        return std::string(text, size);
    }
};

// Both metrics improve up to round `best`, then stay (ties) until the end.
std::vector<std::pair<double, double>> bestAt(int best, int rounds) {
    std::vector<std::pair<double, double>> s;
    for (int i = 0; i < rounds; ++i) {
        // Capping the step makes later rounds compute the very same doubles, so the ties are
        // exact. bestAt(10, 30) gives 0.9 and 0.4 at round 10 and again in rounds 11 to 29.
        // bestAt(100, 100) never reaches its cap and improves in every round.
        const int k = std::min(i, best);
        s.push_back({1.0 - 0.01 * k, 0.5 - 0.01 * k});
    }
    return s;
}

}  // namespace

TEST(BoosterTrainerEarlyStop, ScriptedMetricSequences) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Rounds are numbered from 0, so in the stopping cases rounds is stopAt + 1, kept is bestAt +
    // 1, and stopAt - bestAt equals round. In the first case: 13 + 1 = 14 run, 10 + 1 = 11 kept,
    // 13 - 10 = 3. A new case has to keep these relations.
    struct Case {
        const char* what;
        std::vector<std::pair<double, double>> valid;
        int numTrees, round;
        int rounds, kept;  // rounds run, rounds the model keeps
        int stopAt, bestAt;  // -1: no early stop
    } cases[] = {
        // Both at their best at round 10, neither better in 11-13: stop at 13, keep 0-10.
        {"best at 10, round 3", bestAt(10, 30), 100, 3, 14, 11, 13, 10},
        // Equal values never move the best round.
        {"ties", {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, 100, 2, 3, 1, 2, 0},
        // The error stalls from round 1 while the loss keeps improving: the error decides.
        {"one metric stalls",
         {{1.0, 0.5}, {0.9, 0.4}, {0.8, 0.4}, {0.7, 0.45}, {0.6, 0.4}, {0.5, 0.4}, {0.4, 0.4}},
         100, 3, 5, 2, 4, 1},
        // A better value resets the count.
        {"late improvement",
         {{1, 1}, {1, 1}, {0.9, 0.9}, {0.9, 0.9}, {0.9, 0.9}, {0.9, 0.9}, {0.9, 0.9}, {0.9, 0.9}},
         100, 3, 6, 3, 5, 2},
        // No stop before the tree limit: every round is kept.
        {"tree limit", bestAt(100, 100), 7, 3, 7, 7, -1, -1},
        // A value that is not a number is never better.
        {"NaN", {{1, 1}, {nan, nan}, {nan, nan}, {nan, nan}}, 100, 2, 3, 1, 2, 0},
    };
    for (const Case& c : cases) {
        Log log;
        ScriptedTrainer t(c.valid, c.numTrees, c.round, false, log.f);
        t.run();
        const std::string said = log.str();
        EXPECT_EQ(t.boosted, c.rounds) << c.what;
        EXPECT_EQ(t.roundsRun(), c.rounds) << c.what;
        EXPECT_EQ(t.keptRounds(), c.kept) << c.what;
        // Without an early stop only the absence of the message can be checked; the searches
        // further down need real stop and best rounds.
        if (c.stopAt < 0) {
            EXPECT_EQ(said.find("Early stopping"), std::string::npos) << c.what << "\n" << said;
            continue;
        }
        const std::string stop = "Early stopping at iteration " + std::to_string(c.stopAt) +
                                 ", the best iteration round is " + std::to_string(c.bestAt) + " \n";
        EXPECT_NE(said.find(stop), std::string::npos) << c.what << "\n" << said;
        // The best round's lines follow, and the run ends with the stopping round.
        const std::string best = "Output of best iteration round:\n Iteration:" + std::to_string(c.bestAt) + ", training ";
        EXPECT_NE(said.find(best), std::string::npos) << c.what << "\n" << said;
        EXPECT_NE(said.find("finished iteration " + std::to_string(c.stopAt) + " \n"), std::string::npos) << c.what;
        // The space after the number is part of the search, so that looking for round 14 cannot
        // match a longer number such as 140.
        EXPECT_EQ(said.find("finished iteration " + std::to_string(c.stopAt + 1) + " "), std::string::npos) << c.what;
    }
}

TEST(BoosterTrainerEarlyStop, LinesOfOneRound) {
    Log log;
    // One tree with a patience of 5 ends at the tree limit after round 0. The test flag is on
    // here, which brings out the "testing" lines that the scripted cases above leave out.
    ScriptedTrainer t({{0.75, 0.125}}, 1, 5, true, log.f);
    t.run();
    const std::string said = log.str();
    const std::string lines =
        "Training: Iteration:0, training multi_logloss : 0.5 \n"
        "Training: Iteration:0, training multi_error : 0.25 \n"
        "Training: Iteration:0, valid multi_logloss : 0.75 \n"
        "Training: Iteration:0, valid multi_error : 0.125 \n"
        "Training: Iteration:0, testing multi_logloss : 0.5 \n"
        "Training: Iteration:0, testing multi_error : 0.25 \n"
        "Training: ";
    // rfind with position 0 can match only at the very start, so this is a prefix check: nothing
    // may be printed before these lines. The same idiom checks messages throughout these tests.
    EXPECT_EQ(said.rfind(lines, 0), 0u) << said;
    // The elapsed time differs from run to run, so only the text after it is compared, searched
    // for from where the fixed lines end.
    EXPECT_NE(said.find(" seconds elapsed, finished iteration 0 \n", lines.size()), std::string::npos) << said;
}

TEST(BoosterTrainerEvaluation, XgboostLinesUnderTheModelFilesNames) {
    const std::string line = "[4]\ttrain-mlogloss:0.87411972820758821\ttrain-merror:0.125\tvalid-mlogloss:1.5\tvalid-merror:0";
    const std::vector<MetricResult> train = parseEvaluation(line, "train");
    ASSERT_EQ(train.size(), 2u);
    EXPECT_EQ(train[0].name, "multi_logloss");
    // Exact equality is intended: the text carries 17 significant digits, enough to identify one
    // double, so a parser that went through float would fail here.
    EXPECT_EQ(train[0].value, 0.87411972820758821);
    EXPECT_EQ(train[1].name, "multi_error");
    EXPECT_EQ(train[1].value, 0.125);
    const std::vector<MetricResult> valid = parseEvaluation(line, "valid");
    ASSERT_EQ(valid.size(), 2u);
    EXPECT_EQ(valid[0].value, 1.5);
    EXPECT_EQ(valid[1].value, 0);

    struct Bad {
        const char* line;
        const char* message;
    } bad[] = {
        {"[0]\ttrain-auc:0.5", "Model Training: Evaluation metrics do not exist."},
        {"[0]\ttrain-mlogloss:x", "Model Training: Cannot read the evaluation"},
        {"[0]\ttrain:0.5", "Model Training: Cannot read the evaluation"},
        {"[0]\tvalid-mlogloss:0.5", "Model Training: Cannot read the evaluation"},  // no train results
    };
    // An unknown metric gets a message of its own, while an unreadable number, a name without a
    // metric and a line lacking the requested set share another. Only the start of the message is
    // compared.
    for (const Bad& b : bad) {
        try {
            parseEvaluation(b.line, "train");
            ADD_FAILURE() << b.line;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(b.message, 0), 0u) << e.what();
        }
    }
}

TEST(BoosterTrainerFiles, RowFiles) {
    TempDir dir;
    const std::string path = dir / "rows";
    // The label comes first, then one value per feature. 1e999 is too large for a double and is
    // expected to read as infinity instead of being refused as not a number.
    writeFile(path, "0,1.5,-2\n3,nan,inf\n1,-inf,1e300\n2,0,1e999\n");
    const TrainingRows rows = readTrainingRows(path, 2);
    EXPECT_EQ(rows.rows, 4u);
    EXPECT_EQ(rows.labels, (std::vector<float>{0, 3, 1, 2}));
    // Values lie row after row without the labels, 4 rows of 2 making 8. Index 2 is the first
    // value of the second row (nan), and index 7 is the second value of the fourth row (1e999).
    ASSERT_EQ(rows.values.size(), 8u);
    EXPECT_EQ(rows.values[0], 1.5);
    EXPECT_TRUE(std::isnan(rows.values[2]));
    EXPECT_EQ(rows.values[3], INFINITY);
    EXPECT_EQ(rows.values[4], -INFINITY);
    EXPECT_EQ(rows.values[7], INFINITY);
    writeFile(dir / "none", "");
    // Reading an empty file is not an error at this level. Whether a set may be empty is decided
    // in setup, which refuses empty training and validation files but accepts an empty test file.
    EXPECT_EQ(readTrainingRows(dir / "none", 2).rows, 0u) << "an empty file";

    struct Bad {
        const char* text;
        const char* message;
    } bad[] = {
        {"0,1,2\n4,1,2\n", "row 2: the label \"4\" is not a class 0-3"},
        {"-1,1,2\n", "row 1: the label \"-1\" is not a class 0-3"},
        {"0,1,2\n1.5,1,2\n", "row 2: the label \"1.5\" is not a class 0-3"},
        {"x,1,2\n", "row 1: the label \"x\" is not a class 0-3"},
        {"0,1,2\n0,1\n", "row 2: 1 values where the model has 2 features"},
        {"0,1,2,3\n", "row 1: 3 values where the model has 2 features"},
        {"0,1,abc\n", "row 1: the value \"abc\" is not a number"},
        {"0,1,\n", "row 1: the value \"\" is not a number"},
    };
    for (const Bad& b : bad) {
        // The same path is overwritten for each case, so the expected message can be built from
        // it. Rows in messages count from 1, and an empty last field counts as a value: "0,1," is
        // refused for its content, not for its number of values.
        writeFile(path, b.text);
        try {
            readTrainingRows(path, 2);
            ADD_FAILURE() << b.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Model Training: " + path + " " + b.message) << b.text;
        }
    }
}

TEST(BoosterTrainerFiles, WeightFiles) {
    TempDir dir;
    writeFile(dir / "w", "0.5\n2 trailing\n1e-3\n\n7\n");
    // Braces make this one element of value 9, not nine elements. It shows that loadWeights
    // appends to what the vector already holds.
    std::vector<float> w{9};
    loadWeights(dir / "w", w);
    // Text after the number is ignored ("2 trailing" gives 2), and reading ends at the blank line,
    // so the 7 behind it is not loaded.
    EXPECT_EQ(w, (std::vector<float>{9, 0.5f, 2.0f, 1e-3f}));
    try {
        loadWeights(dir / "missing", w);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Model Training: Error loading weights from " + (dir / "missing"), 0), 0u)
            << e.what();
    }
}

namespace {

// Rows of two numeric columns and one categorical column whose class follows the first column.
void writeRows(const std::string& path, int n, int seed, const char* label = nullptr) {
    std::string rows, weights;
    uint64_t s = (uint64_t)seed * 2654435761u + 1;
    for (int i = 0; i < n; ++i) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift leaves 53 bits and the divisor is 2 to the 53rd, so x lies in [0, 1) and the
        // class is the quarter it falls in: 0.6 * 4 = 2.4 gives class 2. The generator is fixed by
        // the seed, so every run sees the same rows.
        const double x = (double)(s >> 11) / 9007199254740992.0;
        const int cls = std::min(3, (int)(x * 4));
        // A given label replaces the class of the middle row only. With 300 rows that is i = 150,
        // reported as row 151 in the message the bad-file case expects.
        rows += (label && i == n / 2 ? std::string(label) : std::to_string(cls)) + "," + std::to_string(x) + "," +
                std::to_string((double)(i % 5) - 2) + "," + std::to_string(i % 3) + "\n";
        weights += (i % 2 ? "1\n" : "0.5\n");
    }
    writeFile(path, rows);
    writeFile(path + ".weight", weights);
}

BoosterSettings smallSettings(int trees, int round) {
    BoosterSettings s = boosterSettings({}, false, 1);
    s.numTrees = trees;
    s.earlyStoppingRound = round;
    // The parameters are a list of pairs, so the learning rate is replaced in place; if no "eta"
    // entry were present, nothing would change.
    for (auto& [k, v] : s.params)
        if (k == "eta") v = "0.3";
    return s;
}

// xgboost's JSON is not strict JSON (a categorical split's condition is written NaN): the tree
// count is read from its text.
int modelRounds(const std::string& json) {
    // The key includes one parallel tree because the division below relies on it: with four
    // classes each round adds four trees, so num_trees of 48 means 12 rounds. stoi stops at the
    // closing quote, and -1 reports that the key was not found.
    const std::string key = "\"gbtree_model_param\":{\"num_parallel_tree\":\"1\",\"num_trees\":\"";
    const size_t at = json.find(key);
    if (at == std::string::npos) return -1;
    return std::stoi(json.substr(at + key.size())) / 4;
}

}  // namespace

TEST(BoosterTrainerXgboost, TrainsKeepsTheBestRoundsAndNamesBadFiles) {
    TempDir dir;
    writeRows(dir / "train", 300, 1);
    writeRows(dir / "valid", 80, 2);
    // Zero rows still write both the row file and its weight file, each empty. That is the way to
    // say there is no test set.
    writeRows(dir / "test", 0, 3);
    const std::vector<int> categorical = {0, 0, 1};
    {
        Log log;
        BoosterTrainer t(log.f);
        t.setup(smallSettings(200, 3), categorical,
                TrainingFiles::beside(dir / "train", dir / "valid", dir / "test"));
        EXPECT_FALSE(t.hasTest());
        t.run();
        const std::string said = log.str();
        EXPECT_EQ(said.rfind("Model Training: No holdout data for testing.\n", 0), 0u) << said;
        EXPECT_EQ(said.find(", testing "), std::string::npos);
        ASSERT_NE(said.find("Early stopping at iteration "), std::string::npos) << said;
        EXPECT_LT(t.keptRounds(), t.roundsRun());
        // The best round is three before the last one. If the run stops at round 20, 21 rounds
        // were run, round 17 was best and rounds 0 to 17, 18 in all, are kept.
        EXPECT_EQ(t.keptRounds(), t.roundsRun() - 3);
        const std::string model = t.modelText();
        EXPECT_EQ(model.front(), '{');
        EXPECT_NE(model.back(), '\0');
        // The rounds after the best one must be gone from the saved text itself, not merely left
        // out of the count.
        EXPECT_EQ(modelRounds(model), t.keptRounds());
    }
    struct Bad {
        const char* what;
        std::function<void()> make;
        std::string message;
    } bad[] = {
        {"label 7", [&] { writeRows(dir / "train", 300, 1, "7"); }, "Model Training: " + (dir / "train") + " row 151: the label \"7\""},
        {"empty training file", [&] { writeRows(dir / "train", 0, 1); }, "Model Training: No training rows in " + (dir / "train")},
        {"empty validation file", [&] { writeRows(dir / "valid", 0, 1); }, "Model Training: No validation rows in " + (dir / "valid")},
        {"weights missing", [&] { std::remove((dir / "test.weight").c_str()); },
         "Model Training: Error loading weights from " + (dir / "test.weight")},
        {"weights short", [&] { writeFile(dir / "valid.weight", "1\n"); },
         "Model Training: " + (dir / "valid.weight") + " holds 1 weights for the 80 rows of " + (dir / "valid")},
    };
    // All files are written anew before each case, since the previous case spoiled or removed one
    // of them; make() then breaks exactly one. The missing weight file belongs to the empty test
    // set, so it is required even when there are no rows to weight.
    for (const Bad& b : bad) {
        writeRows(dir / "train", 300, 1);
        writeRows(dir / "valid", 80, 2);
        writeRows(dir / "test", 0, 3);
        b.make();
        Log log;
        BoosterTrainer t(log.f);
        try {
            // Bad files must be refused here, before any round is run.
            t.setup(smallSettings(5, 3), categorical, TrainingFiles::beside(dir / "train", dir / "valid", dir / "test"));
            ADD_FAILURE() << b.what;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(b.message, 0), 0u) << b.what << ": " << e.what();
        }
    }
}

namespace {

// Records every evaluation result as the library gives it.
class RecordingTrainer : public BoosterTrainer {
public:
    using BoosterTrainer::BoosterTrainer;
    std::vector<std::string> lines;

protected:
    // Passes the base class's results through unchanged, so recording does not affect when
    // training stops. Lines are kept in the order in which the trainer asks for its sets, and the
    // Python output is compared in that order.
    std::vector<MetricResult> evalSet(int iteration, DataSet set) override {
        std::vector<MetricResult> r = BoosterTrainer::evalSet(iteration, set);
        const char* name = set == TRAIN ? "train" : set == VALID ? "valid" : "test";
        char buf[64];
        for (const MetricResult& m : r) {
            // Seventeen significant digits tell any two different doubles apart, so equal lines
            // mean equal values and not merely close ones.
            std::snprintf(buf, sizeof buf, "%.17g", m.value);
            lines.push_back(std::to_string(iteration) + " " + name + " " + m.name + " " + buf);
        }
        return r;
    }
};

// Noisy rows: the class follows the first column with one row in four relabelled, gaps and
// infinities in the second column, a categorical third column.
void writeNoisyRows(const std::string& path, int n, uint64_t seed) {
    std::string rows, weights;
    uint64_t s = seed;
    auto next = [&s]() {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return (double)(s >> 11) / 9007199254740992.0;
    };
    char buf[128];
    for (int i = 0; i < n; ++i) {
        // The order of draws defines the data: x, y, the relabelling test, a new class if needed,
        // then the category. y is drawn even when a gap or infinity replaces it, so those
        // replacements do not shift later rows.
        const double x = next(), y = 20 * next() - 10;
        int cls = std::min(3, (int)(x * 4));
        // The new class may equal the old one, so about 0.25 * 0.75, or 19 percent, of the labels
        // really change. The noise makes the validation metrics stall, which the early stop needs.
        if (next() < 0.25) cls = (int)(next() * 4);
        // The first matching rule wins: row index 40 fits both the nan and the -inf pattern and
        // becomes nan.
        const char* second = i % 9 == 4 ? "nan" : i % 31 == 7 ? "inf" : i % 37 == 3 ? "-inf" : nullptr;
        std::snprintf(buf, sizeof buf, "%d,%.17g,", cls, x);
        rows += buf;
        if (second) {
            rows += second;
        } else {
            std::snprintf(buf, sizeof buf, "%.17g", y);
            rows += buf;
        }
        rows += "," + std::to_string((int)(next() * 3)) + "\n";
        weights += i % 3 ? "1\n" : "0.30000001192092896\n";
    }
    writeFile(path, rows);
    writeFile(path + ".weight", weights);
}

}  // namespace

// python3-xgboost runs Boostfit's loop on the same row files with the same parameters and thread
// count: the same value of every metric on every set in every round, the same kept rounds, and
// our saved model predicts the test rows in Python as Python's own kept model does.
TEST(BoosterTrainerOracle, PythonRunningTheSameLoopAgrees) {
    ASSERT_TRUE(testsupport::pythonModulePresent("xgboost"));
    TempDir dir;
    writeNoisyRows(dir / "train", 600, 11);
    writeNoisyRows(dir / "valid", 150, 12);
    writeNoisyRows(dir / "test", 120, 13);
    BoosterSettings settings = boosterSettings({{"learning_rate", "0.3"}, {"num_leaves", "8"}}, false, 1);
    // The tree limit and the patience are repeated as "80 4" in the command for the Python script;
    // change both places together.
    settings.numTrees = 80;
    settings.earlyStoppingRound = 4;
    Log log;
    RecordingTrainer t(log.f);
    t.setup(settings, {0, 0, 1}, TrainingFiles::beside(dir / "train", dir / "valid", dir / "test"));
    t.run();
    // Without an early stop the kept rounds would be all the rounds, and the comparison would not
    // show that the trimmed model is right.
    ASSERT_LT(t.keptRounds(), t.roundsRun()) << "the rows should stop early";
    writeFile(dir / "ours.json", t.modelText());

    nlohmann::json params = nlohmann::json::array();
    // Each entry becomes a two-element array. An array of pairs keeps the order of the settings
    // and would keep a repeated key, which a JSON object would not.
    for (const auto& [k, v] : settings.params) params.push_back({k, v});
    writeFile(dir / "params.json", params.dump());
    int st = 0;
    const std::string said =
        testsupport::run(testsupport::python3() + " " + std::string(MORVATEL_TEST_DATA) + "/../algo/models/boosted/xgb_oracle.py loop " +
                             (dir / "train") + " " + (dir / "valid") + " " + (dir / "test") + " q,q,c " + (dir / "params.json") +
                             " 80 4 " + (dir / "ours.json") + " " + (dir / "out") + " 2>&1",
                         &st);
    ASSERT_EQ(st, 0) << said;
    std::istringstream in(readFile(dir / "out"));
    std::string line;
    // The output file holds the metric lines first, then the "kept" line, then two blocks of
    // predictions. An extra metric line from Python would turn up where "kept" is expected and
    // fail there.
    for (const std::string& ours : t.lines) {
        ASSERT_TRUE(std::getline(in, line));
        EXPECT_EQ(line, ours);
    }
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "kept " + std::to_string(t.keptRounds()));
    std::vector<double> theirs, oursInPython;
    double v;
    // The first 120 * 4 = 480 numbers, one per class and test row, come from Python's own model;
    // the rest are our model's predictions made in Python. The index is tested before the read, so
    // the loop ends without swallowing the first number of the second block.
    for (size_t i = 0; i < 120 * 4 && in >> v; ++i) theirs.push_back(v);
    while (in >> v) oursInPython.push_back(v);
    ASSERT_EQ(theirs.size(), 480u);
    ASSERT_EQ(oursInPython.size(), 480u);
    const TrainingRows test = readTrainingRows(dir / "test", 3);
    // The model goes through its saved text again, so this checks what a user of the model file
    // would load, not the trainer's state in memory.
    const std::vector<float> ours = XgbBooster::fromBuffer(t.modelText()).predict(*xgbRowMatrix(test.values, test.rows, {0, 0, 1}));
    ASSERT_EQ(ours.size(), 480u);
    for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_NEAR(ours[i], theirs[i], 1e-6) << i;
        EXPECT_NEAR(ours[i], oursInPython[i], 1e-6) << i;
    }
}
