// Depthsurvey's shared vocabulary without a run: partition parsing and names, group order and
// labels, the depth bins (and the settings they refuse), the merge of statistics records, and the
// table rules that turn a histogram into quartiles, means and percentages.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "algo/metrics/depthsurvey_stats.h"

namespace {

using namespace depthsurvey;

TEST(DepthsurveyPartition, ParsesWordsAndRefusesBadCombinations) {
    struct Case {
        const char* value;
        int result;
        int mask;  // added mask when result is 0
    };
    const Case cases[] = {
        {"sample", 0, 1},      {"readgroup", 0, 2},         {"sample,library", 0, 5},
        {"library,sample", 0, 5}, {"sample,sample", 0, 1},  {"library,platform,center", 0, 28},
        {"sample,", 0, 1},     {"", 0, 0},                  {"sample,readgroup", -2, -1},
        {"readgroup,center", -2, -1}, {"Sample", -1, -1},   {"sample,,library", -1, -1},
        {"sample, library", -1, -1},
    };
    for (const Case& c : cases) {
        std::set<int> parts;
        EXPECT_EQ(c.result, parsePartition(c.value, parts)) << c.value;
        if (c.result == 0) EXPECT_EQ(std::set<int>{c.mask}, parts) << c.value;
        else EXPECT_TRUE(parts.empty()) << c.value;
    }
}

TEST(DepthsurveyPartition, NamesJoinWordsInBitOrder) {
    EXPECT_EQ("sample", partitionName(1));
    EXPECT_EQ("sample_library", partitionName(5));
    EXPECT_EQ("library_platform_center", partitionName(28));
    EXPECT_EQ("readgroup", partitionName(2));
    EXPECT_EQ("", partitionName(0));
}

// Read groups: (SM, ID, LB, PL, CN).
AttributeTable table(const std::vector<ReadGroupTexts>& rgs) {
    AttributeTable t;
    t.build(rgs);
    return t;
}

TEST(DepthsurveyGroups, LabelsAndGroupsFollowTheRepresentative) {
    const AttributeTable t = table({{"NA1", "run7", "libA", nullptr, "BI"},
                                    {"NA1", "run8", nullptr, "ILLUMINA", "BI"},
                                    {"NA2", "run9", nullptr, "ILLUMINA", nullptr}});
    auto key = [&](int rg, int mask) { return GroupKey{&t.readGroupAttrs[(size_t)rg], mask}; };
    EXPECT_EQ("NA1", groupLabel(key(0, 1), t));
    EXPECT_EQ("NA1_rg_run7", groupLabel(key(0, 2), t));
    EXPECT_EQ("NA1_lb_libA", groupLabel(key(0, 4), t));
    EXPECT_EQ("NA1_lb_libA_cn_BI", groupLabel(key(0, 1 | 4 | 16), t));
    EXPECT_EQ("NA1_lb_null", groupLabel(key(1, 4), t));
    EXPECT_EQ("NA2_pl_ILLUMINA_cn_null", groupLabel(key(2, 8 | 16), t));

    const auto layouts = layoutPartitions({0, 1, 2, 4}, t);
    ASSERT_EQ(4u, layouts.size());
    // Mask 0: everything in one group.
    EXPECT_EQ(1u, layouts[0].groups.size());
    // Sample: two groups; the two NA1 read groups share one, represented by the first.
    ASSERT_EQ(2u, layouts[1].groups.size());
    EXPECT_EQ((std::vector<int>{0, 0, 1}), layouts[1].groupOfReadGroup);
    EXPECT_EQ(&t.readGroupAttrs[0], layouts[1].groups[0].attrs);
    EXPECT_EQ(3u, layouts[2].groups.size());
    // Library: the read groups without LB (-1) form one group, ordered first.
    ASSERT_EQ(2u, layouts[3].groups.size());
    EXPECT_EQ((std::vector<int>{1, 0, 0}), layouts[3].groupOfReadGroup);
    EXPECT_EQ("NA1_lb_null", groupLabel(layouts[3].groups[0], t));
}

std::vector<int32_t> edgesOf(int low, int high, int count, int log) {
    DepthBins b;
    b.low = low;
    b.high = high;
    b.binCount = count;
    b.logScale = log;
    const std::string err = b.build();
    EXPECT_EQ("", err);
    return b.edges;
}

TEST(DepthsurveyBins, EdgesOfBothScales) {
    EXPECT_EQ((std::vector<int32_t>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}), edgesOf(0, 100, 10, 0));
    EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), edgesOf(1, 10, 100, 0));
    EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 4, 10, 100}), edgesOf(1, 100, 4, 1));
    const auto defaults = edgesOf(1, 500, 499, 1);
    ASSERT_EQ(501u, defaults.size());
    for (int i = 0; i <= 500; ++i) EXPECT_EQ(i, defaults[(size_t)i]);
    // Log scale: a low of 0 counts as 1.
    EXPECT_EQ((std::vector<int32_t>{0, 1, 100}), edgesOf(0, 100, 1, 1));
}

TEST(DepthsurveyBins, BinOfEveryDepth) {
    DepthBins b;
    b.low = 1;
    b.high = 100;
    b.binCount = 4;
    ASSERT_EQ("", b.build());
    const std::pair<int, int> cases[] = {{-5, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {9, 3},
                                         {10, 4}, {99, 4}, {100, 5}, {1000000, 5}};
    for (auto [depth, bin] : cases) EXPECT_EQ(bin, b.binOf(depth)) << depth;
}

TEST(DepthsurveyBins, ManyEdgesAreIndexedPastSixteenBits) {
    // 70,001 unit bins: a 16-bit lookup would wrap past 32,767.
    DepthBins b;
    b.low = 0;
    b.high = 70000;
    b.binCount = 70000;
    b.logScale = 0;
    ASSERT_EQ("", b.build());
    ASSERT_EQ(70001u, b.size());
    for (int d : {0, 32767, 32768, 40000, 65535, 65536, 69999, 70000, 90000})
        EXPECT_EQ(std::min(d, 70000), b.binOf(d)) << d;
    // Past the lookup's reach the edges are searched.
    DepthBins w;
    w.low = 0;
    w.high = 3000000;
    w.binCount = 3;
    w.logScale = 0;
    ASSERT_EQ("", w.build());
    EXPECT_EQ(2, w.binOf(2999999));
    EXPECT_EQ(1, w.binOf(1999999));
    EXPECT_EQ(2, w.binOf(2000000));
}

TEST(DepthsurveyBins, RefusesSettingsWithoutAscendingBins) {
    struct Case {
        int low, high, count, log;
    };
    const Case bad[] = {{-1, 100, 10, 0}, {10, 10, 5, 0}, {20, 10, 5, 1}, {1, 100, 0, 0},
                        {1, 100, -3, 1},  {0, 1, 1, 1},   {1, 20, 50, 1}};
    for (const Case& c : bad) {
        DepthBins b;
        b.low = c.low;
        b.high = c.high;
        b.binCount = c.count;
        b.logScale = c.log;
        EXPECT_NE("", b.build()) << c.low << " " << c.high << " " << c.count << " " << c.log;
        EXPECT_TRUE(b.edges.empty());
    }
}

GroupStats statsOf(const DepthBins& b, const std::vector<int>& depths) {
    GroupStats g;
    g.bins = &b;
    g.histogram.assign(b.size(), 0);
    for (int d : depths) {
        ++g.histogram[(size_t)b.binOf(d)];
        ++g.count;
        g.total += d;
    }
    return g;
}

DepthBins defaultBins() {
    DepthBins b;
    EXPECT_EQ("", b.build());
    return b;
}

TEST(DepthsurveyTableRules, GranularQuartilesAreUpperBinEdges) {
    const DepthBins b = defaultBins();
    // 1,000 loci at depth 30: every quartile is 31, the upper edge of bin 30.
    const GroupStats thirty = statsOf(b, std::vector<int>(1000, 30));
    EXPECT_EQ("31", granularQuartile(thirty, 0.25));
    EXPECT_EQ("31", granularQuartile(thirty, 0.5));
    // Depths 1..8: Q1 reaches 2 loci at depth 2 (edge 3), median 4 loci at 4 (5), Q3 6 at 6 (7).
    const GroupStats spread = statsOf(b, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ("3", granularQuartile(spread, 0.25));
    EXPECT_EQ("5", granularQuartile(spread, 0.5));
    EXPECT_EQ("7", granularQuartile(spread, 0.75));
    // All zero: the upper edge of bin 0.
    EXPECT_EQ("1", granularQuartile(statsOf(b, {0, 0, 0}), 0.5));
    // The quantile in the last bin: ">high".
    EXPECT_EQ(">500", granularQuartile(statsOf(b, {600, 700}), 0.5));
    // A group that never saw a locus.
    EXPECT_EQ("1", granularQuartile(GroupStats{}, 0.75));
}

TEST(DepthsurveyTableRules, PercentagesMeansAndMedians) {
    const DepthBins b = defaultBins();
    const GroupStats g = statsOf(b, {0, 10, 15, 20});
    EXPECT_DOUBLE_EQ(50.0 + 1e-12, percentAtLeast(g, 15));
    EXPECT_DOUBLE_EQ(100.0 + 1e-12, percentAtLeast(g, -3));
    EXPECT_DOUBLE_EQ(1e-12, percentAtLeast(g, 1000) - 0.0);  // the last bin is empty
    EXPECT_DOUBLE_EQ(1e-12, percentAtLeast(GroupStats{}, 15));
    // Wide bins: the whole bin of the threshold counts.
    DepthBins wide;
    wide.low = 0;
    wide.high = 100;
    wide.binCount = 10;
    wide.logScale = 0;
    ASSERT_EQ("", wide.build());
    EXPECT_DOUBLE_EQ(75.0 + 1e-12, percentAtLeast(statsOf(wide, {0, 10, 15, 20}), 15));
    EXPECT_EQ(0.0, meanOf(0, 10));
    EXPECT_DOUBLE_EQ(2.5 + 1e-12, meanOf(25, 10));
    // Interval median: the lower edge of the bin holding half the loci.
    EXPECT_EQ(10, intervalMedian(statsOf(b, {0, 10, 15, 20})));
    EXPECT_EQ(10, intervalMedian(statsOf(wide, {0, 12, 15, 20})));
    EXPECT_EQ(0, intervalMedian(statsOf(b, {})));
    EXPECT_EQ((std::vector<int64_t>{6, 5, 3, 0}), cumulative({1, 2, 3, 0}));
}

TEST(DepthsurveyMerge, CopiesIntoEmptyAndAddsTheRest) {
    const DepthBins b = defaultBins();
    const AttributeTable t = table({{"A", "r1", nullptr, nullptr, nullptr}, {"B", "r2", nullptr, nullptr, nullptr}});
    const GroupKey ka{&t.readGroupAttrs[0], 1}, kb{&t.readGroupAttrs[1], 1};
    CoverageStats x, y, sum;
    x.loci = 2;
    x.total = 7;
    x.groups[1].emplace(ka, statsOf(b, {3, 4}));
    x.ranks[1] = {RankCounts{std::vector<int64_t>(b.size(), 1), 2, &b}};
    y.loci = 1;
    y.total = 5;
    y.groups[1].emplace(ka, statsOf(b, {5}));
    y.groups[1].emplace(kb, statsOf(b, {0}));
    y.ranks[1] = {RankCounts{std::vector<int64_t>(b.size(), 2), 1, &b}, RankCounts{std::vector<int64_t>(b.size(), 3), 1, &b}};
    // A group created empty beforehand takes the other's histogram whole.
    sum.groups[1].try_emplace(kb);
    sum.merge(x);
    sum.merge(y);
    EXPECT_EQ(3, sum.loci);
    EXPECT_EQ(12, sum.total);
    ASSERT_EQ(2u, sum.groups[1].size());
    const GroupStats& a = sum.groups[1].at(ka);
    EXPECT_EQ(3, a.count);
    EXPECT_EQ(12, a.total);
    EXPECT_EQ(1, a.histogram[3]);
    EXPECT_EQ(1, a.histogram[5]);
    const GroupStats& bb = sum.groups[1].at(kb);
    EXPECT_EQ(1, bb.count);
    EXPECT_EQ(&b, bb.bins);
    EXPECT_EQ(1, bb.histogram[0]);
    ASSERT_EQ(2u, sum.ranks[1].size());
    EXPECT_EQ(3, sum.ranks[1][0].counts[7]);
    EXPECT_EQ(3, sum.ranks[1][0].total);
    EXPECT_EQ(3, sum.ranks[1][1].counts[0]);
}

}  // namespace
