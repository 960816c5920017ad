#include "algo/smithwaterman/sw_pairwise_alignment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/smithwaterman/sw_matrix.h"
#include "algo/smithwaterman/sw_test_util.h"

using namespace SMITHWATERMAN;
using swtest::cigarString;

namespace {

struct Outcome {
    std::string cigar;
    int offset;
    int score;
    int endRow;
    int endColumn;
    Cigar raw;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << o.cigar << " offset " << o.offset << " score " << o.score << " end (" << o.endRow
              << "," << o.endColumn << ")";
}

Outcome run(SWPairwiseAlignment& sw, const std::string& ref, const std::string& read,
            const SWParameters& p = defaultSWParameters, const char* alphabet = nullptr) {
    Cigar cigar;
    SWResult r;
    r.cigar = &cigar;
    sw.align(&r, ref.data(), static_cast<int>(ref.size()), read.data(),
             static_cast<int>(read.size()), &p, alphabet,
             alphabet ? static_cast<int>(std::strlen(alphabet)) : 0);
    return {cigarString(cigar), r.offset, r.score, r.endRow, r.endColumn, cigar};
}

struct EdgeCase {
    const char* name;
    const char* ref;
    const char* read;
    int strategy;
    bool clamp;
    const char* cigar;
    int offset;
    int score;
};

// The placement rules users rely on: which of equal placements wins, how each strategy
// treats the ends, and where gaps go.
const EdgeCase kEdgeCases[] = {
    {"softclip_latest_row_wins", "ACGTACGTACGT", "ACGT", SOFTCLIP, false, "4M", 8, 800},
    {"semiglobal_first_placement", "ACGTACGTACGT", "ACGT", SEMIGLOBAL, false, "4M", 0, 800},
    {"global_leading_deletion", "ACGTACGTACGT", "ACGT", GLOBAL, false, "8D4M", 0, 463},
    {"deletion_left_aligned", "ACGTTTACGT", "ACGTACGT", SOFTCLIP, false, "3M2D5M", 0, 1329},
    {"insertion_left_aligned", "ACGTACGT", "ACGTTTACGT", SOFTCLIP, false, "3M2I5M", 0, 1329},
    {"softclip_leading_overhang", "ACGT", "TTACGT", SOFTCLIP, false, "2S4M", 0, 800},
    {"absorb_leading_overhang", "ACGT", "TTACGT", ABSORB, false, "6M", -2, 800},
    {"global_leading_insertion", "ACGT", "TTACGT", GLOBAL, false, "2I4M", 0, 529},
    {"softclip_trailing_overhang", "ACGTAC", "ACGTACGG", SOFTCLIP, false, "6M2S", 0, 1200},
    {"absorb_trailing_overhang", "ACGTAC", "ACGTACGG", ABSORB, false, "8M", 0, 1200},
    {"local_clipped_both_ends", "GGGACGTAAA", "TACGTT", LOCAL, true, "1S4M1S", 3, 800},
    {"local_nothing_matches", "AAAA", "CCC", LOCAL, true, "3S", 0, 0},
    {"clamped_softclip", "ACGTTTACGT", "ACGTACGT", SOFTCLIP, true, "3M2D5M", 0, 1329},
    // Floored cells forget the cost of the leading deletion.
    {"clamped_global", "ACGTACGTACGT", "ACGT", GLOBAL, true, "8D4M", 0, 600},
    {"clamped_semiglobal", "ACGTACGTACGT", "ACGT", SEMIGLOBAL, true, "4M", 0, 800},
    // No positive placement: the end cell lies on the border and the whole read is clipped.
    {"softclip_no_placement_row0", "AAAA", "C", SOFTCLIP, false, "1S", 0, 0},
    {"softclip_no_placement_col0", "AA", "CCC", SOFTCLIP, false, "3S", 2, 0},
    {"absorb_no_placement_col0", "AA", "CCC", ABSORB, false, "3M", 2, 0},
};

class EdgeCases : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(EdgeCases, CigarOffsetScore) {
    const EdgeCase& c = GetParam();
    SWPairwiseAlignment sw(c.clamp, c.strategy);
    const Outcome o = run(sw, c.ref, c.read);
    EXPECT_EQ(o.cigar, c.cigar);
    EXPECT_EQ(o.offset, c.offset);
    EXPECT_EQ(o.score, c.score);
    // The alphabet fill has no floor, so it only stands in for the unclamped affine fill.
    if (!c.clamp && c.strategy != LOCAL) {
        SWPairwiseAlignment viaAlphabet(false, c.strategy);
        EXPECT_EQ(run(viaAlphabet, c.ref, c.read, defaultSWParameters, "ACGTN"), o);
    }
}

INSTANTIATE_TEST_SUITE_P(SWPairwiseAlignment, EdgeCases, ::testing::ValuesIn(kEdgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SWPairwiseAlignment, EmptySequencesThrowBeforeWriting) {
    SWPairwiseAlignment sw(false, SOFTCLIP);
    Cigar cigar{0x55};
    SWResult r;
    r.cigar = &cigar;
    auto message = [&](const char* ref, int refLen, const char* read, int readLen) {
        try {
            sw.align(&r, ref, refLen, read, readLen, &defaultSWParameters, nullptr, 0);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(message("", 0, "", 0), "strlen(reference) == 0");
    EXPECT_EQ(message("", 0, "ACGT", 4), "strlen(reference) == 0");
    EXPECT_EQ(message("ACGT", 4, "", 0), "strlen(read) == 0");
    EXPECT_EQ(cigar, Cigar{0x55});
    EXPECT_EQ(r.offset, -1);
    EXPECT_EQ(r.score, 0);
    EXPECT_EQ(sw.buffer, nullptr);
    SWPairwiseAlignment clamped(true, LOCAL);
    EXPECT_THROW(clamped.align(&r, "A", 1, "", 0, &defaultSWParameters, nullptr, 0),
                 std::runtime_error);
}

TEST(SWPairwiseAlignment, CigarIsAppendedNotReplaced) {
    SWPairwiseAlignment sw(false, SOFTCLIP);
    Cigar cigar{5u << 4 | CIGAR_M};
    SWResult r;
    r.cigar = &cigar;
    sw.align(&r, "ACGTAC", 6, "ACGTACGG", 8, &defaultSWParameters, nullptr, 0);
    // The aligner reverses the whole array: the caller's word ends up last.
    EXPECT_EQ(cigarString(cigar), "6M2S5M");
}

TEST(AppendRun, MergesSameOperationAndSkipsEmptyRuns) {
    Cigar c;
    appendRun(c, RUN_M, 0);
    appendRun(c, RUN_M, -3);
    EXPECT_TRUE(c.empty());
    appendRun(c, RUN_M, 2);
    appendRun(c, RUN_M, 3);
    appendRun(c, RUN_I, 1);
    appendRun(c, RUN_D, 2);
    appendRun(c, RUN_D, 1);
    appendRun(c, RUN_S, 4);
    appendRun(c, 7, 1);  // unknown kinds are written as M
    EXPECT_EQ(cigarString(c), "5M1I3D4S1M");
    EXPECT_EQ(c[3], 4u << 4 | 4u);
}

// The work area is kept between calls: a smaller problem reuses it as it is, a larger one gets a
// larger area, and one whose cell count does not fit 32 bits is refused before anything is
// allocated or overwritten (no wrap-around to a small area), leaving the object usable. (Reads
// found letter for letter in the reference, or on one diagonal better than on any other path,
// need no fill: these reads have their best placements on several diagonals.)
TEST(SWPairwiseAlignment, WorkAreaGrowsWithHeadroomAndIsReused) {
    SWPairwiseAlignment sw(false, SOFTCLIP);
    EXPECT_EQ(sw.buffer, nullptr);
    EXPECT_EQ(sw.bufferCapacity, 0u);
    const Outcome small = run(sw, "ACGTACGTAC", "ACCTA");
    ASSERT_NE(sw.buffer, nullptr);
    int32_t* first = sw.buffer;
    const uint32_t firstCapacity = sw.bufferCapacity;
    EXPECT_GT(firstCapacity, 0u);
    SWPairwiseAlignment fresh(false, SOFTCLIP);
    EXPECT_EQ(run(sw, "ACG", "AT"), run(fresh, "ACG", "AT"));  // smaller: reused unchanged
    EXPECT_EQ(sw.buffer, first);
    EXPECT_EQ(sw.bufferCapacity, firstCapacity);
    const std::string bigRef(100, 'A'), bigRead = std::string(24, 'A') + "C" + std::string(25, 'A');
    SWPairwiseAlignment fresh2(false, SOFTCLIP);
    EXPECT_EQ(run(sw, bigRef, bigRead), run(fresh2, bigRef, bigRead));  // larger: grows
    EXPECT_GT(sw.bufferCapacity, firstCapacity);
    const uint32_t grown = sw.bufferCapacity;
    int32_t* grownBuffer = sw.buffer;
    // A score matrix of 45001 x 100004 cells: more than 2^32 cells.
    EXPECT_THROW(run(sw, std::string(45000, 'A'), std::string(100000, 'A')), std::bad_alloc);
    EXPECT_EQ(sw.buffer, grownBuffer);
    EXPECT_EQ(sw.bufferCapacity, grown);
    SWPairwiseAlignment fresh3(false, SOFTCLIP);
    EXPECT_EQ(run(sw, "ACGTACGTAC", "ACCTA"), run(fresh3, "ACGTACGTAC", "ACCTA"));
    EXPECT_EQ(small, run(fresh3, "ACGTACGTAC", "ACCTA"));
}

// Alignment of random, related pairs: the vector fill, the literal fill and the backtrack fill
// must agree, and an object that has served many calls must answer like a fresh one.
TEST(SWPairwiseAlignment, AffineFillMatchesBacktrackFillAndReuse) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> len(1, 60);
    std::uniform_real_distribution<double> rate(0, 0.4);
    const int strategies[] = {SOFTCLIP, GLOBAL, SEMIGLOBAL, ABSORB};
    const SWParameters sets[] = {defaultSWParameters, {1, -4, -6, -1}, {25, -50, -110, -6}};
    SWPairwiseAlignment reused[4] = {{false, SOFTCLIP}, {false, GLOBAL}, {false, SEMIGLOBAL},
                                     {false, ABSORB}};
    for (int n = 0; n < swtest::kRandomPairs; ++n) {
        const std::string ref = swtest::randomSeq(rng, len(rng), n % 5 ? "ACGT" : "ACGTN");
        std::string read = swtest::mutate(rng, ref, rate(rng), "ACGT");
        if (n % 3 == 0) read = read.substr(0, std::max<size_t>(1, read.size() / 2));
        const SWParameters& p = sets[n % 3];
        for (int s = 0; s < 4; ++s) {
            SWPairwiseAlignment fresh(false, strategies[s]), viaAlphabet(false, strategies[s]);
            const Outcome a = run(fresh, ref, read, p);
            const Outcome b = run(viaAlphabet, ref, read, p, "ACGTN");
            const Outcome c = run(reused[s], ref, read, p);
            ASSERT_EQ(a, b) << ref << " " << read << " strategy " << strategies[s];
            ASSERT_EQ(a, c) << ref << " " << read << " strategy " << strategies[s];
            // Every read letter is accounted for exactly once.
            int readLetters, refLetters;
            swtest::cigarSpan(a.raw, readLetters, refLetters);
            ASSERT_EQ(readLetters, static_cast<int>(read.size())) << a;
            if (strategies[s] == GLOBAL) {
                ASSERT_EQ(refLetters, static_cast<int>(ref.size())) << a;
            }
        }
    }
}

}  // namespace
