// The affine fill's row sweep with SSE4.1 (4 lanes), compiled for SSE4.1 function by function and
// used only after the processor check of affineRowKernel. Rows are a multiple of 4 cells long,
// so every block is whole.
// The shared kernel header takes this file's SW_TARGET: no other source may share its unit.
// own translation unit
#include <immintrin.h>

#include <algorithm>
#include <utility>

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

namespace {

// affineBandRows over a window of K vectors that moves with the band, for bands of a few
// vectors: the row above stays in registers instead of being stored and read back, which put a
// store-to-load round trip between every two rows. Band starts are multiples of 4, so the window
// moves by whole vectors. Vectors beyond a row's band hold dead before the next row reads them,
// as prepareBandRow leaves the cells; the cells written are those of the memory kernel, dead
// cells above a band included.
template <int K>
struct NarrowBand {
    using Ops = Sse41Ops;
    using V = __m128i;

    // The next row's window, q vectors to the right, and its first diagonal value: from the last
    // cell before the window when this row's band holds it, else dead (or 0 for a row starting
    // at column 0, which only a window that did not move can be).
    template <int q>
    SW_TARGET static void move(V* h, V* e, int live, V dead, int32_t upLeftPair, bool startsRow,
                               V& first) {
        if constexpr (q == 0) {
            first = startsRow ? Ops::set1(0) : dead;
        } else {
            first = q - 1 < live ? Ops::add(Ops::last(h[q - 1]), Ops::set1(upLeftPair)) : dead;
            for (int k = 0; k < K; ++k) {
                h[k] = k + q < K ? h[k + q] : dead;
                e[k] = k + q < K ? e[k + q] : dead;
            }
        }
    }

    template <int... q>
    SW_TARGET static void moveBy(int by, V* h, V* e, int live, V dead, int32_t upLeftPair,
                                 bool startsRow, V& first, std::integer_sequence<int, q...>) {
        ((by == q ? move<q>(h, e, live, dead, upLeftPair, startsRow, first) : void()), ...);
    }

    SW_TARGET static void rows(int32_t* H, int32_t* E, int32_t* F, size_t W, int n,
                               const int32_t* profiles, const uint8_t* cls, const int* lo,
                               const int* hi, int32_t dead, const AffineRowSweep<Ops>& sweep) {
        const V deadV = Ops::set1(dead), gapStart = Ops::set1(kGapStart), zero = Ops::set1(0);
        const int rowVectors = static_cast<int>(W / 4);
        V hp[K], ep[K], first;
        int l = lo[1];
        // Row 1 reads the row above from memory, as prepareBandRow sets it up.
        const int32_t* P = prepareBandRow(H, E, W, 1, profiles, cls, lo, hi, dead);
        for (int k = 0; k < K; ++k) {
            const bool inRow = l / 4 + k < rowVectors;
            hp[k] = inRow ? Ops::load(H + l + 4 * k) : deadV;
            ep[k] = inRow ? Ops::load(E + l + 4 * k) : deadV;
        }
        first = Ops::set1(H[W + static_cast<size_t>(l)]);
        for (int i = 1;; ++i) {
            const size_t at = static_cast<size_t>(i) * W + static_cast<size_t>(l);
            const int live = (hi[i] - l) / 4;
            V tPrev = first, fin = gapStart;
            for (int k = 0; k < K; ++k) {
                const V pr = l / 4 + k < rowVectors ? Ops::load(P + l + 4 * k) : zero;
                const V e = Ops::max(Ops::add(hp[k], sweep.go), Ops::add(ep[k], sweep.ge));
                const V t = Ops::add(hp[k], pr);
                const V m = Ops::max(Ops::template shiftUp<1>(t, tPrev), e);
                tPrev = t;
                V v = sweep.prefixMax(Ops::add(m, sweep.go));
                v = Ops::max(v, Ops::add(fin, sweep.carrySteps));
                const V f = Ops::template shiftUp<1>(v, fin);
                fin = Ops::last(v);
                const V h = Ops::max(m, f);
                if (k < live) {
                    Ops::store(H + at + 4 * k, h);
                    Ops::store(E + at + 4 * k, e);
                    Ops::store(F + at + 4 * k, f);
                    hp[k] = h;
                    ep[k] = e;
                } else {
                    hp[k] = deadV;
                    ep[k] = deadV;
                }
            }
            if (i == n) return;
            const int next = lo[i + 1], by = (next - l) / 4, nextLive = (hi[i + 1] - l) / 4;
            // Cells of this row that the next one reads beyond this row's band are stored dead.
            for (int k = std::max(live, by); k < nextLive; ++k) {
                Ops::store(H + at + 4 * k, deadV);
                Ops::store(E + at + 4 * k, deadV);
            }
            P = profiles + static_cast<size_t>(cls[i]) * W;
            moveBy(by, hp, ep, live, deadV, next > 0 ? P[next - 1] : 0, next == 0, first,
                   std::make_integer_sequence<int, K + 1>());
            l = next;
        }
    }
};

// The window, in vectors, that holds every band row and the dead cells stored above the next
// row; 0 when some row is empty.
int bandWindowVectors(int n, const int* lo, const int* hi) {
    int reach = 0;
    bool rowsFilled = true;
    for (int i = 1; i <= n; ++i) {
        rowsFilled &= hi[i] > lo[i];
        reach = std::max(reach, (i < n ? std::max(hi[i], hi[i + 1]) : hi[i]) - lo[i]);
    }
    return rowsFilled ? reach / 4 : 0;
}

}  // namespace

SW_TARGET void affineBandRowsSse41(int32_t* H, int32_t* E, int32_t* F, size_t W, int n,
                                  const int32_t* profiles, const uint8_t* cls, const int* lo,
                                  const int* hi, int32_t dead, const SWParameters& p) {
    const AffineRowSweep<Sse41Ops> sweep(p);
    if (n < 1) return;
    switch (bandWindowVectors(n, lo, hi)) {
        case 1: NarrowBand<1>::rows(H, E, F, W, n, profiles, cls, lo, hi, dead, sweep); return;
        case 2: NarrowBand<2>::rows(H, E, F, W, n, profiles, cls, lo, hi, dead, sweep); return;
        case 3: NarrowBand<3>::rows(H, E, F, W, n, profiles, cls, lo, hi, dead, sweep); return;
        case 4: NarrowBand<4>::rows(H, E, F, W, n, profiles, cls, lo, hi, dead, sweep); return;
        case 5: NarrowBand<5>::rows(H, E, F, W, n, profiles, cls, lo, hi, dead, sweep); return;
        case 6: NarrowBand<6>::rows(H, E, F, W, n, profiles, cls, lo, hi, dead, sweep); return;
        case 7: NarrowBand<7>::rows(H, E, F, W, n, profiles, cls, lo, hi, dead, sweep); return;
        case 8: NarrowBand<8>::rows(H, E, F, W, n, profiles, cls, lo, hi, dead, sweep); return;
        default: sweep.bandRows(H, E, F, W, n, profiles, cls, lo, hi, dead);
    }
}

}  // namespace SMITHWATERMAN
