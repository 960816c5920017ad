#include "algo/cnv/arc_tests.h"

#include <boost/math/special_functions/erf.hpp>

#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

// The tail series of a small overshoot needs very many terms: evaluated in double, not promoted
// to long double (several times faster, still within a few ulps).
using DoublePolicy = boost::math::policies::policy<boost::math::policies::promote_double<false>>;

double normalCdf(double z) { return boost::math::erfc(-z / std::sqrt(2.0), DoublePolicy()) / 2; }

// Siegmund's overshoot correction nu(x) through its series for log nu.
double nu(double x, double tol) {
    if (x <= 0.01) return std::exp(-0.583 * x);
    double prev = std::log(2.0) - 2 * std::log(x);
    double l = prev;
    double d = 0;
    auto term = [&] {
        d += 1;
        l -= 2 * normalCdf(-x * std::sqrt(d) / 2) / d;
    };
    term();
    term();
    for (int k = 2; std::abs((l - prev) / l) > tol; k *= 2) {
        prev = l;
        for (int i = 0; i < k; ++i) term();
    }
    return std::exp(l);
}

double g(double y) { return 8 * y / (1 - 4 * y * y) + 2 * std::log((1 + 2 * y) / (1 - 2 * y)); }

double integral(double u, double a) { return g(u + a - 0.5) - g(u - 0.5); }

}  // namespace

double tailProbability(double b, int n, double delta, int ngrid, double tol) {
    const double dincr = (0.5 - delta) / ngrid;
    const double x0 = b / std::sqrt(static_cast<double>(n));
    double tl = 0.5 - dincr, t = 0.5 - 0.5 * dincr, sum = 0;
    for (int i = 1; i <= ngrid; ++i) {
        tl += dincr;
        t += dincr;
        const double x = x0 / std::sqrt(t * (1 - t));
        const double v = nu(x, tol);
        sum += v * v * integral(tl, dincr);
    }
    return 0.19947114 * (b * b * b) * std::exp(-b * b / 2) * sum;
}

void shuffleValues(double* values, int n, MTRandom& random) {
    for (int i = n - 1; i >= 0; --i) {
        const int j = static_cast<int>(random.next() * (i + 1));
        if (j < i) std::swap(values[i], values[j]);
    }
}

double twoSamplePValue(const double* x, int m1, int m2, int nperm, MTRandom& random) {
    if (m1 == 1 || m2 == 1) return 1;
    const int n = m1 + m2;
    std::vector<double> w(x, x + n);
    double sum = 0, ssq = 0;
    for (double v : w) {
        sum += v;
        ssq += v * v;
    }
    const double xbar = sum / n;
    const double tss = ssq - n * xbar * xbar;
    int q;
    double o, t;
    if (m1 <= m2) {
        double s1 = 0;
        for (int i = 0; i < m1; ++i) s1 += w[i];
        q = m1;
        o = 0.99999 * std::abs(s1 / m1 - xbar);
        t = o * o * m1 * n / m2;
    } else {
        double s2 = 0;
        for (int i = m1; i < n; ++i) s2 += w[i];
        q = m2;
        o = 0.99999 * std::abs(s2 / m2 - xbar);
        t = o * o * m2 * n / m1;
    }
    t = t / ((tss - t) / (n - 2));
    if (t > 25 && q >= 10) return 0;
    int count = 0;
    for (int p = 0; p < nperm; ++p) {
        double s = 0;
        for (int i = n - 1; i >= n - q; --i) {
            const int j = static_cast<int>(random.next() * (i + 1));
            std::swap(w[i], w[j]);
            s += w[i];
        }
        if (std::abs(s / q - xbar) >= o) ++count;
    }
    return static_cast<double>(count) / nperm;
}
