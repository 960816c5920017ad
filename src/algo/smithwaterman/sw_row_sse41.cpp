// The affine fill's row sweep with SSE4.1 (4 lanes), compiled for SSE4.1 function by function and
// used only after the processor check of affineRowKernel. Rows are a multiple of 4 cells long,
// so every block is whole.
// The shared kernel header takes this file's SW_TARGET: no other source may share its unit.
// own translation unit
#include <immintrin.h>

#include "algo/smithwaterman/sw_row_sse41.h"

#define SW_TARGET __attribute__((target("sse4.1")))

namespace SMITHWATERMAN {
namespace {

struct Sse41Ops {
    using V = __m128i;
    static constexpr int L = 4;
    SW_TARGET static V load(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
    SW_TARGET static void store(int32_t* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }
    SW_TARGET static V set1(int32_t a) { return _mm_set1_epi32(a); }
    SW_TARGET static V add(V a, V b) { return _mm_add_epi32(a, b); }
    SW_TARGET static V max(V a, V b) { return _mm_max_epi32(a, b); }
    // Lanes (s[4-k] ... s[3], v[0] ... v[3-k]).
    template <int k>
    SW_TARGET static V shiftUp(V v, V s) { return _mm_alignr_epi8(v, s, 16 - 4 * k); }
    SW_TARGET static V last(V v) { return _mm_shuffle_epi32(v, 0xff); }
};

}  // namespace
}  // namespace SMITHWATERMAN

#include "algo/smithwaterman/sw_row_kernel.h"

namespace SMITHWATERMAN {

SW_TARGET void affineRowSse41(const int32_t* Hp, const int32_t* Ep, int32_t* Hc, int32_t* Ec,
                              int32_t* Fc, size_t W, const int32_t* P, const SWParameters& p) {
    AffineRowSweep<Sse41Ops>(p).row(Hp, Ep, Hc, Ec, Fc, W, P);
}

SW_TARGET void affineRowsSse41(int32_t* H, int32_t* E, size_t eStride, int32_t* F, size_t W,
                               const int32_t* profiles, const char* reference, int refLen,
                               const SWParameters& p) {
    AffineRowSweep<Sse41Ops>(p).rows(H, E, eStride, F, W, profiles, reference, refLen);
}

SW_TARGET void affineBandRowsSse41(int32_t* H, int32_t* E, int32_t* F, size_t W, int n,
                                  const int32_t* profiles, const uint8_t* cls, const int* lo,
                                  const int* hi, int32_t dead, const SWParameters& p) {
    AffineRowSweep<Sse41Ops>(p).bandRows(H, E, F, W, n, profiles, cls, lo, hi, dead);
}

}  // namespace SMITHWATERMAN
