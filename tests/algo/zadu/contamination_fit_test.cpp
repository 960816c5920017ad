// The contamination fit and Purityprobe's input parsers: the cases of their definition.
#include "algo/zadu/contamination_fit.h"
#include "algo/zadu/purityprobe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "support/test_files.h"

namespace {

struct PopCase {
    const char* info;
    bool found;
    char minor, major;
    double maf;
};

TEST(Purityprobe, PopulationEntries) {
    const std::vector<PopCase> cases = {
        {"CEU={A=0.5,G=0.5}", true, 'A', 'G', 0.5},
        {"CEU={A=0.6,G=0.4}", true, 'G', 'A', 1 - 0.6},
        {"AF=0.1;CEU={C=0.12,T=0.88}", true, 'C', 'T', 0.12},
        // Two characters between the name and "{": no entry.
        {"CEU:={A=0.1,G=0.9}", false, 0, 0, 0},
        // A longer key that ends in the name is another population.
        {"XCEU={A=0.9,G=0.1};CEU={A=0.02,G=0.98}", true, 'A', 'G', 0.02},
        {"XCEU={A=0.9,G=0.1}", false, 0, 0, 0},
        {"CEUX={A=0.9,G=0.1}", false, 0, 0, 0},
        {"AF=0.5", false, 0, 0, 0},
        // More than two alleles: the first two count.
        {"CEU={A=0.1,G=0.8,T=0.1}", true, 'A', 'G', 0.1},
    };
    for (const PopCase& c : cases) {
        SCOPED_TRACE(c.info);
        PopulationAlleles p;
        ASSERT_EQ(parsePopulationFrequency(c.info, "CEU", p), c.found);
        if (!c.found) continue;
        EXPECT_EQ(p.minor, c.minor);
        EXPECT_EQ(p.major, c.major);
        EXPECT_DOUBLE_EQ(p.maf, c.maf);
    }
    PopulationAlleles p;
    // The name must be the whole key: "EU" is not CEU's.
    EXPECT_FALSE(parsePopulationFrequency("CEU={A=0.1,G=0.9}", "EU", p));
    // An entry that is there but damaged is an error naming it, not a site passed over (nor a
    // negative frequency read as full contamination).
    const struct {
        const char* info;
        const char* message;
    } damaged[] = {
        {"CEU={A=0.1G=0.9}", "malformed population field CEU={A=0.1G=0.9}: not two alleles separated by ','"},
        {"CEU={A0.1,G=0.9}", "malformed population field CEU={A0.1,G=0.9}: an allele is not one character"},
        {"DP=3;CEU={A=0.1,G=0.9;AF=1", "malformed population field CEU={A=0.1,G=0.9: no closing '}'"},
        {"CEU={A=-0.3,G=1.3}", "malformed population field CEU={A=-0.3,G=1.3}: a frequency is not a number from 0 to 1"},
        {"CEU={A=1.5,G=0.5}", "a frequency is not a number from 0 to 1"},
        {"CEU={A=x,G=0.9}", "a frequency is not a number from 0 to 1"},
        {"CEU={A=nan,G=0.9}", "a frequency is not a number from 0 to 1"},
        {"CEU={A=0.1,G=.}", "a frequency is not a number from 0 to 1"},
        {"CEU={A=,G=0.9}", "a frequency is not a number from 0 to 1"},
    };
    for (const auto& d : damaged) {
        const std::string err = testsupport::errorOf([&] { parsePopulationFrequency(d.info, "CEU", p); });
        EXPECT_NE(err.find(d.message), std::string::npos) << d.info << ": " << err;
    }
}

TEST(Purityprobe, HomVarGenotype) {
    struct Case {
        const char* format;
        const char* samples;
        bool homVar;
    };
    const std::vector<Case> cases = {
        {"GT", "1/1", true},
        {"GT:AD", "1/1:0,5", true},
        {"AD:GT", "0,5:1/1", true},
        {"GT", "1|1", false},
        {"GT", "0/1", false},
        {"GT", "1/1/1", false},
        {"AD", "0,5", false},
        {"GT:AD", "", false},
        {"GT", "0/0\t1/1", false},  // only the first sample column counts
        {"GT", "1/1\t0/0", true},
    };
    for (const Case& c : cases) EXPECT_EQ(isHomVarGenotype(c.format, c.samples, 0), c.homVar) << c.format << " " << c.samples;
}

TEST(Purityprobe, SparseEventsRanges) {
    SparseEvents ev;
    ev.set(100, 200, {100, 150, 151, 199});
    EXPECT_EQ(ev.getEventCntBefore(100), 0u);
    EXPECT_EQ(ev.getEventCntBefore(101), 1u);
    EXPECT_EQ(ev.getEventCntBefore(151), 2u);
    EXPECT_EQ(ev.getEventCntBefore(152), 3u);
    EXPECT_EQ(ev.getEventCntBefore(200), 4u);
    // [a, b) holds a site when the counts differ.
    EXPECT_EQ(ev.getEventCntBefore(120), ev.getEventCntBefore(150));
    EXPECT_NE(ev.getEventCntBefore(120), ev.getEventCntBefore(151));
    EXPECT_THROW(ev.getEventCntBefore(99), std::out_of_range);
    EXPECT_THROW(ev.getEventCntBefore(201), std::out_of_range);
    // A position at the window's end is not kept.
    ev.set(0, 10, {3, 10});
    EXPECT_EQ(ev.events().size(), 1u);
    EXPECT_EQ(ev.getEventCntBefore(10), 1u);
    EXPECT_THROW(ev.set(0, 10, {11}), std::out_of_range);
    EXPECT_THROW(ev.set(0, 10, {5, 5}), std::runtime_error);
    EXPECT_THROW(ev.set(0, 10, {6, 5}), std::runtime_error);
}

TEST(ContaminationFit, GridSizes) {
    EXPECT_EQ(contaminationGridSize(0.1), 1001);
    EXPECT_EQ(contaminationGridSize(1), 101);
    EXPECT_EQ(contaminationGridSize(0.3), 335);
    EXPECT_EQ(contaminationGridSize(100), 2);
}

TEST(ContaminationFit, Trimming) {
    // 99 sites with the default 0.01: none may go, even at p = 1.
    EXPECT_EQ(trimmedSiteCount(std::vector<double>(99, 1.0), 0.01, 0.95), 0);
    // 300 sites, two at or above the threshold, then 0.9: two go (of at most three).
    std::vector<double> p(300, 0.1);
    p[0] = 1.0;
    p[1] = 0.95;
    p[2] = 0.9;
    EXPECT_EQ(trimmedSiteCount(p, 0.01, 0.95), 2);
    p[2] = 0.96;
    p[3] = 0.99;  // the fourth would qualify but three is the most
    EXPECT_EQ(trimmedSiteCount(p, 0.01, 0.95), 3);
    EXPECT_EQ(trimmedSiteCount(p, 0.0, 0.95), 0);
}

TEST(ContaminationFit, TrimProbability) {
    EXPECT_DOUBLE_EQ(trimProbability(0, 0), 0.5);
    EXPECT_NEAR(trimProbability(5, 5), 0.5, 1e-15);
    // Uniform prior, 1 major and 0 minor: posterior Beta(2, 1), P(f >= 0.5) = 1 - 0.25.
    EXPECT_NEAR(trimProbability(1, 0), 0.75, 1e-15);
    EXPECT_NEAR(trimProbability(0, 1), 0.25, 1e-15);
    EXPECT_GT(trimProbability(40, 2), 0.999999);
}

TEST(ContaminationFit, Intervals) {
    const int n = 11;
    // Mass at index 0: 100%, [100 - 100/n, 100].
    std::vector<double> s(n, -100.0);
    s[0] = 0;
    ContaminationEstimate e = estimateContamination(s);
    EXPECT_EQ(e.maxIndex, 0u);
    EXPECT_DOUBLE_EQ(e.contamination, 100.0);
    EXPECT_DOUBLE_EQ(e.low, 100.0 - 100.0 / n);
    EXPECT_DOUBLE_EQ(e.high, 100.0);
    // Mass at k > 0: low = contamination, high = one step more.
    s.assign(n, -100.0);
    s[4] = 0;
    e = estimateContamination(s);
    EXPECT_EQ(e.maxIndex, 4u);
    EXPECT_DOUBLE_EQ(e.contamination, (n - 4) * 100.0 / n);
    EXPECT_DOUBLE_EQ(e.low, e.contamination);
    EXPECT_DOUBLE_EQ(e.high, e.contamination + 100.0 / n);
    // Equal edges grow to the left (towards the higher contamination) first.
    const std::vector<double> post = {0, 0, 0.04, 0.46, 0.46, 0.04, 0, 0};
    GridInterval iv = confidenceInterval(post, 3);
    EXPECT_EQ(iv.low, 2u);
    EXPECT_EQ(iv.high, 4u);
    // The current edges decide, not the candidates: at the start both edges are the peak (equal,
    // so left), although the right candidate (0.3) beats the left one (0.1).
    const std::vector<double> post2 = {0.02, 0.05, 0.1, 0.5, 0.3, 0.03};
    iv = confidenceInterval(post2, 3);
    EXPECT_EQ(iv.low, 1u);
    EXPECT_EQ(iv.high, 5u);
    // The first of equal maxima is the estimate.
    s.assign(n, -100.0);
    s[3] = s[6] = 0;
    EXPECT_EQ(estimateContamination(s).maxIndex, 3u);
}

TEST(ContaminationFit, SiteModelPeaksAtTheTrueFraction) {
    // 1000 bases of quality 30 at a site with maf 0.02: 950 of the sample's (minor) allele and 50
    // of the major allele. The likelihood peaks near 50 / (1000 * 0.98).
    const int n = contaminationGridSize(0.1);
    double err[257];
    err[0] = 1;
    for (int q = 1; q <= 256; ++q) err[q] = std::pow(10.0, -q / 10.0);
    std::vector<CountedBase> bases(950, CountedBase{0, 30});  // A
    bases.insert(bases.end(), 50, CountedBase{2, 30});         // G
    bases.push_back({1, 30});                                   // C: neither allele, no effect
    PopulationAlleles pop{'G', 'A', 0.02};
    std::vector<double> ll(n, 0.0);
    double fit = 0;
    siteLogLikelihoods(bases, pop, n, err, ll, fit);
    const ContaminationEstimate e = estimateContamination(ll);
    EXPECT_NEAR(e.contamination, 5.0 / 0.98, 0.5);
    EXPECT_LE(e.low, e.contamination);
    EXPECT_GE(e.high, e.contamination);
    // The population fit adds ln(e) per minor and ln(maf + e) per major base, n times each.
    EXPECT_NEAR(fit, n * (950 * std::log(err[30]) + 50 * std::log(0.02 + err[30])), 1e-6 * std::fabs(fit));
}

}  // namespace

namespace {

// Sites of random depths, qualities and frequencies (a few repeating, as in a population file):
// the sums through a cache, a small cache that must forget, and none at all, bit for bit.
TEST(ContaminationFit, CachedTermsGiveTheSameSums) {
    double err[257];
    err[0] = 1;
    for (int q = 1; q <= 256; ++q) err[q] = std::pow(10.0, -q / 10.0);
    const double mafs[] = {0.02, 0.5, 0.137, 1e-4, 0.02};
    uint32_t seed = 12345;
    const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (const int n : {contaminationGridSize(0.1), contaminationGridSize(1)}) {
        SiteTermCache big, tiny(3 * static_cast<size_t>(n));
        for (int site = 0; site < 60; ++site) {
            SCOPED_TRACE(site);
            std::vector<CountedBase> bases(1 + next() % 80);
            for (CountedBase& b : bases) b = {static_cast<uint8_t>(next() % 5), static_cast<uint8_t>(next() % 45)};
            const PopulationAlleles pop{'A', 'G', mafs[next() % 5]};
            std::vector<double> plain(n, 0.0), viaBig(n, 0.0), viaTiny(n, 0.0);
            double fitPlain = 0, fitBig = 0, fitTiny = 0;
            siteLogLikelihoods(bases, pop, n, err, plain, fitPlain);
            siteLogLikelihoods(bases, pop, n, err, viaBig, fitBig, &big);
            siteLogLikelihoods(bases, pop, n, err, viaTiny, fitTiny, &tiny);
            ASSERT_EQ(0, std::memcmp(plain.data(), viaBig.data(), n * sizeof(double)));
            ASSERT_EQ(0, std::memcmp(plain.data(), viaTiny.data(), n * sizeof(double)));
            EXPECT_EQ(fitPlain, fitBig);
        }
        EXPECT_LE(tiny.size(), 3u);
        EXPECT_GT(big.size(), 100u);
    }
}

// The terms keep the order of the sums: qualities ascending, the minor allele before the major,
// bases of neither allele and N left out.
TEST(ContaminationFit, SiteTermsInSumOrder) {
    const std::vector<CountedBase> bases = {{2, 30}, {0, 30}, {0, 12}, {1, 40}, {4, 20}, {0, 30}, {2, 12}};
    const PopulationAlleles pop{'G', 'A', 0.1};  // major G, minor A
    const std::vector<SiteTerm> t = siteTerms(bases, pop);
    ASSERT_EQ(t.size(), 4u);
    const std::vector<std::tuple<uint64_t, int, int>> want = {
        {1, 12, SiteTermCache::MINOR}, {1, 12, SiteTermCache::MAJOR}, {2, 30, SiteTermCache::MINOR},
        {1, 30, SiteTermCache::MAJOR}};
    for (size_t i = 0; i < t.size(); ++i)
        EXPECT_EQ(std::make_tuple(t[i].count, int(t[i].quality), int(t[i].side)), want[i]) << i;
}

}  // namespace
