// concurrency tests: CnvSegmentationPool.*
// The segmentation's quicker paths against the plain computations they stand for: the
// brute-force permutation's yes/no search against the full statistic, the tail decision against
// the exact tail probability (near alpha and near a step of the exceedance allowance too), and a
// segmentation on the pool against one on a single thread (same segments, same generator position).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/cnv/arc_statistics.h"
#include "algo/cnv/arc_tests.h"
#include "algo/cnv/mt_random.h"
#include "algo/cnv/segments.h"
#include "base/coop/thread_coop.h"

namespace {

std::vector<double> centred(std::vector<double> x, double& tss) {
    double m = 0;
    for (double v : x) m += v;
    m /= x.size();
    tss = 0;
    for (double& v : x) {
        v -= m;
        tss += v * v;
    }
    return x;
}

// The thresholds at which a yes/no answer can go wrong: around the statistic itself, to the ulp.
std::vector<double> thresholdsAround(double t) {
    return {0, t * 0.5, t * 0.99999, std::nextafter(t, 0.0), t, std::nextafter(t, INFINITY), t * 1.00001, t * 2 + 1};
}

TEST(CnvArcStatistics, ReachesAnswersAsTheFullStatisticDoes) {
    std::mt19937 gen(11);
    std::normal_distribution<double> noise(0, 1);
    int cases = 0;
    for (int n : {4, 9, 30, 49, 50, 77, 120, 200, 333}) {
        for (int shape = 0; shape < 4; ++shape) {
            std::vector<double> x(n);
            for (double& v : x) v = noise(gen);
            // 1: a shifted run; 2: one value carrying almost all the variation (the statistic's
            // small-residual form); 3: constant.
            if (shape == 1)
                for (int i = n / 3; i < n / 2; ++i) x[i] += 3;
            if (shape == 2) {
                for (double& v : x) v *= 1e-4;
                x[n / 2] += 50;
            }
            if (shape == 3) std::fill(x.begin(), x.end(), 1.5);
            double tss;
            const std::vector<double> c = centred(x, tss);
            for (int minWidth : {1, 2, 3}) {
                if (2 * minWidth > n) continue;
                // The observed statistic, then permutations judged against it as the test does.
                const double observed = maxArcStatistic(c.data(), n, tss, minWidth).statistic;
                std::vector<double> w = c;
                for (int p = 0; p < 6; ++p) {
                    if (p > 0) std::shuffle(w.begin(), w.end(), gen);
                    const double t = maxArcStatistic(w.data(), n, tss, minWidth).statistic;
                    std::vector<double> thresholds = thresholdsAround(t);
                    thresholds.push_back(0.99999 * observed);
                    for (double thr : thresholds) {
                        ASSERT_EQ(maxArcStatisticReaches(w.data(), n, tss, minWidth, thr), t >= thr)
                            << "n " << n << " shape " << shape << " minWidth " << minWidth << " perm " << p
                            << " statistic " << t << " threshold " << thr;
                        ++cases;
                    }
                }
            }
        }
    }
    EXPECT_GT(cases, 1000);
}

TailDecision exactDecision(double b, int n, double alpha, int nperm) {
    const double p = tailProbability(b, n, 26.0 / n, 100, 1e-6);
    TailDecision d;
    d.reject = p > alpha;
    if (!d.reject) d.nrejc = static_cast<int>((alpha - p) * nperm);
    return d;
}

// b at which the tail probability of n values crosses `target` (it falls as b grows).
double crossing(int n, double target) {
    double lo = 2.5, hi = 6.5;
    for (int i = 0; i < 44; ++i) {
        const double mid = (lo + hi) / 2;
        (tailProbability(mid, n, 26.0 / n, 100, 1e-6) > target ? lo : hi) = mid;
    }
    return hi;
}

TEST(CnvTailProbability, DecisionIsTheExactProbabilitysDecision) {
    const double alpha = 0.01;
    const int nperm = 10000;
    std::vector<std::pair<double, int>> points;
    // (Small b on long segments is left out: it is right for the same reasons and costs seconds.)
    for (int n : {201, 450, 3000})
        for (double b : {3.0, 3.6, 4.2, 4.8, 5.5, 6.5, 9.0}) points.push_back({b, n});
    points.push_back({1.0, 201});
    points.push_back({2.0, 201});
    // At alpha, and where (alpha - P) nperm is a whole number: the quick probability cannot settle
    // these, and the answer must still be the exact one on both sides.
    for (int n : {201, 450}) {
        for (double target : {alpha, alpha - 37.0 / nperm, alpha - 1.0 / nperm}) {
            const double b = crossing(n, target);
            for (double d : {b, std::nextafter(b, 0.0), std::nextafter(b, 10.0), b * (1 - 1e-9), b * (1 + 1e-9)})
                points.push_back({d, n});
        }
    }
    for (const auto& [b, n] : points) {
        const TailDecision want = exactDecision(b, n, alpha, nperm);
        const TailDecision got = tailDecision(b, n, 26.0 / n, 100, 1e-6, alpha, nperm);
        EXPECT_EQ(got.reject, want.reject) << "b " << b << " n " << n;
        EXPECT_EQ(got.nrejc, want.nrejc) << "b " << b << " n " << n;
    }
}

struct Pool {
    explicit Pool(int workers) { pool.start_workers(workers); }
    ~Pool() { pool.shutdown(); }
    thread_coop pool;
};

TEST(CnvSegmentationPool, TailProbabilityBitsDoNotDependOnThePool) {
    Pool pool(4);
    for (int n : {300, 5000})
        for (double b : {2.5, 4.0, 5.5}) {
            EXPECT_EQ(tailProbability(b, n, 26.0 / n, 100, 1e-6, &pool.pool), tailProbability(b, n, 26.0 / n, 100, 1e-6))
                << b << " " << n;
            const TailDecision a = tailDecision(b, n, 26.0 / n, 100, 1e-6, 0.01, 10000, &pool.pool),
                               s = tailDecision(b, n, 26.0 / n, 100, 1e-6, 0.01, 10000);
            EXPECT_EQ(a.reject, s.reject);
            EXPECT_EQ(a.nrejc, s.nrejc);
        }
}

// Weak level changes on long contigs: the hybrid test then runs long permutation tests on
// segments of thousands of probes, which go to the pool in batches that may end part-way.
TEST(CnvSegmentationPool, SameSegmentsAndGeneratorPositionWithAPool) {
    std::vector<std::unique_ptr<NamedInterval>> owned;
    std::vector<NamedInterval*> targets;
    std::vector<double> x;
    std::mt19937 gen(21);
    std::normal_distribution<double> noise(0, 0.3);
    for (const char* contig : {"chr2", "chr1"}) {
        for (int i = 0; i < 2500; ++i) {
            auto t = std::make_unique<NamedInterval>();
            t->contig = contig;
            t->start = 1000 + 100 * i;
            t->end = t->start + 50;
            t->strand = 0;
            targets.push_back(t.get());
            owned.push_back(std::move(t));
            x.push_back(noise(gen) + (i >= 1100 && i < 1500 ? 0.05 : 0) + (i >= 2000 && i < 2012 ? 0.4 : 0));
        }
    }
    auto run = [&](thread_coop* pool, MTRandom& random) {
        Segments s(targets, x.data());
        s.useRandom(&random);
        s.usePool(pool);
        s.prepare(true, false);
        s.segment();
        std::string out;
        for (const auto& seg : s.segments) out += seg->contig + ":" + std::to_string(seg->start) + "-" + std::to_string(seg->end) + " ";
        return out;
    };
    MTRandom alone(25);
    const std::string want = run(nullptr, alone);
    for (int workers : {2, 5}) {
        Pool pool(workers);
        MTRandom shared(25);
        EXPECT_EQ(run(&pool.pool, shared), want) << workers << " workers";
        // The generator stands where the single-thread run left it.
        EXPECT_EQ(shared.mti, alone.mti);
        MTRandom a = alone;
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(shared.next(), a.next()) << workers << " workers, draw " << i;
    }
}

}  // namespace
