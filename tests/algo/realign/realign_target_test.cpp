// Target discovery: the marks that known events and reads leave, and the targets made of them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "algo/realign/realign_target.h"
#include "realign_test_util.h"

namespace {

using realigntest::Fields;

// Symbolic alleles, breakends and alleles with characters that are no bases are sorted out first;
// the rest goes by length against the reference allele. The two characters <> have no name between
// them, do not count as symbolic and so end up as an indel against one base.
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
    // Several alleles keep their common class, and differing classes give EVENT_MIXED.
    EXPECT_EQ(EVENT_INDEL, classifyEventAlleles("A", 1, {"AT", "ATT"}));
    EXPECT_EQ(EVENT_MIXED, classifyEventAlleles("A", 1, {"G", "AT"}));
    EXPECT_EQ(EVENT_SNP, classifyEventAlleles("A", 1, {"G", "C"}));
}

struct MarksFixture : ::testing::Test {
    LocusMarks marks;
    void SetUp() override { marks.reset(100, 200); }
};

// The reference allele ACG marks all of its three positions, 120 to 122, the anchor base included.
// farestPos is the position after the event, 123, until a read that covers the locus and ends
// further on, here at 160, raises it.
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

// The insertion flag needs a single alternative allele. With AT,ATT both alternatives are
// insertions, and still only the indel flag is set.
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

// The read matches 150-197, deletes 198-202 and ends at 213. Each range marks only its own part,
// 198-199 here and 200-202 in the next, so a read that crosses a border must be given to both
// ranges.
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
    // Here the insertion follows the soft clip directly, so the read has no aligned base before it
    // that could carry the mark. The loop below makes sure that nothing is flagged, neither at 149
    // nor elsewhere.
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
    // The template covers 110-139, so scanning ends there and the deletion at 150 leaves no mark.
    // The scanned positions still get the full alignment end as farestPos: 110 + 40 + 2 + 10 =
    // 162.
    marks.markRead(*r);
    EXPECT_EQ(0, marks.at(150).flags);
    EXPECT_EQ(162, marks.at(120).farestPos);
    EXPECT_EQ(-1, marks.at(145).farestPos);
}

// Two points 9 bases apart form the span 20-29, while at 10 apart the span stays -1. In both cases
// they share one target, because the read covers them both and reaches to 70.
TEST(RealignTargets, PointsWithinTenBasesOpenASpan) {
    for (int gap : {9, 10}) {
        LocusMarks m;
        m.reset(0, 100);
        m.markKnownEvent(20, "A", "G");
        m.markKnownEvent((Locus)(20 + gap), "C", "T");
        // Without this read the points would keep farestPos -1, and a known point that no read
        // covers opens no target.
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
    // The deletion at 70 lies beyond 62, where the reads over the first deletion end, so it opens
    // a second target instead of extending the first.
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
    // The marks of the first range are gone after reset, so pending is what links the two calls.
    // The insertion spans its two neighbours, 100 and 101, and since 100 is below b's end 101 it
    // extends the last target to stop 101 and reach 151.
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
    // The interval 90-150 takes in the deletion at 120 but not the one at 30, so only the second
    // opens a target.
    TargetIntervals iv{&list, 0};
    std::vector<RealignTarget> pending;
    addTargets(m, "c", &iv, pending);
    ASSERT_EQ(1u, pending.size());
    EXPECT_EQ(120, pending[0].indelStart);
    // An interval object without a list allows no target at all, whereas a null pointer in its
    // place, as in the other tests, means no restriction.
    TargetIntervals none{nullptr, 0};
    pending.clear();
    addTargets(m, "c", &none, pending);
    EXPECT_TRUE(pending.empty());
}

// The discovery traces (dbglevel 0x10 for the marks, 0x08 for each new target), written into
// a memory stream: every kind of mark, the -1 of an unset span, nothing outside the shard.
struct TraceSink {
    // buf and size must be declared before f: members are initialised in this order, and
    // open_memstream stores into both, so a later initialiser would wipe out what it has set.
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    // The stream has to be closed before its buffer is freed, and the buffer belongs to the caller
    // of open_memstream. f is null when a test has already closed it.
    ~TraceSink() {
        if (f) std::fclose(f);
        std::free(buf);
    }
    std::string text() {
        // buf and size are brought up to date only by a flush or close, so reading them without
        // this could miss the latest lines.
        std::fflush(f);
        return std::string(buf, size);
    }
};

TEST(DiscoveryTrace, EveryMarkAndEveryNewTargetInsideTheShard) {
    TraceSink sink;
    ASSERT_NE(nullptr, sink.f);
    // The shard is [100, 180) of the range [90, 200): positions 90-99 and 180-199 are margins.
    const DiscoveryTrace trace{sink.f, 100, 180};
    LocusMarks m;
    m.setTrace(trace);
    m.reset(90, 200);
    m.markKnownEvent(95, "C", "T", "rsMargin");           // margin: no line
    m.markKnownEvent(110, "A", "G", "rsSnp");
    m.markKnownEvent(120, "A", "AT", "rsIns");
    m.markKnownEvent(130, "ACG", "A", "rsDel");            // three deleted bases
    m.markKnownEvent(130, "AC", "GT", "rsMnp");            // raises what is already indel
    m.markKnownEvent(140, "A", "G,AT", "rsMixed");
    // The trace counts from 1, so the event at 110 shows up as locus 111. farestPos is printed as
    // stored: the position after the event counted from 0, which is the same number as its last
    // base counted from 1. rsMnp prints its own end, 132, although the loci already hold 133, and
    // the mixed event leaves one line as a point and one as an indel.
    EXPECT_EQ("locus:111 set point event by event rsSnp\n"
              "locus:121 set insert by event rsIns farestPos=121\n"
              "locus:131 set indel by event rsDel farestPos=133\n"
              "locus:132 set indel by event rsDel farestPos=133\n"
              "locus:133 set indel by event rsDel farestPos=133\n"
              "locus:131 set by event rsMnp farestPos=132\n"
              "locus:132 set by event rsMnp farestPos=132\n"
              "locus:141 set point event by event rsMixed\n"
              "locus:141 set indel by event rsMixed farestPos=141\n",
              sink.text());
    std::fclose(sink.f);
    // Cleared so that the destructor does not close the stream a second time.
    sink.f = nullptr;

    TraceSink reads;
    ASSERT_NE(nullptr, reads.f);
    LocusMarks r;
    r.setTrace({reads.f, 100, 180});
    r.reset(90, 200);
    // d: 7 bases from 1-based 171, a deletion of 178-179, then bases up to 202; its lines stop at
    // the shard's end (180). i: an insertion after 1-based 152, ending at 156.
    auto d = realigntest::read({.name = "d", .pos = 170, .cigar = "7M2D23M", .seq = std::string(30, 'A')});
    auto i = realigntest::read({.name = "i", .pos = 150, .cigar = "2M1I4M", .seq = std::string(7, 'A')});
    r.markRead(*i);
    r.markRead(*d);
    // A read that reaches no further than i raises nothing: no update lines.
    auto shorter = realigntest::read({.name = "s", .pos = 151, .cigar = "3M", .seq = "AAA"});
    r.markRead(*shorter);
    // Builds the expected update lines for the positions from first to last, both included and
    // counted from 1.
    auto updates = [](int first, int last, const std::string& by) {
        std::string s;
        for (int p = first; p <= last; ++p)
            s += "locus:" + std::to_string(p) + " update farestPos by read " + by + "\n";
        return s;
    };
    // At 152 the update line precedes the insertion line, because the base is covered first and
    // the insertion behind it is met next. For d, deleted bases have a line of their own instead
    // of an update, and the last line is 180, the final position of the shard.
    std::string expect = updates(151, 152, "i farestPos=156");
    expect += "locus:152 set insertion by read i farestPos=156\n";
    expect += updates(153, 156, "i farestPos=156") + updates(171, 177, "d farestPos=202");
    expect += "locus:178 set del by read d farestPos=202\nlocus:179 set del by read d farestPos=202\n"
              "locus:180 update farestPos by read d farestPos=202\n";
    EXPECT_EQ(expect, reads.text());

    // Targets: the insertion after 152, a known point at 176 without a span (-1), and each base
    // of the deletion, traced as new targets although both are merged into the point's target.
    // d's bases past the shard's end are in the range but not traced.
    TraceSink targets;
    ASSERT_NE(nullptr, targets.f);
    r.markKnownEvent(175, "C", "T");
    r.markKnownEvent(185, "C", "T");
    std::vector<RealignTarget> pending;
    const DiscoveryTrace tt{targets.f, 100, 180};
    // The insertion's reach ends at 156, so the point at 176 starts a second target, and the
    // deletion joins that one because d reaches 202.
    addTargets(r, "chrT", nullptr, pending, &tt);
    EXPECT_EQ("locus:chrT:152-153 indel:t point:f insertion:t farestPos:156\n"
              "Event: start=152 stop=153 farestPos:156\n"
              "locus:chrT:176-176 indel:f point:t insertion:f farestPos:202\n"
              "Event: start=-1 stop=-1 farestPos:202\n"
              "locus:chrT:178-178 indel:t point:f insertion:f farestPos:202\n"
              "Event: start=178 stop=178 farestPos:202\n"
              "locus:chrT:179-179 indel:t point:f insertion:f farestPos:202\n"
              "Event: start=179 stop=179 farestPos:202\n",
              targets.text());
    ASSERT_EQ(2u, pending.size());
    // The point at 185 lies past the shard's end and has no trace line, yet it is part of the
    // target: the shard bounds limit the trace, not the discovery.
    EXPECT_EQ((std::vector<int>{175, 185}), pending[1].points);
}

}  // namespace
