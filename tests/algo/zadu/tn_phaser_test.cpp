// Phasing of a tumour/normal region's calls: the haplotype selection, the anchor and the bit
// patterns of the calls, the germline and somatic groups with their PID and PGT, the phase span,
// and the region hook of the detector that chooses the haplotypes from the reads. The two faults
// mended here have a fixture each: a somatic group next to two germline groups joins one of them
// only (one PID per record and sample), and a joined group whose partner lies before its first
// call adds a positive span.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/zadu/tn_phaser.h"
#include "algo/zadu/tn_region.h"
#include "algo/zadu/RUzozo/vantor_phasing.h"

namespace {

Allele A(const char* s) { return Allele{s, (int32_t)std::strlen(s), 0}; }

// A region of h haplotypes with the given selection flags; calls are appended as records and
// handed to the phaser at once.
struct Region {
    std::vector<Allele> haps;
    std::vector<int> selected;
    std::vector<VCFRecord> records;
    std::unique_ptr<BuggyTNPhaser> phaser;

    Region(int h, std::vector<int> sel) : haps((size_t)h, A("ACGT")), selected(std::move(sel)) {
        phaser = std::make_unique<BuggyTNPhaser>(haps, &records, &selected);
    }
    // A call at 0-based pos whose ALT the haplotypes altHaps carry (the others carry the REF).
    void call(int pos, const char* ref, const char* alt, const std::vector<int>& altHaps, bool germline = false) {
        VCFRecord rec;
        rec.pos = pos;
        rec.REF = A(ref);
        rec.ALT = {A(alt)};
        records.push_back(rec);
        std::vector<int> refHaps;
        for (int g = 0; g < (int)haps.size(); ++g)
            if (std::find(altHaps.begin(), altHaps.end(), g) == altHaps.end()) refHaps.push_back(g);
        phaser->add({A(alt)}, {refHaps, altHaps}, germline);
    }
    std::string value(size_t i, const char* key, const char* sample = "TUMOR") const {
        std::string s;
        for (const std::string& v : records[i].getFormat(sample, key)) s += (s.empty() ? "" : ",") + v;
        return s.empty() ? "-" : s;
    }
};

std::string bits(const BuggyTNPhaser::Pattern& p) {
    std::string s;
    for (bool b : p) s += b ? '1' : '0';
    return s;
}

}  // namespace

TEST(SelectHaplotypes, GreedyCoverOfTheReadsBestHaplotypes) {
    const double nan = std::nan("");
    struct Case {
        const char* what;
        int nHap;
        std::vector<std::vector<double>> rows;
        int minSupport;
        std::vector<int> selected;
    } cases[] = {
        {"unique support first, then the best remaining support; covered reads stop counting",
         3,
         {{-5, -1, -5}, {-5, -1, -5}, {-5, -1, -5}, {-1, -5, -1}, {-1, -5, -1}, {-1, -9, -3}},
         2,
         {1, 1, 0}},
        {"a tie of support picks the lower index, whose reads then explain the other's", 2,
         {{-1, -1}, {-2, -2}}, 1, {1, 0}},
        {"no haplotype reaches the least support", 3, {{-1, -5, -5}, {-5, -1, -5}, {-5, -5, -1}}, 2, {0, 0, 0}},
        {"a NaN row takes no part", 2, {{nan, -1}, {nan, -1}, {-1, -3}, {-1, -3}}, 2, {1, 0}},
        {"within 1e-6 is a tie (no unique support); 2e-6 below is not", 2,
         {{-1, -1 - 5e-7}, {-1, -1 - 5e-7}, {-1 - 2e-6, -1}, {-1 - 2e-6, -1}}, 2, {0, 1}},
        {"both reach unique support in index order", 2, {{-1, -4}, {-1, -4}, {-4, -1}, {-4, -1}}, 2, {1, 1}},
        {"no read", 2, {}, 2, {0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<double> L;
        for (const auto& r : c.rows) L.insert(L.end(), r.begin(), r.end());
        std::vector<int> sel;
        selectHaplotypes((int)c.rows.size(), c.nHap, L, sel, c.minSupport);
        EXPECT_EQ(sel, c.selected) << c.what;
    }
}

TEST(BuggyTNPhaser, AnchorPatternsAndSigns) {
    struct Case {
        std::vector<int> selected;
        std::vector<int> altHaps;
        int anchor;
        const char* pattern;
        bool positive;
    } cases[] = {
        // Anchor 1 carries the ALT: the selected haplotypes that do not, unselected 3 cleared.
        {{1, 1, 1, 0}, {1, 3}, 1, "1010", true},
        {{1, 1, 1, 0}, {2}, 1, "0010", false},
        // Haplotype 0 is never the anchor.
        {{1, 0, 0, 1}, {0}, 3, "1000", false},
        {{1, 0, 0, 1}, {3}, 3, "1000", true},
        // Only 0 selected: no anchor (h); the pattern keeps the selected bits of the ALT's set.
        {{1, 0, 0, 0}, {0, 2}, 4, "1000", false},
        // Nothing selected: every pattern empty.
        {{0, 0, 0, 0}, {1, 2}, 4, "0000", false},
    };
    for (const Case& c : cases) {
        Region r(4, c.selected);
        EXPECT_EQ(r.phaser->anchorHaplotype(), c.anchor);
        r.call(10, "A", "G", c.altHaps);
        ASSERT_EQ(r.phaser->patterns().size(), 1u);
        EXPECT_EQ(bits(r.phaser->patterns()[0]), c.pattern);
        EXPECT_EQ(r.phaser->callNumbers()[0], c.positive ? 1 : -1);
    }
}

TEST(BuggyTNPhaser, WhatIsRecorded) {
    Region r(3, {1, 1, 1});
    // Two non-empty ALTs: recorded with the first, unless the call carries germline risk.
    r.records.emplace_back();
    r.records.back().pos = 5;
    r.phaser->add({A("G"), A("T")}, {{0}, {1}, {2}}, false);
    r.phaser->add({A("G"), A("T")}, {{0}, {1}, {2}}, true);
    // No non-empty ALT: nothing.
    r.phaser->add({Allele{}, Allele{}}, {{0}, {1}, {2}}, false);
    ASSERT_EQ(r.phaser->patterns().size(), 1u);
    EXPECT_EQ(r.phaser->callNumbers()[0], 1);  // ALT G on haplotype 1, the anchor
    EXPECT_EQ(bits(r.phaser->patterns()[0]), "101");
}

TEST(BuggyTNPhaser, GroupsPidPgtAndSpan) {
    {
        // A single call: no group of two, nothing written.
        Region r(3, {1, 1, 1});
        r.call(1000, "A", "G", {2});
        r.phaser->flush("TUMOR");
        EXPECT_EQ(r.value(0, "PID"), "-");
        EXPECT_EQ(r.phaser->phaseSpan(), 0);
    }
    {
        // Two somatic calls on the same selected haplotype: one group, both 0|1, PID of the first.
        Region r(3, {1, 1, 1});
        r.call(1000, "A", "G", {2});
        r.call(1040, "C", "T", {2});
        r.phaser->flush("TUMOR");
        EXPECT_EQ(r.value(0, "PID"), "1001_A_G");
        EXPECT_EQ(r.value(1, "PID"), "1001_A_G");
        EXPECT_EQ(r.value(0, "PGT"), "0|1");
        EXPECT_EQ(r.value(1, "PGT"), "0|1");
        EXPECT_EQ(r.phaser->phaseSpan(), 40);
        // The normal's column gets the same values, and the span counts again.
        r.phaser->flush("NORMAL");
        EXPECT_EQ(r.value(1, "PID", "NORMAL"), "1001_A_G");
        EXPECT_EQ(r.value(1, "PGT", "NORMAL"), "0|1");
        EXPECT_EQ(r.value(1, "PID"), "1001_A_G");  // one value per column
        EXPECT_EQ(r.phaser->phaseSpan(), 80);
    }
    {
        // Complementary sets around the anchor (1): same pattern, opposite signs.
        Region r(3, {1, 1, 1});
        r.call(200, "G", "GA", {1});
        r.call(230, "T", "C", {0, 2});
        r.phaser->flush("TUMOR");
        EXPECT_EQ(r.value(0, "PGT"), "0|1");
        EXPECT_EQ(r.value(1, "PGT"), "1|0");
        EXPECT_EQ(r.value(1, "PID"), "201_G_GA");
    }
    {
        // A call carried only by an unselected haplotype has an empty pattern: never phased, even
        // beside another call with an empty pattern.
        Region r(4, {1, 1, 1, 0});
        r.call(300, "A", "C", {3});
        r.call(310, "A", "T", {3});
        r.phaser->flush("TUMOR");
        EXPECT_EQ(r.value(0, "PID"), "-");
        EXPECT_EQ(r.value(1, "PID"), "-");
    }
}

TEST(BuggyTNPhaser, GermlineGroupsJoinTheirNearestSomaticGroup) {
    // Five haplotypes, all selected; anchor 1 carries none of these calls, so every pattern is the
    // set of haplotypes that carry the ALT and every sign is negative.
    {
        // Patterns that differ by one haplotype the somatic pattern lacks: joined.
        Region r(5, {1, 1, 1, 1, 1});
        r.call(200, "A", "G", {2, 3}, true);
        r.call(260, "C", "T", {2});
        r.phaser->flush("TUMOR");
        EXPECT_EQ(r.value(0, "PID"), "201_A_G");
        EXPECT_EQ(r.value(1, "PID"), "201_A_G");
        EXPECT_EQ(r.value(1, "PGT"), "0|1");
        EXPECT_EQ(r.phaser->phaseSpan(), 60);
    }
    {
        // Two somatic groups inside one germline pattern: the nearer one joins, the other stays
        // alone (a group of one call: no PID).
        Region r(5, {1, 1, 1, 1, 1});
        r.call(200, "A", "G", {2, 3, 4}, true);
        r.call(240, "C", "T", {4});
        r.call(280, "G", "A", {2, 3});
        r.phaser->flush("TUMOR");
        EXPECT_EQ(r.value(2, "PID"), "201_A_G");
        EXPECT_EQ(r.value(1, "PID"), "-");
    }
    {
        // At equal distance the somatic group first in pattern order joins ({3} before {2}: the
        // patterns compare haplotype by haplotype from 0, a clear bit first).
        Region r(5, {1, 1, 1, 1, 1});
        r.call(200, "A", "G", {2, 3}, true);
        r.call(300, "C", "T", {2});
        r.call(400, "G", "A", {3});
        r.phaser->flush("TUMOR");
        EXPECT_EQ(r.value(2, "PID"), "201_A_G");
        EXPECT_EQ(r.value(1, "PID"), "-");
    }
}

TEST(BuggyTNPhaser, SomaticGroupNextToTwoGermlineGroupsJoinsOne) {
    // Somatic {2} is one haplotype from germline {2,3} and from germline {2,4}. It joins the first
    // of them in pattern order ({2,4}), and only that one: each record keeps a single PID and PGT
    // in the sample's column (both keys are Number=1).
    Region r(5, {1, 1, 1, 1, 1});
    r.call(200, "A", "G", {2, 3}, true);
    r.call(250, "T", "C", {2, 4}, true);
    r.call(300, "C", "T", {2});
    r.call(320, "G", "T", {2});
    r.phaser->flush("TUMOR");
    for (size_t i = 0; i < r.records.size(); ++i) {
        EXPECT_LE(r.records[i].getFormat("TUMOR", "PID").size(), 1u) << i;
        EXPECT_LE(r.records[i].getFormat("TUMOR", "PGT").size(), 1u) << i;
    }
    EXPECT_EQ(r.value(2, "PID"), "251_T_C");
    EXPECT_EQ(r.value(3, "PID"), "251_T_C");
    EXPECT_EQ(r.value(1, "PID"), "251_T_C");
    EXPECT_EQ(r.value(0, "PID"), "-");
    EXPECT_EQ(r.phaser->phaseSpan(), 70);
}

TEST(BuggyTNPhaser, SpanOfAJoinedGroupIsNeverNegative) {
    // The somatic partner (position 100) lies before the germline call that opens the group
    // (position 500): the group spans 400 bases, not -400.
    Region r(5, {1, 1, 1, 1, 1});
    r.call(100, "C", "T", {2});
    r.call(500, "A", "G", {2, 3}, true);
    r.phaser->flush("TUMOR");
    EXPECT_EQ(r.value(0, "PID"), "501_A_G");
    EXPECT_EQ(r.value(1, "PID"), "501_A_G");
    EXPECT_EQ(r.phaser->phaseSpan(), 400);
}

TEST(VantorPhasing, RegionHookSelectsHaplotypesFromTheReads) {
    // Haplotypes 0, 1, 2; three reads favour 1 alone and three favour 2 alone. With a least
    // support of 2 haplotypes 1 and 2 are selected (anchor 1) and haplotype 0 is not, so a call on
    // {0, 2} has the pattern of a call on {2}: one group. With 4 nothing is selected: no phasing.
    std::vector<Allele> haps(3, A("ACGT"));
    std::vector<ReadClip> clips(6);
    std::vector<double> L;
    for (int i = 0; i < 6; ++i) {
        const bool one = i < 3;
        L.insert(L.end(), {-9.0, one ? -1.0 : -6.0, one ? -6.0 : -1.0});
    }
    for (int prune : {2, 4}) {
        TnRegionCall call;
        call.alleles = &haps;
        call.realignedClips = &clips;
        call.hapLikelihoods = &L;
        std::vector<VCFRecord> records;
        std::unique_ptr<VantorRegionPhaser> p = vantorPhaserHook(prune)(call, &records);
        auto add = [&](int pos, const char* ref, const char* alt, std::vector<int> altHaps) {
            records.emplace_back();
            records.back().pos = pos;
            records.back().REF = A(ref);
            records.back().ALT = {A(alt)};
            p->add({A(alt)}, {{1}, altHaps}, false);
        };
        add(50, "A", "G", {2});
        add(70, "C", "A", {0, 2});
        p->flush("TUMOR");
        const std::vector<std::string>& pid = records[1].getFormat("TUMOR", "PID");
        if (prune == 2) {
            ASSERT_EQ(pid.size(), 1u);
            EXPECT_EQ(pid[0], "51_A_G");
            EXPECT_EQ(p->phaseSpan(), 20);
        } else {
            EXPECT_TRUE(pid.empty());
            EXPECT_EQ(p->phaseSpan(), 0);
        }
    }
}
