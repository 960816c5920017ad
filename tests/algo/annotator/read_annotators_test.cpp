// Strand bias and rank sums: Fisher's exact test and the rank-sum z-score against an exact
// enumeration in Python (read_annotator_oracle.py) on random tables and groups, the Parts' worked
// examples, and the header exchanges of gVCF mode.
#include "algo/annotator/read_annotators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/math_tables.h"
#include "readdata/vcf/vcf_header.h"
#include "support/test_files.h"

namespace {

// Passes args to the Python script through a shell and reads one number per output line, in the
// order the cases were given. If the pipe cannot be opened the result is empty, so callers must
// compare its size with their case count before indexing it.
std::vector<double> oracle(const std::string& args) {
    const std::string cmd = testsupport::python3() + " " + std::string(MORVATEL_TEST_DATA) +
                            "/../algo/annotator/read_annotator_oracle.py " + args;
    std::vector<double> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    // An output line must fit in 127 characters; fgets would hand back a longer one in pieces, and
    // each piece would be parsed as a value of its own.
    char line[128];
    while (std::fgets(line, sizeof line, p)) out.push_back(std::strtod(line, nullptr));
    pclose(p);
    return out;
}

TEST(ReadAnnotators, FisherExactTestAgainstEnumeration) {
    growLog10Tables(1000);
    // The fixed seed repeats the same tables on every run, so a failing index can be reproduced.
    std::mt19937 rng(17);
    std::vector<std::vector<int>> tables = {{0, 0, 0, 0}, {10, 0, 0, 10}, {3, 1, 1, 3}, {0, 5, 0, 7}, {40, 2, 33, 9}};
    for (int i = 0; i < 60; ++i) {
        // The first 30 random tables have cells of 0 to 11, the other 30 cells of 0 to 119. The
        // largest possible total is 476, well below the 1000 passed to growLog10Tables.
        const int scale = i < 30 ? 12 : 120;
        tables.push_back({(int)(rng() % scale), (int)(rng() % scale), (int)(rng() % scale), (int)(rng() % scale)});
    }
    std::string args = "fisher";
    for (auto& t : tables)
        for (int v : t) args.append(1, ' ').append(std::to_string(v));
    const std::vector<double> want = oracle(args);
    ASSERT_EQ(want.size(), tables.size()) << "python3 oracle did not run";
    for (size_t i = 0; i < tables.size(); ++i) {
        // A copy is passed because fisherExactTest may write to its argument, as the scaling case
        // below shows.
        int t[4] = {tables[i][0], tables[i][1], tables[i][2], tables[i][3]};
        const double got = fisherExactTest(nullptr, t, false);
        // The relative term governs ordinary p-values; the absolute 1e-9 keeps the tolerance from
        // vanishing when the expected value is tiny.
        EXPECT_NEAR(got, want[i], 1e-9 + 1e-6 * want[i]) << tables[i][0] << "," << tables[i][1] << "," << tables[i][2]
                                                       << "," << tables[i][3];
    }
    // The Part's example: the table and its mirror, FS 49.656.
    int t[4] = {10, 0, 0, 10};
    // With all margins 10 there are C(20,10) = 184756 arrangements, and the table and its mirror
    // account for one each: 2 / 184756 = 1.0825e-5.
    const double p = fisherExactTest(nullptr, t, false);
    EXPECT_NEAR(p, 1.0825e-5, 1e-8);
    char fs[32];
    std::snprintf(fs, sizeof fs, "%.3f", -10 * std::log10(p));
    EXPECT_STREQ(fs, "49.656");
    // Above 2 x limit the cells are scaled down first: 300,300,100,100 is tested as 75,75,25,25.
    const int limit = 200;
    // The cells sum to 800, above 2 x 200, and a quarter of each brings the total to the limit of
    // 200.
    int big[4] = {300, 300, 100, 100}, small[4] = {75, 75, 25, 25};
    EXPECT_DOUBLE_EQ(fisherExactTest(&limit, big, false), fisherExactTest(nullptr, small, false));
    // The scaled counts are written back into the caller's array, so a caller that still needs the
    // originals must keep a copy.
    EXPECT_EQ(big[0], 75);
    int zero[4] = {0, 0, 0, 0};
    EXPECT_EQ(fisherExactTest(&limit, zero, false), 1.0);
}

TEST(ReadAnnotators, OneSidedTakesTheTailAwayFromTheMoreProbableTables) {
    growLog10Tables(100);
    // (8, 2, 2, 8): the observed table lies in the upper tail; one-sided p is that tail alone.
    int t[4] = {8, 2, 2, 8};
    // The tail holds the tables with 8, 9 or 10 in the first cell: (2025 + 100 + 1) / 184756 =
    // 0.0115, and both tails together give 0.0230.
    const double one = fisherExactTest(nullptr, t, true);
    int u[4] = {8, 2, 2, 8};
    const double two = fisherExactTest(nullptr, u, false);
    EXPECT_LT(one, two);
    EXPECT_NEAR(two, 2 * one, 1e-12) << "a symmetric table's two tails are equal";
}

TEST(ReadAnnotators, SymmetricOddsRatio) {
    int z[4] = {0, 0, 0, 0};
    // With every cell raised to 1, R is 1, so R + 1/R is 2 and both ratios are 1, which leaves log
    // 2.
    EXPECT_NEAR(symmetricOddsRatio(z), std::log(2.0), 1e-12);
    EXPECT_EQ(z[0], 1) << "each cell gets 1";
    int t[4] = {20, 5, 3, 12};
    const double a = 21, b = 6, c = 4, d = 13;
    const double R = a * d / (b * c);
    // R = 273 / 24 = 11.375, and the ratios 6/21 and 4/13 have the smaller count on top; the
    // result is about 2.365.
    EXPECT_NEAR(symmetricOddsRatio(t), std::log((R + 1 / R) * (b / a) / (c / d)), 1e-12);
}

TEST(ReadAnnotators, RankSumAgainstEnumerationAndNormalFormula) {
    growLog10Tables(100);
    const int direction = -1;
    // The Part's example: three ALT reads at 30 and three REF reads at 20 give 1.960.
    char z[32];
    // Three of six values can be chosen in 20 ways, and 1.960 is the normal quantile for an upper
    // tail of 0.025, half of 1/20. ALT values above the REF values give a positive score with this
    // direction.
    std::snprintf(z, sizeof z, "%.3f", rankSum(&direction, {30, 30, 30}, {20, 20, 20}));
    EXPECT_STREQ(z, "1.960");
    EXPECT_TRUE(std::isnan(rankSum(&direction, {}, {1, 2})));
    std::mt19937 rng(5);
    std::vector<std::pair<std::vector<int>, std::vector<int>>> cases;
    for (int i = 0; i < 40; ++i) {
        // The leading 1 keeps both groups non-empty, since an empty one yields NaN, which
        // EXPECT_NEAR cannot match. The first 25 cases have 1 to 9 values per group, the rest up
        // to 30.
        const int m = 1 + (int)(rng() % (i < 25 ? 9 : 30)), n = 1 + (int)(rng() % (i < 25 ? 9 : 30));
        std::vector<int> a, r;
        // Only 12 distinct values are drawn, so ties within and between the groups are common.
        for (int k = 0; k < m; ++k) a.push_back((int)(rng() % 12));
        for (int k = 0; k < n; ++k) r.push_back((int)(rng() % 12));
        cases.push_back({a, r});
    }
    cases.push_back({std::vector<int>(12, 7), std::vector<int>(15, 7)});  // all tied: 0
    std::string args = "ranksum";
    for (auto& [a, r] : cases) {
        std::ostringstream s;
        for (size_t k = 0; k < a.size(); ++k) s << (k ? "," : "") << a[k];
        s << ";";
        for (size_t k = 0; k < r.size(); ++k) s << (k ? "," : "") << r[k];
        // The quotes are needed because the shell would otherwise take the semicolon between the
        // two groups as the end of the command.
        args.append(" '").append(s.str()).append(1, '\'');
    }
    const std::vector<double> want = oracle(args);
    ASSERT_EQ(want.size(), cases.size()) << "python3 oracle did not run";
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_NEAR(rankSum(&direction, cases[i].first, cases[i].second), want[i], 1e-6)
            << cases[i].first.size() << " ALT against " << cases[i].second.size() << " REF values";
}

// gVCF mode trades the final forms for the raw, combinable ones, and back.
TEST(ReadAnnotators, HeaderExchanges) {
    // The wanted names are listed in sorted order, as the comparison follows the iteration order
    // of the annotator's sets.
    struct Row {
        bool gvcf;
        std::vector<std::string> info, format;
        std::vector<std::string> wantInfo, wantFormat;
    } rows[] = {
        {true, {"FS", "AS_SOR"}, {}, {"AS_SB_TABLE"}, {"SB"}},
        {false, {"AS_SB_TABLE"}, {"SB"}, {"AS_FS", "AS_SOR", "FS", "SOR"}, {}},
    };
    for (const Row& r : rows) {
        StrandBiasAnnotator a(nullptr, r.gvcf);
        static const AnnotationHeaderRecord empty[] = {{0, nullptr, nullptr, nullptr, nullptr}};
        a.table = empty;
        a.info.insert(r.info.begin(), r.info.end());
        a.format.insert(r.format.begin(), r.format.end());
        VCFHeader h;
        // The call rewrites the info and format sets themselves, so they must be filled
        // beforehand, and the checks read them rather than the header.
        a.addHeaderLines(&h);
        EXPECT_EQ(std::vector<std::string>(a.info.begin(), a.info.end()), r.wantInfo);
        EXPECT_EQ(std::vector<std::string>(a.format.begin(), a.format.end()), r.wantFormat);
    }
    RankSumAnnotator g(nullptr, true), v(nullptr, false);
    static const AnnotationHeaderRecord empty[] = {{0, nullptr, nullptr, nullptr, nullptr}};
    g.table = v.table = empty;
    g.info = {"AS_MQRankSum", "MQRankSum"};
    v.info = {"AS_RAW_MQRankSum"};
    VCFHeader h;
    g.addHeaderLines(&h);
    v.addHeaderLines(&h);
    // Only the AS_ name is exchanged for its raw form; MQRankSum stays even in gVCF mode.
    EXPECT_EQ(g.info, (std::set<std::string>{"AS_RAW_MQRankSum", "MQRankSum"}));
    EXPECT_EQ(v.info, (std::set<std::string>{"AS_MQRankSum"}));
}

}  // namespace
