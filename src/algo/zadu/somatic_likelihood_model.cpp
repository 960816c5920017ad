#include "algo/zadu/somatic_likelihood_model.h"

#include <cassert>
#include <cmath>
#include <stdexcept>

#include "base/math_tables.h"

namespace {
constexpr double kEuler = 0.5772156649015329;
constexpr double kLog10E = 0.4342944819032518;
constexpr double kResponsibilityFloor = 1e-8;

void checkSizes(size_t nRead, size_t nAllele, const std::vector<double>& L, const std::vector<double>& prior) {
    if (L.size() != nRead * nAllele) throw std::logic_error("log10Likelihoods.size() == nRead * nAllele");
    if (prior.size() != nAllele) throw std::logic_error("priorPseudocounts.size() == nAllele");
}

// The read's responsibilities: probabilities of row + w, summing to 1 (normalizeLog10's sums, in
// its order). The scale is the row's largest value, whose own term 10^0 is exactly 1 and needs no
// pow; a single allele's probability is then exactly 1.
void responsibilities(const double* row, const double* w, size_t n, double* z) {
    double mx = row[0] + w[0];
    z[0] = mx;
    for (size_t i = 1; i < n; ++i) {
        z[i] = row[i] + w[i];
        if (z[i] > mx) mx = z[i];
    }
    // A finite largest value gives 10^(mx - mx) = 1; +infinity would give NaN, through pow.
    const bool finiteMax = mx < INFINITY;
    if (n == 1 && finiteMax) {
        z[0] = 1.0;
        return;
    }
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += finiteMax && z[i] == mx ? 1.0 : std::pow(10.0, z[i] - mx);
    const double total = mx + std::log10(s);
    for (size_t i = 0; i < n; ++i) z[i] = std::pow(10.0, z[i] - total);
}

// The rows that take part (usableRow), found once for all passes over them.
std::vector<const double*> usableRows(size_t nRead, size_t nAllele, const std::vector<double>& L) {
    std::vector<const double*> rows;
    rows.reserve(nRead);
    for (size_t r = 0; r < nRead; ++r) {
        const double* row = L.data() + r * nAllele;
        if (SomaticLikelihoodModel::usableRow(row, nAllele)) rows.push_back(row);
    }
    return rows;
}

// expectedAlleleCounts over the usable rows, with the caller's scratch (w and z of nAllele).
void countAlleles(const std::vector<const double*>& rows, size_t nAllele, const std::vector<double>& alpha,
                  std::vector<double>& w, std::vector<double>& z, std::vector<double>& counts) {
    SomaticLikelihoodModel::expectedLog10Fractions(alpha, w);
    z.resize(nAllele);
    counts.assign(nAllele, 0.0);
    for (const double* row : rows) {
        responsibilities(row, w.data(), nAllele, z.data());
        for (size_t i = 0; i < nAllele; ++i) counts[i] += z[i];
    }
}

// The fixed point of getAlleleFractionsPosterior over the usable rows.
int posterior(const std::vector<const double*>& rows, size_t nAllele, const std::vector<double>& prior,
              std::vector<double>& alpha) {
    alpha.assign(nAllele, 1.0);
    std::vector<double> c, w, z;
    int n = 0;
    while (n < SomaticLikelihoodModel::kMaxIterations) {
        ++n;
        countAlleles(rows, nAllele, alpha, w, z, c);
        double d = 0;
        for (size_t i = 0; i < nAllele; ++i) {
            const double v = c[i] + prior[i];
            d += std::fabs(v - alpha[i]);
            alpha[i] = v;
        }
        if (d < SomaticLikelihoodModel::kConvergence) break;
    }
    return n;
}

// lgamma_r, not lgamma: lgamma stores the sign in the global signgam, a write that races when
// several engines score sites at once. Both give the same value.
double logGamma(double x) {
    int sign = 0;
    return ::lgamma_r(x, &sign);
}

double log10Beta(const std::vector<double>& a) {
    double sum = 0, lg = 0;
    for (double x : a) {
        sum += x;
        lg += logGamma(x);
    }
    return (logGamma(sum) - lg) * kLog10E;
}
}  // namespace

bool SomaticLikelihoodModel::usableRow(const double* row, size_t nAllele) {
    bool finite = false;
    for (size_t i = 0; i < nAllele; ++i) {
        if (std::isnan(row[i])) return false;
        if (row[i] != -INFINITY) finite = true;
    }
    return finite;
}

double SomaticLikelihoodModel::digamma(double x) {
    if (!(x > 0.)) throw std::logic_error("x > 0.");
    double shift = 0;
    // The recursion psi(x) = psi(x + 1) - 1/x, unrolled.
    while (x > 1e-5 && x < 49) {
        shift -= 1 / x;
        x += 1;
    }
    if (x <= 1e-5) return shift - kEuler - 1 / x;
    const double inv = 1 / (x * x);
    return shift + std::log(x) - 0.5 / x - inv / 12 + inv * inv / 120 - inv * inv * inv / 252;
}

void SomaticLikelihoodModel::expectedLog10Fractions(const std::vector<double>& alpha, std::vector<double>& out) {
    double s = 0;
    for (double a : alpha) s += a;
    const double ds = digamma(s);
    out.resize(alpha.size());
    for (size_t i = 0; i < alpha.size(); ++i) out[i] = (digamma(alpha[i]) - ds) * kLog10E;
}

void SomaticLikelihoodModel::expectedAlleleCounts(size_t nRead, size_t nAllele, const std::vector<double>& L,
                                                  const std::vector<double>& alpha, std::vector<double>& counts) {
    std::vector<double> w, z;
    countAlleles(usableRows(nRead, nAllele, L), nAllele, alpha, w, z, counts);
}

int SomaticLikelihoodModel::getAlleleFractionsPosterior(size_t nRead, size_t nAllele, const std::vector<double>& L,
                                                        const std::vector<double>& prior, std::vector<double>& alpha) {
    checkSizes(nRead, nAllele, L, prior);
    return posterior(usableRows(nRead, nAllele, L), nAllele, prior, alpha);
}

double SomaticLikelihoodModel::log10Evidence(size_t nRead, size_t nAllele, const std::vector<double>& L,
                                             const std::vector<double>& prior) {
    checkSizes(nRead, nAllele, L, prior);
    const std::vector<const double*> rows = usableRows(nRead, nAllele, L);
    std::vector<double> alpha, w, z(nAllele);
    posterior(rows, nAllele, prior, alpha);
    double result = log10Beta(prior) - log10Beta(alpha);
    expectedLog10Fractions(alpha, w);
    for (const double* row : rows) {
        responsibilities(row, w.data(), nAllele, z.data());
        double term = 0;
        for (size_t i = 0; i < nAllele; ++i) {
            // z * L with z = 0 and L = -inf contributes nothing.
            if (z[i] > 0) term += z[i] * row[i];
            if (z[i] >= kResponsibilityFloor) term -= z[i] * std::log10(z[i]);
        }
        result += term;
    }
    return result;
}

void SomaticLikelihoodModel::alleleLods(size_t nRead, size_t nAllele, const std::vector<double>& L,
                                        std::vector<double>& lods) {
    lods.assign(nAllele > 0 ? nAllele - 1 : 0, 0.0);
    if (nAllele < 2) return;
    const double all = log10Evidence(nRead, nAllele, L, std::vector<double>(nAllele, 1.0));
    std::vector<double> Lj;
    for (size_t j = 1; j < nAllele; ++j) {
        Lj.clear();
        for (size_t k = 0; k < L.size(); ++k)
            if (k % nAllele != j) Lj.push_back(L[k]);
        lods[j - 1] = all - log10Evidence(nRead, nAllele - 1, Lj, std::vector<double>(nAllele - 1, 1.0));
    }
}
