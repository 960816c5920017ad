#include "algo/smithwaterman/anchor_workspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "algo/smithwaterman/sw_pairwise_alignment.h"
#include "algo/smithwaterman/sw_test_util.h"

#ifdef MORVATEL_HAVE_PARASAIL
#include <parasail.h>
#endif

using namespace SMITHWATERMAN;
using swtest::cigarString;
using swtest::Outcome;

namespace {

std::string pad(const std::string& s) { return std::string(swPad) + s + std::string(swPad); }

// The whole-matrix alignment: the backtrack fill scoring letters of the alphabet ACGTN, which
// scores these sequences as the affine fill does, and never answers without a fill (so that
// the anchored aligner's own shortcut is held to a fill too).
Outcome plain(const std::string& ref, const std::string& read) {
    static SWPairwiseAlignment sw(false, SOFTCLIP);
    Cigar cigar;
    SWResult r;
    r.cigar = &cigar;
    sw.align(&r, ref.data(), static_cast<int>(ref.size()), read.data(),
             static_cast<int>(read.size()), &defaultSWParameters, "ACGTN", 5);
    return {cigarString(cigar), r.offset, r.score, r.endRow, r.endColumn};
}

using Fill = SWPairwiseAlignment::AnchorFill;

Outcome anchored(AnchorWorkspace& w, const std::string& ref, const std::string& read, int fwdFrom,
                 int joinRow, int bwdFrom, int bwdTo, Fill fill = Fill::Cheaper,
                 const SWParameters& p = defaultSWParameters) {
    SWPairwiseAlignment sw(false, SOFTCLIP);
    sw.anchorFill = fill;
    Cigar cigar;
    SWResult r;
    r.cigar = &cigar;
    sw.alignWithAnchors(&r, ref.data(), static_cast<int>(ref.size()), read.data(),
                        static_cast<int>(read.size()), &p, w, fwdFrom, joinRow, bwdFrom, bwdTo);
    return {cigarString(cigar), r.offset, r.score, r.endRow, r.endColumn};
}

// The affine fill with the given scores (the alphabet form above scores with the defaults only).
Outcome plainWith(const std::string& ref, const std::string& read, const SWParameters& p) {
    SWPairwiseAlignment sw(false, SOFTCLIP);
    Cigar cigar;
    SWResult r;
    r.cigar = &cigar;
    sw.align(&r, ref.data(), static_cast<int>(ref.size()), read.data(),
             static_cast<int>(read.size()), &p, nullptr, 0);
    return {cigarString(cigar), r.offset, r.score, r.endRow, r.endColumn};
}

// The score from parasail, an independent implementation of the same affine recurrences:
// semi-global with all four ends free, as SOFTCLIP (whose end-cell scans also take the border
// cells at score 0, which parasail's do not).
int parasailSoftclipScore(const std::string& ref, const std::string& read) {
#ifdef MORVATEL_HAVE_PARASAIL
    const SWParameters& p = defaultSWParameters;
    parasail_matrix_t* m = parasail_matrix_create("ACGTN", p.match, p.mismatch);
    parasail_result_t* r = parasail_sg(read.data(), static_cast<int>(read.size()), ref.data(),
                                       static_cast<int>(ref.size()), -p.gapOpen, -p.gapExtend, m);
    const int score = parasail_result_get_score(r);
    parasail_result_free(r);
    parasail_matrix_free(m);
    return std::max(0, score);
#else
    ADD_FAILURE() << "the oracle library parasail was not found when the build was configured "
                     "(scripts/install-deps.sh installs libparasail-dev; then configure again)";
    return -1;
#endif
}

// Every junction row with a backward half (bwdTo >= 3), plus the forward-only call.
void checkEveryWindow(const std::string& ref, const std::string& read, bool reuse) {
    const Outcome expect = plain(ref, read);
    const int N = static_cast<int>(read.size());
    AnchorWorkspace shared;
    {
        AnchorWorkspace w;
        ASSERT_EQ(anchored(w, ref, read, 0, N, 1, 0), expect) << ref << " " << read << " forward";
    }
    for (int bwdTo = 3; bwdTo <= N; ++bwdTo) {
        if (reuse) {
            // Same pair again: every row the workspace holds is still valid.
            ASSERT_EQ(anchored(shared, ref, read, N, N - bwdTo, N + 1, bwdTo), expect)
                << ref << " " << read << " bwdTo " << bwdTo;
        } else {
            // Nothing taken from the previous call: every row is computed again.
            ASSERT_EQ(anchored(shared, ref, read, 0, N - bwdTo, 1, bwdTo), expect)
                << ref << " " << read << " bwdTo " << bwdTo;
        }
    }
}

TEST(AlignWithAnchors, DeletionExampleInEveryWindow) {
    const std::string ref = pad("ACGTTTACGT"), read = pad("ACGTACGT");
    const Outcome expect{"13M2D15M", 0, parasailSoftclipScore(ref, read), static_cast<int>(ref.size()),
                         static_cast<int>(read.size())};
    EXPECT_EQ(plain(ref, read), expect);
    checkEveryWindow(ref, read, false);
    checkEveryWindow(ref, read, true);
}

TEST(AlignWithAnchors, OnlySoftclipIsAccepted) {
    SWPairwiseAlignment sw(false, LOCAL);
    AnchorWorkspace w;
    Cigar cigar{0x10};
    SWResult r;
    r.cigar = &cigar;
    try {
        sw.alignWithAnchors(&r, "ACGT", 4, "ACGT", 4, &defaultSWParameters, w, 0, 1, 1, 3);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Should not use overhand_strategy other than SOFTCLIP");
    }
    EXPECT_EQ(cigar, Cigar{0x10});
    EXPECT_EQ(r.offset, -1);
    EXPECT_EQ(w.M, -1);  // nothing laid out
    SWPairwiseAlignment soft(false, SOFTCLIP);
    EXPECT_THROW(soft.alignWithAnchors(&r, "", 0, "A", 1, &defaultSWParameters, w, 0, 1, 1, 0),
                 std::runtime_error);
    EXPECT_THROW(soft.alignWithAnchors(&r, "A", 1, "A", 1, &defaultSWParameters, w, 0, 5, 1, 3),
                 std::invalid_argument);
}

TEST(AlignWithAnchors, ForwardOnlyWhenTheSharedSuffixIsShort) {
    const std::string ref = pad("GATTACA"), read = pad("GATCACA");
    AnchorWorkspace w;
    EXPECT_EQ(anchored(w, ref, read, 0, static_cast<int>(read.size()), 1, 2), plain(ref, read));
}

// Unrelated and related pairs, with and without clips, in every window.
TEST(AlignWithAnchors, EqualsPlainAlignmentOnRandomPaddedPairs) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> len(1, 24);
    std::uniform_real_distribution<double> rate(0, 0.5);
    const int pairs = swtest::kRandomPairs;
    for (int n = 0; n < pairs; ++n) {
        const std::string core = swtest::randomSeq(rng, len(rng), n % 6 ? "ACGT" : "ACGTN");
        const std::string other = n % 9 == 0 ? swtest::randomSeq(rng, len(rng))
                                             : swtest::mutate(rng, core, rate(rng));
        checkEveryWindow(pad(core), pad(other), n % 2 == 1);
        if (HasFatalFailure()) return;
    }
}

// A series as local assembly walks it: haplotypes sorted by sequence, rows shared with the
// neighbours reused. Every result equals a fresh plain alignment.
TEST(AlignWithAnchors, ReuseChainsEqualFreshAlignments) {
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> len(8, 40);
    std::uniform_int_distribution<int> count(2, 12);
    std::uniform_real_distribution<double> rate(0, 0.15);
    const int chains = swtest::kRandomPairs / 5;
    int calls = 0;
    for (int n = 0; n < chains; ++n) {
        const std::string refCore = swtest::randomSeq(rng, len(rng));
        const std::string ref = pad(refCore);
        std::vector<std::string> haps;
        const int k = count(rng);
        for (int h = 0; h < k; ++h) haps.push_back(pad(swtest::mutate(rng, refCore, rate(rng))));
        std::sort(haps.begin(), haps.end());
        haps.erase(std::unique(haps.begin(), haps.end()), haps.end());
        AnchorWorkspace w;
        int prevBwdTo = 1;
        bool prevFailed = true;
        for (size_t h = 0; h < haps.size(); ++h) {
            const std::string& read = haps[h];
            const int N = static_cast<int>(read.size());
            int fwdFrom = 0;
            if (!prevFailed) {
                const std::string& prev = haps[h - 1];
                while (fwdFrom < N && fwdFrom < static_cast<int>(prev.size()) &&
                       prev[fwdFrom] == read[fwdFrom])
                    ++fwdFrom;
            }
            int bwdTo = 0;
            if (h + 1 < haps.size()) {
                const std::string& next = haps[h + 1];
                while (bwdTo < N && bwdTo < static_cast<int>(next.size()) &&
                       next[next.size() - 1 - bwdTo] == read[N - 1 - bwdTo])
                    ++bwdTo;
                if (bwdTo < 3) bwdTo = 0;
            }
            const Outcome got = anchored(w, ref, read, fwdFrom, N - bwdTo, prevBwdTo, bwdTo);
            ASSERT_EQ(got, plain(ref, read)) << ref << " " << read << " fwdFrom " << fwdFrom
                                             << " bwdFrom " << prevBwdTo << " bwdTo " << bwdTo;
            ++calls;
            // A failed placement breaks the chain, as the caller does.
            const bool failed = got.offset > 0 || got.cigar.find('S') != std::string::npos;
            prevBwdTo = failed ? 1 : bwdTo;
            prevFailed = failed;
        }
    }
    EXPECT_GT(calls, chains);
}

}  // namespace

namespace {

// A workspace moved to another reference length starts afresh, whatever the caller claims; a
// longer read grows it without losing the rows it holds.
TEST(AnchorWorkspace, NewReferenceLengthDropsReusedRows) {
    AnchorWorkspace w;
    const std::string a = pad("ACGTTTACGT"), b = pad("ACGTACGTAA"), longer = pad("ACGTTTACGTACGTACGGT");
    EXPECT_EQ(anchored(w, a, b, 0, 12, 1, 18), plain(a, b));
    EXPECT_EQ(anchored(w, longer, b, 30, 12, 30, 18), plain(longer, b));
    EXPECT_EQ(w.M, static_cast<int>(longer.size()));
    const size_t before = w.rowCapacity;
    const std::string bigRead = pad("ACGTTTACGTACGTACGGTACGTAAACCC");
    EXPECT_EQ(anchored(w, longer, bigRead, 0, 20, 1, 29), plain(longer, bigRead));
    EXPECT_GE(w.rowCapacity, bigRead.size() + 1);
    EXPECT_GT(w.rowCapacity, before);
}

// The letter profiles are kept for the next call of a series; a reference of the same length
// with other letters (the next region), or another score set, must not be scored with them.
TEST(AnchorWorkspace, SameLengthOtherReferenceGetsItsOwnProfiles) {
    AnchorWorkspace w;
    const std::string read = pad("ACGTACGTTGCA");
    for (const char* core : {"ACGTACGTTGCA", "TTGCAACGTACG", "ACGTACGTTGCA", "ACGTACNTTGCA"}) {
        const std::string ref = pad(core);
        EXPECT_EQ(anchored(w, ref, read, 0, 20, 1, 12), plain(ref, read)) << core;
        EXPECT_EQ(anchored(w, ref, read, 0, static_cast<int>(read.size()), 1, 0), plain(ref, read)) << core;
    }
    const std::string ref = pad("ACGTACNTTGCA");
    const SWParameters other{1, -4, -6, -1};
    auto score = [&](bool withAnchors) {
        SWPairwiseAlignment sw(false, SOFTCLIP);
        Cigar cigar;
        SWResult r;
        r.cigar = &cigar;
        if (withAnchors)
            sw.alignWithAnchors(&r, ref.data(), static_cast<int>(ref.size()), read.data(),
                                static_cast<int>(read.size()), &other, w, 0, 20, 1, 12);
        else
            sw.align(&r, ref.data(), static_cast<int>(ref.size()), read.data(),
                     static_cast<int>(read.size()), &other, nullptr, 0);
        return cigarString(cigar) + " " + std::to_string(r.offset) + " " + std::to_string(r.score);
    };
    EXPECT_EQ(score(true), score(false));
}

}  // namespace

namespace {

// A workspace that moves between reference lengths keeps its cells without clearing them: the
// values an earlier layout left behind (forward, backward and join cells, read at other
// strides) must never be taken for this series' rows, whatever the first call claims. Padded
// haplotypes as the assembler aligns them, and bare pieces of the reference, whose alignments
// start and end anywhere in row 0 and the last row.
TEST(AnchorWorkspace, CellsLeftByOtherLengthsAreNeverRead) {
    std::mt19937 rng(23);
    AnchorWorkspace w;
    for (int len : {40, 25, 61, 25, 40, 90, 33, 120, 20}) {
        for (bool padded : {true, false}) {
            const std::string core = swtest::randomSeq(rng, len);
            const std::string ref = padded ? pad(core) : core;
            std::vector<std::string> haps;
            for (int h = 0; h < 4; ++h) {
                const std::string hap = swtest::mutate(rng, core, 0.08);
                haps.push_back(padded ? pad(hap) : hap.substr(h, hap.size() - 2 * h));
            }
            std::sort(haps.begin(), haps.end());
            for (size_t h = 0; h < haps.size(); ++h) {
                const std::string& read = haps[h];
                const int N = static_cast<int>(read.size());
                // The first call of each length claims every row; later ones a join halfway.
                const int claim = h == 0 ? N : 0;
                EXPECT_EQ(anchored(w, ref, read, claim, N / 2, claim, N - N / 2), plain(ref, read))
                    << "length " << len << " hap " << h << " padded " << padded;
            }
        }
    }
}

}  // namespace

namespace {

// Of haplotype h of a sorted series: the prefix it shares with the one before it and the suffix
// it shares with the one after it.
std::pair<int, int> sharedWithNeighbours(const std::vector<std::string>& haps, size_t h) {
    const std::string& read = haps[h];
    const int N = static_cast<int>(read.size());
    int fwdFrom = 0, bwdTo = 0;
    if (h > 0)
        while (fwdFrom < N && fwdFrom < static_cast<int>(haps[h - 1].size()) && haps[h - 1][fwdFrom] == read[fwdFrom])
            ++fwdFrom;
    if (h + 1 < haps.size()) {
        const std::string& next = haps[h + 1];
        while (bwdTo < N && bwdTo < static_cast<int>(next.size()) &&
               next[next.size() - 1 - bwdTo] == read[N - 1 - bwdTo])
            ++bwdTo;
    }
    return {fwdFrom, bwdTo};
}

// Aligns sorted haplotypes as a series, each claiming the rows it shares with its neighbours
// (as local assembly does) and filled as fillOf says (the cheaper way without it), and compares
// every result with the whole-matrix alignment.
void expectChainEqualsPlain(const std::string& ref, const std::vector<std::string>& haps,
                            const std::function<Fill(size_t)>& fillOf = {}, const std::string& label = {}) {
    AnchorWorkspace w;
    int bwdFrom = 1;
    for (size_t h = 0; h < haps.size(); ++h) {
        const std::string& read = haps[h];
        const int N = static_cast<int>(read.size());
        const auto [fwdFrom, bwdTo] = sharedWithNeighbours(haps, h);
        const Fill fill = fillOf ? fillOf(h) : Fill::Cheaper;
        EXPECT_EQ(anchored(w, ref, read, fwdFrom, N - bwdTo, bwdFrom, bwdTo, fill), plain(ref, read))
            << label << "haplotype " << h;
        bwdFrom = bwdTo;
    }
}

// A haplotype answered without a fill leaves the rows of the one before it in the workspace:
// the next may take only what all three share. The middle haplotype of each series has one
// substitution (no fill), its neighbours two or three (filled); it shares a long suffix (a long
// prefix) with its successor, its predecessor only a short one, and the rows the predecessor
// left would be wrong for the successor past that.
TEST(AlignWithAnchors, HaplotypeWithoutFillKeepsOnlyRowsSharedWithIt) {
    std::mt19937 rng(29);
    std::string core = swtest::randomSeq(rng, 40);
    core[3] = 'C';
    core[5] = 'G';
    core[10] = 'A';
    core[20] = 'A';
    core[30] = 'A';
    core[36] = 'A';
    auto with = [&](std::initializer_list<std::pair<int, char>> changes) {
        std::string s = core;
        for (auto [at, c] : changes) s[static_cast<size_t>(at)] = c;
        return pad(s);
    };
    const std::string ref = pad(core);
    auto withoutFill = [&](const std::string& hap) {
        Cigar cigar;
        SWResult r;
        r.cigar = &cigar;
        return alignWithoutFill(&r, ref.data(), static_cast<int>(ref.size()), hap.data(),
                                static_cast<int>(hap.size()), defaultSWParameters);
    };
    // Sorted by positions 3 and 5; shared suffixes long, short, long, long.
    const std::vector<std::string> bySuffix = {
        with({{3, 'A'}, {10, 'C'}}), with({{5, 'A'}, {10, 'C'}}), with({{36, 'T'}}),
        with({{3, 'G'}, {10, 'C'}, {36, 'T'}}), with({{3, 'T'}, {10, 'C'}, {36, 'T'}})};
    // Sorted by position 3; shared prefixes short, long.
    const std::vector<std::string> byPrefix = {with({{3, 'A'}, {20, 'C'}}), with({{3, 'G'}}),
                                               with({{3, 'G'}, {30, 'C'}, {36, 'C'}})};
    for (const auto* series : {&bySuffix, &byPrefix}) {
        ASSERT_TRUE(std::is_sorted(series->begin(), series->end()));
        for (size_t h = 0; h < series->size(); ++h)
            ASSERT_EQ(withoutFill((*series)[h]), (*series)[h] == (*series)[series == &bySuffix ? 2 : 1]) << h;
        expectChainEqualsPlain(ref, *series);
    }
}

}  // namespace

namespace {

// The banded fill computes only the cells that may lie on an optimal alignment, bounded by the
// score of a single-gap alignment of the pair. Cases where the band is narrow (substitutions,
// one indel), where it must widen (several indels, a long one, the haplotype longer than the
// reference), where ties decide the traceback (repeats), where an N or a clip is involved, and
// unrelated pairs where it covers everything.
TEST(AlignWithAnchors, BandedFillEqualsPlainAlignment) {
    const std::string base = "ACGTTGCATGCCAGTACGATCGGATCCATGACTGACCTAGGCTAACGTTAGCATCAGT";
    auto edit = [&](int at, int drop, const std::string& put) {
        return base.substr(0, static_cast<size_t>(at)) + put + base.substr(static_cast<size_t>(at + drop));
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {base, base},
        {base, edit(20, 1, "T")},
        {base, edit(20, 3, "")},
        {base, edit(20, 0, "GGA")},
        {base, edit(5, 0, "A") + "T"},
        {base, edit(10, 1, "A").substr(0, 30) + base.substr(44)},
        {base, edit(40, 0, "ACGTACGTACGTACGTACGTACGTAC")},
        // Same length, an insertion and a deletion far apart: the single-gap bound is weak, a
        // guessed band holds the alignment.
        {base, edit(8, 0, "T").substr(0, 45) + base.substr(46)},
        {base + base, edit(8, 0, "GA") + edit(30, 2, "")},
        {base, edit(3, 2, "") + "CC"},
        {base, edit(30, 1, "N")},
        {base, base.substr(12)},
        {base, base.substr(0, 25)},
        {"ACACACACACACACACGTTTTTTTTTTGA", "ACACACACACACGTTTTTTTTTGA"},
        {"ACACACACACACACACGTTTTTTTTTTGA", "ACACACACACACACACACGTTTTTTTTTTTTGA"},
        {"AAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAA"},
        {"GATTACA", "CCCCCCCCCCCCCCCCCCCCCCCC"},
        {base, "TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT"},
    };
    for (const auto& [core, other] : cases) {
        for (bool padded : {true, false}) {
            const std::string ref = padded ? pad(core) : core, read = padded ? pad(other) : other;
            const int N = static_cast<int>(read.size());
            AnchorWorkspace w;
            EXPECT_EQ(anchored(w, ref, read, 0, N, 1, 0, Fill::Banded), plain(ref, read))
                << core << " " << other;
        }
    }
}

// Random pairs with the default and other score sets, the band forced and left to the cost.
TEST(AlignWithAnchors, BandedFillEqualsPlainOnRandomPairs) {
    std::mt19937 rng(41);
    std::uniform_int_distribution<int> len(1, 60);
    std::uniform_real_distribution<double> rate(0, 0.3);
    const SWParameters scores[] = {defaultSWParameters, {1, -4, -6, -1}, {5, -4, -10, -1}, {2, -3, -5, -2},
                                   {3, -1, -3, -3}};
    for (int n = 0; n < swtest::kRandomPairs; ++n) {
        const SWParameters& p = scores[n % 5];
        const std::string core = swtest::randomSeq(rng, len(rng), n % 7 ? "ACGT" : "ACGTN");
        const std::string other = n % 11 == 0 ? swtest::randomSeq(rng, len(rng))
                                              : swtest::mutate(rng, core, rate(rng));
        const bool padded = n % 4 != 3;
        const std::string ref = padded ? pad(core) : core, read = padded ? pad(other) : other;
        const int N = static_cast<int>(read.size());
        const Outcome expect = plainWith(ref, read, p);
        AnchorWorkspace w;
        ASSERT_EQ(anchored(w, ref, read, 0, N, 1, 0, Fill::Banded, p), expect)
            << ref << " " << read << " " << n;
        ASSERT_EQ(anchored(w, ref, read, 0, N / 2, 1, N - N / 2, Fill::Cheaper, p), expect)
            << ref << " " << read << " " << n;
    }
}

// A series whose calls go by turns through the band and the anchored fill, each claiming the
// rows it shares with its neighbours as local assembly does: a banded call leaves forward rows
// that hold band values only, and no backward rows of its own, so that the next anchored call
// may take from the workspace only what all of them share.
TEST(AlignWithAnchors, BandedAndAnchoredCallsShareOneWorkspace) {
    std::mt19937 rng(43);
    for (int series = 0; series < 300; ++series) {
        const std::string refCore = swtest::randomSeq(rng, 20 + series % 50);
        const std::string ref = pad(refCore);
        std::vector<std::string> haps;
        for (int h = 0; h < 8; ++h) haps.push_back(pad(swtest::mutate(rng, refCore, 0.06)));
        std::sort(haps.begin(), haps.end());
        expectChainEqualsPlain(
            ref, haps,
            [&](size_t h) { return (h * 7 + static_cast<size_t>(series)) % 3 == 0 ? Fill::Banded : Fill::Anchored; },
            "series " + std::to_string(series) + " ");
        if (HasFailure()) return;
    }
}

// Backward rows outlive a banded call only as far as its read shares them. P fills the rows of
// a long suffix that A shares; B shares only a short one with A and is banded; C shares a long
// suffix with B but not with P, so P's rows past the short share are wrong for C, and C claims
// them (honestly: it shares them with B). All four carry one deletion, so that each needs a fill.
TEST(AlignWithAnchors, BandedCallKeepsOnlyTheBackwardRowsItShares) {
    std::mt19937 rng(47);
    for (int trial = 0; trial < 50; ++trial) {
        const std::string core = swtest::randomSeq(rng, 60);
        auto with = [&](int at, char c) {
            std::string s = core;
            s[static_cast<size_t>(at)] = s[static_cast<size_t>(at)] == c ? 'A' + 'C' - c : c;
            return s;
        };
        std::string P = with(8, 'G'), A = with(12, 'T'), B = with(52, 'C'), C = B;
        C[15] = C[15] == 'A' ? 'T' : 'A';
        // A deletion shared by all four, so that every one needs a fill.
        for (std::string* s : {&P, &A, &B, &C}) *s = pad(s->erase(35, 1));
        auto shared = [](const std::string& x, const std::string& y) {
            int k = 0;
            const int n = static_cast<int>(std::min(x.size(), y.size()));
            while (k < n && x[x.size() - 1 - k] == y[y.size() - 1 - k]) ++k;
            return k;
        };
        const std::string ref = pad(core);
        const int N = static_cast<int>(P.size());
        const int pa = shared(P, A), ab = shared(A, B), bc = shared(B, C);
        ASSERT_GT(pa, ab + 10);
        ASSERT_GT(bc, ab + 10);
        AnchorWorkspace w;
        EXPECT_EQ(anchored(w, ref, P, 0, N - pa, 1, pa, Fill::Anchored), plain(ref, P));
        EXPECT_EQ(anchored(w, ref, A, 0, N - ab, pa, ab, Fill::Anchored), plain(ref, A));
        EXPECT_EQ(anchored(w, ref, B, 0, N - bc, ab, bc, Fill::Banded), plain(ref, B));
        EXPECT_EQ(anchored(w, ref, C, 0, N - bc, bc, bc, Fill::Anchored), plain(ref, C)) << trial;
    }
}

}  // namespace

namespace {

// Banded calls of a series keep the forward rows of the shared prefix whose held band contains
// their own. Haplotypes share long prefixes and differ after them by few or many edits, so that
// the held bands are sometimes wider than needed (kept), sometimes narrower (filled again), and
// the two change places partway down the shared rows; one substitution now and then answers
// without a fill and shortens what the next one may keep.
TEST(AlignWithAnchors, BandedSeriesKeepsSharedRowsOnlyWhereTheirBandHoldsTheNewOne) {
    std::mt19937 rng(53);
    std::uniform_real_distribution<double> rate(0, 0.15);
    for (int series = 0; series < 200; ++series) {
        const std::string refCore = swtest::randomSeq(rng, 60 + series % 80);
        const std::string ref = pad(refCore);
        const std::string parent = swtest::mutate(rng, refCore, 0.03);
        std::vector<std::string> haps;
        for (int h = 0; h < 10; ++h) {
            const size_t keep = std::uniform_int_distribution<size_t>(0, parent.size())(rng);
            std::string child = parent.substr(0, keep);
            if (h % 4 == 3 && keep < refCore.size()) {
                // The reference with one substitution past the shared part: no fill.
                child = refCore;
                child[keep] = child[keep] == 'A' ? 'C' : 'A';
            } else {
                child += swtest::mutate(rng, refCore.substr(std::min(keep, refCore.size())), rate(rng));
            }
            haps.push_back(pad(child));
        }
        std::sort(haps.begin(), haps.end());
        haps.erase(std::unique(haps.begin(), haps.end()), haps.end());
        expectChainEqualsPlain(ref, haps, [](size_t) { return Fill::Banded; },
                               "series " + std::to_string(series) + " ");
        expectChainEqualsPlain(ref, haps, {}, "cheaper series " + std::to_string(series) + " ");
        if (HasFailure()) return;
    }
}

}  // namespace
