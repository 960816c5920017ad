#include "algo/metrics/het_sensitivity.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr size_t kLanes = 8;  // attempts evaluated side by side
constexpr size_t kBatch = 1024 * kLanes;
constexpr int kRangeBits = 12;
constexpr size_t kRanges = size_t(1) << kRangeBits;

// jumps[k] moves a batch's start state to the state after its attempt k (4 (k + 1) steps).
const std::vector<JavaUtil::Random::Jump>& attemptJumps() {
    static const std::vector<JavaUtil::Random::Jump> jumps = [] {
        std::vector<JavaUtil::Random::Jump> v(kBatch);
        for (size_t k = 0; k < kBatch; ++k) v[k] = JavaUtil::Random::jump(4 * (k + 1));
        return v;
    }();
    return jumps;
}
}  // namespace

QualitySampler::QualitySampler(const std::vector<double>& weights, JavaUtil::Random& r) : random(r) {
    double wmax = 0;
    for (double w : weights) wmax = std::max(wmax, w);
    accept.resize(weights.size());
    for (size_t i = 0; i < weights.size(); ++i) accept[i] = weights[i] / wmax;
    // u1 in [t, t + 1) / kRanges gives indexes from floor(t n / kRanges) to floor((t + 1) n / kRanges):
    // both bounds are exact in doubles, and the rounding of u1 n cannot leave them.
    const size_t n = accept.size();
    mayAccept.assign(kRanges, 0);
    for (size_t t = 0; t < kRanges && n > 0; ++t) {
        const size_t lo = t * n / kRanges, hi = std::min(n - 1, (t + 1) * n / kRanges);
        for (size_t i = lo; i <= hi; ++i)
            if (accept[i] > 0) mayAccept[t] = 1;
    }
}

void QualitySampler::fillBatch(uint64_t start) {
    using JavaUtil::Random;
    static const Random::Jump j1 = Random::jump(1), j2 = Random::jump(2), j3 = Random::jump(3), j4 = Random::jump(4),
                              jLanes = Random::jump(4 * kLanes);
    batchStart = start;
    accepted.clear();
    const double n = (double)accept.size();
    const double* acc = accept.data();
    const uint8_t* may = mayAccept.data();
    // Lane l holds the start states of attempts l, l + kLanes, ...: the lanes do not depend on
    // each other, so their multiplications overlap.
    uint64_t lane[kLanes];
    lane[0] = start;
    for (size_t l = 1; l < kLanes; ++l) lane[l] = j4.apply(lane[l - 1]);
    for (size_t k = 0; k < kBatch; k += kLanes) {
        for (size_t l = 0; l < kLanes; ++l) {
            const uint64_t s = lane[l];
            const uint64_t s1 = j1.apply(s);
            if (may[s1 >> (48 - kRangeBits)]) {
                const int64_t a = (int64_t)(s1 >> 22), b = (int64_t)(j2.apply(s) >> 21);
                const double u1 = (double)((a << 27) + b) * 0x1.0p-53;
                const int32_t i = (int32_t)(u1 * n);
                if (acc[i] > 0) {
                    const int64_t c = (int64_t)(j3.apply(s) >> 22), d = (int64_t)(j4.apply(s) >> 21);
                    const double u2 = (double)((c << 27) + d) * 0x1.0p-53;
                    if (acc[i] > u2) accepted.push_back({(uint32_t)(k + l), i});
                }
            }
            lane[l] = jLanes.apply(s);
        }
    }
    accepted.push_back({(uint32_t)kBatch, 0});  // sentinel
    next = 0;
    nextAccepted = 0;
    haveBatch = true;
}

int32_t QualitySampler::draw() {
    if (!haveBatch || random.rawState() != expectedState) fillBatch(random.rawState());
    const auto& jumps = attemptJumps();
    int32_t result = 0;
    size_t left = 600;
    for (;;) {
        if (next == kBatch) fillBatch(jumps[kBatch - 1].apply(batchStart));
        const Accepted& a = accepted[nextAccepted];
        if (a.attempt < kBatch && a.attempt - next < left) {
            result = a.index;
            next = a.attempt + 1;
            ++nextAccepted;
            break;
        }
        const size_t stop = std::min(kBatch, next + left);
        left -= stop - next;
        next = stop;
        if (left == 0) break;
    }
    expectedState = jumps[next - 1].apply(batchStart);
    random.setRawState(expectedState);
    return result;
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
