// Tiltcurve's parts worked by hand: GC bins of windows (whole count and sliding), the level list,
// one level's derived values and the table rows.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstring>
#include <random>
#include <set>
#include <typeinfo>
#include <string>
#include <vector>

#include "algo/metrics/tiltcurve.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"

namespace {

// Recounts the whole window, as the yardstick for the sliding code. An N stays in the divisor, so
// 50 G and 4 N in 100 bases give 50, while a fifth N turns the result into -1. Only upper-case
// letters count, and w must not be empty, since its size is the divisor.
int wholeWindowGc(const std::string& w) {
    int gc = 0, n = 0;
    for (char c : w) {
        gc += c == 'C' || c == 'G';
        n += c == 'N';
    }
    return n > 4 ? -1 : std::min(100, gc * 100 / (int)w.size());
}

TEST(TiltcurveWindowGc, BinsByCountOfGcAndN) {
    // G and N counts of a 100-base window, which the loop fills up with A. The pair {50, 4} and
    // {50, 5} pins the N limit from both sides.
    struct Case {
        int gc, n, expect;
    } cases[] = {{33, 0, 33}, {100, 0, 100}, {0, 0, 0}, {50, 4, 50}, {50, 5, -1}, {0, 100, -1}, {99, 1, 99}};
    for (const Case& c : cases) {
        std::string w = std::string((size_t)c.gc, 'G') + std::string((size_t)c.n, 'N');
        w += std::string(100 - w.size(), 'A');
        // A fresh state for each case: the state carries over what was counted for the window
        // before, and these windows share nothing.
        TiltcurveWindowState st;
        EXPECT_EQ(c.expect, tiltcurveWindowGc(w, 0, 0, 100, st)) << c.gc << " " << c.n;
        EXPECT_EQ(c.expect, wholeWindowGc(w));
    }
}

// Sliding one base at a time gives the bin of counting each window anew, at any reference offset.
TEST(TiltcurveWindowGc, SlidingEqualsCountingEachWindow) {
    // A fixed seed gives the same reference in every run, so a failing position can be found
    // again.
    std::mt19937 rng(5);
    std::string ref;
    // The first 100 of each 500 bases draw from all seven letters, about one N in seven, which
    // puts windows there well over the N limit. The other 400 draw from the first four letters,
    // ACGT. The sliding count therefore has to enter and leave the -1 state many times.
    for (int i = 0; i < 3000; ++i) ref += "ACGTNCG"[rng() % (i % 500 < 100 ? 7 : 4)];
    const Locus refStart = 12345;
    // One state for the whole loop, unlike in the test above; it is what lets each call build on
    // the window one base earlier.
    TiltcurveWindowState st;
    // The last window ends exactly at the end of the text: 3000 bases give 2901 windows.
    for (Locus p = refStart; p + 100 <= refStart + ref.size(); ++p)
        ASSERT_EQ(wholeWindowGc(ref.substr(p - refStart, 100)), tiltcurveWindowGc(ref, refStart, p, p + 100, st)) << p;
}

// Packs one CIGAR operation as BAM stores it: the length above the low four bits, the index of the
// letter in BAM_CIGAR_STR within them. 10M becomes 160 and 2I becomes 33. The letter must occur in
// that string, or strchr returns null and the subtraction means nothing.
uint32_t op(int len, char c) { return (uint32_t)len << 4 | (uint32_t)(std::strchr(BAM_CIGAR_STR, c) - BAM_CIGAR_STR); }

// Mismatches plus inserted and deleted bases, over the part of the read the reference text covers.
TEST(TiltcurveErrors, MismatchesWithIndels) {
    std::mt19937 rng(9);
    std::string ref;
    for (int i = 0; i < 200; ++i) ref += "ACGT"[rng() % 4];
    // The read begins 50 bases into the reference text, which is why the pieces below are cut from
    // index 50 on.
    const Locus refStart = 1000, pos = 1050;
    struct Case {
        const char* what;
        std::vector<uint32_t> cigar;
        std::string seq;
        size_t refLen;  // reference text handed over; 0: all of it, lower-cased
        int expect;
    };
    // m and n lie side by side at 50 and 60; k starts at 73 instead of 70 because the 3D operation
    // skips three reference bases.
    const std::string m = ref.substr(50, 10), n = ref.substr(60, 10), k = ref.substr(73, 10);
    // 32 bases: m at 0 to 9, the inserted TT at 10 and 11, n at 12 to 21, k at 22 to 31. Index 25
    // is thus inside the last 10M block, behind both indels, where it is compared with the right
    // base only if the insertion and the deletion were both stepped over.
    std::string oneOff = m + "TT" + n + k;
    // Swaps in a base that differs from the one there, whatever the random text held.
    oneOff[25] = oneOff[25] == 'A' ? 'C' : 'A';
    // The first case sums 1 mismatch, 2 inserted and 3 deleted bases to 6. In the last one, 55
    // bases of text reach only the read's first five, which match, so the indels and the mismatch
    // behind them add nothing.
    const Case cases[] = {
        {"10M2I10M3D10M, one mismatch", {op(10, 'M'), op(2, 'I'), op(10, 'M'), op(3, 'D'), op(10, 'M')}, oneOff, 200, 6},
        {"soft clips add nothing", {op(4, 'S'), op(10, 'M'), op(3, 'S')}, "GGGG" + m + "CCC", 200, 0},
        {"a lower-case reference matches", {op(10, 'M')}, m, 0, 0},
        {"reference ends inside the read", {op(10, 'M'), op(2, 'I'), op(10, 'M'), op(3, 'D'), op(10, 'M')}, oneOff,
         55, 0},
    };
    for (const Case& c : cases) {
        bam1_t* b = bam_init1();
        std::string q(c.seq.size(), 30);
        ASSERT_EQ(0, bam_set_record(b, "r", 1, 0, 0, (int)pos, (int)pos + 1, 60, (int)c.cigar.size(), c.cigar.data(),
                                    -1, 0, 0, (int)c.seq.size(), c.seq.c_str(), q.c_str(), 0, nullptr));
        {
            // The inner block ends the BAMRead before bam_destroy1 frees the record it was built
            // on.
            BAMRead read(b, nullptr, false, 0);
            std::string text = ref.substr(0, c.refLen ? c.refLen : ref.size());
            if (!c.refLen)
                for (char& x : text) x = (char)std::tolower(x);
            EXPECT_EQ(c.expect, countMismatchesWithInsDel(&read, text, refStart)) << c.what;
        }
        bam_destroy1(b);
    }
}

TEST(TiltcurveErrors, ReadPositionByStrand) {
    bam1_t* b = bam_init1();
    const uint32_t cigar = op(150, 'M');
    const std::string seq(150, 'A'), q(150, 30);
    ASSERT_EQ(0, bam_set_record(b, "r", 1, 0, 0, 500, 501, 60, 1, &cigar, -1, 0, 0, 150, seq.c_str(), q.c_str(), 0, nullptr));
    {
        BAMRead fwd(b, nullptr, false, 0);
        // A forward read gives its 0-based start plus one, 500 + 1.
        EXPECT_EQ(501, tiltcurveReadPosition(&fwd, 100));
    }
    // The same record is filled again with flag 0x10, the reverse strand in SAM. The expected
    // position now comes from the read's end: 500 + 150 - 100 = 550, without the plus one of the
    // forward case.
    ASSERT_EQ(0, bam_set_record(b, "r", 1, 0x10, 0, 500, 501, 60, 1, &cigar, -1, 0, 0, 150, seq.c_str(), q.c_str(), 0,
                                nullptr));
    {
        BAMRead rev(b, nullptr, false, 0);
        EXPECT_EQ(550, tiltcurveReadPosition(&rev, 100));
    }
    bam_destroy1(b);
}

// lb and pu may be null for a read group without that tag; the level test expects the library
// "unknown" and the ID as the unit's name in those cases.
ReadGroupInfo rg(const char* id, const char* sm, const char* lb, const char* pu) {
    ReadGroupInfo r;
    r.id = id;
    r.sample = sm;
    r.library = lb;
    r.platformUnit = pu;
    return r;
}

// Flattens each level into "kind:value", with ":U" for one of unique reads only, so that a single
// comparison covers names, order and count. The asked kinds come as a set, so the order of the
// result cannot stem from the order of asking.
std::vector<std::string> levelNames(const std::set<std::string>& asked, bool twins, const std::vector<ReadGroupInfo>& rgs) {
    TiltcurveSettings s;
    s.accumulationLevels = asked;
    s.alsoIgnoreDuplicates = twins;
    std::vector<TiltcurveLevel> levels;
    buildTiltcurveLevels(s, rgs, levels);
    std::vector<std::string> out;
    for (const auto& l : levels) out.push_back(l.level + ":" + l.value + (l.uniqueOnly ? ":U" : ""));
    return out;
}

TEST(TiltcurveLevels, OrderNamesAndTwins) {
    // g1 and g3 share sample and unit, g1 and g2 share the library, g2 lacks a unit and g3 a
    // library. Each kind thus meets a repeated value, and the last two also a missing one.
    const std::vector<ReadGroupInfo> rgs = {rg("g1", "s1", "lib", "pu1"), rg("g2", "s2", "lib", nullptr),
                                            rg("g3", "s1", nullptr, "pu1")};
    using V = std::vector<std::string>;
    EXPECT_EQ(V({"ALL_READS:All Reads"}), levelNames({"ALL_READS"}, false, rgs));
    // Unknown or empty kinds add nothing, and the level over all reads is there without being
    // asked for.
    EXPECT_EQ(V({"ALL_READS:All Reads"}), levelNames({"BOGUS", ""}, false, rgs));
    EXPECT_EQ(V({"ALL_READS:All Reads", "SAMPLE:s1", "SAMPLE:s2", "LIBRARY:lib", "LIBRARY:unknown"}),
              levelNames({"LIBRARY", "SAMPLE"}, false, rgs));
    // PU names a read group before its ID; two read groups with one PU share a unit.
    EXPECT_EQ(V({"ALL_READS:All Reads", "READ_GROUP:pu1", "READ_GROUP:g2"}), levelNames({"READ_GROUP"}, false, rgs));
    // With twins, the unique-only level follows directly after its plain one instead of all twins
    // coming last.
    EXPECT_EQ(V({"ALL_READS:All Reads", "ALL_READS:All Reads:U", "SAMPLE:s1", "SAMPLE:s1:U", "SAMPLE:s2",
                 "SAMPLE:s2:U"}),
              levelNames({"SAMPLE"}, true, rgs));
}

// Builds a level from rows of {gc, windows, read starts, bases, errors}. The first number is used
// as an index without a check, so it must be a valid bin.
TiltcurveLevelStats level(const std::vector<std::array<int64_t, 5>>& bins) {
    TiltcurveLevelStats s;
    for (const auto& b : bins) {
        s.windows[b[0]] = b[1];
        s.readStarts[b[0]] = b[2];
        s.bases[b[0]] = b[3];
        s.errors[b[0]] = b[4];
    }
    return s;
}

TEST(TiltcurveFinalize, MeanBaseQualityPerBin) {
    // {gc, windows, read starts, bases, errors}
    auto s = level({{10, 5, 1, 1000, 1}, {20, 5, 1, 1000, 0}, {30, 5, 1, 100, 150}, {40, 5, 1, 1000000, 5}});
    ASSERT_EQ(1, TiltcurveMetric::finalizeLevel(s));
    ASSERT_EQ(4u, s.rows.size());
    // The quality is -10 log10(errors / bases): 1 / 1000 gives 30, and 150 / 100 = 1.5 gives
    // -1.76, which rounds to -2.
    EXPECT_EQ(30, s.rows[0].meanBaseQuality);
    EXPECT_EQ(0, s.rows[1].meanBaseQuality);   // no error reports 0, not the largest quality
    EXPECT_EQ(-2, s.rows[2].meanBaseQuality);  // a rate above 1 (long deletions)
    EXPECT_EQ(53, s.rows[3].meanBaseQuality);  // 53.01 truncated after rounding
}

TEST(TiltcurveFinalize, DropoutsAndNormalizedCoverage) {
    // Bin 10 holds 10% of the windows and 4% of the reads: 6 to AT only; bin 50 both; bin 70 GC only.
    {
        // Windows and reads both sum to 100, so the counts are percentages and the overall ratio
        // of reads to windows is 1.
        auto s = level({{10, 10, 4, 400, 0}, {60, 90, 96, 9600, 0}});
        ASSERT_EQ(1, TiltcurveMetric::finalizeLevel(s));
        EXPECT_NEAR(6.0, s.atDropout, 1e-9);
        EXPECT_NEAR(0.0, s.gcDropout, 1e-9);
        EXPECT_NEAR(0.4, s.rows[0].normalizedCoverage, 1e-12);
        // The error bar is sqrt(4) / 10 over the overall ratio 1, that is 0.2.
        EXPECT_NEAR(2.0 / 10 / 1.0, s.rows[0].errorBarWidth, 1e-12);
        EXPECT_NEAR(0.4, s.gcNc[0], 1e-12);
        EXPECT_NEAR(96.0 / 90, s.gcNc[3], 1e-12);
    }
    {
        auto s = level({{50, 10, 4, 0, 0}, {60, 90, 96, 0, 0}});
        ASSERT_EQ(1, TiltcurveMetric::finalizeLevel(s));
        EXPECT_NEAR(6.0, s.atDropout, 1e-9);
        EXPECT_NEAR(6.0, s.gcDropout, 1e-9);
    }
    {
        auto s = level({{70, 10, 4, 0, 0}, {30, 90, 96, 0, 0}});
        ASSERT_EQ(1, TiltcurveMetric::finalizeLevel(s));
        EXPECT_NEAR(0.0, s.atDropout, 1e-9);
        EXPECT_NEAR(6.0, s.gcDropout, 1e-9);
    }
    {
        // Reads are three times the windows in each bin, 105 to 35 in total, so no bin falls short
        // and both dropouts are exactly 0.
        auto s = level({{20, 10, 30, 0, 0}, {40, 20, 60, 0, 0}, {90, 5, 15, 0, 0}});
        ASSERT_EQ(1, TiltcurveMetric::finalizeLevel(s));
        EXPECT_EQ(0.0, s.atDropout);
        EXPECT_EQ(0.0, s.gcDropout);
        for (const auto& r : s.rows) EXPECT_DOUBLE_EQ(1.0, r.normalizedCoverage);
    }
}

TEST(TiltcurveFinalize, LevelsWithoutReadsOrWindows) {
    // finalizeLevel answers 1 when it made the rows and values, 0 for a level without reads and -1
    // when they had been made before.
    auto none = level({{40, 100, 0, 0, 0}});
    EXPECT_EQ(0, TiltcurveMetric::finalizeLevel(none));
    EXPECT_TRUE(none.rows.empty());
    // Reads but no window: no detail row, dropouts and GC_NC stay 0.
    auto noWindows = level({{40, 0, 7, 700, 0}});
    EXPECT_EQ(1, TiltcurveMetric::finalizeLevel(noWindows));
    EXPECT_TRUE(noWindows.rows.empty());
    EXPECT_EQ(0.0, noWindows.atDropout);
    for (double v : noWindows.gcNc) EXPECT_EQ(0.0, v);
    // A bin with windows and no reads of the level has a row of zeros; a second call changes nothing.
    auto s = level({{40, 10, 0, 0, 0}, {60, 10, 5, 500, 0}});
    ASSERT_EQ(1, TiltcurveMetric::finalizeLevel(s));
    ASSERT_EQ(2u, s.rows.size());
    EXPECT_EQ(0, s.rows[0].readStarts);
    EXPECT_EQ(0.0, s.rows[0].normalizedCoverage);
    EXPECT_EQ(-1, TiltcurveMetric::finalizeLevel(s));
    EXPECT_EQ(2u, s.rows.size());
}

TEST(TiltcurveTables, LabelColumnsAndLevelOrder) {
    std::vector<TiltcurveLevel> levels = {
        {"ALL_READS", false, "All Reads"}, {"ALL_READS", true, "All Reads"}, {"SAMPLE", false, "s1"},
        {"LIBRARY", false, "lib"},         {"READ_GROUP", false, "pu1"},
    };
    TiltcurveSettings settings;
    // The settings hold only a pointer; levels is declared before the settings and the metric and
    // so outlives both. stats runs parallel to it, index by index.
    settings.levels = &levels;
    TiltcurveMetric m(&settings);
    for (size_t i = 0; i < levels.size(); ++i) {
        if (i == 3) continue;  // the library level saw no read: no row anywhere
        m.stats[i] = level({{45, 10, 10, 1000, 1}});
        m.stats[i].totalClusters = 12;
        m.stats[i].alignedReads = 11;
    }
    m.finalize();
    std::vector<std::vector<std::string>> lines;
    m.getLines(lines);
    ASSERT_EQ(1u, lines.size());
    // With 10 reads in 10 windows the coverage is 1 and the error bar sqrt(10) / 10 = 0.316228. Of
    // the four trailing columns, the sample fills the first and the read group's unit the third.
    const std::vector<std::string> expect = {
        "All Reads\tALL\t45\t10\t10\t30\t1.000000\t0.316228\t\t\t\t",
        "All Reads\tUNIQUE\t45\t10\t10\t30\t1.000000\t0.316228\t\t\t\t",
        "Sample\tALL\t45\t10\t10\t30\t1.000000\t0.316228\ts1\t\t\t",
        "Read Group\tALL\t45\t10\t10\t30\t1.000000\t0.316228\t\t\tpu1\t",
    };
    EXPECT_EQ(expect, lines[0]);
    std::vector<std::string> summary;
    m.getSummaryLines(summary);
    ASSERT_EQ(4u, summary.size());
    // The skipped library level leaves the sample at index 2. Bin 45 is the only filled one, so
    // the 1.000000 stands in the third of the five coverage columns.
    EXPECT_EQ("Sample\tALL\t100\t12\t11\t0.000000\t0.000000\t0.000000\t0.000000\t1.000000\t0.000000\t0.000000\ts1\t\t\t",
              summary[2]);
    std::string title;
    m.getSummaryTitles(title);
    // Only the length is pinned: adding, dropping or renaming a column will usually change it, but
    // a swap of two columns will not.
    EXPECT_EQ(179u, title.size());
    std::vector<std::string> titles;
    m.getTitles(titles);
    ASSERT_EQ(1u, titles.size());
    EXPECT_EQ(133u, titles[0].size());
}

TEST(TiltcurveMetric, MergeAddsCountsOnlyAndRefusesOtherKinds) {
    std::vector<TiltcurveLevel> levels = {{"ALL_READS", false, "All Reads"}};
    TiltcurveSettings settings;
    settings.levels = &levels;
    TiltcurveMetric a(&settings), b(&settings);
    // Bin 45 is in both metrics and must add up, as in 10 + 5 = 15 windows; bin 46 is only in b
    // and must appear in a.
    a.stats[0] = level({{45, 10, 10, 1000, 1}});
    b.stats[0] = level({{45, 5, 2, 300, 3}, {46, 1, 0, 0, 0}});
    b.stats[0].totalClusters = 4;
    a.merge(b);
    EXPECT_EQ(15, a.stats[0].windows[45]);
    EXPECT_EQ(12, a.stats[0].readStarts[45]);
    EXPECT_EQ(1300, a.stats[0].bases[45]);
    EXPECT_EQ(4, a.stats[0].errors[45]);
    EXPECT_EQ(1, a.stats[0].windows[46]);
    EXPECT_EQ(4, a.stats[0].totalClusters);
    a.reset();
    EXPECT_EQ(0, a.stats[0].windows[45]);
    EXPECT_EQ(0, a.stats[0].totalClusters);
    // Overrides just enough of ReadMetrics to be instantiated; its sole use is being a metric of
    // another type.
    struct Other : ReadMetrics {
        void handleRead(const BAMRead*, const std::string&, Locus) override {}
        void merge(const ReadMetrics&) override {}
        void reset() override {}
        int numTables() const override { return 0; }
        void getTitles(std::vector<std::string>&) override {}
        void getLines(std::vector<std::vector<std::string>>&) override {}
        long getReadCount() const override { return 0; }
    } other;
    EXPECT_THROW(a.merge(other), std::bad_cast);
    // The throw has to come before the null read is used.
    EXPECT_THROW(a.handleRead(nullptr, "", 0), std::runtime_error);
}

}  // namespace
