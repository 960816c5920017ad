// Genotype phasing of a region's sites and the haplotype entropy of the reads at a site: the
// worked cases of the phasing rules (same and opposite phase, empty masks, an abandoned flush,
// two samples) and the entropy values of reads spread over haplotypes.
#include "algo/annotator/phaser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/math_tables.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"

namespace {

Allele A(const char* s) { return Allele{s, (int32_t)std::strlen(s), 0}; }

struct Region {
    std::vector<VCFRecord> records;
    std::unique_ptr<BuggyPhaser> phaser;
    Region(int haps, int ref) : phaser(std::make_unique<BuggyPhaser>(haps, ref, &records)) {}
    // A site at pos with REF r and ALT alt carried by haps (REF by the others).
    void site(int pos, const char* r, std::vector<Allele> alts, std::vector<std::vector<int>> alleleHaps) {
        VCFRecord rec;
        rec.pos = pos;
        rec.REF = A(r);
        rec.ALT = alts;
        records.push_back(rec);
        phaser->add(alts, alleleHaps);
    }
    std::string pgt(size_t i, const char* s = "S") const {
        const auto& v = records[i].getFormat(s, "PGT");
        return v.empty() ? "-" : v[0];
    }
    std::string pid(size_t i, const char* s = "S") const {
        const auto& v = records[i].getFormat(s, "PID");
        return v.empty() ? "-" : v[0];
    }
};

TEST(Phaser, SameAndOppositePhase) {
    // Haplotypes {0 = reference, 1, 2, 3}: site A on {1, 2} (anchored, mask {3}, positive), site B
    // on {3} (not anchored, mask {3}, negative): equal masks, opposite signs.
    Region r(4, 0);
    r.site(99, "A", {A("G")}, {{0, 3}, {1, 2}});
    r.site(150, "C", {A("T")}, {{0, 1, 2}, {3}});
    r.phaser->flush("S");
    EXPECT_EQ(r.pgt(0), "0|1");
    EXPECT_EQ(r.pgt(1), "1|0");
    EXPECT_EQ(r.pid(0), "100_A_G");
    EXPECT_EQ(r.pid(1), "100_A_G");
    EXPECT_EQ(r.phaser->phaseSpan, 51);
    // A second sample gets the same groups, and the span is added again.
    r.phaser->flush("T");
    EXPECT_EQ(r.pgt(1, "T"), "1|0");
    EXPECT_EQ(r.phaser->phaseSpan, 102);
}

TEST(Phaser, SitesThatAreNotRecordedOrLinked) {
    Region r(4, 0);
    const char* nonRef = encodeSymbolicAllele("<NON_REF>", 9);
    // A real ALT with <NON_REF> is recorded; two real ALTs are not.
    r.site(10, "A", {A("G"), Allele{nonRef, 1, 0}}, {{0}, {1, 2}, {}});
    r.site(20, "A", {A("G"), A("T")}, {{0}, {1}, {2}});
    r.site(30, "C", {A("T")}, {{0}, {1, 2}});
    r.phaser->flush("S");
    EXPECT_EQ(r.pgt(0), "0|1");
    EXPECT_EQ(r.pgt(1), "-");
    EXPECT_EQ(r.pgt(2), "0|1");
}

TEST(Phaser, AnEmptyMaskLinksToEverySiteAndAConflictAbandonsTheFlush) {
    {
        // Site 0's ALT lies on every non-reference haplotype: its mask is empty.
        Region r(3, 0);
        r.site(5, "A", {A("C")}, {{0}, {1, 2}});
        r.site(8, "G", {A("T")}, {{0, 2}, {1}});
        r.phaser->flush("S");
        EXPECT_EQ(r.pgt(0), "0|1");
        EXPECT_EQ(r.pgt(1), "0|1");
    }
    {
        // Pairs (0,1) unlinked, (0,2) and (1,2) linked: at (1,2) site 1 has no group while site 2
        // has one, and nothing of the region is phased.
        Region r(5, 0);
        r.site(1, "A", {A("C")}, {{0, 1, 3, 4}, {2}});  // mask {2}
        r.site(2, "A", {A("C")}, {{0, 1, 2, 4}, {3}});  // mask {3}: no link with site 0
        r.site(3, "A", {A("C")}, {{0}, {1, 2, 3, 4}});  // anchored on every haplotype: empty mask
        r.phaser->flush("S");
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r.pgt(i), "-") << i;
        EXPECT_EQ(r.phaser->phaseSpan, 0);
    }
}

TEST(Phaser, NoReferenceAndHaplotypesBeyondTheCountTouchNothingOutside) {
    Region r(2, -1);
    r.site(1, "A", {A("C")}, {{0}, {1, 7, -3}});
    r.site(2, "A", {A("C")}, {{0}, {1}});
    r.phaser->flush("S");
    EXPECT_EQ(r.phaser->siteMasks[0].size(), 2u);
    EXPECT_EQ(r.phaser->siteMasks[0], r.phaser->siteMasks[1]);
    EXPECT_EQ(r.pgt(0), "0|1");
}

// Reads spread over haplotypes: E = log10(n!) - sum log10(c_k!), written E / n.
TEST(Entropy, ReadsOverHaplotypes) {
    growLog10Tables(100);
    static const AnnotationHeaderRecord table[] = {{1, "Entropy", "1", "Float", "\"Haplotype entropy\""},
                                                   {0, nullptr, nullptr, nullptr, nullptr}};
    EntropyAnnotator ann(table, false);
    ann.info.insert("Entropy");
    static char bases[] = "ACGTACGTAC";
    static uint8_t quals[10] = {30, 30, 30, 30, 30, 30, 30, 30, 30, 30};
    Read src;
    src.bases = bases;
    src.quals = quals;
    src.length = 10;
    src.start = 100;
    src.end = 110;
    ReadClip base;
    base.read = &src;
    base.soff = 0;
    base.eoff = 10;
    base.sloc = 100;
    base.eloc = 110;
    std::vector<std::unique_ptr<RealignedRead>> owned;
    auto realigned = [&](int hap) {
        ReadClip work = base;
        owned.push_back(std::make_unique<RealignedRead>(work, 100, std::vector<uint32_t>{10u << 4}, hap, false));
        ReadClip c = base;
        c.read = owned.back().get();
        return c;
    };
    std::vector<Allele> alts = {A("T")};
    const Allele ref = A("A");
    auto value = [&](std::vector<ReadClip> clips, std::vector<double> firstColumn) {
        std::vector<double> lik;
        for (double v : firstColumn) lik.insert(lik.end(), {v, 0.0});
        AnnotationContext ctx;
        ctx.pos = 105;
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.reads = &clips;
        ctx.readLikelihoods = lik.data();
        VCFRecord rec;
        ann.annotate(rec, ctx);
        auto it = rec.INFO.find("Entropy");
        return it == rec.INFO.end() ? std::string("-") : it->second[0];
    };
    EXPECT_EQ(value({realigned(0), realigned(0), realigned(1), realigned(1)}, {0, 0, 0, 0}), "0.19");
    EXPECT_EQ(value({realigned(2), realigned(2), realigned(2), realigned(2)}, {0, 0, 0, 0}), "0.00");
    // One read not realigned counts without a haplotype; one that does not cover the site (a NaN
    // with a clear sign bit) still counts; one the caller excluded does not.
    EXPECT_EQ(value({realigned(0), base, realigned(2), realigned(1)}, {0, std::nan(""), 0, -std::nan("")}), "0.26");
    // A clip that ends at the site does not count; with no counted read nothing is written.
    ReadClip early = realigned(0);
    early.eloc = 105;
    EXPECT_EQ(value({early}, {0}), "-");
}

}  // namespace
