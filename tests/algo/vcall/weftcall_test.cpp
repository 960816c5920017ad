// The rules of the haplotype caller that stand apart from a run: option parsing helpers, the
// reference-confidence table and indel test, the job splits, allele pruning, genotype likelihoods
// and the read-level numbers of the haplotype BAM. Each table holds worked examples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "algo/allele_count.h"
#include "algo/vcall/weftcall.h"
#include "base/math_tables.h"

namespace {

TEST(WeftcallOptions, KmerSizeLists) {
    struct Case {
        const char* value;
        bool ok;
        std::vector<int> sizes;
    };
    const Case cases[] = {
        {"+30", true, {10, 25, 30}},
        {"30,35", true, {30, 35}},
        {"0x1e", true, {30}},
        {"010,0X10", true, {8, 16}},
        {"30x", false, {}},
        {"30,,35", false, {}},
        {"", false, {}},   // an empty list leaves the assemblers without a size
        {"0", false, {}},  // a size the graphs cannot have
        {"-5", false, {}},
        {"+", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<int> sizes{10, 25};
        EXPECT_EQ(Weftcall::parseKmerSizes(sizes, c.value), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(sizes, c.sizes) << c.value;
        }
    }
}

TEST(WeftcallOptions, MaxAltAllelesFollowsTheGenotypeCount) {
    EXPECT_EQ(Weftcall::deriveMaxAltAlleles(2), 1412);
    EXPECT_EQ(Weftcall::deriveMaxAltAlleles(1), 999999);
    // Independently: the last allele count whose genotype count C(P + a, a) is at most 10^6.
    for (int P : {3, 4, 6, 10}) {
        int expect = 0;
        for (int a = 2;; ++a) {
            long double c = 1;
            for (int i = 1; i <= a; ++i) c = c * (P + i) / i;
            if (c > 1e6L) {
                expect = a - 1;
                break;
            }
        }
        EXPECT_EQ(Weftcall::deriveMaxAltAlleles(P), expect) << P;
    }
}

TEST(WeftcallOptions, PairHmmParameterItems) {
    std::map<std::string, double> kv;
    EXPECT_TRUE(Weftcall::parsePhmmParam("a=1,b=2.5,a=3", kv));
    EXPECT_EQ(kv["a"], 3);
    EXPECT_EQ(kv["b"], 2.5);
    for (const char* bad : {"a=", "a=1x", "a", "a=1,", "=", "a=1,,b=2"}) {
        kv.clear();
        EXPECT_FALSE(Weftcall::parsePhmmParam(bad, kv)) << bad;
    }
}

TEST(WeftcallOptions, DebugLoci) {
    parseDebugLoci("chr1:100-200,*#3");
    EXPECT_EQ(debugLevelFor({"chr2", 5, 6}), 3);  // "*" matches everywhere
    parseDebugLoci("chr1:100-200#2");
    struct Case {
        Interval range;
        int level;
    };
    const Case cases[] = {
        {{"chr1", 150, 160}, 2}, {{"chr1", 0, 100}, 2}, {{"chr1", 0, 99}, 0},
        {{"chr1", 200, 300}, 0}, {{"chr2", 150, 160}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(debugLevelFor(c.range), c.level) << c.range.start << "-" << c.range.end;
    // Bad items are skipped silently; an item without a colon names a whole contig; no level is 1.
    parseDebugLoci("chr1:abc,chr2");
    EXPECT_EQ(debugLevelFor({"chr1", 0, 1000}), 0);
    EXPECT_EQ(debugLevelFor({"chr2", 123456, 123457}), 1);
    parseDebugLoci("");
    EXPECT_EQ(debugLevelFor({"chr2", 0, 10}), 0);
}

// ---- reference confidence ------------------------------------------------------------------

TEST(WeftcallRefconf, TableRows) {
    RefconfTable t;
    buildRefconfTable(t, 2);
    const double e = 0.001;
    EXPECT_NEAR(t.rows[30][0], std::log10(1 - e), 1e-12);
    EXPECT_NEAR(t.rows[30][1], std::log10((1 - e + e / 3) / 2), 1e-4);  // through the log10Add table
    EXPECT_NEAR(t.rows[30][2], std::log10(e / 3), 1e-12);
    EXPECT_TRUE(std::isinf(t.rows[0][0]) && t.rows[0][0] < 0);
    EXPECT_DOUBLE_EQ(t.rows[256][0], -1.3733814532412263e-05);
    EXPECT_DOUBLE_EQ(t.rows[256][2], -4.5);
    EXPECT_EQ(t.rows[257 + 30], t.rows[30]);  // ploidy >= 2 shares the activity rows
    RefconfTable h;
    buildRefconfTable(h, 1);
    EXPECT_NE(h.rows[257 + 30], h.rows[30]);  // haploid: activity rows model two copies
    EXPECT_NEAR(h.rows[257 + 30][1], std::log10((1 - e + e / 3) / 2), 1e-4);
    EXPECT_EQ(h.buffer.size(), 2u * 257 + 768);
    RefconfTable three;
    buildRefconfTable(three, 3);
    EXPECT_NEAR(three.rows[20][1], std::log10((2 * (1 - 0.01) + 0.01 / 3) / 3), 1e-4);
}

TEST(WeftcallRefconf, IndelInformativePositions) {
    // A non-repetitive reference: every shift of 1 to 10 bases mismatches.
    const std::string ref = "ACGTTGCAAGCTAGGATCCATGACTTGAGCATCGGATAC";
    std::vector<uint8_t> q(ref.size(), 30);
    std::vector<int> out;
    indelInformative(ref.c_str(), q.data(), 0, 30, ref.c_str(), 0, (int)ref.size(), 30, out);
    ASSERT_EQ(out.size(), 30u);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(out[i], i < 20 ? 0 : -1) << i;  // the last 10 never are
    // A comparable stretch of 10 bases: nothing is informative.
    indelInformative(ref.c_str(), q.data(), 0, 10, ref.c_str(), 0, (int)ref.size(), 10, out);
    for (int v : out) EXPECT_EQ(v, -1);
    // A read that ends inside a homopolymer: from a position inside it, a shift changes nothing.
    const std::string poly = "ACGTAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    std::vector<uint8_t> qp(poly.size(), 30);
    indelInformative(poly.c_str(), qp.data(), 0, (int)poly.size(), poly.c_str(), 0, (int)poly.size(), 12, out);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[8], -1);
}

// ---- region genotyping ---------------------------------------------------------------------

TEST(WeftcallJobs, PairHmmAndRealignmentSplits) {
    using R = std::vector<std::pair<unsigned, unsigned>>;
    EXPECT_EQ(phmmJobRanges(300, 7, 1000), (R{{0, 143}, {143, 286}, {286, 300}}));
    EXPECT_EQ(phmmJobRanges(100, 10, 1000), (R{{0, 100}}));  // exactly one chunk of cells
    EXPECT_EQ(phmmJobRanges(100, 10, 0), (R{{0, 100}}));
    EXPECT_EQ(phmmJobRanges(100, 10, -5), (R{{0, 100}}));
    EXPECT_EQ(phmmJobRanges(5, 3, 1), (R{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}));
    EXPECT_EQ(realignJobRanges(200), (R{{0, 200}}));
    EXPECT_EQ(realignJobRanges(201), (R{{0, 200}, {200, 201}}));
    EXPECT_EQ(realignJobRanges(0), (R{{0, 0}}));
}

TEST(WeftcallSites, PruningKeepsTheBestSupportedAlts) {
    struct Case {
        std::vector<double> sums;
        int maxAlt;
        std::vector<bool> keep;  // index 0 is the reference
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {{0, -30, -10, -10, -50}, 2, {true, false, true, true, false}},
        {{0, -30, -10, -10, -50}, 4, {true, true, true, true, true}},   // nothing to prune
        {{0, -10, -10, -10}, 2, {true, true, true, false}},               // ties: first come
        {{0, nan, -1, -2}, 2, {true, false, true, true}},                 // NaN loses
    };
    for (const Case& c : cases) EXPECT_EQ(pruneAltAlleles(c.sums, c.maxAlt), c.keep);
}

TEST(WeftcallSites, GenotypeLikelihoodsOfOneRead) {
    // Diploid, one read with allele values (0, -1).
    std::vector<double> L(3, 0.0);
    const double lik[] = {0, -1};
    addReadGenotypeLikelihoods(2, lik, 2, L);
    EXPECT_NEAR(L[0], 0, 1e-4);
    EXPECT_NEAR(L[1], -0.2596, 1e-4);
    EXPECT_NEAR(L[2], -1, 1e-4);
    normalizeGenotypeLikelihoods(L);
    EXPECT_EQ(L, (std::vector<double>{0, -0.30000000000000004, -1.0}));
    EXPECT_FALSE(std::signbit(L[0]));
    // Ploidy 3: a read certain of the reference identifies every genotype by its count.
    std::vector<double> G(4, 0.0);
    const double refOnly[] = {0, -INFINITY};
    addReadGenotypeLikelihoods(3, refOnly, 2, G);
    EXPECT_NEAR(G[0], 0, 1e-9);                      // (3,0)
    EXPECT_NEAR(G[1], std::log10(2.0 / 3), 1e-9);    // (2,1)
    EXPECT_NEAR(G[2], std::log10(1.0 / 3), 1e-9);    // (1,2)
    EXPECT_TRUE(std::isinf(G[3]) && G[3] < 0);       // (0,3)
    // Ploidy 3 over three alleles: the VCF order, which GenotypeIndex also walks.
    for (int P : {1, 3, 4}) {
        const int A = 2;
        const long n = GenotypeIndex::count(P, A);
        std::vector<double> V((size_t)n, 0.0);
        // Allele a certain: only genotypes made of allele a alone are finite.
        for (int a = 0; a <= A; ++a) {
            std::fill(V.begin(), V.end(), 0.0);
            double l[3] = {-INFINITY, -INFINITY, -INFINITY};
            l[a] = 0;
            addReadGenotypeLikelihoods(P, l, A + 1, V);
            // Genotype g holds c copies of allele a: log10(c / P), minus infinity without one.
            GenotypeIndex gi(A, P);
            for (long g = 0; g < n; ++g, ++gi) {
                ASSERT_TRUE(gi.valid());
                const int c = gi.counts[(size_t)a];
                if (c == 0)
                    EXPECT_TRUE(std::isinf(V[(size_t)g])) << P << " " << a << " " << g;
                else
                    EXPECT_NEAR(V[(size_t)g], std::log10((double)c / P), 1e-9) << P << " " << a << " " << g;
            }
        }
    }
}

TEST(WeftcallSites, NonRefIsTheSecondBestAllele) {
    const double a[] = {-1, -5};
    EXPECT_EQ(secondLargest(a, 2), -5);
    const double b[] = {-1, -1};
    EXPECT_EQ(secondLargest(b, 2), -1);
    const double c[] = {-3};
    EXPECT_TRUE(std::isinf(secondLargest(c, 1)));
    const double d[] = {-5, -2, -3};
    EXPECT_EQ(secondLargest(d, 3), -3);
}

TEST(WeftcallRealign, HaplotypeBamMappingQuality) {
    struct Case {
        std::vector<double> row;
        int mapq;
    };
    const Case cases[] = {
        {{0, -30}, 254},     // 300 would not fit the 8-bit field: clamped, never wrapped to 44
        {{0, -25.5}, 254},   // 255 is "unavailable" in SAM
        {{0, -25.3}, 253},
        {{-2, -1.04, -9}, 10},
        {{-1, -1}, 0},       // a tie
        {{-1}, 254},
    };
    for (const Case& c : cases) EXPECT_EQ(haplotypeMapq(c.row.data(), (int)c.row.size()), c.mapq);
}

TEST(WeftcallRealign, TrailingDeletionsAreDropped) {
    auto e = [](int n, uint32_t op) { return cigarElem(n, op); };
    const std::pair<std::vector<uint32_t>, std::vector<uint32_t>> cases[] = {
        {{e(10, OP_M), e(2, OP_D)}, {e(10, OP_M)}},
        {{e(10, OP_M), e(2, OP_D), e(1, OP_D)}, {e(10, OP_M)}},
        {{e(2, OP_D), e(10, OP_M)}, {e(2, OP_D), e(10, OP_M)}},
        {{e(5, OP_M), e(1, OP_I), e(5, OP_M)}, {e(5, OP_M), e(1, OP_I), e(5, OP_M)}},
        {{}, {}},
    };
    for (const auto& [in, out] : cases) {
        std::vector<uint32_t> cg = in;
        dropTrailingDeletions(cg);
        EXPECT_EQ(cg, out);
    }
}

TEST(WeftcallStats, PrintoutOfEmptyHistograms) {
    AssemblyStats s;
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    s.print(f);
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    std::string expect = "hist_org_hcnt : \n";
    auto zeros = [](int n) {
        std::string z;
        for (int i = 0; i < n; ++i) z += "0\t";
        return z;
    };
    expect += zeros(129) + "\ntot_cnt=0\nhist_unmatched_read_ratio : \n" + zeros(101) + "\ntot_cnt=0\n";
    expect += "hist_hcnt : \n" + zeros(129) + "\ntot_cnt=0\nhist_poor_read_ratio : \n" + zeros(101) + "\ntot_cnt=0\n";
    EXPECT_EQ(out, expect);
    AssemblyStats t;
    t.orgHcnt[128] = 1;  // a region of 200 haplotypes
    s.add(t);
    s.add(t);
    EXPECT_EQ(s.orgHcnt[128], 2);
}

}  // namespace

TEST(WeftcallAssembly, AssemblerChoiceByModeDepthAndGivenAlleles) {
    struct Case {
        int mode, minDepth, resampleDepth;
        bool given;
        bool local, multiKmer, feature, featureIfFew;
    };
    const Case cases[] = {
        {0, 50, 20, false, true, false, false, false},  {1, 19, 20, false, true, false, false, false},
        {1, 20, 20, false, false, false, true, false},  {2, 5, 20, false, false, false, true, false},
        {3, 5, 20, false, true, false, true, false},    {4, 19, 20, false, true, false, false, true},
        {4, 20, 20, false, false, false, true, false},  {8, 50, 20, false, true, true, false, false},
        {9, 20, 20, false, false, true, true, false},   {2, 5, 20, true, true, false, false, false},
        {10, 5, 20, true, true, true, false, false},    {1, 10000, 10000, false, false, false, true, false},
        {5, 5, 20, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        const AssemblerChoice a = chooseAssemblers(c.mode, c.minDepth, c.resampleDepth, c.given);
        EXPECT_EQ(a.local, c.local) << c.mode << " " << c.minDepth << " " << c.given;
        EXPECT_EQ(a.multiKmer, c.multiKmer) << c.mode;
        EXPECT_EQ(a.feature, c.feature) << c.mode << " " << c.minDepth << " " << c.given;
        EXPECT_EQ(a.featureIfFew, c.featureIfFew) << c.mode << " " << c.minDepth;
    }
}
