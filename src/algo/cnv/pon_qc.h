// Quality control of the normal samples before a panel of normals is built: target factors
// (per-target medians across samples), removal of samples and targets with too many zeros or
// extreme medians, imputation, truncation and median-centred log2 values; and the test for
// samples whose coverage drifts within a chromosome. Messages go to standard error; debugLevel is
// the algo's `debug` setting (1 and 2 add detail).
#pragma once

#include <vector>

#include "algo/cnv/cnv_matrix.h"

struct TangentNormalization;

// Rounds, drops targets with low medians, divides each row by its median; returns the medians of
// the kept rows. Throws std::runtime_error when no target is left.
std::vector<double> computeTargetFactors(TargetWeightMatrix& m, double minMedianTargetPercentile, int debugLevel = 0);
// The four percentages in this order; changes m in place; std::runtime_error when nothing is left.
void performQC(TargetWeightMatrix& m, double maxZeroSamplePercentile, double maxZeroTargetPercentile,
               double outlierMedianSamplePercentile, double truncatePercentile, int debugLevel = 0);
// Names of the samples whose partial medians stray from the run median, in the order found.
std::vector<const char*> findSuspiciousSamples(const TangentNormalization& result);
