// Mate fixing and ordered output: pairs matched by name get each other's position, cigar,
// mapping quality and template length; reads leave in coordinate order and only inside the shard.
#include <gtest/gtest.h>

#include "algo/realign/realign_mate_fixer.h"
#include "realign_test_util.h"

namespace {

using namespace realigntest;

// A copy of the checked fields of each record, taken inside the writer callback so that tests need
// not hold on to the record itself. An absent MC tag becomes an empty string and an absent MQ tag
// -1.
struct Written {
    std::string name;
    int flag, pos, mpos, isize;
    std::string cigar, mc;
    int mq;
    bool pg;
};

struct FixerFixture : ::testing::Test {
    RealignMateFixer fixer;
    std::vector<Written> out;
    void SetUp() override { setUp(3000); }
    // Runs once from SetUp with a limit of 3000, and again in tests that need another limit or a
    // small buffer. Each init is followed by reset, which sets the region to be written.
    void setUp(int limit, size_t bufferLimit = 150000) {
        fixer.init(
            [this](const bam1_t* b) {
                const uint8_t* mc = bam_find_tag(b, "MC");
                const uint8_t* mq = bam_find_tag(b, "MQ");
                out.push_back({bam_get_qname(b), b->core.flag, b->core.pos, b->core.mpos, b->core.isize, cigarText(b),
                               mc ? bam_tag_string(mc) : "", mq ? bam_tag_int(mq) : -1, bam_find_tag(b, "PG") != nullptr});
            },
            limit, 200, bufferLimit);
        fixer.reset(0, 0, 100000);
    }
    void add(const Fields& f, bool modified = false, bool canFlush = true) {
        // The record is released into the entry, and the second argument, true, makes the entry
        // its owner. The entry then goes to the fixer, so a test cannot look at it after this
        // call.
        auto e = std::make_unique<MateFixEntry>(record(f).release(), true);
        e->isModified = modified;
        fixer.addRead(std::move(e), canFlush);
    }
    // Returns the first written record that has the name and the flag bit, or null. The pointer
    // leads into out, so it holds only until another record is written.
    const Written* find(const std::string& name, int flagBit) const {
        for (const Written& w : out)
            if (w.name == name && (w.flag & flagBit)) return &w;
        return nullptr;
    }
};

// Stale mate tags on purpose: no read in these tests has the cigar 100M or mapping quality 33, so
// finding them in the output proves that the mate fields were left alone.
const std::vector<uint8_t> kPg = textTag("PG", "bwa") + textTag("MC", "100M") + intTag("MQ", 'C', 33);

// The mates really have 10M, yet 100M and 33 come out again, which shows that a limit of 0 turns
// matching off. Ordering and the removal of PG do not depend on it.
TEST_F(FixerFixture, LimitZeroFixesNothingButStillWritesInOrderAndDropsPg) {
    setUp(0);
    add({.name = "b", .flag = 0x41, .pos = 500, .cigar = "10M", .mtid = 0, .mpos = 10, .isize = -490, .seq = std::string(10, 'A'), .aux = kPg});
    add({.name = "b", .flag = 0x81, .pos = 10, .cigar = "10M", .mtid = 0, .mpos = 500, .isize = 490, .seq = std::string(10, 'A'), .aux = kPg});
    fixer.flushAtShardEnd();
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(10, out[0].pos);  // a read that arrives behind another is not lost
    EXPECT_EQ(500, out[1].pos);
    EXPECT_EQ(10, out[1].mpos);
    EXPECT_EQ(-490, out[1].isize);
    EXPECT_EQ("100M", out[1].mc);
    EXPECT_EQ(33, out[1].mq);
    EXPECT_FALSE(out[0].pg);
    EXPECT_FALSE(out[1].pg);
}

TEST_F(FixerFixture, MatchedPairGetsEachOthersFieldsAndCoincidingFivePrimeEndsGiveOne) {
    add({.name = "p", .flag = 0x1 | 0x40 | 0x20, .pos = 100, .mapq = 50, .cigar = "50M", .mtid = 0, .mpos = 90, .isize = 7, .seq = std::string(50, 'A'), .aux = kPg});
    add({.name = "p", .flag = 0x1 | 0x80 | 0x10, .pos = 100, .mapq = 20, .cigar = "1M", .mtid = 0, .mpos = 95, .isize = 3, .seq = "A", .aux = kPg});
    fixer.flushAtShardEnd();
    ASSERT_EQ(2u, out.size());
    const Written* a = find("p", 0x40);
    const Written* b = find("p", 0x80);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(100, a->mpos);
    // The forward read's five-prime end is its start, 100; that of the reverse read is its last
    // base, 100 + 1 - 1 = 100. Both ends are counted, so the length is 1 and not 0, positive for
    // the forward read and negative for its mate.
    EXPECT_EQ(1, a->isize);
    EXPECT_EQ(-1, b->isize);
    EXPECT_EQ("1M", a->mc);
    EXPECT_EQ("50M", b->mc);
    EXPECT_EQ(20, a->mq);
    EXPECT_EQ(50, b->mq);
    EXPECT_EQ(0x40, out[0].flag & 0x40);  // forward strand first at one position
}

// The unmapped read moves from 480 to its mate's 500 and takes over the mate's cigar and mapping
// quality. The mapped read loses its old MC and MQ tags, since its mate has no alignment to
// describe, and its template length becomes 0.
TEST_F(FixerFixture, UnmappedReadIsPlacedAtItsMappedMate) {
    add({.name = "u", .flag = 0x1 | 0x40 | 0x8, .pos = 500, .mapq = 40, .cigar = "30M", .mtid = 0, .mpos = 480, .seq = std::string(30, 'A'), .aux = kPg});
    add({.name = "u", .flag = 0x1 | 0x80 | 0x4, .pos = 480, .mapq = 0, .cigar = "", .mtid = 0, .mpos = 480, .seq = std::string(30, 'A'), .aux = kPg});
    fixer.flushAtShardEnd();
    const Written* m = find("u", 0x40);
    const Written* u = find("u", 0x80);
    ASSERT_TRUE(m && u);
    EXPECT_EQ(500, u->pos);
    EXPECT_EQ(500, u->mpos);
    EXPECT_EQ("30M", u->mc);
    EXPECT_EQ(40, u->mq);
    EXPECT_EQ(500, m->mpos);
    EXPECT_EQ("", m->mc);
    EXPECT_EQ(-1, m->mq);
    EXPECT_EQ(0, m->isize);
}

// Both halves of each pair pass through the same fixer, so a match by name alone would join them.
// The mate contig 1 keeps x apart, and the template length 3710, above the limit of 3000, keeps
// far apart.
TEST_F(FixerFixture, PairsOnAnotherContigOrFarApartAreNotMatched) {
    add({.name = "x", .flag = 0x41, .pos = 100, .cigar = "10M", .mtid = 1, .mpos = 7, .seq = std::string(10, 'A'), .aux = kPg});
    add({.name = "x", .flag = 0x81, .pos = 200, .cigar = "10M", .mtid = 1, .mpos = 7, .seq = std::string(10, 'A'), .aux = kPg});
    add({.name = "far", .flag = 0x41, .pos = 300, .cigar = "10M", .mtid = 0, .mpos = 4000, .isize = 3710, .seq = std::string(10, 'A'), .aux = kPg});
    add({.name = "far", .flag = 0x81, .pos = 4000, .cigar = "10M", .mtid = 0, .mpos = 300, .isize = -3710, .seq = std::string(10, 'A'), .aux = kPg});
    fixer.flushAtShardEnd();
    ASSERT_EQ(4u, out.size());
    for (const Written& w : out) {
        EXPECT_EQ("100M", w.mc) << w.name;
        EXPECT_EQ(33, w.mq) << w.name;
    }
}

TEST_F(FixerFixture, OnlyReadsInsideTheShardAreWrittenAndEarlierOnesAreDropped) {
    // Writing covers 2000 up to but not including 3000. The read at 1500 lies between the first
    // two bounds and is taken in but not written.
    fixer.reset(1000, 2000, 3000);
    add({.name = "before", .pos = 900, .cigar = "10M", .seq = std::string(10, 'A')});
    add({.name = "margin", .pos = 1500, .cigar = "10M", .seq = std::string(10, 'A')});
    add({.name = "in", .pos = 2500, .cigar = "10M", .seq = std::string(10, 'A')});
    add({.name = "after", .pos = 3000, .cigar = "10M", .seq = std::string(10, 'A')});
    fixer.flushAtShardEnd();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ("in", out[0].name);
}

// 999 single reads, then the 1000th entry triggers the periodic emission at its position.
void fillTo1000(FixerFixture& f, int count, int pos) {
    for (int i = 0; i < count; ++i) {
        std::string name = "f";
        name.append(std::to_string(i));
        f.add({.name = name, .pos = pos, .cigar = "10M", .seq = std::string(10, 'A')});
    }
}

// The supplementary and the primary share name and first-of-pair flag. By position alone the
// primary could leave too, as 600 > 100 + 400; only its wait for the mate holds it back. If
// writing the supplementary ended that wait, the primary would go out with the old mate position
// 1990.
TEST_F(FixerFixture, WrittenSupplementaryDoesNotCancelItsPrimarysWait) {
    add({.name = "s", .flag = 0x1 | 0x40 | 0x800, .pos = 50, .cigar = "10M", .mtid = 0, .mpos = 2000, .seq = std::string(10, 'A')});
    add({.name = "s", .flag = 0x1 | 0x40, .pos = 100, .cigar = "10M", .mtid = 0, .mpos = 1990, .isize = 1910, .seq = std::string(10, 'A')});
    fillTo1000(*this, 998, 600);  // the 1000th entry, at 600, writes the supplementary (600 > 50 + 400)
    ASSERT_TRUE(find("s", 0x800));
    add({.name = "s", .flag = 0x1 | 0x80 | 0x10, .pos = 2000, .cigar = "5M1D5M", .mtid = 0, .mpos = 100, .isize = -1910, .seq = std::string(10, 'A')});
    fixer.flushAtShardEnd();
    // The helper find would return the supplementary, which has the same name and the 0x40 bit and
    // was written first, so the primary is searched for by hand.
    const Written* primary = nullptr;
    for (const Written& w : out)
        if (w.name == "s" && !(w.flag & 0x800) && (w.flag & 0x40)) primary = &w;
    ASSERT_TRUE(primary);
    EXPECT_EQ(2000, primary->mpos);
    EXPECT_EQ("5M1D5M", primary->mc);
    // The mate 5M1D5M covers 11 reference bases from 2000, so its last one is 2010, and 2010 - 100
    // + 1 = 1911 replaces the 1910 the read came with.
    EXPECT_EQ(2000 + 11 - 1 - 100 + 1, primary->isize);
}

// With room for three entries, the arrival of b pushes m, n and a out. For the realigned m the
// fixer keeps what its mate will need, so the mate's position 98 is corrected to 100 and it gets
// the new cigar. For n nothing is kept.
TEST_F(FixerFixture, RealignedReadAwaitingItsMateSurvivesAForcedFlush) {
    setUp(3000, 3);
    add({.name = "m", .flag = 0x1 | 0x40, .pos = 100, .cigar = "4M2I4M", .mtid = 0, .mpos = 300, .isize = 210, .seq = std::string(10, 'A')},
        true, false);
    add({.name = "n", .flag = 0x1 | 0x40, .pos = 110, .cigar = "10M", .mtid = 0, .mpos = 310, .isize = 210, .seq = std::string(10, 'A')});
    add({.name = "a", .pos = 120, .cigar = "10M", .seq = std::string(10, 'A')});
    add({.name = "b", .pos = 130, .cigar = "10M", .seq = std::string(10, 'A')});  // forced flush before it
    EXPECT_EQ(3u, out.size());
    EXPECT_EQ(120, fixer.lastForcedFlush);
    add({.name = "m", .flag = 0x1 | 0x80 | 0x10, .pos = 300, .cigar = "10M", .mtid = 0, .mpos = 98, .isize = -210, .seq = std::string(10, 'A')});
    add({.name = "n", .flag = 0x1 | 0x80 | 0x10, .pos = 310, .cigar = "10M", .mtid = 0, .mpos = 111, .isize = -210, .seq = std::string(10, 'A')});
    fixer.flushAtShardEnd();
    const Written* m = find("m", 0x80);
    const Written* n = find("n", 0x80);
    ASSERT_TRUE(m && n);
    EXPECT_EQ(100, m->mpos);
    EXPECT_EQ("4M2I4M", m->mc);
    EXPECT_EQ(111, n->mpos);  // not realigned: its wait ended with the flush
    EXPECT_EQ("", n->mc);
}

TEST(CompareMateFixEntries, OrdersByPositionStrandThenName) {
    auto a = record({.name = "b", .pos = 10, .cigar = "5M", .seq = "AAAAA"});
    auto b = record({.name = "a", .flag = 0x10, .pos = 10, .cigar = "5M", .seq = "AAAAA"});
    auto c = record({.name = "a", .pos = 10, .cigar = "5M", .seq = "AAAAA"});
    auto u = record({.name = "0", .flag = 4, .tid = -1, .pos = -1, .seq = "AAAAA"});
    // These entries get false and do not own their records, which stay with the smart pointers
    // above.
    MateFixEntry ea(a.get(), false), eb(b.get(), false), ec(c.get(), false), eu(u.get(), false);
    EXPECT_LT(compareMateFixEntries(ec, ea), 0);
    EXPECT_LT(compareMateFixEntries(ea, eb), 0);
    EXPECT_GT(compareMateFixEntries(eu, eb), 0);
    EXPECT_EQ(0, compareMateFixEntries(ea, ea));
    // The record still says 10, so this shows that the order follows the position held in the
    // entry.
    ea.position = 9;
    EXPECT_LT(compareMateFixEntries(ea, ec), 0);
}

}  // namespace
