// Packed sequences of the SV stages: the format, the pool, the reverse-complement table, the text
// helpers and the two matching primitives, each word-wise routine checked against a base-by-base
// count over random sequences.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "algo/sv/sv_packed_seq.h"
#include "algo/sv/sv_stage_data.h"

namespace {

// Packs text (ACGT only) from base offset `pad` on into fresh words.
std::vector<BASE_BIN_TYPE> packText(const std::string& s, size_t pad = 0) {
    std::vector<BASE_BIN_TYPE> w(packedWordCount(s.size() + pad) + 1, 0);
    for (size_t i = 0; i < s.size(); ++i) {
        const uint64_t code = std::string("ACGT").find(s[i]);
        w[(i + pad) / 32] |= code << (2 * ((i + pad) % 32));
    }
    return w;
}

std::string randomBases(std::mt19937& rng, size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

TEST(SvPackedSeq, PackSequenceOrientsBothSides) {
    SeqWordPool pool;
    PointMtStruct left;
    left.side = 'L';
    packSequence(left, "ACGT", "TT", pool);
    EXPECT_EQ(left.clipLen, 4);
    EXPECT_EQ(left.refLen, 2);
    EXPECT_EQ(left.seq[0], 0xFE4u);
    PointMtStruct right;
    right.side = 'R';
    packSequence(right, "ACGT", "TT", pool);
    EXPECT_EQ(right.seq[0], 0xE4u);  // ACGT reverse-complemented is ACGT, TT gives AA
    // In read orientation both give their parts back.
    EXPECT_EQ(clipSeq(left), "ACGT");
    EXPECT_EQ(anchorSeq(left), "TT");
    EXPECT_EQ(clipSeq(right), "ACGT");
    EXPECT_EQ(anchorSeq(right), "TT");
    EXPECT_EQ(readSeq(right), "TTACGT");  // anchored then clipped, as the read has them
}

TEST(SvPackedSeq, WordCounts) {
    const struct {
        size_t bases, words;
    } cases[] = {{0, 0}, {1, 1}, {32, 1}, {33, 2}, {64, 2}, {65, 3}};
    for (const auto& c : cases) EXPECT_EQ(packedWordCount(c.bases), c.words) << c.bases;
    SeqWordPool pool;
    PointMtStruct empty;
    packSequence(empty, "", "", pool);
    EXPECT_EQ(empty.seq, nullptr);
    EXPECT_EQ(pool.blockCount(), 0u);
}

TEST(SvPackedSeq, PoolBlocks) {
    SeqWordPool pool;
    BASE_BIN_TYPE* a = pool.take(100);
    BASE_BIN_TYPE* b = pool.take(100);
    EXPECT_EQ(b, a + 100);
    EXPECT_EQ(pool.blockCount(), 1u);
    EXPECT_EQ(pool.blockWords(0), SeqWordPool::kBlockWords);
    BASE_BIN_TYPE* big = pool.take(200000);
    ASSERT_EQ(pool.blockCount(), 2u);
    EXPECT_EQ(pool.blockWords(1), 200000u);
    EXPECT_EQ(big[199999], 0u);
    pool.take(10);
    ASSERT_EQ(pool.blockCount(), 3u);
    EXPECT_EQ(pool.blockWords(2), SeqWordPool::kBlockWords);
}

TEST(SvPackedSeq, RevCompTable) {
    std::vector<uint16_t> t(65536);
    MakeRevCompTable(t.data());
    EXPECT_EQ(t[0x0000], 0xFFFF);
    EXPECT_EQ(t[0x001B], 0x1BFF);
    // An involution.
    for (unsigned w : {0u, 1u, 0x1234u, 0xFFFFu, 0xA5C3u}) EXPECT_EQ(t[t[w]], w);
}

TEST(SvPackedSeq, ReverseComplementWordsMatchesText) {
    std::mt19937 rng(7);
    for (size_t n : {1u, 31u, 32u, 33u, 70u, 96u}) {
        const std::string s = randomBases(rng, n);
        const auto w = packText(s);
        const size_t nw = packedWordCount(n);
        std::vector<BASE_BIN_TYPE> rc(nw);
        reverseComplementWords(w.data(), nw, rc.data());
        const size_t pad = 32 * nw - n;
        EXPECT_EQ(decodeBases(rc.data(), pad / 32, (unsigned)(pad % 32), n), reverseComplement(s)) << n;
    }
}

TEST(SvPackedSeq, TextHelpers) {
    EXPECT_EQ(complementBase('A'), 'T');
    EXPECT_EQ(complementBase('N'), 'N');
    EXPECT_EQ(complementBase('x'), 'N');
    EXPECT_EQ(reverseComplement("AACGTN"), "NACGTT");
    const auto w = packText("ACGTACGTAC");
    EXPECT_EQ(baseAt(w.data(), 1, 'L'), 'C');
    EXPECT_EQ(baseAt(w.data(), 1, 'R'), 'G');
}

TEST(SvPackedSeq, CompareAtShift) {
    unsigned a = 0, b = 0;
    int len = 0;
    EXPECT_FALSE(compareAtShift("ACGTAC", "GTAC", 2, a, b, len));
    EXPECT_EQ(a, 2u);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(len, 4);
    compareAtShift("ACGTAC", "GTAC", -1, a, b, len);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 1u);
    EXPECT_TRUE(compareAtShift("ACGTAC", "GTAA", 2, a, b, len));
    // A shift past the end of either text leaves no overlap: they differ, and nothing past an end
    // is read.
    for (int shift : {7, 20, -5, -9}) {
        EXPECT_TRUE(compareAtShift("ACGTAC", "GTAC", shift, a, b, len)) << shift;
        EXPECT_LT(len, 0) << shift;
    }
    EXPECT_FALSE(compareAtShift("ACGTAC", "GTAC", 6, a, b, len));  // touching ends: empty overlap
    EXPECT_EQ(len, 0);
}

// The word-wise extensions against a base-by-base count, at every slot alignment.
TEST(SvPackedSeq, MatchLengthsAgreeWithPlainCount) {
    std::mt19937 rng(11);
    for (int round = 0; round < 400; ++round) {
        const size_t n1 = 20 + rng() % 120, n2 = 20 + rng() % 120, off1 = rng() % 40;
        std::string s1 = randomBases(rng, n1), s2 = randomBases(rng, n2);
        const unsigned p1 = (unsigned)(rng() % n1), p2 = (unsigned)(rng() % n2);
        // A long common stretch around the start points, broken at a random place.
        for (size_t k = 0; p1 + k < n1 && p2 + k < n2 && k < (size_t)(rng() % 100); ++k) s2[p2 + k] = s1[p1 + k];
        for (size_t k = 0; k <= p1 && k <= p2 && k < (size_t)(rng() % 100); ++k) s2[p2 - k] = s1[p1 - k];
        const auto w1 = packText(s1, off1), w2 = packText(s2);
        const int fn = (int)std::min(n1 - p1, n2 - p2);
        unsigned fwd = 0;
        while ((int)fwd < fn && s1[p1 + fwd] == s2[p2 + fwd]) ++fwd;
        EXPECT_EQ(forwardMatchLength(w1.data(), off1, p1, w2.data(), p2, fn), fwd);
        const int bn = (int)std::min(p1, p2) + 1;
        unsigned bwd = 0;
        while ((int)bwd < bn && s1[p1 - bwd] == s2[p2 - bwd]) ++bwd;
        EXPECT_EQ(backwardMatchLength(w1.data(), off1, p1, w2.data(), p2, bn), bwd);
    }
    const auto w = packText("ACGT");
    EXPECT_EQ(forwardMatchLength(w.data(), 0, 0, w.data(), 0, 0), 0u);
    EXPECT_EQ(backwardMatchLength(w.data(), 0, 3, w.data(), 3, -1), 0u);
}

struct PartialCase {
    const char* what;
    int mismatchAt;  // -1: none
    size_t length;
    unsigned bp, minOverlap, minFlank;
    bool rejected;
    unsigned fwdLen, bwdLen;
};

TEST(SvPackedSeq, CheckPartialMatch2) {
    const PartialCase cases[] = {
        {"identical", -1, 100, 40, 40, 10, false, 60, 40},
        {"mismatch near the breakpoint", 45, 100, 40, 40, 10, true, 0, 0},
        {"mismatch far after it", 70, 100, 40, 71, 10, false, 30, 41},
        {"too little left for minOverlap", 70, 100, 40, 72, 10, true, 0, 0},
        // Overlaps shorter than a word (a minMatchLen of 25 reaches them).
        {"short identical overlap", -1, 28, 12, 25, 10, false, 16, 12},
        {"short overlap broken after the flank", 24, 28, 12, 20, 10, false, 12, 13},
        {"short overlap broken inside the flank", 15, 28, 12, 20, 10, true, 0, 0},
    };
    std::mt19937 rng(5);
    for (const PartialCase& c : cases) {
        const std::string a = randomBases(rng, c.length);
        std::string b = a;
        if (c.mismatchAt >= 0) b[(size_t)c.mismatchAt] = a[(size_t)c.mismatchAt] == 'A' ? 'C' : 'A';
        const auto wa = packText(a), wb = packText(b);
        unsigned s1 = 0, s2 = 0, fwd = 0, bwd = 0;
        int overlap = 0;
        const bool rejected = checkPartialMatch2(wa.data(), a.size(), 0, wb.data(), b.size(), 0, s1, s2, overlap,
                                                 c.minOverlap, c.bp, c.bp, c.minFlank, fwd, bwd);
        EXPECT_EQ(rejected, c.rejected) << c.what;
        EXPECT_EQ(overlap, (int)c.length) << c.what;
        if (!c.rejected) {
            EXPECT_EQ(fwd, c.fwdLen) << c.what;
            EXPECT_EQ(bwd, c.bwdLen) << c.what;
        }
    }
}

TEST(SvPackedSeq, CheckPartialMatch2AtShiftsAndOffsets) {
    // seq2 is seq1 from base 10 on; seq1 read from base offset 5 of its words.
    std::mt19937 rng(9);
    const std::string a = randomBases(rng, 90);
    const std::string b = a.substr(10);
    const auto wa = packText(a, 5), wb = packText(b);
    unsigned s1 = 0, s2 = 0, fwd = 0, bwd = 0;
    int overlap = 0;
    EXPECT_FALSE(checkPartialMatch2(wa.data(), a.size(), 5, wb.data(), b.size(), 10, s1, s2, overlap, 40, 50, 40, 10,
                                    fwd, bwd));
    EXPECT_EQ(s1, 10u);
    EXPECT_EQ(overlap, 80);
    EXPECT_EQ(fwd, 40u);  // from seq1's breakpoint 50 to its end
    EXPECT_EQ(bwd, 40u);
    // At a wrong shift the sequences do not agree.
    EXPECT_TRUE(checkPartialMatch2(wa.data(), a.size(), 5, wb.data(), b.size(), 11, s1, s2, overlap, 40, 50, 40, 10,
                                   fwd, bwd));
    // An overlap below minOverlap is rejected at once.
    EXPECT_TRUE(checkPartialMatch2(wa.data(), a.size(), 5, wb.data(), b.size(), 60, s1, s2, overlap, 40, 50, 40, 10,
                                   fwd, bwd));
}

TEST(SvPackedSeq, ExtractJunctionSeq) {
    const auto w = packText("AAAACCCGGGTTTT");
    std::string o1, o2;
    extractJunctionSeq(3, w.data(), 0, 4, 14, false, true, o1, o2, 0);
    EXPECT_EQ(o1, "CCC");
    EXPECT_EQ(o2, "GGG");
    extractJunctionSeq(0, w.data(), 0, 4, 14, false, false, o1, o2, 0);
    EXPECT_TRUE(o1.empty() && o2.empty());
    extractJunctionSeq(5, w.data(), 0, 4, 6, false, false, o1, o2, 0);  // only 2 bases matched past the boundary
    EXPECT_EQ(o1, "CC");
}

}  // namespace
