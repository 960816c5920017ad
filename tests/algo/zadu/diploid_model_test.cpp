// The allele-fraction term and the diploid genotype models: the worked figures, the cached model
// against the direct one for every input, and both against a numpy brute force (diploid_oracle.py).
#include "algo/zadu/diploid_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

constexpr uint8_t A = 0, C = 1, G = 2, T = 3;

TEST(DiploidModel, GenotypeOrderIsVcfOrder) {
    const char* names[10] = {"AA", "AC", "CC", "AG", "CG", "GG", "AT", "CT", "GT", "TT"};
    for (int g = 0; g < 10; ++g) {
        int a1, a2;
        genotypeAlleles(g, a1, a2);
        EXPECT_EQ(std::string() + "ACGT"[a1] + "ACGT"[a2], names[g]);
        EXPECT_EQ(genotypeIndex(a1, a2), g);
        EXPECT_EQ(genotypeIndex(a2, a1), g);
    }
}

TEST(FractionLod, WorkedFiguresAndNeutralBases) {
    const AlleleFractionModel m;
    // One alternate base of quality 30 at f = 0.5.
    const PileupBase alt{G, 30};
    EXPECT_NEAR(fractionLod(m, &alt, 1, A, G, 0.5), std::log10(0.5 * 0.999 + 0.5 * 0.001 / 3) - std::log10(0.001 / 3),
                1e-12);
    EXPECT_NEAR(fractionLod(m, &alt, 1, A, G, 0.5), 3.176, 5e-4);
    const std::vector<PileupBase> pile = {{A, 30}, {G, 25}, {A, 12}, {G, 40}, {C, 30}, {T, 2}, {A, 0}};
    // T(0) = 0 for any set of bases, a quality-0 base included (it says nothing, as in the genotype
    // models, instead of an infinite LOD from a reference base that is "certainly wrong").
    EXPECT_EQ(fractionLod(m, pile.data(), pile.size(), A, G, 0.0), 0.0);
    // Bases that are neither the reference nor the allele change nothing, at any fraction.
    for (double f : {0.01, 0.3, 0.9}) {
        const std::vector<PileupBase> withOthers = {{A, 30}, {C, 30}, {T, 7}, {G, 25}, {C, 60}};
        const std::vector<PileupBase> without = {{A, 30}, {G, 25}};
        EXPECT_DOUBLE_EQ(fractionLod(m, withOthers.data(), withOthers.size(), A, G, f),
                         fractionLod(m, without.data(), without.size(), A, G, f));
    }
}

TEST(DiploidModel, ReferenceOnlyNormalIsHomozygousReference) {
    VarAlleleDiploidModelWithCache germline;
    germline.init(0.5, 0.0);
    for (uint8_t r : {A, C, G, T}) {
        double L[10] = {0};
        for (int i = 0; i < 12; ++i) germline.addBase(r, r, 20 + i, L);
        const int rr = genotypeIndex(r, r);
        for (int g = 0; g < 10; ++g) {
            if (g != rr) {
                EXPECT_GT(L[rr], L[g]);
            }
        }
        EXPECT_EQ(mostLikelyGenotype(L), rr);
        const uint8_t a = (r + 1) % 4;
        EXPECT_GT(normalLod(L, r, a), 0.0);
        EXPECT_LT(genotypeTumorLod(L, r, a), 0.0);
    }
}

TEST(DiploidModel, QualityZeroBaseAddsNothing) {
    const VarAlleleDiploidModel direct(0.5, 0.0);
    double L[10] = {0};
    direct.addBase(A, G, 0, L);
    for (double v : L) EXPECT_EQ(v, 0.0);
}

struct TieCase {
    std::vector<double> likelihoods;
    int expected;
};

TEST(DiploidModel, MostLikelyGenotypeTies) {
    const std::vector<TieCase> cases = {
        {{-5, -1, -3, -4, -4, -4, -4, -4, -4, -4}, 1},
        // A later genotype within 1e-8 below the best takes the index.
        {{-5, -1, -3, -1 - 5e-9, -4, -4, -4, -4, -4, -4}, 3},
        // Further than 1e-8 below: not.
        {{-5, -1, -3, -1 - 2e-8, -4, -4, -4, -4, -4, -4}, 1},
        // Exact ties all go to the last.
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 9},
        // The bar follows the best so far: -1 - 1e-9 is within 1e-8 of the first -1 but not of the
        // later best -1 + 1e-8.
        {{-2, -1, -1 + 5e-9, -1 + 1e-8, -1 - 1e-9, -3, -3, -3, -3, -3}, 3},
    };
    for (const TieCase& c : cases) EXPECT_EQ(mostLikelyGenotype(c.likelihoods.data()), c.expected);
}

TEST(DiploidModel, ContaminationLod) {
    // With a contamination fraction of 0 no alternate base is kept: the LOD is 0 up to rounding.
    VarAlleleDiploidModelWithCache none;
    none.init(0.0, 0.0);
    std::vector<PileupBase> sorted = {{G, 40}, {G, 38}, {A, 35}, {A, 30}, {G, 30}, {A, 20}};
    EXPECT_NEAR(contaminationLod(none, 0.0, 0.5, sorted.data(), sorted.size(), A, G), 0.0, 1e-9);
    // At 20% of 10 bases, the two best alternate bases count as such: the same LOD as a pileup
    // with only those two, the rest reference.
    VarAlleleDiploidModelWithCache twenty;
    twenty.init(0.2, 0.0);
    std::vector<PileupBase> ten = {{G, 40}, {G, 39}, {G, 38}, {A, 37}, {G, 36},
                                   {A, 35}, {A, 34}, {A, 33}, {A, 32}, {A, 31}};
    std::vector<PileupBase> asKept = ten;
    asKept[2].base = A;
    asKept[4].base = A;
    const double lod = contaminationLod(twenty, 0.2, 0.4, ten.data(), ten.size(), A, G);
    double L[10] = {0};
    for (const PileupBase& b : asKept) twenty.addBase(A, b.base, b.quality, L);
    EXPECT_DOUBLE_EQ(lod, L[genotypeIndex(A, G)] - L[genotypeIndex(A, A)]);
    EXPECT_GT(lod, 0.0);
    // An allele fraction below the contamination fraction uses a direct model for that fraction.
    const double low = contaminationLod(twenty, 0.2, 0.1, ten.data(), ten.size(), A, G);
    const VarAlleleDiploidModel direct(0.1, 0.0);
    double D[10] = {0};
    for (const PileupBase& b : asKept) direct.addBase(A, b.base, b.quality, D);
    EXPECT_DOUBLE_EQ(low, D[genotypeIndex(A, G)] - D[genotypeIndex(A, A)]);
}

// The cache must answer exactly what the direct model computes, for every input.
TEST(DiploidModel, CacheEqualsDirectModel) {
    for (double f : {0.5, 0.02, 0.0})
        for (double em : {0.0, 0.01}) {
            VarAlleleDiploidModelWithCache cached;
            cached.init(f, em);
            const VarAlleleDiploidModel direct(f, em);
            for (int u = 0; u < 4; ++u)
                for (int b = 0; b < 4; ++b)
                    for (int q = 0; q <= 256; ++q) {
                        double x[10] = {0}, y[10] = {0};
                        cached.addBase(u, b, static_cast<uint8_t>(q), x);
                        direct.addBase(u, b, static_cast<uint8_t>(q), y);
                        for (int g = 0; g < 10; ++g) {
                            if (std::isinf(y[g])) {
                                EXPECT_EQ(x[g], y[g]);
                                continue;
                            }
                            ASSERT_NEAR(x[g], y[g], 1e-12)
                                << "f " << f << " e " << em << " u " << u << " b " << b << " q " << q << " g " << g;
                        }
                    }
        }
}

TEST(DiploidModel, NumpyBruteForce) {
    ASSERT_TRUE(testsupport::pythonModulePresent("numpy"));
    std::mt19937 rng(56);
    std::string text;
    char buf[64];
    struct Setting {
        double f, em;
        bool cached;
    };
    for (const Setting& s : {Setting{0.5, 0.0, true}, Setting{0.03, 0.0, true}, Setting{0.2, 0.01, false}})
        for (int rep = 0; rep < 20; ++rep) {
            const int n = 1 + static_cast<int>(rng() % 200);
            const uint8_t u = rng() % 4;
            std::string bases, quals;
            double L[10] = {0};
            VarAlleleDiploidModelWithCache cached;
            if (s.cached) cached.init(s.f, s.em);
            const VarAlleleDiploidModel direct(s.f, s.em);
            for (int i = 0; i < n; ++i) {
                // Mostly the reference, some of one other allele, a few errors.
                const unsigned roll = rng() % 10;
                const uint8_t b = roll < 6 ? u : roll < 9 ? (u + 2) % 4 : rng() % 4;
                const uint8_t q = rng() % 5 == 0 ? rng() % 3 : 10 + rng() % 50;
                if (s.cached)
                    cached.addBase(u, b, q, L);
                else
                    direct.addBase(u, b, q, L);
                bases += (i ? "," : "") + std::to_string(b);
                quals += (i ? "," : "") + std::to_string(q);
            }
            std::snprintf(buf, sizeof buf, "%.17g %.17g %d ", s.f, s.em, u);
            text += buf + bases + " " + quals;
            for (double v : L) {
                std::snprintf(buf, sizeof buf, " %.17g", v);
                text += buf;
            }
            text += "\n";
        }
    const std::string path = testsupport::writeTemp("diploid_pileups.txt", text);
    int status = -1;
    const std::string out = testsupport::run(testsupport::python3() + " " + MORVATEL_TEST_DATA +
                                                 "/../algo/zadu/diploid_oracle.py " + path + " 2>&1",
                                             &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "ok 60\n");
}

}  // namespace
