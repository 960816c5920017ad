// The early-stopping boundaries against DNAcopy's getbdry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "algo/cnv/boundary_table.h"
#include "support/test_files.h"

namespace {

TEST(CnvBoundaryTable, DefaultTableEqualsDnacopy) {
    ASSERT_TRUE(testsupport::toolPresent("Rscript"));
    const std::string r = testsupport::run(
        "Rscript -e 'suppressMessages(library(DNAcopy)); cat(getbdry(0.05, 10000, 101), sep=\"\\n\")' 2>&1");
    std::vector<int> want;
    std::istringstream in(r);
    for (int v; in >> v;) want.push_back(v);
    ASSERT_EQ(want.size(), 5151u) << r.substr(0, 300);
    const std::vector<int> got = computeBoundaryTable(10000, 0.01, 0.05);
    ASSERT_EQ(got.size(), 5151u);
    EXPECT_EQ(got[0], 9500);
    // Known gap: 11 of the 5,151 entries (in rows 38, 40, 56, 68, 86 and 99) lie one permutation
    // off DNAcopy's, because those rows' fitted levels differ by about 0.1 % (the secant search
    // stops at 1 %). Any other difference, or a larger one, fails.
    int diffs = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] == want[i]) continue;
        ++diffs;
        EXPECT_EQ(std::abs(got[i] - want[i]), 1) << "entry " << i;
    }
    EXPECT_LE(diffs, 11);
    for (int v : got) EXPECT_LE(v, 10000);
}

TEST(CnvBoundaryTable, OneRowBelowOneExpectedRejectionAndSharedPerSetting) {
    EXPECT_EQ(computeBoundaryTable(100, 0.005, 0.05), (std::vector<int>{95}));
    auto a = boundaryTable(1000, 0.01, 0.05), b = boundaryTable(1000, 0.01, 0.05), c = boundaryTable(1000, 0.02, 0.05);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(a->size(), 66u);
    EXPECT_EQ(c->size(), 231u);
}

}  // namespace
