#include "algo/metrics/het_sensitivity.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr size_t kLanes = 8;  // attempts evaluated side by side
constexpr size_t kBatch = 1024 * kLanes;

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
}

void QualitySampler::fillBatch(uint64_t start) {
    using JavaUtil::Random;
    static const Random::Jump j1 = Random::jump(1), j2 = Random::jump(2), j3 = Random::jump(3), j4 = Random::jump(4),
                              jLanes = Random::jump(4 * kLanes);
    batchStart = start;
    const double n = (double)accept.size();
    const double* acc = accept.data();
    // Every attempt is evaluated whole, u2 included, and written to the next free entry, which
    // moves on only when the attempt is accepted: whether an attempt succeeds varies from one to
    // the next, and a branch on it would be mispredicted often. An index without weight (acc 0)
    // fails the test against any u2, as its skipped test would.
    accepted.resize(kBatch + 1);
    Accepted* out = accepted.data();
    size_t count = 0;
    if (accept.empty()) {  // no index to draw: every attempt fails
        out[0] = {(uint32_t)kBatch, 0};
        next = nextAccepted = 0;
        haveBatch = true;
        return;
    }
    // Lane l holds the start states of attempts l, l + kLanes, ...: the lanes do not depend on
    // each other, so their multiplications overlap.
    uint64_t lane[kLanes];
    lane[0] = start;
    for (size_t l = 1; l < kLanes; ++l) lane[l] = j4.apply(lane[l - 1]);
    for (size_t k = 0; k < kBatch; k += kLanes) {
        for (size_t l = 0; l < kLanes; ++l) {
            const uint64_t s = lane[l];
            const int64_t a = (int64_t)(j1.apply(s) >> 22), b = (int64_t)(j2.apply(s) >> 21);
            const int64_t c = (int64_t)(j3.apply(s) >> 22), d = (int64_t)(j4.apply(s) >> 21);
            const double u1 = (double)((a << 27) + b) * 0x1.0p-53;
            const double u2 = (double)((c << 27) + d) * 0x1.0p-53;
            // u1 < 1, and u1 n rounds below n: the index is in range.
            const int32_t i = (int32_t)(u1 * n);
            out[count] = {(uint32_t)(k + l), i};
            count += acc[i] > u2;
            lane[l] = jLanes.apply(s);
        }
    }
    out[count] = {(uint32_t)kBatch, 0};  // sentinel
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
    std::vector<double> thresholds(N);
    for (size_t n = 0; n < N; ++n) thresholds[n] = 10.0 * ((double)n * 0.3010299956639812 + logOddsThreshold);
    // P[m][n]: share of the sums of m qualities that reach threshold n.
    std::vector<std::vector<double>> P(N, std::vector<double>(N, 0.0));
    if (sampleSize >= 1 && N > 0) {
        // Only how many sums lie below each threshold matters, so the sums of m qualities are
        // counted by value rather than kept and sorted. Values at or above the last threshold
        // reach every threshold: they share the top slot. A sum is below m times the largest
        // index, which bounds the slots also for a threshold out of reach.
        const double top = std::ceil(std::max(0.0, thresholds[N - 1]));
        const size_t slots = (size_t)std::min(top, (double)N * (double)std::max<size_t>(qualityShares.size(), 1)) + 1;
        std::vector<std::vector<int32_t>> counts(N, std::vector<int32_t>(slots, 0));
        JavaUtil::Random random(51);
        QualitySampler sampler(qualityShares, random);
        for (int32_t k = 0; k < sampleSize; ++k) {
            int64_t s = 0;
            for (size_t m = 0; m < N; ++m) {
                ++counts[m][(size_t)std::min<int64_t>(s, (int64_t)slots - 1)];
                s += sampler.draw();
            }
        }
        for (size_t m = 0; m < N; ++m) {
            const std::vector<int32_t>& c = counts[m];
            int64_t below = 0;  // sums under the current threshold
            size_t v = 0;
            for (size_t n = 0; n < N; ++n) {
                while (v < slots && (double)v < thresholds[n]) below += c[v++];
                P[m][n] = below < sampleSize ? (double)(sampleSize - below) / (double)sampleSize : 0.0;
            }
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
