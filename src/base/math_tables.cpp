/*
 * Builds the base-10 log tables and computes binomial log-probabilities and rank-sum z-scores. A
 * static initialiser runs build, which points add and addFloat at the embedded constants and fills
 * the integer tables through growLog10Tables, then calls erfcInv once. rankSumZ checks its groups,
 * then either hands small samples to rankSumExact, which turns a p-value into z through erfcInv,
 * or uses a normal approximation. Both paths work with doubled ranks, so that the half ranks of
 * ties stay integers.
 */
#include "base/math_tables.h"

#include "base/const_tables.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/erf.hpp>

const double* MathTables::add = nullptr;
const float* MathTables::addFloat = nullptr;
std::vector<double> MathTables::log10Int;
std::vector<double> MathTables::log10Factorial;

void MathTables::build() {
    static_assert(kAddEntries == const_tables::kLog10AddEntries);
    if (const_tables::embeddedBytes() != const_tables::kImageBytes) {
        // Only a broken build gets here; nothing could be computed right without the tables.
        std::fprintf(stderr, "The program's constant tables are damaged (%zu bytes instead of %zu)\n",
                     const_tables::embeddedBytes(), const_tables::kImageBytes);
        std::abort();
    }
    add = const_tables::log10Add();
    addFloat = const_tables::log10AddFloat();
    // Cleared first because growLog10Tables only appends, from the current length on.
    log10Int.clear();
    log10Factorial.clear();
    growLog10Tables(kInitialIntEntries);
}

void growLog10Tables(int n) {
    auto& li = MathTables::log10Int;
    auto& lf = MathTables::log10Factorial;
    if (n <= 0 || static_cast<size_t>(n) <= li.size()) return;
    li.reserve(n);
    lf.reserve(n);
    // Existing entries stay as they are. lf is a running sum: lf[3] = 0 + log10(2) + log10(3) =
    // 0.778.
    for (int i = static_cast<int>(li.size()); i < n; ++i) {
        if (i == 0) {
            li.push_back(-INFINITY);
            lf.push_back(0.0);
        } else {
            li.push_back(std::log10(static_cast<double>(i)));
            lf.push_back(lf[i - 1] + li[i]);
        }
    }
}

double log10BinomialProb(int n, int k, double log10p) {
    if (log10p > 1e-18) return NAN;
    // A log10p within rounding above 0 means p = 1: no failure term.
    double c = log10p > 0 ? 0.0 : std::log10(1.0 - std::pow(10.0, log10p));
    // A k outside 0..n gives NaN through log10Binomial. For n = 2, k = 1, p = 0.5 the terms are
    // 0.301 - 0.301 - 0.301 = -0.301, which is 0.5.
    return log10Binomial(n, k) + k * log10p + (n - k) * c;
}

namespace {

// Domain and overflow errors become NaN and +-infinity instead of exceptions.
using ErfcPolicy = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::ignore_error>,
    boost::math::policies::pole_error<boost::math::policies::ignore_error>,
    boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::evaluation_error<boost::math::policies::ignore_error>>;

int sign(int64_t v) { return (v > 0) - (v < 0); }

double rankSumExact(int m, int n, const std::vector<std::pair<int, int>>& groups) {
    const int N = m + n;
    std::vector<int> rank2;  // doubled mid-rank of every pooled position
    rank2.reserve(N);
    int64_t observed = 0;
    int c = 0;
    for (const auto& g : groups) {
        int t = g.first + g.second;
        // The group holds ranks c+1 to c+t, whose mean doubled is t + 1 + 2c: two tied values at
        // the start get 3 (rank 1.5), a single value after them gets 6.
        int r = t + 1 + 2 * c;
        for (int j = 0; j < t; ++j) rank2.push_back(r);
        observed += static_cast<int64_t>(g.first) * r;
        c += t;
    }
    // Taking off the smallest possible doubled rank sum leaves twice the U statistic, in 0..2mn,
    // which is why count has 2mn + 1 entries.
    observed -= static_cast<int64_t>(m) * (m + 1);

    // Labels 0 = sample 2, 1 = sample 1; sorted start gives every distinct arrangement once.
    std::vector<char> label(N, 0);
    std::fill(label.begin() + n, label.end(), 1);
    std::vector<int64_t> count(2 * static_cast<size_t>(m) * n + 1, 0);
    int64_t total = 0;
    do {
        int64_t u2 = -static_cast<int64_t>(m) * (m + 1);
        for (int i = 0; i < N; ++i)
            if (label[i]) u2 += rank2[i];
        ++count[u2];
        ++total;
    } while (std::next_permutation(label.begin(), label.end()));

    int64_t below = 0;
    for (int64_t v = 0; v < observed; ++v) below += count[v];
    // Twice the lower tail, with ties to the observed value counted half. The observed arrangement
    // is itself counted, so p stays strictly between 0 and 2 and z is finite; p below 1 gives a
    // negative z.
    double p = static_cast<double>(2 * below + count[observed]) / static_cast<double>(total);
    return -1.4142135623730951 * erfcInv(p);
}

}  // namespace

double rankSumZ(const int* direction, int m, int n, const std::vector<std::pair<int, int>>& groups) {
    if (m <= 0 || n <= 0) return NAN;
    // Groups that do not add up to the two sample sizes describe no ranking at all.
    int64_t s1 = 0, s2 = 0;
    for (const auto& g : groups) {
        if (g.first < 0 || g.second < 0) return NAN;
        s1 += g.first;
        s2 += g.second;
    }
    // rankSumExact reads m + n entries of rank2, so the totals must match before it runs.
    if (s1 != m || s2 != n) return NAN;

    // Bounds the enumeration at C(18,9) = 48620 arrangements; direction plays no part here.
    if (m <= 9 && n <= 9) return rankSumExact(m, n, groups);

    const int64_t N = static_cast<int64_t>(m) + n;
    int64_t u2 = 0, ties = 0, c = 0;
    for (const auto& g : groups) {
        int64_t t = static_cast<int64_t>(g.first) + g.second;
        u2 += g.first * (t + 1 + 2 * c);
        ties += (t * t - 1) * t;
        c += t;
    }
    u2 -= static_cast<int64_t>(m) * (m + 1);
    const int64_t D = (N * N - 1) * N;
    // Holds when all values are tied: the variance below would be 0.
    if (D == ties) return 0.0;
    const int64_t mn = static_cast<int64_t>(m) * n;
    int s = (direction && *direction != 0) ? sign(*direction) : sign(u2 - mn);
    double variance = static_cast<double>(N + 1) * static_cast<double>(mn) *
                      (1.0 - static_cast<double>(ties) / static_cast<double>(D)) / 3.0;
    // Numerator and deviation are both doubled, so s = 1 is a continuity correction of one half.
    // With m = n = 10, no ties and u2 = 120: (120 - 100 - 1) / sqrt(700) = 0.72.
    return static_cast<double>(u2 - mn - s) / std::sqrt(variance);
}

double erfcInv(double y) {
    if (y == 1.0) return 0.0;
    // Under this policy 0 gives +infinity, 2 gives -infinity and a y outside [0, 2] gives NaN.
    return boost::math::erfc_inv(y, ErfcPolicy());
}

namespace {
// Before every other initialiser of the program: others may already need the tables, and
// erfcInv's own one-time set-up must not race with worker threads.
struct MathTablesInit {
    MathTablesInit() {
        MathTables::build();
        (void)erfcInv(0.5);
    }
};
__attribute__((init_priority(110))) MathTablesInit mathTablesInit;
}  // namespace
