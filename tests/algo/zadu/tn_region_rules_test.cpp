// The rules of the tumour/normal region steps: assembler choice, shard ownership and target
// pieces, pair-HMM chunks, the error filter, the best haplotype, the leading-deletion mend and
// build_variants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/zadu/tn_region.h"
#include "tn_call_fixture.h"

TEST(TnRegionRules, AssemblerChoiceByMode) {
    struct Case {
        int mode, depth;
        bool rt, mk, fg, fallback;
    } cases[] = {
        {0, 5, true, false, false, false},    {0, 20000, true, false, false, false},
        {1, 5, true, false, false, false},    {1, 10000, false, false, true, false},
        {2, 5, false, false, true, false},    {3, 5, true, false, true, false},
        {4, 5, true, false, false, true},     {4, 10000, false, false, true, true},
        {5, 5, false, false, false, false},   {7, 5, false, false, false, false},
        {8, 5, true, true, false, false},     {9, 5, true, true, false, false},
        {9, 10000, false, true, true, false}, {12, 5, true, true, false, false},
    };
    for (const Case& c : cases) {
        const TnAssemblerChoice x = tnAssemblerChoice(c.mode, c.depth, 10000);
        EXPECT_EQ(x.readThreading, c.rt) << c.mode << " " << c.depth;
        EXPECT_EQ(x.multiKmer, c.mk) << c.mode;
        EXPECT_EQ(x.featureGraph, c.fg) << c.mode << " " << c.depth;
        EXPECT_EQ(x.featureFallback, c.fallback) << c.mode;
    }
}

TEST(TnRegionRules, PairHmmChunks) {
    using R = std::vector<std::pair<unsigned, unsigned>>;
    EXPECT_EQ(tnPairHmmChunks(250, 10, 0, true), (R{{0, 250}}));
    EXPECT_EQ(tnPairHmmChunks(250, 10, -5, true), (R{{0, 250}}));
    EXPECT_EQ(tnPairHmmChunks(100, 10, 1000, true), (R{{0, 100}}));  // exactly the chunk size
    EXPECT_EQ(tnPairHmmChunks(1001, 1, 1000, true), (R{{0, 1000}, {1000, 1001}}));  // one cell more
    EXPECT_EQ(tnPairHmmChunks(250, 10, 1000, true), (R{{0, 100}, {100, 200}, {200, 250}}));
    EXPECT_EQ(tnPairHmmChunks(250, 10, 1000, false), (R{{0, 250}}));  // nothing runs beside the caller
    EXPECT_EQ(tnPairHmmChunks(0, 3, 1000, true), (R{{0, 0}}));
    EXPECT_EQ(tnPairHmmChunks(101, 3, 100, true), (R{{0, 34}, {34, 68}, {68, 101}}));
}

TEST(TnRegionRules, PairHmmPartsAreWholeGroupsOfReadsByLength) {
    // 37 reads of three lengths, rows 4, 9 and 30 skipped and read 12 without bases: every other
    // read lands in exactly one part, the parts ordered by length (then row), each a whole number
    // of groups of eight but the last.
    tncallfixture::Reads reads;
    const int lengths[3] = {30, 20, 25};
    for (int r = 0; r < 37; ++r) reads.add(tncallfixture::T, 1000 + r, 60, lengths[r % 3]);
    reads.clips[12].eoff = reads.clips[12].soff;
    const size_t nHap = 2;
    std::vector<double> rows(reads.clips.size() * nHap, 0.0);
    for (int r : {4, 9, 30}) rows[r * nHap] = skippedRowMark();
    struct Case {
        int chunk;
        std::vector<size_t> sizes;  // the parts' read counts, read 12 in the first
    } cases[] = {
        {20, {16 + 1, 17}},  // 10 reads a chunk, rounded up to 16; of 33 scored the last 1 joins the second
        {8, {8 + 1, 8, 8, 9}},  // 4 reads a chunk, rounded up to 8; a last part under 8 joins the one before
        {1000, {33 + 1}},
    };
    for (const Case& c : cases) {
        const auto chunks = tnPairHmmChunks(reads.clips.size(), nHap, c.chunk, true);
        const auto parts = tnPairHmmParts(reads.clips, rows, nHap, chunks);
        std::vector<size_t> sizes;
        std::vector<int> seen(reads.clips.size(), 0);
        std::vector<std::pair<int, unsigned>> order;
        for (size_t p = 0; p < parts.size(); ++p) {
            sizes.push_back(parts[p].size());
            for (unsigned r : parts[p]) {
                ++seen[r];
                if (r != 12) order.emplace_back(reads.clips[r].eoff - reads.clips[r].soff, r);
            }
        }
        EXPECT_EQ(sizes, c.sizes) << c.chunk;
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << c.chunk;
        for (size_t r = 0; r < seen.size(); ++r)
            EXPECT_EQ(seen[r], r == 4 || r == 9 || r == 30 ? 0 : 1) << c.chunk << " " << r;
        EXPECT_NE(std::find(parts[0].begin(), parts[0].end(), 12u), parts[0].end()) << c.chunk;
    }
}

TEST(TnRegionRules, ErrorFilter) {
    struct Case {
        int len;
        double best;
        double maxErr;
        bool pass;
    } cases[] = {
        {40, -4.1, 2, false}, {40, -4.0, 2, true}, {60, -7.9, 2, true},
        {60, -8.1, 2, false}, {200, -8.1, 2, false}, {200, -11.9, 3, true},
    };
    for (const Case& c : cases) {
        const double row[3] = {-50.0, c.best, -30.0};
        EXPECT_EQ(passesErrorFilter(row, 3, c.len, c.maxErr), c.pass) << c.len << " " << c.best;
    }
    const double row[1] = {0.0};
    EXPECT_FALSE(passesErrorFilter(row, 0, 40, 2));
}

TEST(TnRegionRules, BestHaplotype) {
    const double nearTie[2] = {-10.00005, -10.0};
    EXPECT_EQ(bestHaplotype(nearTie, 2, false), 0);
    const double better[2] = {-10.0, -9.9};
    EXPECT_EQ(bestHaplotype(better, 2, false), 1);
    EXPECT_EQ(bestHaplotype(better, 2, true), 1);
    const double none[2] = {-INFINITY, -INFINITY};
    EXPECT_EQ(bestHaplotype(none, 2, true), -1);
    EXPECT_EQ(bestHaplotype(none, 2, false), 0);
    // From none, a later haplotype within 1e-4 of the best does not replace it.
    const double close[3] = {-5.0, -4.99995, -6.0};
    EXPECT_EQ(bestHaplotype(close, 3, true), 0);
}

TEST(TnRegionRules, LeadingDeletionMovesTheStart) {
    std::vector<uint32_t> c = {cigarElem(3, OP_D), cigarElem(50, OP_M)};
    Locus pos = 1000;
    dropLeadingDeletion(c, pos);
    EXPECT_EQ(pos, 1003u);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0], cigarElem(50, OP_M));
    std::vector<uint32_t> m = {cigarElem(5, OP_M), cigarElem(2, OP_D), cigarElem(5, OP_M)};
    pos = 10;
    dropLeadingDeletion(m, pos);
    EXPECT_EQ(pos, 10u);
    EXPECT_EQ(m.size(), 3u);
}

TEST(TnRegionRules, TargetsAndPieces) {
    // Work list: two intervals on chr1; the shard belongs to the second.
    Interval list[2] = {{"chr1", 100, 400}, {"chr1", 500, 2000}};
    Shard sh;
    sh.contig = "chr1";
    sh.start = 500;
    sh.end = 1000;
    sh.region = &list[1];
    sh.regionIndex = 1;
    std::vector<Interval> out;
    cutToTargets(sh, {"chr1", 350, 550}, out);  // spans the gap: only the parts inside
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].start, 350u);
    EXPECT_EQ(out[0].end, 400u);
    EXPECT_EQ(out[1].start, 500u);
    EXPECT_EQ(out[1].end, 550u);
    out.clear();
    cutToTargets(sh, {"chr1", 600, 1250}, out);  // 300-base pieces, the last shorter
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].start, 900u);
    EXPECT_EQ(out[2].end, 1250u);
    out.clear();
    cutToTargets(sh, {"chr1", 2000, 2100}, out);  // past the shard's interval
    EXPECT_TRUE(out.empty());
    Shard none = sh;
    none.region = nullptr;
    out.clear();
    cutToTargets(none, {"chr1", 600, 700}, out);
    EXPECT_TRUE(out.empty());
}

namespace {
// An engine without a pipeline behind it, to ask the ownership rules.
class BareEngine : public TnRegionEngine {
public:
    BareEngine(AlgoContext* ctx) : TnRegionEngine(ctx, duoweft2RegionSettings(), nullptr, 0, 1, nullptr) {}
    void callRegion(const TnRegionCall&) override {}
};
}  // namespace

TEST(TnRegionRules, ShardOwnershipOfPieces) {
    AlgoContext ctx;
    Interval iv{"chr1", 0, 100000};
    ctx.shard.contig = "chr1";
    ctx.shard.start = 1000;
    ctx.shard.end = 2000;
    ctx.shard.region = &iv;
    BareEngine e(&ctx);
    e.startShard(900);
    EXPECT_FALSE(e.shardOwnsPiece({"chr1", 800, 1000}));   // ends at the shard start
    EXPECT_TRUE(e.shardOwnsPiece({"chr1", 900, 1100}));    // starts before, reaches in
    EXPECT_TRUE(e.shardOwnsPiece({"chr1", 1980, 2230}));   // starts inside
    EXPECT_FALSE(e.shardOwnsPiece({"chr1", 2000, 2100}));  // past the end, no predecessor
    EXPECT_TRUE(e.ownsPosition(1000));
    EXPECT_TRUE(e.ownsPosition(1999));
    EXPECT_FALSE(e.ownsPosition(2000));
    EXPECT_FALSE(e.ownsPosition(999));
}

TEST(TnRegionRules, BuildVariants) {
    // Reference ACGTACGTAC; haplotype 1: G>T at 12 (offset 2) and an insertion after 15; the
    // substitution at 17 of haplotype 2 holds an 'N' and is skipped.
    const std::string refText = "ACGTACGTAC";
    Haplotype ref(refText.data(), (int)refText.size());
    ref.loc = {10, 20, "c"};
    ref.isRef = true;
    ref.cigar = {cigarElem(10, OP_M)};
    const std::string h1t = "ACTTAC" "AA" "GTAC";
    Haplotype h1(h1t.data(), (int)h1t.size());
    h1.loc = {10, 20, "c"};
    h1.cigar = {cigarElem(6, OP_M), cigarElem(2, OP_I), cigarElem(4, OP_M)};
    const std::string h2t = "ACGTACGNAC";
    Haplotype h2(h2t.data(), (int)h2t.size());
    h2.loc = {10, 20, "c"};
    h2.cigar = {cigarElem(10, OP_M)};
    std::vector<const Haplotype*> haps = {&ref, &h1, &h2};
    VarMap vm;
    std::vector<Allele> alleles;
    TnRegionEngine::build_variants(ref, haps, vm, alleles);
    ASSERT_EQ(alleles.size(), 3u);
    EXPECT_EQ(alleles[0].isRef, 1);
    EXPECT_EQ(alleles[1].len, 12);
    ASSERT_TRUE(vm.count(12));
    EXPECT_EQ(std::string(vm[12][0].alt.bases, 1), "T");
    EXPECT_EQ(vm[12][0].hapIndex, 1);
    EXPECT_EQ(vm[12][0].alt.isRef, 0);
    ASSERT_TRUE(vm.count(15));
    EXPECT_EQ(vm[15][0].alt.isRef, kIndelAltMark);
    EXPECT_EQ(std::string(vm[15][0].alt.bases, (size_t)vm[15][0].alt.len), "CAA");
    EXPECT_FALSE(vm.count(17)) << "an event over an N never reaches the map";
}
