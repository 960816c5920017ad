// The affine fill's row sweep with AVX-512 (16 lanes), compiled for AVX-512F function by function
// and used only after the processor check of affineRowKernel.
// The shared kernel header takes this file's SW_TARGET: no other source may share its unit.
// own translation unit
#include <immintrin.h>

#include <cstring>

#include "algo/smithwaterman/sw_row_avx512.h"

#define SW_TARGET __attribute__((target("avx512f")))

namespace SMITHWATERMAN {
namespace {

// The all-lanes masked forms of max, alignr, permute and broadcast: GCC 12's plain forms take
// their pass-through operand from _mm512_undefined_epi32(), which -Wmaybe-uninitialized reports
// at every use.
struct Avx512Ops {
    using V = __m512i;
    static constexpr int L = 16;
    static constexpr __mmask16 kAll = 0xffff;
    SW_TARGET static __mmask16 first(int n) { return static_cast<__mmask16>((1u << n) - 1); }
    SW_TARGET static V load(const int32_t* p) { return _mm512_loadu_si512(p); }
    // A last block of 4, 8 or 12 lanes (rows are multiples of 4) goes through plain 128- and
    // 256-bit loads and stores: the next row reads it back, which a masked store could not
    // forward to, stalling each row until the store was written. (Lanes are moved by vector
    // shuffles: GCC 12's cast and extract intrinsics report an undefined operand.)
    using V4 = int32_t __attribute__((vector_size(16)));
    using V8 = int32_t __attribute__((vector_size(32)));
    using V16 = int32_t __attribute__((vector_size(64)));
    SW_TARGET static V4 load4(const int32_t* p) {
        V4 a;
        std::memcpy(&a, p, sizeof a);
        return a;
    }
    SW_TARGET static V8 load8(const int32_t* p) {
        V8 a;
        std::memcpy(&a, p, sizeof a);
        return a;
    }
    // a, then b.
    SW_TARGET static V8 join(V4 a, V4 b) { return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7); }
    SW_TARGET static V join(V8 a, V8 b) {
        return reinterpret_cast<V>(
            __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    }
    SW_TARGET static V loadPart(const int32_t* p, int n) {
        switch (n) {
            case 4: return join(join(load4(p), V4{}), V8{});
            case 8: return join(load8(p), V8{});
            case 12: return join(load8(p), join(load4(p + 8), V4{}));
            default: return _mm512_maskz_loadu_epi32(first(n), p);
        }
    }
    SW_TARGET static void store(int32_t* p, V v) { _mm512_storeu_si512(p, v); }
    SW_TARGET static void storePart(int32_t* p, V v, int n) {
        const V16 a = reinterpret_cast<V16>(v);
        switch (n) {
            case 4: {
                const V4 x = __builtin_shufflevector(a, a, 0, 1, 2, 3);
                std::memcpy(p, &x, sizeof x);
                return;
            }
            case 8: {
                const V8 x = __builtin_shufflevector(a, a, 0, 1, 2, 3, 4, 5, 6, 7);
                std::memcpy(p, &x, sizeof x);
                return;
            }
            case 12: {
                const V8 x = __builtin_shufflevector(a, a, 0, 1, 2, 3, 4, 5, 6, 7);
                const V4 y = __builtin_shufflevector(a, a, 8, 9, 10, 11);
                std::memcpy(p, &x, sizeof x);
                std::memcpy(p + 8, &y, sizeof y);
                return;
            }
            default: _mm512_mask_storeu_epi32(p, first(n), v);
        }
    }
    SW_TARGET static V set1(int32_t a) { return _mm512_maskz_set1_epi32(kAll, a); }
    SW_TARGET static V add(V a, V b) { return _mm512_add_epi32(a, b); }
    SW_TARGET static V max(V a, V b) { return _mm512_mask_max_epi32(a, kAll, a, b); }
    // Lanes (s[16-k] ... s[15], v[0] ... v[15-k]).
    template <int k>
    SW_TARGET static V shiftUp(V v, V s) { return _mm512_mask_alignr_epi32(v, kAll, v, s, 16 - k); }
    SW_TARGET static V last(V v) { return _mm512_mask_permutexvar_epi32(v, kAll, set1(15), v); }
};

}  // namespace
}  // namespace SMITHWATERMAN

#include "algo/smithwaterman/sw_row_kernel.h"

namespace SMITHWATERMAN {

SW_TARGET void affineRowAvx512(const int32_t* Hp, const int32_t* Ep, int32_t* Hc, int32_t* Ec,
                               int32_t* Fc, size_t W, const int32_t* P, const SWParameters& p) {
    AffineRowSweep<Avx512Ops>(p).row(Hp, Ep, Hc, Ec, Fc, W, P);
}

SW_TARGET void affineRowsAvx512(int32_t* H, int32_t* E, size_t eStride, int32_t* F, size_t W,
                                const int32_t* profiles, const char* reference, int refLen,
                                const SWParameters& p) {
    AffineRowSweep<Avx512Ops>(p).rows(H, E, eStride, F, W, profiles, reference, refLen);
}

SW_TARGET void affineBandRowsAvx512(int32_t* H, int32_t* E, int32_t* F, size_t W, int n,
                                  const int32_t* profiles, const uint8_t* cls, const int* lo,
                                  const int* hi, int32_t dead, const SWParameters& p) {
    AffineRowSweep<Avx512Ops>(p).bandRows(H, E, F, W, n, profiles, cls, lo, hi, dead);
}

}  // namespace SMITHWATERMAN
