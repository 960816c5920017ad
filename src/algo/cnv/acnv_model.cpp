/*
 * Fits copy ratio and allele fraction per segment by Markov chain sampling and summarises the
 * draws. In each modeller initialize() sets the starting values and slice widths, and sample()
 * then updates the parameters in turn and stores the states from burnIn on. ACNVModeller::fit()
 * runs both chains and fills the summaries, by which mergeSimilarSegments() joins neighbours.
 * writeTables() goes back to the stored draws by segment index, so after a merge that changed the
 * list fit() must run again first.
 */
#include "algo/cnv/acnv_model.h"

#include <algorithm>
#include <chrono>
#include <boost/math/special_functions/beta.hpp>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "algo/cnv/brent_optimizer.h"
#include "algo/cnv/order_stats.h"
#include "base/temp_files.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The natural log of 10; dividing by it turns natural logs into base-10 ones.
constexpr double kLn10 = 2.302585092994046;

// q_k = sum_{i=1..k} (ln 2)^i / i!, up to the first entry that reaches 1 (16 entries in doubles).
const std::vector<double>& exponentialTable() {
    static const std::vector<double> table = [] {
        std::vector<double> q;
        const double ln2 = std::log(2.0);
        double term = 1, sum = 0;
        for (int k = 1; k <= 19; ++k) {
            term *= ln2 / k;
            sum += term;
            q.push_back(sum);
            // The entries begin 0.6931, 0.9334, 0.9889. The last one must reach 1, because
            // sampleExponential() searches for the first entry not below a value under 1.
            if (sum >= 1) break;
        }
        return q;
    }();
    return table;
}

}  // namespace

// Draws an exponential value without taking a logarithm of the draw. Each doubling of u adds ln 2,
// and the table settles the remainder. For u = 0.2 two doublings give a = 1.386 and u = 0.8, which
// is stretched to 0.6; that is below q[0], so the result is 1.986 times the mean.
double sampleExponential(double mean, JavaUtil::Random& random) {
    const std::vector<double>& q = exponentialTable();
    double a = 0;
    double u = random.nextUniform();
    while (u < 0.5) {
        a += q[0];
        u *= 2;
    }
    u = 2 * u - 1;
    if (u <= q[0]) return mean * (a + u);
    // The smallest of several uniforms, scaled by ln 2, gives the remainder. For u = 0.95 the loop
    // stops at k = 2, so it is the smallest of three.
    double umin = random.nextUniform();
    // The table ends at 1 > u, so k stays inside it.
    for (size_t k = 1; k < q.size(); ++k) {
        umin = std::min(umin, random.nextUniform());
        if (u <= q[k]) break;
    }
    return mean * (a + umin * q[0]);
}

// Makes one slice-sampling step for a density known up to a constant factor through its log. A
// level y is drawn below the density at the current point, an interval around that point is
// widened until both ends lie below the level, and points are drawn from it until one lies above.
double sliceSample(JavaUtil::Random& random, const LogDensity& logDensity, double lower, double upper, double current,
                   double width) {
    // The small margin keeps the starting point and the result strictly inside the open range,
    // where logDensity can be evaluated.
    const double lo = lower + 1e-10, hi = upper - 1e-10;
    const double x0 = std::min(hi, std::max(lo, current));
    // Subtracting a unit exponential in log space is the same as multiplying the density by a
    // uniform number.
    const double y = logDensity(x0) - sampleExponential(1, random);
    const double minusInf = -std::numeric_limits<double>::infinity();
    // The interval is placed at random around x0; a fixed placement would bias the step.
    double left = x0 - random.nextUniform() * width;
    double right = left + width;
    auto at = [&](double x) { return x > lower && x < upper ? logDensity(x) : minusInf; };
    double fLeft = left > lower ? logDensity(left) : minusInf;
    double fRight = right < upper ? logDensity(right) : minusInf;
    // Each step doubles the interval towards a random side. Sixteen doublings cap it at 65536
    // times width, even when the density does not fall off.
    for (int k = 0; k < 16 && (fLeft > y || fRight > y); ++k) {
        if (random.nextBool()) {
            left -= right - left;
            fLeft = left > lower ? logDensity(left) : minusInf;
        } else {
            right += right - left;
            fRight = right < upper ? logDensity(right) : minusInf;
        }
    }
    double x1 = left + random.nextUniform() * (right - left);
    // The number of tries is bounded; after 100 misses the last point drawn is returned.
    for (int tries = 0; tries < 100; ++tries) {
        if (at(x1) > y) break;
        // A miss becomes the new end on its own side of x0, so the interval shrinks but still
        // holds x0, which lies above the level.
        if (x1 < x0)
            left = x1;
        else
            right = x1;
        x1 = left + random.nextUniform() * (right - left);
    }
    return std::min(hi, std::max(lo, x1));
}

// Takes the standard deviation of the normal curve that has the same curvature at x. A log density
// of -(x - m)^2 / 0.08 has second derivative -25, which gives the width 0.2. Where the curve does
// not bend down, or c is not a number, a tenth of |x| is used.
double estimateSliceWidth(const LogDensity& logDensity, double x) {
    // At most half of |x|, so x - h keeps the sign of x and does not cross a lower bound of 0.
    const double h = std::min(std::fabs(x) / 2, 1e-6);
    const double c = (logDensity(x + h) - 2 * logDensity(x) + logDensity(x - h)) / (h * h);
    return c < 0 ? std::sqrt(-1 / c) : std::fabs(x) / 10;
}

// Reduces the draws to the peak of a smoothed density, the shortest interval holding about 1 -
// alpha of them, and the nine deciles.
PosteriorSummary summarisePosterior(const std::vector<double>& samples, double alpha) {
    if (samples.empty()) throw std::invalid_argument("Cannot get posterior for zero-length dataset.");
    // Written as a negation so that a not-a-number alpha is refused too.
    if (!(alpha > 0 && alpha < 1)) throw std::invalid_argument("Alpha should be within 0 and 1.");
    const int n = static_cast<int>(samples.size());
    double total = 0;
    for (double x : samples) total += x;
    const double mean = total / n;
    double d = 0, e = 0;
    for (double x : samples) {
        d += (x - mean) * (x - mean);
        // This sum would be 0 in exact arithmetic; e * e / n below takes the rounding error of the
        // mean out of the variance.
        e += x - mean;
    }
    const double sd = std::sqrt((d - e * e / n) / (n - 1));
    const auto [mn, mx] = std::minmax_element(samples.begin(), samples.end());
    double mode;
    // Draws that hardly vary would give a kernel width near 0 and a division by it, so the mean
    // serves as the mode.
    if (std::fabs(sd) < 1e-10) {
        mode = mean;
    } else if (std::isnan(mean)) {
        // Reached for a segment without data, whose draws are not-a-number; center, lo and hi then
        // become not-a-number as well.
        mode = kNaN;
    } else {
        // The usual rule-of-thumb width for a Gaussian kernel: a deviation of 0.1 over 100 draws
        // gives about 0.042.
        const double h = 1.06 * sd * std::pow(static_cast<double>(n), -0.2);
        // The constant is half the log of 2 pi, so each kernel integrates to 1.
        const double logNorm = std::log(h) + 0.9189385332046727;
        auto density = [&](double t) {
            double s = 0;
            for (double x : samples) {
                const double z = (t - x) / h;
                s += std::exp(-0.5 * z * z - logNorm);
            }
            return s / n;
        };
        const BrentOptimizer brent(100, 0.01, 0.01 * (*mx - *mn));
        mode = brent.optimize(density, false, *mn, *mx, mean).first;
    }
    PosteriorSummary r{};
    std::vector<double> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    if (std::isnan(mode)) {
        r.center = r.lo = r.hi = kNaN;
    } else {
        r.center = mode;
        // The ends of a window lie k places apart in sorted order. For 50 draws and alpha 0.05, k
        // is 47, so windows of 48 draws start at 0, 1 and 2.
        const int k = static_cast<int>(std::floor((1 - alpha) * n));
        r.lo = sorted.front();
        r.hi = sorted.back();
        double best = r.hi - r.lo;
        for (int i = 0; i + k < n; ++i) {
            // Strictly smaller, so the first of several equally narrow windows is kept.
            if (sorted[i + k] - sorted[i] < best) {
                best = sorted[i + k] - sorted[i];
                r.lo = sorted[i];
                r.hi = sorted[i + k];
            }
        }
    }
    for (int p = 1; p <= 9; ++p) r.deciles[p - 1] = percentile(sorted.data(), n, true, 10.0 * p);
    return r;
}

std::vector<PosteriorSummary> summariseSegments(const std::vector<std::vector<double>>& samples, size_t segments,
                                                double alpha) {
    std::vector<PosteriorSummary> out;
    out.reserve(segments);
    std::vector<double> column;
    for (size_t i = 0; i < segments; ++i) {
        column.clear();
        // The outer index is the sweep and the inner one the segment, so each stored sweep needs
        // at least `segments` entries.
        for (const auto& s : samples) column.push_back(s[i]);
        out.push_back(summarisePosterior(column, alpha));
    }
    return out;
}

// ---- copy ratio

void CopyRatioModeller::initialize(const std::vector<JointSegment>& list) {
    segments = list;
    outliers.clear();
    values.clear();
    means.clear();
    // The extremes over all segments later bound the segment means and set the density of
    // outliers.
    xmin = 2147483647.0;
    xmax = -2147483647.0;
    valueCount = 0;
    double varianceTotal = 0;
    int varianceCount = 0;
    for (const JointSegment& s : segments) {
        std::vector<double> v;
        if (s.nTargets > 0 && s.cnvOwner)
            v.assign(s.cnvOwner->signal.begin() + s.firstTarget, s.cnvOwner->signal.begin() + s.endTarget);
        const int n = static_cast<int>(v.size());
        double sum = 0;
        for (double x : v) {
            xmin = std::min(xmin, x);
            xmax = std::max(xmax, x);
            sum += x;
        }
        valueCount += n;
        const double mean = n > 0 ? sum / n : kNaN;
        // A single value has no sample variance; taking its 0/0 would make the starting variance
        // and both slice widths not-a-number, and with them every sample.
        if (n >= 2) {
            double d = 0, e = 0;
            for (double x : v) {
                d += (x - mean) * (x - mean);
                e += x - mean;
            }
            varianceTotal += (d - e * e / n) / (n - 1);
            ++varianceCount;
        }
        // A segment without targets still gets a mean (not-a-number), flags and values, which
        // keeps all three lists aligned with segments.
        means.push_back(mean);
        outliers.emplace_back(v.size(), false);
        values.push_back(std::move(v));
    }
    // Without a single within-segment variance there is neither a starting value nor a slice
    // width.
    if (varianceCount == 0)
        throw std::runtime_error("Dosecall: no copy-ratio segment holds two or more targets: the copy-ratio model "
                                 "cannot be fitted.");
    initialVariance = varianceTotal / varianceCount;
    variance = initialVariance;
    varianceWidth = std::sqrt(2 * initialVariance / valueCount) / 10;
    // The standard error of a mean over an average-sized segment: 50 segments, 800 values and
    // variance 0.04 give 16 values each and 0.2 / 4 = 0.05.
    meanWidth = std::sqrt(static_cast<double>(segments.size()) * initialVariance / valueCount);
    // Outliers are taken as uniform between the extremes; a range of 4 gives the log density
    // -1.386.
    logOutlierDensity = -std::log(xmax - xmin);
    // Equals the mean of the Beta(5, 95) prior that sample() uses.
    outlierProbability = 0.05;
    meanSamples.clear();
    outlierSamples.clear();
    varianceSamples.clear();
    outlierProbabilitySamples.clear();
}

// Log density of a segment mean with the variance and flags held fixed. Terms without m are left
// out, since slice sampling needs only differences. If every value is flagged, the density is flat
// and the mean may land anywhere between xmin and xmax.
double CopyRatioModeller::segmentMeanLogDensity(double m, size_t s) const {
    double sum = 0;
    const std::vector<double>& v = values[s];
    for (size_t j = 0; j < v.size(); ++j)
        if (!outliers[s][j]) sum += (v[j] - m) * (v[j] - m);
    return -sum / (2 * variance);
}

// Here the half log of v has to stay in the sum, as v is what varies. The not-a-number mean of an
// empty segment does no harm, since the inner loop has no values to use it with.
double CopyRatioModeller::varianceLogDensity(double v) const {
    double sum = 0;
    const double halfLog = 0.5 * std::log(v);
    for (size_t s = 0; s < values.size(); ++s)
        for (size_t j = 0; j < values[s].size(); ++j)
            if (!outliers[s][j]) sum += (values[s][j] - means[s]) * (values[s][j] - means[s]) / (2 * v) + halfLog;
    return -sum;
}

void CopyRatioModeller::sample(JavaUtil::Random& random, int sweeps, int burnIn) {
    // Each update sees the newest values of the others, so the order belongs to the chain.
    // Counting starts at 1, the initial state being number 0: 100 sweeps with a burn-in of 20
    // store the states 20 to 99, which is 80.
    for (int i = 1; i < sweeps; ++i) {
        variance = sliceSample(random, [this](double v) { return varianceLogDensity(v); }, 1e-10, 10, variance,
                               varianceWidth);
        long outlierCount = 0;
        for (const auto& bits : outliers) outlierCount += std::count(bits.begin(), bits.end(), true);
        // Draws from the Beta posterior by inverting its distribution at a uniform number. With 20
        // outliers among 1000 values the parameters are 25 and 1075.
        outlierProbability = boost::math::ibeta_inv(5.0 + outlierCount, 95.0 + valueCount - outlierCount,
                                                    random.nextUniform());
        for (size_t s = 0; s < segments.size(); ++s) {
            if (values[s].empty()) {
                means[s] = kNaN;
                continue;
            }
            means[s] = sliceSample(random, [this, s](double m) { return segmentMeanLogDensity(m, s); }, xmin, xmax,
                                   means[s], meanWidth);
        }
        const double logQ = std::log(outlierProbability), log1Q = std::log(1 - outlierProbability);
        // The weight of the outlier case does not depend on the value, so it is computed once per
        // sweep.
        const double o = (logQ + logOutlierDensity) / kLn10;
        for (size_t s = 0; s < segments.size(); ++s) {
            for (size_t j = 0; j < values[s].size(); ++j) {
                const double dx = values[s][j] - means[s];
                const double p = (log1Q - 0.5 * std::log(2 * M_PI * variance) - dx * dx / (2 * variance)) / kLn10;
                // With both terms minus infinity the value counts as no outlier.
                const double top = std::max(o, p);
                // Taking off the larger exponent first makes one power exactly 1, so two tiny
                // weights cannot both underflow to 0. With o = -400 and p = -401 the result is 1 /
                // 1.1, about 0.909.
                const double prob = std::isinf(top) && top < 0
                                        ? 0
                                        : std::pow(10.0, o - top) / (std::pow(10.0, o - top) + std::pow(10.0, p - top));
                // The flag is drawn at random with this probability, not set by a cutoff, so it
                // can change from sweep to sweep.
                outliers[s][j] = prob > random.nextUniform();
            }
        }
        if (i >= burnIn) {
            varianceSamples.push_back(variance);
            outlierProbabilitySamples.push_back(outlierProbability);
            meanSamples.push_back(means);
            outlierSamples.push_back(outliers);
        }
        if (sweepDone) sweepDone(i);
    }
}

// ---- allele fraction

void AllelicFractionModeller::initialize(const std::vector<JointSegment>& list, AllelicFraction* af) {
    segments = list;
    data = af;
    // Must come first: the starting values below are read from the members of data after this fit.
    data->fit();
    meanBias = data->meanBias;
    biasVariance = data->biasVariance;
    outlierProbability = data->outlierProbability;
    fractions = data->segmentFractions;
    // Not-a-number marks a segment without sites, and the width loop below skips it.
    for (size_t s = 0; s < segments.size() && s < fractions.size(); ++s)
        if (segments[s].nSnps == 0) fractions[s] = kNaN;
    // Each width is estimated along one parameter while the others stay at their fitted values.
    meanBiasWidth = estimateSliceWidth(
        [this](double x) { return data->totalLogLikelihood(x, biasVariance, outlierProbability); }, meanBias);
    biasVarianceWidth = estimateSliceWidth(
        [this](double x) { return data->totalLogLikelihood(meanBias, x, outlierProbability); }, biasVariance);
    outlierProbabilityWidth = estimateSliceWidth(
        [this](double x) { return data->totalLogLikelihood(meanBias, biasVariance, x); }, outlierProbability);
    // The 0 stays for segments without sites, whose fraction sample() does not draw.
    fractionWidths.assign(fractions.size(), 0);
    for (size_t s = 0; s < fractions.size(); ++s) {
        if (std::isnan(fractions[s])) continue;
        const int si = static_cast<int>(s);
        fractionWidths[s] = estimateSliceWidth(
            [this, si](double f) { return data->segmentLogLikelihood(si, meanBias, biasVariance, outlierProbability, f); },
            fractions[s]);
    }
    meanBiasSamples.clear();
    biasVarianceSamples.clear();
    outlierProbabilitySamples.clear();
    fractionSamples.clear();
}

void AllelicFractionModeller::sample(JavaUtil::Random& random, int sweeps, int burnIn) {
    // The global densities sum over the segments with sites only: a segment without sites adds
    // nothing, and its not-a-number fraction must not reach the sum.
    auto total = [this](double mu, double sigma2, double pi) {
        return data->sumOfSegmentLogLikelihoods(mu, sigma2, pi, fractions);
    };
    for (int i = 1; i < sweeps; ++i) {
        // The three global parameters move before the fractions, each given the newest values of
        // the others and kept inside the bounds passed here.
        meanBias = sliceSample(random, [&](double x) { return total(x, biasVariance, outlierProbability); }, 0, 5,
                               meanBias, meanBiasWidth);
        biasVariance = sliceSample(random, [&](double x) { return total(meanBias, x, outlierProbability); }, 0, 1,
                                   biasVariance, biasVarianceWidth);
        outlierProbability = sliceSample(random, [&](double x) { return total(meanBias, biasVariance, x); }, 0, 0.1,
                                         outlierProbability, outlierProbabilityWidth);
        for (size_t s = 0; s < fractions.size(); ++s) {
            if (segments[s].nSnps == 0) {
                fractions[s] = kNaN;
                continue;
            }
            const int si = static_cast<int>(s);
            // The bound of 0.5 fits a minor allele fraction, which cannot exceed one half.
            fractions[s] = sliceSample(
                random,
                [&, si](double f) { return data->segmentLogLikelihood(si, meanBias, biasVariance, outlierProbability, f); },
                0, 0.5, fractions[s], fractionWidths[s]);
        }
        // Writes the current state back to the shared object, so after sampling data holds the
        // fractions of the last sweep and not the fitted ones.
        data->segmentFractions = fractions;
        if (i >= burnIn) {
            meanBiasSamples.push_back(meanBias);
            biasVarianceSamples.push_back(biasVariance);
            outlierProbabilitySamples.push_back(outlierProbability);
            fractionSamples.push_back(fractions);
        }
        if (sweepDone) sweepDone(i);
    }
}

// ---- the joint model

ACNVModeller::ACNVModeller(std::vector<JointSegment> list, AllelicFraction* af, int crSweeps, int crBurnIn,
                           int afSweeps, int afBurnIn)
    : segments(std::move(list)),
      data(af),
      copyRatioSweeps(crSweeps),
      copyRatioBurnIn(crBurnIn),
      alleleFractionSweeps(afSweeps),
      alleleFractionBurnIn(afBurnIn) {}

void ACNVModeller::fit() {
    // Repeated calls are free while the segments are unchanged; a merge that altered the list
    // makes the next call sample again.
    if (fitted && segments == fittedSegments) return;
    // Cleared before the work starts, so an exception leaves the model marked as not fitted.
    fitted = false;
    // Brings the segmentation of data in line with the list before initialize() fits it, as both
    // are addressed by the same segment numbers.
    resetFromJointSegments(*data->segmentation, segments);
    const auto begin = std::chrono::steady_clock::now();
    auto last = begin;
    // Builds a hook for one chain. Both hooks share `last`, so progress lines come at least ten
    // seconds apart across the whole fit.
    auto report = [&](const char* chain, int sweeps) {
        return [&, chain, sweeps](int i) {
            const auto now = std::chrono::steady_clock::now();
            if (!progress || now - last < std::chrono::seconds(10)) return;
            last = now;
            char line[160];
            std::snprintf(line, sizeof line, "%s sweep %d of %d (%.1f s into the fit)", chain, i, sweeps - 1,
                          std::chrono::duration<double>(now - begin).count());
            progress(line);
        };
    };
    copyRatio.sweepDone = report("copy-ratio", copyRatioSweeps);
    alleleFraction.sweepDone = report("allele-fraction", alleleFractionSweeps);
    random.reseed(42);
    copyRatio.initialize(segments);
    alleleFraction.initialize(segments, data);
    copyRatio.sample(random, copyRatioSweeps, copyRatioBurnIn);
    // Seeding again makes the allele-fraction chain independent of how many numbers the copy-ratio
    // chain used, and the fixed seed makes runs repeatable.
    random.reseed(42);
    alleleFraction.sample(random, alleleFractionSweeps, alleleFractionBurnIn);
    // The hooks hold references into this call.
    copyRatio.sweepDone = nullptr;
    alleleFraction.sweepDone = nullptr;
    // Happens when the burn-in is not below the number of sweeps, so no state was stored.
    if (copyRatio.meanSamples.empty() || alleleFraction.fractionSamples.empty())
        throw std::invalid_argument("Cannot get posterior for zero-length dataset.");
    copyRatioSummaries = summariseSegments(copyRatio.meanSamples, segments.size(), 0.05);
    alleleFractionSummaries = summariseSegments(alleleFraction.fractionSamples, segments.size(), 0.05);
    fitted = true;
    fittedSegments = segments;
}

namespace {

// Two summaries agree when their centers differ by less than t times the width of either interval.
// Centers 1.00 and 1.06 with widths 0.05 and 0.10 agree for t = 1, since 0.06 is below 0.10. A
// missing center agrees with everything, which leaves the decision to the other measure.
bool alike(const PosteriorSummary& p, const PosteriorSummary& q, double t) {
    if (std::isnan(p.center) || std::isnan(q.center)) return true;
    const double d = std::fabs(p.center - q.center);
    return d < t * (p.hi - p.lo) || d < t * (q.hi - q.lo);
}

// Averages the centers weighted by inverse variance, with half the interval width as the
// deviation: 1.0 and 1.2, both with 0.1, give 1.1 with 0.071. A missing side yields to the other
// one. Only center, lo and hi are combined; the deciles of t stay as they were.
void combine(PosteriorSummary& t, const PosteriorSummary& s) {
    if (std::isnan(t.center)) {
        if (!std::isnan(s.center)) t = s;
        return;
    }
    if (std::isnan(s.center)) return;
    const double sdT = (t.hi - t.lo) / 2, sdS = (s.hi - s.lo) / 2;
    const double v = 1 / (1 / (sdT * sdT) + 1 / (sdS * sdS));
    t.center = (t.center / (sdT * sdT) + s.center / (sdS * sdS)) * v;
    t.lo = t.center - std::sqrt(v);
    t.hi = t.center + std::sqrt(v);
}

}  // namespace

void ACNVModeller::mergeSimilarSegments(double crThreshold, double afThreshold) {
    if (segments.empty()) return;
    // The summaries of fit() must be in place, one per segment. The three lists grow together, so
    // equal positions keep describing the same segment.
    std::vector<JointSegment> out{segments[0]};
    std::vector<PosteriorSummary> cr{copyRatioSummaries[0]}, af{alleleFractionSummaries[0]};
    for (size_t i = 1; i < segments.size(); ++i) {
        JointSegment& t = out.back();
        const JointSegment& s = segments[i];
        // The comparison is with the merged segment so far, not with the neighbour as it was, so
        // the outcome depends on going left to right.
        if (t.contig == s.contig && alike(cr.back(), copyRatioSummaries[i], crThreshold) &&
            alike(af.back(), alleleFractionSummaries[i], afThreshold)) {
            t = JointSegment::merge(t, s);
            combine(cr.back(), copyRatioSummaries[i]);
            combine(af.back(), alleleFractionSummaries[i]);
        } else {
            // This may move the elements and leave t dangling, so t must not be used after it.
            out.push_back(s);
            cr.push_back(copyRatioSummaries[i]);
            af.push_back(alleleFractionSummaries[i]);
        }
    }
    // fittedSegments keeps the old list, and that difference is how fit() notices a merge.
    segments = std::move(out);
    copyRatioSummaries = std::move(cr);
    alleleFractionSummaries = std::move(af);
}

namespace {

// Writes twelve values with tabs between them but none at the end; the caller adds the separator
// or line break.
void writeSummaryValues(FILE* f, const PosteriorSummary& p) {
    std::fprintf(f, "%.8f\t%.8f\t%.8f\t", p.center, p.lo, p.hi);
    for (int k = 0; k < 9; ++k) std::fprintf(f, k < 8 ? "%.8f\t" : "%.8f", p.deciles[k]);
}

void writeParameterHeader(FILE* f) {
    std::fputs("Parameter\tPost_Mode\tPost_Lo\tPost_Hi", f);
    for (int p = 10; p <= 90; p += 10) std::fprintf(f, "\tPost_%d", p);
    std::fputc('\n', f);
}

void writeParameterRow(FILE* f, const char* name, const PosteriorSummary& p) {
    std::fprintf(f, "%s\t", name);
    writeSummaryValues(f, p);
    std::fputc('\n', f);
}

}  // namespace

void ACNVModeller::writeTables(const std::string& output, const std::string& sample) const {
    // All summaries are made before a file is opened, so missing draws throw without touching the
    // output.
    const PosteriorSummary biasVariance = summarisePosterior(alleleFraction.biasVarianceSamples, 0.05);
    const PosteriorSummary meanBias = summarisePosterior(alleleFraction.meanBiasSamples, 0.05);
    const PosteriorSummary afOutliers = summarisePosterior(alleleFraction.outlierProbabilitySamples, 0.05);
    const std::vector<PosteriorSummary> af = summariseSegments(alleleFraction.fractionSamples, segments.size(), 0.05);
    const PosteriorSummary crOutliers = summarisePosterior(copyRatio.outlierProbabilitySamples, 0.05);
    const std::vector<PosteriorSummary> cr = summariseSegments(copyRatio.meanSamples, segments.size(), 0.05);
    const PosteriorSummary crVariance = summarisePosterior(copyRatio.varianceSamples, 0.05);

    // All three are staged before anything is published: a failure removes every unfinished one.
    StagedFile seg, afParam, crParam;
    seg.open(output + ".seg");
    afParam.open(output + ".af.param");
    crParam.open(output + ".cr.param");

    FILE* f = seg.get();
    std::fputs("Sample\tChromosome\tStart\tEnd\tNum_Targets\tNum_SNPs\tSegment_Mean_Post_Mode\tSegment_Mean_Post_Lo\t"
               "Segment_Mean_Post_Hi\t",
               f);
    for (int p = 10; p <= 90; p += 10) std::fprintf(f, "Segment_Mean_Post_%d\t", p);
    std::fputs("MAF_Post_Mode\tMAF_Post_Lo\tMAF_Post_Hi\t", f);
    // The last decile closes the header line, so its format ends with a line break instead of a
    // tab.
    for (int p = 10; p <= 90; p += 10) std::fprintf(f, p < 90 ? "MAF_Post_%d\t" : "MAF_Post_%d\n", p);
    for (size_t i = 0; i < segments.size(); ++i) {
        const JointSegment& s = segments[i];
        // Start is 1-based like every coordinate this system writes as text; End is inclusive.
        std::fprintf(f, "%s\t%s\t%u\t%u\t%d\t%d\t", sample.c_str(), s.contig.c_str(), s.start + 1, s.end, s.nTargets,
                     s.nSnps);
        // Copy ratio comes before allele fraction, as in the header line; the two have to change
        // together.
        writeSummaryValues(f, cr[i]);
        std::fputc('\t', f);
        writeSummaryValues(f, af[i]);
        std::fputc('\n', f);
    }
    writeParameterHeader(afParam.get());
    writeParameterRow(afParam.get(), "MEAN_BIAS", meanBias);
    writeParameterRow(afParam.get(), "BIAS_VARIANCE", biasVariance);
    writeParameterRow(afParam.get(), "OUTLIER_PROBABILITY", afOutliers);
    writeParameterHeader(crParam.get());
    writeParameterRow(crParam.get(), "VARIANCE", crVariance);
    writeParameterRow(crParam.get(), "OUTLIER_PROBABILITY", crOutliers);
    seg.commit();
    afParam.commit();
    crParam.commit();
}
