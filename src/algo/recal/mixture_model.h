#pragma once
// GaussianMixtureModel: a mixture of K BayesianMultivariateGaussian components fitted to the rows'
// annotation vectors by variational-Bayes EM, then used to score rows.
//
// All probabilities are log10 values; sums of probabilities are formed relative to the largest
// term. Bulk work runs in chunks of `partsize` rows as tasks on the pool `coop` (null: on the
// calling thread). Every phase is entered from one thread, which changes components and weights
// only between phases; chunk bodies write only their own rows and their own chunk sums.
//
// Random draws: initialisation draws from the shared generator on the calling thread. Scoring
// gives each chunk its own generator seeded from one draw of the shared one, so scores do not
// depend on the thread count; with `consistent` the chunks run in order here and draw from the
// shared generator, so scores do not depend on `partsize` either.
//
// Sums over rows (the nearest-mean passes and the M-step) are added chunk by chunk in chunk order:
// the same bits at any thread count, but a different partsize groups them differently. With
// `consistent` they are kept per fixed block of kSumBlockRows rows and the blocks added in order,
// so the whole fit, and with it every score, is the same for every partsize as well.
//
// A NaN score clears `valid` and stops the scoring; it is reported to the caller, which decides
// what the run does about it.
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "algo/recal/gaussian.h"
#include "algo/recal/mixture_datum.h"

class GaussianMixtureModel {
public:
    GaussianMixtureModel(int numGaussians, int numAnnotations, const MixtrainParams& params,
                         JavaUtil::Random* random);
    virtual ~GaussianMixtureModel();
    GaussianMixtureModel(const GaussianMixtureModel&) = delete;
    GaussianMixtureModel& operator=(const GaussianMixtureModel&) = delete;

    // Random start, nearest-mean passes, EM to convergence (or max_iter), final evaluation.
    void expectationMaximization(std::vector<Datum*>& data);
    // negative false: lod = the mixture score; true: lod = prior - score + lod (the earlier lod
    // being the other model's score), or (u + 1) * min_accept_lod when that lod is infinite.
    void evaluateData(std::vector<Datum*>& data, bool negative);
    // Every row's culprit: the annotation least likely under pos relative to neg (-1 for none).
    static void findCulprit(std::vector<Datum*>& data, GaussianMixtureModel* pos, GaussianMixtureModel* neg);
    void dump(FILE* out) const;

    double evaluateDatum(Datum& datum, JavaUtil::Random* rng) const;
    // Missing annotations drawn iter_for_marginal times from the standard normal; log10 of the
    // mean likelihood (NaN when nothing was drawn).
    double evaluateDatumMarginalized(Datum& datum, JavaUtil::Random* rng) const;
    double evaluateDatumInOneDimension(const Datum& datum, int a) const;

    int numGaussians;
    MixtrainParams params;
    size_t numAnnotations;
    UVector priorMu;
    UMatrix priorSigma;
    // The components (views of `owned`, the list maximizeAll takes).
    std::vector<BayesianMultivariateGaussian*> gaussians;
    std::vector<double> mixtureWeightLog10;
    std::vector<std::vector<double>> responsibilities;
    bool prepared = false;
    std::atomic<bool> valid{true};
    JavaUtil::Random* random;
    thread_coop* coop = nullptr;
    // Called after every EM iteration with its index and weight delta (traces of the fit).
    std::function<void(int, double)> onIteration;

    // The steps of the fit, in the order expectationMaximization takes them.
    void initRandomModel(std::vector<Datum*>& data, int passes);
    void assignNearestGaussians(std::vector<Datum*>& data);
    void updateMeans(std::vector<Datum*>& data);
    void EStep(std::vector<Datum*>& data);
    void MStep(std::vector<Datum*>& data);
    double updateMixtureWeights();
    void evaluateModelParam(std::vector<Datum*>& data);

private:
    std::vector<std::unique_ptr<BayesianMultivariateGaussian>> owned;
    // The number of chunks of `rows` rows (C integer arithmetic: 0 rows, partsize 1 give none).
    int chunkCount(size_t rows) const;
    // The block size of the sums under `consistent`; 0 (the sums go by chunk) otherwise.
    int sumBlockRows() const;
    void chunkRange(int chunk, size_t rows, size_t* begin, size_t* end) const;
    // m + log10(sum of 10^(v - m)) over the components' weighted densities of x.
    double mixtureLog10(const Datum& datum, double* scratch) const;
};
