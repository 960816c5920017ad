// The Gaussian mixture: its fit's edge cases (one component, ties), scoring rules (missing
// values, infinite and NaN scores), culprits and the model dump.
// concurrency tests: MixtureScoring.SameScoresOnAnyPool:MixtureFit.ConsistentFitIsTheSameForEveryPartSize
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/recal/mixture_model.h"
#include "base/coop/thread_coop.h"
#include "base/java_random.h"

namespace {

// Rows from two clusters in d dimensions, the missing marks filled in.
std::vector<VariantDatum> clusters(int n, int d, uint64_t seed) {
    // The Java-style generator makes the rows a pure function of n, d and seed, so a test can
    // rebuild identical data by calling again with the same arguments.
    JavaUtil::Random r((int64_t)seed);
    std::vector<VariantDatum> rows((size_t)n);
    for (int i = 0; i < n; ++i) {
        rows[(size_t)i].x.resize((size_t)d);
        rows[(size_t)i].missing.assign((size_t)d, false);
        // Row parity picks the cluster: even rows centre on -2 and odd rows on +2 in every
        // dimension, with a standard deviation of 0.5. Values are drawn row by row, so changing
        // the loop order changes the data for a given seed.
        for (int a = 0; a < d; ++a) rows[(size_t)i].x[(size_t)a] = (i % 2 ? 2.0 : -2.0) + 0.5 * r.nextNormal();
    }
    return rows;
}

// The pointers refer to the elements of `rows` itself, so that vector must outlive them and must
// not be resized while they are in use. Results the model writes through them are then read
// straight from `rows`.
std::vector<Datum*> pointers(std::vector<VariantDatum>& rows) {
    std::vector<Datum*> out;
    for (VariantDatum& d : rows) out.push_back(&d);
    return out;
}

std::string dumpOf(const GaussianMixtureModel& m) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    m.dump(f);
    // Closing the stream flushes it and settles `buf` and `len`, so both are read only afterwards.
    // The buffer is malloc'ed by open_memstream and belongs to the caller, hence the free.
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

TEST(MixtureFit, OneComponentStopsAfterMinIter) {
    for (int minIter : {0, 1, 2, 5}) {
        auto rows = clusters(200, 2, 3);
        auto data = pointers(rows);
        MixtrainParams p;
        p.min_iter = minIter;
        JavaUtil::Random r(1);
        GaussianMixtureModel m(1, 2, p, &r);
        std::vector<double> deltas;
        m.onIteration = [&](int, double delta) { deltas.push_back(delta); };
        m.expectationMaximization(data);
        // With a single component the change is 0 from the first iteration, so only min_iter keeps
        // the loop going. At least one iteration still runs, so 0 and 1 both expect one delta,
        // while 5 expects five.
        EXPECT_EQ(deltas.size(), (size_t)std::max(minIter, 1)) << "min_iter " << minIter;
        for (double d : deltas) EXPECT_EQ(d, 0.0);
        // A lone component holds all the weight, and log10(1) is exactly 0.
        EXPECT_EQ(m.mixtureWeightLog10[0], 0.0);
    }
}

TEST(MixtureFit, FindsTwoClusters) {
    auto rows = clusters(400, 3, 5);
    auto data = pointers(rows);
    MixtrainParams p;
    JavaUtil::Random r(11);
    GaussianMixtureModel m(2, 3, p, &r);
    m.expectationMaximization(data);
    std::vector<double> firsts{m.gaussians[0]->mu[0], m.gaussians[1]->mu[0]};
    // Which component ends up on which cluster depends on the random start, so the means are
    // sorted before comparing.
    std::sort(firsts.begin(), firsts.end());
    EXPECT_NEAR(firsts[0], -2.0, 0.1);
    EXPECT_NEAR(firsts[1], 2.0, 0.1);
    // The 400 rows split evenly, 200 per cluster, so either component should have weight 0.5
    // whichever cluster it found.
    EXPECT_NEAR(m.mixtureWeightLog10[0], std::log10(0.5), 0.01);
}

TEST(MixtureFit, ConsistentFitIsTheSameForEveryPartSize) {
    // Over 2600 rows the nearest-mean and M-step sums span three blocks: with `consistent` the
    // fitted model (and so every score) is the same bits at any partsize and thread count.
    auto fit = [](int partsize, int threads) {
        // Rows and generator are rebuilt from fixed seeds on each call, because fitting and
        // scoring write into the rows and advance the generator. Only the part size and thread
        // count differ between calls.
        auto rows = clusters(2600, 3, 21);
        auto data = pointers(rows);
        MixtrainParams p;
        p.consistent = 1;
        p.partsize = partsize;
        p.kmeans_iter = 5;
        p.max_iter = 8;
        JavaUtil::Random r(5);
        GaussianMixtureModel m(3, 3, p, &r);
        thread_coop pool;
        if (threads) {
            pool.start_workers(threads);
            m.coop = &pool;
        }
        m.expectationMaximization(data);
        m.evaluateData(data, false);
        if (threads) pool.shutdown();
        // Weights, means, covariances and row scores go into one vector that is compared with
        // exact equality. A difference in the last bit of any value fails the test, and so does a
        // NaN, which never equals itself.
        std::vector<double> v(m.mixtureWeightLog10);
        for (const BayesianMultivariateGaussian* g : m.gaussians) {
            v.insert(v.end(), g->mu.begin(), g->mu.end());
            v.insert(v.end(), g->sigma.data().begin(), g->sigma.data().end());
        }
        for (const VariantDatum& d : rows) v.push_back(d.lod);
        return v;
    };
    // The baseline part size exceeds the 2600 rows and no pool is attached, so it is the
    // undivided, single-threaded result.
    const auto base = fit(131072, 0);
    for (int partsize : {1, 997, 5000})
        for (int threads : {0, 4}) EXPECT_EQ(fit(partsize, threads), base) << "partsize " << partsize << " threads " << threads;
}

TEST(MixtureFit, NearestMeanTiesGoToTheLowerIndex) {
    std::vector<VariantDatum> rows(3);
    const double xs[3] = {0.0, 1.0, 5.0};
    for (int i = 0; i < 3; ++i) rows[(size_t)i].x = {xs[i]};
    rows[2].x = {NAN};
    auto data = pointers(rows);
    MixtrainParams p;
    JavaUtil::Random r(1);
    GaussianMixtureModel m(3, 1, p, &r);
    m.gaussians[0]->mu[0] = -0.5;  // row 0 at 0.5 from components 0 and 1
    m.gaussians[1]->mu[0] = 0.5;
    m.gaussians[2]->mu[0] = 0.5;  // row 1 ties between 1 and 2
    // Halves are exact in binary, so the ties are true ties: row 1 at 1.0 is 1.5 from component 0
    // and exactly 0.5 from components 1 and 2.
    m.assignNearestGaussians(data);
    EXPECT_EQ(rows[0].gaussian, m.gaussians[0]);
    EXPECT_EQ(rows[1].gaussian, m.gaussians[1]);
    EXPECT_EQ(rows[2].gaussian, nullptr);  // NaN distances: no component
    // Component 2 attracts no row: a fresh random mean from the shared generator.
    JavaUtil::Random check(1);
    // The means are computed from the assignments just made, so this must follow
    // assignNearestGaussians. Components 0 and 1 each hold one row and take its value; the
    // unassigned NaN row must not reach any mean.
    m.updateMeans(data);
    EXPECT_EQ(m.gaussians[0]->mu[0], 0.0);
    EXPECT_EQ(m.gaussians[1]->mu[0], 1.0);
    // `check` has the same seed as `r`, so its first uniform matches only if nothing drew from `r`
    // earlier. The formula maps [0, 1) to [-4, 4).
    EXPECT_EQ(m.gaussians[2]->mu[0], 8 * check.nextUniform() - 4);
}

// A fitted one-dimensional model: weights and components set by hand.
struct Fixed {
    MixtrainParams p;
    JavaUtil::Random r{5};
    // Declared after `r` because it is built with the address of `r`; members are destroyed in
    // reverse order, so the generator outlives the model.
    std::unique_ptr<GaussianMixtureModel> m;
    // `means` needs one value per component, and that value is used for every dimension.
    Fixed(int k, int d, std::vector<double> means) {
        m = std::make_unique<GaussianMixtureModel>(k, d, p, &r);
        for (int g = 0; g < k; ++g) {
            // Unit variances without correlation let the tests write the expected densities in
            // closed form.
            m->gaussians[(size_t)g]->sigma = boost::numeric::ublas::identity_matrix<double>((size_t)d);
            for (int a = 0; a < d; ++a) m->gaussians[(size_t)g]->mu[(size_t)a] = means[(size_t)g];
        }
    }
};

TEST(MixtureScoring, MixtureDensityOfCompleteRows) {
    Fixed f(2, 1, {0.0, 3.0});
    f.m->mixtureWeightLog10 = {std::log10(0.25), std::log10(0.75)};
    std::vector<VariantDatum> rows(1);
    rows[0].x = {1.0};
    rows[0].missing = {false};
    auto data = pointers(rows);
    f.m->evaluateData(data, false);
    // The row at 1.0 is 1 away from the first mean and 2 from the second, giving exponents -0.5
    // and -2. The density is about 0.0605 + 0.0405 = 0.101, so the score is about -0.996.
    const double density = 0.25 * std::exp(-0.5) / std::sqrt(2 * M_PI) + 0.75 * std::exp(-2.0) / std::sqrt(2 * M_PI);
    EXPECT_NEAR(rows[0].lod, std::log10(density), 1e-14);
    // The negative pass: prior + earlier lod - this model's score.
    rows[0].prior = 0.5;
    // The first pass overwrote the lod, so a known value is set again before the negative pass
    // reads it. The result is about 1.5 + 0.996 = 2.496.
    rows[0].lod = 1.0;
    f.m->evaluateData(data, true);
    EXPECT_NEAR(rows[0].lod, 0.5 + 1.0 - std::log10(density), 1e-13);
}

TEST(MixtureScoring, InfinitePositiveScoreGetsTheFloor) {
    Fixed f(1, 1, {0.0});
    std::vector<VariantDatum> rows(3);
    for (auto& d : rows) {
        d.x = {0.0};
        d.missing = {false};
    }
    rows[0].lod = -INFINITY;
    rows[1].lod = INFINITY;
    rows[2].lod = -DBL_MAX;  // finite: combined as usual
    auto data = pointers(rows);
    f.m->evaluateData(data, true);
    for (int i = 0; i < 2; ++i) {
        EXPECT_LE(rows[(size_t)i].lod, -2000.0);
        EXPECT_GT(rows[(size_t)i].lod, -4000.0);
    }
    // The replacement score is not a constant: two rows with identical values must still get
    // different ones.
    EXPECT_NE(rows[0].lod, rows[1].lod);
    EXPECT_TRUE(std::isinf(rows[2].lod) || rows[2].lod < -1e300);
}

TEST(MixtureScoring, MissingValuesAreSampled) {
    // One missing annotation of two, mode 0: T draws into it, the mean likelihood of the draws.
    Fixed f(1, 2, {0.0});
    f.p.iter_for_marginal = 4;
    f.m->params.iter_for_marginal = 4;
    // The covariance was replaced by hand and evaluateDatum is called directly, so the component
    // is prepared explicitly first.
    f.m->gaussians[0]->prepareEvaluation();
    VariantDatum d;
    // The 9.0 sits in the missing slot and must not influence the score; each draw replaces it.
    d.x = {0.5, 9.0};
    d.missing = {false, true};
    // Two generators with one seed: the model consumes `rng` while `check` replays the same
    // normals for the expected value.
    JavaUtil::Random rng(77), check(77);
    const double v = f.m->evaluateDatum(d, &rng);
    double sum = 0;
    double last = 0;
    for (int t = 0; t < 4; ++t) {
        last = check.nextNormal();
        // The squared distance is 0.5 squared plus the draw squared, and 2 pi is the
        // two-dimensional normaliser. Likelihoods are averaged before the logarithm is taken;
        // averaging the logs would give a different number.
        sum += std::exp(-0.5 * (0.25 + last * last)) / (2 * M_PI);
    }
    EXPECT_NEAR(v, std::log10(sum / 4), 1e-13);
    EXPECT_EQ(d.x[1], last);  // the draws stay in the row
    // Nothing drawn: NaN, which scoring reports through `valid` and leaves the lod untouched.
    f.m->params.iter_for_marginal = 0;
    std::vector<VariantDatum> rows(2);
    for (auto& r : rows) {
        r.x = {0.5, 0.0};
        r.missing = {false, true};
        // A recognisable value, so that an untouched lod can be told from a written one.
        r.lod = 7;
    }
    auto data = pointers(rows);
    f.m->evaluateData(data, false);
    EXPECT_FALSE(f.m->valid);
    EXPECT_EQ(rows[0].lod, 7);
    EXPECT_EQ(rows[1].lod, 7);
}

TEST(MixtureScoring, SameScoresOnAnyPool) {
    // Per-chunk generators: the same scores with any number of threads at one partsize; with
    // `consistent` also across partsizes (one fitted model scores every time).
    auto rows0 = clusters(500, 3, 9);
    // Every third row has a missing value, so its score depends on random draws. Complete rows
    // alone would not show which generator served which chunk.
    for (size_t i = 0; i < rows0.size(); i += 3) rows0[i].missing[i % 3] = true;
    auto fitData = pointers(rows0);
    MixtrainParams p;
    p.max_iter = 10;
    JavaUtil::Random fitRandom(3);
    GaussianMixtureModel m(3, 3, p, &fitRandom);
    m.expectationMaximization(fitData);
    auto score = [&](int threads, int partsize, bool consistent) {
        // Sampling leaves its draws in the rows, so each run needs fresh ones, along with a
        // generator restarted from the same seed. The fitted model is shared by all the runs.
        auto rows = clusters(500, 3, 9);
        for (size_t i = 0; i < rows.size(); i += 3) rows[i].missing[i % 3] = true;
        auto data = pointers(rows);
        JavaUtil::Random r(17);
        m.random = &r;
        m.params.partsize = partsize;
        m.params.consistent = consistent;
        thread_coop pool;
        m.coop = nullptr;
        if (threads) {
            pool.start_workers(threads);
            m.coop = &pool;
        }
        m.evaluateData(data, false);
        if (threads) pool.shutdown();
        // The pool is local to this call, so the model must not keep pointing at it after the
        // return.
        m.coop = nullptr;
        std::vector<double> lods;
        for (auto& d : rows) lods.push_back(d.lod);
        return lods;
    };
    const auto base = score(0, 64, false);
    EXPECT_EQ(score(1, 64, false), base);
    EXPECT_EQ(score(4, 64, false), base);
    // Both sizes cut 500 rows into eight chunks, but the boundaries move: row 129, which has a
    // missing value, is in chunk 2 at 64 rows per chunk and in chunk 1 at 65.
    EXPECT_NE(score(4, 65, false), base);  // other chunks, other generators
    const auto consistent = score(0, 64, true);
    EXPECT_EQ(score(4, 1, true), consistent);
    EXPECT_EQ(score(2, 997, true), consistent);
    EXPECT_TRUE(m.valid);
}

TEST(MixtureCulprit, LeastLikelyAnnotationLowestOnTies) {
    Fixed pos(1, 3, {0.0}), neg(1, 3, {0.0});
    // Only annotation 2 tells the models apart. At 3.0 its log density is -4.5 under pos and -0.5
    // under neg, a difference of -4, whereas annotations 0 and 1 always differ by 0.
    neg.m->gaussians[0]->mu[2] = 4.0;
    std::vector<VariantDatum> rows(4);
    rows[0].x = {0.0, 3.0, 3.0};  // annotations 1 and 2 equally unlikely under pos, 2 likelier under neg
    rows[1].x = {2.0, 2.0, 0.0};  // 0 and 1 tie exactly
    rows[2].x = {1.0, 1.0, 1.0};
    rows[3].x = {0.0, 0.0, 0.0};
    rows[0].missing = rows[1].missing = {false, false, false};
    rows[2].missing = {true, true, true};  // all missing: none
    rows[3].missing = {};                  // no marks, values present
    auto data = pointers(rows);
    GaussianMixtureModel::findCulprit(data, pos.m.get(), neg.m.get());
    EXPECT_EQ(rows[0].culprit, 2);
    // At 0.0 annotation 2 favours pos by 8 in log density, so the minimum is the tie at 0 between
    // the first two annotations, and the lower index wins.
    EXPECT_EQ(rows[1].culprit, 0);
    EXPECT_EQ(rows[2].culprit, -1);
    EXPECT_EQ(rows[3].culprit, 0);
    // A default row has no annotation values at all, so there is nothing to blame.
    std::vector<VariantDatum> empty(1);
    auto e = pointers(empty);
    GaussianMixtureModel::findCulprit(e, pos.m.get(), neg.m.get());
    EXPECT_EQ(empty[0].culprit, -1);
}

TEST(MixtureDump, DescendingWeightEqualWeightsHigherIndexFirst) {
    Fixed f(3, 1, {0.0, 1.0, 2.0});
    f.m->mixtureWeightLog10 = {-0.5, -0.25, -0.5};
    const std::string d = dumpOf(*f.m);
    const size_t g1 = d.find("Gaussians[1]:"), g2 = d.find("Gaussians[2]:"), g0 = d.find("Gaussians[0]:");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(d.rfind("GaussianMixtureModel: \n", 0), 0u) << d;
    EXPECT_LT(g1, g2);
    EXPECT_LT(g2, g0);
    // Pins the exact text: field order, four-space indent and six decimals. A change to the dump
    // format has to be matched here.
    EXPECT_NE(d.find("Gaussians[2]:\n    mixtureWeightLog10 = -0.500000\n    hp_a = 20.000000"), std::string::npos) << d;
}

}  // namespace
