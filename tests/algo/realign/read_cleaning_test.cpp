// Consensus building, left alignment, moving reads onto a consensus, the mismatch-column test,
// the scoring of reads and the choice of the best consensus (serial and on the pool alike).
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "algo/realign/aligned_read.h"
#include "algo/realign/consensus.h"
#include "algo/realign/read_cleaning.h"
#include "algo/realign/realign_target.h"
#include "base/coop/thread_coop.h"
#include "realign_test_util.h"

// concurrency tests: FindBestConsensus.PooledAndSerialChooseAlike

namespace {

using namespace realigntest;

std::string cig(const std::vector<uint32_t>& c) { return cigarToString((int)c.size(), c.data()); }

// The generator comes in by reference, so successive calls continue one stream. With a fixed seed
// a whole test therefore sees the same bases on each run, and adding or removing a draw changes
// everything drawn after it.
std::string randomBases(size_t n, std::mt19937& g) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ACGT"[g() % 4];
    return s;
}

// Window base 103 is the T at index 3. The alternative TGG keeps that anchor and puts GG behind
// it, so four bases match, two are inserted and the remaining six match: 4M2I6M.
TEST(CreateConsensus, InsertionAndDeletionCigars) {
    const std::string text = "ACGTACGTAC";
    Consensus c;
    createConsensus(text, 100, 103, 1, "TGG", c);
    EXPECT_EQ("ACGTGGACGTAC", c.sequence);
    EXPECT_EQ("4M2I6M", cig(c.cigar));
    // The same object is filled again, so the call has to replace the sequence and cigar of the
    // previous one. Three reference bases against one alternative base drop the AC at indexes 4
    // and 5, which gives 4M2D4M.
    createConsensus(text, 100, 103, 3, "T", c);
    EXPECT_EQ("ACGTGTAC", c.sequence);
    EXPECT_EQ("4M2D4M", cig(c.cigar));
    createConsensus(text, 100, 107, 3, "T", c);  // the deletion ends the window: a final 0M stays
    EXPECT_EQ("8M2D0M", cig(c.cigar));
    EXPECT_THROW(createConsensus(text, 100, 103, 2, "AC", c), std::runtime_error);
}

// A read yields a consensus by putting its indel into the window text. The cigar stays that of the
// read, so startOffset, here 1005 - 1000 = 5, is needed to place it. Three reads are refused: one
// with an N among its inserted bases, one with two indels and one that starts before the window.
TEST(ConsensusFromRead, BuildsOneIndelAndRefusesOthers) {
    const std::string text = "GGGGGACGTACGTACGTTTTTCCCCC";  // window from 1000
    auto r = read({.pos = 1005, .cigar = "4M2I4M", .seq = "ACGTGGACGT"});
    AlignedRead a(r.get(), 0, 0);
    a.setCoreCigar();
    Consensus c;
    ASSERT_TRUE(consensusFromRead(text, 1000, a, c));
    EXPECT_EQ(5, c.startOffset);
    EXPECT_EQ("GGGGGACGTGGACGTACGTTTTTCCCCC", c.sequence);
    EXPECT_EQ("4M2I4M", cig(c.cigar));
    auto n = read({.name = "n", .pos = 1005, .cigar = "4M2I4M", .seq = "ACGTNGACGT"});
    AlignedRead an(n.get(), 0, 0);
    an.setCoreCigar();
    EXPECT_FALSE(consensusFromRead(text, 1000, an, c));
    auto two = read({.name = "t", .pos = 1005, .cigar = "2M1D2M1I4M", .seq = "ACTATACGT"});
    AlignedRead at(two.get(), 0, 0);
    at.setCoreCigar();
    EXPECT_FALSE(consensusFromRead(text, 1000, at, c));
    auto before = read({.name = "b", .pos = 999, .cigar = "4M1D4M", .seq = "GGGGACGT"});
    AlignedRead ab(before.get(), 0, 0);
    ab.setCoreCigar();
    EXPECT_FALSE(consensusFromRead(text, 1000, ab, c));
}

// The indel moves base by base, not by whole repeat units. In GCACACTG the deletion of AC at
// indexes 4-5 becomes one of CA at 1-2, three steps to the left, and both leave GCACTG. When the
// block before it is used up, as in 3M1D4M to 1D7M, no 0M is left in front.
TEST(LeftAlignIndel, MovesThroughRepeatsOnly) {
    struct Case {
        const char* ref;
        const char* seq;
        const char* cigar;
        const char* expect;
    } cases[] = {
        {"GCAAAATG", "GCAAATG", "5M1D2M", "2M1D5M"},
        {"GCAAATG", "GCAAAATG", "5M1I2M", "2M1I5M"},
        {"GCACACTG", "GCACTG", "4M2D2M", "1M2D5M"},
        {"GCATGCTG", "GCATGTG", "5M1D2M", "5M1D2M"},      // nothing to move
        {"AAAAAAAA", "AAAAAAA", "3M1D4M", "1D7M"},        // at most the length of the block before
        {"GCAAAATG", "GCAAATG", "2M1D1M1D3M", "2M1D1M1D3M"},  // two indels: unchanged
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> out;
        leftAlignIndel(cigar(c.cigar), c.ref, c.seq, 0, 0, out);
        EXPECT_EQ(c.expect, cig(out)) << c.ref << " " << c.cigar;
    }
}

// One placement of a read on a consensus: b is the offset on the consensus sequence at which the
// unclipped part of the read begins. A null expectCigar means that the call must fail, which
// differs from the empty string.
struct ApplyCase {
    const char* consensusCigar;
    int startOffset;
    const char* readCigar;
    int readLen;
    int b;
    const char* expectCigar;  // "" = keeps its alignment
    int64_t expectStart;      // -1: unchanged
};

TEST(ApplyConsensus, Table) {
    // Consensus with 20 bases before a 3-base indel; window start 1000.
    const ApplyCase cases[] = {
        {"20M3I30M", 0, "10M", 10, 5, "", 1005},             // ends before the indel
        {"20M3I30M", 0, "20M", 20, 10, "10M3I7M", 1010},      // spans the insertion
        {"20M3I30M", 0, "12M", 12, 10, "10M2I", 1010},        // ends inside the insertion
        {"20M3I30M", 0, "10M", 10, 21, "2I8M", 1020},         // starts inside it: leading I
        {"20M3I30M", 0, "2M", 2, 21, "2I", 1020},             // up to its end
        {"20M3I30M", 0, "1M", 1, 21, "1I", -1},               // inside it whole
        {"20M3I30M", 0, "10M", 10, 23, "", -1},               // after it
        {"20M3D30M", 0, "20M", 20, 10, "10M3D10M", 1010},
        {"20M3D30M", 0, "10M", 10, 25, "", -1},
        {"15M3D30M", 5, "20M", 20, 10, "10M3D10M", 1010},     // start offset counts
        {"5S3D30M", 0, "20M", 20, 10, nullptr, -1},           // other shapes fail
        {"3I30M", 0, "10M", 10, 1, "2I8M", 1000},
        {"20M3I30M", 0, "3S20M2S", 25, 10, "3S10M3I7M2S", 1010},
    };
    for (const ApplyCase& c : cases) {
        // The old position 990 equals none of the expected starts, so a start carried over from
        // the old alignment cannot pass for a computed one.
        auto r = read({.pos = 990, .cigar = c.readCigar, .seq = std::string((size_t)c.readLen, 'A')});
        // The clip lengths are taken from the cigar and handed to the AlignedRead. In the row
        // 3S20M2S only the 20 core bases are laid on the consensus, and the clips come back around
        // the new cigar.
        int head = 0, tail = 0;
        r->countClippedBases(head, tail, 0);
        AlignedRead a(r.get(), head, tail);
        Consensus con;
        con.cigar = cigar(c.consensusCigar);
        con.startOffset = c.startOffset;
        const bool ok = applyConsensus(con, 1000, a, c.b);
        if (!c.expectCigar) {
            EXPECT_FALSE(ok) << c.consensusCigar;
            continue;
        }
        ASSERT_TRUE(ok) << c.consensusCigar << " " << c.b;
        EXPECT_EQ(c.expectCigar, cig(a.newCigar)) << c.consensusCigar << " " << c.readCigar << " " << c.b;
        if (c.expectStart >= 0) EXPECT_EQ(c.expectStart, a.newStart) << c.consensusCigar << " " << c.b;
        else EXPECT_EQ(-1, a.newStart);
    }
}

// The read AACAA has its only mismatch, the C, in column 2. Shifted to start 1 the C falls on
// column 3, so there is still one mismatching column and the move is refused.
TEST(ReducesMismatchColumns, RejectsMovingAMismatchColumn) {
    const std::string text(10, 'A');
    auto r = read({.pos = 0, .cigar = "5M", .seq = "AACAA"});
    AlignedRead a(r.get(), 0, 0);
    a.newCigar = cigar("5M");
    a.newStart = 1;
    std::vector<AlignedRead*> v{&a};
    EXPECT_FALSE(reducesMismatchColumns(v, text, 0, nullptr));
    // As an inserted base the C is compared with no reference base, so the mismatching column
    // disappears and the new alignment is accepted.
    a.newCigar = cigar("2M1I2M");
    a.newStart = 0;
    EXPECT_TRUE(reducesMismatchColumns(v, text, 0, nullptr));
    std::vector<AlignedRead*> none;
    EXPECT_TRUE(reducesMismatchColumns(none, text, 0, nullptr));
}

TEST(ScoreReadOnSequence, QualitiesOfMismatchesAndOverhangs) {
    std::string q = {10, 20, 30, 40, 50, 60};
    auto r = read({.pos = 100, .cigar = "1S5M", .seq = "TACGTN", .qual = q});
    // Soft clip removed: ACGTN laid from text index 0.
    EXPECT_EQ(0, scoreReadOnSequence(*r, "ACGTA", 100, 1, 0, 0, 1 << 30));
    // The core ACGTN carries qualities 20 to 60. Against ATGAA the C costs 30 and the T costs 50,
    // while the N over the last A costs nothing.
    EXPECT_EQ(30 + 50, scoreReadOnSequence(*r, "ATGAA", 100, 1, 0, 0, 1 << 30));
    // Two bases beyond the end of the text cost 99 each; N never mismatches.
    EXPECT_EQ(99 * 2, scoreReadOnSequence(*r, "ACG", 100, 1, 0, 0, 1 << 30));
    // The last argument is a limit. Once the sum is above it, callers may rely only on the result
    // being larger than the limit, so the test does not ask for an exact total.
    EXPECT_GT(scoreReadOnSequence(*r, "TTTTT", 100, 1, 0, 0, 5), 5);
    // Scoring by the read's own cigar steps over the deleted G: A, C and T match, and N meets the
    // final A. Unlike in scoreReadOnSequence, that N adds its quality, 8.
    auto own = read({.name = "o", .pos = 101, .cigar = "2M1D2M", .seq = "ACTN", .qual = std::string{5, 6, 7, 8}});
    EXPECT_EQ(8, scoreReadAlignment(*own, "GACGTA", 100));  // N counts against A
}

// Random targets: a reference window, consensuses with one indel each, reads from them.
struct Scenario {
    std::string window;
    std::vector<Consensus> cons;
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::vector<std::unique_ptr<AlignedRead>> aligned;
    // Non-owning pointers into aligned, whose elements in turn point into reads. The objects live
    // on the heap, so returning the Scenario by value leaves the pointers valid, but they must not
    // outlive it.
    std::vector<AlignedRead*> ptrs;
};

Scenario makeScenario(unsigned seed) {
    std::mt19937 g(seed);
    Scenario s;
    s.window = randomBases(300, g);
    const int64_t W = 5000;
    const int nc = 2 + (int)(g() % 6);
    for (int i = 0; i < nc; ++i) {
        Consensus c;
        const int64_t pos = W + 100 + (int64_t)(g() % 100);
        // The alternative begins with the window's own base at pos, the anchor createConsensus is
        // given in the other tests too. Insertions add 1 to 4 bases; the other branch deletes 1 to
        // 4.
        if (g() % 2) createConsensus(s.window, W, pos, 1, std::string(1, s.window[(size_t)(pos - W)]) + randomBases(1 + g() % 4, g), c);
        else createConsensus(s.window, W, pos, 2 + (int)(g() % 4), std::string(1, s.window[(size_t)(pos - W)]), c);
        s.cons.push_back(std::move(c));
    }
    const int nr = 5 + (int)(g() % 40);
    for (int i = 0; i < nr; ++i) {
        const Consensus& src = s.cons[g() % s.cons.size()];
        const int64_t at = 30 + (int64_t)(g() % 150);
        // The offset is at most 179 and a consensus has at least 296 bases, so substr always
        // returns the full 60. Reads drawn from behind the indel are still given W + at as
        // position, which leaves them shifted against the reference by the indel's length.
        std::string seq = src.sequence.substr((size_t)at, 60);
        for (char& ch : seq)
            if (g() % 20 == 0) ch = "ACGT"[g() % 4];
        std::string q;
        for (size_t k = 0; k < seq.size(); ++k) q += (char)(10 + g() % 30);
        std::string name = "r";
        name.append(std::to_string(i));
        s.reads.push_back(read({.name = name, .flag = (g() % 10 == 0) ? 0x400 : 0,
                                .pos = (int)(W + at), .cigar = std::to_string(seq.size()) + "M", .seq = seq, .qual = q}));
        auto a = std::make_unique<AlignedRead>(s.reads.back().get(), 0, 0);
        // Both scores of the present alignment are filled in before the search, because
        // findBestConsensus takes them from the AlignedRead to judge whether a placement is an
        // improvement.
        a->mismatchScore = scoreReadOnSequence(*s.reads.back(), s.window, W, 0, 0, 0, INT64_MAX);
        a->alignedScore = scoreReadAlignment(*s.reads.back(), s.window, W);
        s.ptrs.push_back(a.get());
        s.aligned.push_back(std::move(a));
    }
    return s;
}

TEST(FindBestConsensus, PooledAndSerialChooseAlike) {
    thread_coop pool;
    pool.start_workers(3);
    for (unsigned seed = 1; seed <= 60; ++seed) {
        Scenario s = makeScenario(seed);
        // The search writes scores into the consensuses it is given, so each variant works on its
        // own copy. The pooled copy and its index vectors are reused for all three chunk sizes, so
        // a run must not build on the results of the one before.
        std::vector<Consensus> serialCons = s.cons, pooledCons = s.cons;
        std::vector<int> si, sp, pi, pp;
        const Consensus* a = findBestConsensus(s.window, 5000, s.ptrs, serialCons, si, sp);
        // The sizes go from single items to 50, which is more than the 44 reads or 7 consensuses a
        // scenario can have, so both finely split and undivided work are compared with the serial
        // result.
        for (int chunk : {1, 7, 50}) {
            const Consensus* b = findBestConsensusCoop(&pool, s.window, 5000, s.ptrs, pooledCons, pi, pp, chunk);
            ASSERT_TRUE(a && b);
            // The two results point into different vectors, so their indexes are compared, not the
            // addresses.
            EXPECT_EQ(a - serialCons.data(), b - pooledCons.data()) << seed;
            EXPECT_EQ(a->score, b->score) << seed;
            EXPECT_EQ(si, pi) << seed;
            EXPECT_EQ(sp, pp) << seed;
        }
    }
    pool.shutdown();
}

TEST(FindBestConsensus, NoReadsGivesTheFirstAndAReadThatFitsNowhereIsNotAssigned) {
    std::mt19937 g(5);
    const std::string window = randomBases(200, g);
    std::vector<Consensus> cons(2);
    createConsensus(window, 0, 100, 3, window.substr(100, 1), cons[0]);
    createConsensus(window, 0, 120, 1, window.substr(120, 1) + "TT", cons[1]);
    std::vector<AlignedRead*> none;
    std::vector<int> idx, pos;
    EXPECT_EQ(&cons[0], findBestConsensus(window, 0, none, cons, idx, pos));
    EXPECT_TRUE(idx.empty());
    // Random bases: its own alignment is as good as any placement.
    auto r = read({.pos = 20, .cigar = "40M", .seq = randomBases(40, g)});
    AlignedRead a(r.get(), 0, 0);
    a.mismatchScore = scoreReadOnSequence(*r, window, 0, 0, 0, 0, INT64_MAX);
    // With an aligned score of 0 no placement can be strictly better, so the read is not assigned.
    // It still counts in the consensus score with its own mismatch score, as the last check shows.
    a.alignedScore = 0;  // nothing may beat an alignment without mismatches
    std::vector<AlignedRead*> one{&a};
    const Consensus* best = findBestConsensus(window, 0, one, cons, idx, pos);
    ASSERT_TRUE(best);
    EXPECT_TRUE(idx.empty());
    EXPECT_EQ(a.mismatchScore, best->score);
}

// One read 55 bases from 1050 that carries a 2-base deletion at 1100 but is aligned without it:
// its last five bases mismatch with the given qualities. The known deletion explains it fully.
struct ThresholdCase {
    std::string text;
    std::unique_ptr<BAMRead> r;
    ThresholdCase(int lastQual) {
        std::mt19937 g(9);
        text = randomBases(200, g);
        // Read without the deletion, the final GTACG of the read faces ACGTA at 1100-1104, and all
        // five bases differ. With the deletion it faces the GTACG at 1102-1106 and matches.
        text.replace(99, 8, "TACGTACG");  // window from 1000: deleted "AC" at 1100-1101
        std::string seq = text.substr(50, 50) + text.substr(102, 5);
        std::string q(55, (char)30);
        for (int i = 50; i < 54; ++i) q[(size_t)i] = 10;
        q[54] = (char)lastQual;
        r = read({.pos = 1050, .cigar = "55M", .seq = seq, .qual = q, .aux = intTag("NM", 'C', 5)});
    }
};

TEST(CleanWindow, RealignsFromAnImprovementOfFiveOn) {
    // The mismatching qualities add up to 4 x 10 + lastQual. With 10 the improvement is (50 - 0) x
    // 0.1 = 5.0 and the read is realigned, so the limit itself is enough.
    for (int lastQual : {10, 9}) {
        ThresholdCase c(lastQual);
        std::vector<Read*> reads{c.r.get()};
        std::vector<KnownEvent> known{{1099, 1102, "TAC", "T"}};
        std::unordered_map<Read*, AlignedRead*> out;
        RealignTarget t("c", 1099, 1099, 1105, TARGET_INDEL);
        t.indelStop = 1101;
        ReadCleaner::cleanWindow(t, reads, c.text, 1000, 1050, 1105, known, CleaningSetup(), out);
        if (lastQual == 9) {
            EXPECT_TRUE(out.empty());  // (49 - 0) x 0.1 = 4.9
            continue;
        }
        ASSERT_EQ(1u, out.size());
        AlignedRead* a = out.begin()->second;
        EXPECT_EQ("50M2D5M", cig(a->newCigar));
        EXPECT_EQ(1050, a->newStart);
        // The five mismatches are gone and the two deleted bases count instead, so NM falls from 5
        // to 2.
        EXPECT_EQ(2, a->NM);
        EXPECT_EQ(60 + 10, a->realignedMapQ);
        bam1_t* b = a->getRecord(false);
        EXPECT_STREQ("55M", bam_tag_string(bam_find_tag(b, "OC")));
        EXPECT_EQ(2, bam_tag_int(bam_find_tag(b, "NM")));
        // The map holds raw pointers that the caller has to delete. This comes last because the
        // checks above still read from them.
        for (auto& kv : out) delete kv.second;
    }
}

}  // namespace
