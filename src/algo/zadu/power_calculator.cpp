/*
 * Computes how likely a given read depth is to reach a LOD threshold, for a tumour allele or for a
 * reference-only normal, and summarises counts by median and spread. For the tumour,
 * computeMinAltCount finds the count that reaches the threshold and detectionPower turns it into a
 * binomial tail; normalDetectionPower does both steps itself. The three table classes store these
 * results per depth in init and fall back to the same functions for deeper sites. Because power
 * writes no member, init must have finished before callers share a table.
 */
#include "algo/zadu/power_calculator.h"

#include "base/math_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

// P(X = j) for X ~ Binomial(n, p), log10p = log10(p). A probability of exactly 0 or 1 has no
// logarithm that the binomial formula can use (0 * -inf), so those two are answered directly.
double binomialProb(int n, int j, double p, double log10p) {
    if (p <= 0) return j == 0 ? 1.0 : 0.0;
    if (p >= 1) return j == n ? 1.0 : 0.0;
    return std::pow(10.0, log10BinomialProb(n, j, log10p));
}

// Runs before the tables are sized, because a negative depth converted to a vector size would
// become enormous.
void checkMaxDepth(const char* who, int maxDepth) {
    if (maxDepth < 1)
        throw std::invalid_argument(std::string(who) + ": the maximum depth of the power table must be at least 1, not " +
                                    std::to_string(maxDepth));
}

}  // namespace

void computeMinAltCount(uint64_t depth, int& minAlt, double& fraction, double errorRate, double nullFraction,
                        double lodThreshold) {
    const double e = errorRate;
    const double n = static_cast<double>(depth);
    // Chance that a read shows the alternate, or the reference, at allele fraction x with error
    // rate e. At x = 0 the alternate still has probability e, so its logarithm stays finite for e
    // above 0.
    auto pAlt = [e](double x) { return (1 - e) * x + e * (1 - x); };
    auto pRef = [e](double x) { return e * x + (1 - e) * (1 - x); };
    minAlt = -1;
    double previous = 0;
    for (uint64_t i = 0; i <= depth; ++i) {
        const double alt = static_cast<double>(i);
        const double f = alt / n;  // 0/0 at depth 0: no count qualifies
        // Up to the null fraction both hypotheses use the same fraction, so the LOD is 0; it can
        // rise only once the observed fraction exceeds the null.
        const double g = f > nullFraction ? nullFraction : f;
        const double lod = (n - alt) * std::log10(pRef(f)) + alt * std::log10(pAlt(f)) -
                           ((n - alt) * std::log10(pRef(g)) + alt * std::log10(pAlt(g)));
        if (lod >= lodThreshold) {
            minAlt = static_cast<int>(i);
            // Linear interpolation between the last two LODs. With depth 10, error 0.001, null
            // fraction 0 and threshold 5, counts 2 and 3 give about 3.83 and 6.35, so minAlt is 3
            // and fraction is 1 - 1.17 / 2.52, about 0.54.
            fraction = 1 - (lodThreshold - previous) / (lod - previous);
            return;
        }
        previous = lod;
    }
}

namespace {

// P(X >= k) for X ~ Binomial(n, p). Only the short side of the distribution is summed: below the
// mean as 1 - P(X < k) (never less than about one half, so nothing cancels), above it from k upwards
// until the falling terms no longer change the sum. Every term is a log10BinomialProb, exact for
// every n, so the tables hold the same at every depth.
double upperTail(int n, int k, double p, double log10p) {
    // These answers come first so that the sums below see only 1 <= k <= n and p strictly between
    // 0 and 1.
    if (k <= 0) return 1.0;
    if (k > n) return 0.0;
    if (p <= 0 || p >= 1) return p >= 1 ? 1.0 : 0.0;
    const double mean = n * p;
    if (k <= mean) {
        double below = 0;
        for (int j = 0; j < k; ++j) below += binomialProb(n, j, p, log10p);
        return 1 - below;
    }
    double sum = 0;
    for (int j = k; j <= n; ++j) {
        const double term = binomialProb(n, j, p, log10p);
        sum += term;
        // A term this small is below the resolution of a double next to the sum. If the first term
        // underflows to 0, the test also holds and the tail is 0.
        if (term <= sum * 1e-18) break;  // past the mean, every later term is smaller still
    }
    return sum;
}

}  // namespace

double detectionPower(uint64_t depth, int minAlt, double errorRate, double alleleFraction, double fraction,
                      double weight) {
    if (minAlt < 0) return 0;  // no count reaches the threshold
    const double e = errorRate, a = alleleFraction;
    // With e = 0.001, a = 0.1 and weight 1, p is 0.0999 + 0.0009 = 0.1008; with weight 0 it is
    // 0.0999.
    const double p = (1 - e) * a + weight * (1 - a) * e;
    const double lp = std::log10(p);
    const int n = static_cast<int>(depth);
    double power = upperTail(n, minAlt, p, lp);
    // A minimum of 0 has no count below it to take a share from.
    if (minAlt > 0) power += fraction * binomialProb(n, minAlt - 1, p, lp);
    return power;
}

double normalDetectionPower(uint64_t depth, double errorRate, double lodThreshold) {
    const double e = errorRate;
    const double h = 0.5 * e + 0.5 * (1 - e);
    const double logRef = std::log10(1 - e), logErr = std::log10(e), logHet = std::log10(h);
    const int n = static_cast<int>(depth);
    // LOD of r reference reads and n - r errors against a heterozygous site. For e below 0.5 each
    // further reference read raises it, so the first r to reach the threshold is the minimum.
    auto lodN = [&](int r) {
        return r * logRef + (n - r) * logErr - ((n - r) * logHet + r * logHet);
    };
    double previous = 0;
    int r = 0;
    double lod = 0;
    for (; r <= n; ++r) {
        lod = lodN(r);
        if (lod >= lodThreshold) break;
        previous = lod;
    }
    // Even all-reference reads fall short. With e = 0.001 and threshold 2.2, 7 reads reach only
    // about 2.10, while 8 reach about 2.40.
    if (r > n) return 0;
    const double le = std::log10(e);
    double power = 0;
    // At least r reference reads: at most n - r error reads.
    for (int j = r; j <= n; ++j) power += binomialProb(n, n - j, e, le);
    // The count just below r has one more error, n - r + 1, and is weighted by its share of the
    // LOD step. For 8 reads, e = 0.001 and threshold 2.2, r is 8 and the share is about 0.07.
    if (r > 0) power += (1 - (lodThreshold - previous) / (lod - previous)) * binomialProb(n, n - r + 1, e, le);
    return power;
}

void PowerCalculator::init(int maxDepth, double errorRate, double nullFraction, double lodThreshold, double weight) {
    checkMaxDepth("PowerCalculator", maxDepth);
    errorRate_ = errorRate;
    nullFraction_ = nullFraction;
    lodThreshold_ = lodThreshold;
    weight_ = weight;
    // Depths at which no count qualifies keep -1 here and 0 in fraction_, since computeMinAltCount
    // leaves the fraction alone then. The allele fraction varies per call, so counts are stored
    // rather than powers.
    minAltCount_.assign(maxDepth, -1);
    fraction_.assign(maxDepth, 0.0);
    for (int d = 0; d < maxDepth; ++d)
        computeMinAltCount(d, minAltCount_[d], fraction_[d], errorRate, nullFraction, lodThreshold);
}

double PowerCalculator::power(int depth, double alleleFraction) const {
    if (depth < 0) return 0;
    int k = -1;
    double fraction = 0;
    if (depth < static_cast<int>(minAltCount_.size())) {
        k = minAltCount_[depth];
        fraction = fraction_[depth];
    } else {
        computeMinAltCount(depth, k, fraction, errorRate_, nullFraction_, lodThreshold_);
    }
    if (k == -1) return 0;
    return detectionPower(depth, k, errorRate_, alleleFraction, fraction, weight_);
}

void TumorPowerTable::init(int maxDepth, double errorRate, double nullFraction, double lodThreshold,
                           double alleleFraction, double weight) {
    checkMaxDepth("TumorPowerTable", maxDepth);
    errorRate_ = errorRate;
    nullFraction_ = nullFraction;
    lodThreshold_ = lodThreshold;
    alleleFraction_ = alleleFraction;
    // The weight is reduced to on or off: any nonzero value acts as 1.0 in computePower.
    weight_ = weight != 0;
    table_.assign(maxDepth, 0.0);
    // computePower reads the members, so they must be set before this loop.
    for (int d = 0; d < maxDepth; ++d) table_[d] = computePower(d);
}

double TumorPowerTable::computePower(uint64_t depth) const {
    int k = -1;
    double fraction = 0;
    computeMinAltCount(depth, k, fraction, errorRate_, nullFraction_, lodThreshold_);
    if (k == -1) return 0;
    return detectionPower(depth, k, errorRate_, alleleFraction_, fraction, weight_ ? 1.0 : 0.0);
}

double TumorPowerTable::power(int depth) const {
    if (depth < 0) return 0;
    if (depth < static_cast<int>(table_.size())) return table_[depth];
    return computePower(depth);
}

void NormalPowerTable::init(int maxDepth, double errorRate, double lodThreshold) {
    checkMaxDepth("NormalPowerTable", maxDepth);
    errorRate_ = errorRate;
    lodThreshold_ = lodThreshold;
    table_.assign(maxDepth, 0.0);
    for (int d = 0; d < maxDepth; ++d) table_[d] = normalDetectionPower(d, errorRate, lodThreshold);
}

double NormalPowerTable::power(int depth) const {
    if (depth < 0) return 0;
    if (depth < static_cast<int>(table_.size())) return table_[depth];
    return normalDetectionPower(depth, errorRate_, lodThreshold_);
}

void calcMedianMad(std::vector<uint64_t>& values, double& median, double& mad) {
    // -1 cannot arise from real counts, so it marks a missing value.
    if (values.empty()) {
        median = -1.0;
        mad = -1.0;
        return;
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n % 2 == 1) {
        median = static_cast<double>(values[n / 2]);
    } else {
        const float sum = static_cast<float>(values[n / 2 - 1] + values[n / 2]);
        median = static_cast<double>(sum * 0.5f);
    }
    std::vector<double> dev(n);
    for (size_t i = 0; i < n; ++i) dev[i] = std::fabs(median - static_cast<double>(values[i]));
    std::sort(dev.begin(), dev.end());
    // The values 2, 3, 5, 9 have median 4 and sorted deviations 1, 1, 2, 5, which gives 1.5.
    mad = n % 2 == 1 ? dev[n / 2] : (dev[n / 2 - 1] + dev[n / 2]) / 2;
}
