// AVX pair-HMM engines (8 float or 4 double lanes; AVX only, no AVX2 or FMA), compiled for AVX function by function
// and used only after the processor check of their constructors.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "algo/vcall/pairhmm_simd.h"
#include "base/err_fmt.h"

#define PHMM_TARGET __attribute__((target("avx")))

namespace {

struct AvxFloat {
    using T = float;
    using V = __m256;
    static constexpr int L = 8;
    PHMM_TARGET static V load(const T* p) { return _mm256_loadu_ps(p); }
    PHMM_TARGET static void store(T* p, V v) { _mm256_storeu_ps(p, v); }
    PHMM_TARGET static V set1(T v) { return _mm256_set1_ps(v); }
    PHMM_TARGET static V add(V a, V b) { return _mm256_add_ps(a, b); }
    PHMM_TARGET static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    // Byte work stays in 128-bit registers (AVX has no 256-bit integer operations); the widened
    // halves are joined for the blend.
    PHMM_TARGET static V prior(__m128i mask, V match, V mismatch) {
        const __m128i lo = _mm_cvtepi8_epi32(mask);
        const __m128i hi = _mm_cvtepi8_epi32(_mm_srli_si128(mask, 4));
        const __m256i m = _mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1);
        return _mm256_blendv_ps(mismatch, match, _mm256_castsi256_ps(m));
    }
};

struct AvxDouble {
    using T = double;
    using V = __m256d;
    static constexpr int L = 4;
    PHMM_TARGET static V load(const T* p) { return _mm256_loadu_pd(p); }
    PHMM_TARGET static void store(T* p, V v) { _mm256_storeu_pd(p, v); }
    PHMM_TARGET static V set1(T v) { return _mm256_set1_pd(v); }
    PHMM_TARGET static V add(V a, V b) { return _mm256_add_pd(a, b); }
    PHMM_TARGET static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    PHMM_TARGET static V prior(__m128i mask, V match, V mismatch) {
        const __m128i lo = _mm_cvtepi8_epi64(mask);
        const __m128i hi = _mm_cvtepi8_epi64(_mm_srli_si128(mask, 2));
        const __m256i m = _mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1);
        return _mm256_blendv_pd(mismatch, match, _mm256_castsi256_pd(m));
    }
};

template <class T> struct AvxOps;
template <> struct AvxOps<float> { using type = AvxFloat; };
template <> struct AvxOps<double> { using type = AvxDouble; };

void requireAVX() {
    if (!PairHMMCpu::detect().hasAVX()) throw std::runtime_error(err_fmt("AVX instructions are not supported\n"));
}

}  // namespace

#include "algo/vcall/pairhmm_simd_kernel.h"

template <class T>
EngineRHAVX<T>::EngineRHAVX() { requireAVX(); }

template <class T>
EngineHRAVX<T>::EngineHRAVX() { requireAVX(); }

template <class T>
double EngineRHAVX<T>::compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) {
    RHKernel<typename AvxOps<T>::type> k;
    return this->run(k, readLen, readBases, hapLen, hapBases, debug);
}

template <class T>
double EngineHRAVX<T>::compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) {
    HRKernel<typename AvxOps<T>::type> k;
    return this->run(k, readLen, readBases, hapLen, hapBases, debug);
}

template class EngineRHAVX<float>;
template class EngineRHAVX<double>;
template class EngineHRAVX<float>;
template class EngineHRAVX<double>;
