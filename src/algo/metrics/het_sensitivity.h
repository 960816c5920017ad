#pragma once
// The theoretical heterozygous SNP sensitivity of a run: the expected share of heterozygous sites
// whose alternate-allele bases sum to a quality above a log-odds threshold, given the run's
// distributions of depth and of base quality. Sums of qualities are sampled with a fixed-seed
// JavaUtil::Random, so the result is the same on every run with the same inputs.
#include <cstdint>
#include <vector>

#include "base/java_random.h"

// Draws quality indexes in proportion to their weights by rejection sampling.
class QualitySampler {
public:
    QualitySampler(const std::vector<double>& weights, JavaUtil::Random& random);
    // A quality index; 0 after 600 rejected attempts.
    int32_t draw();

private:
    std::vector<double> accept;
    JavaUtil::Random& random;
};

// qualityShares: index = phred quality; depthShares: index = depth (only the first 1001 are
// used). A sample size of 0 or less gives 0.
double theoreticalHetSensitivity(const std::vector<double>& qualityShares, const std::vector<double>& depthShares,
                                 int32_t sampleSize, double logOddsThreshold);
