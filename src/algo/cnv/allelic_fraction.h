// The allele-fraction side of Dosecall: the tumour's heterozygous sites, a model of their allele
// counts with a Gamma-distributed reference bias and an outlier class, and the iterative SNP
// segmentation. Each round estimates one minor-allele fraction per site under the current mean
// bias, cuts those estimates into segments by circular binary segmentation (one one-base probe per
// site), and refits the bias parameters and the per-segment fractions; the rounds stop when a set
// of breakpoints repeats or at the iteration limit. The joint model reuses the likelihoods and the
// fit over its own segments.
//
// Everything here runs on the one thread of Dosecall's close. The optimiser, the segmentation's
// generator and the tie-break generator belong to the object (or its algo), so two algos of one
// run do not disturb each other's results.
//
// Speed. The model fit and the joint model's sampler evaluate the likelihood of whole segments
// thousands of times. A site's likelihood term depends only on its two counts and the parameters,
// and sites share few distinct count pairs (the read depth varies little), so each evaluation
// computes one term per distinct pair of a segment and sums the sites' terms from that table.
// With a pool of two or more workers the terms, and the sums of different segments, are computed
// in parallel; every sum still adds its sites in site order and the segment sums in segment order,
// so the results are the same bits at any thread count and as a plain site-by-site sum. A term's
// two bias integrals (at f and at 1 - f) are computed for blocks of pairs at once: the arithmetic
// of both side by side in packed registers, then the library's logarithms and log-gamma, every
// value formed in logIntegralOverBias's own order, so the sums keep the bits of the plain sum;
// the library calls (log, exp, log-gamma) are now most of the cost.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/brent_optimizer.h"
#include "algo/cnv/mt_random.h"
#include "algo/cnv/segments.h"
#include "base/java_random.h"
#include "readdata/reference/interval_list.h"

class thread_coop;

// One heterozygous site of one sample.
struct HetCount {
    std::string contig;
    uint32_t position;  // 0-based
    int refCount;
    int altCount;
    bool operator==(const HetCount&) const = default;
};

// Reads a het pileup file: "contig position ref alt" by tabs, position 1-based (C base prefixes
// accepted), an optional "CONTIG..." header and '#' lines skipped, lines of any length. Every
// refusal names the file and the line: fewer than four fields, a position that is no number, 0 or
// past 2^32, counts that are no numbers or negative, a site without reads, a contig missing from
// `referenceContigs` (when given), a contig whose sites are split into several runs or not in
// ascending position order (the sites index the segmentation's probes one to one).
std::vector<HetCount> readTumorPileup(const char* path, const std::map<std::string, int>* referenceContigs = nullptr);

// Log-likelihood of a alternate and r reference reads at minor fraction f under a fixed
// reference bias lambda, either allele being the minor one.
double siteLogLikelihoodFixedBias(int a, int r, double lambda, double f);
// Log-likelihood of the counts at fraction f (the alternate allele minor) with the bias
// integrated over Gamma(shape alpha, rate beta), by a closed-form (Laplace-type) approximation.
double logIntegralOverBias(int a, int r, double alpha, double beta, double f);

class AllelicFraction {
public:
    AllelicFraction();
    virtual ~AllelicFraction();
    AllelicFraction(const AllelicFraction&) = delete;
    AllelicFraction& operator=(const AllelicFraction&) = delete;

    // The sites as loaded (genome order of one sample).
    void setSites(std::vector<HetCount> list) { loaded = std::move(list); }
    // Contigs in byte order of their names, file order within a contig.
    void groupByContig();
    // Probes, optimiser settings, estimates at bias 1, tie-break generator seeded with 42.
    void prepare();
    // One minor-fraction estimate per grouped site under the bias.
    std::vector<double> estimateSiteFractions(double bias);
    void segmentOnce();
    void segmentIteratively(int maxIterations);
    // Refits mu, sigma2, pi and every segment fraction on the held segmentation; returns the last
    // change of the total log-likelihood.
    double fit();
    void initialSegmentFractions();
    double segmentLogLikelihood(int i, double mu, double sigma2, double pi, double f) const;
    double totalLogLikelihood(double mu, double sigma2, double pi) const;
    // Sum of segmentLogLikelihood over the segments i whose fractions[i] is a number, in segment
    // order (a segment without a fraction adds nothing).
    double sumOfSegmentLogLikelihoods(double mu, double sigma2, double pi, const std::vector<double>& fractions) const;
    double maximiseMeanBias() const;
    double maximiseBiasVariance() const;
    double maximiseOutlierProbability() const;
    std::vector<double> maximiseSegmentFractions() const;

    // Settings of the owning algo.
    std::string algoName = "Dosecall";
    int debugLevel = 0;
    // With debugLevel: "<debugPrefix>.snpseg<k>.signal" and ".segments" for the k-th segmentation.
    std::string debugPrefix;
    // The segmentation's generator (the owner's); without one, segmentations use their own.
    MTRandom* segmentationRandom = nullptr;
    // One line per segmentation round on standard error.
    bool progress = false;
    // The run's pool: with two or more workers the likelihood terms are computed in parallel.
    thread_coop* pool = nullptr;

    std::vector<HetCount> sites;   // grouped by contig
    std::vector<HetCount> loaded;  // as loaded
    std::vector<std::string> contigNames;
    std::vector<std::string> sortedContigNames;
    std::vector<std::unique_ptr<NamedInterval>> probes;
    std::unique_ptr<Segments> segmentation;
    std::vector<double> segmentFractions;
    std::vector<double> estimateCache;
    double cachedBias = 1.0;
    double meanBias = 1.0;
    double biasVariance = 0.1;
    double outlierProbability = 0.01;
    BrentOptimizer optimizer{1000, 0.001, 0.001};
    // Coin flips of the segment merging's ties (state 0 until prepare seeds it).
    JavaUtil::Random tieBreak{0};
    int segmentationCount = 0;

private:
    // The parameters of one evaluation and the values derived from them once.
    struct Parameters {
        Parameters(double mu, double sigma2, double pi);
        double mu, sigma2, pi;
        double alpha, beta, alphaLogBeta, logGammaAlpha, logHalfInlier, logPi;
    };
    // One distinct (alternate, reference) count pair with its log-gamma constants.
    struct CountPair {
        int alt, ref;
        double logGammaAlt, logGammaRef, logGammaAll;  // lgamma(a + 1), lgamma(r + 1), lgamma(a + r + 2)
    };
    // The distinct pairs of one segment's sites (in order of first appearance) and each site's
    // slot among them; valid for the site range [start, end). Also what the segment's last
    // evaluation computed, which the next evaluations often ask again: a slice update starts at
    // the point the previous update accepted, its last evaluation; and an update of the outlier
    // probability leaves the bias integrals of every pair as they were.
    struct SegmentPairs {
        int start = -1, end = -1;
        std::vector<int> pairs;
        std::vector<int> slot;
        // The bit patterns of (mu, sigma2, pi, f) of the last evaluation, and its sum.
        bool hasLast = false;
        uint64_t lastKey[4] = {};
        double lastSum = 0;
        // The bias integrals at f and 1 - f of each pair, for (mu, sigma2, f) of integralKey.
        bool hasIntegrals = false;
        uint64_t integralKey[3] = {};
        std::vector<double> minorIntegral, majorIntegral;
    };

    void writeDebugSignal(const std::vector<double>& signal) const;
    void writeDebugSegments() const;
    void buildCountPairs() const;
    SegmentPairs& pairsOfSegment(size_t i) const;
    // Sum of the log-likelihoods of segments which[0 .. count) at fractions[0 .. count), in list order.
    double sumSegments(const Parameters& p, const int* which, const double* fractions, size_t count) const;

    // Built from `sites` when first needed (and again when the sites change in number).
    mutable std::vector<CountPair> countPairs;
    mutable std::vector<int> pairOfSite;
    // Per segment index; rebuilt for an index whose site range changed.
    mutable std::vector<SegmentPairs> segmentPairs;
    // Scratch of sumSegments.
    mutable std::vector<double> termScratch, segmentSums;
    mutable std::vector<size_t> termOffsets;
    mutable std::vector<int> termKind;
};
