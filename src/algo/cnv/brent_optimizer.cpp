/*
 * Finds the minimum or maximum of a function on an interval by narrowing a bracket [a, b] around
 * the best point x, stepping to the vertex of a parabola through x, w and v, or by a golden
 * section when that step is not acceptable. Maximising negates the values the search compares,
 * while the pairs it returns keep the function's own sign. The bit-pattern comparison tells the
 * search when two of its three points have practically become one.
 */
#include "algo/cnv/brent_optimizer.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

namespace {

using Pair = std::pair<double, double>;

// memcpy reads the bit pattern without breaking the aliasing rules, as a pointer cast would.
int64_t bitsOf(double x) {
    int64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

constexpr double kGoldenSection = 0.3819659948348999;  // (3 - sqrt 5) / 2

// Ties keep the first; a value that does not compare (NaN) selects the second.
Pair better(const Pair& p, const Pair& q, bool minimise) {
    if (minimise) return p.second <= q.second ? p : q;
    return p.second >= q.second ? p : q;
}

Pair better(const std::optional<Pair>& p, const Pair& q, bool minimise) { return p ? better(*p, q, minimise) : q; }

}  // namespace

bool equalWithinOneUnit(double x, double y) {
    const int64_t xb = bitsOf(x), yb = bitsOf(y);
    if ((xb ^ yb) >= 0) {
        // Same sign: adjacent patterns are adjacent doubles. The difference of two same-signed
        // 64-bit values cannot overflow.
        const int64_t d = xb - yb;
        return d <= 1 && d >= -1;
    }
    // Opposite signs: the distance of each from its own zero, added up.
    const int64_t positive = xb < 0 ? yb : xb;
    const int64_t negative = xb < 0 ? xb : yb;
    // Unsigned distances from +0 and -0. The smallest positive double against -0 gives p = 1, n =
    // 0 and counts as adjacent; against its own negative it gives 1 and 1 and does not.
    const uint64_t p = static_cast<uint64_t>(positive) - static_cast<uint64_t>(bitsOf(0.0));
    const uint64_t n = static_cast<uint64_t>(negative) - static_cast<uint64_t>(bitsOf(-0.0));
    return p <= 1 && n <= 1 - p;
}

std::pair<double, double> BrentOptimizer::optimize(const std::function<double(double)>& f, bool minimise, double lo,
                                                   double hi, double start) const {
    if (!f) throw std::bad_function_call();
    double a = lo < hi ? lo : hi;
    double b = lo < hi ? hi : lo;
    double x = start, v = x, w = x;
    double d = 0, e = 0;
    const double f0 = f(x);
    double fx = minimise ? f0 : -f0;
    double fv = fx, fw = fx;
    Pair current{x, f0};
    std::optional<Pair> previous;
    Pair best = current;
    int iteration = 0;
    for (;;) {
        const double m = 0.5 * (a + b);
        const double tol1 = relativeTolerance * std::fabs(x) + absoluteTolerance;
        const double tol2 = 2 * tol1;
        // True once the farther end of [a, b] lies within tol2 of x.
        if (std::fabs(x - m) <= tol2 - 0.5 * (b - a)) return better(best, better(previous, current, minimise), minimise);
        if (std::fabs(e) > tol1) {
            double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double p = (x - v) * q - (x - w) * r;
            q = 2 * (q - r);
            if (q > 0) p = -p;
            else q = -q;
            r = e;
            e = d;
            // The vertex must fall inside (a, b) and move less than half the step before last. A
            // NaN fails these comparisons and so leads to the golden section.
            if (p > q * (a - x) && p < q * (b - x) && std::fabs(p) < std::fabs(0.5 * q * r)) {
                d = p / q;
                const double u = x + d;
                if (u - a < tol2 || b - u < tol2) d = x <= m ? tol1 : -tol1;
            } else {
                e = x < m ? b - x : a - x;
                d = kGoldenSection * e;
            }
        } else {
            e = x < m ? b - x : a - x;
            d = kGoldenSection * e;
        }
        // Points closer than tol1 to x are not evaluated, since their values would hardly differ.
        const double u = std::fabs(d) < tol1 ? (d >= 0 ? x + tol1 : x - tol1) : x + d;
        const double value = f(u);
        const double fu = minimise ? value : -value;
        previous = current;
        current = {u, value};
        best = better(best, better(previous, current, minimise), minimise);
        if (fu <= fx) {
            if (u < x) b = x;
            else a = x;
            v = w;
            fv = fw;
            w = x;
            fw = fx;
            x = u;
            fx = fu;
        } else {
            if (u < x) a = u;
            else b = u;
            // While w still coincides with x, any new point is worth keeping, or the parabola
            // would lack distinct points.
            if (fu <= fw || equalWithinOneUnit(w, x)) {
                v = w;
                fv = fw;
                w = u;
                fw = fu;
            } else if (fu <= fv || equalWithinOneUnit(v, x) || equalWithinOneUnit(v, w)) {
                v = u;
                fv = fu;
            }
        }
        // Checked after the evaluation, so even a limit of 0 allows one step.
        if (++iteration >= maxIterations) return better(best, better(previous, current, minimise), minimise);
    }
}
