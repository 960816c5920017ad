// The arc statistics of circular binary segmentation. For centred values x[0 .. n) (sum 0) an arc
// (i, j] is the run x[i + 1 .. j]; because the sum is 0 a run and its complement have the same
// statistic, so runs that wrap from the last value to the first are found as their complements.
// An arc of length L with partial-sum difference d has between-arc sum of squares
// bss = n / (L (n - L)) d^2, and the statistic is T = bss / ((tss - bss) / (n - 2)).
// Both searches work on partial sums and block extremes, which bound whole groups of arcs, so
// most arcs are never looked at; both return the exact maximum.
#pragma once

struct MaxArc {
    double statistic = 0;
    // The arc (i, j]: values i + 1 .. j of the input. i >= 0, so an arc never starts at value 0.
    int i = 0, j = 0;
};

// Every arc whose length L or n - L is at least minWidth. tss is the sum of squares of x.
MaxArc maxArcStatistic(const double* x, int n, double tss, int minWidth);
// maxArcStatistic(x, n, tss, minWidth).statistic >= threshold, the question a brute-force
// permutation asks: the search stops once the answer is known and skips what cannot change it.
bool maxArcStatisticReaches(const double* x, int n, double tss, int minWidth, double threshold);
// Arcs (wrapping ones included) of length minWidth .. k; n >= k >= 1.
double maxShortArcStatistic(const double* x, int n, double tss, int minWidth, int k);
