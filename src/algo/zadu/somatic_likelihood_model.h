// The Dirichlet allele-fraction model of the somatic site callers: the reads of one sample are
// draws from a mixture of alleles whose fractions follow a Dirichlet distribution. From a
// read-by-allele matrix of log10 likelihoods (read-major, column 0 the reference) it computes the
// posterior Dirichlet (mean-field fixed point), the log10 marginal likelihood of the reads and,
// per alternative allele, the log10 odds that the allele is present. Stateless; any thread.
//
// Rows that carry no information are left out of every sum: a row holding a NaN, or whose values
// are all minus infinity, would make every responsibility NaN and the fixed point never settle.
// The fixed point also stops after kMaxIterations whatever its change.
#pragma once

#include <cstddef>
#include <vector>

class SomaticLikelihoodModel {
public:
    static constexpr int kMaxIterations = 1000;
    static constexpr double kConvergence = 0.001;

    static double digamma(double x);
    static void expectedLog10Fractions(const std::vector<double>& alpha, std::vector<double>& out);
    static void expectedAlleleCounts(size_t nRead, size_t nAllele, const std::vector<double>& log10Likelihoods,
                                     const std::vector<double>& alpha, std::vector<double>& counts);
    // Returns the number of iterations run.
    static int getAlleleFractionsPosterior(size_t nRead, size_t nAllele, const std::vector<double>& log10Likelihoods,
                                           const std::vector<double>& priorPseudocounts, std::vector<double>& posterior);
    static double log10Evidence(size_t nRead, size_t nAllele, const std::vector<double>& log10Likelihoods,
                                const std::vector<double>& priorPseudocounts);
    static void alleleLods(size_t nRead, size_t nAllele, const std::vector<double>& log10Likelihoods,
                           std::vector<double>& lods);
    // Whether a row takes part: no NaN, and some value above minus infinity.
    static bool usableRow(const double* row, size_t nAllele);
};
