/*
 * Compares the base-10 logarithm helpers, the inverse of erfc and the rank-sum z-score with
 * references computed another way: long double arithmetic, libm and enumeration of arrangements.
 * kValues feeds both the pairwise and the whole-vector sums, with directAdd supplying the expected
 * result. groupsOf and twiceU turn two samples into the grouped counts and the doubled statistic
 * that the rank-sum tests need. The lookup tables are shared by the whole process and growing them
 * outlasts the test that does it, so the check that crosses from table to lgamma at 201 has to run
 * before the growth to 400 entries.
 */
#include "base/math_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

// The logarithm of zero, and so the neutral element of addition in log space: adding it to b must
// give b back.
const double kInf = std::numeric_limits<double>::infinity();

// log10(10^a + 10^b) computed directly with long double (no table).
double directAdd(double a, double b) {
    // With both inputs at -kInf the formula below would compute lo - hi as NaN, so infinite inputs
    // return early.
    if (a == -kInf) return b;
    if (b == -kInf) return a;
    long double hi = std::max(a, b), lo = std::min(a, b);
    // Factoring out the larger term keeps 10^(lo - hi) at or below 1, so it cannot overflow. For a
    // = b = 0 this is 0 + log10(1 + 1) = 0.30103.
    return static_cast<double>(hi + std::log10(1.0L + std::pow(10.0L, lo - hi)));
}

// Chosen around the table's resolution and its end: -3.0 and -3.00001 differ by less than one step
// of 1e-4, -3.0 and -2.99995 by half a step, and 0.0 against 7.99995 or 8.0 falls on either side
// of the cut-off at 8.
const std::vector<double> kValues = {-kInf, -1000.0, -20.0, -10.0, -3.0, -3.00001, -2.99995,
                                     -1.234567, -0.5, 0.0, 1e-3, 0.3, 5.0, 7.99995, 8.0, 300.0};

TEST(Log10Add, MatchesDirectComputationOverTable) {
    for (double a : kValues) {
        for (double b : kValues) {
            double want = directAdd(a, b);
            double got = log10Add(a, b);
            float gotf = log10Add(static_cast<float>(a), static_cast<float>(b));
            SCOPED_TRACE(testing::Message() << "a=" << a << " b=" << b);
            // Subtracting equal infinities gives NaN, so this case is compared exactly instead of
            // through a tolerance.
            if (want == -kInf) {
                EXPECT_EQ(got, -kInf);
                EXPECT_EQ(gotf, -std::numeric_limits<float>::infinity());
                continue;
            }
            // Step 1e-4 in the difference, slope of log10(1+10^-d) at most 1/2.
            EXPECT_NEAR(got, want, 2.6e-5);
            // Rounding the difference to the nearest step is off by at most 5e-5, times slope 1/2
            // gives 2.5e-5. The float form also needs room proportional to the result: at want =
            // 300 that part is 1.2e-4.
            EXPECT_NEAR(gotf, want, 2.6e-5 + 4e-7 * std::fabs(want) + 1e-6);
            // Exact equality: swapping the arguments must lead to the same larger value and the
            // same table entry.
            EXPECT_EQ(got, log10Add(b, a));
        }
    }
}

TEST(Log10Add, EdgeCases) {
    EXPECT_EQ(log10Add(-kInf, -3.0), -3.0);
    EXPECT_EQ(log10Add(-3.0, -kInf), -3.0);
    EXPECT_EQ(log10Add(-3.0, -3.0), -3.0 + 0.3010299956639812);
    // From a difference of 8 on the correction is dropped, though log10(1 + 1e-8) is still
    // 4.34e-9.
    EXPECT_EQ(log10Add(0.0, -8.0), 0.0);
    // 7.99995 / 1e-4 = 79999.5 rounds up to the last index, 80000, so the table needs 80001
    // entries.
    EXPECT_EQ(log10Add(0.0, -7.99995), MathTables::add[80000]);
    EXPECT_DOUBLE_EQ(MathTables::add[0], 0.3010299956639812);
    EXPECT_DOUBLE_EQ(MathTables::add[80000], 4.3429447709236736e-09);
    EXPECT_EQ(MathTables::addFloat[123], static_cast<float>(MathTables::add[123]));
    // NaN must not index outside the table; the value itself is unspecified.
    (void)log10Add(std::nan(""), 0.0);
    (void)log10Add(0.0f, std::nanf(""));
}

// The tolerance of 1e-12 is far below the 2.6e-5 allowed for log10Add, so chaining table lookups
// would not pass here.
TEST(Log10Sum, MatchesDirectComputation) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> pick(0, kValues.size() - 1);
    for (int trial = 0; trial < 200; ++trial) {
        // Lengths cycle through 1 to 6, so single-element vectors are covered as well.
        std::vector<double> v(1 + trial % 6);
        for (double& x : v) x = kValues[pick(rng)];
        double want = -kInf;
        // Folding may start at -kInf because directAdd then returns x unchanged.
        for (double x : v) want = directAdd(want, x);
        double got = log10Sum(v);
        if (want == -kInf)
            EXPECT_EQ(got, -kInf);
        else
            EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want)));
    }
    EXPECT_EQ(log10Sum(std::vector<double>{}), -kInf);
    EXPECT_EQ(log10Sum(std::vector<double>{-kInf, -kInf}), -kInf);
    EXPECT_DOUBLE_EQ(log10Sum(std::vector<double>{0.0, 0.0}), std::log10(2.0));
}

// With both flags false the result is linear and sums to 1; the first flag keeps it in log10, so
// 0.5 becomes -0.30103; the second just shifts the largest entry to 0, turning {-1, -3} into {0,
// -2}.
TEST(NormalizeLog10, Modes) {
    std::vector<double> v{0.0, 0.0};
    normalizeLog10(v, false, false);
    EXPECT_DOUBLE_EQ(v[0], 0.5);
    EXPECT_DOUBLE_EQ(v[1], 0.5);
    v = {0.0, 0.0};
    normalizeLog10(v, true, false);
    EXPECT_NEAR(v[0], -0.30103, 1e-5);
    EXPECT_NEAR(v[1], -0.30103, 1e-5);
    v = {-1.0, -3.0};
    normalizeLog10(v, false, true);
    EXPECT_EQ(v, (std::vector<double>{0.0, -2.0}));
    // In linear terms 0.01, 0.1, 0 and 0.001 with total 0.111, so v[1] becomes about 0.9009 and
    // v[0] about 0.0901. The -kInf entry must come out as exactly 0.
    v = {-2.0, -1.0, -kInf, -3.0};
    normalizeLog10(v, false, false);
    EXPECT_NEAR(v[0] + v[1] + v[2] + v[3], 1.0, 1e-15);
    EXPECT_EQ(v[2], 0.0);
    EXPECT_NEAR(v[1] / v[0], 10.0, 1e-12);
    std::vector<double> empty;
    normalizeLog10(empty, false, false);
}

TEST(Log10Integers, TablesAndFallbacks) {
    EXPECT_EQ(log10Int(0), -kInf);
    EXPECT_TRUE(std::isnan(log10Int(-1)));
    EXPECT_EQ(log10Int(1000), 3.0);
    EXPECT_DOUBLE_EQ(log10Int(200), std::log10(200.0));
    EXPECT_EQ(log10Factorial(0), 0.0);
    EXPECT_TRUE(std::isnan(log10Factorial(-2)));
    EXPECT_DOUBLE_EQ(log10Factorial(5), std::log10(120.0));
    // 200 comes from the table, 201 from lgamma; they continue each other.
    EXPECT_NEAR(log10Factorial(201) - log10Factorial(200), std::log10(201.0), 1e-11);
    // lgamma(n + 1) is ln n!, hence 201 for 200!, and dividing by ln 10 changes the base.
    EXPECT_NEAR(log10Factorial(200), std::lgamma(201.0) / std::log(10.0), 1e-11);
    EXPECT_TRUE(std::isnan(log10Binomial(3, 5)));
    EXPECT_TRUE(std::isnan(log10Binomial(-1, 0)));
    EXPECT_DOUBLE_EQ(log10Binomial(10, 3), std::log10(120.0));
    // The third argument is log10 of the success probability. 0.0 means p = 1, under which zero
    // successes in ten trials cannot happen.
    EXPECT_EQ(log10BinomialProb(10, 0, 0.0), -kInf);
    EXPECT_EQ(log10BinomialProb(10, 0, 1e-19), 0.0);
    EXPECT_TRUE(std::isnan(log10BinomialProb(10, 2, 1e-17)));
    // C(10,3) = 120, so the probability is 120 * 0.008 * 0.2097 = 0.2013 before the logarithm.
    EXPECT_NEAR(log10BinomialProb(10, 3, std::log10(0.2)),
                std::log10(120.0 * std::pow(0.2, 3) * std::pow(0.8, 7)), 1e-12);
}

TEST(Log10Integers, GrowKeepsValues) {
    size_t before = MathTables::log10Int.size();
    // Read before growing, so the later exact comparison shows that existing entries are kept bit
    // for bit.
    double f150 = log10Factorial(150);
    growLog10Tables(10);  // never shrinks
    EXPECT_EQ(MathTables::log10Int.size(), before);
    growLog10Tables(400);
    EXPECT_EQ(MathTables::log10Int.size(), 400u);
    EXPECT_EQ(MathTables::log10Factorial.size(), 400u);
    EXPECT_EQ(log10Factorial(150), f150);
    // 399 is the last index of a table of 400 entries.
    EXPECT_NEAR(log10Factorial(399), std::lgamma(400.0) / std::log(10.0), 1e-10);
    EXPECT_DOUBLE_EQ(log10Int(399), std::log10(399.0));
}

TEST(ErfcInv, KnownValues) {
    EXPECT_EQ(erfcInv(1.0), 0.0);
    EXPECT_NEAR(erfcInv(0.5), 0.4769362762044699, 1e-15);
    for (double y : {1e-300, 1e-20, 1e-10, 0.001, 0.1, 0.3, 0.9, 1.2, 1.7, 1.999}) {
        double x = erfcInv(y);
        EXPECT_NEAR(std::erfc(x), y, 1e-14 * std::max(y, 1e-300) + 1e-16);
    }
    // Arguments whose reflection 2 - y is exact in double.
    for (double y : {0.5, 0.25, 0.75, 0.0625, 1.0 / 1024})
        EXPECT_DOUBLE_EQ(erfcInv(2.0 - y), -erfcInv(y)) << y;
}

// Sample of values; the rank-sum groups of two samples.
std::vector<std::pair<int, int>> groupsOf(const std::vector<int>& x1, const std::vector<int>& x2) {
    std::vector<std::pair<int, int>> g;
    // Ascending order makes the groups come out sorted by value. Values outside 0 to 99 would be
    // dropped; the draws in these tests reach at most 24. For {1, 3} and {3} the result is {1, 0},
    // {1, 1}.
    for (int v = 0; v < 100; ++v) {
        int a = 0, b = 0;
        for (int x : x1) a += x == v;
        for (int x : x2) b += x == v;
        if (a || b) g.push_back({a, b});
    }
    return g;
}

// Doubled Mann-Whitney U by pairwise comparison: 2 per pair won by sample 1, 1 per tie.
int twiceU(const std::vector<int>& x1, const std::vector<int>& x2) {
    int u = 0;
    // Doubling keeps ties integral: {2, 3} against {2, 1} scores 1 + 2 + 2 + 2 = 7, which is U =
    // 3.5.
    for (int a : x1)
        for (int b : x2) u += a > b ? 2 : a == b ? 1 : 0;
    return u;
}

TEST(RankSumZ, ExactPathAgainstBruteForce) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 60; ++trial) {
        // The size pairs repeat every nine trials and the largest is 8 with 9, so the enumeration
        // below visits at most 2^17 masks.
        int m = 1 + trial % 9, n = 1 + (trial * 5) % 9;
        int levels = 2 + trial % 7;  // few levels: many ties
        std::uniform_int_distribution<int> val(0, levels);
        std::vector<int> x1(m), x2(n);
        for (int& x : x1) x = val(rng);
        for (int& x : x2) x = val(rng);
        std::vector<int> pooled(x1);
        pooled.insert(pooled.end(), x2.begin(), x2.end());
        const int N = m + n;
        int observed = twiceU(x1, x2);
        // Every choice of which pooled values form sample 1.
        long below = 0, equal = 0, total = 0;
        for (unsigned mask = 0; mask < (1u << N); ++mask) {
            if (__builtin_popcount(mask) != m) continue;
            std::vector<int> a, b;
            for (int i = 0; i < N; ++i) (mask >> i & 1 ? a : b).push_back(pooled[i]);
            int u = twiceU(a, b);
            below += u < observed;
            equal += u == observed;
            ++total;
        }
        // Arrangements equal to the observed one count half, so p / 2 is the lower tail and p can
        // approach 2. With m = n = 1 and sample 1 smaller, below = 0, equal = 1 and total = 2 give
        // p = 0.5.
        double p = (2.0 * below + equal) / total;
        int dir = 1;
        double z = rankSumZ(&dir, m, n, groupsOf(x1, x2));
        SCOPED_TRACE(testing::Message() << "m=" << m << " n=" << n << " p=" << p);
        // z is the normal quantile of p/2: p = erfc(-z / sqrt 2).
        EXPECT_NEAR(std::erfc(-z / std::sqrt(2.0)), p, 1e-12);
        EXPECT_EQ(rankSumZ(nullptr, m, n, groupsOf(x1, x2)), z) << "direction unused";
    }
}

TEST(RankSumZ, NormalPathAgainstTextbookFormula) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 30; ++trial) {
        // m starts at 10, beyond the sizes of the exact test, so even n = 1 is expected to follow
        // the normal formula.
        int m = 10 + trial, n = 1 + trial % 13;
        std::uniform_int_distribution<int> val(0, 5 + trial % 20);
        std::vector<int> x1(m), x2(n);
        for (int& x : x1) x = val(rng);
        for (int& x : x2) x = val(rng);
        auto g = groupsOf(x1, x2);
        double N = m + n, U = twiceU(x1, x2) / 2.0, ties = 0;
        // A group of t tied values contributes t^3 - t: nothing for a single value, 6 for a pair.
        for (auto& [a, b] : g) ties += std::pow(a + b, 3) - (a + b);
        double sd = std::sqrt(m * n / 12.0 * ((N + 1) - ties / (N * (N - 1))));
        for (int dir : {0, 1, -1}) {
            // The sign of the continuity correction: the given direction, or with 0 the side of
            // the mean on which U lies. For U = 8 and mean 5 the numerator is 2.5 with direction 0
            // and 3.5 with -1.
            double s = dir ? dir : (U > m * n / 2.0) - (U < m * n / 2.0);
            double want = (U - m * n / 2.0 - s / 2) / sd;
            EXPECT_NEAR(rankSumZ(&dir, m, n, g), want, 1e-12) << trial << " dir " << dir;
        }
    }
}

TEST(RankSumZ, EdgeCases) {
    EXPECT_TRUE(std::isnan(rankSumZ(nullptr, 0, 3, {{0, 3}})));
    EXPECT_TRUE(std::isnan(rankSumZ(nullptr, 3, 0, {{3, 0}})));
    // With everything tied the variance vanishes: (24^3 - 24) / (24 * 23) = 25 = N + 1. The result
    // must be 0 and not the NaN of 0 / 0.
    EXPECT_EQ(rankSumZ(nullptr, 12, 12, {{12, 12}}), 0.0);
    // All tied on the exact path: observed 2U equals every arrangement's, p = 1, z = 0.
    EXPECT_EQ(rankSumZ(nullptr, 9, 9, {{9, 9}}), 0.0);
    // Groups that do not add up to m and n.
    EXPECT_TRUE(std::isnan(rankSumZ(nullptr, 3, 3, {{2, 3}})));
    // Full separation, exact path: only the observed arrangement reaches 2U = 0, p = 1/C(18,9).
    double z = rankSumZ(nullptr, 9, 9, {{9, 0}, {0, 9}});
    EXPECT_NEAR(std::erfc(-z / std::sqrt(2.0)), 1.0 / 48620, 1e-15);
    EXPECT_LT(z, -3.5);
}

}  // namespace
