// The allele and genotype arithmetic of joint genotyping on hand-written gVCF records: the
// remapping of PL, AD, SAC, DP and MIN_DP onto merged alleles (diploid, haploid, triploid,
// <NON_REF> and spanning alleles), values that do not fit their record, the allele limit, and
// the grouping of breakend alleles by their haplotype texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/cohortjoin_merge.h"

namespace {

// Inside the namespace: the assembler's global `Event` may be declared in the same unit.
using cohortjoin::Event;

// One data line parsed as the reader parses it, with its Event.
struct Rec {
    std::string text;
    VCFCache::Event source;
    Event ev;
    explicit Rec(const std::string& line) : text(line) {
        EXPECT_EQ(source.parse(text.data()), 0) << line;
        ev.assign(&source);
    }
};

std::unique_ptr<Rec> rec(const std::string& line) { return std::make_unique<Rec>(line); }

// Sets the merged index of the record's ALTs in order.
void indexes(Event& ev, std::vector<int> idx) {
    ASSERT_EQ(ev.alts.size(), idx.size());
    for (size_t i = 0; i < idx.size(); ++i) ev.alts[i].isRef = idx[i];
}

struct Merged {
    std::vector<int> alleleMap, scratch;
    std::vector<GenotypeLikelihoods> gls;
    std::vector<GenotypeAttr> attrs;
    int misfits = 0;
    Merged(const Event& ev, int mergedAlleles, int samples = 1) : alleleMap(mergedAlleles, 0), gls(samples), attrs(samples) {
        std::vector<int> map;
        for (int s = 0; s < samples; ++s) map.push_back(s);
        misfits = cohortjoin::mergeGenotypes(ev, map, alleleMap, scratch, gls, attrs);
    }
};

std::vector<double> phred(std::vector<int> pl) {
    std::vector<double> out;
    for (int v : pl) out.push_back(v * -0.1);
    return out;
}

// Genotypes of ploidy p over n alleles in VCF order, each as its sorted allele list: sorted by
// the largest allele first, then the next largest, and so on.
std::vector<std::vector<int>> vcfOrder(int p, int n) {
    std::vector<std::vector<int>> all;
    std::vector<int> g(p, 0);
    for (;;) {
        all.push_back(g);
        int i = p - 1;
        while (i >= 0 && g[i] == n - 1) --i;
        if (i < 0) break;
        ++g[i];
        for (int j = i + 1; j < p; ++j) g[j] = g[i];
    }
    std::sort(all.begin(), all.end(), [](const std::vector<int>& a, const std::vector<int>& b) {
        return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend());
    });
    return all;
}

const char kBlock[] = "chr1\t100\t.\tA\t<NON_REF>\t.\t.\tEND=110\tGT:DP:GQ:MIN_DP:PL\t0/0:12:30:10:0,30,300";

TEST(CohortjoinMerge, ReferenceBlockStandsForEveryMergedAlt) {
    auto r = rec(kBlock);
    indexes(r->ev, {0});
    Merged m(r->ev, 3);  // REF, C, T
    EXPECT_EQ(m.alleleMap, (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(m.gls[0].ploidy, 2);
    EXPECT_EQ(m.gls[0].gl, phred({0, 30, 300, 30, 300, 300}));
    // MIN_DP replaces DP and is copied as its own field; GQ is never copied.
    EXPECT_EQ(m.attrs[0].DP, 10);
    ASSERT_EQ(m.attrs[0].others.size(), 1u);
    EXPECT_EQ(m.attrs[0].others[0], (std::pair<std::string, std::string>{"MIN_DP", "10"}));
    EXPECT_TRUE(m.attrs[0].AD.empty());
}

TEST(CohortjoinMerge, NonRefTakesTheMergedAltsTheInputLacks) {
    auto r = rec("chr1\t100\t.\tA\tT,<NON_REF>\t50\t.\tDP=10\tGT:AD:DP:GQ:PL:SAC\t0/1:5,4,1:10:50:50,0,60,80,90,200:"
                 "3,2,2,2,1,0");
    indexes(r->ev, {2, 0});  // merged ALTs C, T
    Merged m(r->ev, 3);
    EXPECT_EQ(m.alleleMap, (std::vector<int>{0, 2, 1}));
    // 0/0 0/1 1/1 0/2 1/2 2/2 over REF, C(<NON_REF>), T.
    EXPECT_EQ(m.gls[0].gl, phred({50, 80, 200, 0, 90, 60}));
    EXPECT_EQ(m.attrs[0].AD, (std::vector<int>{5, 1, 4}));
    EXPECT_EQ(m.attrs[0].SAC, (std::vector<int>{3, 2, 1, 0, 2, 2}));
    EXPECT_EQ(m.attrs[0].DP, 10);
    EXPECT_TRUE(m.attrs[0].others.empty());
}

TEST(CohortjoinMerge, HaploidAndTriploidFollowTheVcfGenotypeOrder) {
    {
        auto r = rec("chr1\t100\t.\tA\tT,<NON_REF>\t50\t.\t.\tGT:PL\t1:40,0,50");
        indexes(r->ev, {2, 0});
        Merged m(r->ev, 3);
        EXPECT_EQ(m.gls[0].ploidy, 1);
        EXPECT_EQ(m.gls[0].gl, phred({40, 50, 0}));
    }
    // Triploid over REF, T, <NON_REF> (10 values) onto REF, C, T, G: every merged genotype reads
    // the input genotype whose alleles its alleles stand for.
    std::vector<int> pl;
    for (int i = 0; i < 10; ++i) pl.push_back(7 * i + i * i);
    std::string text;
    for (int v : pl) {
        if (!text.empty()) text += ',';
        text.append(std::to_string(v));
    }
    auto r = rec("chr1\t100\t.\tA\tT,<NON_REF>\t50\t.\t.\tGT:PL\t0/0/1:" + text);
    indexes(r->ev, {2, 0});
    Merged m(r->ev, 4);
    const std::vector<int> map = {0, 2, 1, 2};
    const auto inputOrder = vcfOrder(3, 3), mergedOrder = vcfOrder(3, 4);
    ASSERT_EQ(m.gls[0].gl.size(), mergedOrder.size());
    ASSERT_EQ(mergedOrder.size(), 20u);
    for (size_t g = 0; g < mergedOrder.size(); ++g) {
        std::vector<int> in;
        for (int a : mergedOrder[g]) in.push_back(map[a]);
        std::sort(in.begin(), in.end());
        const size_t idx = std::find(inputOrder.begin(), inputOrder.end(), in) - inputOrder.begin();
        EXPECT_DOUBLE_EQ(m.gls[0].gl[g], pl[idx] * -0.1) << g;
    }
}

TEST(CohortjoinMerge, GenotypeFieldOrderAndMissingValues) {
    struct Case {
        const char* format;
        const char* value;
        size_t likelihoods;
        std::vector<int> ad;
    } cases[] = {
        {"DP:PL", "10:0,30,300", 0, {}},            // no GT
        {"PL:GT", "0,30,300:0/0", 0, {}},           // GT after PL
        {"GT:AD:PL", "0/0:.:0,30,300", 6, {0, 0, 0}},  // AD "." is all zeros
        {"GT:PL", "./.:0,30,300", 6, {}},           // a no-call still gives the ploidy
    };
    for (const Case& c : cases) {
        auto r = rec(std::string("chr1\t100\t.\tA\t<NON_REF>\t.\t.\tEND=101\t") + c.format + "\t" + c.value);
        indexes(r->ev, {0});
        Merged m(r->ev, 3);
        EXPECT_EQ(m.misfits, 0) << c.format;
        EXPECT_EQ(m.gls[0].gl.size(), c.likelihoods) << c.format;
        EXPECT_EQ(m.attrs[0].AD, c.ad) << c.format;
    }
}

TEST(CohortjoinMerge, ListsThatDoNotFitTheRecordGiveNoValues) {
    std::string manyCopies = "0";
    for (int i = 0; i < 69; ++i) manyCopies += "/1";
    struct Case {
        std::string format, bad, good;
    } cases[] = {
        {"GT:PL", "0/1:.", "0/1:0,10,20,30,40,50"},  // "." where the ALTs need six values
        {"GT:PL", "0/1:0,10,20", "0/1:0,10,20,30,40,50"},
        {"GT:AD:PL", "0/1:3,4:0,10,20,30,40,50", "0/1:3,4,0:0,10,20,30,40,50"},
        {"GT:SAC:PL", "0/1:1,2,3:0,10,20,30,40,50", "0/1:1,2,3,4,0,0:0,10,20,30,40,50"},
        {"GT:PL", manyCopies + ":0", "0/1:0,10,20,30,40,50"},  // ploidy beyond the models
    };
    for (const Case& c : cases) {
        // Two samples: the one whose lists fit keeps its values.
        auto r = rec("chr1\t100\t.\tA\tT,<NON_REF>\t50\t.\t.\t" + c.format + "\t" + c.bad + "\t" + c.good);
        indexes(r->ev, {1, 0});
        Merged m(r->ev, 2, 2);
        EXPECT_EQ(m.misfits, 1) << c.bad;
        EXPECT_TRUE(m.gls[0].gl.empty()) << c.bad;
        EXPECT_TRUE(m.attrs[0].AD.empty() && m.attrs[0].SAC.empty() && m.attrs[0].others.empty()) << c.bad;
        EXPECT_EQ(m.gls[1].gl.size(), 3u) << c.bad;
    }
}

TEST(CohortjoinMerge, SpanningAlleleWithTheBestHomozygousLikelihood) {
    // Two spanning deletions: the sample's most likely one stands for "*".
    auto r = rec("chr1\t99\t.\tCAGT\tC,CA,<NON_REF>\t50\t.\t.\tGT:PL\t2/2:90,80,70,60,50,0,90,90,90,90");
    indexes(r->ev, {-1, -1, 0});
    Merged m(r->ev, 3);  // REF, G, *
    EXPECT_EQ(m.alleleMap, (std::vector<int>{0, 3, 2}));
    // 0/0 0/G G/G 0/* G/* */*: G is the input's <NON_REF>, * its CA.
    EXPECT_EQ(m.gls[0].gl, phred({90, 90, 90, 60, 90, 0}));
}

TEST(CohortjoinMerge, AlleleLimitKeepsTheBestSupportedAlts) {
    EXPECT_EQ(cohortjoin::selectAlleles({0, -30, 0, -30, -5}, 2), (std::vector<int>{0, 1, 0, 2, 0}));
    // Ties at the threshold go to the earlier ALTs.
    EXPECT_EQ(cohortjoin::selectAlleles({0, -5, -10, -5, -5}, 2), (std::vector<int>{0, 1, 2, 0, 0}));
    EXPECT_EQ(cohortjoin::selectAlleles({0, -1, -2}, 5), (std::vector<int>{0, 1, 2}));

    // Sums from records: the first input supports merged ALT 1 (C), the second ALT 3 (G); ALT 2
    // (T) only appears with no support.
    auto a = rec("chr1\t100\t.\tA\tC,T,<NON_REF>\t50\t.\t.\tGT:PL\t0/1:300,0,200,300,200,300,300,200,300,300");
    auto b = rec("chr1\t100\t.\tA\tG,<NON_REF>\t50\t.\t.\tGT:PL\t1/1:400,100,0,400,100,400");
    indexes(a->ev, {1, 2, 0});
    indexes(b->ev, {3, 0});
    std::vector<int> sums(4, 0), scratch;
    cohortjoin::sumLikelihoods(a->ev, {0}, sums, scratch);
    cohortjoin::sumLikelihoods(b->ev, {1}, sums, scratch);
    EXPECT_EQ(sums, (std::vector<int>{0, -300, 0, -400}));
    std::vector<Event> events = {a->ev, b->ev};
    std::vector<Allele> merged = {{"C", 1, 0}, {"T", 1, 0}, {"G", 1, 0}};
    const std::vector<int> renumber = cohortjoin::limitAlleles(events, {{0}, {1}}, merged, 2, scratch);
    EXPECT_EQ(renumber, (std::vector<int>{0, 1, 0, 2}));
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(std::string(merged[0].bases, 1) + std::string(merged[1].bases, 1), "CG");
    EXPECT_EQ(events[0].alts[1].len, 0);  // T dropped
    EXPECT_EQ(events[1].alts[0].isRef, 2);
}

// ---- breakends -------------------------------------------------------------------------------

std::string seq(int n, unsigned seed) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ACGT"[(seed = seed * 1103515245u + 12345u) >> 16 & 3];
    return s;
}

TEST(CohortjoinBreakends, CigarSubrange) {
    struct Case {
        const char* cigar;
        uint32_t from, to;
        std::vector<uint32_t> expect;
    } cases[] = {
        {"10M5D10M", 0, 20, {10 << 4 | 0, 5 << 4 | 2, 10 << 4 | 0}},
        {"10M5D10M", 5, 15, {5 << 4 | 0, 5 << 4 | 2, 5 << 4 | 0}},
        {"10M5D10M", 10, 20, {10 << 4 | 0}},  // the deletion lies at, not after, from
        {"5S10M", 3, 8, {2 << 4 | 4, 3 << 4 | 0}},
        {"4M2I4M", 3, 7, {1 << 4 | 0, 2 << 4 | 1, 1 << 4 | 0}},
        {"10M", 0, 5, {5 << 4 | 0}},
        {"3M2=", 0, 10, {3 << 4 | 0, 2 << 4 | 7}},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> cig;
        std::string t = c.cigar;
        for (size_t i = 0; i < t.size();) {
            size_t j = i;
            while (std::isdigit((unsigned char)t[j])) ++j;
            cig.push_back((uint32_t)std::stoul(t.substr(i, j - i)) << 4 |
                          (uint32_t)(std::string("MIDNSHP=XB").find(t[j])));
            i = j + 1;
        }
        EXPECT_EQ(cohortjoin::cigarSubrange(cig, c.from, c.to), c.expect) << c.cigar << " " << c.from << "-" << c.to;
    }
}

// Two inputs with the breakend ALTs AGT. and AG. whose haplotype sequences share `shared`
// characters next to their '|'.
struct BndPair {
    std::unique_ptr<Rec> a, b;
    std::vector<Event> events;
    std::vector<Allele> merged;
    std::vector<std::string> texts;
    std::string longSeq;
    BndPair(int shared, const std::string& altA = "AGT.", const std::string& altB = "AG.") {
        longSeq = seq(40, 7);
        std::string shortSeq = seq(30, 99).substr(0, 30 - shared) + longSeq.substr(40 - shared);
        // The characters before the shared part differ.
        if (shared < 30) shortSeq[29 - shared] = longSeq[39 - shared] == 'A' ? 'C' : 'A';
        a = rec("chr1\t100\t.\tA\t" + altA + ",<NON_REF>\t50\t.\tBNDHAP=" + longSeq + "|40M\tGT:PL\t0/1:1,0,1,2,2,2");
        b = rec("chr1\t100\t.\tA\t" + altB + ",<NON_REF>\t50\t.\tBNDHAP=" + shortSeq + "|30M\tGT:PL\t0/1:1,0,1,2,2,2");
        events = {a->ev, b->ev};
        cohortjoin::mergeBndHaps(events, 99, merged, texts, CohortjoinParam());
    }
};

TEST(CohortjoinBreakends, SharedHaplotypeJoinsTheLongerAllele) {
    BndPair p(25);
    ASSERT_EQ(p.merged.size(), 1u);
    EXPECT_EQ(std::string(p.merged[0].bases, p.merged[0].len), "AGT.");
    EXPECT_EQ(p.events[0].alts[0].isRef, 0);
    EXPECT_EQ(p.events[1].alts[0].isRef, 0);
    EXPECT_EQ(std::string(p.events[1].alts[0].bases, p.events[1].alts[0].len), "AGT.");
    // Narrowed to the shared part: query [15, 40 + 4 - 2) of the 40M.
    EXPECT_EQ(p.texts[0], p.longSeq.substr(15) + "|25M");
}

TEST(CohortjoinBreakends, ShortOverlapKeepsTwoAllelesLongerFirst) {
    BndPair p(19);
    ASSERT_EQ(p.merged.size(), 2u);
    EXPECT_EQ(std::string(p.merged[0].bases, p.merged[0].len), "AGT.");
    EXPECT_EQ(std::string(p.merged[1].bases, p.merged[1].len), "AG.");
    EXPECT_EQ(p.events[0].alts[0].isRef, 0);
    EXPECT_EQ(p.events[1].alts[0].isRef, 1);
    EXPECT_EQ(p.texts[0], p.longSeq + "|40M");
}

TEST(CohortjoinBreakends, LeftAndRightFormsNeverJoin) {
    BndPair p(30, "AGT.", ".AG");
    EXPECT_EQ(p.merged.size(), 2u);
}

TEST(CohortjoinBreakends, AlleleWithoutHaplotypeIsDropped) {
    auto r = rec("chr1\t100\t.\tA\tAGT.,AC.,<NON_REF>\t50\t.\tBNDHAP=" + seq(30, 3) + "|30M\tGT:PL\t0/1:0,0,0,0,0,0,0,0,0,0");
    std::vector<Event> events = {r->ev};
    std::vector<Allele> merged;
    std::vector<std::string> texts;
    cohortjoin::mergeBndHaps(events, 99, merged, texts, CohortjoinParam());
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(events[0].alts[0].isRef, 0);
    // The second breakend has no text: it addresses nothing.
    EXPECT_EQ(events[0].alts[1].len, 0);
    EXPECT_EQ(events[0].alts[1].isRef, -1);
    EXPECT_EQ(events[0].alts[2].isRef, 0);  // <NON_REF> untouched
}

TEST(CohortjoinBreakends, EqualLengthsVisitTheLastInputFirst) {
    const std::string s = seq(30, 5);
    auto a = rec("chr1\t100\t.\tA\tAG.\t50\t.\tBNDHAP=TTTTTTTTTT" + s + "|40M\tGT:PL\t0/1:1,0,1");
    auto b = rec("chr1\t100\t.\tA\tAG.\t50\t.\tBNDHAP=GGGGG" + s + "|35M\tGT:PL\t0/1:1,0,1");
    std::vector<Event> events = {a->ev, b->ev};
    std::vector<Allele> merged;
    std::vector<std::string> texts;
    cohortjoin::mergeBndHaps(events, 99, merged, texts, CohortjoinParam());
    ASSERT_EQ(merged.size(), 1u);
    // The kept text is the second input's, narrowed to the 30 shared characters.
    EXPECT_EQ(texts[0], s + "|30M");
}

}  // namespace
