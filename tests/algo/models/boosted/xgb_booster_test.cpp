// The xgboost wrapper against python3-xgboost: a model we train and save as JSON predicts in
// Python as it does here, Python's xgb.train on the same rows and parameters grows the same model,
// and a slice keeps the same rounds. Also the library's refusals surfacing as errors that name
// the step, and the value mapping of infinities. The in-place prediction gives what the matrix
// path gives, also from many threads on one booster.
// concurrency tests: XgbBoosterThreads.*
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/models/boosted/boost_hyper_params.h"
#include "algo/models/boosted/xgb_booster.h"
#include "support/test_files.h"

using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

const std::string kOracle = std::string(MORVATEL_TEST_DATA) + "/../algo/models/boosted/xgb_oracle.py";
const std::vector<std::string> kTypes = {"q", "q", "c", "q"};
const char kTypeList[] = "q,q,c,q";

// 160 rows of four columns: two numeric, one categorical (0-2), one numeric with gaps and an
// infinity; the four classes follow the first and third columns, with some noise.
struct Rows {
    std::vector<double> values;
    std::vector<float> labels, weights;
    uint64_t rows = 160, cols = 4;
    Rows() {
        uint64_t s = 12345;
        auto next = [&s]() {
            s = s * 6364136223846793005ULL + 1442695040888963407ULL;
            return (double)(s >> 11) / 9007199254740992.0;
        };
        for (uint64_t i = 0; i < rows; ++i) {
            const double x0 = 10 * next(), x1 = next() - 0.5, x2 = (double)(int)(3 * next());
            double x3 = 100 * next();
            if (i % 7 == 3) x3 = NAN;
            if (i == 11) x3 = INFINITY;
            if (i == 12) x3 = -INFINITY;
            values.insert(values.end(), {x0, x1, x2, x3});
            int label = ((int)(x0 / 2.5) + (x2 == 2 ? 1 : 0)) % 4;
            if (next() < 0.1) label = (label + 1) % 4;
            labels.push_back((float)label);
            weights.push_back(0.5f + 0.5f * (float)(i % 3));
        }
    }
    // The oracle's rows file, with the values exactly as the library is given them.
    void write(const std::string& path) const {
        const std::vector<float> v = xgbMatrixValues(values);
        std::string text;
        char buf[64];
        for (uint64_t r = 0; r < rows; ++r) {
            std::snprintf(buf, sizeof buf, "%.9g,%.9g", labels[r], weights[r]);
            text += buf;
            for (uint64_t c = 0; c < cols; ++c) {
                std::snprintf(buf, sizeof buf, ",%.9g", v[r * cols + c]);
                text += buf;
            }
            text += "\n";
        }
        writeFile(path, text);
    }
};

const std::map<std::string, std::string> kParams = {
    {"objective", "multi:softprob"}, {"num_class", "4"},      {"tree_method", "hist"},
    {"grow_policy", "lossguide"},    {"max_leaves", "8"},     {"max_depth", "0"},
    {"eta", "0.3"},                  {"subsample", "0.8"},    {"colsample_bytree", "0.75"},
    {"alpha", "0.5"},                {"lambda", "0.07"},      {"min_child_weight", "1"},
    {"gamma", "0"},                  {"seed", "2019"},        {"nthread", "1"},
    {"eval_metric", "mlogloss"},
};
constexpr int kRounds = 8;

std::unique_ptr<XgbMatrix> trainingMatrix(const Rows& rows) {
    auto m = std::make_unique<XgbMatrix>(xgbMatrixValues(rows.values), rows.rows, rows.cols);
    m->setLabels(rows.labels);
    m->setWeights(rows.weights);
    m->setFeatureTypes(kTypes);
    return m;
}

XgbBooster trained(const XgbMatrix& m) {
    XgbBooster b({&m});
    for (const auto& [k, v] : kParams) b.setParam(k, v);
    for (int i = 0; i < kRounds; ++i) b.updateOneIter(i, m);
    return b;
}

std::vector<double> readValues(const std::string& path) {
    std::vector<double> out;
    for (FILE* f = std::fopen(path.c_str(), "r"); f; f = nullptr) {
        double v;
        while (std::fscanf(f, "%lf", &v) == 1) out.push_back(v);
        std::fclose(f);
    }
    return out;
}

void expectSame(const std::vector<float>& ours, const std::vector<double>& theirs, const char* what) {
    ASSERT_EQ(ours.size(), theirs.size()) << what;
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_NEAR(ours[i], theirs[i], 1e-6) << what << " value " << i;
}

class XgbOracle : public ::testing::Test {
protected:
    // Importing xgboost takes seconds: its presence is asked once.
    static void SetUpTestSuite() { oraclePresent = testsupport::pythonModulePresent("xgboost"); }
    void SetUp() override {
        ASSERT_TRUE(oraclePresent);
        rows.write(dir / "rows.csv");
    }
    // The oracle's predictions; args: the mode and its arguments before OUT.
    std::vector<double> oracle(const std::string& args) {
        int st = 0;
        const std::string said = run(testsupport::python3() + " " + kOracle + " " + args + " " + (dir / "out") + " 2>&1", &st);
        EXPECT_EQ(st, 0) << said;
        return readValues(dir / "out");
    }
    static inline ::testing::AssertionResult oraclePresent = ::testing::AssertionSuccess();
    Rows rows;
    TempDir dir;
};

}  // namespace

TEST_F(XgbOracle, OurJsonModelPredictsTheSameInPython) {
    const auto m = trainingMatrix(rows);
    XgbBooster b = trained(*m);
    const std::string json = b.saveJson();
    ASSERT_FALSE(json.empty());
    EXPECT_EQ(json.front(), '{');
    EXPECT_NE(json.back(), '\0');
    writeFile(dir / "model.json", json);
    const std::vector<float> ours = b.predict(*m);
    ASSERT_EQ(ours.size(), rows.rows * 4);
    expectSame(ours, oracle("predict " + (dir / "rows.csv") + " " + kTypeList + " " + (dir / "model.json") + " 0"),
               "all rounds");
    // The model the library reads back from our JSON predicts as the one that wrote it.
    expectSame(XgbBooster::fromBuffer(json).predict(*m), std::vector<double>(ours.begin(), ours.end()), "reloaded");
}

TEST_F(XgbOracle, PythonTrainingOnTheSameRowsGrowsTheSameModel) {
    const auto m = trainingMatrix(rows);
    const std::vector<float> ours = trained(*m).predict(*m);
    std::string params = "{";
    for (const auto& [k, v] : kParams) params += (params.size() > 1 ? "," : "") + ("\"" + k + "\":\"" + v + "\"");
    writeFile(dir / "params.json", params + "}");
    expectSame(ours,
               oracle("train " + (dir / "rows.csv") + " " + kTypeList + " " + (dir / "params.json") + " " +
                      std::to_string(kRounds)),
               "xgb.train");
}

TEST_F(XgbOracle, SliceKeepsTheFirstRounds) {
    const auto m = trainingMatrix(rows);
    XgbBooster b = trained(*m);
    writeFile(dir / "model.json", b.saveJson());
    const XgbBooster kept = b.slice(0, 3);
    const std::vector<float> ours = kept.predict(*m);
    expectSame(ours, oracle("predict " + (dir / "rows.csv") + " " + kTypeList + " " + (dir / "model.json") + " 3"),
               "rounds 0-2");
    // And the kept model, saved on its own, is that shorter model.
    writeFile(dir / "kept.json", kept.saveJson());
    expectSame(ours, oracle("predict " + (dir / "rows.csv") + " " + kTypeList + " " + (dir / "kept.json") + " 0"),
               "saved slice");
}

TEST(XgbBoosterEval, EvaluationNamesEachSet) {
    const Rows rows;
    const auto m = trainingMatrix(rows);
    XgbBooster b = trained(*m);
    const std::string line = b.evalOneIter(kRounds - 1, {m.get(), m.get()}, {"train", "valid"});
    EXPECT_EQ(line.rfind("[7]\ttrain-mlogloss:", 0), 0u) << line;
    EXPECT_NE(line.find("\tvalid-mlogloss:"), std::string::npos) << line;
}

TEST(XgbBoosterErrors, LibraryRefusalsNameTheStep) {
    Rows rows;
    struct Case {
        const char* what;
        float badLabel;          // given to one row when no parameter is set
        std::string key, value;  // a parameter set after the good ones
        std::string message;
    } cases[] = {
        {"label outside the classes", 7.0f, "", "", "boosting a round: "},
        {"negative label", -1.0f, "", "", "boosting a round: "},
        {"unknown objective", 0, "objective", "multi:nosuch", "boosting a round: "},
        {"bad parameter value", 0, "eta", "fast", "boosting a round: "},
    };
    for (const Case& c : cases) {
        auto m = trainingMatrix(rows);
        if (c.key.empty()) {
            std::vector<float> labels = rows.labels;
            labels[5] = c.badLabel;
            m->setLabels(labels);
        }
        XgbBooster b({m.get()});
        try {
            for (const auto& [k, v] : kParams) b.setParam(k, v);
            if (!c.key.empty()) b.setParam(c.key, c.value);
            b.updateOneIter(0, *m);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::runtime_error& e) {
            const std::string said = e.what();
            // Either the step that took the parameter or the first round refuses it, with the
            // library's own words after the step.
            EXPECT_TRUE(said.rfind(c.message, 0) == 0 || said.rfind("setting the parameter ", 0) == 0)
                << c.what << ": " << said;
            EXPECT_GT(said.size(), said.find(": ") + 2) << c.what << ": no library message: " << said;
        }
    }
}

TEST(XgbBoosterErrors, SizesThatDoNotFitAreRefusedBeforeTheLibrary) {
    EXPECT_THROW(XgbMatrix({1, 2, 3}, 2, 2), std::invalid_argument);
    XgbMatrix m({1, 2, 3, 4}, 2, 2);
    EXPECT_THROW(m.setLabels({1}), std::invalid_argument);
    EXPECT_THROW(m.setWeights({1, 1, 1}), std::invalid_argument);
    EXPECT_THROW(m.setFeatureTypes({"q"}), std::invalid_argument);
    EXPECT_THROW(XgbBooster::fromBuffer("{not a model"), std::runtime_error);
}

TEST(XgbMatrixValues, InfinitiesBecomeTheLargestFloatsAndGapsStay) {
    const std::vector<float> v = xgbMatrixValues({INFINITY, -INFINITY, NAN, 1e300, -1e300, 0.25, -3});
    EXPECT_EQ(v[0], FLT_MAX);
    EXPECT_EQ(v[1], -FLT_MAX);
    EXPECT_TRUE(std::isnan(v[2]));
    EXPECT_EQ(v[3], FLT_MAX);
    EXPECT_EQ(v[4], -FLT_MAX);
    EXPECT_EQ(v[5], 0.25f);
    EXPECT_EQ(v[6], -3.0f);
    // The library takes the mapped values.
    XgbMatrix m(v, 1, v.size());
    EXPECT_EQ(m.rows(), 1u);
}

// Every parameter the hyper-parameter table gives is one the library takes: a few rounds run.
TEST(XgbBoosterEval, TheBoosterSettingsAreAccepted) {
    const Rows rows;
    const auto m = trainingMatrix(rows);
    for (bool indel : {false, true}) {
        XgbBooster b({m.get()});
        for (const auto& [k, v] : boosterSettings({}, indel, 2).params) b.setParam(k, v);
        for (int i = 0; i < 3; ++i) b.updateOneIter(i, *m);
        const std::string line = b.evalOneIter(2, {m.get()}, {"train"});
        EXPECT_NE(line.find("train-mlogloss:"), std::string::npos) << line;
        EXPECT_NE(line.find("train-merror:"), std::string::npos) << line;
    }
}

TEST(XgbBoosterThreads, OneBoosterPredictsInPlaceFromManyThreadsAsTheMatrixDoes) {
    const Rows rows;
    const auto m = trainingMatrix(rows);
    const XgbBooster b = trained(*m);
    const std::vector<float> values = xgbMatrixValues(rows.values);
    const std::vector<float> want = b.predict(*m);
    ASSERT_EQ(b.predictRows(values, rows.rows, rows.cols), want);
    EXPECT_TRUE(b.predictRows({}, 0, rows.cols).empty());
    EXPECT_THROW(b.predictRows(values, rows.rows + 1, rows.cols), std::invalid_argument);
    // Each thread scores its own runs of rows, of other lengths each time.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 25; ++k) {
                const uint64_t first = (uint64_t)(t * 13 + k * 7) % rows.rows;
                const uint64_t n = std::min<uint64_t>(1 + (uint64_t)(t + k) % 40, rows.rows - first);
                const std::vector<float> part(values.begin() + (long)(first * rows.cols),
                                              values.begin() + (long)((first + n) * rows.cols));
                const std::vector<float> got = b.predictRows(part, n, rows.cols);
                if (!std::equal(got.begin(), got.end(), want.begin() + (long)(first * 4), want.begin() + (long)((first + n) * 4)) ||
                    got.size() != n * 4)
                    ++wrong;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}
