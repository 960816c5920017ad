// Detection power of the somatic callers, and the median and median absolute deviation of counts.
//
// The power of a site is the probability that its reads reach the tumour LOD threshold L when the
// true allele fraction is a: with n reads, the smallest alternate count k whose LOD reaches L is
// found once per depth, and the power is P(X >= k) + fraction * P(X = k - 1) for X ~ Binomial(n, p)
// (the count just below k counts with the share of its LOD step that lies above L).
//
// Each table is filled once by its owner's `init` (before any engine exists) and only read after
// that, so any number of threads may call `power` at once. There is no process-wide state: every
// owner keeps its own tables. Depths at or beyond the table are computed on the spot and give what
// the table would have held.
#pragma once

#include <cstdint>
#include <vector>

// The smallest alternate count out of `depth` reads whose LOD (fraction i/n against the null
// fraction min(i/n, nullFraction)) reaches lodThreshold, in minAlt (-1 when none does; fraction is
// then left as it was), and in fraction the share of the LOD step up to that count lying above the
// threshold.
void computeMinAltCount(uint64_t depth, int& minAlt, double& fraction, double errorRate, double nullFraction,
                        double lodThreshold);

// P(X >= minAlt) + fraction * P(X = minAlt - 1), X ~ Binomial(depth, p) with
// p = (1 - e) a + weight (1 - a) e: with weight 1 an error on a reference read also shows the allele.
double detectionPower(uint64_t depth, int minAlt, double errorRate, double alleleFraction, double fraction,
                      double weight);

// The probability that a normal of `depth` reads that carries only the reference allele gives a LOD
// of homozygous reference against heterozygous of at least lodThreshold.
double normalDetectionPower(uint64_t depth, double errorRate, double lodThreshold);

// Power for any allele fraction, with the minimum alternate count tabulated per depth.
class PowerCalculator {
public:
    // maxDepth (the table size) must be at least 1: std::invalid_argument otherwise.
    void init(int maxDepth, double errorRate, double nullFraction, double lodThreshold, double weight);
    double power(int depth, double alleleFraction) const;

private:
    double errorRate_ = 0;
    double nullFraction_ = 0;
    double lodThreshold_ = 0;
    double weight_ = 0;
    std::vector<int> minAltCount_;
    std::vector<double> fraction_;
};

// Power at one fixed allele fraction, tabulated per depth.
class TumorPowerTable {
public:
    void init(int maxDepth, double errorRate, double nullFraction, double lodThreshold, double alleleFraction,
              double weight);
    double power(int depth) const;

private:
    double computePower(uint64_t depth) const;

    double errorRate_ = 0;
    double nullFraction_ = 0;
    double lodThreshold_ = 0;
    double alleleFraction_ = 0;
    bool weight_ = false;
    std::vector<double> table_;
};

// normalDetectionPower tabulated per depth.
class NormalPowerTable {
public:
    void init(int maxDepth, double errorRate, double lodThreshold);
    double power(int depth) const;

private:
    std::vector<double> table_;
    double errorRate_ = 0;
    double lodThreshold_ = 0;
};

// Median and median absolute deviation (no scale factor) of the values, which are sorted in place.
// An empty list gives -1.0 for both. The median of an even count is the sum of the two middle values
// halved in single precision, as the read-position figures have always been reported.
void calcMedianMad(std::vector<uint64_t>& values, double& median, double& mad);
