// The sampling model behind HET_SNP_SENSITIVITY: its fixed points and its determinism. The values
// on real data are checked against Picard in metrics_picard_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "algo/metrics/het_sensitivity.h"

namespace {

std::vector<double> qualities() {
    std::vector<double> q(127, 0.0);
    q[20] = 0.1;
    q[30] = 0.6;
    q[37] = 0.3;
    return q;
}

std::vector<double> depths(size_t n) {
    std::vector<double> d(n, 0.0);
    for (size_t i = 0; i < n && i < 40; ++i) d[i] = 1.0 / 40;
    return d;
}

TEST(HetSensitivity, NoSamplesOrNoDepthGiveZero) {
    EXPECT_EQ(0.0, theoreticalHetSensitivity(qualities(), depths(251), 0, 3.0));
    EXPECT_EQ(0.0, theoreticalHetSensitivity(qualities(), depths(251), -5, 3.0));
    std::vector<double> zero(251, 0.0);
    zero[0] = 1.0;
    EXPECT_EQ(0.0, theoreticalHetSensitivity(qualities(), zero, 1000, 3.0));
}

TEST(HetSensitivity, SameInputsSameBitsAndOnlyTheFirst1001Depths) {
    const double a = theoreticalHetSensitivity(qualities(), depths(251), 2000, 3.0);
    const double b = theoreticalHetSensitivity(qualities(), depths(251), 2000, 3.0);
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
    EXPECT_GT(a, 0.5);
    EXPECT_LT(a, 1.0);
    std::vector<double> longer = depths(1001), longest = depths(1001);
    longest.resize(1500, 0.25);
    EXPECT_EQ(theoreticalHetSensitivity(qualities(), longer, 50, 3.0),
              theoreticalHetSensitivity(qualities(), longest, 50, 3.0));
}

TEST(HetSensitivity, SamplerDrawsOnlyWeightedQualitiesOrZero) {
    std::vector<double> one(127, 0.0);
    one[33] = 1.0;
    JavaUtil::Random r(51);
    QualitySampler s(one, r);
    int zeros = 0;
    for (int i = 0; i < 20000; ++i) {
        const int q = s.draw();
        ASSERT_TRUE(q == 33 || q == 0) << q;
        zeros += q == 0;
    }
    // (126/127)^600 of the draws miss: a little under 1%.
    EXPECT_GT(zeros, 80);
    EXPECT_LT(zeros, 250);
}

// The sampler as a plain loop: one attempt after the other, each taking u1 for the index and u2
// for the test (u2 skipped, not drawn, when the index has no weight).
int32_t drawOneByOne(const std::vector<double>& accept, JavaUtil::Random& r) {
    for (int attempt = 0; attempt < 600; ++attempt) {
        const int32_t i = (int32_t)(r.nextUniform() * (double)accept.size());
        if (accept[(size_t)i] <= 0) {
            r.skip(2);
            continue;
        }
        if (accept[(size_t)i] > r.nextUniform()) return i;
    }
    return 0;
}

TEST(HetSensitivity, SamplerDrawsAndLeavesTheGeneratorAsOneAttemptAfterTheOther) {
    struct Case {
        const char* name;
        std::vector<double> weights;
    };
    std::vector<double> binned(127, 0.0), broad(127, 0.0), rare(127, 0.0), small = {0.0, 0.5, 0.0, 0.25};
    binned[2] = 0.02, binned[12] = 0.03, binned[23] = 0.05, binned[37] = 0.7, binned[41] = 0.2;
    for (int q = 10; q < 40; ++q) broad[(size_t)q] = 1.0 + (q % 7);
    rare[126] = 1.0;  // the last index: most draws give up after 600 attempts
    // No weight anywhere: every attempt fails (0/0 shares), every draw gives up.
    const std::vector<double> none(127, 0.0);
    const Case cases[] = {{"binned", binned}, {"broad", broad}, {"rare", rare}, {"four", small}, {"none", none}};
    // Both batch evaluations: the vector one where the processor has it, and the scalar one.
    for (const bool vector : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (vector && QualitySampler::vectorAvailable() ? " (vector)" : " (scalar)"));
            double wmax = 0;
            for (double w : c.weights) wmax = std::max(wmax, w);
            std::vector<double> accept;
            for (double w : c.weights) accept.push_back(w / wmax);
            JavaUtil::Random fast(51), plain(51);
            QualitySampler sampler(c.weights, fast, vector);
            // Enough draws to cross many batches; now and then someone else moves the generator.
            for (int k = 0; k < 60000; ++k) {
                ASSERT_EQ(drawOneByOne(accept, plain), sampler.draw()) << "draw " << k;
                ASSERT_EQ(plain.rawState(), fast.rawState()) << "draw " << k;
                if (k % 9973 == 0) {
                    plain.skip(k % 5 + 1);
                    fast.skip(k % 5 + 1);
                }
            }
        }
    }
}

// The model as it was computed before sums were counted by value: every sum kept, each list
// sorted, and the sums below each threshold counted by walking the sorted list; the sampler one
// attempt after the other.
double sortedSumsSensitivity(const std::vector<double>& shares, const std::vector<double>& depthShares,
                             int32_t sampleSize, double logOdds) {
    const size_t N = std::min<size_t>(depthShares.size(), 1001);
    double wmax = 0;
    for (double w : shares) wmax = std::max(wmax, w);
    std::vector<double> accept;
    for (double w : shares) accept.push_back(w / wmax);
    JavaUtil::Random random(51);
    std::vector<std::vector<int32_t>> sums(N);
    for (int32_t k = 0; k < sampleSize && N > 0; ++k) {
        int32_t s = 0;
        for (size_t m = 0; m < N; ++m) {
            sums[m].push_back(s);
            s += drawOneByOne(accept, random);
        }
    }
    std::vector<std::vector<double>> P(N, std::vector<double>(N, 0.0));
    for (size_t m = 0; m < N; ++m) {
        std::vector<int32_t>& l = sums[m];
        if (l.empty()) continue;
        std::sort(l.begin(), l.end());
        size_t j = 0;
        for (size_t n = 0; n < N; ++n) {
            const double threshold = 10.0 * ((double)n * 0.3010299956639812 + logOdds);
            while (j < l.size() && (double)l[j] < threshold) ++j;
            P[m][n] = j < l.size() ? (double)(sampleSize - (int64_t)j) / (double)sampleSize : 0.0;
        }
    }
    double result = 0;
    std::vector<double> prev, row;
    for (size_t n = 0; n < N; ++n) {
        if (n == 0) {
            row = {1.0};
        } else if (n == 1) {
            row = {0.5, 0.5};
        } else {
            row.assign(n + 1, 0.0);
            row[0] = std::pow(0.5, (double)n);
            for (size_t j = 1; j < n; ++j) row[j] = (0.5 * (double)n / (double)j) * prev[j - 1];
            row[n] = row[0];
        }
        for (size_t m = 0; m <= n; ++m) result += row[m] * depthShares[n] * P[m][n];
        prev = row;
    }
    return result;
}

TEST(HetSensitivity, SumsCountedByValueGiveTheBitsOfSortedSums) {
    struct Case {
        const char* name;
        std::vector<double> qualities, depths;
        int32_t samples;
        double logOdds;
    };
    std::vector<double> low(127, 0.0), spread(127, 0.0);
    low[2] = 0.5, low[5] = 0.5;  // sums stay below most thresholds
    for (int q = 11; q < 37; ++q) spread[(size_t)q] = 1.0 + (q % 5);
    std::vector<double> deep(400, 0.0);
    for (size_t d = 0; d < deep.size(); ++d) deep[d] = d % 3 == 0 ? 0.01 : 0.0;
    const Case cases[] = {
        {"typical", qualities(), depths(251), 300, 3.0},
        {"low qualities", low, depths(251), 200, 3.0},
        {"spread, deep", spread, deep, 60, 3.0},
        {"one depth", qualities(), depths(1), 50, 3.0},
        {"two depths", spread, depths(2), 50, 3.0},
        // Thresholds below 0 (every sum reaches them) and far above any sum.
        {"negative threshold", spread, depths(40), 100, -40.0},
        {"threshold out of reach", low, depths(40), 100, 500.0},
        {"one sample", qualities(), depths(251), 1, 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double expected = sortedSumsSensitivity(c.qualities, c.depths, c.samples, c.logOdds);
        const double got = theoreticalHetSensitivity(c.qualities, c.depths, c.samples, c.logOdds);
        EXPECT_EQ(0, std::memcmp(&expected, &got, sizeof got)) << expected << " " << got;
    }
}

}  // namespace
