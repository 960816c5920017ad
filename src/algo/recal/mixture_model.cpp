/*
 * Fits a Gaussian mixture to annotation rows by variational EM and scores rows with it in log10
 * units. expectationMaximization seeds the components with k-means, repeats EStep, MStep and the
 * weight update until the weights settle, then estimates the parameters once more with zero
 * priors. responsibilities is indexed by component and then by position in data, so the training
 * steps must see the same rows in the same order. After training, evaluateData writes each row's
 * lod, first with the positive model and then with the negative one, and findCulprit compares the
 * two models. Row loops are cut into chunks of partsize rows.
 */
#include "algo/recal/mixture_model.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "base/java_random.h"
#include "base/timer.h"

namespace {

// Half of log10(e), which turns the natural exponent -z*z/2 into a log10 term.
constexpr double kHalfLog10E = 0.21714724095162588;
constexpr double kSqrtTwoPi = 2.5066282746310002;

// m + log10(sum of 10^(v[k] - m)) with m the largest v.
double log10SumLog10(const double* v, size_t k) {
    // Taking out the largest term keeps the powers from underflowing. For {-400, -401} a direct
    // 10^-400 would be 0 in a double, while here the sum is 1 + 0.1 and the result about -399.96.
    // If all terms are -infinity, the differences are NaN and so is the result.
    double m = -INFINITY;
    for (size_t i = 0; i < k; ++i)
        if (v[i] > m) m = v[i];
    double s = 0.0;
    for (size_t i = 0; i < k; ++i) s += std::pow(10.0, v[i] - m);
    return m + std::log10(s);
}

}  // namespace

GaussianMixtureModel::GaussianMixtureModel(int numGaussians, int numAnnotations, const MixtrainParams& params,
                                           JavaUtil::Random* random)
    : numGaussians(numGaussians),
      params(params),
      numAnnotations((size_t)numAnnotations),
      priorMu(boost::numeric::ublas::zero_vector<double>((size_t)numAnnotations)),
      priorSigma(boost::numeric::ublas::identity_matrix<double>((size_t)numAnnotations)),
      random(random) {
    priorSigma /= 200.0;
    for (int k = 0; k < numGaussians; ++k) {
        auto g = std::make_unique<BayesianMultivariateGaussian>(numAnnotations, params.shrinkage, params.dirichlet,
                                                                params.prior_counts);
        g->index = k;
        gaussians.push_back(g.get());
        owned.push_back(std::move(g));
    }
    mixtureWeightLog10.assign((size_t)std::max(numGaussians, 0), std::log10(1.0 / numGaussians));
    responsibilities.assign((size_t)std::max(numGaussians, 0), {});
}

GaussianMixtureModel::~GaussianMixtureModel() = default;

int GaussianMixtureModel::sumBlockRows() const { return params.consistent ? kSumBlockRows : 0; }

// Rounds up: with partsize 131072, 131072 rows make one chunk and 131073 make two. Zero rows still
// give one chunk when partsize is above 1, and chunkRange then returns an empty range for it.
// partsize must not be 0.
int GaussianMixtureModel::chunkCount(size_t rows) const {
    return (int)(((long long)rows - 1) / params.partsize + 1);
}

void GaussianMixtureModel::chunkRange(int chunk, size_t rows, size_t* begin, size_t* end) const {
    const size_t p = (size_t)params.partsize;
    *begin = (size_t)chunk * p;
    *end = std::min(rows, (size_t)(chunk + 1) * p);
}

// k-means from random means, then equal probSum and random sigmas. The draws come from the model's
// single generator, so changing the order of these steps changes the fitted model for a given
// seed.
void GaussianMixtureModel::initRandomModel(std::vector<Datum*>& data, int passes) {
    static TimerStat* timer = getTimer("VBEM::initRandomModel");
    ScopedTimer st(timer);
    for (BayesianMultivariateGaussian* g : gaussians) g->initRandomMu(random);
    for (int i = 0; i < passes; ++i) {
        assignNearestGaussians(data);
        updateMeans(data);
    }
    for (BayesianMultivariateGaussian* g : gaussians) {
        g->probSum = 1.0 / numGaussians;
        g->initRandomSigma(random);
    }
}

// Equal distances keep the component that comes first. A row whose distances are all NaN is left
// with a null gaussian, and updateMeans then counts it nowhere. Each chunk writes to its own rows,
// so no locking is needed.
void GaussianMixtureModel::assignNearestGaussians(std::vector<Datum*>& data) {
    runChunks(coop, chunkCount(data.size()), [&](int c) {
        size_t b, e;
        chunkRange(c, data.size(), &b, &e);
        for (size_t n = b; n < e; ++n) {
            Datum* d = data[n];
            double best = DBL_MAX;
            d->gaussian = nullptr;
            for (BayesianMultivariateGaussian* g : gaussians) {
                const double dist = g->distanceSquared(d->x.data());
                if (dist < best) {
                    best = dist;
                    d->gaussian = g;
                }
            }
        }
    });
}

// Uses the assignments that assignNearestGaussians has just stored. Every slot has its own sums
// and counts, with annotation a of component g at g * dims + a, so slots never write to the same
// element.
void GaussianMixtureModel::updateMeans(std::vector<Datum*>& data) {
    const size_t k = gaussians.size(), dims = numAnnotations;
    for (BayesianMultivariateGaussian* g : gaussians) g->mu = boost::numeric::ublas::zero_vector<double>(dims);
    const int rows = (int)data.size();
    const SumSlots slots = params.consistent ? SumSlots::blocks(rows, params.partsize, kSumBlockRows)
                                             : SumSlots::chunks(rows, params.partsize);
    std::vector<std::vector<double>> sums((size_t)std::max(slots.count, 0), std::vector<double>(k * dims, 0.0));
    std::vector<std::vector<int32_t>> counts((size_t)std::max(slots.count, 0), std::vector<int32_t>(k, 0));
    runSlots(coop, slots, [&](int c, int b, int e) {
        std::vector<double>& sum = sums[(size_t)c];
        std::vector<int32_t>& count = counts[(size_t)c];
        for (size_t n = (size_t)b; n < (size_t)e; ++n) {
            const Datum* d = data[n];
            for (size_t g = 0; g < k; ++g) {
                if (d->gaussian != gaussians[g]) continue;
                ++count[g];
                for (size_t a = 0; a < dims; ++a) sum[g * dims + a] += d->x[a];
            }
        }
    });
    // Floating-point addition depends on order, so the partial sums are joined in slot order after
    // the run, not as slots finish.
    std::vector<long long> total(k, 0);
    for (size_t c = 0; c < sums.size(); ++c)
        for (size_t g = 0; g < k; ++g) {
            for (size_t a = 0; a < dims; ++a) gaussians[g]->mu[a] += sums[c][g * dims + a];
            total[g] += counts[c][g];
        }
    // A component that attracted no rows gets a new random mean, which also avoids dividing by
    // zero.
    for (size_t g = 0; g < k; ++g) {
        if (total[g] != 0)
            gaussians[g]->mu /= (double)total[g];
        else
            gaussians[g]->initRandomMu(random);
    }
}

void GaussianMixtureModel::expectationMaximization(std::vector<Datum*>& data) {
    initRandomModel(data, params.kmeans_iter);
    if (params.debug) {
        std::fprintf(stderr, "Model after random init\n");
        dump(stderr);
    }
    bool stepped = false;
    for (int i = 0; i < params.max_iter; ++i) {
        EStep(data);
        MStep(data);
        stepped = true;
        const double delta = updateMixtureWeights();
        if (params.debug) std::fprintf(stderr, "iter %d: mixture weight delta %.5f\n", i, delta);
        if (onIteration) onIteration(i, delta);
        // min_iter counts whole iterations: with 2, the earliest stop is at i = 1, after the
        // second pass. onIteration has already been called for the last pass.
        if (i >= params.min_iter - 1 && delta < params.prob_tol) break;
    }
    // The final evaluation needs one responsibility per row and component.
    if (!stepped) EStep(data);
    evaluateModelParam(data);
    if (params.debug) {
        std::fprintf(stderr, "Model after EM\n");
        dump(stderr);
    }
}

// Gives each row's share in each component. The hp_lambda total has to be complete before any
// component is prepared, because each one receives it. mixtureWeightLog10 is not read here, unlike
// in the scoring methods.
void GaussianMixtureModel::EStep(std::vector<Datum*>& data) {
    static TimerStat* timer = getTimer("VBEM::EStep");
    static TimerStat* chunkTimer = getTimer("EStep_compute");
    ScopedTimer st(timer);
    double sumLambda = 0.0;
    for (BayesianMultivariateGaussian* g : gaussians) sumLambda += g->hp_lambda;
    const size_t k = gaussians.size();
    for (size_t g = 0; g < k; ++g) {
        gaussians[g]->prepareVariationalEvaluation(sumLambda);
        responsibilities[g].resize(data.size(), 0.0);
    }
    runChunks(coop, chunkCount(data.size()), [&](int c) {
        ScopedTimer ct(chunkTimer);
        size_t b, e;
        chunkRange(c, data.size(), &b, &e);
        std::vector<double> l(k);
        for (size_t n = b; n < e; ++n) {
            double m = -INFINITY;
            for (size_t g = 0; g < k; ++g) {
                l[g] = gaussians[g]->evaluateDatumLog10(*data[n]);
                if (l[g] > m) m = l[g];
            }
            // Scaled by the row's largest value so that very low likelihoods do not all become 0.
            // For {-3, -4} the terms are 1 and 0.1, giving shares of about 0.909 and 0.091.
            double s = 0.0;
            for (size_t g = 0; g < k; ++g) s += std::pow(10.0, l[g] - m);
            for (size_t g = 0; g < k; ++g) responsibilities[g][n] = std::pow(10.0, l[g] - m) / s;
        }
    });
}

void GaussianMixtureModel::MStep(std::vector<Datum*>& data) {
    static TimerStat* timer = getTimer("VBEM::MStep");
    ScopedTimer st(timer);
    BayesianMultivariateGaussian::maximizeAll(data, responsibilities, gaussians, priorMu, priorSigma, coop,
                                              params.shrinkage, params.dirichlet, params.prior_counts,
                                              params.partsize, false, sumBlockRows());
}

// Turns the probSum values into normalised log10 weights and returns the summed absolute change,
// the convergence measure of the EM loop. With two old weights of 0.5 and probSum 75 and 25, the
// logs go from -0.301 each to -0.125 and -0.602, so delta is about 0.477.
double GaussianMixtureModel::updateMixtureWeights() {
    const size_t k = gaussians.size();
    double total = 0.0;
    for (BayesianMultivariateGaussian* g : gaussians) total += g->probSum;
    std::vector<double> w(k);
    for (size_t g = 0; g < k; ++g) w[g] = std::log10(gaussians[g]->probSum / total);
    double m = -INFINITY;
    for (size_t g = 0; g < k; ++g)
        if (w[g] > m) m = w[g];
    double s = 0.0;
    for (size_t g = 0; g < k; ++g) s += std::pow(10.0, w[g] - m);
    double delta = 0.0;
    for (size_t g = 0; g < k; ++g) {
        const double nw = std::log10(std::pow(10.0, w[g] - m) / s);
        delta += std::fabs(mixtureWeightLog10[g] - nw);
        mixtureWeightLog10[g] = nw;
    }
    return delta;
}

// Repeats the maximisation on the last responsibilities with the prior mean, prior matrix,
// shrinkage, dirichlet and prior counts all zero. The weights are renewed last, and their delta is
// not needed here.
void GaussianMixtureModel::evaluateModelParam(std::vector<Datum*>& data) {
    static TimerStat* timer = getTimer("VBEM::evaluateModelParam");
    ScopedTimer st(timer);
    const UVector zeroMu = boost::numeric::ublas::zero_vector<double>(numAnnotations);
    const UMatrix zeroSigma = boost::numeric::ublas::zero_matrix<double>(numAnnotations, numAnnotations);
    BayesianMultivariateGaussian::maximizeAll(data, responsibilities, gaussians, zeroMu, zeroSigma, coop, 0.0, 0.0,
                                              0.0, params.partsize, true, sumBlockRows());
    for (BayesianMultivariateGaussian* g : gaussians) g->regularize(0.0001);
    updateMixtureWeights();
}

// v is scratch space from the caller with room for one value per component.
double GaussianMixtureModel::mixtureLog10(const Datum& datum, double* v) const {
    const size_t k = gaussians.size();
    for (size_t g = 0; g < k; ++g) v[g] = mixtureWeightLog10[g] + gaussians[g]->evaluateDatumLog10(datum);
    return log10SumLog10(v, k);
}

double GaussianMixtureModel::evaluateDatum(Datum& datum, JavaUtil::Random* rng) const {
    for (size_t a = 0; a < datum.x.size(); ++a)
        if (datum.isMissing(a)) return evaluateDatumMarginalized(datum, rng);
    std::vector<double> v(gaussians.size());
    return mixtureLog10(datum, v.data());
}

// Estimates the likelihood by averaging over random normal values put in place of the missing
// ones. It writes them into datum.x and leaves the last draws there, which is why the datum is not
// const.
double GaussianMixtureModel::evaluateDatumMarginalized(Datum& datum, JavaUtil::Random* rng) const {
    const int t = params.iter_for_marginal;
    std::vector<size_t> missing;
    for (size_t a = 0; a < datum.x.size(); ++a)
        if (datum.isMissing(a)) missing.push_back(a);
    // (The set is fixed before drawing: without marks, isMissing reads the values the draws replace.)
    std::vector<double> v(gaussians.size());
    double s = 0.0;
    long n = 0;
    // Each evaluation adds the plain likelihood 10^m * sum of 10^(v - m).
    auto evaluate = [&] {
        double top = -INFINITY;
        for (size_t g = 0; g < v.size(); ++g) {
            v[g] = mixtureWeightLog10[g] + gaussians[g]->evaluateDatumLog10(datum);
            if (v[g] > top) top = v[g];
        }
        double sum = 0.0;
        for (double x : v) sum += std::pow(10.0, x - top);
        // Likelihoods are averaged as plain numbers, not as logs. When top is below about -324 the
        // power is 0; if that holds for every draw, the result is -infinity, a case evaluateData
        // handles for the negative model.
        s += std::pow(10.0, top) * sum;
        ++n;
    };
    // Mode 0 redraws one missing annotation at a time while the others keep their current values;
    // the other mode redraws them together. Both make the same number of evaluations: 20 draws and
    // 3 missing annotations give 60.
    if (params.iter_for_marginal_mode == 0) {
        for (size_t a : missing)
            for (int i = 0; i < t; ++i) {
                datum.x[a] = rng->nextNormal();
                evaluate();
            }
    } else {
        const long reps = (long)t * (long)missing.size();
        for (long r = 0; r < reps; ++r) {
            for (size_t a : missing) datum.x[a] = rng->nextNormal();
            evaluate();
        }
    }
    if (n == 0) return NAN;
    return std::log10(s / (double)n);
}

// Scores annotation a alone under the weighted mixture. A missing annotation gives NaN, which
// findCulprit skips.
double GaussianMixtureModel::evaluateDatumInOneDimension(const Datum& datum, int a) const {
    if (datum.isMissing((size_t)a)) return NAN;
    const size_t k = gaussians.size();
    std::vector<double> v(k);
    for (size_t g = 0; g < k; ++g) {
        const double sd = gaussians[g]->sigma((size_t)a, (size_t)a);
        const double z = (datum.x[(size_t)a] - gaussians[g]->mu[(size_t)a]) / sd;
        v[g] = mixtureWeightLog10[g] - kHalfLog10E * (z * z) - std::log10(kSqrtTwoPi * sd);
    }
    return log10SumLog10(v.data(), k);
}

// Run the positive model first: the negative pass reads the lod it stored. A NaN score clears
// valid and stops the remaining work, leaving some rows unscored, so callers must check valid
// before using the results.
void GaussianMixtureModel::evaluateData(std::vector<Datum*>& data, bool negative) {
    static TimerStat* timer = getTimer("VBEM::evaluateData");
    ScopedTimer st(timer);
    // Done once, ahead of the chunks. The flag is not cleared in the training methods, so training
    // must be finished before the first call.
    if (!prepared) {
        for (BayesianMultivariateGaussian* g : gaussians) g->prepareEvaluation();
        prepared = true;
    }
    if (params.debug) std::fprintf(stderr, "evaluating %lu variants\n", (unsigned long)data.size());
    auto body = [&](int c, JavaUtil::Random* rng) {
        size_t b, e;
        chunkRange(c, data.size(), &b, &e);
        for (size_t n = b; n < e; ++n) {
            // Relaxed order is enough because the flag only asks other chunks to stop; no data is
            // passed through it.
            if (!valid.load(std::memory_order_relaxed)) return;
            Datum* d = data[n];
            const double v = evaluateDatum(*d, rng);
            if (std::isnan(v)) {
                valid.store(false, std::memory_order_relaxed);
                return;
            }
            // The negative pass computes prior + positive - negative: prior 2, positive -3 and
            // negative -6 give 5. An infinite positive score cannot be combined, so it is replaced
            // by a random value one to two times min_accept_lod: with -2000, a draw of 0.25 gives
            // -2500.
            if (!negative)
                d->lod = v;
            else if (std::fabs(d->lod) > DBL_MAX)
                d->lod = (rng->nextUniform() + 1.0) * params.min_accept_lod;
            else
                d->lod = d->prior - v + d->lod;
        }
    };
    const int chunks = chunkCount(data.size());
    // Chunks run one after another on the model's own generator, so the draws follow row order.
    if (params.consistent) {
        for (int c = 0; c < chunks; ++c) body(c, random);
        return;
    }
    // Each chunk gets its own generator, so concurrent chunks share no random state, and its seed
    // depends on this one draw and the chunk number, not on scheduling.
    const uint32_t s = (uint32_t)random->nextInt64();
    std::vector<JavaUtil::Random> rngs;
    rngs.reserve((size_t)std::max(chunks, 0));
    for (int c = 0; c < chunks; ++c) {
        // s >> 2 as an arithmetic shift of the signed value.
        const uint32_t shifted = (uint32_t)((int32_t)s >> 2);
        // The unsigned arithmetic wraps by design. For one s, different chunk numbers always give
        // different h.
        const uint32_t h = s ^ ((uint32_t)c + 0x9E3779B9u + (s << 6) + shifted);
        rngs.emplace_back((int64_t)(int32_t)h);
    }
    runChunks(coop, chunks, [&](int c) { body(c, &rngs[(size_t)c]); });
}

// Finds the annotation with the lowest positive minus negative score, the one that speaks most for
// the negative model. Differences of 1.2, -0.7 and 0.3 give culprit 1; ties keep the lower index,
// and a row with no usable annotation gets -1. The index follows the current order of x, so it
// must be looked up in the reordered names.
void GaussianMixtureModel::findCulprit(std::vector<Datum*>& data, GaussianMixtureModel* pos,
                                       GaussianMixtureModel* neg) {
    static TimerStat* timer = getTimer("findCulprit");
    ScopedTimer st(timer);
    runChunks(pos->coop, pos->chunkCount(data.size()), [&](int c) {
        size_t b, e;
        pos->chunkRange(c, data.size(), &b, &e);
        for (size_t n = b; n < e; ++n) {
            Datum* d = data[n];
            double best = DBL_MAX;
            int culprit = -1;
            for (size_t a = 0; a < d->x.size(); ++a) {
                const double p = pos->evaluateDatumInOneDimension(*d, (int)a);
                const double q = neg->evaluateDatumInOneDimension(*d, (int)a);
                if (!std::isnan(p) && !std::isnan(q) && p - q < best) {
                    best = p - q;
                    culprit = (int)a;
                }
            }
            d->culprit = culprit;
        }
    });
}

// Sorted ascending and walked backwards, so the heaviest component is printed first under its
// original index.
void GaussianMixtureModel::dump(FILE* out) const {
    std::vector<std::pair<double, int>> order;
    for (size_t k = 0; k < mixtureWeightLog10.size(); ++k) order.emplace_back(mixtureWeightLog10[k], (int)k);
    std::sort(order.begin(), order.end());
    std::fprintf(out, "GaussianMixtureModel: \n");
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        std::fprintf(out, "Gaussians[%d]:\n", it->second);
        std::fprintf(out, "    mixtureWeightLog10 = %f\n", it->first);
        gaussians[(size_t)it->second]->dump(out, "    ");
    }
}
