// The fast affine path of SWPairwiseAlignment against the literal one: every vector row kernel
// against the scalar recurrence cell by cell, the traceback over H alone against the traceback
// over all three matrices, the exact-occurrence shortcut, and whole alignments against the
// literal fill and traceback.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "algo/smithwaterman/sw_matrix.h"
#include "algo/smithwaterman/sw_pairwise_alignment.h"
#include "algo/smithwaterman/sw_row_kernels.h"
#include "algo/smithwaterman/sw_test_util.h"

using namespace SMITHWATERMAN;
using swtest::cigarString;
using swtest::Outcome;

namespace {

const char* kernelName(RowKernel k) {
    switch (k) {
        case RowKernel::SSE41: return "SSE4.1";
        case RowKernel::AVX512: return "AVX-512";
        default: return "scalar";
    }
}

// The vector kernels this processor runs: each is compared with the scalar one. The machines
// that run the suite have both; a processor without one of them tests the others.
std::vector<RowKernel> vectorKernels() {
    std::vector<RowKernel> out;
    for (RowKernel k : {RowKernel::SSE41, RowKernel::AVX512})
        if (affineRowKernelUsable(k, defaultSWParameters, 8)) out.push_back(k);
    return out;
}

// Rows of W cells, 16-byte aligned, over one block.
struct Matrices {
    std::vector<int32_t> block;
    int32_t *H, *E, *F, *P;
    size_t W, rows;
    Matrices(size_t W_, size_t rows_) : block((3 * rows_ + 5) * W_ + 4, 7), W(W_), rows(rows_) {
        H = reinterpret_cast<int32_t*>((reinterpret_cast<uintptr_t>(block.data()) + 15) & ~uintptr_t{15});
        E = H + rows * W;
        F = E + rows * W;
        P = F + rows * W;
    }
};

// The literal alignment: scalar rows keeping E and F, then the three-matrix traceback.
Outcome literalAlign(int strategy, const std::string& ref, const std::string& read,
                     const SWParameters& p) {
    const int refLen = static_cast<int>(ref.size()), readLen = static_cast<int>(read.size());
    const size_t W = (read.size() + 4) & ~size_t{3};
    Matrices m(W, ref.size() + 1);
    const char letters[] = "ACGTN";
    for (int k = 0; k < 5; ++k)
        for (size_t x = 0; x < W; ++x)
            m.P[k * W + x] = x < read.size() ? (read[x] == letters[k] ? p.match : p.mismatch) : 0;
    for (size_t x = 0; x < W; ++x) m.H[x] = 0;
    for (size_t i = 1; i < m.rows; ++i) m.H[i * W] = 0;
    if (strategy == GLOBAL || strategy == SEMIGLOBAL) {
        for (int j = 1; j <= readLen; ++j) m.H[j] = j == 1 ? p.gapOpen : m.H[j - 1] + p.gapExtend;
        for (int i = 1; i <= refLen; ++i)
            m.H[i * W] = i == 1 ? p.gapOpen : m.H[(i - 1) * W] + p.gapExtend;
    }
    for (size_t x = 0; x < W; ++x) m.E[x] = m.F[x] = kGapStart;
    affineRows(m.H, m.E, W, m.F, W, m.P, ref.data(), refLen, p, RowKernel::SCALAR);
    const EndCell end = findEndCell(m.H, W, refLen, readLen, strategy, false);
    Cigar cigar;
    SWResult r;
    r.cigar = &cigar;
    r.score = end.score;
    r.endRow = end.row;
    r.endColumn = end.column;
    tracebackThreeMatrix(&r, m.H, m.E, m.F, W, ref.data(), read.data(), p, refLen, readLen,
                         strategy, end);
    return {cigarString(cigar), r.offset, r.score, r.endRow, r.endColumn};
}

Outcome align(SWPairwiseAlignment& sw, const std::string& ref, const std::string& read,
              const SWParameters& p) {
    Cigar cigar;
    SWResult r;
    r.cigar = &cigar;
    sw.align(&r, ref.data(), static_cast<int>(ref.size()), read.data(),
             static_cast<int>(read.size()), &p, nullptr, 0);
    return {cigarString(cigar), r.offset, r.score, r.endRow, r.endColumn};
}

const SWParameters kSets[] = {defaultSWParameters, {1, -4, -6, -1}, {25, -50, -110, -6}};
const int kStrategies[] = {SOFTCLIP, GLOBAL, SEMIGLOBAL, ABSORB, LOCAL};

// Rows of every length from one cell short of a vector to several vectors (whole blocks, a last
// short block, rows shorter than one vector), random letters including 'N' and a letter outside
// the profiles, start values of both kinds: each kernel gives the scalar values in every cell,
// with E and F kept per row and with E kept as one row and F not kept.
TEST(AffineRowKernels, EveryCellEqualsTheScalarRecurrence) {
    std::mt19937 rng(11);
    const auto kernels = vectorKernels();
    ASSERT_FALSE(kernels.empty());
    for (size_t W = 4; W <= 72; W += 4) {
        for (int n = 0; n < 12; ++n) {
            const SWParameters& p = kSets[n % 3];
            const int refLen = 1 + static_cast<int>(rng() % 30);
            const std::string ref = swtest::randomSeq(rng, refLen, "ACGTNx");
            const std::string read = swtest::randomSeq(rng, static_cast<int>(W) - 1 - n % 4, "ACGTN");
            const size_t rows = ref.size() + 1;
            auto fill = [&](RowKernel k, bool keepAll) {
                Matrices m(W, rows);
                const char letters[] = "ACGTN";
                for (int c = 0; c < 5; ++c)
                    for (size_t x = 0; x < W; ++x)
                        m.P[c * W + x] = x < read.size() ? (read[x] == letters[c] ? p.match : p.mismatch) : 0;
                // Border values as GLOBAL sets them, or zero as the other strategies.
                for (size_t x = 0; x < W; ++x) m.H[x] = n % 2 ? 0 : -static_cast<int32_t>(x) * 3;
                for (size_t i = 1; i < rows; ++i) m.H[i * W] = n % 2 ? 0 : -static_cast<int32_t>(i) * 5;
                for (size_t x = 0; x < W; ++x) m.E[x] = m.F[x] = kGapStart;
                affineRows(m.H, m.E, keepAll ? W : 0, keepAll ? m.F : nullptr, W, m.P, ref.data(),
                           refLen, p, k);
                // H; then E and F (all rows), or E's last row.
                std::vector<int32_t> out(m.H, m.H + rows * W);
                if (keepAll)
                    out.insert(out.end(), m.E, m.E + 2 * rows * W);
                else
                    out.insert(out.end(), m.E, m.E + W);
                return out;
            };
            for (bool keepAll : {true, false}) {
                const auto expect = fill(RowKernel::SCALAR, keepAll);
                for (RowKernel k : kernels)
                    ASSERT_EQ(fill(k, keepAll), expect)
                        << kernelName(k) << " W " << W << " keepAll " << keepAll << " " << ref << " " << read;
            }
        }
    }
}

// The one-row entry point the anchored alignment uses, on rows whose F and E are kept.
TEST(AffineRowKernels, SingleRowEqualsTheScalarRecurrence) {
    std::mt19937 rng(3);
    for (RowKernel k : vectorKernels()) {
        for (size_t W : {4, 16, 20, 32, 36, 52, 324}) {
            std::vector<int32_t> Hp(W), Ep(W), P(W), a(3 * W), b(3 * W);
            for (size_t x = 0; x < W; ++x) {
                Hp[x] = static_cast<int32_t>(rng() % 2000) - 1000;
                Ep[x] = static_cast<int32_t>(rng() % 2000) - 1500;
                P[x] = rng() % 4 ? -150 : 200;
            }
            a[0] = b[0] = static_cast<int32_t>(rng() % 100);
            affineRow(Hp.data(), Ep.data(), a.data(), a.data() + W, a.data() + 2 * W, W, P.data(),
                      defaultSWParameters, RowKernel::SCALAR);
            affineRow(Hp.data(), Ep.data(), b.data(), b.data() + W, b.data() + 2 * W, W, P.data(),
                      defaultSWParameters, k);
            ASSERT_EQ(a, b) << kernelName(k) << " W " << W;
        }
    }
}

// The banded rows: bands of random widths moving right by random steps of up to three vectors
// (rows of one vector and of several, narrow bands and wide ones, a band reaching the row's
// end, a band leaving column 0), over matrices that
// hold other values outside the bands. Every kernel leaves the scalar kernel's values in every
// cell, the dead ones it writes above a band included.
TEST(AffineRowKernels, BandRowsEqualTheScalarBandRows) {
    std::mt19937 rng(13);
    for (RowKernel k : vectorKernels()) {
        for (int trial = 0; trial < 300; ++trial) {
            const SWParameters& p = kSets[trial % 3];
            const size_t W = 4 * (1 + rng() % 40);
            const int n = 1 + static_cast<int>(rng() % 40);
            std::vector<int> lo(static_cast<size_t>(n) + 1), hi(static_cast<size_t>(n) + 1);
            lo[0] = 0;
            hi[0] = static_cast<int>(W);
            const int w = static_cast<int>(W);
            int a = 0, b = 4 * (1 + static_cast<int>(rng() % 6));
            for (int i = 1; i <= n; ++i) {
                if (rng() % 3 == 0) a += 4 * static_cast<int>(rng() % 4);
                if (rng() % 2) b += 4 * static_cast<int>(rng() % 3);
                a = std::min(a, w - 4);
                b = std::min(std::max(b, a + 4), w);
                // Every other trial keeps the band within eight vectors, as haplotype bands are.
                if (trial % 2) b = std::min(b, a + 32);
                lo[static_cast<size_t>(i)] = a;
                hi[static_cast<size_t>(i)] = b;
            }
            std::vector<int32_t> profiles(6 * W);
            for (auto& v : profiles) v = rng() % 3 ? p.mismatch : p.match;
            std::vector<uint8_t> cls(static_cast<size_t>(n));
            for (auto& c : cls) c = static_cast<uint8_t>(rng() % 6);
            const size_t cells = (static_cast<size_t>(n) + 1) * W;
            std::vector<int32_t> H0(cells), E0(cells), F0(cells);
            for (size_t x = 0; x < cells; ++x) {
                H0[x] = static_cast<int32_t>(rng() % 4000) - 2000;
                E0[x] = static_cast<int32_t>(rng() % 4000) - 3000;
                F0[x] = static_cast<int32_t>(rng() % 4000) - 3000;
            }
            for (size_t x = 0; x < W; ++x) E0[x] = kGapStart;
            auto fill = [&](RowKernel kernel) {
                std::vector<int32_t> H = H0, E = E0, F = F0;
                affineBandRows(H.data(), E.data(), F.data(), W, n, profiles.data(), cls.data(), lo.data(),
                               hi.data(), -1500000000, p, kernel);
                H.insert(H.end(), E.begin(), E.end());
                H.insert(H.end(), F.begin(), F.end());
                return H;
            };
            ASSERT_EQ(fill(k), fill(RowKernel::SCALAR)) << kernelName(k) << " trial " << trial;
        }
    }
}

// The kernels compute F as a prefix maximum, which is exact only when opening a gap costs at
// least as much as extending one; other score sets and rows too long for the bounds get the
// scalar kernel.
TEST(AffineRowKernels, ChoiceFollowsTheScoreSet) {
    EXPECT_NE(affineRowKernel(defaultSWParameters, 152), RowKernel::SCALAR);
    EXPECT_EQ(affineRowKernel({3, -1, -1, -5}, 152), RowKernel::SCALAR);
    EXPECT_EQ(affineRowKernel({3, -1, -5, 1}, 152), RowKernel::SCALAR);
    EXPECT_EQ(affineRowKernel({3, -1, -6, -(1 << 21)}, 152), RowKernel::SCALAR);
    EXPECT_EQ(affineRowKernel({3, -1, -6, -1000}, size_t{1} << 20), RowKernel::SCALAR);
    EXPECT_TRUE(affineRowKernelUsable(RowKernel::SCALAR, {3, -1, -1, -5}, 152));
}

// Narrow bands go to the 4-lane kernel, which also runs wherever AVX-512 does; wide ones and
// the other kernels stay as chosen for the whole rows.
TEST(AffineRowKernels, BandChoiceFollowsTheBandWidth) {
    const struct {
        RowKernel rows;
        size_t columns;
        RowKernel band;
    } cases[] = {
        {RowKernel::AVX512, 8, RowKernel::SSE41},    {RowKernel::AVX512, 40, RowKernel::SSE41},
        {RowKernel::AVX512, 44, RowKernel::AVX512},  {RowKernel::AVX512, 400, RowKernel::AVX512},
        {RowKernel::SSE41, 8, RowKernel::SSE41},     {RowKernel::SSE41, 400, RowKernel::SSE41},
        {RowKernel::SCALAR, 8, RowKernel::SCALAR},   {RowKernel::SCALAR, 400, RowKernel::SCALAR},
    };
    for (const auto& c : cases)
        EXPECT_EQ(affineBandRowKernel(c.rows, c.columns), c.band) << kernelName(c.rows) << " " << c.columns;
    if (affineRowKernel(defaultSWParameters, 400) == RowKernel::AVX512) {
        EXPECT_TRUE(affineRowKernelUsable(RowKernel::SSE41, defaultSWParameters, 400));
    }
}

// The traceback over H alone recomputes the gap values it needs; on random related pairs, every
// strategy and score set (one of them, gap opening cheaper than extension, only for the scalar
// kernel), it takes the path of the traceback over all three matrices.
TEST(TracebackAffine, EqualsTheThreeMatrixTraceback) {
    std::mt19937 rng(23);
    std::uniform_int_distribution<int> len(1, 50);
    std::uniform_real_distribution<double> rate(0, 0.5);
    const SWParameters sets[] = {defaultSWParameters, {1, -4, -6, -1}, {25, -50, -110, -6},
                                 {3, -1, -1, -5}};
    for (int n = 0; n < swtest::kRandomPairs / 2; ++n) {
        const std::string ref = swtest::randomSeq(rng, len(rng), n % 7 ? "ACGT" : "ACGTN");
        std::string read = n % 11 ? swtest::mutate(rng, ref, rate(rng)) : swtest::randomSeq(rng, len(rng));
        const SWParameters& p = sets[n % 4];
        for (int s : kStrategies) {
            SWPairwiseAlignment sw(false, s);
            ASSERT_EQ(align(sw, ref, read, p), literalAlign(s, ref, read, p))
                << ref << " " << read << " strategy " << s << " set " << n % 4;
        }
    }
}

struct Case {
    std::string name;
    std::string ref, read;
};

// Cases where a choice between equal paths or equal end cells decides the answer, sequences of
// one letter, long gaps, and lengths around the vector widths.
std::vector<Case> tableCases() {
    std::vector<Case> v = {
        {"equal", "ACGTTGCAAC", "ACGTTGCAAC"},
        {"one_letter_each", "A", "A"},
        {"one_letter_mismatch", "A", "C"},
        {"one_letter_read", "GATTACA", "T"},
        {"one_letter_reference", "T", "GATTACA"},
        {"repeat_deletion", "ACACACACACGT", "ACACACGT"},
        {"repeat_insertion", "ACACACGT", "ACACACACACGT"},
        {"homopolymer_deletion", "GGAAAAAAAAACC", "GGAAAAACC"},
        {"long_deletion", "ACGTAGCTAGGATCGATCGGCTAGCTAGGCTATGCATCGATCGAC", "ACGTAGCTAGGACGAC"},
        {"long_insertion", "ACGTAGCTAGGACGAC", "ACGTAGCTAGGATCGATCGGCTAGCTAGGCTATGCATCGATCGAC"},
        {"mismatch_or_gaps", "ACGTTACGT", "ACGTAACGT"},
        {"tandem_tie", "CATCATCATCATG", "CATCATG"},
        {"clip_both_ends", "TTTTACGTACGTTTTT", "GGACGTACGTGG"},
        {"n_letters", "ACGTNNNNACGT", "ACGTNNACGT"},
        {"lower_case_reference", "acgtACGTacgt", "ACGT"},
    };
    std::mt19937 rng(31);
    for (int readLen : {3, 4, 5, 14, 15, 16, 17, 31, 32, 33, 63, 64, 65, 150}) {
        const std::string ref = swtest::randomSeq(rng, readLen * 2 + 7);
        v.push_back({"random_read_len_" + std::to_string(readLen), ref,
                     swtest::mutate(rng, ref.substr(3, readLen), 0.1)});
    }
    return v;
}

TEST(SWPairwiseAlignmentAffine, TableEqualsTheLiteralAlignment) {
    for (const Case& c : tableCases()) {
        for (const SWParameters& p : kSets) {
            for (int s : kStrategies) {
                SWPairwiseAlignment sw(false, s);
                EXPECT_EQ(align(sw, c.ref, c.read, p), literalAlign(s, c.ref, c.read, p))
                    << c.name << " strategy " << s << " match " << p.match;
            }
        }
    }
}

// The shortcut vouches only for letters the profiles score as bytes: a read of A, C, G, T, and N
// against a reference of those five. Letters are checked sixteen at a time and then one by one,
// so each case puts its letter in the first block, at a block's edges and in the tail.
TEST(SWPairwiseAlignmentAffine, ShortcutTakesOnlyLettersItScoresByteForByte) {
    std::mt19937 rng(37);
    const std::string ref = swtest::randomSeq(rng, 41, "ACGT");
    for (int at : {0, 15, 16, 31, 32, 34}) {
        struct Variant {
            char readLetter;  // at read position `at`, and the reference letter under it
            int refOther;     // a reference position given a lower-case letter, or -1
            bool taken;
        };
        for (const Variant& v : {Variant{'x', -1, false}, Variant{'N', -1, true}, Variant{'N', 0, false},
                                 Variant{'N', 19, false}, Variant{'N', 40, false}, Variant{'A', 40, true}}) {
            std::string r = ref;
            r[static_cast<size_t>(2 + at)] = v.readLetter;
            if (v.refOther >= 0) r[static_cast<size_t>(v.refOther)] = 'a';
            const std::string read = r.substr(2, 35);
            Cigar cigar;
            SWResult res;
            res.cigar = &cigar;
            EXPECT_EQ(alignWithoutFill(&res, r.data(), static_cast<int>(r.size()), read.data(),
                                       static_cast<int>(read.size()), defaultSWParameters),
                      v.taken)
                << "letter " << v.readLetter << " at " << at << " reference other at " << v.refOther;
            SWPairwiseAlignment sw(false, SOFTCLIP);
            EXPECT_EQ(align(sw, r, read, defaultSWParameters),
                      literalAlign(SOFTCLIP, r, read, defaultSWParameters));
        }
    }
}

// Reads found letter for letter in the reference, aligned with SOFTCLIP: the answer without a
// fill is the literal one (the latest occurrence wins), and so is the answer of the score sets
// and letters the shortcut leaves to the fill.
TEST(SWPairwiseAlignmentAffine, ExactOccurrencesEqualTheLiteralAlignment) {
    struct Exact {
        const char* ref;
        const char* read;
        const char* cigar;
        int offset;
    };
    const Exact cases[] = {
        {"ACGTACGTACGT", "ACGT", "4M", 8},
        {"ACGTACGTACGT", "ACGTACGTACGT", "12M", 0},
        {"AAAAAAA", "AAA", "3M", 4},
        {"GATTACAGG", "GATT", "4M", 0},
        {"GATTACAGG", "CAGG", "4M", 5},
        {"NNACGTNN", "ACGT", "4M", 2},
        {"ACGTxACGTy", "ACGT", "4M", 5},
        {"ACGTACGTAC", "ACGTA", "5M", 4},
    };
    for (const Exact& c : cases) {
        SWPairwiseAlignment sw(false, SOFTCLIP);
        const Outcome got = align(sw, c.ref, c.read, defaultSWParameters);
        EXPECT_EQ(got, literalAlign(SOFTCLIP, c.ref, c.read, defaultSWParameters)) << c.ref << " " << c.read;
        EXPECT_EQ(got.cigar, c.cigar) << c.ref << " " << c.read;
        EXPECT_EQ(got.offset, c.offset) << c.ref << " " << c.read;
    }
    // Letters and score sets outside the shortcut's rule: a read 'N' matches a reference 'x'
    // through the profile; equal letters that score no better than unequal ones; free gaps.
    const SWParameters odd[] = {{1, 1, -6, -1}, {1, -4, 0, 0}, {0, -1, -2, -1}, {1, -4, -6, -1}};
    std::mt19937 rng(41);
    for (int n = 0; n < 400; ++n) {
        const std::string ref = swtest::randomSeq(rng, 1 + static_cast<int>(rng() % 40), n % 3 ? "ACGT" : "ACGTNx");
        const int from = static_cast<int>(rng() % ref.size());
        std::string read = ref.substr(from, 1 + rng() % (ref.size() - from));
        if (n % 5 == 0) read[rng() % read.size()] = 'N';
        const SWParameters& p = n % 2 ? defaultSWParameters : odd[n / 2 % 4];
        SWPairwiseAlignment sw(false, SOFTCLIP);
        ASSERT_EQ(align(sw, ref, read, p), literalAlign(SOFTCLIP, ref, read, p))
            << ref << " " << read << " set " << p.match << "," << p.mismatch << "," << p.gapOpen
            << "," << p.gapExtend;
    }
}

// An aligner object that serves reads of every length in turn, shortcut or fill, answers as
// the literal alignment does (the work area is reused and grown between them).
TEST(SWPairwiseAlignmentAffine, ReusedObjectEqualsTheLiteralAlignment) {
    std::mt19937 rng(53);
    SWPairwiseAlignment sw(false, SOFTCLIP);
    for (int n = 0; n < swtest::kRandomPairs / 5; ++n) {
        const std::string hap = swtest::randomSeq(rng, 20 + static_cast<int>(rng() % 300));
        const int from = static_cast<int>(rng() % hap.size());
        std::string read = hap.substr(from, 1 + rng() % std::min<size_t>(160, hap.size() - from));
        if (n % 2) read = swtest::mutate(rng, read, 0.03);
        ASSERT_EQ(align(sw, hap, read, defaultSWParameters),
                  literalAlign(SOFTCLIP, hap, read, defaultSWParameters))
            << hap << " " << read;
    }
}

}  // namespace

namespace {

// Reads on one diagonal of the haplotype better than on any other path (a sequencing error,
// an overhanging end) are answered without a fill (a fresh aligner's work area is made by its
// first fill); each answer, and the fill's answer where
// another path comes close (equal diagonals, a deletion that explains the mismatch, letters the
// shortcut cannot score by bytes), is the literal one.
TEST(SWPairwiseAlignmentAffine, OneDiagonalPlacementsEqualTheLiteralAlignment) {
    const std::string hap = "GATCCTAGGTACCATGCGTAAGCTTGACCGTATCAGGCAT";
    auto sub = [](std::string s, size_t at, char c) {
        s[at] = c;
        return s;
    };
    // The read P + R against P + gap + R: one mismatch against the gap's first letters (TGA for
    // TGC), or a deletion of the gap, which costs 348 for 9 letters (less than the mismatch's
    // 350) and 359 for 10. The gaps hold no shorter way to the read's last letters.
    const std::string P = "GATCCTAGGTACCATGCG", R = "TGC", tail = "AAGCTTGACC";
    const std::string gap9 = "TGATTATAT", gap10 = "TGATTATATA";
    struct Placement {
        const char* name;
        std::string ref, read;
        bool withoutFill;
        const char* cigar;  // empty: whatever the literal alignment says
        int offset;
    };
    const Placement cases[] = {
        {"mismatch_inside", hap, sub(hap.substr(5, 25), 12, 'A'), true, "25M", 5},
        {"mismatch_first_letter_at_start", hap, sub(hap.substr(0, 25), 0, 'C'), true, "25M", 0},
        {"mismatch_first_letter_deletion_explains", hap, sub(hap.substr(5, 25), 0, 'G'), false, "", 0},
        {"mismatch_last_letter_deletion_explains", hap, sub(hap.substr(5, 25), 24, 'T'), false, "", 0},
        {"trailing_overhang", hap, hap.substr(30) + "GG", true, "10M2S", 30},
        {"leading_overhang", hap, "CC" + hap.substr(0, 10), true, "2S10M", 0},
        {"overhang_both_ends", "ACGTTGCA", "GACGTTGCAT", true, "1S8M1S", 0},
        {"overhang_both_ends_too_far", "ACGTTGCA", "GGACGTTGCATT", false, "", 0},
        {"equal_diagonals", "ACGTACGTACGTACGT", "ACGAACGT", false, "", 0},
        {"one_letter_read", "AAAA", "C", false, "1S", 0},
        {"n_in_reference", sub(hap, 15, 'N'), hap.substr(5, 25), true, "25M", 5},
        {"lower_case_reference", sub(hap, 15, 'g'), hap.substr(5, 25), true, "25M", 5},
        {"n_in_read", hap, sub(hap.substr(5, 25), 12, 'N'), true, "25M", 5},
        {"n_in_read_and_reference", sub(hap, 17, 'N'), sub(hap.substr(5, 25), 12, 'N'), true, "25M", 5},
        // A read 'N' matches a reference letter the profile reads as 'N': bytes no longer tell.
        {"n_in_read_lower_case_reference", sub(hap, 30, 'a'), sub(hap.substr(5, 25), 12, 'N'), false, "", 0},
        {"n_in_read_other_reference_letter", sub(hap, 2, 'x'), sub(hap.substr(5, 25), 12, 'N'), false, "", 0},
        {"deletion_9_beats_mismatch", P + gap9 + R + tail, P + R, false, "18M9D3M", 0},
        {"mismatch_beats_deletion_10", P + gap10 + R + tail, P + R, true, "21M", 0},
    };
    for (const Placement& c : cases) {
        SWPairwiseAlignment sw(false, SOFTCLIP);
        const Outcome got = align(sw, c.ref, c.read, defaultSWParameters);
        EXPECT_EQ(got, literalAlign(SOFTCLIP, c.ref, c.read, defaultSWParameters)) << c.name;
        EXPECT_EQ(sw.buffer == nullptr, c.withoutFill) << c.name;
        if (*c.cigar) {
            EXPECT_EQ(got.cigar, c.cigar) << c.name;
            EXPECT_EQ(got.offset, c.offset) << c.name;
        }
    }
}

// Reads drawn from haplotypes, random and repetitive, with one or two substitutions, ends over
// the haplotype's ends and now and then an indel, under every score set: answers with or
// without a fill are the literal ones, and both kinds occur often.
TEST(SWPairwiseAlignmentAffine, NearPlacementsEqualTheLiteralAlignment) {
    std::mt19937 rng(59);
    int withoutFill = 0, withFill = 0;
    const int pairs = swtest::kRandomPairs / 5;
    for (int n = 0; n < pairs; ++n) {
        const SWParameters& p = kSets[n % 3];
        std::string hap;
        switch (n % 4) {
            case 0: hap = swtest::randomSeq(rng, 2 + static_cast<int>(rng() % 3), "ACGT"); break;
            case 1: hap = swtest::randomSeq(rng, 1 + static_cast<int>(rng() % 2), "ACGT"); break;
            default: hap = swtest::randomSeq(rng, 20 + static_cast<int>(rng() % 280)); break;
        }
        while (hap.size() < 20) hap += hap;  // short units make tandem repeats
        if (n % 4 < 2) hap = swtest::mutate(rng, hap, 0.1);
        const int from = static_cast<int>(rng() % hap.size());
        std::string read = hap.substr(from, 1 + rng() % std::min<size_t>(150, hap.size() - from));
        if (rng() % 4 == 0) read = swtest::randomSeq(rng, 1 + static_cast<int>(rng() % 2)) + read;
        if (rng() % 4 == 0) read += swtest::randomSeq(rng, 1 + static_cast<int>(rng() % 2));
        for (int k = 1 + static_cast<int>(rng() % 2); k > 0; --k)
            read[rng() % read.size()] = "ACGT"[rng() % 4];
        if (rng() % 8 == 0) read = swtest::mutate(rng, read, 0.02);
        SWPairwiseAlignment sw(false, SOFTCLIP);
        ASSERT_EQ(align(sw, hap, read, p), literalAlign(SOFTCLIP, hap, read, p))
            << hap << " " << read << " set " << p.match << "," << p.mismatch << "," << p.gapOpen
            << "," << p.gapExtend;
        ++(sw.buffer == nullptr ? withoutFill : withFill);
    }
    EXPECT_GT(withoutFill, pairs / 5);
    EXPECT_GT(withFill, pairs / 5);
}

}  // namespace

// The unequal letters of two words, counted from their xor: every byte value in every position,
// and random words, against a byte-by-byte count.
TEST(NonzeroBytes, CountsTheUnequalLettersOfTwoWords) {
    auto naive = [](uint64_t d) {
        int n = 0;
        for (int b = 0; b < 8; ++b) n += ((d >> (8 * b)) & 0xFF) != 0;
        return n;
    };
    for (int b = 0; b < 8; ++b)
        for (uint64_t v = 0; v < 256; ++v) {
            const uint64_t d = v << (8 * b);
            ASSERT_EQ(nonzeroBytes(d), naive(d)) << std::hex << d;
            ASSERT_EQ(nonzeroBytes(~d), naive(~d)) << std::hex << ~d;
        }
    std::mt19937_64 rng(7);
    for (int i = 0; i < 100000; ++i) {
        uint64_t d = rng();
        d &= rng() & rng() & rng();  // most bytes zero, some not
        ASSERT_EQ(nonzeroBytes(d), naive(d)) << std::hex << d;
    }
    EXPECT_EQ(nonzeroBytes(0), 0);
    EXPECT_EQ(nonzeroBytes(~UINT64_C(0)), 8);
}
