// Target discovery: the marks that known events and reads leave, and the targets made of them.
#include <gtest/gtest.h>

#include "algo/realign/realign_target.h"
#include "realign_test_util.h"

namespace {

using realigntest::Fields;

TEST(ClassifyEventAllele, Table) {
    struct Case {
        const char* allele;
        int refLen;
        int expect;
    } cases[] = {
        {"<DEL>", 1, EVENT_OTHER}, {"\x04", 1, EVENT_OTHER}, {".A", 1, EVENT_OTHER},  {"A.", 1, EVENT_OTHER},
        {"A[1:5[", 1, EVENT_OTHER}, {"]1:5]A", 1, EVENT_OTHER}, {"AT", 1, EVENT_INDEL}, {"A", 3, EVENT_INDEL},
        {"G", 1, EVENT_SNP},        {"GT", 2, EVENT_MNP},       {"<>", 1, EVENT_INDEL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expect, classifyEventAllele(c.allele, (int)std::strlen(c.allele), c.refLen)) << c.allele;
    EXPECT_EQ(EVENT_INDEL, classifyEventAlleles("A", 1, {"AT", "ATT"}));
    EXPECT_EQ(EVENT_MIXED, classifyEventAlleles("A", 1, {"G", "AT"}));
    EXPECT_EQ(EVENT_SNP, classifyEventAlleles("A", 1, {"G", "C"}));
}

struct MarksFixture : ::testing::Test {
    LocusMarks marks;
    void SetUp() override { marks.reset(100, 200); }
};

TEST_F(MarksFixture, KnownDeletionMarksEachDeletedBaseThenReadsRaiseFarestPos) {
    marks.markKnownEvent(120, "ACG", "A");
    for (Locus p = 120; p < 123; ++p) {
        EXPECT_EQ(LOCUS_INDEL, marks.at(p).flags) << p;
        EXPECT_EQ(123, marks.at(p).farestPos) << p;
    }
    EXPECT_EQ(0, marks.at(123).flags);
    auto r = realigntest::read({.pos = 110, .cigar = "50M", .seq = std::string(50, 'A')});
    marks.markRead(*r);
    EXPECT_EQ(160, marks.at(121).farestPos);
}

TEST_F(MarksFixture, KnownInsertionOneAlleleMarksInsertionTwoAllelesOnlyIndel) {
    marks.markKnownEvent(130, "A", "AT");
    EXPECT_EQ(LOCUS_INDEL | LOCUS_INSERTION, marks.at(130).flags);
    EXPECT_EQ(131, marks.at(130).farestPos);
    marks.markKnownEvent(140, "A", "AT,ATT");
    EXPECT_EQ(LOCUS_INDEL, marks.at(140).flags);
    EXPECT_EQ(141, marks.at(140).farestPos);
}

TEST_F(MarksFixture, SymbolicAndSnpEvents) {
    marks.markKnownEvent(150, "A", "<DEL>");
    EXPECT_EQ(0, marks.at(150).flags);
    marks.markKnownEvent(151, "A", "G");
    EXPECT_EQ(LOCUS_POINT, marks.at(151).flags);
    EXPECT_EQ(-1, marks.at(151).farestPos);  // no read covers it yet: opens no target
}

TEST_F(MarksFixture, DeletionCrossingTheRangeEndMarksOnlyItsPartInside) {
    auto r = realigntest::read({.pos = 150, .cigar = "48M5D10M", .seq = std::string(58, 'C')});
    marks.markRead(*r);
    EXPECT_EQ(LOCUS_INDEL, marks.at(198).flags);
    EXPECT_EQ(LOCUS_INDEL, marks.at(199).flags);
    EXPECT_EQ(0, marks.at(197).flags);
    EXPECT_EQ(213, marks.at(199).farestPos);
    LocusMarks next;
    next.reset(200, 300);
    next.markRead(*r);
    for (Locus p = 200; p < 203; ++p) EXPECT_EQ(LOCUS_INDEL, next.at(p).flags) << p;
    EXPECT_EQ(0, next.at(203).flags);
}

TEST_F(MarksFixture, InsertionMarksTheBaseBeforeIt) {
    auto r = realigntest::read({.pos = 110, .cigar = "20M3I27M", .seq = std::string(50, 'G')});
    marks.markRead(*r);
    EXPECT_EQ(LOCUS_INDEL | LOCUS_INSERTION, marks.at(129).flags);
    EXPECT_EQ(0, marks.at(130).flags);
    auto lead = realigntest::read({.name = "s", .pos = 150, .cigar = "5S3I42M", .seq = std::string(50, 'G')});
    marks.markRead(*lead);
    for (Locus p = 100; p < 200; ++p)
        if (p != 129) {
            EXPECT_EQ(0, marks.at(p).flags) << p;
        }
}

TEST_F(MarksFixture, ShortFragmentIsNotScannedPastItsMateEnd) {
    // Forward read, template of 30 bases: the deletion past base 30 is adapter.
    auto r = realigntest::read({.flag = 0x1 | 0x20, .pos = 110, .cigar = "40M2D10M", .mtid = 0, .mpos = 110,
                                .isize = 30, .seq = std::string(50, 'T')});
    marks.markRead(*r);
    EXPECT_EQ(0, marks.at(150).flags);
    EXPECT_EQ(162, marks.at(120).farestPos);
    EXPECT_EQ(-1, marks.at(145).farestPos);
}

TEST(RealignTargets, PointsWithinTenBasesOpenASpan) {
    for (int gap : {9, 10}) {
        LocusMarks m;
        m.reset(0, 100);
        m.markKnownEvent(20, "A", "G");
        m.markKnownEvent((Locus)(20 + gap), "C", "T");
        auto r = realigntest::read({.pos = 10, .cigar = "60M", .seq = std::string(60, 'A')});
        m.markRead(*r);
        std::vector<RealignTarget> pending;
        addTargets(m, "c", nullptr, pending);
        ASSERT_EQ(1u, pending.size());
        if (gap == 9) {
            EXPECT_EQ(20, pending[0].indelStart);
            EXPECT_EQ(29, pending[0].indelStop);
        } else {
            EXPECT_EQ(-1, pending[0].indelStart);
            EXPECT_EQ(-1, pending[0].indelStop);
        }
        EXPECT_EQ(2u, pending[0].points.size());
    }
}

TEST(RealignTargets, MergeWhileTheReadsReachOnAndJoinAcrossCalls) {
    std::vector<RealignTarget> pending;
    LocusMarks m;
    m.reset(0, 100);
    // a: deletion at 30-31, a ends at 62; b: deletion at 70, b ends at 101.
    auto a = realigntest::read({.name = "a", .pos = 10, .cigar = "20M2D30M", .seq = std::string(50, 'A')});
    auto b = realigntest::read({.name = "b", .pos = 40, .cigar = "30M1D30M", .seq = std::string(60, 'A')});
    m.markRead(*a);
    m.markRead(*b);
    addTargets(m, "c", nullptr, pending);
    ASSERT_EQ(2u, pending.size());
    EXPECT_EQ(30, pending[0].indelStart);
    EXPECT_EQ(31, pending[0].indelStop);
    EXPECT_EQ(62, pending[0].farestPos);
    EXPECT_EQ(70, pending[1].indelStart);
    EXPECT_EQ(101, pending[1].farestPos);
    // The next range: an insertion after base 100, before b's reach ends, joins b's target.
    m.reset(100, 200);
    auto c = realigntest::read({.name = "c", .pos = 51, .cigar = "50M1I50M", .seq = std::string(101, 'A')});
    m.markRead(*c);
    addTargets(m, "c", nullptr, pending);
    ASSERT_EQ(2u, pending.size());
    EXPECT_EQ(70, pending[1].indelStart);
    EXPECT_EQ(101, pending[1].indelStop);
    EXPECT_EQ(151, pending[1].farestPos);
    EXPECT_EQ(70, pending[1].start);
    EXPECT_EQ(TARGET_INDEL, pending[1].type);
}

TEST(RealignTargets, IntervalsLimitWhereTargetsOpen) {
    LocusMarks m;
    m.reset(0, 200);
    auto a = realigntest::read({.name = "a", .pos = 10, .cigar = "20M2D30M", .seq = std::string(50, 'A')});
    auto b = realigntest::read({.name = "b", .pos = 100, .cigar = "20M2D30M", .seq = std::string(50, 'A')});
    m.markRead(*a);
    m.markRead(*b);
    std::vector<Interval> list{{"c", 90, 150}};
    TargetIntervals iv{&list, 0};
    std::vector<RealignTarget> pending;
    addTargets(m, "c", &iv, pending);
    ASSERT_EQ(1u, pending.size());
    EXPECT_EQ(120, pending[0].indelStart);
    TargetIntervals none{nullptr, 0};
    pending.clear();
    addTargets(m, "c", &none, pending);
    EXPECT_TRUE(pending.empty());
}

}  // namespace
