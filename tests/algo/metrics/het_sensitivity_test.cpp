// The sampling model behind HET_SNP_SENSITIVITY: its fixed points and its determinism. The values
// on real data are checked against Picard in metrics_picard_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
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

}  // namespace
