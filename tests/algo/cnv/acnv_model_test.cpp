// Dosecall's joint model without the driver: the exponential and slice samplers against known
// densities (scipy's KS test), the Beta draw against scipy, posterior summaries against numpy,
// the Kolmogorov-Smirnov statistic against scipy and a brute force of its tie rule, the pairwise
// difference median against all pairs, the coin flips, the merging rules on small segment lists,
// and the tables' layout.
#include <gtest/gtest.h>

#include <boost/math/special_functions/beta.hpp>
#include <cmath>
#include <fstream>
#include <memory>
#include <tuple>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/cnv/acnv_model.h"
#include "algo/cnv/segment_merge.h"
#include "support/test_files.h"

namespace {

const std::string kHere = std::string(MORVATEL_TEST_DATA) + "/../algo/cnv";

std::vector<std::string> oracle(const std::string& args, const std::string& input) {
    testsupport::TempDir w("acnv_oracle");
    testsupport::writeFile(w / "in.txt", input);
    int st = 0;
    const std::string out = testsupport::run(
        testsupport::python3() + " " + kHere + "/acnv_oracle.py " + args + " " + (w / "in.txt") + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::string joined(const std::vector<double>& v, const char* sep) {
    std::ostringstream o;
    o.precision(17);
    for (size_t i = 0; i < v.size(); ++i) o << (i ? sep : "") << v[i];
    return o.str();
}

::testing::AssertionResult scipyPresent() { return testsupport::pythonModulePresent("scipy"); }

double ksPValue(const std::string& dist, const std::vector<double>& samples) {
    const auto out = oracle("fit " + dist, joined(samples, "\n") + "\n");
    return out.empty() ? -1 : std::stod(out[0]);
}

// ---- samplers

TEST(AcnvSamplers, ExponentialFollowsItsDensity) {
    ASSERT_TRUE(scipyPresent());
    for (double mean : {1.0, 3.0}) {
        JavaUtil::Random r(42);
        std::vector<double> x;
        for (int i = 0; i < 5000; ++i) {
            x.push_back(sampleExponential(mean, r));
            ASSERT_GE(x.back(), 0);
        }
        EXPECT_GT(ksPValue(mean == 1 ? "expon1" : "expon3", x), 0.001) << mean;
    }
}

TEST(AcnvSamplers, ExponentialHalvingAddsLn2) {
    // A generator whose first uniform is below 0.5 adds ln 2 per halving: the draw lands past ln 2.
    for (int seed = 0; seed < 200; ++seed) {
        JavaUtil::Random probe(seed);
        const double u = probe.nextUniform();
        JavaUtil::Random r(seed);
        const double e = sampleExponential(1, r);
        if (u < 0.5)
            EXPECT_GE(e, std::log(2.0)) << seed;
        else
            EXPECT_LT(e, std::log(2.0) + 1e-12) << seed;
    }
}

TEST(AcnvSamplers, SliceSamplerFollowsKnownDensities) {
    ASSERT_TRUE(scipyPresent());
    struct Case {
        const char* dist;
        LogDensity f;
        double lo, hi, start;
    } cases[] = {
        {"beta35", [](double x) { return 2 * std::log(x) + 4 * std::log(1 - x); }, 0, 1, 0.5},
        {"tnorm", [](double x) { return -(x - 0.2) * (x - 0.2) / (2 * 0.01); }, 0, 0.5, 0.45},
    };
    for (const Case& c : cases) {
        JavaUtil::Random r(42);
        double x = c.start;
        const double width = estimateSliceWidth(c.f, x);
        std::vector<double> kept;
        for (int i = 0; i < 40000; ++i) {
            x = sliceSample(r, c.f, c.lo, c.hi, x, width);
            ASSERT_GT(x, c.lo);
            ASSERT_LT(x, c.hi);
            if (i >= 100 && i % 10 == 0) kept.push_back(x);  // thinned against autocorrelation
        }
        EXPECT_GT(ksPValue(c.dist, kept), 0.001) << c.dist;
    }
}

TEST(AcnvSamplers, SliceEdgeCases) {
    JavaUtil::Random r(42);
    const LogDensity flat = [](double) { return 0.0; };
    // Width 0: the clamped current value comes back.
    EXPECT_EQ(sliceSample(r, flat, 0, 1, 0.25, 0), 0.25);
    EXPECT_EQ(sliceSample(r, flat, 0, 1, -3, 0), 1e-10);
    EXPECT_EQ(sliceSample(r, flat, 0, 1, 7, 0), 1 - 1e-10);
    // A start of exactly 0 gets width 0 (|x| / 10).
    EXPECT_EQ(estimateSliceWidth([](double x) { return x; }, 0), 0);
    // A normal log density of sd 0.5: width = sd.
    EXPECT_NEAR(estimateSliceWidth([](double x) { return -x * x / (2 * 0.25); }, 1), 0.5, 1e-3);
}

TEST(AcnvSamplers, BetaDrawEqualsScipy) {
    ASSERT_TRUE(scipyPresent());
    struct Case {
        double a, b, p;
    } cases[] = {{5, 95, 0.5}, {5, 95, 0.01}, {17, 83, 0.99}, {5, 1095, 0.3}, {105, 9995, 0.77}};
    std::string in;
    for (const Case& c : cases) in += std::to_string(c.a) + " " + std::to_string(c.b) + " " + std::to_string(c.p) + "\n";
    const auto out = oracle("betainv", in);
    ASSERT_EQ(out.size(), std::size(cases));
    for (size_t i = 0; i < out.size(); ++i) {
        const double ours = boost::math::ibeta_inv(cases[i].a, cases[i].b, std::stod(std::to_string(cases[i].p)));
        EXPECT_NEAR(ours, std::stod(out[i]), 1e-12 * std::max(1.0, std::fabs(ours))) << i;
    }
}

// ---- summaries

TEST(PosteriorSummary, AgreesWithNumpy) {
    ASSERT_TRUE(scipyPresent());
    std::mt19937_64 g(7);
    std::normal_distribution<double> normal(0.3, 0.05);
    std::gamma_distribution<double> gamma(2.0, 0.1);
    std::vector<std::vector<double>> sets(3);
    for (int i = 0; i < 100; ++i) sets[0].push_back(normal(g));
    for (int i = 0; i < 50; ++i) sets[1].push_back(gamma(g));
    for (int i = 0; i < 37; ++i) sets[2].push_back(i % 5 == 0 ? 1.0 + 0.01 * i : 0.1 * i);
    for (const auto& s : sets) {
        const auto out = oracle("summary", "0.05\n" + joined(s, ",") + "\n");
        ASSERT_EQ(out.size(), 1u);
        std::istringstream in(out[0]);
        std::vector<double> want;
        for (double v; in >> v;) want.push_back(v);
        ASSERT_EQ(want.size(), 12u);
        const PosteriorSummary p = summarisePosterior(s, 0.05);
        const double range = *std::max_element(s.begin(), s.end()) - *std::min_element(s.begin(), s.end());
        EXPECT_NEAR(p.center, want[0], 0.03 * range);
        EXPECT_EQ(p.lo, want[1]);
        EXPECT_EQ(p.hi, want[2]);
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(p.deciles[k], want[3 + k], 1e-12) << k;
    }
}

TEST(PosteriorSummary, EdgeCases) {
    PosteriorSummary p = summarisePosterior({0.7, 0.7, 0.7}, 0.05);
    EXPECT_DOUBLE_EQ(p.center, 0.7);
    EXPECT_EQ(p.lo, 0.7);
    EXPECT_EQ(p.hi, 0.7);
    p = summarisePosterior({2.5}, 0.05);
    EXPECT_EQ(p.center, 2.5);
    EXPECT_EQ(p.lo, 2.5);
    for (double d : p.deciles) EXPECT_EQ(d, 2.5);
    p = summarisePosterior({1, 2, 3, 4, 5, 6, 7, 8, 9}, 0.05);
    EXPECT_EQ(p.deciles[0], 1);
    EXPECT_EQ(p.deciles[4], 5);
    EXPECT_EQ(p.deciles[8], 9);
    // A not-a-number sample: no mode and no interval, deciles still numbers where they can be.
    p = summarisePosterior({std::nan(""), 1, 2, 3}, 0.05);
    EXPECT_TRUE(std::isnan(p.center) && std::isnan(p.lo) && std::isnan(p.hi));
    EXPECT_THROW(summarisePosterior({}, 0.05), std::invalid_argument);
    EXPECT_THROW(summarisePosterior({1, 2}, 0), std::invalid_argument);
    EXPECT_THROW(summarisePosterior({1, 2}, 1), std::invalid_argument);
}

// ---- merging helpers

double bruteKs(std::vector<double> x, std::vector<double> y) {
    // sup |F_x - F_y| over the data points, each F evaluated with the Part's search rule: at a
    // tied value the position the search probes first.
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    auto probe = [](const std::vector<double>& s, double key) {
        long lo = 0, hi = static_cast<long>(s.size()) - 1;
        while (lo <= hi) {
            const long mid = (lo + hi) / 2;
            if (s[mid] < key) lo = mid + 1;
            else if (s[mid] > key) hi = mid - 1;
            else return mid + 1;
        }
        return lo;
    };
    double d = 0;
    for (size_t i = 0; i < x.size(); ++i)
        d = std::max(d, std::fabs((i + 1.0) / x.size() - static_cast<double>(probe(y, x[i])) / y.size()));
    for (size_t i = 0; i < y.size(); ++i)
        d = std::max(d, std::fabs((i + 1.0) / y.size() - static_cast<double>(probe(x, y[i])) / x.size()));
    return d;
}

TEST(SegmentMerge, KolmogorovSmirnovEqualsScipyWithoutTies) {
    ASSERT_TRUE(scipyPresent());
    std::mt19937_64 g(3);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<std::pair<std::vector<double>, std::vector<double>>> cases;
    for (auto [n, m, shift] : {std::tuple{5, 7, 0.0}, {40, 33, 0.2}, {200, 3, 0.5}, {2, 2, 3.0}}) {
        std::vector<double> x, y;
        for (int i = 0; i < n; ++i) x.push_back(u(g));
        for (int i = 0; i < m; ++i) y.push_back(u(g) + shift);
        cases.emplace_back(x, y);
    }
    std::string in;
    for (auto& c : cases) in += joined(c.first, ",") + ";" + joined(c.second, ",") + "\n";
    const auto out = oracle("ks", in);
    ASSERT_EQ(out.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_NEAR(kolmogorovSmirnovStatistic(cases[i].first, cases[i].second), std::stod(out[i]), 1e-12) << i;
}

TEST(SegmentMerge, KolmogorovSmirnovWithTiesFollowsTheSearchRule) {
    const std::vector<std::pair<std::vector<double>, std::vector<double>>> cases = {
        {{0.5, 0.5, 0.5}, {0.5, 0.5}},
        {{0, 0.5, 0.5, 1}, {0.5, 0.5, 0.5, 0.5, 1}},
        {{0.25, 0.25, 0.5, 0.75}, {0.25, 0.75, 0.75}},
    };
    for (const auto& [x, y] : cases) EXPECT_DOUBLE_EQ(kolmogorovSmirnovStatistic(x, y), bruteKs(x, y));
}

double brutePairMedian(const std::vector<double>& x, const std::vector<double>& y) {
    std::vector<double> d;
    for (double a : x)
        for (double b : y) d.push_back(a - b);
    std::sort(d.begin(), d.end());
    const size_t n = d.size();
    return n % 2 ? d[n / 2] : (d[n / 2 - 1] + d[n / 2]) * 0.5;
}

TEST(SegmentMerge, PairwiseDifferenceMedianEqualsAllPairs) {
    std::mt19937_64 g(11);
    std::uniform_real_distribution<double> u(-1, 1);
    std::uniform_int_distribution<int> small(0, 3);
    for (int trial = 0; trial < 300; ++trial) {
        const int n = 1 + trial % 17, m = 1 + (trial * 7) % 23;
        std::vector<double> x, y;
        // Every third trial on a coarse grid, so that many differences tie.
        for (int i = 0; i < n; ++i) x.push_back(trial % 3 == 0 ? small(g) * 0.5 : u(g));
        for (int i = 0; i < m; ++i) y.push_back(trial % 3 == 0 ? small(g) * 0.5 : u(g));
        ASSERT_EQ(pairwiseDifferenceMedian(x, y), brutePairMedian(x, y)) << trial;
    }
    // Two lists of 60,000: 3.6e9 pairs, past 32-bit counts, found without forming them.
    std::vector<double> x(60000), y(60000);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i), y[i] = static_cast<double>(i) + 0.5;
    EXPECT_EQ(pairwiseDifferenceMedian(x, y), -0.5);
}

TEST(SegmentMerge, ShiftWeights) {
    EXPECT_EQ(shiftWeights({1, 1}, {1}, {1, 1}), std::make_pair(0.5, 0.5));
    // Middle nearer the left (shift 1) than the right (shift 3): weight 3/4 toward the left.
    auto w = shiftWeights({0}, {1}, {4});
    EXPECT_DOUBLE_EQ(w.first, 0.75);
    EXPECT_DOUBLE_EQ(w.second, 0.25);
    // Opposite signs: toward the side of the smaller shift.
    EXPECT_EQ(shiftWeights({0}, {1}, {0.5}), std::make_pair(0.0, 1.0));
    w = shiftWeights({0}, {1}, {3});
    EXPECT_DOUBLE_EQ(w.first, 2.0 / 3);
    EXPECT_DOUBLE_EQ(w.second, 1.0 / 3);
}

TEST(SegmentMerge, CoinFlipsAfterSeeding) {
    JavaUtil::Random r(42);
    std::string flips;
    for (int i = 0; i < 8; ++i) flips += r.nextBool() ? 'L' : 'R';
    EXPECT_EQ(flips, "LRLRRLRL");
}

// A copy-ratio segmentation of chr1 with one target of 10 bases every 20 bases from 0, and one
// segment per [first, end) target range given.
struct CopyRatioFixture {
    explicit CopyRatioFixture(const std::vector<std::pair<int, int>>& ranges, int targets) {
        for (int t = 0; t < targets; ++t)
            storage.push_back(NamedInterval{"chr1", static_cast<Locus>(20 * t), static_cast<Locus>(20 * t + 10), 0, ""});
        for (auto& t : storage) list.push_back(&t);
        std::vector<double> signal(targets);
        for (int t = 0; t < targets; ++t) signal[t] = 0.01 * t;
        segs = std::make_unique<Segments>(list, signal.data());
        for (auto [a, b] : ranges) segs->segments.push_back(std::make_unique<Subsegment>("chr1", a, b, segs.get()));
    }
    JointSegment joint(size_t k) const {
        const Subsegment& s = *segs->segments[k];
        return JointSegment("chr1", list[s.start]->start, list[s.end - 1]->end, &s, nullptr);
    }
    std::vector<NamedInterval> storage;
    std::vector<NamedInterval*> list;
    std::unique_ptr<Segments> segs;
};

std::string spans(const std::vector<JointSegment>& v) {
    std::string r;
    for (const auto& s : v) r += s.contig + ":" + std::to_string(s.start) + "-" + std::to_string(s.end) + " ";
    return r;
}

TEST(SegmentMerge, SmallSegmentsGoToTheirNeighbours) {
    AllelicFraction af;
    af.tieBreak.reseed(42);
    // Targets 0-4 | 5 | 6-9 | 10-19: only the one-target segment is small.
    CopyRatioFixture f({{0, 5}, {5, 6}, {6, 10}, {10, 20}}, 20);
    std::vector<JointSegment> list;
    for (size_t k = 0; k < 4; ++k) list.push_back(f.joint(k));
    auto out = mergeSmallSegments(af, list, 3);
    // Copy-ratio shifts -0.03 (left) and -0.025 (right) weigh (0.45, 0.55), not above 0.55; the
    // gaps are equal, so the first coin flip after seeding decides: left.
    EXPECT_EQ(spans(out), "chr1:0-110 chr1:120-190 chr1:200-390 ");
    // A small first segment of a contig joins the right one; once joined it is examined again.
    CopyRatioFixture g({{0, 1}, {1, 2}, {2, 10}}, 10);
    out = mergeSmallSegments(af, {g.joint(0), g.joint(1), g.joint(2)}, 3);
    EXPECT_EQ(spans(out), "chr1:0-190 ");
    // Alone on its contig, a small segment stays.
    CopyRatioFixture h({{0, 2}}, 2);
    out = mergeSmallSegments(af, {h.joint(0)}, 3);
    EXPECT_EQ(spans(out), "chr1:0-30 ");
}

TEST(SegmentMerge, SimilarSegmentsCombineTheirSummaries) {
    CopyRatioFixture f({{0, 5}, {5, 10}, {10, 15}}, 15);
    ACNVModeller m({f.joint(0), f.joint(1), f.joint(2)}, nullptr, 100, 50, 200, 100);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto summary = [](double c, double lo, double hi) { return PosteriorSummary{c, lo, hi, {}}; };
    m.copyRatioSummaries = {summary(1.0, 0.9, 1.1), summary(1.05, 0.95, 1.15), summary(2.0, 1.9, 2.1)};
    m.alleleFractionSummaries = {summary(nan, nan, nan), summary(0.3, 0.25, 0.35), summary(0.3, 0.25, 0.35)};
    m.mergeSimilarSegments(2.0, 2.0);
    ASSERT_EQ(m.segments.size(), 2u);
    EXPECT_EQ(spans(m.segments), "chr1:0-190 chr1:200-290 ");
    // sd 0.1 each: v = 0.005, center the mean, interval center +- sqrt(v).
    EXPECT_NEAR(m.copyRatioSummaries[0].center, 1.025, 1e-12);
    EXPECT_NEAR(m.copyRatioSummaries[0].hi - m.copyRatioSummaries[0].lo, 2 * std::sqrt(0.005), 1e-12);
    // Only the second had a number: its summary replaces the first's.
    EXPECT_EQ(m.alleleFractionSummaries[0].center, 0.3);
    // One segment: nothing changes.
    ACNVModeller one({f.joint(0)}, nullptr, 100, 50, 200, 100);
    one.copyRatioSummaries = {summary(1, 0, 2)};
    one.alleleFractionSummaries = {summary(0.3, 0.2, 0.4)};
    one.mergeSimilarSegments(2.0, 2.0);
    EXPECT_EQ(one.segments.size(), 1u);
}

}  // namespace
