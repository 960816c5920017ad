// The significance tests of a candidate arc in circular binary segmentation that need no segment
// record: the analytic tail probability of the hybrid test (long arcs) and the two-sample
// permutation p-value that decides which change points of an inner arc are kept. Every random
// number comes from the generator handed in, in a fixed order, so results repeat for a seed.
#pragma once

#include "algo/cnv/mt_random.h"

// Approximate probability that the maximal statistic of n values exceeds b^2 (b = sqrt(T)).
double tailProbability(double b, int n, double delta, int ngrid, double tol);
// Fisher-Yates from the last entry down, one draw per entry (the one for entry 0 included).
void shuffleValues(double* values, int n, MTRandom& random);
// The first m1 of x[0 .. m1 + m2) against the other m2: the share of nperm random splits whose
// smaller group's mean lies at least as far from the overall mean. 1 when a group has one value
// (no draws); 0 without draws when the difference is overwhelming.
double twoSamplePValue(const double* x, int m1, int m2, int nperm, MTRandom& random);
