/*
 * Turns row and weight files into xgboost matrices, boosts round by round and decides which rounds
 * the model keeps. setup fills the matrices and the booster and resets the per-round state through
 * startRounds, so it comes before run and modelText. In run a round is boosted, then
 * checkEarlyStop calls evaluate, which reads the library's evaluation text back through
 * parseEvaluation. The best score, round and log lines of each validation metric carry over
 * between rounds. They decide the stop, and `kept` against `rounds` tells modelText whether to
 * slice.
 */
#include "algo/models/boosted/booster_trainer.h"

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "algo/models/boosted/xgb_booster.h"

namespace {

constexpr int kClasses = 4;

// Adds the prefix itself, so it is called outside step: thrown inside one, the message would carry
// the prefix twice.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("Model Training: " + what); }

// Runs one library step; its failure becomes `message` followed by the library's words.
template <class F>
auto step(const char* message, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::runtime_error& e) {
        // With the message "Error updating." and a library text "x" the result reads "Model
        // Training: Error updating. x".
        throw std::runtime_error(std::string("Model Training: ") + message + " " + e.what());
    }
}

std::string readWhole(const std::string& path, const std::string& name, const char* what) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) fail(std::string(what) + " " + name + ": " + std::strerror(errno));
    std::string text;
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
    // errno is saved next because fclose may overwrite it.
    const bool bad = std::ferror(f) != 0;
    const int e = errno;
    std::fclose(f);
    if (bad) fail(std::string(what) + " " + name + ": " + std::strerror(e));
    return text;
}

// The model files' name of an xgboost metric, or null.
const char* metricName(const std::string& xgb) {
    if (xgb == "mlogloss") return "multi_logloss";
    if (xgb == "merror") return "multi_error";
    return nullptr;
}

// The same text names the set to the library and is the prefix parseEvaluation looks for, so both
// uses must keep agreeing. The numbers follow the order of DataSet.
const char* setName(int set) { return set == 0 ? "train" : set == 1 ? "valid" : "test"; }

}  // namespace

// Works on one in-memory copy of the file with pointers into it, so `text` must stay unchanged
// while rows are parsed. The first bad row throws, and no partial result is returned.
TrainingRows readTrainingRows(const std::string& path, size_t cols, const std::string& name) {
    const std::string& shown = name.empty() ? path : name;
    const std::string text = readWhole(path, shown, "Cannot read the rows of");
    TrainingRows out;
    out.cols = cols;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char* eol = static_cast<const char*>(std::memchr(p, '\n', (size_t)(end - p)));
        // A last line without a newline still counts as a row.
        if (!eol) eol = end;
        // out.rows counts finished rows, so adding 1 gives the current row's number, starting at
        // 1.
        const std::string where = shown + " row " + std::to_string(out.rows + 1) + ": ";
        int label = -1;
        const auto l = std::from_chars(p, eol, label);
        const char* after = l.ptr;
        // The label must fill its whole field: "1.5" stops at the dot and is refused, "-1" and "4"
        // parse but are out of range, and an empty line has no label at all.
        if (l.ec != std::errc() || (after != eol && *after != ',') || label < 0 || label >= kClasses)
            fail(where + "the label \"" + std::string(p, std::find(p, eol, ',')) + "\" is not a class 0-" +
                 std::to_string(kClasses - 1));
        out.labels.push_back((float)label);
        size_t n = 0;
        // q stands on a comma at the start of each pass. For "2,0.5,7" the passes read 0.5 and 7,
        // so n is 2. A trailing comma as in "2,0.5," leads to an empty value, which is refused.
        for (const char* q = after; q < eol;) {
            ++q;  // the comma
            double v = 0;
            const auto r = std::from_chars(q, eol, v);
            if (r.ec == std::errc::result_out_of_range) {
                // Beyond a double's range: the largest value of its sign, as an infinity would be.
                v = *q == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
            } else if (r.ec != std::errc() || (r.ptr != eol && *r.ptr != ',')) {
                fail(where + "the value \"" + std::string(q, std::find(q, eol, ',')) + "\" is not a number");
            }
            out.values.push_back(v);
            ++n;
            q = std::find(q, eol, ',');
        }
        if (n != cols)
            fail(where + std::to_string(n) + " values where the model has " + std::to_string(cols) + " features");
        ++out.rows;
        p = eol + 1;
    }
    return out;
}

void loadWeights(const std::string& path, std::vector<float>& weights, const std::string& name) {
    const std::string& shown = name.empty() ? path : name;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) fail("Error loading weights from " + shown + ": " + std::strerror(errno));
    // Null and a capacity of 0 make getline allocate the buffer; it is reused and grown for later
    // lines and freed once after the loop.
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = ::getline(&line, &cap, f)) > 0) {
        if (line[0] == '\n') break;
        weights.push_back((float)std::strtod(line, nullptr));
    }
    const bool bad = std::ferror(f) != 0;
    const int e = errno;
    std::free(line);
    std::fclose(f);
    if (bad) fail("Error loading weights from " + shown + ": " + std::strerror(e));
}

std::vector<MetricResult> parseEvaluation(const std::string& line, const std::string& set) {
    std::vector<MetricResult> out;
    std::istringstream in(line);
    std::string item;
    in >> item;  // "[round]"
    while (in >> item) {
        // In "train-mlogloss:0.93" the dash is at 5 and the colon at 14, so the set is the first 5
        // characters and the metric the 8 between. Taking the first dash keeps the minus of a
        // negative value out of the split.
        const size_t dash = item.find('-');
        const size_t colon = item.rfind(':');
        if (dash == std::string::npos || colon == std::string::npos || colon < dash)
            fail("Cannot read the evaluation \"" + line + "\"");
        // Items of other sets are skipped before their metric is looked up, so an unknown metric
        // there does not fail this set.
        if (item.compare(0, dash, set) != 0) continue;
        const char* name = metricName(item.substr(dash + 1, colon - dash - 1));
        if (!name) fail("Evaluation metrics do not exist.");
        MetricResult m{name, 0};
        char* stop = nullptr;
        m.value = std::strtod(item.c_str() + colon + 1, &stop);
        // The number must fill the rest of the item; an empty value or trailing text is an error.
        if (stop == item.c_str() + colon + 1 || *stop) fail("Cannot read the evaluation \"" + line + "\"");
        out.push_back(m);
    }
    if (out.empty()) fail("Cannot read the evaluation \"" + line + "\"");
    return out;
}

BoosterTrainer::BoosterTrainer(FILE* log) : log(log) {}
// Defined here because the header only forward-declares XgbMatrix and XgbBooster, and destroying
// their unique_ptrs needs the complete types.
BoosterTrainer::~BoosterTrainer() = default;

void BoosterTrainer::startRounds(int trees, int stoppingRound, bool test) {
    numTrees = trees;
    earlyStoppingRound = stoppingRound;
    withTest = test;
    rounds = kept = 0;
    // An empty bestScores is how evaluate recognises the first round, so these lists must be
    // cleared before a new training.
    bestScores.clear();
    bestIterations.clear();
    bestOutputs.clear();
}

TrainingFiles TrainingFiles::beside(const std::string& train, const std::string& valid, const std::string& test) {
    auto as = [](const std::string& p) { return File{p, p}; };
    // The values fill the members in their declared order: three row files, then their weight
    // files in the same order.
    return {as(train), as(valid), as(test), as(train + ".weight"), as(valid + ".weight"), as(test + ".weight")};
}

void BoosterTrainer::setup(const BoosterSettings& settings, const std::vector<int>& categorical,
                           const TrainingFiles& files) {
    std::vector<float> trainWeights, testWeights, validWeights;
    loadWeights(files.trainWeights.path, trainWeights, files.trainWeights.name);
    loadWeights(files.testWeights.path, testWeights, files.testWeights.name);
    loadWeights(files.validWeights.path, validWeights, files.validWeights.name);

    auto matrix = [&](const TrainingFiles::File& file, const TrainingFiles::File& weightFile,
                      const std::vector<float>& weights, const char* what) {
        TrainingRows rows = readTrainingRows(file.path, categorical.size(), file.name);
        // Checked before the empty case below, so a row file without rows must come with a weight
        // file without weights.
        if (weights.size() != rows.rows)
            fail(weightFile.name + " holds " + std::to_string(weights.size()) + " weights for the " +
                 std::to_string(rows.rows) + " rows of " + file.name);
        // A null matrix stands for an empty set; the callers decide whether that is an error.
        if (rows.rows == 0) return std::unique_ptr<XgbMatrix>();
        return step(what, [&] {
            std::unique_ptr<XgbMatrix> m = xgbRowMatrix(rows.values, rows.rows, categorical);
            m->setLabels(rows.labels);
            m->setWeights(weights);
            return m;
        });
    };
    trainSet = matrix(files.train, files.trainWeights, trainWeights, "Import training data.");
    if (!trainSet) fail("No training rows in " + files.train.name);
    validSet = matrix(files.valid, files.validWeights, validWeights, "Import validation data.");
    if (!validSet) fail("No validation rows in " + files.valid.name + ": training cannot stop early without them");
    testSet = matrix(files.test, files.testWeights, testWeights, "Import testing data.");
    if (!testSet) std::fprintf(log, "Model Training: No holdout data for testing.\n");
    startRounds(settings.numTrees, settings.earlyStoppingRound, testSet != nullptr);
    step("Model Initialization.", [&] {
        // The sets are declared before the booster in the class, so on destruction the booster
        // goes first and the matrices outlive it.
        std::vector<const XgbMatrix*> cached = {trainSet.get(), validSet.get()};
        if (testSet) cached.push_back(testSet.get());
        booster = std::make_unique<XgbBooster>(cached);
        for (const auto& [key, value] : settings.params) booster->setParam(key, value);
    });
}

void BoosterTrainer::boostOneRound(int iteration) {
    step("Error updating.", [&] { booster->updateOneIter(iteration, *trainSet); });
}

std::vector<MetricResult> BoosterTrainer::evalSet(int iteration, DataSet set) {
    // testSet may be null, so TEST is asked for only when withTest is set.
    const XgbMatrix* m = set == TRAIN ? trainSet.get() : set == VALID ? validSet.get() : testSet.get();
    const std::string line =
        step(set == VALID ? "Get evaluation result for validation." : "Get evaluation result.",
             [&] { return booster->evalOneIter(iteration, {m}, {setName(set)}); });
    return parseEvaluation(line, setName(set));
}

std::string BoosterTrainer::evaluate(int iteration) {
    std::string buffer, result;
    auto print = [&](const char* set, const MetricResult& m) {
        std::ostringstream os;
        os << "Iteration:" << iteration << ", " << set << " " << m.name << " : " << m.value;
        const std::string line = os.str();
        std::fprintf(log, "Training: %s \n", line.c_str());
        // Kept only when early stopping is on. When a validation metric is judged, the buffer
        // holds the training lines and the validation lines up to that metric; test lines come
        // later.
        if (earlyStoppingRound > 0) buffer += line + "\n";
    };
    for (const MetricResult& m : evalSet(iteration, TRAIN)) print("training", m);
    const std::vector<MetricResult> valid = evalSet(iteration, VALID);
    if (bestScores.empty()) {
        // Minus infinity lets an ordinary first score win, which records round 0 as the best so
        // far.
        bestScores.assign(valid.size(), -std::numeric_limits<double>::infinity());
        bestIterations.assign(valid.size(), 0);
        bestOutputs.assign(valid.size(), "");
    } else if (bestScores.size() != valid.size()) {
        fail("Evaluation metrics do not exist.");
    }
    for (size_t k = 0; k < valid.size(); ++k) {
        print("valid", valid[k]);
        // Once one metric has decided the stop, the remaining ones are still printed but no longer
        // judged, so the first in the library's order wins.
        if (earlyStoppingRound <= 0 || !result.empty()) continue;
        const auto sign = metricSigns.find(valid[k].name);
        if (sign == metricSigns.end()) fail("Evaluation metrics do not exist.");
        // The sign makes a larger score the better one: with a sign of -1, a loss falling from
        // 0.93 to 0.90 rises from -0.93 to -0.90.
        const double score = sign->second * valid[k].value;
        if (score > bestScores[k]) {
            // Strictly better only: a tie keeps the earlier round.
            bestScores[k] = score;
            bestIterations[k] = iteration;
            bestOutputs[k] = buffer;
        } else if (iteration - bestIterations[k] >= earlyStoppingRound) {
            result = bestOutputs[k];
        }
    }
    if (withTest)
        for (const MetricResult& m : evalSet(iteration, TEST)) print("testing", m);
    return result;
}

bool BoosterTrainer::checkEarlyStop(int iteration) {
    const std::string best = evaluate(iteration);
    // The text doubles as the signal: a recorded best round has at least its own validation line,
    // so an empty text means go on.
    if (best.empty()) return false;
    // Rounds are judged one by one, so the stop comes exactly earlyStoppingRound rounds after the
    // best. With 10 and a best round 7, it comes at 17, and 17 - 10 + 1 = 8 rounds (0 to 7) are
    // kept.
    std::fprintf(log, "Early stopping at iteration %d, the best iteration round is %d \n", iteration,
                 iteration - earlyStoppingRound);
    std::fprintf(log, "Output of best iteration round:\n %s \n", best.c_str());
    // The rounds after the best one are dropped from the model (modelText).
    kept = iteration - earlyStoppingRound + 1;
    return true;
}

void BoosterTrainer::run() {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0;; ++i) {
        boostOneRound(i);
        // Must come before checkEarlyStop, which may lower `kept`; set afterwards, it would undo
        // the cut.
        rounds = kept = i + 1;
        const bool finished = checkEarlyStop(i);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(log, "Training: %f seconds elapsed, finished iteration %d \n", seconds, i);
        // The limit is tested after the round, so at least one round runs.
        if (i + 1 >= numTrees || finished) break;
    }
    std::fflush(log);
}

std::string BoosterTrainer::modelText() const {
    if (!booster) fail("no model was trained");
    return step("Saving the model.", [&] {
        // Only an early stop leaves kept below rounds; with kept 8 of 18, the slice holds rounds 0
        // to 7.
        return kept < rounds ? booster->slice(0, kept).saveJson() : booster->saveJson();
    });
}
