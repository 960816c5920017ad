// One booster's training on xgboost: the rows and weights of a training, a validation and an
// optional test file are read here into data matrices, the booster runs round after round and
// each round is evaluated on every set. Training stops after `numTrees` rounds or at the first
// round where some validation metric has gone `earlyStoppingRound` rounds without a strictly
// better value; the model then keeps the rounds up to that metric's best one (the library cannot
// take rounds back, so the kept rounds are sliced off when the model text is made).
//
// Messages on the log (standard error in a run), the metric names xgboost's with the names the
// model files have always used (mlogloss is multi_logloss, merror multi_error):
//   "Training: Iteration:<i>, training multi_logloss : <value> " per metric and set
//   "Training: <s> seconds elapsed, finished iteration <i> " per round
//   "Early stopping at iteration <i>, the best iteration round is <i - round> " and the best
//   round's lines when training stops early.
// Every failure is a std::runtime_error starting with "Model Training: ".
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/models/boosted/boost_hyper_params.h"

class XgbMatrix;
class XgbBooster;

// The rows of one row file: one label (a class 0-3) and `cols` values per row, row-major.
struct TrainingRows {
    std::vector<double> values;
    std::vector<float> labels;
    uint64_t rows = 0, cols = 0;
};

// Reads a row file ("<label>,<value>,...\n" per row; values as the shortest text of a double,
// "nan" and "inf" included). A label that is not a class 0-3, a value that is not a number or a
// row with another number of values than `cols` throws std::runtime_error naming file and row
// (`name`, or path when empty).
TrainingRows readTrainingRows(const std::string& path, size_t cols, const std::string& name = "");

// Appends the weights of a weight file (one number per line, up to the end or the first empty
// line; text after a number is ignored) to `weights`. std::runtime_error "Model Training: Error
// loading weights from <name> ..." when the file cannot be read.
void loadWeights(const std::string& path, std::vector<float>& weights, const std::string& name = "");

// One metric's value of one data set in one round, under the model files' metric name.
struct MetricResult {
    std::string name;
    double value = 0;
};

// The results of set `set` in xgboost's evaluation line "[3]\ttrain-mlogloss:0.93\ttrain-merror:0.1...",
// in the line's order. A metric without a name of ours throws "Model Training: Evaluation metrics
// do not exist."; a line that does not parse throws naming the line.
std::vector<MetricResult> parseEvaluation(const std::string& line, const std::string& set);

// The three row files of one variant type and their weight files: where each is read, and the
// name messages give it (the output name of a file that still waits under a temporary one).
struct TrainingFiles {
    struct File {
        std::string path, name;
    };
    File train, valid, test;
    File trainWeights, validWeights, testWeights;
    // The row files with their weight files beside them ("<rows>.weight"), named as read.
    static TrainingFiles beside(const std::string& train, const std::string& valid, const std::string& test);
};

class BoosterTrainer {
public:
    explicit BoosterTrainer(FILE* log = stderr);
    virtual ~BoosterTrainer();
    BoosterTrainer(const BoosterTrainer&) = delete;
    BoosterTrainer& operator=(const BoosterTrainer&) = delete;

    // Reads the three files with their weight files and makes the booster. `categorical` has
    // one flag per feature column (1: categorical). An empty test file means no test set ("Model
    // Training: No holdout data for testing." on the log); an empty training or validation file
    // fails, since there is nothing to train or to stop on.
    void setup(const BoosterSettings& settings, const std::vector<int>& categorical, const TrainingFiles& files);
    // Rounds until numTrees or the early stop.
    void run();
    // Evaluates round `iteration`; true when training stops there (the kept rounds are then set).
    bool checkEarlyStop(int iteration);
    // Prints round `iteration`'s results; returns the best round's lines of the metric that
    // decided to stop, or "" to go on.
    std::string evaluate(int iteration);
    // xgboost's JSON text of the kept rounds.
    std::string modelText() const;

    int roundsRun() const { return rounds; }
    int keptRounds() const { return kept; }
    bool hasTest() const { return withTest; }

protected:
    enum DataSet { TRAIN, VALID, TEST };
    // The round limits and whether a test set exists, without reading files (setup does it too).
    void startRounds(int numTrees, int earlyStoppingRound, bool hasTest);
    // One boosting round.
    virtual void boostOneRound(int iteration);
    // The results of one set after round `iteration`, in the library's metric order.
    virtual std::vector<MetricResult> evalSet(int iteration, DataSet set);

private:
    FILE* log;
    int numTrees = 0, earlyStoppingRound = 0;
    bool withTest = false;
    int rounds = 0, kept = 0;
    std::unique_ptr<XgbMatrix> trainSet, validSet, testSet;
    std::unique_ptr<XgbBooster> booster;
    std::vector<double> bestScores;
    std::vector<int> bestIterations;
    std::vector<std::string> bestOutputs;
};
