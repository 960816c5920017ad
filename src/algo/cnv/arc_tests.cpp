#include "algo/cnv/arc_tests.h"

#include <boost/math/special_functions/erf.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdlib>
#include <utility>
#include <vector>

#include "algo/cnv/cnv_parallel.h"

namespace {

// The tail series of a small overshoot needs very many terms: evaluated in double, not promoted
// to long double (several times faster, still within a few ulps).
using DoublePolicy = boost::math::policies::policy<boost::math::policies::promote_double<false>>;

double normalCdf(double z) { return boost::math::erfc(-z / std::sqrt(2.0), DoublePolicy()) / 2; }
// The C library's erfc: about twice as fast as Boost's, and within a few ulps of it.
double quickNormalCdf(double z) { return std::erfc(-z / std::sqrt(2.0)) / 2; }

// Bounds of the quick series against the exact one: their terms differ by at most this share (the
// two erfc agree within 1e-15 relative, measured), and each of their running sums may round
// differently by at most an ulp (2.3e-16 relative) per term.
constexpr double kTermError = 4e-15;
constexpr double kStepError = 2.5e-16;

// Series terms of one tail probability below which its grid points stay on the calling thread
// (about 4 ms of work).
constexpr double kParallelTerms = 2e5;

// Siegmund's overshoot correction nu(x) through its series for log nu. With `bound`, the terms
// come from the C library's erfc and *bound receives how far log nu may lie from the exact series
// (Boost's erfc). Where a stop test of the series falls too close to the tolerance to tell whether
// the exact series stops there too, the exact series is evaluated instead (bound 0).
double nu(double x, double tol, double* bound = nullptr) {
    if (bound) *bound = 0;
    if (x <= 0.01) return std::exp(-0.583 * x);
    double prev = std::log(2.0) - 2 * std::log(x);
    // The partial sums stay within start + |sum of terms| <= 2 start + |l| (the terms are positive).
    const double start = std::abs(prev);
    double l = prev;
    double d = 0;
    auto term = [&] {
        d += 1;
        l -= 2 * (bound ? quickNormalCdf(-x * std::sqrt(d) / 2) : normalCdf(-x * std::sqrt(d) / 2)) / d;
    };
    auto error = [&] { return (d * kStepError + kTermError) * (2 * start + std::abs(l) + 1) + d * 1e-300; };
    bool unsure = false;
    // Whether another block of terms follows. |l - prev| and tol |l| may each be off by twice the
    // error against the exact series: a step closer than that to the limit could go either way there.
    auto goOn = [&] {
        if (bound && !(std::abs(std::abs(l - prev) - tol * std::abs(l)) > 4 * error() * (1 + tol) + 1e-300)) unsure = true;
        return !unsure && std::abs((l - prev) / l) > tol;
    };
    term();
    term();
    for (int k = 2; goOn(); k *= 2) {
        prev = l;
        for (int i = 0; i < k; ++i) term();
    }
    if (unsure) return nu(x, tol);
    if (bound) *bound = error();
    return std::exp(l);
}

double g(double y) { return 8 * y / (1 - 4 * y * y) + 2 * std::log((1 + 2 * y) / (1 - 2 * y)); }

double integral(double u, double a) { return g(u + a - 0.5) - g(u - 0.5); }

// The tail probability with each grid point's nu from nuAt(i, x), in grid order (the sum is
// formed in one fixed order, so the points may be evaluated on any thread).
double tailSum(double b, int n, double delta, int ngrid, thread_coop* pool,
               const std::function<double(int, double)>& nuAt) {
    const double dincr = (0.5 - delta) / ngrid;
    const double x0 = b / std::sqrt(static_cast<double>(n));
    std::vector<double> tl(ngrid), x(ngrid), v(ngrid);
    double l = 0.5 - dincr, t = 0.5 - 0.5 * dincr;
    for (int i = 0; i < ngrid; ++i) {
        l += dincr;
        t += dincr;
        tl[i] = l;
        x[i] = x0 / std::sqrt(t * (1 - t));
    }
    // A point's series runs to about 90 / x^2 terms before it meets the tolerance: small x (long
    // segments, weak arcs) take hundreds of thousands, large x a few dozen. The points go to the
    // pool only when there is enough work to outweigh handing it over, in chunks of about equal
    // work (wake-ups on a busy machine cost more than a whole short tail).
    std::vector<double> cost(ngrid);
    double total = 0;
    for (int i = 0; i < ngrid; ++i) total += cost[i] = 10 + (x[i] > 0.01 ? 100 / (x[i] * x[i]) : 0);
    std::vector<int> bounds = {0};
    if (runsParallel(pool) && total >= kParallelTerms) {
        const double share = total / (2 * pool->worker_count());
        double run = 0;
        for (int i = 0; i + 1 < ngrid; ++i)
            if ((run += cost[i]) >= share) {
                bounds.push_back(i + 1);
                run = 0;
            }
    }
    bounds.push_back(ngrid);
    forEachChunk(pool, bounds.size() - 1, [&](size_t c) {
        for (int i = bounds[c]; i < bounds[c + 1]; ++i) v[i] = nuAt(i, x[i]);
    });
    double sum = 0;
    for (int i = 0; i < ngrid; ++i) sum += v[i] * v[i] * integral(tl[i], dincr);
    return 0.19947114 * (b * b * b) * std::exp(-b * b / 2) * sum;
}

}  // namespace

double tailProbability(double b, int n, double delta, int ngrid, double tol, thread_coop* pool) {
    return tailSum(b, n, delta, ngrid, pool, [tol](int, double x) { return nu(x, tol); });
}

TailDecision tailDecision(double b, int n, double delta, int ngrid, double tol, double alpha, int nperm,
                          thread_coop* pool) {
    // The arc is judged by the test only through these two, so they need not come from the exact
    // probability when a quick one with an error bound settles both; otherwise the exact one does.
    auto decide = [&](double p) {
        TailDecision out;
        out.reject = p > alpha;
        if (!out.reject) out.nrejc = static_cast<int>((alpha - p) * nperm);
        return out;
    };
    std::vector<double> bounds(ngrid > 0 ? ngrid : 0);
    const double quick = tailSum(b, n, delta, ngrid, pool, [&](int i, double x) { return nu(x, tol, &bounds[i]); });
    double worst = 0;
    for (double e : bounds) worst = std::max(worst, e);
    // nu^2 within exp(2 worst), and the sum of positive terms in a fixed order within a few ulps.
    const double spread = worst < 1e-6 ? quick * (2.5 * worst + 1e-12) + 1e-300 : INFINITY;
    if (std::isfinite(quick) && std::isfinite(spread)) {
        // Both answers fall as p grows (every operation in them is monotone), so equal answers at
        // both ends of the interval are the answer for every p inside it.
        const TailDecision lo = decide(quick - spread), hi = decide(quick + spread);
        if (lo.reject == hi.reject && lo.nrejc == hi.nrejc) return lo;
    }
    return decide(tailProbability(b, n, delta, ngrid, tol, pool));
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
