/*
 * Finds medians and percentiles by quickselect and computes the sample standard deviation.
 * selectKth narrows a range with partitionRange until the wanted position holds its final value;
 * median and percentile call it once or twice on either the caller's array or a copy. Each
 * selection only reorders the values, so a second one on the same array still gives the right
 * answer.
 */
#include "algo/cnv/order_stats.h"

#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

int partitionRange(double* values, int lo, int hi, int pivotIndex) {
    if (pivotIndex < lo || pivotIndex > hi) throw std::invalid_argument("Failed to perform array partition.");
    const double v = values[pivotIndex];
    if (std::isnan(v)) return pivotIndex;
    if (lo >= hi) return hi;
    // Three-way split: [lo, lt) below v, [lt, gt] equal to v, (gt, hi] above v. Runs of equal
    // values (targets without reads) then cost one pass instead of a quadratic walk.
    int lt = lo, i = lo, gt = hi;
    while (i <= gt) {
        // A value swapped in from gt has not been looked at yet, so i stays; one swapped in from
        // lt has, so i moves on.
        if (values[i] < v) std::swap(values[lt++], values[i++]);
        else if (values[i] > v) std::swap(values[i], values[gt--]);
        else ++i;
    }
    return lt + (gt - lt) / 2;
}

double selectKth(double* values, int first, int end, int k) {
    int last = end - 1;
    while (true) {
        if (last <= first) return values[first];
        const int pivotIndex = first + static_cast<int>(std::floor((last - first) * 0.6));
        const int p = partitionRange(values, first, last, pivotIndex);
        if (std::isnan(values[p])) return NAN;
        if (p == k) return values[p];
        // p and k are both positions in the array, so k needs no shift as the range shrinks.
        if (p > k) last = p - 1;
        else first = p + 1;
    }
}

namespace {
double medianOf(double* a, int n) {
    if (n % 2 == 1) return selectKth(a, 0, n, (n - 1) / 2);
    const double upper = selectKth(a, 0, n, n / 2);
    const double lower = selectKth(a, 0, n, n / 2 - 1);
    return (lower + upper) * 0.5;
}

double percentileOf(double* a, int n, double p) {
    if (p <= 0) return selectKth(a, 0, n, 0);
    // For n = 4 and p = 50, pos is 2.5 and k is 2: the result lies halfway between the second and
    // third smallest.
    const double pos = p >= 100 ? static_cast<double>(n) : p * (n + 1) / 100;
    const int k = static_cast<int>(std::floor(pos));
    if (k <= 0) return selectKth(a, 0, n, 0);
    if (k >= n) return selectKth(a, 0, n, n - 1);
    const double lower = selectKth(a, 0, n, k - 1);
    const double upper = selectKth(a, 0, n, k);
    return lower + (pos - k) * (upper - lower);
}
}  // namespace

double median(double* values, int n, bool inPlace) {
    if (n < 1) throw std::invalid_argument("median of no values");
    if (inPlace) return medianOf(values, n);
    std::vector<double> copy(values, values + n);
    return medianOf(copy.data(), n);
}

double percentile(double* values, int n, bool inPlace, double p) {
    if (n < 1) throw std::invalid_argument("percentile of no values");
    if (inPlace) return percentileOf(values, n, p);
    std::vector<double> copy(values, values + n);
    return percentileOf(copy.data(), n, p);
}

double standardDeviation(const double* values, int n) {
    if (n == 0) return 0;
    double total = 0;
    for (int i = 0; i < n; ++i) total += values[i];
    const double mean = total / n;
    double s = 0;
    for (int i = 0; i < n; ++i) s += (values[i] - mean) * (values[i] - mean);
    return std::sqrt(s / (n - 1));
}
