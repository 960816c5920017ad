#include "algo/zadu/contamination_fit.h"

#include <boost/math/special_functions/beta.hpp>

#include <cmath>

int contaminationGridSize(double precision) { return static_cast<int>(std::ceil(100 / precision)) + 1; }

void siteLogLikelihoods(const std::vector<CountedBase>& bases, const PopulationAlleles& pop, int n,
                        const double* errorTable, std::vector<double>& ll, double& populationFit) {
    static const char kLetters[] = "ACGT";
    const double maf = pop.maf;
    // Bases of one allele and one quality add the same terms: count them, then add each term once,
    // times its count.
    uint64_t minorAt[256] = {0}, majorAt[256] = {0};
    for (const CountedBase& b : bases) {
        if (b.code > 3) continue;
        const char letter = kLetters[b.code];
        if (letter == pop.minor)
            ++minorAt[b.quality];
        else if (letter == pop.major)
            ++majorAt[b.quality];
    }
    populationFit = 0;
    for (int q = 0; q < 256; ++q) {
        const double e = errorTable[q];
        if (minorAt[q]) {
            const double k = static_cast<double>(minorAt[q]);
            const double own = e / 3 * (1 - maf) + maf * (1 - e);  // a contaminant read shows the minor allele
            for (int j = 0; j < n; ++j) {
                const double c = 1.0 - static_cast<double>(j) / n;
                ll[j] += k * std::log(own * c + (1 - e) * (1 - c));
            }
            populationFit += k * n * std::log(e);
        }
        if (majorAt[q]) {
            const double k = static_cast<double>(majorAt[q]);
            const double other = (1 - e) * (1 - maf) + maf * e / 3;
            for (int j = 0; j < n; ++j) {
                const double c = 1.0 - static_cast<double>(j) / n;
                ll[j] += k * std::log(other * c + e / 3 * (1 - c));
            }
            populationFit += k * n * std::log(maf + e);
        }
    }
}

double trimProbability(uint64_t majorCount, uint64_t minorCount) {
    const long double a = static_cast<long double>(majorCount) + 1;
    const long double b = static_cast<long double>(minorCount) + 1;
    return static_cast<double>(1 - boost::math::ibeta(a, b, 0.5L));
}

int trimmedSiteCount(const std::vector<double>& sortedP, double trimFrac, double trimThresh) {
    const int most = static_cast<int>(std::floor(static_cast<double>(sortedP.size()) * trimFrac));
    int trimmed = 0;
    while (trimmed < most && sortedP[trimmed] >= trimThresh) ++trimmed;
    return trimmed;
}

GridInterval confidenceInterval(const std::vector<double>& posterior, size_t maxIndex) {
    const size_t last = posterior.size() - 1;
    size_t low = maxIndex, high = maxIndex;
    double mass = posterior[maxIndex];
    if (mass >= 0.95) {
        // One grid step, towards the lower contamination unless there is none.
        if (maxIndex == 0) return {0, 1};
        return {maxIndex - 1, maxIndex};
    }
    while (mass < 0.95) {
        if (low == 0) {
            if (high == last) throw std::runtime_error("error in compute contanmination error bar");
            mass += posterior[++high];
        } else if (high == last) {
            mass += posterior[--low];
        } else if (posterior[low] >= posterior[high]) {
            // The current edge bins decide, not the candidates; equal edges grow towards the
            // higher contamination.
            mass += posterior[--low];
        } else {
            mass += posterior[++high];
        }
    }
    return {low, high};
}

ContaminationEstimate estimateContamination(const std::vector<double>& summed) {
    ContaminationEstimate est;
    const size_t n = summed.size();
    for (size_t j = 1; j < n; ++j)
        if (summed[j] > summed[est.maxIndex]) est.maxIndex = j;
    est.posterior.resize(n);
    for (size_t j = 0; j < n; ++j) {
        est.posterior[j] = std::exp(summed[j] - summed[est.maxIndex]);
        est.total += est.posterior[j];
    }
    for (double& p : est.posterior) p /= est.total;
    const GridInterval iv = confidenceInterval(est.posterior, est.maxIndex);
    const double step = 100.0 / static_cast<double>(n);
    est.contamination = static_cast<double>(n - est.maxIndex) * step;
    est.low = static_cast<double>(n - iv.high) * step;
    est.high = static_cast<double>(n - iv.low) * step;
    return est;
}
