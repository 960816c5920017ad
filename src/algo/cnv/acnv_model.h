// Dosecall's joint model: a copy-ratio model (one normal mean per segment, a shared variance and
// a uniform outlier class) over the tumour's tangent-normalised values, and the allele-fraction
// model of AllelicFraction over the het sites, both sampled by Markov chain Monte Carlo with a
// univariate slice sampler. A fit starts both chains afresh from the same seed (42), so two fits
// over the same segments give the same samples; the generator belongs to the modeller, so two
// Dosecalls in one run do not disturb each other. The recorded samples are condensed into
// posterior summaries (mode, highest-density interval, deciles), which the similar-segment merging
// compares and writeTables reports.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "algo/cnv/allelic_fraction.h"
#include "algo/cnv/joint_segment.h"
#include "base/java_random.h"

// Mode (center), credible interval [lo, hi] and the 10th..90th percentiles of a sample list. A
// center that is not a number marks a quantity without a usable summary.
struct PosteriorSummary {
    double center, lo, hi;
    std::array<double, 9> deciles;
};

// Throws std::invalid_argument on no samples or alpha outside (0, 1).
PosteriorSummary summarisePosterior(const std::vector<double>& samples, double alpha);
// Summary i of the i-th values of every sample vector; no sample vectors give no summaries.
std::vector<PosteriorSummary> summariseSegments(const std::vector<std::vector<double>>& samples, size_t segments,
                                                double alpha);

using LogDensity = std::function<double(double)>;

// Exponential variate of the given mean (Ahrens and Dieter's algorithm SA).
double sampleExponential(double mean, JavaUtil::Random& random);
// One slice-sampling update (doubling, then shrinkage) of a value in (lower, upper).
double sliceSample(JavaUtil::Random& random, const LogDensity& logDensity, double lower, double upper, double current,
                   double width);
// Width from the curvature of the log density at x; |x| / 10 where it is not concave.
double estimateSliceWidth(const LogDensity& logDensity, double x);

class CopyRatioModeller {
public:
    virtual ~CopyRatioModeller() = default;
    // Throws std::runtime_error when no segment has two or more values (no variance to start from).
    void initialize(const std::vector<JointSegment>& list);
    void sample(JavaUtil::Random& random, int sweeps, int burnIn);
    // Called after every sweep with its number (progress lines).
    std::function<void(int)> sweepDone;
    double segmentMeanLogDensity(double m, size_t s) const;
    double varianceLogDensity(double v) const;

    std::vector<double> means;
    std::vector<std::vector<bool>> outliers;
    double variance = 0, outlierProbability = 0.05;
    std::vector<std::vector<double>> meanSamples;
    std::vector<std::vector<std::vector<bool>>> outlierSamples;
    std::vector<double> varianceSamples, outlierProbabilitySamples;
    std::vector<JointSegment> segments;
    std::vector<std::vector<double>> values;
    double initialVariance = 0;
    double varianceWidth = 0;
    double xmin = 0, xmax = 0;
    double meanWidth = 0;
    double logOutlierDensity = 0;
    int valueCount = 0;
};

class AllelicFractionModeller {
public:
    virtual ~AllelicFractionModeller() = default;
    void initialize(const std::vector<JointSegment>& list, AllelicFraction* data);
    void sample(JavaUtil::Random& random, int sweeps, int burnIn);
    std::function<void(int)> sweepDone;

    double meanBias = 1, biasVariance = 0.1, outlierProbability = 0.01;
    std::vector<double> fractions;
    std::vector<double> meanBiasSamples, biasVarianceSamples, outlierProbabilitySamples;
    std::vector<std::vector<double>> fractionSamples;
    std::vector<JointSegment> segments;
    AllelicFraction* data = nullptr;
    double meanBiasWidth = 0, biasVarianceWidth = 0, outlierProbabilityWidth = 0;
    std::vector<double> fractionWidths;
};

class ACNVModeller {
public:
    ACNVModeller(std::vector<JointSegment> segments, AllelicFraction* data, int copyRatioSweeps, int copyRatioBurnIn,
                 int alleleFractionSweeps, int alleleFractionBurnIn);
    virtual ~ACNVModeller() = default;

    // Fits over the segments of the last fit are not run again: every fit starts afresh from the
    // same seed, so it would give the same samples and summaries.
    void fit();
    // Given: a line of text at most every 10 s of sweeps, without debug output.
    std::function<void(const std::string&)> progress;
    // Joins neighbouring segments of one contig whose summaries are alike; rewrites the segment
    // list and both summary lists.
    void mergeSimilarSegments(double copyRatioThreshold, double alleleFractionThreshold);
    // "<output>.seg", ".af.param" and ".cr.param", each staged and published only when written
    // whole; on a failure none of the three is left behind.
    void writeTables(const std::string& output, const std::string& sample) const;

    std::vector<JointSegment> segments;
    AllelicFraction* data;
    JavaUtil::Random random{0};
    int copyRatioSweeps, copyRatioBurnIn, alleleFractionSweeps, alleleFractionBurnIn;
    std::vector<PosteriorSummary> copyRatioSummaries, alleleFractionSummaries;
    CopyRatioModeller copyRatio;
    AllelicFractionModeller alleleFraction;

private:
    bool fitted = false;
    std::vector<JointSegment> fittedSegments;
};
