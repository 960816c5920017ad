#include "algo/metrics/het_sensitivity.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <immintrin.h>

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

namespace {

using JavaUtil::Random;

// The generator moves of one attempt's four steps, and from one attempt to the one kLanes later.
struct AttemptJumps {
    Random::Jump step[4];
    Random::Jump lanes;
};
const AttemptJumps& attemptSteps() {
    static const AttemptJumps j{{Random::jump(1), Random::jump(2), Random::jump(3), Random::jump(4)},
                                Random::jump(4 * kLanes)};
    return j;
}

// An accepted attempt as the batch stores it: the attempt in the low half, the index in the high.
inline uint64_t acceptedEntry(uint64_t attempt, int64_t index) { return (uint64_t)(uint32_t)index << 32 | attempt; }

// The attempts of one batch from state `start`, each evaluated whole (u2 included) and written to
// the next free entry of out, which moves on only when the attempt is accepted: whether an attempt
// succeeds varies from one to the next, and a branch on it would be mispredicted often. An index
// without weight (acc 0, or NaN when no index has one) fails the test against any u2, as its
// skipped test would. Returns the accepted count. u1 < 1, and u1 n rounds below n, so the index is
// in range.
size_t scalarAttempts(const double* acc, double n, uint64_t start, uint64_t* out) {
    const AttemptJumps& j = attemptSteps();
    // Lane l holds the start states of attempts l, l + kLanes, ...: the lanes do not depend on
    // each other, so their multiplications overlap.
    uint64_t lane[kLanes];
    lane[0] = start;
    for (size_t l = 1; l < kLanes; ++l) lane[l] = j.step[3].apply(lane[l - 1]);
    size_t count = 0;
    for (size_t k = 0; k < kBatch; k += kLanes) {
        for (size_t l = 0; l < kLanes; ++l) {
            const uint64_t s = lane[l];
            const int64_t a = (int64_t)(j.step[0].apply(s) >> 22), b = (int64_t)(j.step[1].apply(s) >> 21);
            const int64_t c = (int64_t)(j.step[2].apply(s) >> 22), d = (int64_t)(j.step[3].apply(s) >> 21);
            const double u1 = (double)((a << 27) + b) * 0x1.0p-53;
            const double u2 = (double)((c << 27) + d) * 0x1.0p-53;
            const int32_t i = (int32_t)(u1 * n);
            out[count] = acceptedEntry(k + l, i);
            count += acc[i] > u2;
            lane[l] = j.lanes.apply(s);
        }
    }
    return count;
}

// One generator move of every lane, and the uniform of two states (as nextUniform's).
__attribute__((target("avx512f,avx512dq"), always_inline)) inline __m512i avx512Step(__m512i s, __m512i m, __m512i a,
                                                                                     __m512i mask48) {
    return _mm512_and_si512(_mm512_add_epi64(_mm512_mullo_epi64(s, m), a), mask48);
}
__attribute__((target("avx512f,avx512dq"), always_inline)) inline __m512d avx512Uniform(__m512i hi, __m512i lo,
                                                                                        __m512d scale) {
    // The zero-masked shifts are the plain ones with every lane kept; their plain forms start from
    // an undefined register, which GCC warns about.
    const __m512i v = _mm512_add_epi64(_mm512_maskz_slli_epi64(0xFF, _mm512_maskz_srli_epi64(0xFF, hi, 22), 27),
                                       _mm512_maskz_srli_epi64(0xFF, lo, 21));
    return _mm512_mul_pd(_mm512_cvtepi64_pd(v), scale);
}

// scalarAttempts with the kLanes lanes in one AVX-512 register: the same products, conversions
// and comparison, lane by lane (64-bit products modulo 2^64 and exact integer-to-double
// conversions, as in scalar code), and the accepted attempts packed in attempt order.
__attribute__((target("avx512f,avx512dq"))) size_t avx512Attempts(const double* acc, double n, uint64_t start,
                                                                   uint64_t* out) {
    static_assert(kLanes == 8, "one 512-bit register of 64-bit lanes");
    const AttemptJumps& j = attemptSteps();
    uint64_t first[kLanes];
    first[0] = start;
    for (size_t l = 1; l < kLanes; ++l) first[l] = j.step[3].apply(first[l - 1]);
    __m512i lane = _mm512_loadu_si512(first);
    const __m512i mask48 = _mm512_set1_epi64((int64_t)((1ULL << 48) - 1));
    __m512i mul[4], add[4];
    for (int k = 0; k < 4; ++k) {
        mul[k] = _mm512_set1_epi64((int64_t)j.step[k].multiplier);
        add[k] = _mm512_set1_epi64((int64_t)j.step[k].addend);
    }
    const __m512i mulLanes = _mm512_set1_epi64((int64_t)j.lanes.multiplier);
    const __m512i addLanes = _mm512_set1_epi64((int64_t)j.lanes.addend);
    const __m512d scale = _mm512_set1_pd(0x1.0p-53), nv = _mm512_set1_pd(n);
    __m512i attempt = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
    const __m512i eight = _mm512_set1_epi64(8);
    size_t count = 0;
    for (size_t k = 0; k < kBatch; k += kLanes) {
        const __m512d u1 = avx512Uniform(avx512Step(lane, mul[0], add[0], mask48),
                                         avx512Step(lane, mul[1], add[1], mask48), scale);
        const __m512d u2 = avx512Uniform(avx512Step(lane, mul[2], add[2], mask48),
                                         avx512Step(lane, mul[3], add[3], mask48), scale);
        const __m512i index = _mm512_cvttpd_epi64(_mm512_mul_pd(u1, nv));
        const __m512d a = _mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xFF, index, acc, 8);
        const __mmask8 ok = _mm512_cmp_pd_mask(a, u2, _CMP_GT_OQ);
        const __m512i entries = _mm512_or_si512(_mm512_maskz_slli_epi64(0xFF, index, 32), attempt);
        _mm512_mask_compressstoreu_epi64(out + count, ok, entries);
        count += (size_t)__builtin_popcount((unsigned)ok);
        lane = avx512Step(lane, mulLanes, addLanes, mask48);
        attempt = _mm512_add_epi64(attempt, eight);
    }
    return count;
}

bool useAvx512() {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    return has;
}

}  // namespace

bool QualitySampler::vectorAvailable() { return useAvx512(); }

QualitySampler::QualitySampler(const std::vector<double>& weights, JavaUtil::Random& r, bool allowVector)
    : random(r), useVector(allowVector && useAvx512()) {
    double wmax = 0;
    for (double w : weights) wmax = std::max(wmax, w);
    accept.resize(weights.size());
    for (size_t i = 0; i < weights.size(); ++i) accept[i] = weights[i] / wmax;
}

void QualitySampler::fillBatch(uint64_t start) {
    static_assert(sizeof(Accepted) == 8, "one 64-bit word per entry");
    batchStart = start;
    accepted.resize(kBatch + 1);
    uint64_t* out = reinterpret_cast<uint64_t*>(accepted.data());
    size_t count = 0;
    // Without an index to draw every attempt fails.
    if (!accept.empty()) {
        const double n = (double)accept.size();
        count = useVector ? avx512Attempts(accept.data(), n, start, out) : scalarAttempts(accept.data(), n, start, out);
    }
    out[count] = acceptedEntry(kBatch, 0);  // sentinel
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
