/*
 * Checks the SOFTCLIP and SEMIGLOBAL behaviour of an aligner that strips the shared ends of two
 * sequences, the helpers that glue those ends back onto a cigar, and an aligner that marks
 * ambiguous results. Sequences go through alignWith, which wraps one align call and returns the
 * cigar together with its result record. Expected values come either from hand-worked cigars and
 * scores or from the plain SWPairwiseAlignment run on the same pair. The random tests draw from
 * fixed seeds, so a failing pair comes up again on the next run.
 */
#include "algo/smithwaterman/sw_pairwise_alignment_prefix.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "algo/smithwaterman/sw_pairwise_alignment.h"
#include "algo/smithwaterman/sw_pairwise_alignment_with_alter_path.h"
#include "algo/smithwaterman/sw_test_util.h"

using namespace SMITHWATERMAN;
using swtest::cigarString;

namespace {

std::string pad(const std::string& s) { return std::string(swPad) + s + std::string(swPad); }

// Keeps the cigar beside the result that points to it. str() reads the member directly rather than
// through r.cigar, so it still works on a copied Aln.
struct Aln {
    Cigar cigar;
    SWResult r;
    std::string str() const { return cigarString(cigar); }
};

Aln alignWith(SmithWaterman& sw, const std::string& ref, const std::string& read,
              const SWParameters& p = defaultSWParameters) {
    Aln out;
    // The aligner writes its operations through this pointer, so it must be set before align is
    // called.
    out.r.cigar = &out.cigar;
    sw.align(&out.r, ref.data(), static_cast<int>(ref.size()), read.data(),
             static_cast<int>(read.size()), &p, nullptr, 0);
    return out;
}

// The haplotype-to-haplotype configuration.
SWPairwiseAlignmentPrefix hapToHap(bool redo = false) {
    // The third argument is the redoOnMark switch. The other prefix aligners built below pass
    // false for all three flags.
    return SWPairwiseAlignmentPrefix(SOFTCLIP, true, redo, true);
}

struct PrefixCase {
    const char* name;
    const char* ref;  // padded before use
    const char* read;
    const char* cigar;
    int score;
    bool tieMark;
    bool shiftable;
};

// Each pad adds ten letters, so ACGT against itself gives 4 + 2 * 10 = 24M. Equal haplotypes and
// the one-letter indels expect score 0 in spite of their matches. The other rows hold full sums:
// insertion_in_middle has 28 matches, 28 * 200 - 260 = 5340, and read_prefix_of_reference has 24
// matches and a gap of four, 24 * 200 - (260 + 3 * 11) = 4507.
const PrefixCase kPrefixCases[] = {
    {"equal", "ACGT", "ACGT", "24M", 0, false, false},
    // prefix 13 shortened by the length difference to 12; suffix 13; nothing left on the
    // reference side; the letters before the insertion and before the suffix are both C
    {"one_letter_insertion", "ACGTA", "ACGGTA", "12M1I13M", 0, false, true},
    {"one_letter_deletion", "ACGGTA", "ACGTA", "12M1D13M", 0, false, true},
    {"one_mismatch", "ACGTTGCA", "ACGATGCA", "28M", -150 + 27 * 200, false, false},
    // the middle C against CA aligns with an insertion, which always carries the tie mark
    {"insertion_in_middle", "AACCGGTT", "AACCAGGTT", "14M1I14M", 5340, true, true},
    {"read_prefix_of_reference", "ACGTAAAA", "ACGT", "14M4D10M", 4507, false, true},
};

class PrefixCases : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(PrefixCases, HaplotypeToHaplotype) {
    const PrefixCase& c = GetParam();
    auto sw = hapToHap();
    const Aln out = alignWith(sw, pad(c.ref), pad(c.read));
    EXPECT_EQ(out.str(), c.cigar);
    EXPECT_EQ(out.r.offset, 0);
    EXPECT_EQ(out.r.score, c.score);
    EXPECT_EQ(out.r.tieMark, c.tieMark);
    EXPECT_EQ(out.r.shiftable, c.shiftable);
    EXPECT_EQ(out.r.secondMark, 0);

    // With redoOnMark, a marked or shiftable result is replaced by the plain whole alignment.
    auto redo = hapToHap(true);
    const Aln again = alignWith(redo, pad(c.ref), pad(c.read));
    // Either mark alone is enough to trigger the second alignment. An unmarked result must come
    // back unchanged, including the score 0 of the equal pair.
    if (c.tieMark || c.shiftable) {
        SWPairwiseAlignment plain(false, SOFTCLIP);
        const Aln expect = alignWith(plain, pad(c.ref), pad(c.read));
        EXPECT_EQ(again.str(), expect.str());
        EXPECT_EQ(again.r.score, expect.r.score);
        EXPECT_EQ(again.r.offset, expect.r.offset);
        EXPECT_EQ(again.r.shiftable + again.r.tieMark + again.r.secondMark, 0);
    } else {
        EXPECT_EQ(again.str(), out.str());
        EXPECT_EQ(again.r.score, out.r.score);
    }
}

INSTANTIATE_TEST_SUITE_P(SWPairwiseAlignmentPrefix, PrefixCases, ::testing::ValuesIn(kPrefixCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty read yields an empty cigar, not a deletion of the reference, because the reference's
// tail is free here. An empty reference turns the whole read into one insertion.
TEST(SWPairwiseAlignmentPrefix, EmptySequencesInPrefixMode) {
    SWPairwiseAlignmentPrefix sw(SEMIGLOBAL, false, false, false);
    Aln a = alignWith(sw, "ACGT", "");
    EXPECT_EQ(a.str(), "");
    EXPECT_EQ(a.r.offset, 0);
    Aln b = alignWith(sw, "", "ACG");
    EXPECT_EQ(b.str(), "3I");
    EXPECT_EQ(b.r.offset, 0);
    // Without the pad the plain aligner runs and checks the lengths itself.
    SWPairwiseAlignmentPrefix soft(SOFTCLIP, false, false, false);
    EXPECT_THROW(alignWith(soft, "ACGT", ""), std::runtime_error);
}

TEST(SWPairwiseAlignmentPrefix, UnpaddedReferenceFallsBackToPlainAlignment) {
    SWPairwiseAlignmentPrefix sw(SOFTCLIP, false, false, false);
    SWPairwiseAlignment plain(false, SOFTCLIP);
    // The second pair starts with nine N on both sides, one letter fewer than the length of the
    // pad, so a long shared start alone must not change the result.
    for (auto [ref, read] : {std::pair{"ACGTACGTACGT", "ACGT"}, {"NNNNNNNNNACGT", "NNNNNNNNNACGT"},
                             {"ACGTTTACGT", "ACGTACGT"}}) {
        const Aln a = alignWith(sw, ref, read), b = alignWith(plain, ref, read);
        EXPECT_EQ(a.str(), b.str());
        EXPECT_EQ(a.r.offset, b.r.offset);
        EXPECT_EQ(a.r.score, b.r.score);
    }
}

TEST(SWPairwiseAlignmentPrefix, PrefixModeAlignsTheRemainderSemiglobally) {
    SWPairwiseAlignmentPrefix sw(SEMIGLOBAL, false, false, false);
    // prefix ACGT, then TTT against TGTTAA: the remainder keeps the reference's tail free.
    const Aln a = alignWith(sw, "ACGTTTTCCC", "ACGTTGTT");
    SWPairwiseAlignment semi(false, SEMIGLOBAL);
    const Aln rest = alignWith(semi, "TTTCCC", "TGTT");
    // The expected cigar is built by hand: four matches are glued before the remainder's cigar,
    // and they add 4 * 200 = 800 to its score.
    Cigar expect = rest.cigar;
    prependPrefixMatch(expect, 4, "ACGTTTTCCC", "ACGTTGTT");
    EXPECT_EQ(a.str(), cigarString(expect));
    EXPECT_EQ(a.r.score, rest.r.score + 4 * 200);
    EXPECT_EQ(a.r.offset, 0);
}

TEST(PrefixGluing, ShiftTestsLookAtTheLettersBeforeTheIndel) {
    // Insertion right after a prefix of 3: shiftable when the prefix's last reference letter
    // equals the insertion's last read letter.
    Cigar c{1u << 4 | CIGAR_I, 4u << 4 | CIGAR_M};
    EXPECT_TRUE(prependPrefixMatch(c, 3, "ACGTACG", "ACGGTACG"));
    EXPECT_EQ(cigarString(c), "3M1I4M");
    // The inserted letter is now A while the prefix still ends in G, so the insertion cannot
    // shift.
    Cigar d{1u << 4 | CIGAR_I};
    EXPECT_FALSE(prependPrefixMatch(d, 3, "ACGTACG", "ACGATACG"));
    // Matches that meet at the joint must merge into one element, 2M and 2M into 4M, not stay as
    // two neighbours.
    Cigar m{2u << 4 | CIGAR_M};
    EXPECT_FALSE(prependPrefixMatch(m, 2, "AC", "AC"));
    EXPECT_EQ(cigarString(m), "4M");
    // A shared part of length zero must add no element, since a 0M would corrupt the cigar.
    Cigar e;
    EXPECT_FALSE(prependPrefixMatch(e, 0, "A", "A"));
    EXPECT_TRUE(e.empty());
    Cigar f;
    EXPECT_FALSE(appendSuffixMatch(f, 0, "A", 1, "A", 1));
    EXPECT_TRUE(f.empty());
    // A reference that is all suffix: the insertion before it has no letter to compare.
    Cigar g{1u << 4 | CIGAR_I};
    EXPECT_FALSE(appendSuffixMatch(g, 3, "ACG", 3, "TACG", 4));
    EXPECT_EQ(cigarString(g), "1I3M");
    // The deleted reference letter at index 2 and the one before it are both C, so the deletion
    // can move left.
    Cigar h{2u << 4 | CIGAR_M, 1u << 4 | CIGAR_D};
    EXPECT_TRUE(appendSuffixMatch(h, 2, "ACCGT", 5, "ACGT", 4));
    EXPECT_EQ(cigarString(h), "2M1D2M");
}

// Alternative-path aligner.

TEST(SWPairwiseAlignmentWithAlterPath, MarksAndCigars) {
    const SWParameters asm_{25, -50, -110, -6};
    SWPairwiseAlignmentWithAlterPath semi(false, SEMIGLOBAL);
    const Aln equal = alignWith(semi, "ACGTACGTAC", "ACGTACGTAC", asm_);
    EXPECT_EQ(equal.str(), "10M");
    EXPECT_EQ(equal.r.tieMark + equal.r.secondMark, 0);
    // The cigar covers 7 + 6 = 13 of the 16 reference letters; the last three are free in
    // SEMIGLOBAL and get no operation. The two inserted T take the leftmost of their equal
    // placements.
    const Aln ins = alignWith(semi, "ACGTACGTACGTAAAA", "ACGTACGTTTACGTA", asm_);
    EXPECT_EQ(ins.str(), "7M2I6M");
    EXPECT_EQ(ins.r.tieMark, 1);
    const Aln del = alignWith(semi, "ACGTACGTTTACGTA", "ACGTACGTACGTA", asm_);
    EXPECT_EQ(del.str(), "7M2D6M");
    // The flags are set, never cleared.
    Aln keep;
    // A caller that reuses an SWResult must reset the marks itself, or a mark from an earlier pair
    // stays. fillStatus, by contrast, is overwritten by each call, here from 9 to 0.
    keep.r.cigar = &keep.cigar;
    keep.r.tieMark = 1;
    keep.r.fillStatus = 9;
    semi.align(&keep.r, "ACGT", 4, "ACGT", 4, &asm_, nullptr, 0);
    EXPECT_EQ(keep.r.tieMark, 1);
    EXPECT_EQ(keep.r.fillStatus, 0);
    // No working buffer stays attached to the aligner after the call.
    EXPECT_EQ(semi.buffer, nullptr);
    EXPECT_THROW(alignWith(semi, "", "A"), std::runtime_error);
}

TEST(SWPairwiseAlignmentWithAlterPath, GapsOfAThousandLettersOrMoreStayExact) {
    std::mt19937 rng(3);
    const std::string head = swtest::randomSeq(rng, 40), gap = swtest::randomSeq(rng, 1200),
                      tail = swtest::randomSeq(rng, 40);
    // GLOBAL has to account for both sequences end to end, so the 1200 extra letters must appear
    // in the cigar as one gap between the two 40-letter flanks.
    SWPairwiseAlignmentWithAlterPath global(false, GLOBAL);
    const Aln del = alignWith(global, head + gap + tail, head + tail);
    EXPECT_EQ(del.str(), "40M1200D40M");
    EXPECT_EQ(del.r.secondMark, 0);
    const Aln ins = alignWith(global, head + tail, head + gap + tail);
    EXPECT_EQ(ins.str(), "40M1200I40M");
    EXPECT_EQ(ins.r.secondMark, 0);
    EXPECT_EQ(ins.r.tieMark, 1);
}

// Same recurrence as the plain aligner: same cigars and scores; every insertion sets the mark.
TEST(SWPairwiseAlignmentWithAlterPath, AgreesWithPlainAlignerOnRandomPairs) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> len(1, 50);
    std::uniform_real_distribution<double> rate(0, 0.4);
    const int strategies[] = {SOFTCLIP, GLOBAL, SEMIGLOBAL, ABSORB};
    for (int n = 0; n < swtest::kRandomPairs / 4; ++n) {
        const std::string ref = swtest::randomSeq(rng, len(rng));
        const std::string read = swtest::mutate(rng, ref, rate(rng));
        for (int s : strategies) {
            SWPairwiseAlignmentWithAlterPath alt(false, s);
            SWPairwiseAlignment plain(false, s);
            // Both aligners are built anew for each strategy, which is fixed at construction, and
            // get the same pair, so a difference can only come from the aligners themselves.
            const Aln a = alignWith(alt, ref, read), b = alignWith(plain, ref, read);
            ASSERT_EQ(a.str(), b.str()) << ref << " " << read << " " << s;
            ASSERT_EQ(a.r.score, b.r.score);
            ASSERT_EQ(a.r.offset, b.r.offset);
            // Insertions inside the matrix (not the finishing gap of GLOBAL) carry the mark.
            if ((s == SOFTCLIP || s == ABSORB) && a.str().find('I') != std::string::npos) {
                ASSERT_EQ(a.r.tieMark, 1) << ref << " " << read << " " << s;
            }
        }
    }
}

}  // namespace
