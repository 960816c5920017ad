// concurrency tests: AllelicFractionSums.*
// The allele-fraction likelihood as the model fit and the joint sampler evaluate it (one term per
// distinct count pair of a segment, remembered evaluations, terms and segment sums on the pool)
// against a plain site-by-site transcription of the model, to the bit, with no pool, one worker
// and several; and the joint model's samples the same with and without a pool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/cnv/acnv_model.h"
#include "algo/cnv/allelic_fraction.h"
#include "algo/cnv/joint_segment.h"
#include "base/coop/thread_coop.h"

namespace {

// ---- the plain path: every site on its own, every term written out

double plainLogGamma(double x) {
    int sign;
    return ::lgamma_r(x, &sign);
}

double plainLogIntegralOverBias(int a, int r, double alpha, double beta, double f) {
    const double n = a + r;
    const double w = (a - alpha + 1) * (1 - f) + beta * f;
    const double lambda0 = (std::sqrt(w * w + 4 * beta * f * (1 - f) * (alpha + r - 1)) - w) / (2 * beta * (1 - f));
    const double y = (1 - f) / ((1 - f) * lambda0 + f);
    const double kappa = n * y * y - (alpha + r - 1) / (lambda0 * lambda0);
    const double rho = 1 - kappa * lambda0 * lambda0;
    return (-kappa * lambda0 - beta) * lambda0 + alpha * std::log(beta) - plainLogGamma(alpha) + a * std::log(f) +
           r * std::log(1 - f) + (alpha + r - rho) * std::log(lambda0) - n * std::log((1 - f) * lambda0 + f) +
           plainLogGamma(rho) - rho * std::log(-kappa * lambda0);
}

double plainSegment(const std::vector<HetCount>& sites, int start, int end, double mu, double sigma2, double pi,
                    double f) {
    const double alpha = mu * mu / sigma2, beta = mu / sigma2;
    const double logHalfInlier = std::log((1 - pi) / 2), logPi = std::log(pi);
    double sum = 0;
    for (int j = start; j < end; ++j) {
        const int a = sites[j].altCount, r = sites[j].refCount;
        const double c = logPi + plainLogGamma(a + 1.0) + plainLogGamma(r + 1.0) - plainLogGamma(a + r + 2.0);
        const double x = logHalfInlier + plainLogIntegralOverBias(a, r, alpha, beta, f);
        const double y = logHalfInlier + plainLogIntegralOverBias(a, r, alpha, beta, 1 - f);
        const double m = std::max({c, x, y});
        sum += m + std::log(std::exp(c - m) + std::exp(x - m) + std::exp(y - m));
    }
    return sum;
}

uint64_t bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// ---- fixture

// `n` sites on chr1, 50 bases apart, in thirds of minor fraction 0.5, 0.2 and 1/3, depth uniform in
// [minDepth, maxDepth]: many distinct count pairs, and many sites sharing one.
std::vector<HetCount> mixedSites(int n, int minDepth, int maxDepth, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<HetCount> out;
    for (int i = 0; i < n; ++i) {
        const double f = i < n / 3 ? 0.5 : i < 2 * n / 3 ? 0.2 : 1.0 / 3;
        const double p = std::bernoulli_distribution(0.5)(gen) ? f : 1 - f;
        const int depth = std::uniform_int_distribution<int>(minDepth, maxDepth)(gen);
        const int alt = std::binomial_distribution<int>(depth, p)(gen);
        out.push_back({"chr1", static_cast<uint32_t>(1000 + 50 * i), depth - alt, alt});
    }
    return out;
}

struct Pool {
    explicit Pool(int workers) {
        if (workers > 0) {
            pool = std::make_unique<thread_coop>();
            pool->start_workers(workers);
        }
    }
    ~Pool() {
        if (pool) pool->shutdown();
    }
    std::unique_ptr<thread_coop> pool;
};

// Sites, probes and a segmentation of [start, end) site ranges.
struct Sites {
    Sites(const std::vector<HetCount>& list, thread_coop* pool) {
        af.pool = pool;
        af.setSites(list);
        af.groupByContig();
        af.prepare();
        for (auto& p : af.probes) probes.push_back(p.get());
        af.segmentation = std::make_unique<Segments>(probes, af.estimateCache.data());
    }
    void segmentAt(const std::vector<std::pair<int, int>>& ranges) {
        af.segmentation->segments.clear();
        for (auto [a, b] : ranges)
            af.segmentation->segments.push_back(std::make_unique<Subsegment>("chr1", a, b, af.segmentation.get()));
    }
    AllelicFraction af;
    std::vector<NamedInterval*> probes;
};

TEST(AllelicFractionSums, EqualThePlainSiteSumAtAnyPoolSize) {
    const std::vector<HetCount> list = mixedSites(30000, 15, 150, 3);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int workers : {0, 1, 5}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        Pool pool(workers);
        Sites s(list, pool.pool.get());
        // Three segments and one without sites: segment sums above the pool's thresholds, and a
        // segment with a single site.
        std::vector<std::pair<int, int>> ranges{{0, 10000}, {10000, 10001}, {10001, 10001}, {10001, 30000}};
        s.segmentAt(ranges);
        auto plainTotal = [&](double mu, double sigma2, double pi, const std::vector<double>& f) {
            double sum = 0;
            for (size_t i = 0; i < ranges.size(); ++i)
                if (!std::isnan(f[i]))
                    sum += plainSegment(list, ranges[i].first, ranges[i].second, mu, sigma2, pi, f[i]);
            return sum;
        };
        // One evaluation after another, as the fit and the sampler ask them: new parameters, the
        // same again, only pi changed, one segment at new fractions, a fraction that is no number.
        struct Step {
            double mu, sigma2, pi;
            std::vector<double> f;
        };
        const std::vector<Step> steps = {
            {1.0, 0.1, 0.01, {0.45, 0.3, 0.5, 0.2}},     {1.0, 0.1, 0.01, {0.45, 0.3, 0.5, 0.2}},
            {1.0, 0.1, 0.02, {0.45, 0.3, 0.5, 0.2}},     {1.0, 0.1, 0.005, {0.45, 0.3, 0.5, 0.2}},
            {1.1, 0.1, 0.005, {0.45, 0.3, 0.5, 0.2}},    {1.1, 0.04, 0.005, {0.45, 0.31, 0.5, 0.2}},
            {1.1, 0.04, 0.005, {0.45, 0.31, 0.5, 0.25}}, {1.1, 0.04, 0.005, {nan, 0.31, 0.5, 0.25}},
            // Both orientations alike (the two inlier terms tie for the largest), and fractions
            // near the ends with a narrow and a wide bias distribution.
            {1.1, 0.04, 0.005, {0.5, 0.5, 0.5, 0.5}},    {0.97, 0.0009, 0.05, {0.001, 0.31, 0.5, 0.499999}},
            {2.5, 0.8, 0.09, {0.02, 0.31, 0.5, 0.45}},
        };
        for (size_t k = 0; k < steps.size(); ++k) {
            const Step& st = steps[k];
            SCOPED_TRACE("step " + std::to_string(k));
            EXPECT_EQ(bits(s.af.sumOfSegmentLogLikelihoods(st.mu, st.sigma2, st.pi, st.f)),
                      bits(plainTotal(st.mu, st.sigma2, st.pi, st.f)));
            for (size_t i = 0; i < ranges.size(); ++i) {
                if (std::isnan(st.f[i])) continue;
                const double plain =
                    plainSegment(list, ranges[i].first, ranges[i].second, st.mu, st.sigma2, st.pi, st.f[i]);
                EXPECT_EQ(bits(s.af.segmentLogLikelihood(static_cast<int>(i), st.mu, st.sigma2, st.pi, st.f[i])),
                          bits(plain))
                    << "segment " << i;
            }
            if (std::isnan(st.f[0])) continue;
            s.af.segmentFractions = st.f;
            EXPECT_EQ(bits(s.af.totalLogLikelihood(st.mu, st.sigma2, st.pi)),
                      bits(plainTotal(st.mu, st.sigma2, st.pi, st.f)));
        }
        // New segment ranges under the same indexes: nothing of the old ones is reused.
        ranges = {{0, 15000}, {15000, 15001}, {15001, 15001}, {15001, 30000}};
        s.segmentAt(ranges);
        const std::vector<double> f{0.45, 0.3, 0.5, 0.2};
        EXPECT_EQ(bits(s.af.sumOfSegmentLogLikelihoods(1.0, 0.1, 0.01, f)), bits(plainTotal(1.0, 0.1, 0.01, f)));
        EXPECT_EQ(s.af.segmentLogLikelihood(2, 1.0, 0.1, 0.01, 0.3), 0.0);
    }
}

TEST(AllelicFractionSums, SiteEstimatesEqualOneSearchPerSite) {
    const std::vector<HetCount> list = mixedSites(3000, 10, 80, 5);
    const BrentOptimizer brent(1000, 0.001, 0.001);
    for (int workers : {0, 4}) {
        Pool pool(workers);
        Sites s(list, pool.pool.get());
        for (double bias : {1.0, 0.93, 1.2}) {
            SCOPED_TRACE("workers " + std::to_string(workers) + " bias " + std::to_string(bias));
            const std::vector<double> got = s.af.estimateSiteFractions(bias);
            ASSERT_EQ(got.size(), list.size());
            for (size_t i = 0; i < list.size(); ++i) {
                const int a = s.af.sites[i].altCount, r = s.af.sites[i].refCount;
                double f0 = static_cast<double>(a) / (a + r);
                if (f0 >= 0.5) f0 = 1 - f0;
                const double want = brent
                                        .optimize([&](double f) { return siteLogLikelihoodFixedBias(a, r, bias, f); },
                                                  false, 0, 0.5, f0)
                                        .first;
                ASSERT_EQ(bits(got[i]), bits(want)) << "site " << i;
            }
        }
    }
}

// A joint model over 6,000 sites and 300 targets on chr1, three segments with both.
struct JointFixture {
    explicit JointFixture(thread_coop* pool) : sites(mixedSites(6000, 15, 150, 9), pool) {
        sites.segmentAt({{0, 2000}, {2000, 4000}, {4000, 6000}});
        // One target of 100 bases every 1,000 bases over the sites' span; copy ratios in thirds.
        for (int t = 0; t < 300; ++t)
            targets.push_back(
                NamedInterval{"chr1", static_cast<Locus>(1000 * t + 500), static_cast<Locus>(1000 * t + 600), 0, ""});
        for (auto& t : targets) targetList.push_back(&t);
        std::mt19937 gen(4);
        std::vector<double> signal;
        for (int t = 0; t < 300; ++t)
            signal.push_back((t < 100 ? 0 : t < 200 ? -0.6 : 0.4) + std::normal_distribution<double>(0, 0.1)(gen));
        copyRatio = std::make_unique<Segments>(targetList, signal.data());
        for (auto [a, b] : {std::pair{0, 100}, {100, 200}, {200, 300}})
            copyRatio->segments.push_back(std::make_unique<Subsegment>("chr1", a, b, copyRatio.get()));
        for (int k = 0; k < 3; ++k) {
            const Subsegment& cr = *copyRatio->segments[k];
            const uint32_t start = targets[cr.start].start, end = targets[cr.end - 1].end;
            joint.emplace_back("chr1", start, end, &cr, sites.af.segmentation->segments[k].get());
        }
    }
    Sites sites;
    std::vector<NamedInterval> targets;
    std::vector<NamedInterval*> targetList;
    std::unique_ptr<Segments> copyRatio;
    std::vector<JointSegment> joint;
};

void expectSameSamples(const ACNVModeller& a, const ACNVModeller& b) {
    EXPECT_EQ(a.alleleFraction.fractionSamples, b.alleleFraction.fractionSamples);
    EXPECT_EQ(a.alleleFraction.meanBiasSamples, b.alleleFraction.meanBiasSamples);
    EXPECT_EQ(a.alleleFraction.biasVarianceSamples, b.alleleFraction.biasVarianceSamples);
    EXPECT_EQ(a.alleleFraction.outlierProbabilitySamples, b.alleleFraction.outlierProbabilitySamples);
    EXPECT_EQ(a.copyRatio.meanSamples, b.copyRatio.meanSamples);
    EXPECT_EQ(a.copyRatio.varianceSamples, b.copyRatio.varianceSamples);
}

TEST(AllelicFractionSums, JointModelSamplesEqualWithAndWithoutPool) {
    JointFixture plain(nullptr);
    ACNVModeller one(plain.joint, &plain.sites.af, 12, 6, 12, 6);
    one.fit();
    ASSERT_EQ(one.alleleFraction.fractionSamples.size(), 6u);
    ASSERT_EQ(one.alleleFraction.fractionSamples[0].size(), 3u);
    Pool pool(5);
    JointFixture pooled(pool.pool.get());
    ACNVModeller many(pooled.joint, &pooled.sites.af, 12, 6, 12, 6);
    many.fit();
    expectSameSamples(one, many);

    // A refit over the same segments is skipped and changes nothing; one over other segments runs,
    // and one back over the first segments gives the first samples again.
    const auto fractions = one.alleleFraction.fractionSamples;
    one.fit();
    EXPECT_EQ(one.alleleFraction.fractionSamples, fractions);
    one.segments = {JointSegment::merge(plain.joint[0], plain.joint[1]), plain.joint[2]};
    one.fit();
    ASSERT_EQ(one.alleleFraction.fractionSamples[0].size(), 2u);
    ACNVModeller fresh(one.segments, &plain.sites.af, 12, 6, 12, 6);
    fresh.fit();
    expectSameSamples(one, fresh);
    one.segments = plain.joint;
    one.fit();
    EXPECT_EQ(one.alleleFraction.fractionSamples, fractions);
    expectSameSamples(one, many);
}

}  // namespace
