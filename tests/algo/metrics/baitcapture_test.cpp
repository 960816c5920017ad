// Baitcapture's parts worked by hand: bait set name, GC fraction, interval lookup with the near
// distance, mate overlap, library size and penalties, the coverage summary and GC dropout.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/baitcapture.h"
#include "readdata/reads/read.h"

namespace {

// Checks the capture metrics against small inputs whose answers can be worked out by hand. The
// free functions for names, GC, mate overlap and library size are called directly, while the
// interval lookup runs on a sorted bait list with a cursor carried from call to call. The summary
// tests build a Totals object, store per-base depths and counters in its HsMetric, call finalize
// and only then read the derived fields. Merging is tested on two metrics that share one target
// map, because depths are keyed by the address of the target.
TEST(BaitSetDesign, NameFromBaitPath) {
    // The expected names fit cutting at the last dot of the whole path and then taking what
    // follows the last slash. So "x/y.z.list" gives "y.z", and a dot in a directory name cuts too:
    // "/a.b/baits" becomes "/a" and then "a".
    const std::pair<const char*, const char*> cases[] = {
        {"/data/exome_v2.interval_list", "exome_v2"}, {"t.interval_list", "t"}, {"/a.b/baits", "a"},
        {"baits", "baits"},                           {"x/y.z.list", "y.z"},    {"", ""},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(name, baitSetName(path)) << path;
}

TEST(BaitSetDesign, GcFractionCountsCAndGOfEitherCase) {
    // An empty sequence has no fraction to compute, so the neutral 0.5 is expected instead of a
    // division by zero.
    EXPECT_EQ(0.5, gcFraction("", 0));
    EXPECT_EQ(0.125, gcFraction("AAAAAAAC", 8));
    EXPECT_EQ(1.0, gcFraction("cgCG", 4));
    EXPECT_EQ(0.25, gcFraction("NNgT", 4));  // N counts in the length only
    // S stands for C or G in the IUPAC codes, yet it is not counted; only the letters C and G are.
    EXPECT_EQ(0.0, gcFraction("ATatSKM", 7));
}

// Spans are half-open, so {0, 100} covers 100 bases. List them in ascending order, since the
// lookup cursor only moves forward.
std::vector<NamedInterval> intervals(const std::vector<std::pair<Locus, Locus>>& spans) {
    std::vector<NamedInterval> v;
    for (const auto& [s, e] : spans) v.push_back({"c1", s, e, 0, ""});
    return v;
}

// Reduces the found intervals to their start positions, which identify them because no two baits
// in the test share a start.
std::vector<Locus> starts(const std::vector<const NamedInterval*>& v) {
    std::vector<Locus> s;
    for (const auto* i : v) s.push_back(i->start);
    return s;
}

TEST(TargetMetricLookup, NearDistanceAndCursor) {
    // With a distance of -250 each bait is widened on both sides: {0, 100} reaches from -250 to
    // 350 and {1000, 1100} from 750 to 1350. The same out vector serves each call, so the checks
    // also show that earlier hits are dropped.
    const auto baits = intervals({{0, 100}, {1000, 1100}, {1500, 1600}});
    std::vector<const NamedInterval*> out;
    int32_t cursor = 0;
    // A read starting 249 after a bait's end is near it, 250 after is not.
    TargetMetric::findOverlaps(349, 449, baits, cursor, -250, out);
    EXPECT_EQ(std::vector<Locus>({0}), starts(out));
    TargetMetric::findOverlaps(350, 450, baits, cursor, -250, out);
    EXPECT_EQ(std::vector<Locus>(), starts(out));
    EXPECT_EQ(0, cursor);  // the padded end is not before the read's start
    // 250 before a bait's start: the read's end reaches the padded start only when past it.
    TargetMetric::findOverlaps(650, 750, baits, cursor, -250, out);
    EXPECT_EQ(std::vector<Locus>(), starts(out));
    TargetMetric::findOverlaps(651, 751, baits, cursor, -250, out);
    EXPECT_EQ(std::vector<Locus>({1000}), starts(out));
    EXPECT_EQ(1, cursor);
    // The read at 1300 lies before 1350, the padded end of the second bait, and its end 1400 lies
    // past 1250, the padded start of the third, so one read is near both.
    TargetMetric::findOverlaps(1300, 1400, baits, cursor, -250, out);
    EXPECT_EQ(std::vector<Locus>({1000, 1500}), starts(out));
    // Targets without padding; the cursor never moves back.
    int32_t tc = 0;
    TargetMetric::findOverlaps(1099, 1200, baits, tc, 0, out);
    EXPECT_EQ(std::vector<Locus>({1000}), starts(out));
    TargetMetric::findOverlaps(1100, 1200, baits, tc, 0, out);
    EXPECT_EQ(std::vector<Locus>(), starts(out));
    // All three baits end before 2000, so the cursor runs to the list's size. The read at 0 to 10
    // then finds nothing although it overlaps the first bait, which is why reads must come in
    // ascending order.
    TargetMetric::findOverlaps(2000, 2100, baits, tc, 0, out);
    EXPECT_EQ(3, tc);
    TargetMetric::findOverlaps(0, 10, baits, tc, 0, out);
    EXPECT_TRUE(out.empty());
}

// Packs a CIGAR element as BAM does, length above the low four bits and operation code in them:
// op(5, 'D') is 5 * 16 + 2 = 82. The letter must occur in BAM_CIGAR_STR, or strchr returns null
// and the subtraction means nothing.
uint32_t op(int len, char c) { return (uint32_t)len << 4 | (uint32_t)(std::strchr(BAM_CIGAR_STR, c) - BAM_CIGAR_STR); }

// Owns a BAM record and the BAMRead built on it. The unique_ptr member makes the struct
// non-copyable, so two objects can't free the same record.
struct TestRead {
    bam1_t* b = bam_init1();
    std::unique_ptr<BAMRead> read;
    TestRead(const std::vector<uint32_t>& cigar, int pos, int flag, int tid, int mtid, int mpos) {
        int len = 0;
        // The sequence length must agree with the CIGAR, so only operations that consume read
        // bases are added: 60M5D40M gives 100, and 60M5I35M also gives 100.
        for (uint32_t e : cigar)
            if (bam_cigar_type(bam_cigar_op(e)) & 1) len += (int)bam_cigar_oplen(e);
        std::string seq(len, 'A'), q(len, 30);
        bam_set_record(b, "r", 1, flag, tid, pos, pos + 1, 60, (int)cigar.size(), cigar.data(), mtid, mpos, 0, len,
                       seq.c_str(), q.c_str(), 0, nullptr);
        read = std::make_unique<BAMRead>(b, nullptr, false, 0);
    }
    // The destructor body runs before the members are destroyed, so the record is already gone
    // when the BAMRead is deleted.
    ~TestRead() { bam_destroy1(b); }
};

// Flag 0x41 is a paired first read, 0x81 a paired second read, and 0x49 a first read whose mate is
// unmapped. When both mates start at the same place only the second reports the overlap, so a
// pair's shared bases are counted once.
TEST(MateOverlap, LeftReadOfPairOnOneContig) {
    struct Case {
        const char* what;
        std::vector<uint32_t> cigar;
        int pos, flag, tid, mtid, mpos, expect;
    } cases[] = {
        {"mate 50 later", {op(100, 'M')}, 1000, 0x41, 0, 0, 1050, 50},
        {"mate before the read", {op(100, 'M')}, 1000, 0x41, 0, 0, 990, 0},
        {"same start, first of pair", {op(100, 'M')}, 1000, 0x41, 0, 0, 1000, 0},
        {"same start, second of pair", {op(100, 'M')}, 1000, 0x81, 0, 0, 1000, 100},
        {"mate unmapped", {op(100, 'M')}, 1000, 0x49, 0, 0, 1050, 0},
        {"not paired", {op(100, 'M')}, 1000, 0x0, 0, 0, 1050, 0},
        {"mate on another contig", {op(100, 'M')}, 1000, 0x41, 0, 1, 1050, 0},
        {"deletion after the mate start counts whole", {op(60, 'M'), op(5, 'D'), op(40, 'M')}, 1000, 0x41, 0, 0, 1050,
         10 + 5 + 40},
        {"insertion adds nothing", {op(60, 'M'), op(5, 'I'), op(35, 'M')}, 1000, 0x41, 0, 0, 1050, 10 + 35},
        {"mate past the read", {op(100, 'M')}, 1000, 0x41, 0, 0, 1200, 0},
    };
    for (const Case& c : cases) {
        TestRead r(c.cigar, c.pos, c.flag, c.tid, c.mtid, c.mpos);
        EXPECT_EQ(c.expect, countMateOverlap(r.read.get())) << c.what;
    }
}

TEST(HsLibrarySize, PicardEstimates) {
    // 4660 solves the equation below: 900 / 4660 is about 0.193 and exp(-1000 / 4660) about 0.807,
    // which add up to 1. Without duplicates, or with more unique pairs than pairs, there is no
    // estimate and the result is 0.
    EXPECT_EQ(4660, hsLibrarySize(1000, 900));
    EXPECT_EQ(1, hsLibrarySize(2, 1));
    EXPECT_EQ(0, hsLibrarySize(1000, 1000));
    EXPECT_EQ(0, hsLibrarySize(0, 0));
    EXPECT_EQ(0, hsLibrarySize(5, 7));
    // The estimate solves c / x - 1 + exp(-n / x) = 0.
    const int64_t x = hsLibrarySize(500000, 300000);
    // The unique count comes before the total here, the reverse of hsLibrarySize. The estimate is
    // a whole number, so the equation is met only within a tolerance.
    EXPECT_NEAR(0.0, libraryEquation((double)x, 300000, 500000), 1e-5);
}

// A totals object over one contig with the given targets and depths.
struct Totals {
    HsMetricSettings settings;
    BaitSetDesign design;
    TargetMap targets;
    std::unique_ptr<HsMetric> m;
    Totals(const std::vector<std::pair<Locus, Locus>>& spans, const std::vector<double>& gc, int cap = 200) {
        settings.coverageCap = cap;
        targets["c1"] = intervals(spans);
        for (const auto& [s, e] : spans) design.targetTerritory += e - s;
        design.baitTerritory = design.targetTerritory;
        design.genomeSize = 100000;
        design.gcByContig["c1"] = gc;
        // The metric works on the addresses of the members above, so a Totals must stay where it
        // was built. Being declared last, the metric is also destroyed before the data it points
        // to.
        m = std::make_unique<HsMetric>(&settings, &design, &targets, (int64_t)spans.size(), &targets);
    }
    // The key is the address of the interval inside the map's vector, so that vector must not grow
    // once depths are set. The target index is not checked.
    void depth(size_t target, const std::vector<int32_t>& d) { m->targetDepth[&targets["c1"][target]] = d; }
};

TEST(HsSummary, CoverageHistogramsAndFold80) {
    Totals t({{0, 10}, {100, 104}, {200, 210}}, {0.5, 0.5, 0.5});
    t.depth(0, {500, 500, 500, 500, 500, 40, 40, 40, 40, 0});
    t.depth(1, {0, 0, 0, 0});  // a vector of zeros is no coverage
    // A read count above zero is needed for a real summary; with none the depth histogram stays at
    // zero, as NoReadsAndPenaltiesWithoutSolution shows.
    t.m->totalReads = 1;
    t.m->finalize();
    const HsMetric& m = *t.m;
    // 2660 bases of depth over 24 bases of territory.
    EXPECT_DOUBLE_EQ(2660.0 / 24, m.meanTargetCoverage);
    EXPECT_DOUBLE_EQ(2.0 / 3, m.zeroCvgTargetsPct);
    ASSERT_EQ(201u, m.depthHistogram.size());
    EXPECT_EQ(15, m.depthHistogram[0]);  // 1 of target 0, and targets 1 and 2 whole
    // Depth 500 falls in the last bucket because of the cap of 200, while the mean above still
    // uses the full 500.
    EXPECT_EQ(5, m.depthHistogram[200]);
    EXPECT_EQ(4, m.depthHistogram[40]);
    EXPECT_DOUBLE_EQ(9.0 / 24, m.pctTargetBases[0]);
    EXPECT_DOUBLE_EQ(5.0 / 24, m.pctTargetBases[7]);
    // Fold-80 over the 10 covered positions: the 20% limit (2) is reached at depth 40.
    EXPECT_DOUBLE_EQ(m.meanTargetCoverage / 40, m.fold80BasePenalty);
}

TEST(HsSummary, Fold80NeedsFivePositions) {
    Totals t({{0, 4}}, {0.5});
    t.depth(0, {3, 4, 5, 6});
    t.m->totalReads = 1;
    t.m->finalize();
    // 20% of four positions is less than one whole position, so there is no depth to divide by and
    // the penalty stays 0.
    EXPECT_EQ(0.0, t.m->fold80BasePenalty);
    EXPECT_DOUBLE_EQ(4.5, t.m->meanTargetCoverage);
}

TEST(HsSummary, GcDropoutBinsRoundHalvesAway) {
    // Target 0 (GC 0.125 -> bin 13) has half the territory and no coverage: 50 to AT dropout.
    Totals t({{0, 8}, {100, 108}}, {0.125, 0.7});
    t.depth(1, std::vector<int32_t>(8, 3));
    t.m->totalReads = 1;
    t.m->finalize();
    EXPECT_DOUBLE_EQ(50.0, t.m->atDropout);
    // Target 1 has 50% of the territory but all of the coverage. Its difference of 50 - 100 is
    // negative and is not added, so the dropout is 0.
    EXPECT_DOUBLE_EQ(0.0, t.m->gcDropout);
    // Bin 50 counts for both.
    Totals u({{0, 8}, {100, 108}}, {0.5, 0.7});
    u.depth(1, std::vector<int32_t>(8, 3));
    u.m->totalReads = 1;
    u.m->finalize();
    EXPECT_DOUBLE_EQ(50.0, u.m->atDropout);
    EXPECT_DOUBLE_EQ(50.0, u.m->gcDropout);
}

TEST(HsSummary, NoReadsAndPenaltiesWithoutSolution) {
    Totals t({{0, 100}}, {0.5});
    t.m->finalize();
    std::vector<std::vector<std::string>> lines;
    std::vector<std::string> titles;
    t.m->getTitles(titles);
    t.m->getLines(lines);
    ASSERT_EQ(2u, lines.size());
    ASSERT_EQ(1u, lines[0].size());
    EXPECT_EQ('\t', titles[0].back());
    EXPECT_EQ('\t', lines[0][0].back());
    std::string expect = "c1\t100000\t100\t100\t1\t";
    for (int i = 5; i < 50; ++i) expect += "0\t";
    // Totals doesn't set the bait set name, so the first cell is replaced by "c1" before
    // comparing. The fifth cell is the ratio of the two territories, 100 / 100, and 45 zero cells
    // complete the 50 columns.
    EXPECT_EQ(expect, "c1" + lines[0][0].substr(lines[0][0].find('\t')));
    ASSERT_EQ(201u, lines[1].size());
    // The count at depth 0 is 0 although the target has 100 uncovered bases, because no reads were
    // seen.
    EXPECT_EQ("0\t0\t0", lines[1][0]);
    EXPECT_EQ("coverage\tcount\tbaseq_count", titles[1]);
    // Duplicated pairs near baits but no on-target base from a pair: every penalty is -1.
    Totals u({{0, 100}}, {0.5});
    u.m->totalReads = 10;
    u.m->pairsNearBait = 1000;
    u.m->uniquePairsNearBait = 900;
    u.m->finalize();
    EXPECT_EQ(4660, u.m->hsLibrarySizeValue);
    for (double p : u.m->hsPenalty) EXPECT_EQ(-1.0, p);
}

TEST(HsSummary, PenaltyOfAReachableGoal) {
    Totals t({{0, 100}}, {0.5});
    t.depth(0, std::vector<int32_t>(100, 20));
    t.m->totalReads = 2000;
    t.m->pairsNearBait = 1000;
    t.m->uniquePairsNearBait = 900;
    t.m->onTargetBases = 2000;
    t.m->onTargetPairedBases = 2000;
    t.m->pfUqBasesAligned = 4000;
    t.m->finalize();
    // Even coverage: fold-80 is 1; the goal of 10X is half the coverage there is.
    EXPECT_DOUBLE_EQ(1.0, t.m->fold80BasePenalty);
    // About 2.1 by hand: the goal needs half of the 900 unique pairs, and drawing 450 from a
    // library of 4660 takes about 473 pairs, a factor of 1.05. Only 2000 of 4000 aligned bases are
    // on target, a factor of 2.
    const double p = t.m->hsPenalty[0];
    EXPECT_GT(p, 2.0);
    EXPECT_LT(p, 2.2);
}

TEST(TargetMetricMerge, DepthsPassInt16AndLengthsMustAgree) {
    Totals a({{0, 3}}, {0.5});
    auto other = std::make_unique<HsMetric>(&a.settings, &a.design, &a.targets, 1, &a.targets);
    a.depth(0, {30000, 1, 0});
    // Both metrics use the address of the same interval as key; otherwise merge would see two
    // different targets and not add their depths.
    other->targetDepth[&a.targets["c1"][0]] = {30000, 2, 5};
    other->baseQualityHistogram[41] = 7;
    a.m->merge(*other);
    EXPECT_EQ(std::vector<int32_t>({60000, 3, 5}), a.m->targetDepth[&a.targets["c1"][0]]);
    EXPECT_EQ(7, a.m->baseQualityHistogram[41]);
    // One depth against the three already stored can't be added position by position, so merge
    // must throw.
    other->targetDepth[&a.targets["c1"][0]] = {1};
    EXPECT_THROW(a.m->merge(*other), std::runtime_error);
}

}  // namespace
