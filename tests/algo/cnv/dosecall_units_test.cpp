// Dosecall's parts without the driver: the Brent optimiser, the het test, the het pileup reader,
// the allele-fraction likelihoods and fit against scipy, and the SNP segmentation on planted
// fractions.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/cnv/allelic_fraction.h"
#include "algo/cnv/brent_optimizer.h"
#include "algo/cnv/dosecall.h"
#include "support/test_files.h"

namespace {

const std::string kHere = std::string(MORVATEL_TEST_DATA) + "/../algo/cnv";

std::vector<std::string> oracle(const std::string& kind, const std::string& input) {
    testsupport::TempDir w("dosecall_oracle");
    testsupport::writeFile(w / "in.txt", input);
    int st = 0;
    const std::string out = testsupport::run(testsupport::python3() + " " + kHere + "/dosecall_oracle.py " + kind + " " +
                                                 (w / "in.txt") + " 2>&1",
                                             &st);
    EXPECT_EQ(st, 0) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

::testing::AssertionResult scipyPresent() { return testsupport::pythonModulePresent("scipy"); }

// ---- Brent optimiser

TEST(BrentOptimizer, EdgeCasesOfTheMethod) {
    const BrentOptimizer shared(1000, 0.001, 0.001);
    const auto parabola = [](double x) { return -(x - 0.3) * (x - 0.3); };
    auto r = shared.optimize(parabola, false, 0, 1, 0.5);
    EXPECT_NEAR(r.first, 0.3, 1e-9);
    EXPECT_NEAR(r.second, 0, 1e-15);
    // Swapped bounds search the same interval.
    auto swapped = shared.optimize(parabola, false, 1, 0, 0.5);
    EXPECT_EQ(swapped, r);
    // One iteration: the golden-section step from 0.5 towards 0, and the better of the two points.
    const BrentOptimizer once(1, 0.001, 0.001);
    r = once.optimize(parabola, false, 0, 1, 0.5);
    EXPECT_NEAR(r.first, 0.5 - 0.3819659948348999 * 0.5, 1e-15);
    EXPECT_NEAR(r.first, 0.309017, 1e-6);
    // A degenerate interval at the start: the start comes back at once, evaluated once.
    int calls = 0;
    r = shared.optimize([&](double x) { ++calls; return x * 2; }, false, 0.7, 0.7, 0.7);
    EXPECT_EQ(r, std::make_pair(0.7, 1.4));
    EXPECT_EQ(calls, 1);
    // A start outside the bounds is evaluated first and returned when nothing inside is better.
    r = shared.optimize([](double x) { return -(x + 1) * (x + 1); }, false, 0, 1, -1);
    EXPECT_EQ(r, std::make_pair(-1.0, -0.0));
    // Minimising finds the other end of the same function.
    r = shared.optimize(parabola, true, 0, 1, 0.5);
    EXPECT_NEAR(r.first, 1, 0.01);
    EXPECT_THROW(shared.optimize(std::function<double(double)>(), false, 0, 1, 0.5), std::bad_function_call);
    // NaN values never replace a number held first.
    r = shared.optimize([](double x) { return x < 0.5 ? std::nan("") : -x; }, false, 0, 1, 0.75);
    EXPECT_FALSE(std::isnan(r.second));
}

TEST(BrentOptimizer, EqualityWithinOneUnit) {
    const double dmin = std::numeric_limits<double>::denorm_min();
    struct Case {
        double x, y;
        bool equal;
    } cases[] = {
        {0.0, -0.0, true},
        {1.0, 1.0, true},
        {1.0, std::nextafter(1.0, 2.0), true},
        {1.0, std::nextafter(std::nextafter(1.0, 2.0), 2.0), false},
        {-1.0, std::nextafter(-1.0, -2.0), true},
        {dmin, -0.0, true},
        {-dmin, 0.0, true},
        {dmin, -dmin, false},
        {2 * dmin, 0.0, false},
        {1.0, -1.0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(equalWithinOneUnit(c.x, c.y), c.equal) << c.x << " " << c.y;
        EXPECT_EQ(equalWithinOneUnit(c.y, c.x), c.equal) << c.y << " " << c.x;
    }
}

TEST(BrentOptimizer, MaximaAgreeWithScipyFminbound) {
    ASSERT_TRUE(scipyPresent());
    struct Case {
        std::string name;
        std::function<double(double)> f;
        double lo, hi, start;
    } cases[] = {
        {"quad03", [](double x) { return -(x - 0.3) * (x - 0.3); }, 0, 1, 0.5},
        {"cosine", [](double x) { return std::cos(x); }, -1, 2.5, 2},
        {"skewed", [](double x) { return std::log(x) - x / 3; }, 0.1, 10, 0.2},
        {"quartic", [](double x) { return -std::pow(x - 1.7, 4) - 0.1 * x; }, 0, 5, 4},
        {"logit", [](double x) { return 7 * std::log(x) + 3 * std::log(1 - x); }, 0.01, 0.99, 0.05},
    };
    std::string input;
    for (const Case& c : cases)
        input += c.name + " " + std::to_string(c.lo) + " " + std::to_string(c.hi) + " " + std::to_string(c.start) + "\n";
    const auto answers = oracle("brent", input);
    ASSERT_EQ(answers.size(), std::size(cases));
    const BrentOptimizer fine(1000, 1e-10, 1e-12);
    const BrentOptimizer shared(1000, 0.001, 0.001);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const double expected = std::stod(answers[i].substr(answers[i].find(' ') + 1));
        EXPECT_NEAR(fine.optimize(c.f, false, c.lo, c.hi, c.start).first, expected, 1e-6) << c.name;
        // The shared settings stop within their tolerance of the same point.
        EXPECT_NEAR(shared.optimize(c.f, false, c.lo, c.hi, c.start).first, expected, 3e-3 * (1 + std::fabs(expected)))
            << c.name;
    }
}

// ---- het test

TEST(DosecallHetTest, CasesAndMendedNCount) {
    using C = std::array<int, 5>;
    struct Case {
        C counts;
        char ref;
        bool binomial;
        std::pair<int, int> expected;
    } cases[] = {
        {{10, 10, 0, 0, 0}, 'A', true, {10, 10}},
        {{20, 2, 0, 0, 0}, 'A', true, {0, 0}},
        {{16, 0, 0, 0, 0}, 'A', true, {0, 0}},
        {{7, 7, 0, 0, 0}, 'A', true, {0, 0}},     // D + N = 14 < 15
        {{7, 7, 0, 0, 0}, 'A', false, {0, 0}},
        {{7, 7, 0, 0, 1}, 'A', true, {7, 7}},     // N counts towards the depth
        {{0, 9, 8, 0, 0}, 'A', true, {0, 17}},    // both alleles differ from the reference
        {{3, 9, 8, 0, 0}, 'A', false, {3, 17}},   // tumour: no binomial test
        {{9, 8, 0, 0, 2}, 'N', true, {2, 15}},    // reference N: the N count is the reference count
        {{9, 8, 0, 0, 2}, 'r', true, {2, 15}},
        // N above A + C + G + T: the major allele is one of the four, no exception.
        {{5, 5, 0, 0, 20}, 'A', true, {5, 5}},
        {{0, 0, 0, 0, 30}, 'A', true, {0, 0}},
        // ...but a reference N whose count exceeds the four alleles is no site.
        {{5, 5, 0, 0, 20}, 'N', true, {0, 0}},
        {{5, 5, 0, 0, 20}, 'N', false, {0, 0}},
        {{10, 0, 0, 6, 0}, 't', true, {6, 10}},
    };
    for (const Case& c : cases) {
        std::pair<int, int> got;
        ASSERT_NO_THROW(got = Dosecall::hetTest(c.counts, c.ref, c.binomial, 15, 0.05));
        EXPECT_EQ(got, c.expected) << c.counts[0] << "," << c.counts[1] << "," << c.counts[2] << "," << c.counts[3]
                                   << "," << c.counts[4] << " ref " << c.ref;
    }
}

TEST(DosecallHetTest, DecisionsEqualScipyBinomCdf) {
    ASSERT_TRUE(scipyPresent());
    std::mt19937 gen(7);
    std::string input;
    std::vector<std::pair<std::array<int, 5>, char>> cases;
    const char refs[] = "ACGTN";
    for (int i = 0; i < 3000; ++i) {
        std::array<int, 5> c{};
        const int depth = std::uniform_int_distribution<int>(0, 80)(gen);
        const int a = std::uniform_int_distribution<int>(0, 3)(gen), b = std::uniform_int_distribution<int>(0, 3)(gen);
        const double frac = std::uniform_real_distribution<double>(0, 0.6)(gen);
        c[a] += static_cast<int>(depth * (1 - frac));
        c[b] += depth - static_cast<int>(depth * (1 - frac));
        c[std::uniform_int_distribution<int>(0, 4)(gen)] += std::uniform_int_distribution<int>(0, 2)(gen);
        const char ref = refs[std::uniform_int_distribution<int>(0, 4)(gen)];
        cases.push_back({c, ref});
        input += std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) + " " +
                 std::to_string(c[3]) + " " + std::to_string(c[4]) + " " + ref + "\n";
    }
    const auto answers = oracle("binom", input);
    ASSERT_EQ(answers.size(), cases.size());
    int sites = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto got = Dosecall::hetTest(cases[i].first, cases[i].second, true, 15, 0.05);
        sites += got.first + got.second > 0;
        EXPECT_EQ(std::to_string(got.first) + " " + std::to_string(got.second), answers[i]) << "case " << i;
    }
    EXPECT_GT(sites, 300);
}

// ---- het pileup reader

TEST(ReadTumorPileup, ReadsTheFormat) {
    testsupport::TempDir w("pileup");
    // Header, comment lines, runs of tabs, extra fields, a C-prefixed position, a long contig name.
    const std::string longName(3000, 'c');
    testsupport::writeFile(w / "p.het", "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n#note\nchr2\t0x10\t5\t7\nchr2\t\t20\t3\t4\textra\n" +
                                            longName + "\t5\t1\t0\r\n");
    const auto sites = readTumorPileup((w / "p.het").c_str());
    ASSERT_EQ(sites.size(), 3u);
    EXPECT_EQ(sites[0], (HetCount{"chr2", 15, 5, 7}));
    EXPECT_EQ(sites[1], (HetCount{"chr2", 19, 3, 4}));
    EXPECT_EQ(sites[2], (HetCount{longName, 4, 1, 0}));
}

TEST(ReadTumorPileup, RefusesDamagedLinesNamingTheLine) {
    testsupport::TempDir w("pileup_bad");
    const std::map<std::string, int> reference{{"chr1", 0}, {"chr2", 1}};
    struct Case {
        std::string text, message;
    } cases[] = {
        {"chr1\t5\t3\n", "line 1: fewer than four"},
        {"chr1\t5\t3\t4\n\n", "line 2: fewer than four"},
        {"chr1\tx5\t3\t4\n", "line 1: position \"x5\" is not a number"},
        {"chr1\t5x\t3\t4\n", "is not a number"},
        {"chr1\t-5\t3\t4\n", "is not a number"},
        {"chr1\t0\t3\t4\n", "position 0 is outside"},
        {"chr1\t4294967297\t3\t4\n", "is outside 1 to 4294967296"},
        {"chr1\t99999999999999999999999\t3\t4\n", "is outside"},
        {"chr1\t5\t-3\t4\n", "reference count \"-3\""},
        {"chr1\t5\t3\tfour\n", "alternate count \"four\""},
        {"chr1\t5\t0\t0\n", "a site without reads"},
        {"chrX\t5\t1\t1\n", "contig chrX is not in the reference"},
        {"chr1\t5\t1\t1\nchr1\t5\t1\t1\n", "line 2: the sites of contig chr1 are not in ascending position order"},
        {"chr1\t9\t1\t1\nchr1\t5\t1\t1\n", "not in ascending position order"},
        {"chr1\t5\t1\t1\nchr2\t5\t1\t1\nchr1\t9\t1\t1\n", "line 3: the sites of contig chr1 are split"},
    };
    for (const Case& c : cases) {
        testsupport::writeFile(w / "p.het", c.text);
        try {
            readTumorPileup((w / "p.het").c_str(), &reference);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(w / "p.het"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(readTumorPileup((w / "missing.het").c_str()), std::invalid_argument);
}

// ---- allele-fraction model

TEST(AllelicFraction, GroupsContigsInByteOrderKeepingFileOrder) {
    AllelicFraction af;
    af.setSites({{"chr2", 5, 1, 1}, {"chr2", 9, 2, 1}, {"chr10", 3, 1, 2}, {"chr10", 1, 4, 4}});
    af.groupByContig();
    ASSERT_EQ(af.sites.size(), 4u);
    EXPECT_EQ(af.sites[0], (HetCount{"chr10", 3, 1, 2}));
    EXPECT_EQ(af.sites[1], (HetCount{"chr10", 1, 4, 4}));
    EXPECT_EQ(af.sites[2], (HetCount{"chr2", 5, 1, 1}));
    EXPECT_EQ(af.contigNames, (std::vector<std::string>{"chr2", "chr10"}));
    af.prepare();
    ASSERT_EQ(af.probes.size(), 4u);
    EXPECT_EQ(af.probes[0]->name, "chr10_3");
    EXPECT_EQ(af.probes[0]->end, 4u);
    // a = r: the start is 0.5 and the estimate stays at the top of the range.
    EXPECT_NEAR(af.estimateCache[3], 0.5, 3e-3);
}

TEST(AllelicFraction, LogIntegralOverBiasAgreesWithScipyQuad) {
    ASSERT_TRUE(scipyPresent());
    struct Case {
        int a, r;
        double alpha, beta, f;
    } cases[] = {
        {10, 10, 10, 10, 0.5}, {20, 20, 10, 10, 0.3}, {5, 25, 10, 10, 0.2},  {40, 12, 10, 10, 0.25},
        {30, 30, 25, 24, 0.45}, {15, 45, 4, 5, 0.1},  {60, 20, 100, 95, 0.33}, {25, 25, 10, 10, 0.05},
    };
    std::string input;
    for (const Case& c : cases) {
        char buf[200];
        std::snprintf(buf, sizeof buf, "%d %d %.17g %.17g %.17g\n", c.a, c.r, c.alpha, c.beta, c.f);
        input += buf;
    }
    const auto answers = oracle("quad", input);
    ASSERT_EQ(answers.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const double exact = std::stod(answers[i]);
        // A closed-form approximation of the integral: close (within 5% of the likelihood), not equal.
        EXPECT_NEAR(logIntegralOverBias(c.a, c.r, c.alpha, c.beta, c.f), exact, 0.05)
            << c.a << " " << c.r << " " << c.alpha << " " << c.beta << " " << c.f;
    }
}

// Sites of planted minor fractions with a reference bias drawn per site (Gamma, mean 1.1, variance
// 0.04; none when biased is false) and 3% outliers of any fraction; counts binomial around them.
std::vector<HetCount> plantedSites(const std::string& contig, const std::vector<std::pair<int, double>>& runs,
                                   unsigned seed, bool biased = false, int depth = 40) {
    std::mt19937 gen(seed);
    std::gamma_distribution<double> bias(1.1 * 1.1 / 0.04, 0.04 / 1.1);
    std::vector<HetCount> out;
    uint32_t pos = 1000;
    for (const auto& [n, f] : runs)
        for (int i = 0; i < n; ++i, pos += 500) {
            const bool altMinor = std::bernoulli_distribution(0.5)(gen);
            double pAlt = altMinor ? f : 1 - f;
            if (biased) {
                const double lambda = bias(gen);
                pAlt = pAlt / (pAlt + (1 - pAlt) * lambda);
                if (std::bernoulli_distribution(0.03)(gen)) pAlt = std::uniform_real_distribution<double>(0, 1)(gen);
            }
            const int alt = std::binomial_distribution<int>(depth, pAlt)(gen);
            out.push_back({contig, pos, depth - alt, alt});
        }
    return out;
}

TEST(AllelicFraction, FitAgreesWithScipyMinimize) {
    ASSERT_TRUE(scipyPresent());
    AllelicFraction af;
    af.setSites(plantedSites("chr1", {{120, 0.5}, {100, 0.25}, {80, 0.1}}, 3, true));
    af.groupByContig();
    af.prepare();
    // The segmentation of the planted runs, as the joint model hands it over.
    std::vector<NamedInterval*> list;
    for (auto& p : af.probes) list.push_back(p.get());
    af.segmentation = std::make_unique<Segments>(list, af.estimateCache.data());
    const int n = static_cast<int>(af.sites.size());
    std::string input;
    int bounds[] = {0, 120, 220, n};
    for (int s = 0; s < 3; ++s) {
        af.segmentation->segments.push_back(std::make_unique<Subsegment>("chr1", bounds[s], bounds[s + 1], af.segmentation.get()));
        for (int j = bounds[s]; j < bounds[s + 1]; ++j)
            input += std::to_string(s) + " " + std::to_string(af.sites[j].altCount) + " " +
                     std::to_string(af.sites[j].refCount) + "\n";
    }
    const auto answers = oracle("fit", input);
    ASSERT_EQ(answers.size(), 1u);
    std::istringstream in(answers[0]);
    std::vector<double> expected;
    for (double v; in >> v;) expected.push_back(v);
    ASSERT_EQ(expected.size(), 7u);
    const double scipyMaximum = expected[6];
    // The likelihood itself equals the python transcription at scipy's maximum.
    af.segmentFractions = {expected[3], expected[4], expected[5]};
    EXPECT_NEAR(af.totalLogLikelihood(expected[0], expected[1], expected[2]), scipyMaximum, 1e-8);
    // The fit climbs one coordinate at a time and stops once a round gains less than 0.5, so it
    // ends near the maximum, not on it: within that gain of scipy's maximum, never above it, and
    // every parameter close to scipy's.
    for (const double tolerance : {0.001, 1e-10}) {
        af.optimizer.set(1000, tolerance, tolerance);
        af.fit();
        const std::vector<double> got{af.meanBias, af.biasVariance, af.outlierProbability, af.segmentFractions[0],
                                      af.segmentFractions[1], af.segmentFractions[2]};
        const double reached = af.totalLogLikelihood(af.meanBias, af.biasVariance, af.outlierProbability);
        EXPECT_GT(reached, scipyMaximum - 0.5) << tolerance;
        EXPECT_LT(reached, scipyMaximum + 1e-6) << tolerance;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 6e-3) << "parameter " << i << " " << tolerance;
    }
    EXPECT_NEAR(af.segmentFractions[1], 0.25, 0.03);
    EXPECT_NEAR(af.meanBias, 1.1, 0.05);
}

TEST(AllelicFraction, SegmentationFindsPlantedFractionChanges) {
    AllelicFraction af;
    MTRandom random(25);
    af.segmentationRandom = &random;
    auto sites = plantedSites("chr1", {{150, 0.5}, {100, 0.02}, {150, 0.5}}, 5);
    auto more = plantedSites("chr2", {{120, 0.5}, {120, 1.0 / 3}}, 6);
    sites.insert(sites.end(), more.begin(), more.end());
    af.setSites(sites);
    af.groupByContig();
    af.prepare();
    af.segmentIteratively(25);
    std::vector<std::pair<std::string, int>> bounds;
    for (const auto& s : af.segmentation->segments) bounds.push_back({s->contig, s->end});
    ASSERT_GE(bounds.size(), 5u);
    // Breakpoints within 3 sites of the planted ones: chr1 at 150 and 250, chr2 at 400 + 120.
    auto near = [&](const std::string& c, int at) {
        for (const auto& [bc, e] : bounds)
            if (bc == c && std::abs(e - at) <= 3) return true;
        return false;
    };
    EXPECT_TRUE(near("chr1", 150));
    EXPECT_TRUE(near("chr1", 250));
    EXPECT_TRUE(near("chr2", 520));
    // A second object with its own generator gives the same segments.
    AllelicFraction again;
    MTRandom random2(25);
    again.segmentationRandom = &random2;
    again.setSites(sites);
    again.groupByContig();
    again.prepare();
    again.segmentIteratively(25);
    ASSERT_EQ(again.segmentation->segments.size(), af.segmentation->segments.size());
    for (size_t i = 0; i < bounds.size(); ++i) EXPECT_EQ(again.segmentation->segments[i]->end, bounds[i].second);
}

}  // namespace
