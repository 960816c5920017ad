/*
 * Checks the steps that prepare rows for training a forest and settle its cutoff: dividing rows,
 * thinning a lopsided class, scoring cutoffs, drawing seeds and shuffling. The tests call these
 * functions directly on small inputs and compare the results with fixed tables or with the same
 * arithmetic repeated here. Their one shared helper returns ascending row numbers, so a lost,
 * doubled or moved row shows up in a plain comparison.
 */
#include "algo/models/forest/treefit_algo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numeric>
#include <set>
#include <string>
#include <vector>

namespace {

std::vector<int> iota(int n) {
    std::vector<int> v((size_t)n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

TEST(TreefitTraining, SplitByTrainingPercentage) {
    struct Case {
        float tp;
        int g;
        size_t train, validate, test;
    };
    const Case cases[] = {
        {0.5f, 11, 6, 2, 3}, {1.0f, 11, 9, 2, 0}, {2.0f, 11, 11, 11, 0}, {1.0f, 1, 1, 0, 0}, {0.1f, 20, 2, 9, 9},
    };
    for (const Case& c : cases) {
        const std::vector<int> rows = iota(c.g);
        const RowSplit s = splitRows(rows, c.tp);
        EXPECT_EQ(s.train.size(), c.train) << c.tp << " of " << c.g;
        EXPECT_EQ(s.validate.size(), c.validate) << c.tp << " of " << c.g;
        EXPECT_EQ(s.test.size(), c.test) << c.tp << " of " << c.g;
        // Above 1 the lists overlap: 2.0 of 11 rows puts all 11 into both train and validate, so
        // joining them could not give the rows back.
        if (c.tp <= 1.0f) {
            // A division: every row in exactly one list, in the shuffled order.
            std::vector<int> all = s.train;
            all.insert(all.end(), s.validate.begin(), s.validate.end());
            all.insert(all.end(), s.test.begin(), s.test.end());
            EXPECT_EQ(all, rows);
        }
    }
}

TEST(TreefitTraining, RebalancesOnlyLopsidedSets) {
    struct Case {
        int positives, negatives;
        bool rebalanced;
        size_t keptPositives, keptNegatives;
    };
    // 8 of 10 is 0.8 in single precision, which lies above 0.8; 2 of 10 lies above 0.2.
    const Case cases[] = {
        {8, 2, true, 4, 2}, {2, 8, false, 2, 8}, {10, 100, true, 10, 20}, {50, 50, false, 50, 50}, {1, 40, true, 1, 2},
    };
    // Once a set counts as lopsided, the larger class shrinks to twice the smaller: 10 against 100
    // keeps 20 negatives, 1 against 40 keeps 2. A set of 2 against 8 does not count and keeps all
    // 8.
    for (const Case& c : cases) {
        std::vector<int> labels;
        for (int i = 0; i < c.positives; ++i) labels.push_back(1);
        for (int i = 0; i < c.negatives; ++i) labels.push_back(0);
        std::vector<int> train = iota((int)labels.size());
        const float p = (float)((double)c.positives / (double)labels.size());
        EXPECT_EQ(rebalance(train, labels, p), c.rebalanced) << c.positives << "/" << c.negatives;
        size_t pos = 0, neg = 0;
        for (int r : train) ++(labels[(size_t)r] ? pos : neg);
        EXPECT_EQ(pos, c.keptPositives);
        EXPECT_EQ(neg, c.keptNegatives);
        EXPECT_EQ(std::set<int>(train.begin(), train.end()).size(), train.size()) << "a row taken twice";
        if (c.rebalanced) {
            // The cut class first, then all of the smaller one in its order.
            const bool positivesSmaller = c.positives < c.negatives;
            const size_t cut = positivesSmaller ? c.keptNegatives : c.keptPositives;
            // With 8 against 2 the first 4 entries must be positives. With 10 against 100 the !=
            // flips the test, so the first 20 must be negatives.
            for (size_t i = 0; i < train.size(); ++i)
                EXPECT_EQ(labels[(size_t)train[i]] == 1, (i < cut) != positivesSmaller) << i;
        }
    }
}

TEST(TreefitTraining, CutoffCandidatesAndChoice) {
    const std::vector<float> c = cutoffCandidates();
    ASSERT_EQ(c.size(), 49u);
    EXPECT_FLOAT_EQ(c.front(), 0.02f);
    EXPECT_GT(c[24], 0.5f);  // half the trees is no pass at the 25th candidate
    EXPECT_LT(c.back(), 0.98f);
    EXPECT_GT(c.back(), 0.979f);
    for (size_t i = 1; i < c.size(); ++i) EXPECT_GT(c[i], c[i - 1]);

    std::vector<float> perf(49, 0.1f);
    perf[10] = 0.7f, perf[30] = 0.7f;
    EXPECT_EQ(chooseCutoff(c, perf), c[10]) << "a tie keeps the lower cutoff";
    // No score is above zero here, so the result is 0, which is not one of the candidates.
    perf.assign(49, 0.0f);
    perf[3] = -0.2f;
    EXPECT_EQ(chooseCutoff(c, perf), 0.0f);
    perf.assign(49, NAN);
    EXPECT_EQ(chooseCutoff(c, perf), 0.0f);
}

TEST(TreefitTraining, TreeSeedsFollowOpenCvsGenerator) {
    // state' = (state mod 2^32) * 4164903690 + (state div 2^32); the value is the low half.
    const std::vector<uint32_t> one = drawTreeSeeds(1, 3);
    uint64_t state = 1;
    for (uint32_t v : one) {
        // A product of two 32-bit numbers plus a 32-bit carry still fits in 64 bits. From state 1
        // the first value is 4164903690 with carry 0.
        state = (state & 0xffffffffu) * 4164903690ull + (state >> 32);
        EXPECT_EQ(v, (uint32_t)state);
    }
    // 0 seeds the generator's default state, 2^32 - 1; a negative seed is sign-extended.
    EXPECT_EQ(drawTreeSeeds(0, 1)[0], (uint32_t)(0xffffffffull * 4164903690ull));
    // The low halves differ by the carry alone: 130063606 for seed 0 and one less for -1.
    EXPECT_NE(drawTreeSeeds(-1, 1)[0], drawTreeSeeds(0, 1)[0]);
    EXPECT_EQ(drawTreeSeeds(2046, 20).size(), 20u);
}

TEST(TreefitTraining, ShuffleIsTheCLibrarysOrder) {
    std::srand(1024);
    std::vector<int> a = iota(50);
    shuffleWithRand(a);
    std::srand(1024);
    std::vector<int> b = iota(50);
    // Position i swaps with one of 0 to i, so both sides must call rand() in the same order after
    // the same seed.
    for (size_t i = 1; i < b.size(); ++i) std::swap(b[i], b[(size_t)std::rand() % (i + 1)]);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, iota(50));
}

}  // namespace
