// The arc searches against a plain search of every arc, on random centred vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "algo/cnv/arc_statistics.h"

namespace {

// Checks both arc searches against an exhaustive loop over pairs of partial sums. Each signal is
// shifted to mean zero first, and its sum of squares travels with it, since the searches and the
// loop all need both. The statistic from a search must match the loop's almost to rounding, and
// for the full search the reported arc is also summed again to show that it gives that statistic.
// Built vectors add the wrapping and constant cases.
struct Centred {
    std::vector<double> x;
    double tss = 0;
};

// The argument is a copy, so it can be shifted in place and then moved into the result. The sum of
// squares is taken after the shift, which makes it the total variation about the mean.
Centred centred(std::vector<double> x) {
    double m = 0;
    for (double v : x) m += v;
    m /= x.size();
    Centred c;
    for (double& v : x) {
        v -= m;
        c.tss += v * v;
    }
    c.x = std::move(x);
    return c;
}

// Runs of length minLen .. maxLen (the complement of a run counts as a run of n - L values). With
// startArc the search's starting arc, between the extremes of the partial sums, also counts
// whatever its length.
double bruteForce(const Centred& c, int minLen, int maxLen, bool single, bool startArc = false) {
    const int n = static_cast<int>(c.x.size());
    // The float holds every size used in these tests exactly, so rounding n through it changes
    // nothing below 2^24.
    const double rn = single ? static_cast<double>(static_cast<float>(n)) : n;
    std::vector<double> s(n + 1, 0.0);
    for (int p = 0; p < n; ++p) s[p + 1] = s[p] + c.x[p];
    double bss = 0;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j <= n; ++j) {
            const int len = j - i;
            // A run and its complement give the same value, so either length may qualify: with n
            // 25 and lengths 2 to 3, a len of 22 counts because 25 - 22 = 3. The full length is
            // left out because rn - len would be 0 in the division.
            if (!((len >= minLen && len <= maxLen) || (n - len >= minLen && n - len <= maxLen)) || len == n) continue;
            const double d = s[j] - s[i];
            bss = std::max(bss, rn / (len * (rn - len)) * d * d);
        }
    if (startArc) {
        // s[0] is skipped because s[n] stands for the same zero sum. Both positions lie in 1 .. n,
        // so len is at most n - 1 and the divisor stays above 0.
        const auto lo = std::min_element(s.begin() + 1, s.end()), hi = std::max_element(s.begin() + 1, s.end());
        const double len = std::abs(hi - lo), d = *hi - *lo;
        if (len > 0) bss = std::max(bss, rn / (len * (rn - len)) * d * d);
    }
    // When the arc explains nearly everything, the residual is taken as 1 instead of dividing by
    // almost 0. For 1, 1, -1, -1 the best arc has len 2 and d 2, so bss = 4 / (2 * 2) * 4 = 4 =
    // tss, and the result is 2 * 4 = 8.
    return c.tss <= bss + 0.0001 ? (rn - 2) * bss : bss / ((c.tss - bss) / (rn - 2));
}

std::vector<double> randomSignal(std::mt19937& gen, int n, int changes) {
    std::normal_distribution<double> noise(0, 1);
    std::uniform_int_distribution<int> at(0, n - 1);
    std::vector<double> x(n);
    for (double& v : x) v = noise(gen);
    for (int c = 0; c < changes; ++c) {
        const int a = at(gen), b = at(gen);
        // Equal ends add nothing, and overlapping runs add their shifts together.
        for (int p = std::min(a, b); p < std::max(a, b); ++p) x[p] += 2.5;
    }
    return x;
}

TEST(CnvArcStatistics, FullSearchFindsTheLargestArcOfEveryLength) {
    std::mt19937 gen(5);
    for (int n : {4, 7, 30, 49, 50, 51, 120, 333, 800}) {
        for (int changes : {0, 1, 3}) {
            for (int minWidth : {1, 2, 5}) {
                if (2 * minWidth > n) continue;
                const Centred c = centred(randomSignal(gen, n, changes));
                const MaxArc arc = maxArcStatistic(c.x.data(), n, c.tss, minWidth);
                const double want = bruteForce(c, minWidth, n - minWidth, true, true);
                EXPECT_NEAR(arc.statistic, want, 1e-12 * std::max(1.0, want)) << n << " " << changes << " " << minWidth;
                // The arc named is one whose statistic is the maximum.
                ASSERT_GE(arc.i, 0);
                // These bounds must hold before the loop below indexes c.x. The arc covers the
                // values i + 1 to j, so its length is j - i.
                ASSERT_LT(arc.i, arc.j);
                ASSERT_LE(arc.j, n - 1);
                double d = 0;
                for (int p = arc.i + 1; p <= arc.j; ++p) d += c.x[p];
                const double rn = static_cast<float>(n), len = arc.j - arc.i;
                const double bss = rn / (len * (rn - len)) * d * d;
                const double t = c.tss <= bss + 0.0001 ? (rn - 2) * bss : bss / ((c.tss - bss) / (rn - 2));
                EXPECT_NEAR(t, arc.statistic, 1e-9 * std::max(1.0, t)) << n;
            }
        }
    }
}

TEST(CnvArcStatistics, ShortArcSearchIncludesWrappingRuns) {
    std::mt19937 gen(9);
    for (int n : {25, 26, 60, 201, 777}) {
        for (int k : {1, 3, 25}) {
            for (int minWidth : {1, 2}) {
                if (k > n) continue;
                const Centred c = centred(randomSignal(gen, n, 2));
                const double got = maxShortArcStatistic(c.x.data(), n, c.tss, minWidth, k);
                // With k 1 and minWidth 2 no length is allowed, and the expected statistic is 0.
                const double want = minWidth > k ? (c.tss < 0.0001 ? 0 : 0) : bruteForce(c, minWidth, k, false);
                EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, want)) << n << " k " << k << " w " << minWidth;
            }
        }
    }
    // A short run across the end of the vector is found as a wrapping run.
    std::vector<double> x(300, 0.0);
    for (int i = 0; i < 300; ++i) x[i] = 0.01 * ((i * 7919) % 13) - 0.06;
    // The raised values 299, 0 and 1 form one run of 3 across the end. The plain loop reaches it
    // through the complement, values 2 to 298, whose length 297 qualifies because 300 - 297 = 3.
    x[0] += 5;
    x[1] += 5;
    x[299] += 5;
    const Centred c = centred(x);
    const double wrapped = maxShortArcStatistic(c.x.data(), 300, c.tss, 2, 5);
    EXPECT_NEAR(wrapped, bruteForce(c, 2, 5, false), 1e-12 * wrapped);
    EXPECT_GT(wrapped, 100);
}

TEST(CnvArcStatistics, ConstantValuesGiveZero) {
    std::vector<double> x(80, 0.0);
    const MaxArc arc = maxArcStatistic(x.data(), 80, 0, 2);
    EXPECT_EQ(arc.statistic, 0);
    // With all partial sums equal, the arc still has to end at the last index, n - 1.
    EXPECT_EQ(arc.j, 79);
    EXPECT_EQ(maxShortArcStatistic(x.data(), 80, 0, 2, 25), 0);
}

}  // namespace
