// Damagescan's counting and statistics worked by hand: cell indexes of a base in both strands,
// rates and Q-scores, worst contexts, the OxoG view, the printed number formats, and counts past
// 32 bits.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/metrics/damagescan.h"

namespace {

using CC = Damagescan::ContextCounts;

// One cell per substitution and context, all counts starting at zero. The shift gives 12 rows of
// 4^(2*cs) contexts, two bits for each of the 2*cs flanking bases: 12 cells for cs 0, 192 for cs
// 1, 3072 for cs 2.
std::vector<CC> table(int cs) { return std::vector<CC>((size_t)12 << (4 * cs)); }

TEST(DamagescanCounting, MismatchEntersForwardAndReverseComplementCells) {
    // cs 1 (N 16): a T read at a reference G in context AGC is G>T of AGC (2*48 + 2*16 + 0*4 + 1)
    // and, on the reverse strand, C>A of GCT (1*48 + 0*16 + 2*4 + 3).
    for (int pro : {1, 0}) {
        auto t = table(1);
        ASSERT_TRUE(Damagescan::countBase(t, 1, "AGC", 'T', pro));
        // The pro flag only decides which side of the pro/con pair is raised, and the
        // reverse-complement cell takes the opposite side. The fwd/rev counters ignore the flag:
        // the cell of the reference as given gets fwd, its complement gets rev.
        EXPECT_EQ(pro, t[129].proAlt);
        EXPECT_EQ(1 - pro, t[129].conAlt);
        EXPECT_EQ(1, t[129].fwdAlt);
        EXPECT_EQ(0, t[129].revAlt);
        EXPECT_EQ(1 - pro, t[59].proAlt);
        EXPECT_EQ(pro, t[59].conAlt);
        EXPECT_EQ(1, t[59].revAlt);
        EXPECT_EQ(0, t[59].fwdAlt);
        int64_t touched = 0;
        // Two cells are touched, each raising one pro/con counter and one fwd/rev counter, hence a
        // sum of 4. Summing over the whole table also catches a base that lands in a wrong cell.
        for (const CC& c : t) touched += c.proRef + c.proAlt + c.conRef + c.conAlt + c.fwdRef + c.fwdAlt + c.revRef + c.revAlt;
        EXPECT_EQ(4, touched) << "nothing else is counted";
        // substitutionBases takes a flat cell index and the row length N. 129 / 16 is row 8, G>T,
        // and 59 / 16 is row 3, C>A; the remainder is the context and plays no part.
        EXPECT_EQ("G", Damagescan::substitutionBases(129, 16).first);
        EXPECT_EQ("T", Damagescan::substitutionBases(129, 16).second);
        EXPECT_EQ("C", Damagescan::substitutionBases(59, 16).first);
        EXPECT_EQ("A", Damagescan::substitutionBases(59, 16).second);
    }
}

TEST(DamagescanCounting, MatchAddsToAllThreeSubstitutionsOfItsBase) {
    auto t = table(1);
    ASSERT_TRUE(Damagescan::countBase(t, 1, "AGC", 'G', 1));
    // G is code 2: rows 96..143; context AGC is cell 1; reverse: C (code 1) rows 48..95, cell GCT 11.
    for (size_t s = 0; s < 3; ++s) {
        // A match names no alternate, so it is a reference count for each of the three possible
        // ones and every row keeps its own denominator. Here that means cells 97, 113 and 129 for
        // G, and 59, 75 and 91 for the complementary C.
        EXPECT_EQ(1, t[2 * 48 + s * 16 + 1].proRef) << s;
        EXPECT_EQ(1, t[2 * 48 + s * 16 + 1].fwdRef) << s;
        EXPECT_EQ(1, t[1 * 48 + s * 16 + 11].conRef) << s;
        EXPECT_EQ(1, t[1 * 48 + s * 16 + 11].revRef) << s;
    }
}

TEST(DamagescanCounting, NonAcgtContextOrReadBaseCountsNothing) {
    struct Case {
        int cs;
        const char* context;
        char read;
    } cases[] = {{1, "ANC", 'T'}, {1, "NGC", 'G'}, {2, "AAGCN", 'T'}, {0, "N", 'A'},
                 {1, "AGC", 'N'}, {1, "AGC", 'M'}, {1, "AGC", 'R'}, {1, "aGC", 'T'}};
    for (const Case& c : cases) {
        auto t = table(c.cs);
        // One bad letter anywhere rejects the base before either strand's cell is raised, so a
        // false return must leave the table as it was. Lower case counts as a bad letter too, as
        // the aGC case shows.
        EXPECT_FALSE(Damagescan::countBase(t, c.cs, c.context, c.read, 1)) << c.context << " " << c.read;
        for (const CC& x : t) EXPECT_EQ(0, x.proRef + x.proAlt + x.conRef + x.conAlt + x.fwdRef + x.fwdAlt);
    }
    auto t = table(0);
    // Without flanks the context is the reference base alone. A row is the base code times 3 plus
    // the place of the alternate among the other three bases: C>A is 1*3 + 0 = 3 and G>T is 2*3 +
    // 2 = 8.
    EXPECT_TRUE(Damagescan::countBase(t, 0, "C", 'A', 1));
    EXPECT_EQ(1, t[3].proAlt) << "cs 0: C>A is row 3";
    EXPECT_EQ(1, t[8].conAlt) << "and G>T, row 8, on the other strand";
}

TEST(DamagescanStatistics, RatesAndQScores) {
    struct Case {
        int64_t proRef, proAlt, conRef, conAlt;
        double rate, q;
    } pre[] = {
        {0, 0, 0, 0, 1e-10, 100},     // nothing counted: the floor
        {90, 10, 100, 0, 0.05, 13},   // 10 / 200
        {90, 0, 100, 10, 1e-10, 100}, // more con than pro alternates: the floor
        {0, 1, 0, 0, 1.0, 0},
        {99999, 1, 0, 0, 1e-5, 50},
    };
    for (const Case& c : pre) {
        CC x;
        x.proRef = c.proRef;
        x.proAlt = c.proAlt;
        x.conRef = c.conRef;
        x.conAlt = c.conAlt;
        // The expected rate is (proAlt - conAlt) over the sum of the four counts, held at a floor
        // of 1e-10 so that the logarithm stays finite. Q is -10*log10(rate) rounded to a whole
        // number: 10 / 200 = 0.05 gives 13.01, so 13.
        x.computeRates();
        EXPECT_DOUBLE_EQ(c.rate, x.errorRate) << c.proAlt << " " << c.conAlt;
        EXPECT_EQ(c.q, x.qscore);
    }
    struct Bait {
        int64_t fr, fa, rr, ra;
        double fwd, rev, rate, q;
    } bait[] = {
        {0, 0, 0, 0, 1e-10, 1e-10, 1e-10, 100},
        {99, 1, 999, 1, 0.01, 0.001, 0.009, 20},
        {999, 1, 99, 1, 0.001, 0.01, 1e-10, 100},
        {0, 5, 10, 0, 1.0, 1e-10, 1.0, 0},
    };
    for (const Bait& b : bait) {
        CC x;
        x.fwdRef = b.fr;
        x.fwdAlt = b.fa;
        x.revRef = b.rr;
        x.revAlt = b.ra;
        // Each strand's rate is its alternates over its own total, with the same floor, and the
        // bait rate is forward minus reverse. In the second row 0.01 - 0.001 = 0.009 gives Q 20;
        // in the third the difference is negative and falls to the floor.
        x.computeRates();
        EXPECT_DOUBLE_EQ(b.fwd, x.fwdErrorRate);
        EXPECT_DOUBLE_EQ(b.rev, x.revErrorRate);
        // A tolerance is needed because this rate is a difference: a reverse rate at its floor of
        // 1e-10 can move the result by that much from the round number in the table.
        EXPECT_NEAR(b.rate, x.baitErrorRate, 1e-9);
        EXPECT_EQ(b.q, x.baitQscore);
    }
}

TEST(DamagescanStatistics, HelpersOfContextsAndNames) {
    std::vector<std::string> c;
    Damagescan::enumerateContexts(0, "x", c);
    // With no letters left to add, the prefix itself is the one context.
    EXPECT_EQ(std::vector<std::string>{"x"}, c);
    c.clear();
    Damagescan::enumerateContexts(2, "", c);
    ASSERT_EQ(16u, c.size());
    // The last letter changes fastest, so a context's place in the list equals its base-4 cell
    // number: CA is 1*4 + 0 = 4 and TT is 3*4 + 3 = 15. The labels match the counted cells only
    // while this order holds.
    EXPECT_EQ("AA", c[0]);
    EXPECT_EQ("AC", c[1]);
    EXPECT_EQ("CA", c[4]);
    EXPECT_EQ("TT", c[15]);
    EXPECT_EQ("TGCA", Damagescan::reverseComplement("TGCA"));
    EXPECT_EQ("ACA", Damagescan::reverseComplement("TGT"));
    // A letter outside ACGT is dropped rather than kept as N, so the result can be shorter than
    // the input.
    EXPECT_EQ("GT", Damagescan::reverseComplement("ANC"));
    struct Name {
        const char *r, *a, *kind, *name;
    } names[] = {{"G", "T", "pre_adapt", "OxoG"},  {"C", "T", "pre_adapt", "Deamination"},
                 {"G", "T", "bait_bias", "Gref"},  {"C", "A", "bait_bias", "Cref"},
                 {"C", "A", "pre_adapt", "NA"},    {"C", "T", "bait_bias", "NA"},
                 {"A", "G", "pre_adapt", "NA"},    {"G", "T", "other", "NA"}};
    // The name depends on the kind as well as on the substitution: G>T is OxoG for pre_adapt but
    // Gref for bait_bias, and a pair without a name in that kind gives NA.
    for (const Name& n : names) EXPECT_EQ(n.name, Damagescan::artifactName(n.r, n.a, n.kind));
    // Substitution order A>C A>G A>T C>A C>G C>T G>A G>C G>T T>A T>C T>G.
    const char* order[12] = {"AC", "AG", "AT", "CA", "CG", "CT", "GA", "GC", "GT", "TA", "TC", "TG"};
    for (size_t i = 0; i < 12; ++i) {
        const auto [r, a] = Damagescan::substitutionBases(i, 1);
        // With N = 1 the index is the substitution itself. This order fixes the row numbers used
        // throughout these tests.
        EXPECT_EQ(order[i], r + a);
    }
}

TEST(DamagescanStatistics, WorstContextTiesGoToTheFirst) {
    std::vector<CC> v(4);
    for (CC& c : v) c.computeRates();
    // With no counts, all four cells sit at the floor with Q 100, and the tie goes to index 0.
    EXPECT_EQ(0u, Damagescan::worstContext(v, "pre_adapt").first);
    EXPECT_EQ(100, Damagescan::worstContext(v, "bait_bias").second);
    v[2].proAlt = 1;
    v[2].conRef = 99;
    v[3].proAlt = 1;
    v[3].conRef = 99;
    v[1].fwdAlt = 1;
    v[1].fwdRef = 9;
    // The stored rates and Q-scores do not follow the counts, so they must be computed again after
    // the edits. Cells 2 and 3 then tie at 1 / 100, Q 20, for pre_adapt, while only cell 1 has
    // forward alternates, 1 / 10, Q 10, for bait_bias.
    for (CC& c : v) c.computeRates();
    EXPECT_EQ(2u, Damagescan::worstContext(v, "pre_adapt").first);
    EXPECT_EQ(20, Damagescan::worstContext(v, "pre_adapt").second);
    EXPECT_EQ(1u, Damagescan::worstContext(v, "bait_bias").first);
    EXPECT_EQ(10, Damagescan::worstContext(v, "bait_bias").second);
}

TEST(DamagescanStatistics, EmptyLibraryIsAllFloor) {
    Damagescan::LibraryData d(1);
    d.finalize();
    ASSERT_EQ(12u, d.summaries.size());
    ASSERT_EQ(192u, d.contexts.size());
    EXPECT_EQ("AAA", d.contexts[0]);
    EXPECT_EQ("TGT", d.contexts[143]) << "G>T (row 8 of 12), last cell";
    for (size_t s = 0; s < 12; ++s) {
        const auto& a = d.summaries[s];
        const std::string r = a.ref;
        EXPECT_EQ(100, a.preAdapter.totalQ);
        // All cells tie at the floor, so the first context, with A on both sides, is reported. In
        // the one-sided forms the open flank is written as N.
        EXPECT_EQ("A" + r + "A", a.preAdapter.worstCxt);
        EXPECT_EQ("A" + r + "N", a.preAdapter.worstPreCxt);
        EXPECT_EQ("N" + r + "A", a.preAdapter.worstPostCxt);
        EXPECT_EQ("A" + r + "A", a.baitBias.worstCxt);
        EXPECT_EQ(100, a.baitBias.worstCxtQ);
    }
    EXPECT_EQ(16u, d.oxog.size());
    Damagescan::LibraryData z(0);
    z.finalize();
    ASSERT_EQ(12u, z.contexts.size());
    EXPECT_EQ("A", z.contexts[0]);
    EXPECT_EQ("G", z.contexts[8]);
    // With cs 0 there is no flank to leave open, so both one-sided contexts are just the reference
    // base, without an N.
    EXPECT_EQ("G", z.summaries[8].preAdapter.worstPreCxt);
    EXPECT_EQ("G", z.summaries[8].preAdapter.worstPostCxt);
    ASSERT_EQ(1u, z.oxog.size());
    EXPECT_EQ("C", z.oxog.begin()->first);
}

TEST(DamagescanStatistics, FinalizeFindsWorstCellsAndFillsOxoG) {
    Damagescan::LibraryData d(1);
    const size_t N = 16;
    // G>T (row 8 of 12), contexts TGT (cell 3*4+3 = 15) and CGA (cell 1*4+0 = 4).
    const size_t gt = 8 * N;
    // This cell has 100 alternates in 2000 bases, rate 0.05, and the CGA cell below has 10 in
    // 2000, rate 0.005, so TGT must win.
    d.counts[gt + 15].proRef = 900;
    d.counts[gt + 15].proAlt = 100;
    d.counts[gt + 15].conRef = 1000;
    d.counts[gt + 4].proRef = 990;
    d.counts[gt + 4].proAlt = 10;
    d.counts[gt + 4].conRef = 1000;
    // C>A (row 3), context ACA (cell 0*4+0 = 0): forward 10 of 100, reverse 0 of 100.
    d.counts[3 * N + 0].fwdRef = 90;
    d.counts[3 * N + 0].fwdAlt = 10;
    d.counts[3 * N + 0].revRef = 100;
    d.finalize();
    EXPECT_EQ("TGT", d.contexts[gt + 15]);
    const auto& s = d.summaries[8];
    EXPECT_EQ("G", s.ref);
    EXPECT_EQ("T", s.alt);
    EXPECT_EQ("OxoG", s.preAdapter.artifactName);
    EXPECT_EQ("Gref", s.baitBias.artifactName);
    EXPECT_EQ("TGT", s.preAdapter.worstCxt);
    EXPECT_EQ(13, s.preAdapter.worstCxtQ);  // 100 / 2000 = 0.05
    EXPECT_EQ("TGN", s.preAdapter.worstPreCxt);
    EXPECT_EQ("NGT", s.preAdapter.worstPostCxt);
    // All contexts: 110 of 4000.
    EXPECT_EQ(std::round(-10 * std::log10(110.0 / 4000)), s.preAdapter.totalQ);
    EXPECT_EQ("Cref", d.summaries[3].baitBias.artifactName);
    EXPECT_EQ("ACA", d.summaries[3].baitBias.worstCxt);
    EXPECT_EQ(10, d.summaries[3].baitBias.worstCxtQ);
    // ACA takes its oxidation figures from G>T of TGT and its C-ref figures from C>A of ACA.
    const auto& o = d.oxog.at("ACA");
    // The OxoG view is keyed by the C-centred context, so the G>T cell is found through the
    // reverse complement. There pro counts become the Oxo bases and con counts the NonOxo ones:
    // 900 + 1000 + 100 + 0 = 2000.
    EXPECT_EQ(2000, o.totalBases);
    EXPECT_EQ(1900, o.refTotalBases);
    EXPECT_EQ(900, o.refOxoBases);
    EXPECT_EQ(1000, o.refNonOxoBases);
    EXPECT_EQ(100, o.altOxoBases);
    EXPECT_EQ(0, o.altNonOxoBases);
    EXPECT_DOUBLE_EQ(0.05, o.oxidationErrorRate);
    EXPECT_EQ(13, o.oxidationQ);
    // The C-ref figures come from the strand counters instead: forward references 90, reverse
    // references 100, forward alternates 10, so the rate is 10 / 100 less the floored reverse
    // rate.
    EXPECT_EQ(90, o.cRefRefBases);
    EXPECT_EQ(100, o.gRefRefBases);
    EXPECT_EQ(10, o.cRefAltBases);
    EXPECT_NEAR(0.1, o.cRefOxoErrorRate, 1e-9);
    EXPECT_EQ(10, o.cRefOxoQ);
    EXPECT_EQ(0, o.totalSites);
    EXPECT_EQ(10, d.oxog.at("TCG").altOxoBases) << "CGA's reverse complement";
    // The substitution totals of G>T.
    EXPECT_EQ(3890, d.substitutions[8].refCount);
    EXPECT_EQ(110, d.substitutions[8].altCount);
}

TEST(DamagescanTables, NumberFormatsAndLayout) {
    // The floor prints as zero at six decimals, so a printed 0.000000 need not mean a stored rate
    // of exactly zero.
    EXPECT_EQ("0.000000", Damagescan::formatRate(1e-10));
    EXPECT_EQ("0.001235", Damagescan::formatRate(0.0012345));
    EXPECT_EQ("0.050000", Damagescan::formatRate(0.05));
    EXPECT_EQ("1.000000", Damagescan::formatRate(1.0));
    EXPECT_EQ("100", Damagescan::formatQ(100));
    EXPECT_EQ("37", Damagescan::formatSummaryQ(37));
    EXPECT_EQ("100", Damagescan::formatSummaryQ(100));
    std::vector<Damagescan::LibraryData> libs;
    libs.emplace_back(1);
    libs.emplace_back(1);
    for (auto& l : libs) l.finalize();
    std::vector<std::vector<std::string>> t;
    Damagescan::tableLines(libs, {"L1", "L2"}, "s1,s2", t);
    ASSERT_EQ(6u, t.size());
    // Rows for two libraries: the detail tables have one per cell, the summaries one per
    // substitution, the error summary one per complementary pair, and the OxoG table one per
    // C-centred context. Each table has a header line on top.
    const size_t rows[6] = {2 * 192, 2 * 12, 2 * 192, 2 * 12, 2 * 6, 2 * 16};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(rows[i] + 1, t[i].size()) << i;
        for (size_t j = 1; j < t[i].size(); ++j) EXPECT_EQ('\t', t[i][j].back()) << i << " " << j;
    }
    // Libraries follow one another, so after the header and the 192 rows of L1, index 193 is the
    // first row of L2.
    EXPECT_EQ("s1,s2\tL2\tA\tC\tAAA\t0\t0\t0\t0\t0.000000\t100\t", t[0][193]);
    EXPECT_EQ("A\tC\tA>C\t0\t0\t0.000000\t", t[4][1]);
    EXPECT_EQ("C\tT\tC>T\t0\t0\t0.000000\t", t[4][6]);
    EXPECT_EQ("s1,s2\tL1\tACA\t0\t0\t0\t0\t0\t0\t0\t0.000000\t100\t0\t0\t0\t0\t0.000000\t100\t0.000000\t100\t", t[5][1]);
}

TEST(DamagescanTables, ErrorSummaryJoinsEachSubstitutionWithItsComplement) {
    std::vector<Damagescan::LibraryData> libs;
    libs.emplace_back(0);
    // cs 0: row i is substitution i. C>A (3) and G>T (8) join; A>G (1) and T>C (10) join.
    libs[0].counts[3].proRef = 70;
    libs[0].counts[3].proAlt = 5;
    libs[0].counts[8].conRef = 20;
    libs[0].counts[8].conAlt = 5;
    libs[0].counts[10].proAlt = 3;
    libs[0].finalize();
    std::vector<std::vector<std::string>> t;
    Damagescan::tableLines(libs, {"L"}, "s", t);
    // The joined row pools pro and con counts of both substitutions: 70 + 20 references and 5 + 5
    // alternates, hence 10 / 100.
    EXPECT_EQ("C\tA\tC>A\t90\t10\t0.100000\t", t[4][4]);
    EXPECT_EQ("A\tG\tA>G\t0\t3\t1.000000\t", t[4][2]);
}

TEST(DamagescanTables, CountsPastThirtyTwoBitsAddAndPrint) {
    // One cell of a deep genome passes 2^31; shard results are added on the merge thread.
    CC a, b;
    // This is the largest signed 32-bit value, so the sum, 4294967294, is right only if both the
    // fields and the addition are 64-bit.
    a.proRef = b.proRef = 2147483647;
    a.conAlt = b.conAlt = 3000000000LL;
    a.fwdRef = b.fwdRef = 4000000000LL;
    a.add(b);
    EXPECT_EQ(4294967294LL, a.proRef);
    EXPECT_EQ(6000000000LL, a.conAlt);
    a.computeRates();
    EXPECT_EQ(1e-10, a.errorRate) << "con alternates outweigh pro: the floor, not an overflowed sum";
    std::vector<Damagescan::LibraryData> libs;
    libs.emplace_back(0);
    libs[0].counts[0] = a;
    libs[0].finalize();
    std::vector<std::vector<std::string>> t;
    Damagescan::tableLines(libs, {"L"}, "s", t);
    EXPECT_EQ("s\tL\tA\tC\tA\t4294967294\t0\t0\t6000000000\t0.000000\t100\t", t[0][1]);
    // Finding the text at position 0 checks the start of the row only, so the rate after the two
    // totals is not compared.
    EXPECT_EQ(0u, t[4][1].find("A\tC\tA>C\t4294967294\t6000000000\t"));
}

}  // namespace
