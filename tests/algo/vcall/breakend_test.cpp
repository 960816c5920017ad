// Breakend alleles of the haplotype callers: which carrier haplotype a breakend ALT is described
// by, and the text (aligned bases and cigar) written for it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "algo/vcall/weftcall.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Breakend, AltTexts) {
    struct Case {
        const char* text;
        bool breakend;
    };
    const Case cases[] = {
        {"A.", true}, {".A", true}, {"ACGT.", true}, {".ACGT", true}, {"A", false}, {"ACGT", false}, {"A.C", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isBreakendAlt(Allele{c.text, (int32_t)std::strlen(c.text), 0}), c.breakend) << c.text;
    EXPECT_FALSE(isBreakendAlt(NON_REF_ALLELE));
    EXPECT_FALSE(isBreakendAlt(Allele{"", 0, 0}));
}

// Reads x alleles (REF, the ALT under test, another ALT) and reads x haplotypes (four).
TEST(Breakend, BestCarrierHaplotype) {
    const std::vector<std::vector<int>> carriers{{0}, {1, 2}, {3}};
    // Per read: allele likelihoods and haplotype likelihoods.
    const std::vector<double> alleles = {
        -5.0, -1.0, -4.0,  // favours allele 1
        kNaN, -1.0, -5.0,  // REF not a number: left out
        -1.1, -1.0, -4.0,  // allele 1 ahead of REF by only 0.1: not favouring
        -4.0, -2.0, -2.1,  // ahead of the other ALT by 0.1 only: not favouring
        -6.0, -2.0, -3.0,  // favours allele 1
    };
    const std::vector<double> haps = {
        -5.0, -1.0, -1.5, -4.0,  //
        -9.0, -9.0, -9.0, -9.0,  //
        -1.1, -1.0, -1.0, -4.0,  //
        -4.0, -2.0, -7.0, -2.1,  //
        -6.0, -2.5, -2.0, -3.0,  //
    };
    // Sums over reads 0 and 4: haplotype 1 -3.5, haplotype 2 -3.5: the first carrier wins the tie.
    EXPECT_EQ(bestHaplotypeForAllele(1, 3, 5, 4, carriers, haps.data(), alleles.data()), 1);
    // Haplotype 2 ahead.
    std::vector<double> h2 = haps;
    h2[4 * 4 + 2] = -1.0;
    EXPECT_EQ(bestHaplotypeForAllele(1, 3, 5, 4, carriers, h2.data(), alleles.data()), 2);
    // No read favours allele 2: its single carrier is still the answer.
    EXPECT_EQ(bestHaplotypeForAllele(2, 3, 5, 4, carriers, haps.data(), alleles.data()), 3);
    // No read favours the allele: every carrier sums 0 and the first one is taken.
    std::vector<double> none = alleles;
    none[0 * 3 + 0] = -0.5;
    none[4 * 3 + 0] = -0.5;
    EXPECT_EQ(bestHaplotypeForAllele(1, 3, 5, 4, carriers, h2.data(), none.data()), 1);
    // No carrier, or an allele outside the list: -1.
    const std::vector<std::vector<int>> noCarrier{{0, 1, 2, 3}, {}, {}};
    EXPECT_EQ(bestHaplotypeForAllele(1, 3, 5, 4, noCarrier, haps.data(), alleles.data()), -1);
    EXPECT_EQ(bestHaplotypeForAllele(3, 3, 5, 4, carriers, haps.data(), alleles.data()), -1);
    EXPECT_EQ(bestHaplotypeForAllele(1, 3, 0, 4, carriers, haps.data(), alleles.data()), 1);
}

TEST(Breakend, HaplotypeTexts) {
    // Haplotype with a leading clip of 4 bases (open before the reference base C).
    Haplotype lead("TTGACGGAT", 9);
    appendCigar(lead.cigar, OP_S, 4);
    appendCigar(lead.cigar, OP_M, 5);
    // Haplotype with a trailing clip of 3 bases after the reference base A, and a deletion.
    Haplotype trail("GGTACCA", 7);
    appendCigar(trail.cigar, OP_M, 2);
    appendCigar(trail.cigar, OP_D, 1);
    appendCigar(trail.cigar, OP_M, 2);
    appendCigar(trail.cigar, OP_S, 3);
    struct Case {
        const char* alt;
        const Haplotype* hap;
        std::string text;
    };
    const Case cases[] = {
        {".TTGAC", &lead, "CGGAT|4S5M"},
        {"TCCA.", &trail, "GGTA|2M1D2M3S"},
        {".C", &lead, "TTGACGGAT|4S5M"},  // no clipped bases
        {"T.", &trail, "GGTACCA|2M1D2M3S"},
        {".TTGAC", nullptr, ""},  // no carrier: empty, never a haplotype of index -1
        {"ACGT", &lead, ""},      // not a breakend
    };
    for (const Case& c : cases)
        EXPECT_EQ(breakendHapText(Allele{c.alt, (int32_t)std::strlen(c.alt), 0}, c.hap), c.text) << c.alt;
}

}  // namespace
