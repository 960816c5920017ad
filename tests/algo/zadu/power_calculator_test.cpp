// Detection-power tables and calcMedianMad: the worked figures, the edges, and every depth of a
// range of settings against an independent scipy computation (power_oracle.py).
#include "algo/zadu/power_calculator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

// The error rate of the pileup caller's power tables: single-precision 0.001, widened.
const double kPowerErrorRate = static_cast<double>(0.001f);

// minAlt and fraction are what computeMinAltCount returns for the depth at threshold 2. The power
// figures fit the chance of at least minAlt alternate reads plus fraction times the chance of
// minAlt - 1. At depth 10 with a plain 0.3 that is about 0.8507 + 0.8177 * 0.1211 = 0.9497, and
// the small error term lifts it to 0.9499.
struct WorkedCase {
    int depth;
    int minAlt;
    double fraction;
    double power;  // at allele fraction 0.3, error weight 1
};

TEST(PowerCalculator, WorkedFigures) {
    PowerCalculator calc;
    calc.init(1024, kPowerErrorRate, 0.0, 2.0, 1.0);
    TumorPowerTable tumor;
    tumor.init(1024, kPowerErrorRate, 0.0, 2.0, 0.3, 1.0);
    for (const WorkedCase& c : {WorkedCase{10, 2, 0.8177, 0.9499}, WorkedCase{20, 2, 0.6232, 0.9967}}) {
        SCOPED_TRACE(c.depth);
        int k = 0;
        double fraction = 0;
        computeMinAltCount(c.depth, k, fraction, kPowerErrorRate, 0.0, 2.0);
        EXPECT_EQ(k, c.minAlt);
        EXPECT_NEAR(fraction, c.fraction, 5e-5);
        EXPECT_NEAR(calc.power(c.depth, 0.3), c.power, 5e-5);
        // Exact equality holds because the tumor table was set up with the same allele fraction
        // 0.3 and weight 1 that calc uses here, so both must do the same arithmetic.
        EXPECT_EQ(tumor.power(c.depth), calc.power(c.depth, 0.3));
    }
    // The LOD steps behind depth 10: the fraction of a threshold inside a step tells the step's LOD
    // back (fraction = 1 - (L - LOD(k-1)) / (LOD(k) - LOD(k-1))).
    int k = 0;
    double fraction = 0;
    // 1.5 lies below LOD(1) = 1.5921, so the threshold falls in the first step, which starts at
    // LOD(0) = 0. The fraction is then 1 - 1.5 / LOD(1), about 0.058, and solving it for LOD(1)
    // gives the line below.
    computeMinAltCount(10, k, fraction, kPowerErrorRate, 0.0, 1.5);
    ASSERT_EQ(k, 1);
    const double lod1 = 1.5 / (1 - fraction);
    EXPECT_NEAR(lod1, 1.5921, 5e-5);
    // 3.0 lies between LOD(1) and LOD(2), so the same formula is solved for LOD(2), this time with
    // LOD(1) as the lower end of the step. The fraction here is about 0.371.
    computeMinAltCount(10, k, fraction, kPowerErrorRate, 0.0, 3.0);
    ASSERT_EQ(k, 2);
    EXPECT_NEAR(lod1 + (3.0 - lod1) / (1 - fraction), 3.8303, 5e-5);
}

TEST(PowerCalculator, DepthZeroHasNoPower) {
    PowerCalculator calc;
    calc.init(16, kPowerErrorRate, 0.0, 2.0, 1.0);
    TumorPowerTable tumor;
    tumor.init(16, kPowerErrorRate, 0.0, 2.0, 0.3, 1.0);
    NormalPowerTable normal;
    normal.init(16, kPowerErrorRate, 2.0);
    EXPECT_EQ(calc.power(0, 0.3), 0.0);
    EXPECT_EQ(tumor.power(0), 0.0);
    EXPECT_EQ(normal.power(0), 0.0);
    // Neither seed is a value the call would produce at depth zero, so the checks show that k is
    // written while fraction is not. A caller has to look at k before it uses fraction.
    int k = 7;
    double fraction = 0.25;
    computeMinAltCount(0, k, fraction, kPowerErrorRate, 0.0, 2.0);
    EXPECT_EQ(k, -1);
    EXPECT_EQ(fraction, 0.25);  // left as it was
}

TEST(PowerCalculator, NonPositiveThresholdNeedsNoAlternateRead) {
    for (double L : {0.0, -1.5}) {
        PowerCalculator calc;
        calc.init(64, kPowerErrorRate, 0.02, L, 1.0);
        TumorPowerTable tumor;
        tumor.init(64, kPowerErrorRate, 0.02, L, 0.1, 0.0);
        // The table of 64 holds depths 0 to 63, so 63 is its last entry, 64 the first depth
        // computed on the spot, and 500 is far past the end.
        for (int d : {1, 2, 30, 63, 64, 500}) {
            SCOPED_TRACE(testing::Message() << "L " << L << " depth " << d);
            // Seeded with -1, the answer for depth zero, so that a k of 0 can only come from the
            // call.
            int k = -1;
            double fraction = 0;
            computeMinAltCount(d, k, fraction, kPowerErrorRate, 0.02, L);
            EXPECT_EQ(k, 0);
            EXPECT_NEAR(calc.power(d, 0.3), 1.0, 1e-12);
            EXPECT_NEAR(tumor.power(d), 1.0, 1e-12);
        }
    }
}

// A depth at or past the table is computed on the spot and must equal what a larger table holds.
TEST(PowerCalculator, DepthsPastTheTableEqualTheTable) {
    const int kMax = 1024;
    PowerCalculator small, large;
    small.init(kMax, kPowerErrorRate, 0.02, 6.3, 1.0);
    large.init(kMax + 80, kPowerErrorRate, 0.02, 6.3, 1.0);
    TumorPowerTable tSmall, tLarge;
    tSmall.init(kMax, kPowerErrorRate, 0.02, 6.3, 0.1, 1.0);
    tLarge.init(kMax + 80, kPowerErrorRate, 0.02, 6.3, 0.1, 1.0);
    NormalPowerTable nSmall, nLarge;
    nSmall.init(kMax, kPowerErrorRate, 2.2);
    nLarge.init(kMax + 80, kPowerErrorRate, 2.2);
    // 1023 is the last entry of both tables. The next three depths are past the small one, and
    // 1103 is the last entry of the large one, which has 1104.
    for (int d : {kMax - 1, kMax, kMax + 1, kMax + 79}) {
        SCOPED_TRACE(d);
        // The comparison is exact, so filling a table and computing a single depth must use the
        // same operations in the same order; a mere rounding difference fails here.
        EXPECT_EQ(small.power(d, 0.15), large.power(d, 0.15));
        EXPECT_EQ(tSmall.power(d), tLarge.power(d));
        EXPECT_EQ(nSmall.power(d), nLarge.power(d));
        // Keeps the equalities above from passing on a power of zero from both sides.
        EXPECT_GT(tSmall.power(d), 0.5);
    }
}

TEST(PowerCalculator, MaxDepthBelowOneIsRefused) {
    for (int bad : {0, -1}) {
        PowerCalculator calc;
        EXPECT_NE(testsupport::errorOf([&] { calc.init(bad, 0.001, 0, 2, 1); }).find("at least 1"), std::string::npos);
        TumorPowerTable tumor;
        EXPECT_NE(testsupport::errorOf([&] { tumor.init(bad, 0.001, 0, 2, 0.3, 1); }).find("TumorPowerTable"),
                  std::string::npos);
        NormalPowerTable normal;
        EXPECT_NE(testsupport::errorOf([&] { normal.init(bad, 0.001, 2); }).find("NormalPowerTable"),
                  std::string::npos);
    }
}

// Every depth 0..1100 (past the 1024 table) for each setting, against scipy.
TEST(PowerCalculator, ScipyOracle) {
    ASSERT_TRUE(testsupport::pythonModulePresent("scipy"));
    ASSERT_TRUE(testsupport::pythonModulePresent("numpy"));
    std::string table;
    // A %.17g number takes at most 24 characters and an int 11, so seven doubles, two ints, the
    // separators and the ending zero come to 200 bytes at most.
    char line[512];
    for (double e : {0.001, 0.01})
        for (double f0 : {0.0, 0.02})
            for (double L : {2.0, 6.3}) {
                PowerCalculator calc;
                calc.init(1024, e, f0, L, 1.0);
                TumorPowerTable tumor;
                // Allele fraction 0.2 and weight 0 differ from calc's 0.3 and 1, so the script
                // sees both error weights.
                tumor.init(1024, e, f0, L, 0.2, 0.0);
                NormalPowerTable normal;
                normal.init(1024, e, L);
                for (int d = 0; d <= 1100; ++d) {
                    int k = -1;
                    // Depth 0 leaves fraction untouched, so its line carries nan in that column.
                    double fraction = NAN;
                    computeMinAltCount(d, k, fraction, e, f0, L);
                    // Seventeen significant digits bring a double back exactly, so the script
                    // compares the very values computed here.
                    std::snprintf(line, sizeof line, "%.17g %.17g %.17g %d %d %.17g %.17g %.17g %.17g\n", e, f0, L, d,
                                  k, fraction, calc.power(d, 0.3), tumor.power(d), normal.power(d));
                    table += line;
                }
            }
    const std::string path = testsupport::writeTemp("power_table.txt", table);
    int status = -1;
    const std::string out = testsupport::run(testsupport::python3() + " " + MORVATEL_TEST_DATA +
                                                 "/../algo/zadu/power_oracle.py " + path + " 2>&1",
                                             &status);
    EXPECT_EQ(status, 0) << out;
    // 2 error rates * 2 values of f0 * 2 thresholds * 1101 depths = 8808 lines. Standard error is
    // part of out, so even a stray Python warning fails this.
    EXPECT_EQ(out, "ok 8808\n");
}

// mad is the plain median of the absolute deviations, with no scaling factor. For 10, 1, 4, 4, 9
// the median is 4, the deviations sort to 0, 0, 3, 5, 6, and mad is 3. Empty input gives -1 for
// both.
struct MedianCase {
    std::vector<uint64_t> values;
    double median;
    double mad;
    std::vector<uint64_t> sorted;
};

TEST(CalcMedianMad, Table) {
    const std::vector<MedianCase> cases = {
        {{5}, 5.0, 0.0, {5}},
        {{1, 2, 3, 10}, 2.5, 1.0, {1, 2, 3, 10}},
        {{}, -1.0, -1.0, {}},
        {{3, 1, 2}, 2.0, 1.0, {1, 2, 3}},
        {{10, 1, 4, 4, 9}, 4.0, 3.0, {1, 4, 4, 9, 10}},
    };
    for (const MedianCase& c : cases) {
        // A copy, because calcMedianMad sorts the vector it is given and the cases are const.
        std::vector<uint64_t> v = c.values;
        double median = 0, mad = 0;
        calcMedianMad(v, median, mad);
        EXPECT_EQ(median, c.median);
        EXPECT_EQ(mad, c.mad);
        EXPECT_EQ(v, c.sorted);
    }
}

// The even-count median goes through single precision: a sum past 2^24 loses its last bits.
TEST(CalcMedianMad, EvenMedianIsHalvedInSinglePrecision) {
    std::vector<uint64_t> v = {16777217, 16777218};  // sum 33554435 rounds to 33554436 in float
    double median = 0, mad = 0;
    calcMedianMad(v, median, mad);
    // The exact mean would be 16777217.5. With that median both deviations would be 0.5 and the
    // MAD 0.5 as well, so only this check tells the two precisions apart.
    EXPECT_EQ(median, 16777218.0);
    EXPECT_EQ(mad, 0.5);  // deviations 1 and 0
}

}  // namespace
