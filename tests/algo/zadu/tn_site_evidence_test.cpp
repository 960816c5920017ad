// Site alleles, the somatic likelihood model and the read evidence clean-up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "algo/realign/realign_test_util.h"
#include "algo/annotator/annotator.h"
#include "algo/zadu/somatic_likelihood_model.h"
#include "algo/zadu/tn_read_evidence.h"
#include "algo/zadu/tn_site_alleles.h"
#include "base/math_tables.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "support/test_files.h"

using realigntest::Fields;

namespace {

// Builds the clips that the site steps take as input. The reads hold nothing but A: alleles and
// likelihoods are given by hand in these tests, so a clip matters for its name, span and sample.
// The clips borrow their reads from owned.
struct Clips {
    ReadGroupInfo tumor, normal;
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<ReadClip> clips;
    Clips() {
        tumor.sampleIndex = 0;
        normal.sampleIndex = 1;
    }
    // A 10-base read at pos, clipped whole.
    void add(const std::string& name, Locus pos, bool isTumor, int len = 10) {
        add(name, pos, isTumor ? &tumor : &normal, len);
    }
    // rg null: a read without read group.
    void add(const std::string& name, Locus pos, const ReadGroupInfo* rg, int len = 10) {
        Fields f;
        f.name = name;
        f.pos = (int)pos;
        f.seq = std::string((size_t)len, 'A');
        f.cigar = std::to_string(len) + "M";
        realigntest::RecordPtr b = realigntest::record(f);
        owned.emplace_back(new BAMRead(b.get(), rg, false, 0));
        ReadClip c;
        c.read = owned.back().get();
        c.soff = 0;
        c.eoff = len;
        c.sloc = pos;
        // The end is exclusive, and a cigar of matches alone makes read and reference length
        // equal: 10 bases at 95 cover 95..104, so eloc is 105.
        c.eloc = pos + (Locus)len;
        clips.push_back(c);
    }
};

// Likelihood tables are flat, row after row: the cell of read r and allele a is at r * nAllele +
// a.
std::vector<double> rowsOf(std::initializer_list<std::vector<double>> rows) {
    std::vector<double> out;
    for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
    return out;
}

}  // namespace

// ---- site alleles ----

TEST(TnSiteAlleles, SnvAndDeletionAtOnePosition) {
    // Reference from 100: ACTGG. Haplotype 1: SNV A>G at 100; haplotype 2: deletion ACT>A.
    const std::string ref = "ACTGG";
    const std::string h1 = "GCTGG", h2 = "AGG";
    // An entry names the haplotype that carries the event, then its reference and alternative
    // allele. The reference lengths differ, 1 and 3, so the events have to be brought to one
    // common reference allele.
    std::vector<VarMapEntry> entries = {
        {1, Allele{ref.data(), 1, 0}, Allele{h1.data(), 1, 0}},
        {2, Allele{ref.data(), 3, 0}, Allele{h2.data(), 1, kIndelAltMark}},
    };
    std::vector<Allele> alleles = {{ref.data(), 5, 1}, {h1.data(), 5, 0}, {h2.data(), 3, 0}};
    Clips c;
    c.add("r0", 95, true);
    std::vector<int> status = {3};
    std::vector<double> hap = {-1.0, -2.0, -3.0};
    // A deque, unlike a vector, does not move its strings when it grows at the end, so an Allele
    // whose bases point into one of them stays valid.
    std::deque<std::string> store;
    TnSiteData site;
    EXPECT_TRUE(prepareSiteAlleles(100, c.clips, alleles, entries, 0, "\t%.2f", store, hap, status, 0, 1, site));
    EXPECT_EQ(site.maxRefLen, 3);
    EXPECT_EQ(std::string(site.refAllele->bases, 3), "ACT");
    ASSERT_EQ(site.siteAlleles.size(), 2u);
    // The SNV is stretched to the longest reference allele of the site, ACT: its G takes on the CT
    // behind it and becomes GCT. The 2 in isRef shows that this field is more than a yes or no.
    EXPECT_EQ(std::string(site.siteAlleles[0].bases, (size_t)site.siteAlleles[0].len), "GCT");
    EXPECT_EQ(site.siteAlleles[0].isRef, 2);
    EXPECT_EQ(std::string(site.siteAlleles[1].bases, (size_t)site.siteAlleles[1].len), "A");
    using N = std::vector<std::pair<std::string, int>>;
    // The reference comes first, then the alternatives in alphabetical order, so A stands before
    // GCT. The number beside a name is the allele's index, which still follows the order of the
    // events.
    EXPECT_EQ(site.alleleNames, (N{{"ACT", 0}, {"A", 2}, {"GCT", 1}}));
    EXPECT_EQ(site.alleleHaps, (std::vector<std::vector<int>>{{0}, {1}, {2}}));
    // Covering the site adds bit 4 to the status, so 3 becomes 7. Each allele has one haplotype
    // here, so the haplotype likelihoods pass through unchanged.
    EXPECT_EQ(status[0], 7);
    EXPECT_EQ(site.alleleLikelihoods, (std::vector<double>{-1.0, -2.0, -3.0}));
}

TEST(TnSiteAlleles, CoverageEdges) {
    // A read ending (nothing cut) with its last base at pos - 2 covers, at pos - 3 not; one starting
    // at pos + maxRefLen + 1 covers, at + 2 not. pos 100, maxRefLen 1.
    const std::string ref = "A", alt = "G";
    std::vector<Allele> alleles = {{ref.data(), 1, 1}};
    // With 10 bases, a start at 89 puts the last base on 98 = 100 - 2 and a start at 88 puts it on
    // 97. On the other side 100 + 1 + 1 = 102 is the last start that covers.
    struct Case {
        Locus start;
        bool covers;
    } cases[] = {{89, true}, {88, false}, {102, true}, {103, false}};
    for (const Case& k : cases) {
        std::vector<VarMapEntry> entries = {{0, Allele{ref.data(), 1, 0}, Allele{alt.data(), 1, 0}}};
        Clips c;
        c.add("r", k.start, true);
        // The read arrives with both later marks set, as if an earlier site had left them. They
        // must be gone afterwards, or an old decision would leak into this site.
        std::vector<int> status = {3 | READ_KEPT | READ_COUNTED};
        std::vector<double> hap = {-1.0};
        std::deque<std::string> store;
        TnSiteData site;
        EXPECT_EQ(prepareSiteAlleles(100, c.clips, alleles, entries, 0, "\t%.2f", store, hap, status, 0, 1, site), k.covers)
            << k.start;
        EXPECT_EQ(status[0], k.covers ? 7 : 3) << k.start;
        if (!k.covers) {
            // An uncovered read keeps its row, so rows and clips stay aligned, but the row starts
            // with NaN, and the likelihood model leaves such rows out.
            EXPECT_TRUE(std::isnan(site.alleleLikelihoods[0]));
        }
    }
}

// The debug listing marks a read 'N' only for the normal sample's index: a read without read group
// (taken as the normal's by the calling) is marked 'T'.
TEST(TnSiteAlleles, ListingMarksOnlyTheNormalSamplesReadsN) {
    const std::string ref = "A", alt = "G";
    std::vector<Allele> alleles = {{ref.data(), 1, 1}, {alt.data(), 1, 0}};
    std::vector<VarMapEntry> entries = {{1, Allele{ref.data(), 1, 0}, Allele{alt.data(), 1, 0}}};
    Clips c;
    // An address picks the overload of add that takes a read group, not the bool one, because
    // adding const to a pointer ranks above turning it into a bool.
    c.add("tum", 95, &c.tumor);
    c.add("nor", 95, &c.normal);
    c.add("norg", 95, (const ReadGroupInfo*)nullptr);
    std::vector<int> status = {3, 3, 3};
    std::vector<double> hap = {-1.0, -2.0, -1.0, -2.0, -1.0, -2.0};
    std::deque<std::string> store;
    TnSiteData site;
    testing::internal::CaptureStderr();
    // The flag 0x100 switches the listing on. Positions are printed from 1, so the start 95 shows
    // as 96.
    prepareSiteAlleles(100, c.clips, alleles, entries, 0x100, "\t%.2f", store, hap, status, 0, 1, site);
    const std::string listing = testing::internal::GetCapturedStderr();
    for (const char* line : {"R0 tum\t96\t10\t10M\tT\n", "R1 nor\t96\t10\t10M\tN\n", "R2 norg\t96\t10\t10M\tT\n"})
        EXPECT_NE(listing.find(line), std::string::npos) << line << " not in:\n" << listing;
}

TEST(TnSiteAlleles, SharedEventListsBothHaplotypes) {
    // The two alternatives are separate strings with equal text, so the events have to be merged
    // by their bases, not by address.
    const std::string ref = "A", alt1 = "G", alt2 = "G";
    std::vector<Allele> alleles = {{ref.data(), 1, 1}, {alt1.data(), 1, 0}, {alt2.data(), 1, 0}};
    std::vector<VarMapEntry> entries = {{1, Allele{ref.data(), 1, 0}, Allele{alt1.data(), 1, 0}},
                                        {2, Allele{ref.data(), 1, 0}, Allele{alt2.data(), 1, 0}}};
    Clips c;
    c.add("r", 95, true);
    std::vector<int> status = {3};
    std::vector<double> hap = {-5.0, -2.0, -1.0};
    std::deque<std::string> store;
    TnSiteData site;
    prepareSiteAlleles(100, c.clips, alleles, entries, 0, "\t%.2f", store, hap, status, 0, 1, site);
    ASSERT_EQ(site.siteAlleles.size(), 1u);
    EXPECT_EQ(site.alleleHaps, (std::vector<std::vector<int>>{{0}, {1, 2}}));
    // The merged allele takes the better of its two haplotypes, max(-2, -1) = -1.
    EXPECT_EQ(site.alleleLikelihoods, (std::vector<double>{-5.0, -1.0}));
}

// ---- somatic likelihood model ----

TEST(SomaticLikelihoodModel, Digamma) {
    // At 1 the digamma is minus Euler's constant, and at 0.5 it is lower by 2 ln 2. Zero is a
    // pole, where the function throws instead of returning a value.
    EXPECT_NEAR(SomaticLikelihoodModel::digamma(1.0), -0.5772156649015329, 1e-12);
    EXPECT_NEAR(SomaticLikelihoodModel::digamma(50.0), 3.9019896734278921, 1e-12);
    EXPECT_NEAR(SomaticLikelihoodModel::digamma(0.5), -1.9635100260214235, 1e-12);
    EXPECT_THROW(SomaticLikelihoodModel::digamma(0.0), std::logic_error);
}

TEST(SomaticLikelihoodModel, WorkedLods) {
    // Writes reads that clearly favour the reference, the first alternative, or both alternatives
    // alike. Rows of nAlt have two cells and rows of nAlt2 three, so nAlt may be non-zero only
    // with two alleles and nAlt2 only with three; otherwise the flat table would not line up.
    auto reads = [](int nRef, int nAlt, int nAlt2, int nAllele) {
        std::vector<double> L;
        for (int i = 0; i < nRef; ++i) {
            L.push_back(-0.01);
            for (int k = 1; k < nAllele; ++k) L.push_back(-3.0);
        }
        for (int i = 0; i < nAlt; ++i) {
            L.push_back(-3.0);
            L.push_back(-0.01);
        }
        for (int i = 0; i < nAlt2; ++i) {
            L.push_back(-3.0);
            L.push_back(-0.01);
            L.push_back(-0.01);
        }
        return L;
    };
    std::vector<double> lods;
    SomaticLikelihoodModel::alleleLods(20, 2, reads(20, 0, 0, 2), lods);
    ASSERT_EQ(lods.size(), 1u);
    // Twenty reference reads speak against the alternative by about log10(1 / 21) = -1.32.
    EXPECT_NEAR(lods[0], -1.32, 0.01);
    SomaticLikelihoodModel::alleleLods(20, 2, reads(10, 10, 0, 2), lods);
    // Ten reads gain 2.99 each, 29.9 in all, and the flat prior over fractions costs log10(10! *
    // 10! / 21!) = -6.59, which leaves 23.3.
    EXPECT_NEAR(lods[0], 23.3, 0.05);
    // The ten alternative reads fit both alternatives equally well. Taking one allele away leaves
    // the other to explain them, so neither earns a positive LOD.
    SomaticLikelihoodModel::alleleLods(20, 3, reads(10, 0, 10, 3), lods);
    ASSERT_EQ(lods.size(), 2u);
    EXPECT_NEAR(lods[0], -0.43, 0.01);
    EXPECT_NEAR(lods[1], -0.43, 0.01);
    // Without reads the LOD is exactly 0. With a lone allele there is no alternative to judge, and
    // the output must come back empty although it held a value before.
    SomaticLikelihoodModel::alleleLods(0, 2, {}, lods);
    EXPECT_EQ(lods, std::vector<double>{0.0});
    SomaticLikelihoodModel::alleleLods(3, 1, {-1, -1, -1}, lods);
    EXPECT_TRUE(lods.empty());
}

TEST(SomaticLikelihoodModel, UnusableRowsAreLeftOut) {
    // A NaN row or an all-minus-infinity row changes nothing and the fixed point still settles.
    const std::vector<double> base = rowsOf({{-0.01, -3.0}, {-3.0, -0.01}, {-0.01, -3.0}});
    const double e0 = SomaticLikelihoodModel::log10Evidence(3, 2, base, {1.0, 1.0});
    for (const std::vector<double>& bad : {std::vector<double>{NAN, 0.0}, std::vector<double>{-INFINITY, -INFINITY},
                                            std::vector<double>{-1.0, NAN}}) {
        std::vector<double> L = base;
        L.insert(L.end(), bad.begin(), bad.end());
        std::vector<double> post;
        const int it = SomaticLikelihoodModel::getAlleleFractionsPosterior(4, 2, L, {1.0, 1.0}, post);
        EXPECT_LT(it, SomaticLikelihoodModel::kMaxIterations);
        EXPECT_FALSE(std::isnan(post[0]));
        EXPECT_DOUBLE_EQ(SomaticLikelihoodModel::log10Evidence(4, 2, L, {1.0, 1.0}), e0);
    }
    // The prior needs one entry per allele; a shorter one is refused with an exception.
    EXPECT_THROW(SomaticLikelihoodModel::log10Evidence(3, 2, base, {1.0}), std::logic_error);
}

namespace {
// The model written plainly: every row normalised by normalizeLog10, nothing skipped or kept
// between passes. The model's shortcuts (no pow for the largest term, a lone allele's
// responsibility taken as 1, the usable rows found once) must give the same bits.
struct PlainSomaticModel {
    size_t nRead, nAllele;
    // A reference, so the table must outlive the struct. expectedLog10Fractions, usableRow and the
    // loop constants are taken from the real model, so agreement says nothing about those; what is
    // compared is the iteration and the sums.
    const std::vector<double>& L;

    std::vector<double> weights(const std::vector<double>& alpha) const {
        std::vector<double> w;
        SomaticLikelihoodModel::expectedLog10Fractions(alpha, w);
        return w;
    }
    // Shares read r out among the alleles: likelihood plus expected log fraction, normalised. The
    // results are plain weights, not logarithms, which is why posterior can add them up as counts.
    std::vector<double> z(size_t r, const std::vector<double>& w) const {
        std::vector<double> v(nAllele);
        for (size_t i = 0; i < nAllele; ++i) v[i] = L[r * nAllele + i] + w[i];
        normalizeLog10(v, false, false);
        return v;
    }
    bool usable(size_t r) const { return SomaticLikelihoodModel::usableRow(&L[r * nAllele], nAllele); }
    // Fixed-point loop: the fractions implied by alpha share out the reads, and the shared counts
    // plus the prior become the next alpha. Twenty clear reference reads give counts near 20 and
    // 0, so a prior of 1 and 1 settles near 21 and 1. The loop starts from ones, whatever the
    // prior.
    std::vector<double> posterior(const std::vector<double>& prior) const {
        std::vector<double> alpha(nAllele, 1.0);
        for (int n = 0; n < SomaticLikelihoodModel::kMaxIterations; ++n) {
            const std::vector<double> w = weights(alpha);
            std::vector<double> c(nAllele, 0.0);
            for (size_t r = 0; r < nRead; ++r)
                if (usable(r)) {
                    const std::vector<double> zr = z(r, w);
                    for (size_t i = 0; i < nAllele; ++i) c[i] += zr[i];
                }
            double d = 0;
            for (size_t i = 0; i < nAllele; ++i) {
                // The change has to be measured before alpha is overwritten. The convergence test
                // follows the update, so the alpha returned is the newest one.
                d += std::fabs(c[i] + prior[i] - alpha[i]);
                alpha[i] = c[i] + prior[i];
            }
            if (d < SomaticLikelihoodModel::kConvergence) break;
        }
        return alpha;
    }
    // Gives log10 of gamma(sum of a) / product of gamma(a_i), the reciprocal of the multivariate
    // beta function, which is why evidence subtracts the posterior's value from the prior's. The
    // last factor is log10(e) and turns natural logarithms into base 10. For 21 and 1 the result
    // is log10(21).
    static double log10Beta(const std::vector<double>& a) {
        double sum = 0, lg = 0;
        int sign;
        for (double x : a) {
            sum += x;
            lg += lgamma_r(x, &sign);
        }
        return (lgamma_r(sum, &sign) - lg) * 0.4342944819032518;
    }
    double evidence(const std::vector<double>& prior) const {
        const std::vector<double> alpha = posterior(prior);
        double result = log10Beta(prior) - log10Beta(alpha);
        // The fractions are taken anew from the final alpha; those of the last pass belong to the
        // alpha before it.
        const std::vector<double> w = weights(alpha);
        for (size_t r = 0; r < nRead; ++r) {
            if (!usable(r)) continue;
            const std::vector<double> zr = z(r, w);
            // A read's term is summed by itself before it joins the result. Another grouping of
            // the additions could round differently, and the comparison goes down to the bit.
            double term = 0;
            for (size_t i = 0; i < nAllele; ++i) {
                // A weight of 0 can meet a likelihood of minus infinity, and their product is NaN,
                // so such cells are passed over. In the next line z * log10(z) tends to 0 with z;
                // leaving it out under 1e-8 also keeps log10 away from 0.
                if (zr[i] > 0) term += zr[i] * L[r * nAllele + i];
                if (zr[i] >= 1e-8) term -= zr[i] * std::log10(zr[i]);
            }
            result += term;
        }
        return result;
    }
};
}  // namespace

TEST(SomaticLikelihoodModel, SameBitsAsThePlainModel) {
    std::mt19937 rng(1217);
    std::uniform_real_distribution<double> value(-6.0, 0.0);
    const double inf = INFINITY;
    // Hand-made rows: ties for the largest value, minus infinity beside finite values, +infinity,
    // unusable rows, and a lone allele (the leave-one-out evidence of a two-allele site).
    struct Case {
        size_t nAllele;
        std::vector<double> L;
    };
    std::vector<Case> cases = {
        {1, {-0.5, -3.0, 0.0, -0.0, -inf, NAN, -1e-300}},
        {1, {}},
        {1, {-inf, NAN}},
        {1, {inf, -2.0}},
        {2, {-1.0, -1.0, -0.0, 0.0, -2.0, -inf, -inf, -3.0, NAN, -1.0, -inf, -inf}},
        {2, {-0.01, -3.0, -3.0, -0.01, inf, -1.0, -0.5, -0.25}},
        {3, {-1.0, -1.0, -1.0, -0.5, -inf, -0.5, -400.0, -0.1, -2.0}},
    };
    // Sites as the callers see them: rows of similar values, a few far apart.
    for (size_t nAllele : {1, 2, 3, 4})
        for (size_t nRead : {1, 5, 60}) {
            Case c{nAllele, {}};
            // One value in seven is stretched by 80 and can reach -480, where the power of ten is
            // too small for a double and becomes 0.
            for (size_t k = 0; k < nRead * nAllele; ++k) c.L.push_back(k % 7 == 3 ? value(rng) * 80 : value(rng));
            cases.push_back(c);
        }
    for (const Case& c : cases) {
        const size_t nRead = c.L.size() / c.nAllele;
        const PlainSomaticModel plain{nRead, c.nAllele, c.L};
        const std::vector<double> prior(c.nAllele, 1.0);
        // +infinity makes the fractions NaN, which the digamma refuses, in both.
        double e = 0;
        // The plain model goes first: where it throws, the real one has to throw as well, and
        // there are no numbers to compare.
        try {
            e = plain.evidence(prior);
        } catch (const std::logic_error&) {
            EXPECT_THROW(SomaticLikelihoodModel::log10Evidence(nRead, c.nAllele, c.L, prior), std::logic_error);
            continue;
        }
        std::vector<double> alpha;
        SomaticLikelihoodModel::getAlleleFractionsPosterior(nRead, c.nAllele, c.L, prior, alpha);
        const std::vector<double> want = plain.posterior(prior);
        ASSERT_EQ(alpha.size(), want.size());
        // Bits are compared because == would take 0.0 for -0.0 and would reject two identical
        // NaNs.
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(std::memcmp(&alpha[i], &want[i], sizeof(double)), 0);
        const double got = SomaticLikelihoodModel::log10Evidence(nRead, c.nAllele, c.L, prior);
        EXPECT_EQ(std::memcmp(&got, &e, sizeof e), 0) << c.nAllele << " alleles, " << nRead << " reads: " << got
                                                      << " vs " << e;
    }
}

// ---- downsampling ----

namespace {
// Clips, status and likelihood rows run in parallel: index i is the same read in all three, with
// two cells per read in L.
struct Downsample {
    Clips c;
    std::vector<int> status;
    std::vector<double> L;
    // n reads favouring ref (0) or alt (1) clearly.
    void reads(int nRef, int nAlt, bool tumor) {
        for (int i = 0; i < nRef + nAlt; ++i) {
            // The running clip count in the name keeps names distinct over several calls.
            // Reference reads are added before alternative ones, so a test can tell the kinds
            // apart by index.
            c.add((tumor ? "t" : "n") + std::to_string(c.clips.size()), 100, tumor);
            // The three low bits make the read eligible, but READ_KEPT is not among them:
            // selectReadsForCalling has to grant it.
            status.push_back(7);
            const bool alt = i >= nRef;
            L.push_back(alt ? -3.0 : -0.1);
            L.push_back(alt ? -0.1 : -3.0);
        }
    }
};
}  // namespace

TEST(TnReadEvidence, DownsampleScoreAndBestTwo) {
    // The three scores equal the smaller of two distances: the reads outside the largest allele,
    // or the difference of the two largest counts plus the rest. For 5, 5 that is min(5, 0) = 0,
    // for 8, 2 min(2, 6) = 2 and for 3, 1, 6 min(4, 3 + 1) = 4.
    EXPECT_EQ(downsampleScore({5, 5}, 10), 0);
    EXPECT_EQ(downsampleScore({8, 2}, 10), 2);
    EXPECT_EQ(downsampleScore({3, 1, 6}, 10), 4);
    int b, s;
    const double row[3] = {-1.0, -1.00005, -0.5};
    bestTwoAlleles(row, 3, 1e-4, b, s);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(s, 0);
    const double tie[2] = {-1.0, -1.00005};
    bestTwoAlleles(tie, 2, 1e-4, b, s);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(s, 1);
}

TEST(TnReadEvidence, DownsamplingWorkedExamples) {
    struct Case {
        int nRef, nAlt, mode;
        int withheldRef, withheldAlt;
    } cases[] = {{5, 5, 1, 0, 0}, {5, 5, 0, 0, 0}, {8, 2, 1, 0, 2}, {8, 2, 0, 0, 2}};
    for (const Case& k : cases) {
        TnRegionSettings s = duoweft2RegionSettings();
        // A fraction of 0.2 of ten tumour reads lets two go. With 8 and 2 these are both
        // alternative reads; with 5 and 5 the score is 0 already and no read is withheld. The two
        // modes agree on these inputs.
        s.tumorContaminationFrac = 0.2;
        s.contaminationDownsampleMode = k.mode;
        Downsample d;
        d.reads(k.nRef, k.nAlt, true);
        // These reads follow the tumour's in the arrays. The normal has a contamination fraction
        // of its own, untouched here, so the tumour's setting must not cost it any read.
        d.reads(3, 0, false);
        TnReadEvidence ev(s, 0, 1);
        ev.selectReadsForCalling(d.c.clips, d.L, 2, {{"A", 0}, {"G", 1}}, 0, d.status);
        int wr = 0, wa = 0;
        for (int i = 0; i < k.nRef + k.nAlt; ++i)
            if (!(d.status[(size_t)i] & READ_KEPT)) (i < k.nRef ? wr : wa)++;
        EXPECT_EQ(wr, k.withheldRef) << k.nRef << "/" << k.nAlt << " mode " << k.mode;
        EXPECT_EQ(wa, k.withheldAlt) << k.nRef << "/" << k.nAlt << " mode " << k.mode;
        for (size_t i = (size_t)(k.nRef + k.nAlt); i < d.status.size(); ++i) EXPECT_TRUE(d.status[i] & READ_KEPT);
    }
}

// The reads that the normal's contamination downsampling withholds are listed; a read without read
// group is downsampled with the normal's but marked 'T', as every listing marks it.
TEST(TnReadEvidence, WithheldListingMarksReadsWithoutReadGroupT) {
    TnRegionSettings s = duoweft2RegionSettings();
    // The tumour's fraction is left alone, so a withheld read shows that reads without read group
    // are handled with the normal's.
    s.normalContaminationFrac = 0.5;
    Downsample d;
    for (int i = 0; i < 8; ++i) {
        d.c.add("norg" + std::to_string(i), 100, (const ReadGroupInfo*)nullptr);
        d.status.push_back(7);
        d.L.push_back(i < 2 ? -0.1 : -3.0);
        d.L.push_back(i < 2 ? -3.0 : -0.1);
    }
    TnReadEvidence ev(s, 0, 1);
    testing::internal::CaptureStderr();
    ev.selectReadsForCalling(d.c.clips, d.L, 2, {{"A", 0}, {"G", 1}}, 0x100, d.status);
    const std::string listing = testing::internal::GetCapturedStderr();
    const size_t head = listing.find("read filtered by contamination downsample\n");
    ASSERT_NE(head, std::string::npos) << listing;
    // The listing is cut at the heading so that just the rows from there on are judged. A T row is
    // demanded first, because the absence of N rows would prove nothing if no row were printed.
    const std::string rows = listing.substr(head);
    ASSERT_NE(rows.find("\tT\n"), std::string::npos) << listing;
    EXPECT_EQ(rows.find("\tN\n"), std::string::npos) << listing;
}

TEST(TnReadEvidence, UninformativeReadsAreNeverWithheld) {
    TnRegionSettings s = duoweft2RegionSettings();
    s.tumorContaminationFrac = 0.5;
    Downsample d;
    d.reads(2, 6, true);
    // A read whose best two alleles differ by 0.2: not informative.
    d.c.add("flat", 100, true);
    d.status.push_back(7);
    // In doubles -1.0 minus -1.2 comes out slightly under 0.2, so the read sits right at the
    // informativeness edge.
    d.L.push_back(-1.0);
    d.L.push_back(-1.2);
    TnReadEvidence ev(s, 0, 1);
    ev.selectReadsForCalling(d.c.clips, d.L, 2, {{"A", 0}, {"G", 1}}, 0, d.status);
    EXPECT_TRUE(d.status.back() & READ_KEPT);
}

TEST(TnReadEvidence, PseudoRandomChoiceIsRepeatable) {
    TnRegionSettings s = duoweft2RegionSettings();
    s.tumorContaminationFrac = 0.3;
    std::vector<int> first;
    for (int run = 0; run < 2; ++run) {
        // Input and TnReadEvidence are both built anew, so a seed taken from the clock or state
        // carried over between objects could show up as another choice of reads.
        Downsample d;
        d.reads(40, 13, true);
        TnReadEvidence ev(s, 0, 1);
        ev.selectReadsForCalling(d.c.clips, d.L, 2, {{"A", 0}, {"G", 1}}, 0, d.status);
        if (run == 0) first = d.status;
        else EXPECT_EQ(d.status, first);
    }
}

// ---- overlapping mates ----

TEST(TnReadEvidence, OverlapTies) {
    struct Case {
        const char* what;
        // A row holds the reference cell, then the alternative. The site is 105: the early read
        // spans 98..107 and a late start of 100 gives 100..109, so both cover it. A late start of
        // 106 leaves the site outside that read, and there is no double count to remove.
        std::vector<double> early, late;  // likelihood rows
        Locus lateStart;
        bool tumor;
        // With this rule on, normal mates that disagree leave the one favouring the alternative,
        // whichever starts first. Tumour mates are not affected: both are still left out.
        bool normalKeepsAlt;
        bool earlyCounted, lateCounted;
    } cases[] = {
        {"same allele, earlier better", {-0.1, -3}, {-0.2, -3}, 100, true, false, true, false},
        {"same allele, tie keeps the later", {-0.1, -3}, {-0.1, -3}, 100, true, false, false, true},
        {"same allele, later better", {-0.3, -3}, {-0.1, -3}, 100, true, false, false, true},
        {"disagree: neither", {-0.1, -3}, {-3, -0.1}, 100, true, false, false, false},
        {"site outside one span: both", {-0.1, -3}, {-0.2, -3}, 106, true, false, true, true},
        {"normal disagree keeps the ALT mate", {-3, -0.1}, {-0.1, -3}, 100, false, true, true, false},
        {"normal disagree keeps the ALT (later)", {-0.1, -3}, {-3, -0.1}, 100, false, true, false, true},
        {"tumour disagree with the normal rule: neither", {-3, -0.1}, {-0.1, -3}, 100, true, true, false, false},
    };
    for (const Case& k : cases) {
        TnRegionSettings s = duoweft2RegionSettings();
        s.overlapNormalKeepsAlt = k.normalKeepsAlt;
        Clips c;
        c.add("pair", 98, k.tumor);
        c.add("pair", k.lateStart, k.tumor);
        std::vector<double> L = k.early;
        L.insert(L.end(), k.late.begin(), k.late.end());
        // READ_KEPT is the precondition and READ_COUNTED the outcome, which starts unset and has
        // to be granted by the call.
        std::vector<int> status = {7 | READ_KEPT, 7 | READ_KEPT};
        std::vector<int> mates = {1, 0};
        TnReadEvidence ev(s, 0, 1);
        ev.call_region_removeOverlap(105, c.clips, L, 2, 0, mates, status);
        EXPECT_EQ((status[0] & READ_COUNTED) != 0, k.earlyCounted) << k.what;
        EXPECT_EQ((status[1] & READ_COUNTED) != 0, k.lateCounted) << k.what;
        // The links come back as they went in, so the same vector can serve the next site.
        EXPECT_EQ(mates, (std::vector<int>{1, 0})) << k.what;
    }
}

TEST(TnReadEvidence, WithheldMateLeavesTheOtherCounted) {
    Clips c;
    c.add("pair", 98, true);
    c.add("pair", 100, true);
    std::vector<double> L = {-0.1, -3, -0.2, -3};
    // The first read lacks READ_KEPT. It has the better likelihood, -0.1 against -0.2, and would
    // win if both were kept, but a withheld read must not push its mate out of the count.
    std::vector<int> status = {7, 7 | READ_KEPT};
    std::vector<int> mates = {1, 0};
    TnReadEvidence ev(duoweft2RegionSettings(), 0, 1);
    ev.call_region_removeOverlap(105, c.clips, L, 2, 0, mates, status);
    EXPECT_FALSE(status[0] & READ_COUNTED);
    EXPECT_TRUE(status[1] & READ_COUNTED);
}

TEST(SomaticLikelihoodModel, MatchesAPlainEmWithScipy) {
    // Without scipy this test fails; it is not skipped.
    ASSERT_TRUE(testsupport::pythonModulePresent("scipy"));
    std::mt19937 rng(20261215);
    std::uniform_real_distribution<double> value(-12.0, 0.0);
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    std::string table;
    int cases = 0;
    char buf[64];
    for (size_t nRead : {0, 1, 2, 7, 40, 150})
        for (size_t nAllele : {2, 3, 4})
            for (int rep = 0; rep < 3; ++rep) {
                std::vector<double> L;
                for (size_t r = 0; r < nRead; ++r) {
                    // Each read favours one allele; some alleles of some reads are unsupported.
                    const size_t fav = (size_t)(coin(rng) * (double)nAllele) % nAllele;
                    for (size_t a = 0; a < nAllele; ++a) {
                        // The favoured allele stays within 0.5 of zero and is never made minus
                        // infinity, so no row is wholly unsupported. The others are drawn from -12
                        // to 0 and may now and then beat it.
                        double v = a == fav ? -coin(rng) * 0.5 : value(rng);
                        if (a != fav && coin(rng) < 0.1) v = -INFINITY;
                        L.push_back(v);
                    }
                }
                std::vector<double> lods;
                SomaticLikelihoodModel::alleleLods(nRead, nAllele, L, lods);
                const double e = SomaticLikelihoodModel::log10Evidence(nRead, nAllele, L, std::vector<double>(nAllele, 1.0));
                // A case is written as its sizes, a line L with the likelihoods and a line R with
                // the evidence followed by the LODs. The 17 significant digits carry a double
                // through text without loss.
                table += "case " + std::to_string(nRead) + " " + std::to_string(nAllele) + "\nL";
                for (double v : L) {
                    std::snprintf(buf, sizeof buf, " %.17g", v);
                    table += buf;
                }
                std::snprintf(buf, sizeof buf, "\nR %.17g", e);
                table += buf;
                for (double v : lods) {
                    std::snprintf(buf, sizeof buf, " %.17g", v);
                    table += buf;
                }
                table += "\n";
                ++cases;
            }
    const std::string path = testsupport::writeTemp("somatic_likelihood_table.txt", table);
    int status = -1;
    // Error output is merged into the captured text, so a Python traceback ends up in the failure
    // message.
    const std::string out = testsupport::run(testsupport::python3() + " " + MORVATEL_TEST_DATA +
                                                 "/../algo/zadu/somatic_likelihood_oracle.py " + path + " 2>&1",
                                             &status);
    EXPECT_EQ(status, 0) << out;
    // The count has to match too, so a script that stops early or finds fewer cases does not pass.
    EXPECT_EQ(out, "ok " + std::to_string(cases) + "\n");
}

TEST(TnReadEvidence, DownsamplingMatchesABruteForceInPython) {
    std::mt19937 rng(5915);
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    std::string table;
    int cases = 0;
    char buf[160];
    const double fractions[] = {0.0, 0.01, 0.07, 0.2, 0.5, 0.93, 1.0};
    for (int nRead : {1, 6, 40, 400, 3000})
        for (int nAllele : {2, 3, 4})
            for (int rep = 0; rep < 4; ++rep) {
                // The four repeats pair each settings preset with each mode: odd repeats take the
                // duoweft preset, and the first two take mode 1.
                const bool duoweft = rep % 2 == 1;
                TnRegionSettings s = duoweft ? duoweftRegionSettings() : duoweft2RegionSettings();
                // The remainder keeps the index inside the table even if rounding makes the draw
                // come out as 1.0.
                s.tumorContaminationFrac = fractions[(size_t)(coin(rng) * 7) % 7];
                s.normalContaminationFrac = fractions[(size_t)(coin(rng) * 7) % 7];
                s.contaminationDownsampleMode = rep < 2 ? 1 : 0;
                Clips c;
                std::vector<int> status;
                std::vector<double> L;
                // Lopsided allele mixtures, so that most cases withhold reads of one allele.
                std::vector<double> share((size_t)nAllele);
                // A product of two draws leans towards 0, which makes the shares uneven.
                for (double& w : share) w = coin(rng) * coin(rng);
                for (int r = 0; r < nRead; ++r) {
                    const bool tumor = coin(rng) < 0.7;
                    c.add("r" + std::to_string(r), 100 + (Locus)r, tumor);
                    // Mostly eligible; some reads miss a filter bit or carry later bits already.
                    const double u = coin(rng);
                    status.push_back(u < 0.8 ? 7 : u < 0.9 ? 3 : u < 0.95 ? 5 : 7 | 0x10);
                    // Weighted draw: pick is reduced by one share after another until it falls
                    // inside one. With shares 0.5, 0.3 and 0.2, a pick of 0.6 passes the first,
                    // leaves 0.1 and lands on allele 1. The bound on fav stops at the last allele
                    // if rounding leaves a remainder.
                    double pick = coin(rng) * std::accumulate(share.begin(), share.end(), 0.0);
                    size_t fav = 0;
                    while (fav + 1 < share.size() && pick >= share[fav]) pick -= share[fav++];
                    const double top = -coin(rng);
                    for (int a = 0; a < nAllele; ++a) {
                        // Gaps around the 0.2 informativeness edge and within the tie tolerances.
                        const double v = coin(rng);
                        // On average one gap in ten is 0.2, one in ten 0.19, one in twenty 5e-7
                        // and one in twenty 5e-5. The remaining 70 percent lie between 0.21 and
                        // 4.21.
                        const double gap = v < 0.1 ? 0.2 : v < 0.2 ? 0.19 : v < 0.25 ? 5e-7 : v < 0.3 ? 5e-5 : 0.21 + 4 * coin(rng);
                        L.push_back((size_t)a == fav ? top : top - gap);
                    }
                }
                // selectReadsForCalling rewrites status in place, so the input has to be saved for
                // the table.
                const std::vector<int> before = status;
                std::vector<std::pair<std::string, int>> names;
                for (int a = 0; a < nAllele; ++a) names.emplace_back(std::string(1, "ACGT"[a]), a);
                TnReadEvidence(s, 0, 1).selectReadsForCalling(c.clips, L, nAllele, names, 0, status);
                std::snprintf(buf, sizeof buf, "case %d %d %.17g %.17g %d %.17g\nS", nRead, nAllele,
                              s.tumorContaminationFrac, s.normalContaminationFrac, s.contaminationDownsampleMode,
                              s.downsampleTolerance);
                table += buf;
                for (const ReadClip& k : c.clips) table += k.read->readGroup->sampleIndex == 0 ? " 1" : " 0";
                table += "\nI";
                for (int v : before) table += " " + std::to_string(v);
                table += "\nL";
                for (double v : L) {
                    std::snprintf(buf, sizeof buf, " %.17g", v);
                    table += buf;
                }
                table += "\nO";
                for (int v : status) table += " " + std::to_string(v);
                table += "\n";
                ++cases;
            }
    const std::string path = testsupport::writeTemp("downsample_table.txt", table);
    int rc = -1;
    const std::string out = testsupport::run(
        testsupport::python3() + " " + MORVATEL_TEST_DATA + "/../algo/zadu/downsample_oracle.py " + path + " 2>&1", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "ok " + std::to_string(cases) + "\n");
}
