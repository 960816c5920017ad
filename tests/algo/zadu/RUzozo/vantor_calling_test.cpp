// Vantor's site calling: the tumour/normal statistics of a site (checked against a numpy
// recomputation), high-confidence counts, germline risk and dbSNP identity (on tabix-indexed VCFs),
// QUAL, the record reasons, whole regions through callRegion at every syn_mode level, and the
// region finishing (selection, p-values, event distances, threshold tables, FILTER).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/annotator/annotator.h"
#include "algo/zadu/duoweft_annotators.h"
#include "algo/assembler/haplotype.h"
#include "algo/realign/realign_test_util.h"
#include "algo/zadu/tn_call_fixture.h"
#include "algo/zadu/RUzozo/vantor_calling.h"
#include "algo/zadu/RUzozo/vantor_finish.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcf_cache.h"
#include "support/test_files.h"

namespace vantorcalltest {

using DN = DuoweftNovoBase;
using tncallfixture::kOk;
using tncallfixture::N;
using tncallfixture::Reads;
using tncallfixture::RegionFixture;
using tncallfixture::T;
using tncallfixture::Vcf;
constexpr double kLog10Of2Test = 0.3010299956639812;

std::vector<double> rows(std::initializer_list<std::vector<double>> r) {
    std::vector<double> out;
    for (const auto& x : r) out.insert(out.end(), x.begin(), x.end());
    return out;
}

const std::string& info(const VCFRecord& r, const std::string& key) {
    static const std::string none = "<absent>";
    auto it = r.INFO.find(key);
    if (it == r.INFO.end()) return none;
    EXPECT_EQ(it->second.size(), 1u) << key;  // one value per Number=1 key
    return it->second.empty() ? none : it->second[0];
}

std::string format(const VCFRecord& r, const std::string& sample, const std::string& key) {
    const auto& v = r.getFormat(sample, key);
    if (v.empty()) return "<absent>";
    EXPECT_EQ(v.size(), 1u) << key;
    return v[0];
}

std::string filters(const VCFRecord& r) {
    std::string s;
    for (const std::string& f : r.FILTER) s += (s.empty() ? "" : ";") + f;
    return s;
}

// ---- site alleles in given mode ----------------------------------------------------------------

TEST(VantorSiteAlleles, GivenModeKeepsOnlyGivenAlleles) {
    // Haplotype 1 carries G (not given), haplotype 2 carries T (given as well); the given A is
    // carried by no haplotype. The given entries' REF is the reference at the site.
    const std::string ref = "CTTG", g = "G", t = "T", a = "A", hapG = "GTTG", hapT = "TTTG";
    const std::string otherRef = "N";  // what the given entries point at before the site sets it
    std::vector<Allele> alleles = {{ref.data(), 4, 1}, {hapG.data(), 4, 0}, {hapT.data(), 4, 0}};
    for (bool given : {true, false}) {
        std::vector<VarMapEntry> entries = {
            {-1, Allele{otherRef.data(), 1, 0}, Allele{t.data(), 1, 0}},
            {1, Allele{ref.data(), 1, 0}, Allele{g.data(), 1, 0}},
            {2, Allele{ref.data(), 1, 0}, Allele{t.data(), 1, 0}},
            {-1, Allele{otherRef.data(), 1, 0}, Allele{a.data(), 1, 0}},
        };
        Reads r;
        r.add(T, 95);
        std::vector<int> status = {kOk};
        const std::vector<double> hap = {-3.0, -1.0, -2.0};
        std::deque<std::string> store;
        TnSiteData site;
        site.givenMode = given;
        site.givenRef = ref.data();
        ASSERT_TRUE(prepareSiteAlleles(100, r.clips, alleles, entries, 0, "\t%.2f", store, hap, status, T, N, site));
        EXPECT_EQ(entries[0].ref.bases, ref.data());
        std::string alts;
        for (const Allele& x : site.siteAlleles) alts += std::string(x.bases, (size_t)x.len);
        if (given) {
            EXPECT_EQ(alts, "TA");
            // Haplotype 1 (G) is in no list; the given T takes haplotype 2 from its assembled twin.
            EXPECT_EQ(site.alleleHaps, (std::vector<std::vector<int>>{{0}, {2}, {}}));
            ASSERT_EQ(site.alleleLikelihoods.size(), 3u);
            EXPECT_EQ(site.alleleLikelihoods[0], -3.0);
            EXPECT_EQ(site.alleleLikelihoods[1], -2.0);
            EXPECT_EQ(site.alleleLikelihoods[2], -INFINITY);  // carried by no haplotype
        } else {
            // A stray given entry outside given mode is an allele with no haplotype, never an index.
            EXPECT_EQ(alts, "TGA");
            EXPECT_EQ(site.alleleHaps, (std::vector<std::vector<int>>{{0}, {2}, {1}, {}}));
        }
    }
}

// ---- calcTNInfo ------------------------------------------------------------------------------

TEST(VantorTnInfo, NoNormalReadLeavesNormalLikelihoodsZero) {
    Reads r;
    r.add(T, 100);
    r.add(T, 100);
    const std::vector<int> st = {0x40, 0x40};
    const std::vector<double> A = rows({{-1, -10}, {-10, -1}});
    TNInfo t(1);
    calcTNInfo(r.clips, st, 0x40, A, T, t, 0);
    EXPECT_EQ(t.bestI, 0);
    EXPECT_EQ(t.bestJ, 0);
    EXPECT_EQ(t.refCount[0], 1);
    EXPECT_EQ(t.altCount[0], 1);
    EXPECT_DOUBLE_EQ(t.af[0], 0.5);
    EXPECT_DOUBLE_EQ(t.tgl[0], -11.0);  // the background is each read's REF
    EXPECT_EQ(t.ngl, (std::vector<double>{0, 0}));
    EXPECT_EQ(t.nglf, (std::vector<double>{0, 0}));
    EXPECT_EQ(t.nlod(0), 0.0);
    EXPECT_EQ(t.nlodf(0), 0.0);
}

TEST(VantorTnInfo, HeterozygousNormalMovesTheTumourBackground) {
    // Normal: two reads, one per allele, make (0, 1) the best genotype. A tumour read with REF -10
    // and ALT -1 has the background log10(0.5e-10 + 0.5e-1) ~ -1.301 and still counts as ALT
    // (margin 0.301); one with -1 and -10 counts as REF.
    Reads r;
    r.add(N, 100);
    r.add(N, 100);
    r.add(T, 100);
    r.add(T, 100);
    const std::vector<int> st(4, 0x40);
    const std::vector<double> A = rows({{-1, -10}, {-10, -1}, {-10, -1}, {-1, -10}});
    TNInfo t(1);
    calcTNInfo(r.clips, st, 0x40, A, T, t, 0);
    EXPECT_EQ(t.bestI, 0);
    EXPECT_EQ(t.bestJ, 1);
    EXPECT_EQ(t.altCount[0], 1);
    EXPECT_EQ(t.refCount[0], 1);
    const double bg = std::log10(0.5e-10 + 0.5e-1);
    EXPECT_NEAR(t.tgl[0], 2 * bg, 1e-3);
}

TEST(VantorTnInfo, AltWithoutSupportHasFractionAndLodZero) {
    Reads r;
    r.add(T, 100);
    r.add(T, 100);
    const std::vector<int> st(2, 0x40);
    const std::vector<double> A = rows({{-1, -1.05}, {-1, -1.02}});  // no read favours the ALT by 0.1
    TNInfo t(1);
    calcTNInfo(r.clips, st, 0x40, A, T, t, 0);
    EXPECT_EQ(t.af[0], 0.0);
    EXPECT_EQ(t.depth(0), 0);
    EXPECT_EQ(t.tlod(0), 0.0);  // log10(0) is -infinity: the mixture is the background alone
}

TEST(VantorTnInfo, MapqZeroNormalReadMovesNlodfOnly) {
    struct Case {
        int mapq;
        bool nlodMoves;
    } cases[] = {{0, false}, {255, true}, {1, true}};
    for (const Case& c : cases) {
        Reads r;
        r.add(T, 100);
        r.add(N, 100, c.mapq);
        const std::vector<int> st(2, 0x40);
        const std::vector<double> A = rows({{-10, -1}, {-10, -1}});
        TNInfo t(1);
        calcTNInfo(r.clips, st, 0x40, A, T, t, 0);
        EXPECT_NE(t.nlodf(0), 0.0) << c.mapq;
        EXPECT_EQ(t.nlod(0) != 0.0, c.nlodMoves) << c.mapq;
    }
}

TEST(VantorTnInfo, ReadsWithoutReadGroupCountAsNormal) {
    Reads r;
    r.add(T, 100);
    r.add(-1, 100);  // no read group: sample -1
    const std::vector<double> A = rows({{-10, -1}, {-1, -10}});
    const std::vector<int> st(2, 0x40);
    TNInfo t(1);
    calcTNInfo(r.clips, st, 0x40, A, T, t, 0);
    EXPECT_EQ(t.depth(0), 1);
    EXPECT_NEAR(t.nlod(0), kLog10Of2Test, 1e-3);  // the read without a group is the normal's REF read
}

TEST(VantorTnInfo, OnlyReadsWithEveryMaskBitTakePart) {
    Reads r;
    r.add(T, 100);
    r.add(T, 100);
    const std::vector<int> st = {0x40 | 0x10, 0x10};
    const std::vector<double> A = rows({{-10, -1}, {-10, -1}});
    TNInfo high(1), low(1);
    calcTNInfo(r.clips, st, 0x40, A, T, high, 0);
    calcTNInfo(r.clips, st, 0x10, A, T, low, 0);
    EXPECT_EQ(high.depth(0), 1);
    EXPECT_EQ(low.depth(0), 2);
}

// The statistics of random sites (2 or 3 ALTs, tumour, normal and group-less reads, MAPQ 0 among
// them, reads left out by the mask) recomputed in numpy from their written definition.
TEST(VantorTnInfo, MatchesNumpyRecomputation) {
    ASSERT_TRUE(testsupport::pythonModulePresent("numpy"));
    std::mt19937 rng(67);
    std::string text;
    std::vector<TNInfo> results;
    char buf[64];
    for (int site = 0; site < 40; ++site) {
        const int nAlt = 1 + (int)(rng() % 3), nCol = nAlt + 1, nRead = 3 + (int)(rng() % 25);
        Reads r;
        std::vector<int> st;
        std::vector<double> A;
        text += "site " + std::to_string(nAlt) + " " + std::to_string(nRead) + "\n";
        // Some sites get a normal that is heterozygous for ALT 1, to move the tumour background.
        const bool het = site % 3 == 0;
        for (int i = 0; i < nRead; ++i) {
            const int kind = (int)(rng() % 5);  // 0-2 tumour, 3 normal, 4 no group
            const int sample = kind <= 2 ? T : kind == 3 ? N : -1;
            const int mapq = rng() % 6 == 0 ? 0 : 60;
            r.add(sample, 100, mapq);
            st.push_back(rng() % 7 == 0 ? 0x10 : 0x50);
            const int favoured = sample == T ? (int)(rng() % nCol) : het && (rng() % 2) ? 1 : 0;
            for (int a = 0; a < nCol; ++a) {
                double v = -std::uniform_real_distribution<double>(0.0, 3.0)(rng);
                if (a == favoured) v += 2.5;
                if (rng() % 11 == 0 && a > 0) v = -INFINITY;
                A.push_back(v);
            }
            text += std::to_string(sample) + " " + std::to_string(mapq) + " " + std::to_string(st.back());
            for (int a = 0; a < nCol; ++a) {
                std::snprintf(buf, sizeof buf, " %.17g", A[(size_t)i * nCol + a]);
                text += buf;
            }
            text += "\n";
        }
        TNInfo t(nAlt);
        calcTNInfo(r.clips, st, 0x40, A, T, t, 0);
        text += "got " + std::to_string(t.bestI) + " " + std::to_string(t.bestJ);
        auto put = [&](const std::vector<double>& v) {
            for (double x : v) {
                std::snprintf(buf, sizeof buf, " %.17g", x);
                text += buf;
            }
        };
        put(t.af);
        put(t.tgl);
        put(t.ngl);
        put(t.nglf);
        text += "\n";
    }
    const std::string path = testsupport::writeTemp("vantor_tninfo.txt", text);
    int status = -1;
    const std::string out = testsupport::run(testsupport::python3() + " " + MORVATEL_TEST_DATA +
                                                 "/../algo/zadu/RUzozo/vantor_tninfo_oracle.py " + path + " 2>&1",
                                             &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "ok 40\n");
}

// ---- calcAltRefCnt ---------------------------------------------------------------------------

TEST(VantorAltRefCnt, HalfTheMeanTumourMarginMakesAReadHighConfidence) {
    // Tumour margins ALT - REF: 3, 1 (mean 2, threshold 1), 0.5 (below), -2 (REF). Normal: margins
    // 1.5 (ALT, high-confidence), 0.2 (ALT, not high-confidence), -0.05 (neither) and -1 (REF, high).
    Reads r;
    for (int i = 0; i < 4; ++i) r.add(T, 100);
    for (int i = 0; i < 4; ++i) r.add(N, 100);
    const std::vector<double> A =
        rows({{-4, -1}, {-2, -1}, {-1.5, -1}, {-1, -3}, {-2.5, -1}, {-1.2, -1}, {-1, -1.05}, {-1, -2}});
    const std::vector<int> st(8, 0x40);
    AltRefCnt c;
    calcAltRefCnt(r.clips, st, 0x40, A, 0, T, true, c, 0);
    EXPECT_EQ(c.tumorAltHc, 2);
    EXPECT_EQ(c.tumorRefHc, 1);
    EXPECT_EQ(c.normalAlt, 2);
    EXPECT_EQ(c.normalRef, 1);
    EXPECT_EQ(c.normalAltHc, 1);
    EXPECT_EQ(c.normalRefHc, 1);
    AltRefCnt noNormal;
    calcAltRefCnt(r.clips, st, 0x40, A, 0, T, false, noNormal, 0);
    EXPECT_EQ(noNormal.normalAlt + noNormal.normalRef + noNormal.normalAltHc + noNormal.normalRefHc, 0);
}

TEST(VantorAltRefCnt, TumourCountsIgnoreTheMaskAndThresholdFloorIsPointOne) {
    Reads r;
    r.add(T, 100);
    r.add(T, 100);
    r.add(N, 100);
    // No tumour read favours the ALT by 0.1: the threshold is 0.1, so the REF read (margin 0.1)
    // is high-confidence REF.
    const std::vector<double> A = rows({{-1, -1.1}, {-1, -1.05}, {-1, -0.5}});
    const std::vector<int> st = {0x10, 0, 0x10};
    AltRefCnt a, b;
    calcAltRefCnt(r.clips, st, 0x40, A, 0, T, true, a, 0);
    calcAltRefCnt(r.clips, st, 0x10, A, 0, T, true, b, 0);
    EXPECT_EQ(a.tumorRefHc, 1);
    EXPECT_EQ(a.tumorRefHc, b.tumorRefHc);
    EXPECT_EQ(a.tumorAltHc, b.tumorAltHc);
    EXPECT_EQ(a.normalAlt, 0);  // the normal read lacks bit 0x40
    EXPECT_EQ(b.normalAlt, 1);
    EXPECT_EQ(b.normalAltHc, 1);
}

// ---- QUAL and reasons ------------------------------------------------------------------------

TEST(VantorQual, FormsAndUnderflow) {
    const double m = 6.3;
    struct Case {
        double tlod;
        bool normal;
        double nlod, threshold, qual;
    } cases[] = {
        // Tumour only: -10 log10(a / (1 + a)), a = 10^-(TLOD - m).
        {m, false, 0, 0, -10 * std::log10(0.5)},
        {m + 1, false, 0, 0, -10 * std::log10(0.1 / 1.1)},
        // With a normal: q = (a + b) / (b + a + 1).
        {m + 1, true, 3.2, 2.2, -10 * std::log10(0.2 / 1.2)},
        // a underflows to 0 and b too: the exact form 10 x (TLOD - m).
        {m + 400, false, 0, 0, 4000},
        {m + 400, true, 402.2, 2.2, 4000},
        // a = 0 but b > 0: -10 log10(b / (b + 1)).
        {m + 400, true, 3.2, 2.2, -10 * std::log10(0.1 / 1.1)},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(vantorQual(c.tlod, m, c.normal, c.nlod, c.threshold), c.qual, 1e-9) << c.tlod << " " << c.nlod;
    // Both odds beyond the double range: no confidence, not NaN.
    EXPECT_EQ(vantorQual(-400, m, true, -400, 2.2), 0.0);
    EXPECT_EQ(vantorQual(-400, m, false, 0, 0), 0.0);
}

TEST(VantorReasons, Boundaries) {
    DN::Param p;  // min_tumor_lod 6.3, filter_t_alt_frac 0.015, max_normal_alt_cnt 1, frac 0.03, qsum 20
    const double minT = (double)p.minTumorLod;
    struct Case {
        const char* what;
        double tlod, af;
        int nAlt;
        double nAf;
        int qsum;
        bool normal, panel;
        std::string expected;
    } cases[] = {
        {"TLOD at the minimum", minT, 0.5, 0, 0, 0, true, false, ""},
        {"TLOD below", std::nextafter(minT, 0.0), 0.5, 0, 0, 0, true, false, "t_lod_fstar"},
        {"AF at filter_t_alt_frac", 10, 0.015, 0, 0, 0, true, false, ""},
        {"AF below", 10, 0.0149, 0, 0, 0, true, false, "low_t_alt_frac"},
        {"normal ALT count at the maximum, qsum above", 10, 0.5, 1, 0, 21, true, false, "alt_allele_in_normal"},
        {"normal ALT count at the maximum, qsum at", 10, 0.5, 1, 0, 20, true, false, ""},
        {"normal AF at the maximum", 10, 0.5, 0, 0.03, 21, true, false, "alt_allele_in_normal"},
        {"tumour only ignores the normal", 10, 0.5, 5, 0.5, 99, false, false, ""},
        {"panel at the position", 10, 0.5, 0, 0, 0, true, true, "panel_of_normals"},
    };
    for (const Case& c : cases) {
        CallInfo i;
        i.tlod = c.tlod;
        i.tumorAf = c.af;
        i.normalAltQualSum = c.qsum;
        vantorFirstPassReasons(p, c.normal, c.panel, c.nAlt, c.nAf, i);
        std::string got;
        for (const std::string& f : i.filters) got += (got.empty() ? "" : ";") + f;
        EXPECT_EQ(got, c.expected) << c.what;
        EXPECT_DOUBLE_EQ(i.tlodMinusMin, c.tlod - minT) << c.what;
    }
    // With detect_pon the panel, the normal and the repeat rules are left to others.
    p.detectPon = true;
    CallInfo i;
    i.tlod = 10;
    i.tumorAf = 0.5;
    i.normalAltQualSum = 99;
    vantorFirstPassReasons(p, true, true, 5, 0.5, i);
    EXPECT_TRUE(i.filters.empty());

    // Repeat contraction: only with the flag, a unit longer than one base and exactly one unit lost.
    DN::Param q;
    q.filterFlags = DN::FILTER_STR_CONTRACTION;
    struct Str {
        std::string unit;
        int refCount, altCount;
        bool fires;
    } strs[] = {{"CA", 5, 4, true}, {"A", 5, 4, false}, {"CA", 5, 3, false}, {"CA", 4, 5, false}};
    for (const Str& s : strs) {
        CallInfo k;
        k.tlod = 10;
        k.tumorAf = 0.5;
        k.repeatUnit = s.unit;
        k.refRepeatCount = s.refCount;
        k.altRepeatCount = s.altCount;
        vantorFirstPassReasons(q, true, false, 0, 0, k);
        EXPECT_EQ(k.filters.count("str_contraction") > 0, s.fires) << s.unit << s.refCount << s.altCount;
    }

    struct Site {
        bool normal;
        double nlod, threshold;
        int numPass;
        std::string expected;
    } sites[] = {
        {true, 2.2, 2.2, 1, ""},
        {true, 2.19, 2.2, 1, "germline_risk"},
        {false, -50, -DBL_MAX, 1, ""},
        {true, 5, 2.2, 2, "triallelic_site"},
    };
    for (const Site& s : sites) {
        CallInfo k;
        vantorSiteReasons(s.normal, s.nlod, s.threshold, s.numPass, k);
        std::string got;
        for (const std::string& f : k.filters) got += (got.empty() ? "" : ";") + f;
        EXPECT_EQ(got, s.expected) << s.nlod << " " << s.numPass;
    }
}

// ---- dbSNP and COSMIC ------------------------------------------------------------------------

TEST(VantorKnownSites, GermlineRiskNeedsDbsnpWithoutCosmic) {
    ASSERT_TRUE(testsupport::toolPresent("bgzip"));
    ASSERT_TRUE(testsupport::toolPresent("tabix"));
    // 1-based 1001 and 2001 in dbSNP; 2001 also in COSMIC; a deletion from 2999 spans 3000.
    Vcf dbsnp("risk_dbsnp.vcf", "chr1\t1001\trs1\tC\tG\t.\t.\t.\nchr1\t2001\trs2\tA\tT\t.\t.\t.\n"
                                "chr1\t2999\trs3\tACGT\tA\t.\t.\t.\n");
    Vcf cosmic("risk_cosmic.vcf", "chr1\t2001\tCOSM1\tA\tG\t.\t.\t.\n");
    const std::vector<VCFCache*> none, cosmics = {cosmic.cache.get()};
    EXPECT_TRUE(germlineAtRisk(dbsnp.cache.get(), none, 1000, 0));
    EXPECT_TRUE(germlineAtRisk(dbsnp.cache.get(), cosmics, 1000, 0));
    EXPECT_FALSE(germlineAtRisk(dbsnp.cache.get(), cosmics, 2000, 0));  // in both
    EXPECT_TRUE(germlineAtRisk(dbsnp.cache.get(), none, 2000, 0));
    EXPECT_FALSE(germlineAtRisk(dbsnp.cache.get(), none, 1001, 0));
    EXPECT_FALSE(germlineAtRisk(dbsnp.cache.get(), none, 2999, 0));  // overlapped, not started at
    EXPECT_FALSE(germlineAtRisk(nullptr, cosmics, 2000, 0));
}

TEST(VantorKnownSites, DbsnpIdentityInTheSitesRepresentation) {
    ASSERT_TRUE(testsupport::toolPresent("bgzip"));
    ASSERT_TRUE(testsupport::toolPresent("tabix"));
    Vcf dbsnp("ident_dbsnp.vcf",
              "chr1\t1001\trsSnv\tC\tG\t.\t.\t.\n"          // the plain representation
              "chr1\t1001\trsSite\tCTT\tC,GTT\t.\t.\t.\n"   // the site's common representation
              "chr1\t2001\trsSym\tA\t<DEL>,T\t.\t.\t.\n"    // a symbolic allele among the ALTs
              "chr1\t3001\trsOther\tA\tC\t.\t.\t.\n");
    struct Case {
        Locus pos;
        std::string ref, alt, id;
    } cases[] = {
        // C>G at a site whose longest REF is CTT (beside CTT>C): compared as CTT>GTT.
        {1000, "CTT", "GTT", "rsSite"},
        {1000, "CTT", "C", "rsSite"},
        {1000, "C", "G", "rsSnv"},
        {1000, "CT", "GT", ""},
        {2000, "A", "T", "rsSym"},
        {3000, "A", "G", ""},
        {3001, "A", "C", ""},
    };
    for (const Case& c : cases) {
        VCFRecord rec;
        annotateDbsnp(dbsnp.cache.get(), c.pos, rec, Allele{c.ref.data(), (int)c.ref.size(), 0},
                      Allele{c.alt.data(), (int)c.alt.size(), 0});
        EXPECT_EQ(rec.ID, c.id) << c.pos << " " << c.ref << ">" << c.alt;
        EXPECT_EQ(rec.INFO.count("DB"), c.id.empty() ? 0u : 1u) << c.pos << " " << c.ref << ">" << c.alt;
    }
    VCFRecord untouched;
    annotateDbsnp(nullptr, 1000, untouched, Allele{"C", 1, 0}, Allele{"G", 1, 0});
    EXPECT_TRUE(untouched.ID.empty());
}

// ---- callRegion ------------------------------------------------------------------------------

std::deque<std::string>& keptAlleles() {
    static std::deque<std::string> texts;
    return texts;
}

// What a region call may plug in besides the defaults.
struct Extras {
    const std::vector<std::unique_ptr<Annotator>>* annotators = nullptr;
    std::function<std::unique_ptr<VantorRegionPhaser>(const TnRegionCall&, std::vector<VCFRecord>*)> makePhaser;
};

std::vector<VCFRecord> callRegion(RegionFixture& f, int level, bool normal, bool given = false,
                                  std::function<bool(Locus)> owns = nullptr, DN::Param* param = nullptr,
                                  Locus start = 1000, Locus end = 1060, const Extras& extras = Extras()) {
    DN::Param p = param ? *param : DN::Param();
    if (!param) DN::applySynLevel(p, level);
    p.synMode = level;
    p.phasing = (bool)extras.makePhaser;
    static const DN::SynThresholds kThresholds;
    VantorCaller::Samples s;
    s.tumorIndex = T;
    s.tumorName = "TUMOR";
    if (normal) {
        s.normalIndex = N;
        s.normalName = "NORMAL";
    }
    VantorCaller::Resources res;
    res.givenMode = given;
    res.annotators = extras.annotators;
    std::vector<VCFRecord> out;
    VantorCaller::Hooks h;
    // Written records view the region's data; the copies kept here get alleles of their own.
    h.emit = [&](VCFRecord& r) {
        out.push_back(r);
        const std::string& ref = keptAlleles().emplace_back(r.REF.bases, (size_t)r.REF.len);
        out.back().REF.bases = ref.data();
        for (Allele& a : out.back().ALT) a.bases = keptAlleles().emplace_back(a.bases, (size_t)a.len).data();
    };
    h.ownsPosition = std::move(owns);
    h.makePhaser = extras.makePhaser;
    VantorCaller caller(p, kThresholds, TnRegionSettings(), s, res, h);
    caller.callRegion(f.call(start, end), "chr1");
    EXPECT_EQ(caller.recordsWritten, out.size());
    return out;
}

// Tumour: 10 reads of the ALT haplotype, 10 of the reference; normal: 20 of the reference.
void somaticSnv(RegionFixture& f) {
    const int h = f.addHap("ACGTACGTACGTACGTACGTGTTG");
    f.event(h, 1020, 1, "G");  // C>G at 1020
    f.addReads(T, 10, h);
    f.addReads(T, 10, 0);
    f.addReads(N, 20, 0);
}

TEST(VantorCallRegion, SomaticSnvRecordValues) {
    RegionFixture f;
    somaticSnv(f);
    const std::vector<VCFRecord> out = callRegion(f, 0, true);
    ASSERT_EQ(out.size(), 1u);
    const VCFRecord& r = out[0];
    EXPECT_EQ(r.CHROM, "chr1");
    EXPECT_EQ(r.pos, 1020);
    EXPECT_EQ(r.end, 1021);
    EXPECT_EQ(std::string(r.REF.bases, (size_t)r.REF.len), "C");
    ASSERT_EQ(r.ALT.size(), 1u);
    EXPECT_EQ(std::string(r.ALT[0].bases, (size_t)r.ALT[0].len), "G");
    EXPECT_EQ(format(r, "TUMOR", "GT"), "0/1");
    EXPECT_EQ(format(r, "TUMOR", "AF"), "0.500");
    EXPECT_EQ(format(r, "TUMOR", "AFDP"), "20");
    EXPECT_EQ(format(r, "TUMOR", "ALTHC"), "10");
    EXPECT_EQ(format(r, "TUMOR", "DPHC"), "20");
    EXPECT_EQ(format(r, "NORMAL", "GT"), "0/0");
    EXPECT_EQ(format(r, "NORMAL", "AF"), "0.000");
    EXPECT_EQ(format(r, "NORMAL", "AFDP"), "20");
    EXPECT_EQ(format(r, "NORMAL", "ALTHC"), "0");
    EXPECT_EQ(format(r, "NORMAL", "DPHC"), "20");
    EXPECT_EQ(info(r, "HCNT"), "1");
    EXPECT_EQ(info(r, "ECNT"), "1");
    EXPECT_EQ(info(r, "MIN_ED"), ".");
    EXPECT_EQ(info(r, "MAX_ED"), ".");
    EXPECT_NE(info(r, "PV"), "<absent>");
    EXPECT_NE(info(r, "PV2"), "<absent>");
    EXPECT_EQ(info(r, "PV").size(), 6u);  // "%.4f" of a p-value: 0.xxxx or 1.0000
    EXPECT_GT(std::stod(info(r, "TLOD")), 6.3);
    EXPECT_GT(std::stod(info(r, "NLOD")), 2.2);
    EXPECT_EQ(filters(r), "PASS");
    EXPECT_GT(r.QUAL, 0);
    for (const char* k : {"TLODLOWMQ", "NLODLOWMQ", "NLODFLOWMQ", "PVLOWMQ", "PVLOWMQ2"})
        EXPECT_EQ(info(r, k), "<absent>") << k;
    for (const char* k : {"AFLOWMQ", "AFDPLOWMQ", "ALTHCLOWMQ", "DPHCLOWMQ"}) {
        EXPECT_EQ(format(r, "TUMOR", k), "<absent>") << k;
        EXPECT_EQ(format(r, "NORMAL", k), "<absent>") << k;
    }
    // The statistics behind TLOD: recomputed from the reads' allele likelihoods (REF -1/-8 for a
    // REF read, ALT the other way round) at the tumour fraction 0.5.
    const double l = std::log10(0.5 * std::pow(10.0, -1) + 0.5 * std::pow(10.0, -8));
    const double tlod = 10 * (l - -8.0) + 10 * (l - -1.0);
    EXPECT_NEAR(std::stod(info(r, "TLOD")), tlod, 0.011);
}

TEST(VantorCallRegion, TumourOnlyRecordHasOneColumnAndTumourQual) {
    RegionFixture f;
    somaticSnv(f);
    const std::vector<VCFRecord> out = callRegion(f, 0, false);
    ASSERT_EQ(out.size(), 1u);
    const VCFRecord& r = out[0];
    EXPECT_EQ(r.samples.size(), 1u);
    EXPECT_EQ(r.samples.count("TUMOR"), 1u);
    EXPECT_EQ(info(r, "PV"), "<absent>");
    EXPECT_EQ(r.FILTER.count("germline_risk"), 0u);
    // The normal reads have read groups of sample 1 here, which a tumour-only run does not know;
    // they are "normal" reads for the statistics but no normal column is written.
    const double tlod = std::stod(info(r, "TLOD"));
    const double a = std::pow(10.0, -(tlod - 6.3));
    EXPECT_NEAR(r.QUAL, -10 * std::log10(a / (1 + a)), 0.06);  // TLOD as written, to 0.005
}

TEST(VantorCallRegion, NoRecordWhenTheAltFailsThePreFilterOrHasNoDepth) {
    {
        RegionFixture f;  // one weak ALT read among 19 REF reads: TLOD below 4
        const int h = f.addHap("x");
        f.event(h, 1020, 1, "G");
        f.addReads(T, 1, h, 60, -1.3);
        f.addReads(T, 19, 0, 60, -1.3);
        f.addReads(N, 20, 0);
        EXPECT_TRUE(callRegion(f, 0, true).empty());
    }
    {
        // The normal carries the ALT as well: NLOD below 0.5 fails the pre-filter. A tumour-only run
        // of the same reads (the normal's reads then only shape the tumour's background) tests TLOD
        // alone and calls the site.
        for (bool normal : {true, false}) {
            RegionFixture f;
            const int h = f.addHap("x");
            f.event(h, 1020, 1, "G");
            f.addReads(T, 20, h);
            f.addReads(N, 10, h);
            f.addReads(N, 10, 0);
            EXPECT_EQ(callRegion(f, 0, normal).size(), normal ? 0u : 1u) << normal;
        }
    }
}

TEST(VantorCallRegion, TwoPassingAltsGiveTwoBiallelicTriallelicRecords) {
    RegionFixture f;
    const int g = f.addHap("g"), t = f.addHap("t");
    f.event(g, 1020, 1, "G");
    f.event(t, 1020, 1, "T");
    f.addReads(T, 10, g);
    f.addReads(T, 10, t);
    f.addReads(T, 5, 0);
    f.addReads(N, 20, 0);
    const std::vector<VCFRecord> out = callRegion(f, 0, true);
    ASSERT_EQ(out.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(out[i].pos, 1020);
        ASSERT_EQ(out[i].ALT.size(), 1u);
        EXPECT_EQ(out[i].FILTER.count("triallelic_site"), 1u);
        EXPECT_EQ(info(out[i], "MIN_ED"), "0");
        EXPECT_EQ(info(out[i], "ECNT"), "2");
    }
    EXPECT_EQ(std::string(out[0].ALT[0].bases, 1), "G");
    EXPECT_EQ(std::string(out[1].ALT[0].bases, 1), "T");
}

TEST(VantorCallRegion, SnvBesideADeletionKeepsItsOwnAlleles) {
    // C>G and CTT>C at 1020: the SNV is extended to GTT for the site, and written as C>G.
    RegionFixture f;
    const int g = f.addHap("g"), d = f.addHap("d");
    f.event(g, 1020, 1, "G");
    f.event(d, 1020, 3, "C", kIndelAltMark);
    f.addReads(T, 10, g);
    f.addReads(T, 10, d);
    f.addReads(N, 20, 0);
    const std::vector<VCFRecord> out = callRegion(f, 0, true);
    ASSERT_EQ(out.size(), 2u);
    auto text = [](const Allele& a) { return std::string(a.bases, (size_t)a.len); };
    EXPECT_EQ(text(out[0].REF) + ">" + text(out[0].ALT[0]), "C>G");
    EXPECT_EQ(out[0].end, 1021);
    EXPECT_EQ(text(out[1].REF) + ">" + text(out[1].ALT[0]), "CTT>C");
    EXPECT_EQ(out[1].end, 1023);
}

TEST(VantorCallRegion, LowMapqKeysPerLevel) {
    // Five tumour ALT reads have MAPQ 3: below min_map_qual at every level (6 from level 1 on),
    // they count only in the low-MAPQ statistics.
    struct Case {
        int level;
        bool lowmqFormat, lowmqInfo;
    } cases[] = {{0, false, false}, {1, true, false}, {2, true, false}, {3, true, true}, {4, true, true}};
    for (const Case& c : cases) {
        RegionFixture f;
        const int h = f.addHap("x");
        f.event(h, 1020, 1, "G");
        f.addReads(T, 10, h);
        f.addReads(T, 5, h, 3);
        f.addReads(T, 10, 0);
        f.addReads(N, 20, 0);
        const std::vector<VCFRecord> out = callRegion(f, c.level, true);
        ASSERT_EQ(out.size(), 1u) << c.level;
        const VCFRecord& r = out[0];
        EXPECT_EQ(format(r, "TUMOR", "AFDP"), c.level == 0 ? "25" : "20") << c.level;
        for (const char* k : {"AFLOWMQ", "AFDPLOWMQ", "ALTHCLOWMQ", "DPHCLOWMQ"}) {
            EXPECT_EQ(format(r, "TUMOR", k) != "<absent>", c.lowmqFormat) << c.level << k;
            EXPECT_EQ(format(r, "NORMAL", k) != "<absent>", c.lowmqFormat) << c.level << k;
        }
        if (c.lowmqFormat) {
            EXPECT_EQ(format(r, "TUMOR", "AFDPLOWMQ"), "25") << c.level;
            EXPECT_EQ(format(r, "TUMOR", "AFLOWMQ"), "0.600") << c.level;
        }
        // Written only where the header declares them (levels 3 and 4).
        for (const char* k : {"TLODLOWMQ", "NLODLOWMQ", "NLODFLOWMQ"})
            EXPECT_EQ(info(r, k) != "<absent>", c.lowmqInfo) << c.level << k;
        EXPECT_EQ(info(r, "PV") != "<absent>", c.level != 2) << c.level;
        EXPECT_EQ(info(r, "PVLOWMQ") != "<absent>", c.level >= 3) << c.level;
        if (c.level >= 2) {
            EXPECT_TRUE(r.FILTER.count("PASS")) << c.level << " " << filters(r);
        }
    }
}

TEST(VantorCallRegion, OnlyOwnedPositionsInsideTheTrimmedRegion) {
    auto build = [](RegionFixture& f) {
        const int a = f.addHap("a"), b = f.addHap("b"), c = f.addHap("c");
        f.event(a, 1012, 1, "C");
        f.event(b, 1020, 1, "G");
        f.event(c, 1025, 1, "A");
        for (int h : {a, b, c}) f.addReads(T, 8, h);
        f.addReads(N, 20, 0);
    };
    {
        RegionFixture f;
        build(f);
        const std::vector<VCFRecord> out = callRegion(f, 0, true, false, nullptr, nullptr, 1013, 1025);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].pos, 1020);
    }
    {
        RegionFixture f;
        build(f);
        const std::vector<VCFRecord> out = callRegion(f, 0, true, false, [](Locus p) { return p >= 1020; });
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].pos, 1020);
        EXPECT_EQ(out[1].pos, 1025);
        EXPECT_EQ(info(out[0], "MAX_ED"), "5");
    }
}

TEST(VantorCallRegion, GivenModeCallsEveryGivenAllele) {
    RegionFixture f;
    const int h = f.addHap("x");
    f.event(-1, 1020, 1, "T");  // given, carried by no haplotype and no read
    f.event(h, 1020, 1, "G");   // assembled, not given: left out
    f.event(-1, 1040, 1, "G");  // given, where no read reaches
    f.addReads(T, 10, h);
    f.addReads(N, 10, 0);
    const std::vector<VCFRecord> out = callRegion(f, 0, true, true);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].pos, 1020);
    EXPECT_EQ(std::string(out[0].ALT[0].bases, 1), "T");
    EXPECT_EQ(std::string(out[0].REF.bases, 1), "C");
    EXPECT_EQ(out[1].pos, 1040);
    EXPECT_EQ(format(out[1], "TUMOR", "AFDP"), "0");
    EXPECT_EQ(info(out[1], "TLOD"), "0.00");
    // Outside given mode the given entries do not exist and the assembled G is called.
    RegionFixture g;
    const int k = g.addHap("x");
    g.event(k, 1020, 1, "G");
    g.addReads(T, 10, k);
    g.addReads(N, 10, 0);
    EXPECT_EQ(callRegion(g, 0, true, false).size(), 1u);
}

// Records what the annotators are shown: the ALT texts (empty when hidden), the reads whose REF
// likelihood is visible, and the REF. Sets a normal ALT base-quality sum for the first pass.
class SeenAnnotator : public Annotator {
public:
    SeenAnnotator() : Annotator(nullptr, false) {}
    void annotate(VCFRecord&, const AnnotationContext& base) const override {
        const auto& ctx = static_cast<const AnnotationContextRUzozo&>(base);
        std::string alts;
        for (const Allele& a : *ctx.alts) alts += "[" + std::string(a.bases ? a.bases : "", (size_t)a.len) + "]";
        const size_t nCol = ctx.alts->size() + 1;
        int visible = 0;
        for (size_t r = 0; r < ctx.reads->size(); ++r) visible += !std::isnan(ctx.readLikelihoods[r * nCol]);
        seen.push_back(alts + " " + std::string(ctx.ref->bases, (size_t)ctx.ref->len) + " k" +
                       std::to_string(ctx.eventIndex) + " visible " + std::to_string(visible));
        ctx.normalAltQualSum = qualSum;
    }
    mutable std::vector<std::string> seen;
    int qualSum = 0;
};

struct FakePhaser : VantorRegionPhaser {
    std::vector<std::string>* log;
    explicit FakePhaser(std::vector<std::string>* l) : log(l) {}
    void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& haps, bool germline) override {
        std::string s = "add";
        for (const Allele& a : alts) s += " [" + std::string(a.bases ? a.bases : "", (size_t)a.len) + "]";
        s += " lists " + std::to_string(haps.size()) + (germline ? " germline" : "");
        log->push_back(s);
    }
    void flush(const char* sample) override { log->push_back(std::string("flush ") + sample); }
    int phaseSpan() const override { return 7; }
};

TEST(VantorCallRegion, AnnotatorsAndPhaserSeeOneAltAndItsReadsAtATime) {
    // Two passing ALTs at 1020; one more normal read is badly modelled (bit 1 without bit 2) and is
    // hidden from the annotators. Each record's annotators and phaser call see its own ALT only.
    RegionFixture f;
    const int g = f.addHap("g"), t = f.addHap("t");
    f.event(g, 1020, 1, "G");
    f.event(t, 1020, 1, "T");
    f.addReads(T, 10, g);
    f.addReads(T, 10, t);
    f.addReads(N, 10, 0);
    f.addReads(N, 1, 0);
    f.status.back() = CLIP_PASS_BASE_FILTER;
    auto ann = std::make_unique<SeenAnnotator>();
    SeenAnnotator* seen = ann.get();
    seen->qualSum = 25;  // above max_normal_alt_qsum, with no normal ALT read: no reason by itself
    std::vector<std::unique_ptr<Annotator>> annotators;
    annotators.push_back(std::move(ann));
    std::vector<std::string> phaserLog;
    Extras extras;
    extras.annotators = &annotators;
    extras.makePhaser = [&](const TnRegionCall&, std::vector<VCFRecord>*) {
        return std::make_unique<FakePhaser>(&phaserLog);
    };
    const std::vector<VCFRecord> out = callRegion(f, 0, true, false, nullptr, nullptr, 1000, 1060, extras);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(seen->seen, (std::vector<std::string>{"[G][] C k0 visible 30", "[][T] C k1 visible 30"}));
    EXPECT_EQ(phaserLog, (std::vector<std::string>{"add [G] [] lists 3", "add [] [T] lists 3", "flush TUMOR",
                                                   "flush NORMAL"}));
    EXPECT_EQ(f.phaseSpan, 7);
    for (const VCFRecord& r : out) EXPECT_EQ(r.FILTER.count("alt_allele_in_normal"), 0u);
}

// ---- region finishing ------------------------------------------------------------------------

struct FinishCase {
    std::vector<VCFRecord> recs;
    std::vector<CallInfo> infos;
    std::deque<std::string> texts;
    // A record at pos with the given REF and ALT texts and a strong, clean call.
    CallInfo& add(int pos, const std::string& ref = "C", const std::string& alt = "G") {
        const std::string& r = texts.emplace_back(ref);
        const std::string& a = texts.emplace_back(alt);
        VCFRecord rec;
        rec.CHROM = "chr1";
        rec.pos = pos;
        rec.REF = Allele{r.data(), (int)r.size(), 0};
        rec.ALT.push_back(Allele{a.data(), (int)a.size(), 0});
        recs.push_back(rec);
        CallInfo c;
        c.tlod = c.tlodLowmq = 30;
        c.tumorAf = c.tumorAfLowmq = 0.4;
        c.nlodf = c.nlodfLowmq = 10;
        c.tumorDepth = c.tumorDepthLowmq = 40;
        c.normalDepth = c.normalDepthLowmq = 40;
        c.tumorAltHc = c.tumorAltHcLowmq = 16;
        c.filters.insert("t_lod_fstar");  // a first-pass reason, emptied when kept at levels 2 to 4
        infos.push_back(c);
        return infos.back();
    }
};

VantorFinishSettings settings(int level, bool normal, bool given = false) {
    static const DN::SynThresholds kThresholds;
    VantorFinishSettings s;
    s.level = level;
    s.haveNormal = normal;
    s.givenMode = given;
    s.thresholds = &kThresholds;
    return s;
}

TEST(VantorFinish, SelectionPerLevel) {
    struct Case {
        const char* what;
        int level;
        bool normal, given;
        double tlod, tlodLowmq, af, afLowmq;
        int normalAltHc;
        bool kept;
    } cases[] = {
        {"weak by LOD, tumour only", 2, false, false, 3.9, 3.9, 0.4, 0.4, 0, false},
        {"weak by LOD, tumour only, level 4", 4, false, false, 3.9, 3.9, 0.4, 0.4, 0, false},
        {"one LOD at 4 is not weak", 3, false, false, 4.0, 3.9, 0.4, 0.4, 0, true},
        {"weak by AF", 2, false, false, 30, 30, 0.039, 0.039, 0, false},
        {"one AF at 0.04", 2, false, false, 30, 30, 0.04, 0.01, 0, true},
        {"weak, given", 3, false, true, 1, 1, 0.01, 0.01, 0, true},
        {"normal ALTHC 3, level 3", 3, true, false, 30, 30, 0.4, 0.4, 3, false},
        {"normal ALTHC 3, level 2", 2, true, false, 30, 30, 0.4, 0.4, 3, false},
        {"normal ALTHC 2", 3, true, false, 30, 30, 0.4, 0.4, 2, true},
        {"normal ALTHC 3, given, level 3", 3, true, true, 30, 30, 0.4, 0.4, 3, true},
        {"weak with normal, given, level 2", 2, true, true, 1, 1, 0.01, 0.01, 9, true},
        {"levels 0 and 1 keep everything", 0, true, false, 1, 1, 0.01, 0.01, 9, true},
        {"level 1", 1, true, false, 1, 1, 0.01, 0.01, 9, true},
    };
    for (const Case& c : cases) {
        FinishCase f;
        CallInfo& i = f.add(1000);
        i.tlod = c.tlod;
        i.tlodLowmq = c.tlodLowmq;
        i.tumorAf = c.af;
        i.tumorAfLowmq = c.afLowmq;
        i.normalAltHc = c.normalAltHc;
        vantorSelectRecords(settings(c.level, c.normal, c.given), f.recs, f.infos);
        ASSERT_EQ(f.recs.size(), f.infos.size());
        EXPECT_EQ(f.recs.size(), c.kept ? 1u : 0u) << c.what;
        if (!c.kept) continue;
        const bool pvTest = c.normal && c.level >= 3;
        const bool pvPlain = c.normal && c.level <= 1;
        EXPECT_EQ(info(f.recs[0], "PV") != "<absent>", pvTest || pvPlain) << c.what;
        EXPECT_EQ(info(f.recs[0], "PVLOWMQ") != "<absent>", pvTest) << c.what;
        // Kept at levels 2 to 4: the first-pass reasons are gone.
        EXPECT_EQ(f.infos[0].filters.empty(), c.level >= 2) << c.what;
    }
}

TEST(VantorFinish, PValueTestAndFormats) {
    {
        // A normal with ALT reads at a fraction like the tumour's: PV > 0.2, dropped at level 3,
        // kept in given mode with all four p-values ("%.2f").
        for (bool given : {false, true}) {
            FinishCase f;
            CallInfo& i = f.add(1000);
            i.normalAf = i.normalAfLowmq = 0.04;  // below 0.05: no normal evidence by itself
            i.tumorAf = i.tumorAfLowmq = 0.06;
            i.normalAltHc = i.normalAltHcLowmq = 2;
            i.tumorAltHc = i.tumorAltHcLowmq = 2;
            vantorSelectRecords(settings(3, true, given), f.recs, f.infos);
            ASSERT_EQ(f.recs.size(), given ? 1u : 0u);
            if (given) {
                for (const char* k : {"PV", "PV2", "PVLOWMQ", "PVLOWMQ2"}) {
                    EXPECT_NE(info(f.recs[0], k), "<absent>") << k;
                    EXPECT_EQ(info(f.recs[0], k).size(), 4u) << k;  // "1.00" or "0.xx"
                }
                EXPECT_GT(f.infos[0].pv, 0.2);
            }
        }
    }
    {
        // Level 1 with a normal: PV and PV2 with four decimals; without a normal none.
        FinishCase f, g;
        f.add(1000);
        g.add(1000);
        vantorSelectRecords(settings(1, true), f.recs, f.infos);
        vantorSelectRecords(settings(1, false), g.recs, g.infos);
        ASSERT_EQ(f.recs.size(), 1u);
        EXPECT_EQ(info(f.recs[0], "PV").find('.'), 1u);
        EXPECT_EQ(info(f.recs[0], "PV").size(), 6u);
        EXPECT_EQ(info(g.recs[0], "PV"), "<absent>");
        EXPECT_EQ(g.infos[0].filters.count("t_lod_fstar"), 1u);  // reasons stay below level 2
    }
    // The PV table rounds half away from zero: 5 x 0.5 = 2.5 reads count as 3.
    EXPECT_DOUBLE_EQ(vantorPv(5, 5, 0.5, 0.0), vantorPv2(5, 5, 3, 0));
    EXPECT_DOUBLE_EQ(vantorPv(5, 5, 0.5, 0.5), vantorPv2(5, 5, 3, 3));
    EXPECT_DOUBLE_EQ(vantorPv(7, 9, 0.3, 0.1), vantorPv2(7, 9, 2, 1));
}

TEST(VantorFinish, PValuesMatchScipy) {
    ASSERT_TRUE(testsupport::pythonModulePresent("scipy"));
    // With the tumour and normal depths as the first row, the test is one-sided towards the
    // greater tail when the tumour side carries more ALT reads: scipy's "greater"/"less" p-value
    // of whichever side the walk keeps.
    struct Case {
        int td, nd, ta, na;
    } cases[] = {{40, 40, 16, 0}, {40, 40, 16, 2}, {30, 25, 3, 3}, {12, 60, 6, 1}, {100, 100, 4, 5}};
    std::string script = "from scipy.stats import fisher_exact\n";
    for (const Case& c : cases) {
        script += "t=[[" + std::to_string(c.td) + "," + std::to_string(c.nd) + "],[" + std::to_string(c.ta) + "," +
                  std::to_string(c.na) + "]]\n";
        script += "print('%.12g %.12g' % (fisher_exact(t, alternative='less')[1], fisher_exact(t, "
                  "alternative='greater')[1]))\n";
    }
    const std::string path = testsupport::writeTemp("vantor_pv.py", script);
    int status = -1;
    const std::string out = testsupport::run(testsupport::python3() + " " + path + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    const std::vector<std::string> lines = testsupport::splitLines(out);
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        double less = 0, greater = 0;
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "%lf %lf", &less, &greater), 2);
        const double pv = vantorPv2(cases[i].td, cases[i].nd, cases[i].ta, cases[i].na);
        // One of the two tails, the one the table's own probability sits in.
        EXPECT_TRUE(std::fabs(pv - less) < 1e-9 * std::max(1.0, less) ||
                    std::fabs(pv - greater) < 1e-9 * std::max(1.0, greater))
            << i << " pv " << pv << " less " << less << " greater " << greater;
    }
}

TEST(VantorFinish, EventDistances) {
    {
        FinishCase f;
        f.add(1000);
        vantorEventDistances(f.recs, f.infos);
        EXPECT_EQ(info(f.recs[0], "ECNT"), "1");
        EXPECT_EQ(info(f.recs[0], "MIN_ED"), ".");
        EXPECT_EQ(info(f.recs[0], "MAX_ED"), ".");
        EXPECT_EQ(f.infos[0].minEd, 0);
        EXPECT_EQ(f.infos[0].maxEd, 0);
    }
    {
        FinishCase f;
        for (int p : {1000, 1000, 1007, 1010}) f.add(p);
        vantorEventDistances(f.recs, f.infos);
        const char* minEd[] = {"0", "0", "3", "3"};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(info(f.recs[i], "ECNT"), "4");
            EXPECT_EQ(info(f.recs[i], "MIN_ED"), minEd[i]) << i;
            EXPECT_EQ(info(f.recs[i], "MAX_ED"), "10") << i;
            EXPECT_EQ(f.infos[i].ecnt, 4);
        }
    }
}

TEST(VantorFinish, ThresholdTableOfARecord) {
    struct Case {
        const char* contig;
        std::string ref, alt;
        DN::SynClass cls;
    } cases[] = {
        {"chrX", "C", "G", DN::SYN_SNV_CHRX},     {"X", "C", "G", DN::SYN_SNV_CHRX},
        {"x", "CA", "C", DN::SYN_INDEL_CHRX},     {"chrx", "C", "CA", DN::SYN_INDEL_CHRX},
        {"chrX_random", "C", "G", DN::SYN_SNV},   {"chrX2", "C", "CA", DN::SYN_INDEL},
        {"chr1", "CA", "GT", DN::SYN_SNV},        {"chr1", "CAT", "C", DN::SYN_INDEL},
    };
    for (const Case& c : cases) {
        FinishCase f;
        f.add(1000, c.ref, c.alt);
        EXPECT_EQ(vantorSynClass(f.recs[0], c.contig), c.cls) << c.contig << " " << c.ref << ">" << c.alt;
    }
}

TEST(VantorFinish, ThresholdRulesAtLevelFour) {
    DN::SynThresholds t;  // defaults; the snv table
    const DN::SynClass snv = DN::SYN_SNV;
    auto base = [] {
        CallInfo c;
        c.tlodLowmq = 30;
        c.tumorAfLowmq = 0.4;
        c.nlodfLowmq = 10;
        c.ecnt = 1;
        return c;
    };
    struct Case {
        const char* what;
        std::function<void(CallInfo&)> set;
        bool normal;
        const char* reason;
    } cases[] = {
        {"clean", [](CallInfo&) {}, true, nullptr},
        {"low TLODLOWMQ", [](CallInfo& c) { c.tlodLowmq = 16.7; }, true, "t_lod_fstar"},
        {"TLODLOWMQ at the minimum", [](CallInfo& c) { c.tlodLowmq = 16.8; }, true, nullptr},
        {"low AFLOWMQ", [](CallInfo& c) { c.tumorAfLowmq = 0.05; }, false, "t_lod_fstar"},
        {"low NLODFLOWMQ", [](CallInfo& c) { c.nlodfLowmq = 0.4; }, true, "germline_risk"},
        {"low NLODFLOWMQ, tumour only", [](CallInfo& c) { c.nlodfLowmq = 0.4; }, false, nullptr},
        {"germline site uses the dbSNP minimum",
         [](CallInfo& c) {
             c.germlineRisk = true;
             c.nlodfLowmq = 6.9;
         },
         true, "germline_risk"},
        {"PV above", [](CallInfo& c) { c.pv = 0.008; }, true, "germline_risk"},
        {"PV2 above", [](CallInfo& c) { c.pv2 = 0.008; }, true, "germline_risk"},
        {"ALT in normal by fraction",
         [](CallInfo& c) {
             c.normalAltQualSum = 1;
             c.normalAltHcLowmq = 1;
             c.normalDepthLowmq = 50;  // 1 > 50 x 0.01
         },
         true, "alt_allele_in_normal"},
        {"ALT in normal by neither",
         [](CallInfo& c) {
             c.normalAltQualSum = 1;
             c.normalAltHcLowmq = 1;
             c.normalDepthLowmq = 200;  // 1 > 200 x 0.01 is false, 1 > 1.5 too
         },
         true, nullptr},
        {"ALT in normal, base-quality sum at the minimum",
         [](CallInfo& c) {
             c.normalAltQualSum = 0;
             c.normalAltHcLowmq = 9;
         },
         true, nullptr},
        {"ALT in normal by count",
         [](CallInfo& c) {
             c.normalAltQualSum = 1;
             c.normalAltHcLowmq = 2;
             c.normalDepthLowmq = 500;
         },
         true, "alt_allele_in_normal"},
        {"clustered", [](CallInfo& c) { c.ecnt = 2, c.minEd = 12; }, true, "clustered_events"},
        {"same position is never clustered", [](CallInfo& c) { c.ecnt = 2, c.minEd = 0; }, true, nullptr},
        {"homologous", [](CallInfo& c) { c.ecnt = 3, c.minEd = 50; }, false, "homologous_mapping_event"},
        {"multi-event ALT in normal",
         [](CallInfo& c) {
             c.ecnt = 2, c.minEd = 50;
             c.normalAltHcLowmq = 1;
         },
         true, "multi_event_alt_allele_in_normal"},
        {"multi-event, tumour only",
         [](CallInfo& c) {
             c.ecnt = 2, c.minEd = 50;
             c.normalAltHcLowmq = 1;
         },
         false, nullptr},
    };
    for (const Case& c : cases) {
        CallInfo i = base();
        c.set(i);
        const char* got = vantorThresholdReason(t, snv, i, c.normal);
        EXPECT_STREQ(got, c.reason) << c.what;
    }
    // A normal depth of 0 counts as 1 in the fraction rule: with the fraction threshold at 1.2,
    // one ALT read at depth 0 is not above it.
    DN::SynThresholds u;
    u.set(snv, DN::SYN_ALT_IN_NORMAL_NAFHC_LOWMQ, 1.2);
    u.set(snv, DN::SYN_ALT_IN_NORMAL_NHC_LOWMQ, 5);
    CallInfo i = base();
    i.normalAltQualSum = 1;
    i.normalAltHcLowmq = 1;
    EXPECT_EQ(vantorThresholdReason(u, snv, i, true), nullptr);
    i.normalDepthLowmq = 1;
    i.normalAltHcLowmq = 2;
    EXPECT_STREQ(vantorThresholdReason(u, snv, i, true), "alt_allele_in_normal");
    // Each class reads its own table: the chrX snv table has a TLODLOWMQ minimum of 12.3.
    i = base();
    i.tlodLowmq = 13;
    EXPECT_STREQ(vantorThresholdReason(t, snv, i, true), "t_lod_fstar");
    EXPECT_EQ(vantorThresholdReason(t, DN::SYN_SNV_CHRX, i, true), nullptr);
}

TEST(VantorFinish, FinishRegionPerLevel) {
    // Three clean tumour-only records 5 apart on chrX: only level 4 adds a reason, from the chrX
    // snv table (MIN_ED 5 below its cluster minimum 7.5; clustering is tested before the
    // homologous count, which would fire too).
    for (int level = 0; level <= 4; ++level) {
        FinishCase f;
        for (int p : {1000, 1005, 1010}) f.add(p);
        for (CallInfo& i : f.infos) i.filters.clear();
        vantorFinishRegion(settings(level, false), "chrX", f.recs, f.infos);
        ASSERT_EQ(f.recs.size(), 3u) << level;
        for (const VCFRecord& r : f.recs) {
            EXPECT_EQ(filters(r), level == 4 ? "clustered_events" : "PASS") << level;
            EXPECT_EQ(info(r, "ECNT"), "3") << level;
        }
    }
    // A single record: no clustered_events at level 4 (MIN_ED 0), PASS.
    FinishCase one;
    one.add(1000);
    one.infos[0].filters.clear();
    vantorFinishRegion(settings(4, false), "chr1", one.recs, one.infos);
    ASSERT_EQ(one.recs.size(), 1u);
    EXPECT_EQ(filters(one.recs[0]), "PASS");
    // Levels 0 and 1 keep the first-pass reasons as FILTER.
    FinishCase kept;
    kept.add(1000);
    vantorFinishRegion(settings(0, true), "chr1", kept.recs, kept.infos);
    EXPECT_EQ(filters(kept.recs[0]), "t_lod_fstar");
}

}  // namespace vantorcalltest
