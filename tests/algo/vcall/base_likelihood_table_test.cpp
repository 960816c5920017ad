// BaseLikelihoodTable against a direct computation of the two-layer model written the plain way:
// log10 terms summed with pow, per genotype counted from its allele-count vector.
#include "algo/vcall/base_likelihood_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "algo/allele_count.h"
#include "base/base_code.h"

namespace {

double mutation(int P, int j, int k) {
    if (P == 2) return j == k ? std::log10(0.9999) : std::log10(0.0001 / 3);
    return j == k ? 0.0 : -INFINITY;
}

double sequencing(int q, int i, int k) {
    return i == k ? std::log10(1 - std::pow(10.0, -q / 10.0)) : -q / 10.0 - std::log10(3.0);
}

// Row of observed bases obs[] with qualities qs[] (one base, or the two mates of a pair).
std::vector<double> direct(int P, const std::vector<int>& obs, const std::vector<int>& qs) {
    double L[4];
    for (int j = 0; j < 4; ++j) {
        L[j] = 0;
        for (int k = 0; k < 4; ++k) {
            double e = mutation(P, j, k);
            for (size_t t = 0; t < obs.size(); ++t)
                if (qs[t] > 0 || obs.size() == 1) e += sequencing(qs[t], obs[t], k);
            L[j] += std::pow(10.0, e);
        }
    }
    std::vector<double> row;
    for (GenotypeIndex gi(3, P); gi.valid(); ++gi) {
        double s = 0;
        for (int j = 0; j < 4; ++j) s += gi.counts[j] * L[j];
        row.push_back(std::log10(s) - std::log10((double)P));
    }
    return row;
}

void expectRow(const double* got, const std::vector<double>& want, int stride) {
    for (size_t g = 0; g < want.size(); ++g) EXPECT_NEAR(got[g], want[g], 1e-12) << "genotype " << g;
    for (size_t g = want.size(); g < (size_t)stride; ++g) EXPECT_EQ(got[g], 0.0) << "padding " << g;
}

TEST(BaseLikelihoodTable, StridesAndSizes) {
    struct Case {
        int ploidy;
        uint64_t genotypes, stride;
    };
    for (const Case& c : {Case{0, 1, 2}, Case{1, 4, 4}, Case{2, 10, 10}, Case{3, 20, 20}, Case{4, 35, 36},
                          Case{64, 47905, 47906}, Case{1289, 358613980ull, 358613980ull}}) {
        EXPECT_EQ(BaseLikelihoodTable::genotypeCount(c.ploidy), c.genotypes) << c.ploidy;
        EXPECT_EQ(BaseLikelihoodTable::strideFor(c.ploidy), c.stride) << c.ploidy;
    }
    // Sizes that overflowed 32 bits: the table of ploidy 115 and beyond.
    EXPECT_GT(BaseLikelihoodTable::tableBytes(115), (uint64_t)INT32_MAX);
    EXPECT_EQ(BaseLikelihoodTable::tableBytes(2), (10 * 1024 + 10 * 1048576ull) * 8 + 1049600ull * 8);
}

TEST(BaseLikelihoodTable, DiploidGenotypeIndex) {
    // AA, AC, CC, AG, CG, GG, AT, CT, GT, TT.
    const int want[4][4] = {{0, 1, 3, 6}, {1, 2, 4, 7}, {3, 4, 5, 8}, {6, 7, 8, 9}};
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) EXPECT_EQ(BaseLikelihoodTable::diploidIndex(x, y), want[x][y]);
}

class TableByPloidy : public ::testing::TestWithParam<int> {};

TEST_P(TableByPloidy, SingleRowsMatchDirectComputation) {
    const int P = GetParam();
    BaseLikelihoodTable t;
    t.init(P, 17);
    EXPECT_EQ(t.ploidy, P);
    EXPECT_EQ(t.stride, (int)BaseLikelihoodTable::strideFor(P));
    for (int q : {1, 10, 20, 30, 40, 93, 255})
        for (int b = 0; b < 4; ++b) expectRow(t.single(q, b), direct(P, {b}, {q}), t.stride);
    // Quality 30 at ploidy 2: a C read favours CC over AA by 3.435 units (read error or mutation),
    // and AC sits log10 2
    // below CC.
    if (P == 2) {
        const double* r = t.single(30, 1);
        EXPECT_NEAR(r[2] - r[0], 3.435, 0.005);
        EXPECT_NEAR(r[2] - r[1], std::log10(2.0), 0.001);
    }
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t.buffer.get()) % 16, 0u);
    if (P != 2) {
        EXPECT_EQ(t.pair(30, 0, 30, 0), nullptr);
        EXPECT_EQ(t.pair(255, 3, 255, 3), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Ploidies, TableByPloidy, ::testing::Values(1, 2, 3, 4));

TEST(BaseLikelihoodTable, PairRowsShareTheCopyAndDropQualityZero) {
    BaseLikelihoodTable t;
    t.init(2, 17);
    struct Case {
        int q1, b1, q2, b2;
    };
    for (const Case& c : {Case{30, 1, 30, 1}, Case{30, 0, 20, 3}, Case{40, 2, 1, 2}, Case{255, 3, 255, 0},
                          Case{0, 1, 30, 1}, Case{30, 1, 0, 2}}) {
        std::vector<int> obs, qs;
        for (auto [q, b] : {std::pair{c.q1, c.b1}, std::pair{c.q2, c.b2}}) {
            if (q == 0) continue;
            obs.push_back(b);
            qs.push_back(q);
        }
        expectRow(t.pair(c.q1, c.b1, c.q2, c.b2), obs.empty() ? std::vector<double>(10, 0.0) : direct(2, obs, qs), 10);
    }
    // A pair with one quality-0 base is the other base's single row.
    for (int g = 0; g < 10; ++g) EXPECT_NEAR(t.pair(0, 2, 30, 1)[g], t.single(30, 1)[g], 1e-12);
    // Two agreeing mates are one copy read twice: less evidence than two independent reads.
    const double* pair = t.pair(30, 1, 30, 1);
    const double* one = t.single(30, 1);
    EXPECT_LT(pair[2] - pair[0], 2 * (one[2] - one[0]));
    EXPECT_GT(pair[2] - pair[0], one[2] - one[0]);
    // The last pair row lies inside the buffer and every pair row is set.
    EXPECT_NE(t.pair(255, 3, 255, 3), nullptr);
    size_t unset = 0;
    for (size_t i = 0; i < BaseLikelihoodTable::kRowCount; ++i) unset += t.rows[i] == nullptr;
    EXPECT_EQ(unset, 0u);
}

TEST(BaseLikelihoodTable, BaseCodes) {
    for (int c = 0; c < 256; ++c) {
        const int want = c == 'A' ? 0 : c == 'C' ? 1 : c == 'G' ? 2 : c == 'T' ? 3 : 4;
        EXPECT_EQ(kUpperBaseCode[c], want) << c;
    }
    EXPECT_STREQ(kPileBaseText, "ACGT");
}

}  // namespace
