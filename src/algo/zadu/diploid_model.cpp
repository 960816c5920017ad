/*
 * Scores pileup bases in log10 under two kinds of model. AlleleFractionModel tabulates its terms
 * at fraction 0, and fractionLod sums what another fraction gains over them. The diploid models
 * add each base to ten genotype sums, which the caller starts at zero and then hands to
 * mostLikelyGenotype, normalLod or genotypeTumorLod. The cached model must be filled by init,
 * which runs the direct model once per table cell; contaminationLod chooses between the two.
 */
#include "algo/zadu/diploid_model.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

constexpr double kLog10Third = 0.47712125471966244;  // log10(3)
constexpr int kQualities = kMaxBaseQuality + 1;

double phredError(int q) { return std::pow(10.0, -q / 10.0); }

}  // namespace

// Inverts genotypeIndex: a2 is the largest number whose triangular number fits in g. For g = 7
// that is 3 (6 <= 7 < 10), and a1 = 7 - 6 = 1, the pair C, T.
void genotypeAlleles(int g, int& a1, int& a2) {
    a2 = 0;
    while ((a2 + 1) * (a2 + 2) / 2 <= g) ++a2;
    a1 = g - a2 * (a2 + 1) / 2;
}

double log10sum(double x, double y) {
    const double hi = std::max(x, y), lo = std::min(x, y);
    // Factoring out the larger value keeps the power at or below 1: for x = y = -400 the result is
    // -399.699, though 10^-400 is too small for a double.
    return hi + std::log10(1 + std::pow(10.0, lo - hi));
}

AlleleFractionModel::AlleleFractionModel() : table_(4 * 4 * 4 * kQualities) {
    // Filled first, because log10AlleleFracProb reads it while the table is being built.
    for (int q = 0; q < kQualities; ++q) error_[q] = phredError(q);
    for (int r = 0; r < 4; ++r)
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b)
                for (int q = 0; q < kQualities; ++q) {
                    double v;
                    if (b == r)
                        v = std::log10(1 - error_[q]);
                    else if (b == a)
                        v = std::log10(error_[q] / 3);
                    else
                        v = log10AlleleFracProb(r, a, b, q, 0.0);
                    table_[((static_cast<size_t>(r) * 4 + a) * 4 + b) * kQualities + q] = v;
                }
}

// With quality 30 (e = 0.001) and f = 0.1, an alternate base has 0.0999 + 0.0003 = 0.1002 against
// 0.00033 at f = 0, a gain of about 2.48. The reference test comes first, so a base equal to both
// r and a counts as reference.
double AlleleFractionModel::log10AlleleFracProb(uint8_t r, uint8_t a, uint8_t b, uint8_t q, double f) const {
    const double e = error_[q];
    if (b == r) return std::log10(f * e / 3 + (1 - f) * (1 - e));
    if (b == a) return std::log10(f * (1 - e) + (1 - f) * e / 3);
    // Any other base: the chance of that one wrong base, whatever the fraction.
    return std::log10(e / 3);
}

double fractionLod(const AlleleFractionModel& model, const PileupBase* bases, size_t count, uint8_t r, uint8_t a,
                   double f) {
    double lod = 0;
    for (size_t i = 0; i < count; ++i) lod += model.lodTerm(r, a, bases[i].base, bases[i].quality, f);
    return lod;
}

VarAlleleDiploidModel::VarAlleleDiploidModel(double fraction, double errorRate) : errorRate_(errorRate) {
    const double half = std::log10(0.5);
    for (int u = 0; u < 4; ++u)
        for (int g = 0; g < kGenotypeCount; ++g) {
            int a1, a2;
            genotypeAlleles(g, a1, a2);
            // In a homozygous genotype both halves belong to one allele and add up to its full
            // likelihood.
            w1_[u][g] = w2_[u][g] = half;
            if (a1 != a2 && u == a1) {
                w1_[u][g] = std::log10(1 - fraction);
                w2_[u][g] = std::log10(fraction);
            } else if (a1 != a2 && u == a2) {
                w1_[u][g] = std::log10(fraction);
                w2_[u][g] = std::log10(1 - fraction);
            }
        }
}

void VarAlleleDiploidModel::addBase(uint8_t u, uint8_t b, uint8_t q, double likelihoods[10]) const {
    // Also keeps the index into the weight tables in range.
    if (u > 3 || b > 3) return;
    double ell[4];
    const double miss = std::pow(10.0, -q / 10.0 - kLog10Third);  // one given wrong base
    const double hit = 1 - std::pow(10.0, -q / 10.0);
    for (int t = 0; t < 4; ++t) {
        double pt = 1;  // quality 0: the base says nothing
        if (q != 0) {
            pt = 0;
            for (int bp = 0; bp < 4; ++bp) {
                // Sums over the base bp that the true allele t may have turned into before
                // sequencing; with errorRate 0 only bp == t contributes.
                const double mutate = bp == t ? 1 - errorRate_ : errorRate_ / 3;
                pt += mutate * (b == bp ? hit : miss);
            }
        }
        ell[t] = std::log10(pt);
    }
    for (int g = 0; g < kGenotypeCount; ++g) {
        int a1, a2;
        genotypeAlleles(g, a1, a2);
        // For reference A, fraction 0.02 and a C of quality 20, genotype AC gets 0.98 * 0.00333 +
        // 0.02 * 0.99 = 0.0231, or -1.64.
        likelihoods[g] += std::log10(std::pow(10.0, ell[a1] + w1_[u][g]) + std::pow(10.0, ell[a2] + w2_[u][g]));
    }
}

void VarAlleleDiploidModelWithCache::init(double fraction, double errorRate) {
    // The cells must start at zero because the direct model adds into them; it also lets init be
    // called again.
    cache_.assign(4 * 4 * kQualities * kGenotypeCount, 0.0);
    const VarAlleleDiploidModel direct(fraction, errorRate);
    for (int u = 0; u < 4; ++u)
        for (int b = 0; b < 4; ++b)
            for (int q = 0; q < kQualities; ++q)
                direct.addBase(u, b, q, &cache_[((static_cast<size_t>(u) * 4 + b) * kQualities + q) * kGenotypeCount]);
}

void VarAlleleDiploidModelWithCache::addBase(uint8_t u, uint8_t b, uint8_t q, double likelihoods[10]) const {
    if (u > 3 || b > 3) return;
    const double* c = &cache_[((static_cast<size_t>(u) * 4 + b) * kQualities + q) * kGenotypeCount];
    for (int g = 0; g < kGenotypeCount; ++g) likelihoods[g] += c[g];
}

int mostLikelyGenotype(const double likelihoods[10]) {
    int index = 0;
    double best = likelihoods[0];
    double bar = best - 1e-8;
    for (int g = 1; g < kGenotypeCount; ++g) {
        // The slack moves the index but not the best: with -3 at 0 and -3.000000005 at 1 the
        // result is 1, and later genotypes are still measured against -3.
        if (likelihoods[g] >= bar) {
            index = g;
            if (likelihoods[g] >= best) {
                best = likelihoods[g];
                bar = best - 1e-8;
            }
        }
    }
    return index;
}

double normalLod(const double likelihoods[10], int r, int a) {
    return likelihoods[genotypeIndex(r, r)] -
           log10sum(likelihoods[genotypeIndex(r, a)], likelihoods[genotypeIndex(a, a)]);
}

double genotypeTumorLod(const double likelihoods[10], int r, int a) {
    return log10sum(likelihoods[genotypeIndex(r, a)], likelihoods[genotypeIndex(a, a)]) -
           likelihoods[genotypeIndex(r, r)];
}

double contaminationLod(const VarAlleleDiploidModelWithCache& contaminationModel, double contaminationFraction,
                        double alleleFraction, const PileupBase* sortedBases, size_t count, uint8_t r, uint8_t a) {
    std::unique_ptr<VarAlleleDiploidModel> direct;
    const DiploidLikelihoodModel* model = &contaminationModel;
    if (alleleFraction < contaminationFraction) {
        direct = std::make_unique<VarAlleleDiploidModel>(alleleFraction, 0.0);
        model = direct.get();
    }
    // Truncated: 130 bases at 0.02 keep 2 alternate bases, and 30 bases keep none.
    const long keep = static_cast<long>(static_cast<double>(count) * contaminationFraction);
    long seen = 0;
    double likelihoods[kGenotypeCount] = {0};
    for (size_t i = 0; i < count; ++i) {
        uint8_t b = sortedBases[i].base;
        if (b == a) {
            // Surplus alternate bases are scored as reference with their own quality, so the depth
            // stays the same.
            if (seen >= keep) b = r;
            ++seen;
        }
        model->addBase(r, b, sortedBases[i].quality, likelihoods);
    }
    return likelihoods[genotypeIndex(r, a)] - likelihoods[genotypeIndex(r, r)];
}
