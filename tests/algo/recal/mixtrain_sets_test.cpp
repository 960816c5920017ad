// The training's data preparation: normalisation on the training rows, missing-value noise,
// outliers, the annotation reorder and its errors; the working sets and the plot sample.
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/recal/mixtrain_sets.h"
#include "base/java_random.h"
#include "support/test_files.h"

namespace {

// The missing mask comes from the values themselves: a NAN in x sets the mark at the same index,
// so {1, NAN} gives the marks false, true. A test therefore states a gap by writing NAN and cannot
// let the two vectors disagree.
VariantDatum rowOf(std::vector<double> x, bool training) {
    VariantDatum d;
    d.x = std::move(x);
    d.missing.clear();
    for (double v : d.x) d.missing.push_back(std::isnan(v));
    d.training = training;
    return d;
}

// Holds the arguments and the results of one normalizeData call. The call changes data and names
// in place, scaling the values and perhaps reordering the columns, so a test that runs twice fills
// data again first.
struct Normalized {
    std::vector<VariantDatum> data;
    std::vector<std::string> names;
    std::vector<double> means, sigmas;
    std::string error;
    void run(uint64_t seed = 1, double thresh = 10.0) {
        JavaUtil::Random r((int64_t)seed);
        NormalizeSettings s;
        s.varType = "SNP";
        s.stdThresh = thresh;
        // errorOf turns a thrown error into its text and gives "<no error>" when nothing is
        // thrown, so the tests compare with that string before they trust the numbers.
        error = testsupport::errorOf([&] { normalizeData(data, names, means, sigmas, s, &r); });
    }
};

// The training values 1 and 3 have mean 2 and squared deviations 1 + 1. Divided by n = 2 that
// gives sigma 1, where n - 1 would give 1.414. The row at 6 is outside the training set, so it
// moves neither figure but is still scaled: (6 - 2) / 1 = 4.
TEST(MixtrainNormalize, PopulationSigmaAndNoise) {
    Normalized n;
    n.names = {"A"};
    n.data = {rowOf({1}, true), rowOf({3}, true), rowOf({NAN}, true), rowOf({6}, false), rowOf({NAN}, false)};
    n.run(5);
    ASSERT_EQ(n.error, "<no error>");
    EXPECT_EQ(n.means[0], 2.0);
    EXPECT_EQ(n.sigmas[0], 1.0);
    EXPECT_EQ(n.data[0].x[0], -1.0);
    EXPECT_EQ(n.data[1].x[0], 1.0);
    EXPECT_EQ(n.data[3].x[0], 4.0);
    // A second generator with the same seed replays the draws. The exact equality holds only if
    // normalizeData takes one normal per missing value, in row order, training row or not, and
    // draws nothing before them.
    JavaUtil::Random check(5);
    EXPECT_EQ(n.data[2].x[0], 0.1 * check.nextNormal());
    EXPECT_EQ(n.data[4].x[0], 0.1 * check.nextNormal());
    EXPECT_TRUE(n.data[2].missing[0]);  // the mark stays
}

TEST(MixtrainNormalize, NoiseIsDrawnAnnotationByAnnotation) {
    Normalized n;
    n.names = {"A", "B"};
    n.data = {rowOf({NAN, NAN}, false), rowOf({NAN, NAN}, false), rowOf({0, 0}, true), rowOf({2, 2}, true)};
    n.run(9);
    ASSERT_EQ(n.error, "<no error>");
    JavaUtil::Random check(9);
    // The initialisers run from left to right, so the draws are bound as both rows of A first,
    // then both rows of B.
    const double a0 = check.nextNormal(), a1 = check.nextNormal(), b0 = check.nextNormal(), b1 = check.nextNormal();
    // No row outside the training set has a value, so both keys are undefined: the order stays.
    EXPECT_EQ(n.names, (std::vector<std::string>{"A", "B"}));
    // The training mean here is 1, yet the noise is not shifted by it: it is put in directly in
    // normalised units.
    EXPECT_EQ(n.data[0].x[0], 0.1 * a0);
    EXPECT_EQ(n.data[1].x[0], 0.1 * a1);
    EXPECT_EQ(n.data[0].x[1], 0.1 * b0);
    EXPECT_EQ(n.data[1].x[1], 0.1 * b1);
}

TEST(MixtrainNormalize, UnusableAnnotations) {
    struct Case {
        std::vector<double> training;
        const char* error;
    } cases[] = {
        {{NAN, NAN}, "There is no training data for annotation A for var_type SNP. Please remove A from annotations\n"},
        {{0, 2 * 0.99e-5}, "Training data is constant for annotation A for var_tpe SNP. Please remove A from annotations\n"},
        {{5, 5}, "Training data is constant for annotation A for var_tpe SNP. Please remove A from annotations\n"},
        {{0, 2 * 1.01e-5}, "<no error>"},
    };
    // The sigma of {0, 2a} is a, so the second and fourth cases sit at 0.99e-5 and 1.01e-5, just
    // either side of the limit.
    for (const Case& c : cases) {
        Normalized n;
        n.names = {"A"};
        for (double v : c.training) n.data.push_back(rowOf({v}, true));
        // This row has a value in each case, which shows that an annotation is judged by its
        // training rows alone.
        n.data.push_back(rowOf({1}, false));
        n.run();
        EXPECT_EQ(n.error, c.error) << c.training[1];
    }
    // A long name: the message is cut at the format's 1024-byte buffer, not overrun.
    Normalized n;
    n.names = {std::string(2000, 'Q')};
    n.data = {rowOf({NAN}, true)};
    n.run();
    // 1023 characters and the terminating zero fill the buffer.
    EXPECT_EQ(n.error.size(), 1023u);
}

TEST(MixtrainNormalize, OutliersStrictlyAboveTheBound) {
    Normalized n;
    n.names = {"A"};
    n.data = {rowOf({-1}, true), rowOf({1}, true), rowOf({10}, false), rowOf({-10.5}, false), rowOf({12}, true)};
    // The training row at 12 counts in the mean and sigma: recompute them for the bound.
    n.data.pop_back();
    // The training rows -1 and 1 give mean 0 and sigma 1, so the values stay as written. The bound
    // applies to the absolute value: 10 lies on it, -10.5 beyond it.
    n.run(1, 10.0);
    EXPECT_FALSE(n.data[2].outlier);  // exactly 10
    EXPECT_TRUE(n.data[3].outlier);
    // Mean 10 and sigma sqrt(602 / 3) = 14.17 put the row at 30 at 1.41, above the bound of 1,
    // while the other two stay at -0.78 and -0.64.
    n.data = {rowOf({-1}, true), rowOf({1}, true), rowOf({30}, true)};
    n.run(1, 1.0);
    EXPECT_TRUE(n.data[2].outlier);
    EXPECT_EQ(positiveTrainingSet(n.data).size(), 2u);  // an outlier trains nothing
}

TEST(MixtrainNormalize, ReorderBySeparation) {
    // Training means (raw) 0, 0, 0, 0; the other rows' normalised means 1, 3, none, 3.
    Normalized n;
    n.names = {"A", "B", "C", "D"};
    n.data = {rowOf({-1, -1, -1, -1}, true), rowOf({1, 1, 1, 1}, true), rowOf({1, 3, NAN, 3}, false)};
    n.data[2].x[2] = NAN;
    n.run();
    ASSERT_EQ(n.error, "<no error>");
    // The larger separation comes first. B and D tie at 3 and keep their order, and C, which has
    // no value outside the training set, goes last. The values and missing marks must move with
    // the names, which the next lines check.
    EXPECT_EQ(n.names, (std::vector<std::string>{"B", "D", "A", "C"}));
    EXPECT_EQ(n.data[2].x[0], 3.0);
    EXPECT_EQ(n.data[2].x[2], 1.0);
    EXPECT_TRUE(n.data[2].missing[3]);
    EXPECT_FALSE(n.data[2].missing[0]);
}

TEST(MixtrainSets, NegativeAndScoredSets) {
    std::vector<VariantDatum> data(6);
    const double lods[6] = {-6, -5, NAN, -INFINITY, -100, 3};
    for (size_t i = 0; i < 6; ++i) data[i].lod = lods[i];
    data[4].outlier = true;
    data[5].aggre = true;
    // Row 0 alone qualifies: -5 is not below the threshold, NaN and minus infinity are not usable
    // scores, row 4 is an outlier and row 5 is above. The call also sets bad on the row it picks.
    const auto neg = negativeTrainingSet(data, -5.0);
    ASSERT_EQ(neg.size(), 1u);
    EXPECT_EQ(neg[0], &data[0]);
    EXPECT_TRUE(data[0].bad);
    EXPECT_FALSE(data[1].bad);
    // Only the aggregate row is left out; the outlier and the rows without a finite lod are still
    // scored.
    EXPECT_EQ(scoredSet(data).size(), 5u);
}

TEST(MixtrainSets, PlotSampleHoldsEachRowOnce) {
    std::vector<VariantDatum> data(50);
    for (size_t i = 0; i < 50; ++i) {
        data[i].training = i < 20;
        data[i].lod = i < 10 ? -10 : 0;
    }
    auto pos = positiveTrainingSet(data);
    auto neg = negativeTrainingSet(data, -5);  // rows 0-9, also positive
    JavaUtil::Random r(3);
    // The limit exceeds the number of rows, so the sample must hold the 30 rows that are in
    // neither set as well as the 20 in the sets.
    const auto all = plotSample(data, pos, neg, 1000, &r);
    EXPECT_EQ(all.size(), 50u);
    EXPECT_EQ(std::set<Datum*>(all.begin(), all.end()).size(), 50u);
    JavaUtil::Random r2(3);
    const auto few = plotSample(data, pos, neg, 4, &r2);
    // 12 is three times the limit of 4. The set of pointers drops repeats, so equal sizes mean
    // that no row was taken twice.
    EXPECT_LE(few.size(), 12u);
    EXPECT_EQ(std::set<Datum*>(few.begin(), few.end()).size(), few.size());
}

}  // namespace
