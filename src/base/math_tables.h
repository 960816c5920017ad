// Base-10 logarithm arithmetic shared by all likelihood code, with the tables behind it.
#pragma once

#include <cfloat>
#include <cmath>
#include <math.h>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

// Tables built once before main (by a static initialiser of math_tables.cpp) and read without
// locks afterwards. Only growLog10Tables writes to them later, while no other thread reads.
struct MathTables {
    // log10(1 + 10^(-i/kAddScale)) for i = 0..kAddEntries-1: differences 0..8 in steps of 1e-4.
    static constexpr int kAddEntries = 80001;
    static constexpr double kAddScale = 10000.0;
    static constexpr double kAddRange = 8.0;
    static constexpr int kInitialIntEntries = 201;

    // kAddEntries entries each, computed when the program was built (base/const_tables.h).
    static const double* add;
    static const float* addFloat;
    // log10(i) (entry 0 is -infinity) and log10(i!); always the same length.
    static std::vector<double> log10Int;
    static std::vector<double> log10Factorial;

    static void build();
};

// log10(10^a + 10^b) by table look-up: no log or pow on the hot path.
inline double log10Add(double a, double b) {
    double lo = a < b ? a : b;
    double hi = a < b ? b : a;
    if (lo < -DBL_MAX || hi < -DBL_MAX) return hi;
    double diff = hi - lo;
    // Written negated so that a NaN difference also leaves before any table read.
    if (!(diff < MathTables::kAddRange)) return hi;
    int i = static_cast<int>(diff * MathTables::kAddScale + 0.5);
    return hi + MathTables::add[i];
}

inline float log10Add(float a, float b) {
    float lo = a < b ? a : b;
    float hi = a < b ? b : a;
    if (lo < -FLT_MAX || hi < -FLT_MAX) return hi;
    double diff = static_cast<double>(hi - lo);
    if (!(diff < MathTables::kAddRange)) return hi;
    int i = static_cast<int>(diff * MathTables::kAddScale + 0.5);
    return hi + MathTables::addFloat[i];
}

// Exact max + log10(sum 10^(x - max)) over [first, last); -infinity for an empty range.
template <class It>
double log10Sum(It first, It last) {
    if (first == last) return -INFINITY;
    double mx = *first;
    for (It it = first; it != last; ++it)
        if (*it > mx) mx = *it;
    if (mx < -DBL_MAX) return mx;
    double s = 0;
    for (It it = first; it != last; ++it) s += std::pow(10.0, *it - mx);
    return mx + std::log10(s);
}

inline double log10Sum(const std::vector<double>& v) { return log10Sum(v.begin(), v.end()); }

// In place: maxOnly subtracts the maximum; otherwise normalises the probabilities to sum to one,
// kept as log10 values (keepLog) or turned into plain probabilities.
template <class It>
void normalizeLog10(It first, It last, bool keepLog, bool maxOnly) {
    if (first == last) return;
    double mx = *first;
    for (It it = first; it != last; ++it)
        if (*it > mx) mx = *it;
    if (maxOnly) {
        for (It it = first; it != last; ++it) *it -= mx;
        return;
    }
    double s = 0;
    for (It it = first; it != last; ++it) s += std::pow(10.0, *it - mx);
    double total = mx + std::log10(s);
    for (It it = first; it != last; ++it)
        *it = keepLog ? *it - total : std::pow(10.0, *it - total);
}

inline void normalizeLog10(std::vector<double>& v, bool keepLog, bool maxOnly) {
    normalizeLog10(v.begin(), v.end(), keepLog, maxOnly);
}

inline double log10Int(int n) {
    if (n < 0) return NAN;
    if (static_cast<size_t>(n) < MathTables::log10Int.size()) return MathTables::log10Int[n];
    return std::log10(static_cast<double>(n));
}

inline double log10Factorial(int n) {
    if (n < 0) return NAN;
    if (static_cast<size_t>(n) < MathTables::log10Factorial.size()) return MathTables::log10Factorial[n];
    // lgamma_r, not lgamma: lgamma stores the sign in the process-wide signgam, a data race when
    // engines on several threads go past the table at once.
    int sign = 0;
    return ::lgamma_r(static_cast<double>(n) + 1.0, &sign) * 0.4342944819032518;
}

inline double log10Binomial(int n, int k) {
    if (n < 0 || k < 0 || n < k) return NAN;
    return log10Factorial(n) - log10Factorial(k) - log10Factorial(n - k);
}

// log10 of C(n,k) p^k (1-p)^(n-k) for p = 10^log10p.
double log10BinomialProb(int n, int k, double log10p);

// Lengthens the integer tables to at least n entries. Not thread-safe against readers: call while
// opening, before workers run.
void growLog10Tables(int n);

// z-score of the Mann-Whitney rank-sum test of sample 1 (m values) against sample 2 (n values).
// groups: per distinct value in increasing order, (count in sample 1, count in sample 2).
// direction (may be null): sign of the continuity correction, 0 for the statistic's own sign.
// Samples of at most 9 values each use the exact distribution.
double rankSumZ(const int* direction, int m, int n, const std::vector<std::pair<int, int>>& groups);

// rankSumZ of the values of sample a against those of sample b, grouped by distinct value.
template <class T>
double rankSumOfValues(const int* direction, const std::vector<T>& a, const std::vector<T>& b) {
    std::map<T, std::pair<int, int>> counts;
    for (const T& v : a) ++counts[v].first;
    for (const T& v : b) ++counts[v].second;
    std::vector<std::pair<int, int>> groups;
    groups.reserve(counts.size());
    for (const auto& kv : counts) groups.push_back(kv.second);
    return rankSumZ(direction, (int)a.size(), (int)b.size(), groups);
}

// Inverse complementary error function on [0, 2].
double erfcInv(double y);
