// The significance tests of a candidate arc in circular binary segmentation that need no segment
// record: the analytic tail probability of the hybrid test (long arcs) and the two-sample
// permutation p-value that decides which change points of an inner arc are kept. Every random
// number comes from the generator handed in, in a fixed order, so results repeat for a seed.
#pragma once

#include "algo/cnv/mt_random.h"

class thread_coop;

// Approximate probability that the maximal statistic of n values exceeds b^2 (b = sqrt(T)). The
// grid points are evaluated on the pool when it has two or more workers (the same bits at any
// thread count).
double tailProbability(double b, int n, double delta, int ngrid, double tol, thread_coop* pool = nullptr);

// What the hybrid test makes of the tail probability P: the arc is rejected when P > alpha, else
// the permutation test may see trunc((alpha - P) * nperm) exceedances before it rejects. Always
// the answer that tailProbability's P gives; mostly found from a quicker evaluation of P with an
// error bound, which settles both unless P lies next to a limit.
struct TailDecision {
    bool reject = false;
    int nrejc = 0;
};
TailDecision tailDecision(double b, int n, double delta, int ngrid, double tol, double alpha, int nperm,
                          thread_coop* pool = nullptr);
// Fisher-Yates from the last entry down, one draw per entry (the one for entry 0 included).
void shuffleValues(double* values, int n, MTRandom& random);
// The first m1 of x[0 .. m1 + m2) against the other m2: the share of nperm random splits whose
// smaller group's mean lies at least as far from the overall mean. 1 when a group has one value
// (no draws); 0 without draws when the difference is overwhelming.
double twoSamplePValue(const double* x, int m1, int m2, int nperm, MTRandom& random);
