// Allele-count models: from every sample's genotype likelihoods and a prior over the total ALT
// allele count (AC), the posterior that no sample carries an ALT allele (QUAL is -10 times its
// log10), the same per ALT allele, and the most likely AC per ALT (MLEAC).
//
// Bi-allelic sites are solved exactly by a dynamic programme over samples and allele counts that
// stops once the likelihood has fallen 6 log10 units below its maximum. Multi-allelic sites are
// reduced to one bi-allelic problem per ALT (that ALT against all other alleles) plus one of REF
// against all ALTs together; the latter gives the site's QUAL. The multinomial model estimates
// allele frequencies by EM instead. Everything is in log10 units.
#pragma once

#include <cstddef>
#include <vector>

#include "algo/genotype_likelihoods.h"

// The largest ploidy the models accept; their rows are kept per ploidy.
inline constexpr int kMaxModelPloidy = 64;

// Checks every sample with data: a ploidy from 1 to kMaxModelPloidy and exactly
// C(ploidy + alts, alts) likelihoods. Returns the index of the first bad sample, or -1.
int findBadLikelihoods(const std::vector<GenotypeLikelihoods>& gls, int alts);

// log10(1 - 10^x), exact near 0 and -infinity (never NaN) for x >= 0.
double log10OneMinusPow10(double x);

// Bi-allelic kernels; gl lists have ploidy + 1 entries (entry c: c ALT copies).
void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                               AlleleCountResult& result, bool skipFlat);
void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                                 AlleleCountResult& result, bool skipFlat);

// The models. log10Priors[k] is the log10 prior of AC = k and covers every chromosome of the
// samples used. The likelihood lists must hold the full genotype set (findBadLikelihoods); a list
// of another length throws std::length_error, so input data never makes a model read past it.
struct BiAllelicDiploidACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                        AlleleCountResult& result);
};
struct BiAllelicACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                        AlleleCountResult& result);
};
struct MultiAllelicDiploidACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                        AlleleCountResult& result);
};
struct MultiAllelicACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                        AlleleCountResult& result);
};
struct MultinomialACModel {
    // alpha: alts + 1 pseudo-counts, REF first.
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& alpha,
                        AlleleCountResult& result);
    // The EM stops after this many rounds even when it has not settled.
    static constexpr int kMaxIterations = 1000;
};

// Normalised log10 posterior of every genotype of one sample under the allele frequencies.
void multinomial_genotype_posteriors(double* out, const double* log10Freqs, const std::vector<double>& gl, int ploidy,
                                     GenotypeIndex& gi);

// Quantises a reduced likelihood list to whole phred units after shifting its maximum to 0.
void quantizeLikelihoods(std::vector<double>& gl);
