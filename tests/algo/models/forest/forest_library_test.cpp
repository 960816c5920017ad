#include "algo/models/forest/forest_library.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <numeric>
#include <set>
#include <tuple>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "base/coop/thread_coop.h"
#include "support/test_files.h"

using testsupport::run;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Two features; class 1 when the first is above 50, with 10% of the labels flipped.
struct Rows {
    std::vector<float> X, Y;
    int n = 0;
};

Rows makeRows(int count, unsigned seed, int labels = 2) {
    Rows r;
    r.n = count;
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(0, 100);
    for (int i = 0; i < count; ++i) {
        const float a = u(g), b = u(g);
        r.X.push_back(a);
        r.X.push_back(b);
        int y = a > 50 ? 1 : 0;
        if (u(g) < 10) y = 1 - y;
        if (labels == 3 && b > 66) y = 2;
        r.Y.push_back((float)y);
    }
    return r;
}

std::string trainText(const Rows& r, uint64_t seed, int trees = 1, bool importance = true) {
    ForestParams p;
    p.maxDepth = 6;
    p.minSampleCount = 2;
    p.nactiveVars = 1;
    p.trees = trees;
    p.calcVarImportance = importance;
    std::string text, error;
    EXPECT_TRUE(forestLibrary().train(p, r.X.data(), r.Y.data(), r.n, 2, seed, &text, &error)) << error;
    return text;
}

// What python3-opencv reads from a forest text: ntrees, oob_error, the importance vector and
// the share of trees voting for class 1 on the rows of a file.
const char* kReader = R"PY(
import sys, cv2, numpy as np
text = open(sys.argv[1]).read()
fs = cv2.FileStorage(text, cv2.FILE_STORAGE_READ | cv2.FILE_STORAGE_MEMORY)
forest = fs.getNode("my_model")
rt = cv2.ml.RTrees_create()
rt.read(forest)
imp = forest.getNode("var_importance")
print("ntrees", int(forest.getNode("ntrees").real()))
print("oob", forest.getNode("oob_error").real())
print("imp", " ".join("%g" % imp.at(i).real() for i in range(imp.size())) if not imp.empty() else "")
rows = np.loadtxt(sys.argv[2], dtype=np.float32, ndmin=2)
votes = rt.getVotes(rows, 0)
col = list(votes[0]).index(1)
for v in votes[1:]:
    print("p %.6f" % (v[col] / v.sum()))
)PY";

std::vector<std::string> readWithOpenCvPython(const std::string& text, const std::vector<float>& rows) {
    static TempDir dir;
    writeFile(dir / "forest.yaml", text);
    writeFile(dir / "reader.py", kReader);
    std::string table;
    for (size_t i = 0; i + 1 < rows.size(); i += 2) table += std::to_string(rows[i]) + " " + std::to_string(rows[i + 1]) + "\n";
    writeFile(dir / "rows.txt", table);
    int st = 0;
    const std::string out = run(testsupport::python3() + " " + (dir / "reader.py") + " " + (dir / "forest.yaml") + " " +
                                    (dir / "rows.txt") + " 2>&1",
                                &st);
    EXPECT_EQ(st, 0) << out;
    return testsupport::splitLines(out);
}

std::string replaceLine(const std::string& text, const std::string& key, const std::string& value) {
    return std::regex_replace(text, std::regex("\n   " + key + ": [^\n]*"), "\n   " + key + ": " + value);
}

TEST(ForestLibrary, TrainingIsDeterminedByTheSeed) {
    const Rows r = makeRows(300, 7);
    const std::string a = trainText(r, 11), b = trainText(r, 11), c = trainText(r, 12);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a.find("my_model:"), std::string::npos);
}

TEST(ForestLibrary, ScoresAsOpenCvPythonVotes) {
    ASSERT_TRUE(testsupport::pythonModulePresent("cv2"));
    const Rows r = makeRows(400, 3);
    const std::string text = trainText(r, 5, 25);
    std::string error;
    auto forest = forestLibrary().read(text, &error);
    ASSERT_TRUE(forest) << error;
    EXPECT_EQ(forest->varCount(), 2);
    EXPECT_EQ(forest->treeCount(), 25);
    // Rows of the training range plus a missing value in each feature.
    Rows probe = makeRows(60, 99);
    probe.X.push_back(kForestMissingValue), probe.X.push_back(70);
    probe.X.push_back(80), probe.X.push_back(kForestMissingValue);
    const auto lines = readWithOpenCvPython(text, probe.X);
    std::vector<std::string> ps;
    for (const std::string& l : lines)
        if (l.rfind("p ", 0) == 0) ps.push_back(l);
    ASSERT_EQ(ps.size(), probe.X.size() / 2);
    int high = 0;
    for (size_t i = 0; i < ps.size(); ++i) {
        const float p = forest->probability(&probe.X[2 * i]);
        EXPECT_NEAR(p, std::stod(ps[i].substr(2)), 1e-6) << "row " << i;
        if (probe.X[2 * i] > 60 && probe.X[2 * i] < 100 && p > 0.5f) ++high;
    }
    EXPECT_GT(high, 0);
}

// A block of rows scored in one call gives each row what scoring it alone gives, in order;
// rows with a missing value and a block of one row included, an empty block writes nothing.
TEST(ForestLibrary, BlockScoringEqualsRowScoring) {
    const Rows r = makeRows(400, 7);
    std::string error;
    auto forest = forestLibrary().read(trainText(r, 9, 15), &error);
    ASSERT_TRUE(forest) << error;
    Rows probe = makeRows(200, 17);
    probe.X[10] = kForestMissingValue;
    probe.X[21] = kForestMissingValue;
    for (int n : {1, 2, 200}) {
        std::vector<float> block(probe.X.begin(), probe.X.begin() + 2 * n), out((size_t)n + 1, -1.0f);
        forest->probabilities(block.data(), n, out.data());
        for (int i = 0; i < n; ++i) EXPECT_EQ(out[(size_t)i], forest->probability(&probe.X[2 * (size_t)i])) << n << " rows, row " << i;
        EXPECT_EQ(out[(size_t)n], -1.0f) << "written past the block of " << n;
    }
    float untouched = -1.0f;
    forest->probabilities(probe.X.data(), 0, &untouched);
    EXPECT_EQ(untouched, -1.0f);
}

TEST(ForestLibrary, JoinKeepsEveryTreeAndTotals) {
    ASSERT_TRUE(testsupport::pythonModulePresent("cv2"));
    const Rows r = makeRows(300, 21);
    std::vector<std::string> texts;
    const char* oob[] = {"0.25", "0.5", "0.75"};
    for (int k = 0; k < 3; ++k) texts.push_back(replaceLine(trainText(r, 100 + k), "oob_error", oob[k]));
    texts[0] = replaceLine(texts[0], "var_importance", "[ 0.5, 0.5 ]");
    texts[1] = replaceLine(texts[1], "var_importance", "[ 0.25, 0.75 ]");
    texts[2] = replaceLine(texts[2], "var_importance", "[ 0., 0. ]");
    const std::string joined = joinForestTexts(texts);

    const Rows probe = makeRows(80, 5);
    const auto lines = readWithOpenCvPython(joined, probe.X);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "ntrees 3");
    EXPECT_NEAR(std::stod(lines[1].substr(4)), 0.5, 1e-12);
    EXPECT_EQ(lines[2], "imp 0.75 1.25");

    // The joined forest votes as its parts together: every tree kept, none changed.
    std::string error;
    auto whole = forestLibrary().read(joined, &error);
    ASSERT_TRUE(whole) << error;
    std::vector<std::unique_ptr<Forest>> parts;
    for (const std::string& t : texts) parts.push_back(forestLibrary().read(t, &error));
    for (int i = 0; i < probe.n; ++i) {
        float sum = 0;
        for (auto& p : parts) sum += p->probability(&probe.X[2 * (size_t)i]);
        EXPECT_FLOAT_EQ(whole->probability(&probe.X[2 * (size_t)i]) * 3, sum) << "row " << i;
    }
    // Slot order: the first tree of the joined text is slot 0's.
    const auto firstTree = [](const std::string& t) {
        const size_t a = t.find("\n   trees:\n      -\n");
        const size_t b = t.find("\n      -\n", a + 12);
        std::string tree = t.substr(a, b == std::string::npos ? std::string::npos : b - a);
        while (!tree.empty() && tree.back() == '\n') tree.pop_back();
        return tree;
    };
    EXPECT_TRUE(firstTree(joined) == firstTree(texts[0])) << "the joined forest does not start with slot 0's tree";
    // Split records keep their inline form.
    EXPECT_NE(joined.find("- { var:"), std::string::npos);
}

TEST(ForestLibrary, JoinWithoutImportanceWritesNone) {
    const Rows r = makeRows(200, 4);
    const std::string joined = joinForestTexts({trainText(r, 1, 1, false), trainText(r, 2, 1, false)});
    EXPECT_EQ(joined.find("var_importance"), std::string::npos);
    std::string error;
    auto f = forestLibrary().read(joined, &error);
    ASSERT_TRUE(f) << error;
    EXPECT_EQ(f->treeCount(), 2);
}

TEST(ForestLibrary, RefusesForestsThatAreNotTwoClassClassifiers) {
    const Rows two = makeRows(200, 8), three = makeRows(300, 9, 3);
    const std::string good = trainText(two, 1);
    struct Case {
        const char* what;
        std::string text;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"not YAML", "this is { not [ a forest", ""},
        {"another node name", std::regex_replace(good, std::regex("my_model:"), "other:"), "no forest \"my_model\""},
        {"three classes", trainText(three, 1), "two classes"},
        {"regression", replaceLine(good, "is_classifier", "0"), "not a classifier"},
        {"no tree", replaceLine(good, "ntrees", "0").substr(0, good.find("\n   trees:")) + "\n   trees: []\n",
         "no tree"},
        {"tree count off", replaceLine(good, "ntrees", "2"), "tree count"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(forestLibrary().read(c.text, &error)) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

// Tables of the two variant types as Treefit makes them: four features, every seventh row with a
// missing value (in turn in each feature), labels from the first two features with some flipped.
struct Table {
    std::vector<float> X, Y;
    int n = 0;
    static constexpr int cols = 4;
};

Table makeTable(int count, unsigned seed) {
    Table t;
    t.n = count;
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(0, 100);
    for (int i = 0; i < count; ++i) {
        float v[Table::cols];
        for (float& x : v) x = u(g);
        int y = v[0] + v[1] / 2 > 75 ? 1 : 0;
        if (u(g) < 8) y = 1 - y;
        if (i % 7 == 3) v[(i / 7) % Table::cols] = kForestMissingValue;
        t.X.insert(t.X.end(), v, v + Table::cols);
        t.Y.push_back((float)y);
    }
    return t;
}

// The rows `order` of a table copied into a matrix of their own, as each training task once got.
Table copyRows(const Table& t, const std::vector<int>& order) {
    Table c;
    c.n = (int)order.size();
    for (int r : order) {
        c.X.insert(c.X.end(), t.X.begin() + (std::ptrdiff_t)r * Table::cols, t.X.begin() + (std::ptrdiff_t)(r + 1) * Table::cols);
        c.Y.push_back(t.Y[(size_t)r]);
    }
    return c;
}

ForestParams treefitParams() {
    ForestParams p;
    p.maxDepth = 8;
    p.minSampleCount = 3;
    p.nactiveVars = 2;
    p.trees = 1;
    return p;
}

// One training job: a tree of `set` with `seed`, made on the pool.
struct Job {
    const ForestTrainingSet* set;
    uint64_t seed;
};

std::vector<std::string> trainOnPool(const std::vector<Job>& jobs) {
    thread_coop pool;
    pool.start_workers(4);
    std::vector<std::string> texts(jobs.size());
    std::vector<std::future<void>> futures;
    for (size_t k = 0; k < jobs.size(); ++k)
        futures.push_back(pool.submit([&, k] {
            std::string error;
            EXPECT_TRUE(forestLibrary().train(treefitParams(), *jobs[k].set, jobs[k].seed, &texts[k], &error)) << error;
        }));
    pool.wait_all(futures.begin(), futures.end());
    pool.shutdown();
    return texts;
}

// The trees of both variant types trained at once on the pool from one prepared set per type
// (the training rows where they lie: a prefix of the shuffled matrix, or a rebalanced gather) are
// the trees that a task training on its own copy of the rows makes with the same seed.
TEST(ForestLibrary, SharedTrainingSetsGiveThePerTaskForests) {
    const Table snp = makeTable(400, 31), indel = makeTable(90, 32);
    std::vector<int> snpTrain(300), indelTrain;
    std::iota(snpTrain.begin(), snpTrain.end(), 0);             // the first rows: no copy
    for (int r = 89; r >= 0; r -= 2) indelTrain.push_back(r);  // rows gathered in another order
    const Table indelRows = copyRows(indel, indelTrain);
    std::string error;
    // The SNP set lies over the start of the whole table, which holds rows beyond the training ones.
    const auto snpSet = forestLibrary().prepare(snp.X.data(), snp.Y.data(), (int)snpTrain.size(), Table::cols, &error);
    ASSERT_TRUE(snpSet) << error;
    const auto indelSet = forestLibrary().prepare(indelRows.X.data(), indelRows.Y.data(), indelRows.n, Table::cols, &error);
    ASSERT_TRUE(indelSet) << error;
    EXPECT_EQ(snpSet->rows(), 300);
    EXPECT_EQ(indelSet->cols(), Table::cols);

    const uint64_t seeds[] = {1, 2046, 0xffffffffu, 77};
    std::vector<Job> jobs;
    std::vector<std::string> expected;
    for (const auto& [set, table, rows] : {std::tuple{snpSet.get(), &snp, &snpTrain}, std::tuple{indelSet.get(), &indel, &indelTrain}})
        for (uint64_t seed : seeds) {
            jobs.push_back(Job{set, seed});
            const Table own = copyRows(*table, *rows);
            std::string text;
            EXPECT_TRUE(forestLibrary().train(treefitParams(), own.X.data(), own.Y.data(), own.n, Table::cols, seed, &text, &error))
                << error;
            expected.push_back(text);
        }
    const std::vector<std::string> shared = trainOnPool(jobs);
    ASSERT_EQ(shared.size(), expected.size());
    for (size_t k = 0; k < shared.size(); ++k) EXPECT_TRUE(shared[k] == expected[k]) << "job " << k << " trained another tree";
    // Every tree differs from the others: a task that trained on the wrong rows or with the wrong
    // seed cannot match by chance.
    EXPECT_EQ(std::set<std::string>(expected.begin(), expected.end()).size(), expected.size());

    // A planted fault: one SNP task handed the INDEL set trains another tree, and the comparison sees it.
    jobs[1].set = indelSet.get();
    const std::vector<std::string> wrong = trainOnPool(jobs);
    EXPECT_FALSE(wrong[1] == expected[1]);
    for (size_t k = 0; k < wrong.size(); ++k) {
        if (k != 1) {
            EXPECT_TRUE(wrong[k] == expected[k]) << "job " << k;
        }
    }
}

// A failed preparation says why and trains nothing.
TEST(ForestLibrary, PreparingRefusesRowsOpenCvCannotTrainOn) {
    const Table t = makeTable(20, 5);
    std::string error;
    EXPECT_FALSE(forestLibrary().prepare(t.X.data(), t.Y.data(), 0, Table::cols, &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
