// Realigned reads: cigars around the input clips, the change test, the edit count and the
// rebuilt record with its tags.
#include <gtest/gtest.h>

#include <random>

#include "algo/realign/aligned_read.h"
#include "realign_test_util.h"

namespace {

using namespace realigntest;

// A fixed seed gives the same bases on each run, as the sequence produced by mt19937 is set by the
// C++ standard.
std::string randomBases(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ACGT"[g() % 4];
    return s;
}

// Returns -1 for a missing tag, so it suits only tags whose expected value is not negative.
int intTagValue(const bam1_t* b, const char* tag) {
    const uint8_t* p = bam_find_tag(b, tag);
    return p ? bam_tag_int(p) : -1;
}

TEST(AlignedRead, DeletionAtTheSameStartRewritesOcNmAndDropsMd) {
    const std::string ref = randomBases(300, 1);  // window from 900
    // The window starts at 900, so index 100 is position 1000. The read takes 40 bases up to 1039,
    // skips the five at indexes 140 to 144 and goes on with 60 more.
    std::string seq = ref.substr(100, 40) + ref.substr(145, 60);
    seq[70] = seq[70] == 'A' ? 'C' : 'A';  // one mismatch after the deletion
    // NM starts with a stale value of 40, so a tag that is merely copied cannot pass.
    auto r = read({.pos = 1000, .cigar = "100M", .seq = seq,
                   .aux = intTag("NM", 'C', 40) + textTag("MD", "100") + textTag("XY", "keep")});
    AlignedRead a(r.get(), 0, 0);
    a.newCigar = cigar("40M5D60M");
    ASSERT_TRUE(a.isChanged(200));
    a.computeNM(ref, 900);
    // Five deleted bases plus the one changed base.
    EXPECT_EQ(6, a.NM);
    bam1_t* b = a.getRecord(false);
    EXPECT_EQ("40M5D60M", cigarText(b));
    EXPECT_EQ(1000, b->core.pos);
    EXPECT_STREQ("100M", bam_tag_string(bam_find_tag(b, "OC")));
    // OP records a former start, and this read has not moved.
    EXPECT_EQ(nullptr, bam_find_tag(b, "OP"));
    EXPECT_EQ(nullptr, bam_find_tag(b, "MD"));
    EXPECT_EQ(6, intTagValue(b, "NM"));
    EXPECT_STREQ("keep", bam_tag_string(bam_find_tag(b, "XY")));
    // The bin has to follow the new end, 1000 + 40 + 5 + 60 = 1105, instead of the old 1100.
    EXPECT_EQ(reg2bin(1000, 1105), b->core.bin);
    char out[150];
    bam_decode_seq(b, out, false);
    EXPECT_EQ(seq, std::string(out, 100));
}

TEST(AlignedRead, MovedReadGetsOpAndNewBin) {
    const std::string seq = randomBases(50, 2);
    auto r = read({.pos = 1000, .mapq = 30, .cigar = "50M", .seq = seq});
    AlignedRead a(r.get(), 0, 0);
    a.newCigar = cigar("20M1I29M");
    a.newStart = 998;
    a.realignedMapQ = 40;
    ASSERT_TRUE(a.isChanged(200));
    bam1_t* b = a.getRecord(false);
    EXPECT_EQ(998, b->core.pos);
    // OP holds the old start one-based, so zero-based 1000 is written as 1001.
    EXPECT_EQ(1001, intTagValue(b, "OP"));
    EXPECT_EQ(40, b->core.qual);
    EXPECT_EQ(nullptr, bam_find_tag(b, "NM"));  // only an existing NM is rewritten
}

TEST(AlignedRead, ClipsGoBackAroundTheCore) {
    struct Case {
        const char* input;
        const char* core;
        const char* expect;
    } cases[] = {
        {"5S95M", "40M2I53M", "5S40M2I53M"},
        {"5S90M5S", "40M2I48M", "5S40M2I48M5S"},
        {"3H5S92M", "40M2I55M", "3H5S40M2I55M"},
        // Hard clips of a read without soft clips stay (the bases they stand for are elsewhere).
        {"10H90M", "40M2D50M", "10H40M2D50M"},
        {"90M10H", "40M2D50M", "40M2D50M10H"},
        {"100M", "40M2D60M", "40M2D60M"},
    };
    for (const Case& c : cases) {
        int qlen = 0;
        // Adds up the elements that consume read bases. Soft clips count and hard clips do not, so
        // 10H90M needs 90 bases.
        for (uint32_t x : cigar(c.input))
            if (bam_cigar_type(bam_cigar_op(x)) & 1) qlen += (int)bam_cigar_oplen(x);
        auto r = read({.pos = 100, .cigar = c.input, .seq = std::string((size_t)qlen, 'A')});
        int head = 0, tail = 0;
        r->countClippedBases(head, tail, 0);
        AlignedRead a(r.get(), head, tail);
        // The core cigar covers the read without its clips, which are put back around it: in
        // 5S90M5S the core 40M2I48M spends 40 + 2 + 48 = 90 bases.
        a.setCigarWithClips(cigar(c.core));
        EXPECT_EQ(c.expect, cigarToString((int)a.newCigar.size(), a.newCigar.data())) << c.input;
    }
    auto r = read({.pos = 100, .cigar = "5S90M5S", .seq = std::string(100, 'A')});
    AlignedRead a(r.get(), 5, 5);
    // Strips the clips, giving the form a core cigar is compared in.
    a.setCoreCigar();
    EXPECT_EQ("90M", cigarToString((int)a.newCigar.size(), a.newCigar.data()));
}

TEST(AlignedRead, IsChangedTable) {
    auto r = read({.pos = 1000, .cigar = "50M", .seq = std::string(50, 'A')});
    struct Case {
        // The cigar decides first: an empty or unchanged one is no change, even at another start.
        // With a new cigar, a shift of up to 200 either way is accepted, so 800 and 1200 pass
        // while 799 and 1201 do not.
        const char* cigar;
        int64_t newStart;
        bool expect;
    } cases[] = {
        {"", -1, false}, {"50M", 900, false}, {"20M1D30M", -1, true}, {"20M1D30M", 1200, true},
        {"20M1D30M", 1201, false}, {"20M1D30M", 800, true}, {"20M1D30M", 799, false},
    };
    for (const Case& c : cases) {
        AlignedRead a(r.get(), 0, 0);
        a.newCigar = cigar(c.cigar);
        a.newStart = c.newStart;
        EXPECT_EQ(c.expect, a.isChanged(200)) << c.cigar << " " << c.newStart;
        // A start of -1 means it was not set, and isChanged then fills in the read's own start.
        if (c.newStart < 0 && c.expect) {
            EXPECT_EQ(1000, a.newStart);
        }
    }
}

TEST(AlignedRead, EditCountSkipsEdgeDeletionsAndHonoursSoftClips) {
    const std::string ref = randomBases(200, 3);  // window from 0
    // Bases equal to the reference after a 5-base soft clip of bases that differ from it.
    std::string seq = "NNNNN" + ref.substr(20, 45);
    auto r = read({.pos = 20, .cigar = "5S45M", .seq = seq});
    AlignedRead a(r.get(), 5, 0);
    a.setCigarWithClips(cigar("45M"));
    a.newCigar = cigar("5S45M");
    a.computeNM(ref, 0);
    // The five N bases would each count as a mismatch if the soft clip were compared.
    EXPECT_EQ(0, a.NM);
    auto plain = read({.name = "p", .pos = 20, .cigar = "45M", .seq = ref.substr(20, 45)});
    for (const char* c : {"2D45M", "45M3D"}) {
        AlignedRead edge(plain.get(), 0, 0);
        edge.newCigar = cigar(c);
        // With a leading deletion the start moves back by two, so the 45 matching bases still
        // begin at 20.
        edge.newStart = c[1] == 'D' ? 18 : 20;
        edge.computeNM(ref, 0);
        EXPECT_EQ(0, edge.NM) << c;
    }
    AlignedRead inner(r.get(), 5, 0);
    inner.newCigar = cigar("5S20M3I22M");
    inner.computeNM(ref, 0);
    // The three inserted bases always count. The bases after them are shifted against the
    // reference and may mismatch too, so only a lower bound holds.
    EXPECT_GE(inner.NM, 3);
    // Bases beyond the end of the window never count.
    auto tailRead = read({.name = "t", .pos = 190, .cigar = "20M", .seq = std::string(20, 'N')});
    AlignedRead t(tailRead.get(), 0, 0);
    t.newCigar = cigar("20M");
    t.computeNM(ref, 0);
    // The read covers 190 to 209 but the window ends at 199: ten N bases are compared and
    // mismatch, the other ten are ignored.
    EXPECT_EQ(10, t.NM);
}

}  // namespace
