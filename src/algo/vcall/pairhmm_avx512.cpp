// The 512-bit pair-HMM kernel (16 float or 8 double lanes in one register), compiled for AVX-512F
// and BW function by function and run by the AVX engines only after their processor check.
// The shared kernel header takes this file's PHMM_TARGET: no other source may share its unit.
// own translation unit
#include "algo/vcall/pairhmm_avx512.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "base/err_fmt.h"

#define PHMM_TARGET __attribute__((target("avx512f,avx512bw")))

namespace {

// One register without halves, like SSE: rot is the identity and shiftIn one valignd that moves
// every lane up by one across the whole register and takes lane 0 from memory. The cross-lane
// move is on the chain from one step to the next, but the kernel's two interleaved strips cover
// its latency. The selects go through mask registers. The all-lanes masked forms of alignr and
// broadcast: GCC 12's plain forms take their pass-through operand from an undefined register,
// which -Wmaybe-uninitialized reports at every use.
struct Avx512Float {
    using T = float;
    using V = __m512;
    static constexpr int L = 16;
    static constexpr bool kSplit = false;
    static constexpr __mmask16 kAll = 0xffff;
    PHMM_TARGET static __mmask16 set(V m) {
        const __m512i i = _mm512_castps_si512(m);
        return _mm512_test_epi32_mask(i, i);
    }
    PHMM_TARGET static V load(const T* p) { return _mm512_loadu_ps(p); }
    PHMM_TARGET static void store(T* p, V v) { _mm512_storeu_ps(p, v); }
    PHMM_TARGET static V add(V a, V b) { return _mm512_add_ps(a, b); }
    PHMM_TARGET static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
    // Masks are all ones or all zeros per lane (kept lanes, 'N' flags).
    PHMM_TARGET static V blend(V a, V b, V mask) { return _mm512_mask_blend_ps(set(mask), a, b); }
    PHMM_TARGET static V prior(V hc, V hn, V rc, V mp, V xp) {
        return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(hc, rc, _CMP_EQ_OQ) | set(hn), xp, mp);
    }
    PHMM_TARGET static V rot(V v) { return v; }
    // (*s, v0, ..., v14).
    PHMM_TARGET static V shiftIn(V v, const T* s, const T*) {
        const __m512i i = _mm512_castps_si512(v);
        const __m512i b = _mm512_castps_si512(_mm512_maskz_broadcastss_ps(kAll, _mm_load_ss(s)));
        return _mm512_castsi512_ps(_mm512_mask_alignr_epi32(i, kAll, i, b, 15));
    }
};

struct Avx512Double {
    using T = double;
    using V = __m512d;
    static constexpr int L = 8;
    static constexpr bool kSplit = false;
    static constexpr __mmask8 kAll = 0xff;
    PHMM_TARGET static __mmask8 set(V m) {
        const __m512i i = _mm512_castpd_si512(m);
        return _mm512_test_epi64_mask(i, i);
    }
    PHMM_TARGET static V load(const T* p) { return _mm512_loadu_pd(p); }
    PHMM_TARGET static void store(T* p, V v) { _mm512_storeu_pd(p, v); }
    PHMM_TARGET static V add(V a, V b) { return _mm512_add_pd(a, b); }
    PHMM_TARGET static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
    PHMM_TARGET static V blend(V a, V b, V mask) { return _mm512_mask_blend_pd(set(mask), a, b); }
    PHMM_TARGET static V prior(V hc, V hn, V rc, V mp, V xp) {
        return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(hc, rc, _CMP_EQ_OQ) | set(hn), xp, mp);
    }
    PHMM_TARGET static V rot(V v) { return v; }
    // (*s, v0, ..., v6).
    PHMM_TARGET static V shiftIn(V v, const T* s, const T*) {
        const __m512i i = _mm512_castpd_si512(v);
        const __m512i b = _mm512_castpd_si512(_mm512_maskz_broadcastsd_pd(kAll, _mm_load_sd(s)));
        return _mm512_castsi512_pd(_mm512_mask_alignr_epi64(i, kAll, i, b, 7));
    }
};

template <class T> struct Avx512Ops;
template <> struct Avx512Ops<float> { using type = Avx512Float; };
template <> struct Avx512Ops<double> { using type = Avx512Double; };

}  // namespace

#include "algo/vcall/pairhmm_simd_kernel.h"

namespace pairhmm::avx512 {

template <class T>
using Kernel = WaveKernel<typename Avx512Ops<T>::type>;

static_assert(Avx512Float::L == kLanes<float> && Avx512Double::L == kLanes<double>);

template <class T>
double run(WaveStore<T>& w, const PriorView<T>& pv, ReuseState& rs, int Hmax, int R, const char* r, int H,
           const char* h, bool debug) {
    Kernel<T> k(w, pv);
    return k.run(rs, Hmax, R, r, H, h, debug);
}

template <class T>
void prepareBatch(SplitBatch<T>& st, const Allele* haps, int nHaps, const int* forwardOrder,
                  const int* backwardOrder) {
    Kernel<T>::prepareBatch(st, haps, nHaps, forwardOrder, backwardOrder);
}

template <class T>
void splitRead(WaveStore<T>& w, const PriorView<T>& pv, SplitState<T>& st, int Hmax, int R, const char* r,
               double* row) {
    Kernel<T> k(w, pv);
    k.splitRead(st, Hmax, R, r, row);
}

template double run(WaveStore<float>&, const PriorView<float>&, ReuseState&, int, int, const char*, int,
                    const char*, bool);
template double run(WaveStore<double>&, const PriorView<double>&, ReuseState&, int, int, const char*, int,
                    const char*, bool);
template void prepareBatch(SplitBatch<float>&, const Allele*, int, const int*, const int*);
template void prepareBatch(SplitBatch<double>&, const Allele*, int, const int*, const int*);
template void splitRead(WaveStore<float>&, const PriorView<float>&, SplitState<float>&, int, int, const char*,
                        double*);
template void splitRead(WaveStore<double>&, const PriorView<double>&, SplitState<double>&, int, int, const char*,
                        double*);

}  // namespace pairhmm::avx512
