// One-dimensional optimisation over a closed interval by Brent's method: golden-section steps
// with parabolic interpolation. The allele-fraction model maximises its likelihoods with it and
// the posterior summaries their kernel density estimate. An instance holds only its settings, so
// one can serve any number of searches, one at a time or from several threads.
#pragma once

#include <functional>
#include <utility>

class BrentOptimizer {
public:
    BrentOptimizer(int maxIterations, double relativeTolerance, double absoluteTolerance)
        : maxIterations(maxIterations), relativeTolerance(relativeTolerance), absoluteTolerance(absoluteTolerance) {}
    virtual ~BrentOptimizer() = default;

    void set(int iterations, double relative, double absolute) {
        maxIterations = iterations;
        relativeTolerance = relative;
        absoluteTolerance = absolute;
    }

    // (point, f(point)) of the best point seen, maximising unless `minimise`. The bounds may come
    // in either order; `start` is evaluated first even when it lies outside them. No search fails:
    // the iteration limit ends it with the best point so far. An empty function throws
    // std::bad_function_call.
    std::pair<double, double> optimize(const std::function<double(double)>& f, bool minimise, double lo, double hi,
                                       double start) const;

    int maxIterations;
    double relativeTolerance;
    double absoluteTolerance;
};

// x and y are equal or adjacent doubles (+0 and -0 are equal).
bool equalWithinOneUnit(double x, double y);
