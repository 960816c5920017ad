#pragma once
// The tuning block of the recalibration and the row type its Gaussian mixtures read.
//
// Kept apart from the models and from Mixtrain, so that the algo (which fills both) and the
// mixture code (which only reads the block and scores the rows) share them without an include loop.
#include <cstdint>
#include <vector>

class MultivariateGaussian;

// Mixtrain's tuning options, copied whole into every GaussianMixtureModel.
struct MixtrainParams {
    double shrinkage = 1.0;
    double dirichlet = 0.001;
    double prior_counts = 20.0;
    double max_mq = 0.0;
    int32_t max_gaussians = -1;  // resolved by Mixtrain from the variant type
    int32_t max_neg_gaussians = 2;
    int32_t kmeans_iter = 100;
    int32_t max_iter = 150;
    int32_t min_iter = 2;
    int32_t min_training_variants = 1000;
    int32_t iter_for_marginal = 20;
    int32_t iter_for_marginal_mode = 0;
    double std_thresh = 10.0;
    double prob_tol = 0.002;
    double min_accept_lod = -2000.0;
    double bad_lod_thresh = -5.0;
    int32_t consistent = 0;
    int32_t partsize = 131072;
    int32_t debug = 0;
};

// One training row: the annotation vector with its missing marks, and what the models write back.
class Datum {
public:
    virtual ~Datum() = default;
    // `x` to n values (kept, new ones 0.0) and `missing` to n bits (kept, new ones set).
    virtual void resize(int n) {
        x.resize((size_t)n, 0.0);
        missing.resize((size_t)n, true);
    }
    // Annotation a is missing: its bit when the marks are filled in, its value NaN otherwise.
    bool isMissing(size_t a) const { return missing.empty() ? x[a] != x[a] : (bool)missing[a]; }

    double prior = 2.0;  // log10 prior odds once collection ends
    double lod = 0.0;
    const MultivariateGaussian* gaussian = nullptr;  // nearest component while a model starts
    int culprit = -1;
    std::vector<double> x;
    std::vector<bool> missing;
};

// A row of one call-set record, with the site fields and resource marks of the recalibration.
class VariantDatum : public Datum {
public:
    bool known = false;
    bool truth = false;
    bool training = false;
    bool bad = false;
    bool ti = false;
    bool snp = false;
    bool outlier = false;
    bool aggre = false;
    int cc = 0;
    int16_t alleleClass = 0;
    int16_t altCount = 0;
    double qual = 0.0;
    uint32_t pos = 0;
    uint32_t refLength = 0;
    int contig = -1;
};
