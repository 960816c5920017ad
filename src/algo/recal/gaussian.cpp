/*
 * Evaluates multivariate Gaussians and runs the maximisation step for a mixture of them, either
 * maximum-likelihood or variational Bayes. maximizeAll takes data and responsibilities, clears the
 * accumulators, gathers weighted sums per slot, finishes the means, then gathers scatter around
 * those means and finishes the covariances. Slots run on a thread pool or inline, and their
 * partial results are added in slot order, so scheduling does not alter the sums. Before a datum
 * is evaluated, prepareEvaluation or prepareVariationalEvaluation must refresh the inverse, its
 * row pointers and the cached constant from sigma.
 */
#include "algo/recal/gaussian.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <stdexcept>

#include <boost/math/special_functions/digamma.hpp>

#include "base/coop/thread_coop.h"
#include "base/java_random.h"
#include "base/timer.h"
#include "algo/recal/lapack_calls.h"

namespace {

constexpr double kHalfLog10E = 0.21714724095162588;  // log10(e) / 2
constexpr double kLog10TwoPi = 0.798179868358115;
// Logs of the smallest normal double, base 10 here and natural below. They replace the log
// determinant when a Cholesky factorization fails, which keeps the cached constant finite.
constexpr double kLog10MinNormal = -307.6526555685888;
constexpr double kLnMinNormal = -708.3964185322641;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kLn10 = 2.302585092994046;

// Digamma in extended precision, rounded to double; poles and overflow raise Boost's errors.
double digamma(double x) { return (double)boost::math::digamma((long double)x); }

// A row-major copy of m in a plain buffer, as LAPACK takes it.
std::vector<double> buffer(const UMatrix& m) {
    std::vector<double> b(m.size1() * m.size2());
    for (size_t i = 0; i < m.size1(); ++i)
        for (size_t j = 0; j < m.size2(); ++j) b[i * m.size2() + j] = m(i, j);
    return b;
}

// Stack room for the per-row vectors of the common small dimensions; the heap beyond.
class Scratch {
public:
    // data_ may point into the object's own stack_, so a Scratch must stay where it was built and
    // not be copied. Up to 32 elements start uninitialised, so callers fill them before reading.
    explicit Scratch(size_t n) {
        if (n > kStack) heap_.resize(n);
        data_ = n > kStack ? heap_.data() : stack_;
    }
    double& operator[](size_t i) { return data_[i]; }

private:
    static constexpr size_t kStack = 32;
    double stack_[kStack];
    std::vector<double> heap_;
    double* data_;
};

}  // namespace

// The upper triangle is the source: m(2, 0) takes the value of m(0, 2). Callers must therefore
// have filled the upper half, as invertSigma and accumSigmaAll do.
void symmetrize(UMatrix& m) {
    for (size_t i = 0; i < m.size1(); ++i)
        for (size_t j = 0; j < i; ++j) m(i, j) = m(j, i);
}

void runChunks(thread_coop* coop, int chunks, const std::function<void(int)>& body) {
    if (!coop) {
        for (int c = 0; c < chunks; ++c) body(c);
        return;
    }
    // The tasks hold body by reference, so this call has to wait for them before it returns. The
    // wait also makes each runChunks call a barrier between the phases of maximizeAll.
    std::vector<std::future<void>> futures;
    futures.reserve((size_t)chunks);
    for (int c = 0; c < chunks; ++c) futures.push_back(coop->submit([&body, c] { body(c); }));
    coop->wait_all(futures.begin(), futures.end());
}

SumSlots SumSlots::chunks(int rows, int partsize) {
    SumSlots s;
    s.rows = rows;
    s.slotRows = partsize;
    // Rounds up: 10 rows with partsize 4 give 9 / 4 + 1 = 3 slots. For zero rows the division
    // truncates toward zero, so a partsize above 1 still yields one empty slot.
    s.count = (rows - 1) / partsize + 1;
    return s;
}

// Slot borders depend on blockRows alone, so changing partsize regroups slots into tasks without
// changing which rows are summed together. With partsize 1000 and blockRows 256, a task takes
// (1000 + 255) / 256 = 4 slots.
SumSlots SumSlots::blocks(int rows, int partsize, int blockRows) {
    SumSlots s;
    s.rows = rows;
    s.slotRows = blockRows;
    s.count = rows == 0 ? 0 : (rows - 1) / blockRows + 1;
    s.perTask = (int)std::max<long long>(1, ((long long)partsize + blockRows - 1) / blockRows);
    return s;
}

void SumSlots::range(int slot, int* begin, int* end) const {
    *begin = (int)std::min<long long>((long long)slot * slotRows, rows);
    *end = (int)std::min<long long>((long long)(slot + 1) * slotRows, rows);
}

void runSlots(thread_coop* coop, const SumSlots& slots, const std::function<void(int, int, int)>& body) {
    runChunks(coop, slots.tasks(), [&](int t) {
        // Tasks take disjoint runs of consecutive slots, so body may write to storage indexed by
        // its slot without a lock. The last run is cut at slots.count.
        const int first = t * slots.perTask;
        const int last = std::min(slots.count, first + slots.perTask);
        for (int s = first; s < last; ++s) {
            int b, e;
            slots.range(s, &b, &e);
            body(s, b, e);
        }
    });
}

// The row pointers stay null until setInverseRows runs, so a new object cannot be evaluated before
// one of the prepare methods.
MultivariateGaussian::MultivariateGaussian(int dims)
    : dims(dims),
      mu(boost::numeric::ublas::zero_vector<double>((size_t)dims)),
      sigma(boost::numeric::ublas::zero_matrix<double>((size_t)dims, (size_t)dims)),
      sigmaInverse((size_t)dims, (size_t)dims),
      sigmaInverseRows((size_t)dims, nullptr) {}

double MultivariateGaussian::evaluateDatumLog10(const Datum& datum) const {
    const size_t n = (size_t)dims;
    Scratch d(n);
    for (size_t i = 0; i < n; ++i) d[i] = datum.x[i] - mu[i];
    double q = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double* row = sigmaInverseRows[i];
        double y = 0.0;
        for (size_t j = 0; j < n; ++j) y += row[j] * d[j];
        q += y * d[i];
    }
    // The density holds exp(-q / 2), whose log10 is -q * log10(e) / 2. After
    // prepareVariationalEvaluation the same formula works on an inverse scaled by hp_a and on the
    // variational constant.
    return q * -kHalfLog10E + cachedDenomLog10;
}

double MultivariateGaussian::distanceSquared(const double* values) const {
    double s = 0.0;
    for (int i = 0; i < dims; ++i) {
        const double d = mu[(size_t)i] - values[i];
        s += d * d;
    }
    return s;
}

// Factors a copy of sigma by Cholesky and inverts from the factor, leaving sigma itself unchanged.
// Throws if sigma is not positive definite. The row pointers are not refreshed here.
void MultivariateGaussian::invertSigma() {
    std::vector<double> a = buffer(sigma);
    if (lapack::potrf(dims, a.data()) != 0)
        throw std::runtime_error("Singular matrix (Gaussian component " + std::to_string(index) + ")");
    if (lapack::potri(dims, a.data()) != 0)
        throw std::runtime_error("Failed matricx inverse (Gaussian component " + std::to_string(index) + ")");
    UMatrix inv((size_t)dims, (size_t)dims);
    for (size_t i = 0; i < (size_t)dims; ++i)
        for (size_t j = 0; j < (size_t)dims; ++j) inv(i, j) = a[i * (size_t)dims + j];
    // potri fills just one triangle of the inverse; the other still holds old data until it is
    // mirrored.
    symmetrize(inv);
    sigmaInverse = inv;
}

// The pointers refer to sigmaInverse's own storage and must be set again whenever that storage is
// replaced. Scaling the matrix in place keeps them valid.
void MultivariateGaussian::setInverseRows() {
    sigmaInverseRows.assign((size_t)dims, nullptr);
    // Row-major storage: row i starts at i * n.
    const double* base = sigmaInverse.data().data();
    for (size_t i = 0; i < (size_t)dims; ++i) sigmaInverseRows[i] = base + i * (size_t)dims;
}

double MultivariateGaussian::computeDenominatorLog10() const {
    std::vector<double> a = buffer(sigma);
    const int info = lapack::potrf(dims, a.data());
    double log10det = 0.0;
    if (info == 0) {
        double s = 0.0;
        // The determinant is the squared product of the factor's diagonal, so summing logs avoids
        // overflow and underflow. For one dimension with sigma = 4 the factor is 2, and 2 *
        // log10(2) = 0.602 = log10(4).
        for (size_t i = 0; i < (size_t)dims; ++i) s += std::log10(a[i * (size_t)dims + i]);
        log10det = 2 * s;
    } else {
        std::fprintf(stderr, "Cholesky factorization failed (info = %d)\n", info);
        log10det = kLog10MinNormal;
    }
    return (-dims) * 0.5 * kLog10TwoPi - 0.5 * log10det;
}

// The inversion comes first because the row pointers refer to its result. It throws on a singular
// sigma, so the constant is not computed in that case.
void MultivariateGaussian::prepareEvaluation() {
    invertSigma();
    setInverseRows();
    cachedDenomLog10 = computeDenominatorLog10();
}

// Makes sigma invertible by adding ridge to its diagonal, and returns true once a factorization in
// the loop succeeds. It updates sigmaInverse but neither the row pointers nor the cached constant,
// so a prepare method is still needed before evaluation.
bool MultivariateGaussian::regularize(double ridge) {
    const size_t n = (size_t)dims;
    // A component with practically no weight has no usable scatter, so it restarts from ridge
    // times the identity.
    if (probSum < 1e-10) {
        probSum = 1e-10;
        sigma = boost::numeric::ublas::zero_matrix<double>(n, n);
        for (size_t i = 0; i < n; ++i) sigma(i, i) = ridge;
    }
    for (int attempt = 0; attempt < dims; ++attempt) {
        std::vector<double> a = buffer(sigma);
        const int info = lapack::potrf(dims, a.data());
        if (info == 0) {
            invertSigma();
            return true;
        }
        // A negative info means LAPACK rejected an argument, which a larger diagonal would not
        // cure.
        if (info < 0) {
            invertSigma();
            return false;
        }
        for (size_t i = 0; i < n; ++i) sigma(i, i) += ridge;
    }
    // Reached after dims failed attempts, with dims * ridge added in total. The last addition has
    // not been tested yet: this inversion throws if it was not enough, otherwise the result is
    // still false.
    invertSigma();
    return false;
}

void MultivariateGaussian::initRandomMu(JavaUtil::Random* random) {
    // Maps a uniform draw of 0 to -4 and 1 to 4. One draw is used per dimension, in order, so a
    // seed reproduces the same means.
    for (size_t i = 0; i < (size_t)dims; ++i) mu[i] = 8 * random->nextUniform() - 4;
}

void MultivariateGaussian::initRandomSigma(JavaUtil::Random* random) {
    const size_t n = (size_t)dims;
    // Sigma is built as L times its transpose from a random lower-triangular L. Diagonal entries
    // have magnitude of at least 0.55, never zero, which makes sigma symmetric and positive
    // definite.
    UMatrix l = boost::numeric::ublas::zero_matrix<double>(n, n);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i; j < n; ++j) {
            // The magnitude is drawn before the sign, column by column. Changing that order
            // changes the matrices a given seed produces.
            const double u = 0.55 + 1.25 * random->nextUniform();
            l(j, i) = u * (random->nextBool() ? -1 : 1);
            if (j > i) l(i, j) = 0;
        }
    }
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            double s = 0.0;
            for (size_t k = 0; k < n; ++k) s += l(i, k) * l(j, k);
            sigma(i, j) = s;
        }
}

// Uses LU rather than Cholesky, so the determinant can be formed, sign included, for a sigma that
// is not positive definite. Zero dimensions give the empty product, 1.
double MultivariateGaussian::determinant() const {
    if (dims < 1) return 1;
    std::vector<double> a = buffer(sigma);
    std::vector<int> pivots((size_t)dims);
    lapack::getrf(dims, a.data(), pivots.data());
    double det = 1;
    for (size_t i = 0; i < (size_t)dims; ++i) {
        det *= a[i * (size_t)dims + i];
        // Pivots are 1-based, and an entry that differs from its own position records one row
        // swap, which flips the sign. Pivots {2, 2} mean a single swap.
        if (pivots[i] != (int)i + 1) det = -det;
    }
    return det;
}

namespace {
// printf into a growing string: a dump line is as long as its numbers make it.
void appendf(std::string& s, const char* fmt, double v) {
    char b[512];
    // snprintf returns the full length without the terminator, so a result of 512 or more means
    // the text was cut and must be formatted again into a buffer of that length plus one.
    const int len = std::snprintf(b, sizeof(b), fmt, v);
    if (len < (int)sizeof(b)) {
        s.append(b, (size_t)len);
        return;
    }
    std::string big((size_t)len + 1, '\0');
    std::snprintf(big.data(), big.size(), fmt, v);
    s.append(big.data(), (size_t)len);
}
}  // namespace

void MultivariateGaussian::dump(FILE* out, const char* prefix) const {
    const double det = determinant();
    std::fprintf(out, "%shp_a = %f, hp_b = %f, hp_lambda = %f, probSum = %f, cachedDenomLog10 = %f, det = %f\n", prefix,
                 hp_a, hp_b, hp_lambda, probSum, cachedDenomLog10, det);
    std::string line = std::string(prefix) + "mu = [ ";
    for (size_t i = 0; i < (size_t)dims; ++i) appendf(line, "%5.6f\t", mu[i]);
    // Removes the tab that follows the last number.
    line.pop_back();
    line += " ]";
    std::fprintf(out, "%s\n", line.c_str());
    for (size_t i = 0; i < (size_t)dims; ++i) {
        line = i == 0 ? std::string(prefix) + "sigma = " : "        " + std::string(prefix);
        for (size_t j = 0; j < (size_t)dims; ++j) appendf(line, "%5.6f\t", sigma(i, j));
        line.pop_back();
        std::fprintf(out, "%s\n", line.c_str());
    }
}

BayesianMultivariateGaussian::BayesianMultivariateGaussian(int dims, double shrinkage, double dirichlet,
                                                           double priorCounts)
    : MultivariateGaussian(dims),
      wishart(boost::numeric::ublas::zero_matrix<double>((size_t)dims, (size_t)dims)),
      sigmaAccum(boost::numeric::ublas::zero_matrix<double>((size_t)dims, (size_t)dims)) {
    // The hyperparameters start as the priors alone, as if no data had been seen. In variational
    // mode finishSigma replaces them with the component's weight plus the priors it is given.
    hp_a = priorCounts;
    hp_b = shrinkage;
    hp_lambda = dirichlet;
    cachedDenomLog10 = 0;
}

// Sets up evaluateDatumLog10 to return the expected log10 weight plus log density under the
// variational posterior. sumLambda is the total of hp_lambda over the mixture, so it must be taken
// after all components are updated.
double BayesianMultivariateGaussian::prepareVariationalEvaluation(double sumLambda) {
    const size_t n = (size_t)dims;
    invertSigma();
    // Sigma holds unnormalised scatter in variational mode, so multiplying its inverse by hp_a
    // gives the expected precision.
    sigmaInverse *= hp_a;
    setInverseRows();
    double s = 0.0;
    // hp_a must exceed dims - 1 to keep the arguments positive. With dims = 3 and hp_a = 2, the
    // step j = 2 asks for digamma(0), a pole that raises an error.
    for (size_t j = 0; j < n; ++j) s += digamma((hp_a - (double)j) * 0.5);
    std::vector<double> a = buffer(sigma);
    const int info = lapack::potrf(dims, a.data());
    double lnDet;
    if (info == 0) {
        double sum = 0.0;
        for (size_t i = 0; i < n; ++i) sum += std::log(a[i * n + i]);
        lnDet = 2 * sum;
    } else {
        std::fprintf(stderr, "Cholesky factorization failed (info = %d)\n", info);
        lnDet = kLnMinNormal;
    }
    // Half the expected log determinant of the precision, in natural logs; pi below is the
    // expected log mixture weight.
    const double lambda = (s - lnDet + (double)dims * kLn2) * 0.5;
    const double pi = digamma(hp_lambda) - digamma(sumLambda);
    const double b = -(double)dims / (2 * hp_b);
    // No 2 pi term is included. It is equal for components of the same dimension and cancels when
    // their values are normalised against each other. Dividing by ln(10) matches the log10 scale
    // of evaluateDatumLog10.
    cachedDenomLog10 = (b + (lambda + pi)) / kLn10;
    return cachedDenomLog10;
}

// chunks must equal the slot count of the passes that follow, because each slot writes to its own
// partial entries. Sigma is cleared too, since finishSigma adds onto it.
void BayesianMultivariateGaussian::resetAccumulators(int chunks, bool ml) {
    const size_t n = (size_t)dims;
    mu = boost::numeric::ublas::zero_vector<double>(n);
    sigma = boost::numeric::ublas::zero_matrix<double>(n, n);
    wishart = boost::numeric::ublas::zero_matrix<double>(n, n);
    sigmaAccum = boost::numeric::ublas::zero_matrix<double>(n, n);
    probSum = ml ? 0 : 1e-10;
    partialSums.assign((size_t)chunks, 0.0);
    partialMu.assign((size_t)chunks, boost::numeric::ublas::zero_vector<double>(n));
    partialSigma.assign((size_t)chunks, boost::numeric::ublas::zero_matrix<double>(n, n));
}

void BayesianMultivariateGaussian::finishMu(int chunks, const UVector& priorMu, double shrinkage) {
    const size_t n = (size_t)dims;
    for (size_t t = 0; t < (size_t)chunks; ++t) {
        probSum += partialSums[t];
        mu += partialMu[t];
    }
    if (probSum < 1e-10) probSum = 1e-10;
    // mu is now the plain weighted mean of the data. accumSigmaAll needs it in this form, so the
    // pull toward the prior mean waits until finishSigma.
    mu /= probSum;
    // With probSum = 30 and shrinkage = 10, the data mean weighs 0.75, the prior mean 0.25, and f
    // is 7.5. A nearly empty component falls back to the prior mean when shrinkage is positive.
    muWeight = probSum / (shrinkage + probSum);
    priorWeight = 1 - muWeight;
    const double f = muWeight * shrinkage;
    for (size_t i = 0; i < n; ++i)
        for (size_t k = 0; k < n; ++k) wishart(i, k) = f * (mu[i] - priorMu[i]) * (mu[k] - priorMu[k]);
}

void BayesianMultivariateGaussian::finishSigma(int chunks, const UVector& priorMu, const UMatrix& priorSigma, bool ml,
                                               double shrinkage, double dirichlet, double priorCounts) {
    for (size_t t = 0; t < (size_t)chunks; ++t) sigmaAccum += partialSigma[t];
    // The slots sum only the upper triangle, so the lower one must be mirrored before the total
    // goes into sigma.
    symmetrize(sigmaAccum);
    sigma += sigmaAccum;
    sigma += priorSigma;
    sigma += wishart;
    for (size_t i = 0; i < (size_t)dims; ++i) mu[i] = muWeight * mu[i] + priorWeight * priorMu[i];
    // Maximum likelihood turns the scatter into a covariance. The variational branch leaves sigma
    // unnormalised, because prepareVariationalEvaluation applies hp_a to the inverse instead.
    if (ml) {
        sigma /= probSum;
    } else {
        hp_a = probSum + priorCounts;
        hp_b = probSum + shrinkage;
        hp_lambda = probSum + dirichlet;
    }
}

// Reads each row once and adds it to every component. Only the entries at index chunk are written,
// so calls for different slots can run at the same time.
void BayesianMultivariateGaussian::accumMuAll(const std::vector<Datum*>& data, const Responsibilities& resp,
                                              const Components& comps, int begin, int end, int chunk) {
    static TimerStat* timer = getTimer("accumMu_compute");
    ScopedTimer st(timer);
    const size_t k = comps.size();
    std::vector<double> sums(k, 0.0);
    for (int j = begin; j < end; ++j) {
        const std::vector<double>& x = data[(size_t)j]->x;
        for (size_t c = 0; c < k; ++c) {
            const double r = resp[c][(size_t)j];
            sums[c] += r;
            UVector& pm = comps[c]->partialMu[(size_t)chunk];
            for (size_t l = 0; l < pm.size(); ++l) pm[l] += r * x[l];
        }
    }
    for (size_t c = 0; c < k; ++c) comps[c]->partialSums[(size_t)chunk] += sums[c];
}

// Gathers the weighted scatter around each component's mean, so finishMu must have run for all
// components first.
void BayesianMultivariateGaussian::accumSigmaAll(const std::vector<Datum*>& data, const Responsibilities& resp,
                                                 const Components& comps, int begin, int end, int chunk) {
    static TimerStat* timer = getTimer("accumSigma_compute");
    ScopedTimer st(timer);
    const size_t k = comps.size();
    std::vector<UMatrix> local;
    local.reserve(k);
    for (size_t c = 0; c < k; ++c)
        local.emplace_back(boost::numeric::ublas::zero_matrix<double>((size_t)comps[c]->dims, (size_t)comps[c]->dims));
    for (int j = begin; j < end; ++j) {
        const std::vector<double>& x = data[(size_t)j]->x;
        for (size_t c = 0; c < k; ++c) {
            const size_t n = (size_t)comps[c]->dims;
            Scratch d(n);
            for (size_t i = 0; i < n; ++i) d[i] = x[i] - comps[c]->mu[i];
            const double r = resp[c][(size_t)j];
            UMatrix& m = local[c];
            for (size_t i = 0; i < n; ++i) {
                const double rd = r * d[i];
                // Starting at l = i fills just the upper triangle, as the products are symmetric.
                for (size_t l = i; l < n; ++l) m(i, l) += d[l] * rd;
            }
        }
    }
    // This assigns rather than adds, so a slot has to be covered by a single call per maximisation
    // step.
    for (size_t c = 0; c < k; ++c) comps[c]->partialSigma[(size_t)chunk] = local[c];
}

// The phases must keep this order: both passes finish on all slots before the matching finish
// calls read the partial results, and the second pass relies on means from the first.
void BayesianMultivariateGaussian::maximizeAll(const std::vector<Datum*>& data, const Responsibilities& resp,
                                               const Components& comps, const UVector& priorMu,
                                               const UMatrix& priorSigma, thread_coop* coop, double shrinkage,
                                               double dirichlet, double priorCounts, int partsize, bool ml,
                                               int blockRows) {
    const int m = (int)data.size();
    // A positive blockRows fixes the summation blocks, so rounding does not vary with partsize;
    // otherwise partsize itself sets the slot size and can alter the last digits.
    const SumSlots slots =
        blockRows > 0 ? SumSlots::blocks(m, partsize, blockRows) : SumSlots::chunks(m, partsize);
    for (BayesianMultivariateGaussian* g : comps) g->resetAccumulators(slots.count, ml);
    runSlots(coop, slots, [&](int s, int b, int e) { accumMuAll(data, resp, comps, b, e, s); });
    for (BayesianMultivariateGaussian* g : comps) g->finishMu(slots.count, priorMu, shrinkage);
    runSlots(coop, slots, [&](int s, int b, int e) { accumSigmaAll(data, resp, comps, b, e, s); });
    for (BayesianMultivariateGaussian* g : comps)
        g->finishSigma(slots.count, priorMu, priorSigma, ml, shrinkage, dirichlet, priorCounts);
}
