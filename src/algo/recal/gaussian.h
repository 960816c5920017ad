#pragma once
// The components of the recalibration's Gaussian mixtures.
//
// A MultivariateGaussian is a mean, a covariance, the covariance's cached inverse and the cached
// log10 normalising term of the density; it scores a row as log10 N(x; mu, sigma) after
// prepareEvaluation. A BayesianMultivariateGaussian adds the variational-Bayes hyper-parameters
// (hp_a, hp_b, hp_lambda) and one maximisation step, maximizeAll, done for every component of a
// mixture at once: pool tasks fill per-chunk partial sums (chunk t writes only slot t), and the
// calling thread then adds the slots in chunk order, so the result is the same bits for any number
// of threads and depends on partsize only through the grouping of the sums. Given a block size, the
// slots are fixed blocks of rows instead and each task takes whole blocks: the sums are then the
// same bits for every partsize too (what `--consistent` asks of a whole run).
//
// Matrices are dense, row-major uBLAS matrices. The factorisations are LAPACK's, called on the
// row-major buffer as if it were column-major with uplo 'L': for a symmetric matrix that is the
// row-major upper triangle, and the inverse comes back there before `symmetrize` mirrors it.
// Covariances that cannot be factorised raise std::runtime_error naming the component.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// ublas's type check (on in builds without NDEBUG) copies through std::allocator::construct, which
// C++20 removed: off in every build, so that each build compiles the same code.
#ifndef BOOST_UBLAS_TYPE_CHECK
#define BOOST_UBLAS_TYPE_CHECK 0
#endif
#include <boost/numeric/ublas/matrix.hpp>
#include <boost/numeric/ublas/vector.hpp>

#include "algo/recal/mixture_datum.h"

class thread_coop;
namespace JavaUtil {
class Random;
}

// Storage in std::vector: uBLAS's own array type calls allocator members that C++20 removed.
using UVector = boost::numeric::ublas::vector<double, std::vector<double>>;
using UMatrix = boost::numeric::ublas::matrix<double, boost::numeric::ublas::row_major, std::vector<double>>;

// m(i, j) = m(j, i) for every j < i: the upper triangle copied into the lower one.
void symmetrize(UMatrix& m);

class MultivariateGaussian {
public:
    explicit MultivariateGaussian(int dims);
    virtual ~MultivariateGaussian() = default;
    MultivariateGaussian(const MultivariateGaussian&) = delete;
    MultivariateGaussian& operator=(const MultivariateGaussian&) = delete;

    // log10 of the density at the row's x under the cached terms.
    double evaluateDatumLog10(const Datum& datum) const;
    // Sum over i of (mu[i] - values[i])^2.
    double distanceSquared(const double* values) const;
    // sigmaInverse = inverse of sigma; std::runtime_error when sigma cannot be inverted.
    void invertSigma();
    // The plain normalising term of the density.
    double computeDenominatorLog10() const;
    // Inverse, row views and normalising term for evaluateDatumLog10.
    void prepareEvaluation();
    // Makes sigma factorisable by ridge additions to its diagonal and inverts it; false when it
    // ran out of attempts (or LAPACK refused the arguments).
    bool regularize(double ridge);
    void initRandomMu(JavaUtil::Random* random);
    void initRandomSigma(JavaUtil::Random* random);
    // The text dump: hyper-parameters, mean and covariance rows, each line after `prefix`.
    void dump(FILE* out, const char* prefix) const;
    // The determinant of sigma by LU factorisation (1 for n < 1).
    double determinant() const;

    int dims;
    int index = 0;  // position in its mixture, for error messages
    UVector mu;
    UMatrix sigma;
    UMatrix sigmaInverse;
    std::vector<const double*> sigmaInverseRows;
    double probSum = 0.0;
    double hp_a = 0.0;
    double hp_b = 0.0;
    double hp_lambda = 0.0;
    double cachedDenomLog10 = 0.0;

protected:
    void setInverseRows();
};

class BayesianMultivariateGaussian : public MultivariateGaussian {
public:
    BayesianMultivariateGaussian(int dims, double shrinkage, double dirichlet, double priorCounts);

    // The variational normalising term given the sum of hp_lambda over the mixture; also cached.
    double prepareVariationalEvaluation(double sumLambda);
    void resetAccumulators(int chunks, bool ml);
    void finishMu(int chunks, const UVector& priorMu, double shrinkage);
    void finishSigma(int chunks, const UVector& priorMu, const UMatrix& priorSigma, bool ml, double shrinkage,
                     double dirichlet, double priorCounts);

    using Components = std::vector<BayesianMultivariateGaussian*>;
    using Responsibilities = std::vector<std::vector<double>>;
    // The mean and scatter passes of one chunk [begin, end) over every component.
    static void accumMuAll(const std::vector<Datum*>& data, const Responsibilities& resp, const Components& comps,
                           int begin, int end, int chunk);
    static void accumSigmaAll(const std::vector<Datum*>& data, const Responsibilities& resp, const Components& comps,
                              int begin, int end, int chunk);
    // One maximisation step of every component; chunks of partsize rows run on coop (null: here).
    // blockRows > 0: the partial sums are kept per block of blockRows rows (see SumSlots::blocks).
    static void maximizeAll(const std::vector<Datum*>& data, const Responsibilities& resp, const Components& comps,
                            const UVector& priorMu, const UMatrix& priorSigma, thread_coop* coop, double shrinkage,
                            double dirichlet, double priorCounts, int partsize, bool ml, int blockRows = 0);

    UMatrix wishart;
    UMatrix sigmaAccum;
    double muWeight = 0.0;
    double priorWeight = 0.0;
    std::vector<double> partialSums;
    std::vector<UVector> partialMu;
    std::vector<UMatrix> partialSigma;
};

// Runs chunk bodies 0..chunks-1: as pool tasks when coop is set (waiting as thread_coop::wait_all
// does, so the first error in chunk order is raised after all have ended), else in order here.
void runChunks(thread_coop* coop, int chunks, const std::function<void(int)>& body);

// Rows per block of the sums that must not depend on partsize: small enough that a few thousand
// rows still make several blocks for the pool, large enough that the per-block partials (one
// scatter matrix per component) stay a small fraction of the data.
constexpr int kSumBlockRows = 1024;

// How a summing pass over `rows` rows is cut. Slot s holds the partial sums of rows
// [s * slotRows, min(rows, (s + 1) * slotRows)), summed in row order; the calling thread adds the
// slots in slot order after the pass. A pool task covers `perTask` consecutive slots.
struct SumSlots {
    int rows = 0;
    int slotRows = 1;
    int count = 0;
    int perTask = 1;

    // The slots are the partsize chunks (one task each): C's (rows - 1) / partsize + 1 of them,
    // so no rows give one empty slot (none at partsize 1). The sums depend on partsize.
    static SumSlots chunks(int rows, int partsize);
    // Slots of blockRows rows whatever the partsize, and tasks of whole blocks, partsize rounded
    // up (at least one block): the sums are the same bits for every partsize and thread count.
    static SumSlots blocks(int rows, int partsize, int blockRows);

    int tasks() const { return count == 0 ? 0 : (count - 1) / perTask + 1; }
    void range(int slot, int* begin, int* end) const;
};

// Runs body(slot, begin, end) for every slot, perTask slots in order per task, the tasks as in
// runChunks.
void runSlots(thread_coop* coop, const SumSlots& slots, const std::function<void(int, int, int)>& body);
