#include "algo/metrics/het_sensitivity.h"

#include <algorithm>
#include <cmath>

QualitySampler::QualitySampler(const std::vector<double>& weights, JavaUtil::Random& r) : random(r) {
    double wmax = 0;
    for (double w : weights) wmax = std::max(wmax, w);
    accept.resize(weights.size());
    for (size_t i = 0; i < weights.size(); ++i) accept[i] = weights[i] / wmax;
}

int32_t QualitySampler::draw() {
    const double n = (double)accept.size();
    for (int attempt = 0; attempt < 600; ++attempt) {
        const double u1 = random.nextUniform();
        const int32_t i = (int32_t)(u1 * n);
        // A quality without weight is never accepted (u2 >= 0): its u2 only moves the generator.
        if (accept[(size_t)i] <= 0) {
            random.skip(2);
            continue;
        }
        if (accept[(size_t)i] > random.nextUniform()) return i;
    }
    return 0;
}

double theoreticalHetSensitivity(const std::vector<double>& qualityShares, const std::vector<double>& depthShares,
                                 int32_t sampleSize, double logOddsThreshold) {
    const size_t N = std::min<size_t>(depthShares.size(), 1001);
    JavaUtil::Random random(51);
    std::vector<std::vector<int32_t>> sums(N);
    if (sampleSize >= 1 && N > 0) {
        QualitySampler sampler(qualityShares, random);
        for (auto& l : sums) l.reserve((size_t)sampleSize);
        for (int32_t k = 0; k < sampleSize; ++k) {
            int32_t s = 0;
            for (size_t m = 0; m < N; ++m) {
                sums[m].push_back(s);
                s += sampler.draw();
            }
        }
    }
    std::vector<double> thresholds(N);
    for (size_t n = 0; n < N; ++n) thresholds[n] = 10.0 * ((double)n * 0.3010299956639812 + logOddsThreshold);
    // P[m][n]: share of the sums of m qualities that reach threshold n.
    std::vector<std::vector<double>> P(N, std::vector<double>(N, 0.0));
    for (size_t m = 0; m < N; ++m) {
        std::vector<int32_t>& l = sums[m];
        if (l.empty()) continue;
        std::sort(l.begin(), l.end());
        size_t j = 0;
        for (size_t n = 0; n < N; ++n) {
            while (j < l.size() && (double)l[j] < thresholds[n]) ++j;
            P[m][n] = j < l.size() ? (double)(sampleSize - (int64_t)j) / (double)sampleSize : 0.0;
        }
    }
    double result = 0;
    std::vector<double> prev, row;
    for (size_t n = 0; n < N; ++n) {
        if (n == 0) {
            row = {1.0};
        } else if (n == 1) {
            row = {0.5, 0.5};
        } else {
            row.assign(n + 1, 0.0);
            row[0] = std::pow(0.5, (double)n);
            for (size_t j = 1; j < n; ++j) row[j] = (0.5 * (double)n / (double)j) * prev[j - 1];
            row[n] = row[0];
        }
        for (size_t m = 0; m <= n; ++m) result += row[m] * depthShares[n] * P[m][n];
        prev = row;
    }
    return result;
}
