#include "algo/cnv/boundary_table.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <map>
#include <mutex>
#include <tuple>

#include "base/math_tables.h"

namespace {
constexpr double kLn10 = 2.302585092994046;

double lnC(int x, int y) { return log10Binomial(x, y) * kLn10; }

// The hypergeometric distribution function by Loader's saddle-point density and the tail series
// that R's phyper uses: the boundaries sit where the distribution crosses eta, so a few entries
// depend on the last bits of it, and the table is meant to equal DNAcopy's. It is also far faster
// at N = 10,000 than summing densities.

// log(n!) - log(sqrt(2 pi n) (n / e)^n): the error of Stirling's formula.
double stirlingError(double n) {
    constexpr double s0 = 1.0 / 12, s1 = 1.0 / 360, s2 = 1.0 / 1260, s3 = 1.0 / 1680, s4 = 1.0 / 1188;
    if (n <= 15) {
        const long double ln = n;
        return static_cast<double>(std::lgammal(ln + 1) - (ln + 0.5L) * std::log(ln) + ln -
                                   0.918938533204672741780329736406L);
    }
    const double nn = n * n;
    if (n > 500) return (s0 - s1 / nn) / n;
    if (n > 80) return (s0 - (s1 - s2 / nn) / nn) / n;
    if (n > 35) return (s0 - (s1 - (s2 - s3 / nn) / nn) / nn) / n;
    return (s0 - (s1 - (s2 - (s3 - s4 / nn) / nn) / nn) / nn) / n;
}

// x log(x / np) + np - x, accurate when x is close to np.
double deviance(double x, double np) {
    if (std::abs(x - np) < 0.1 * (x + np)) {
        double v = (x - np) / (x + np);
        double s = (x - np) * v;
        if (std::abs(s) < DBL_MIN) return s;
        double ej = 2 * x * v;
        v *= v;
        for (int j = 1; j < 1000; ++j) {
            ej *= v;
            const double s1 = s + ej / ((j << 1) + 1);
            if (s1 == s) return s1;
            s = s1;
        }
    }
    return x * std::log(x / np) + np - x;
}

double binomialDensity(double x, double n, double p, double q) {
    if (p == 0) return x == 0 ? 1 : 0;
    if (q == 0) return x == n ? 1 : 0;
    if (x == 0) {
        if (n == 0) return 1;
        return std::exp(p < 0.1 ? -deviance(n, n * q) - n * p : n * std::log(q));
    }
    if (x == n) return std::exp(q < 0.1 ? -deviance(n, n * p) - n * q : n * std::log(p));
    if (x < 0 || x > n) return 0;
    const double lc = stirlingError(n) - stirlingError(x) - stirlingError(n - x) - deviance(x, n * p) -
                      deviance(n - x, n * q);
    const double lf = 1.837877066409345483560659472811 + std::log(x) + std::log1p(-x / n);
    return std::exp(lc - 0.5 * lf);
}

// x of n drawn are marked, from r marked and b others.
double hyperDensity(double x, double r, double b, double n) {
    const double p = n / (r + b), q = (r + b - n) / (r + b);
    return binomialDensity(x, r, p, q) * binomialDensity(n - x, b, p, q) / binomialDensity(n, r + b, p, q);
}

// P(X <= x) / P(X = x), for x on the lower side of the mean.
double hyperTailRatio(double x, double r, double b, double n) {
    long double sum = 0, term = 1;
    while (x > 0 && term >= DBL_EPSILON * sum) {
        term *= x * (b - n + x) / (n + 1 - x) / (r + 1 - x);
        sum += term;
        --x;
    }
    return 1 + static_cast<double>(sum);
}

// P(X <= i) for X the marked items among `drawn` items taken from N of which z are marked.
double hyperCdf(int i, int z, int drawn, int N) {
    if (i < z + drawn - N) return 0;
    double x = i, r = z, b = N - z, n = drawn;
    bool lower = true;
    if (x * (r + b) > n * r) {
        std::swap(r, b);
        x = n - x - 1;
        lower = false;
    }
    if (x < 0) return lower ? 0 : 1;
    if (x >= r || x >= n) return lower ? 1 : 0;
    const double d = hyperDensity(x, r, b, n);
    if (d == 0) return lower ? 0 : 1;
    const double p = d * hyperTailRatio(x, r, b, n);
    const double c = lower ? p : 0.5 - p + 0.5;
    return c < 0 ? 0 : c > 1 ? 1 : c;
}
}  // namespace

double boundaryRow(int N, int z, int* row, double e) {
    for (int i = 0; i < z; ++i) {
        int lo = i == 0 ? 1 : row[i - 1] + 1;
        if (N - lo <= 1) {
            row[i] = N;
            continue;
        }
        int hi = N;
        while (hi - lo > 1) {
            const int mid = (lo + hi) / 2;
            const double c = hyperCdf(i, z, mid, N);
            if (c <= e) hi = mid;
            else lo = mid;
        }
        row[i] = hi;
    }
    // s_i = row[i - 1], i = 1 .. z; a binomial of x < y is 0 (its logarithm -inf).
    auto s = [&](int i) { return row[i - 1]; };
    auto lc = [&](int x, int y) { return x < y || y < 0 ? -INFINITY : lnC(x, y); };
    const double total = lnC(N, z);
    double p = std::exp(lc(N - s(1), z) - total);
    if (z >= 2) p += std::exp(std::log((double)s(1)) + lc(N - s(2), z - 1) - total);
    if (z >= 3) {
        const double f = std::exp(lc(s(1), 2)) + (double)s(1) * (s(2) - s(1));
        p += std::exp(std::log(f) + lc(N - s(3), z - 2) - total);
    }
    for (int r = 3; r <= z - 1; ++r) {
        const int a = s(r - 2), b = s(r - 1), c = s(r), d = s(r + 1);
        const double f = std::exp(lc(a, r)) + std::exp(lc(a, r - 1)) * (c - a) +
                         std::exp(lc(a, r - 2)) * (double)(b - a) * (c - b) + std::exp(lc(a, r - 2) + lc(b - a, 2));
        p += std::exp(std::log(f) + lc(N - d, z - r) - total);
    }
    return p;
}

std::vector<int> computeBoundaryTable(int nperm, double alpha, double eta) {
    // The settings are checked where they are read; a negative product still gets its one row.
    const double ones = std::floor(nperm * alpha) + 1;
    if (!(ones <= 1e5)) throw std::invalid_argument("boundary table: nperm x alpha is too large or not a number");
    const int m = std::max(1, static_cast<int>(ones));
    std::vector<int> t(static_cast<size_t>(m) * (m + 1) / 2, 0);
    t[0] = nperm - static_cast<int>(nperm * eta);
    double eta0 = eta;
    for (int r = 2; r <= m; ++r) {
        int* row = t.data() + static_cast<size_t>(r) * (r - 1) / 2;
        double etahi = 1.1 * eta0;
        double phi = boundaryRow(nperm, r, row, etahi);
        double etalo = 0.25 * eta0;
        double plo = boundaryRow(nperm, r, row, etalo);
        while ((etahi - etalo) / etalo > 0.01) {
            eta0 = etalo + (etahi - etalo) * (eta - plo) / (phi - plo);
            const double p = boundaryRow(nperm, r, row, eta0);
            if (p > eta) {
                etahi = eta0;
                phi = p;
            } else {
                etalo = eta0;
                plo = p;
            }
        }
    }
    return t;
}

std::shared_ptr<const std::vector<int>> boundaryTable(int nperm, double alpha, double eta) {
    static std::mutex lock;
    static std::map<std::tuple<int, double, double>, std::shared_ptr<const std::vector<int>>> tables;
    std::lock_guard<std::mutex> g(lock);
    auto& t = tables[{nperm, alpha, eta}];
    if (!t) t = std::make_shared<const std::vector<int>>(computeBoundaryTable(nperm, alpha, eta));
    return t;
}
