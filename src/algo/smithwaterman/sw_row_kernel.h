// The affine fill's row sweep on vectors of int32 lanes, shared by the instruction-set files
// (sw_row_sse41.cpp, sw_row_avx512.cpp). Each of them defines SW_TARGET and a small struct of
// vector operations, then includes this header once: it must be compiled in a unit of its own.
//
// The sweep computes, for one reference row and L adjacent columns at a time, exactly the values
// of the literal recurrence (affineRowScalar):
//   E(x) = max(Hp(x) + gapOpen, Ep(x) + gapExtend)
//   D(x) = Hp(x-1) + P(x-1), D(0) = Hc(0)
//   H(x) = max(D(x), E(x), F(x)),  F(x+1) = max(H(x) + gapOpen, F(x) + gapExtend), F(0) = -2^30.
// With gapOpen <= gapExtend, F(x+1) = max(M(x) + gapOpen, F(x) + gapExtend) where M = max(D, E):
// a path that already ends in a horizontal gap never gains by opening a new one. F is then a
// prefix maximum, M(y) + gapOpen + (x-y)·gapExtend over y <= x, which each block computes with
// log2(L) shifted maxima and carries to the next block in one value.
//
// Ops supplies: V, L, load/store (unaligned), loadPart/storePart (the first n lanes, for a last
// block shorter than L), set1, add, max, shiftUp<k>(v, s) (v moved up k lanes, the k low lanes
// taken from the top of s) and last(v) (v's top lane in every lane).
#pragma once

#ifndef SW_TARGET
#error "define SW_TARGET before including sw_row_kernel.h"
#endif

#include <climits>
#include <cstddef>
#include <cstdint>

#include "algo/smithwaterman/sw_matrix.h"
#include "algo/smithwaterman/sw_band_row.h"
#include "base/base_code.h"

namespace SMITHWATERMAN {
namespace {

template <class Ops>
struct AffineRowSweep {
    using V = typename Ops::V;
    static constexpr int L = Ops::L;

    V go, ge, scanStep[5], carrySteps, floor;

    SW_TARGET explicit AffineRowSweep(const SWParameters& p) {
        go = Ops::set1(p.gapOpen);
        ge = Ops::set1(p.gapExtend);
        for (int k = 1, s = 0; k < L; k *= 2, ++s) scanStep[s] = Ops::set1(k * p.gapExtend);
        int32_t steps[L];
        for (int k = 0; k < L; ++k) steps[k] = (k + 1) * p.gapExtend;
        carrySteps = Ops::load(steps);
        // Shifted into the scan's empty lanes. Every F of the row is at least kGapStart +
        // (W + L) * gapExtend > -2^30 - 2^28 (affineRowKernelUsable), so these never win, and adding
        // the scan's gap extensions to them stays in range.
        floor = Ops::set1(INT32_MIN + (1 << 29));
    }

    // Lane k of the result: max over y <= k of v(y) + (k - y) * gapExtend.
    SW_TARGET V prefixMax(V v) const {
        v = Ops::max(v, Ops::add(Ops::template shiftUp<1>(v, floor), scanStep[0]));
        if constexpr (L > 2) v = Ops::max(v, Ops::add(Ops::template shiftUp<2>(v, floor), scanStep[1]));
        if constexpr (L > 4) v = Ops::max(v, Ops::add(Ops::template shiftUp<4>(v, floor), scanStep[2]));
        if constexpr (L > 8) v = Ops::max(v, Ops::add(Ops::template shiftUp<8>(v, floor), scanStep[3]));
        return v;
    }

    template <bool kPart>
    SW_TARGET static V load(const int32_t* a, int n) {
        if constexpr (kPart)
            return Ops::loadPart(a, n);
        else
            return Ops::load(a);
    }
    template <bool kPart>
    SW_TARGET static void store(int32_t* a, V v, int n) {
        if constexpr (kPart)
            Ops::storePart(a, v, n);
        else
            Ops::store(a, v);
    }

    // One block of L columns starting at x; n < L lanes for a last, shorter block. With kKeepF
    // the block's F values are stored in Fc; E always goes to Ec, which may be Ep.
    template <bool kPart, bool kKeepF>
    SW_TARGET void block(const int32_t* Hp, const int32_t* Ep, int32_t* Hc, int32_t* Ec,
                         int32_t* Fc, const int32_t* P, size_t x, int n, V& tPrev,
                         V& fin) const {
        const V hp = load<kPart>(Hp + x, n);
        const V ep = load<kPart>(Ep + x, n);
        const V pr = load<kPart>(P + x, n);
        const V e = Ops::max(Ops::add(hp, go), Ops::add(ep, ge));
        const V t = Ops::add(hp, pr);
        const V d = Ops::template shiftUp<1>(t, tPrev);
        tPrev = t;
        const V m = Ops::max(d, e);
        V v = prefixMax(Ops::add(m, go));  // candidates for F one column to the right
        v = Ops::max(v, Ops::add(fin, carrySteps));
        const V f = Ops::template shiftUp<1>(v, fin);
        const V h = Ops::max(m, f);
        store<kPart>(Ec + x, e, n);
        if constexpr (kKeepF) store<kPart>(Fc + x, f, n);
        store<kPart>(Hc + x, h, n);
        fin = Ops::last(v);
    }

    template <bool kKeepF>
    SW_TARGET void sweep(const int32_t* Hp, const int32_t* Ep, int32_t* Hc, int32_t* Ec,
                         int32_t* Fc, size_t W, const int32_t* P) const {
        V tPrev = Ops::set1(Hc[0]);    // its top lane becomes D(0)
        V fin = Ops::set1(kGapStart);  // F at the block's first column, every lane
        size_t x = 0;
        for (; x + L <= W; x += L) block<false, kKeepF>(Hp, Ep, Hc, Ec, Fc, P, x, L, tPrev, fin);
        if constexpr (L > 4) {
            if (x < W)
                block<true, kKeepF>(Hp, Ep, Hc, Ec, Fc, P, x, static_cast<int>(W - x), tPrev, fin);
        }
    }

    SW_TARGET void row(const int32_t* Hp, const int32_t* Ep, int32_t* Hc, int32_t* Ec,
                       int32_t* Fc, size_t W, const int32_t* P) const {
        if (Fc)
            sweep<true>(Hp, Ep, Hc, Ec, Fc, W, P);
        else
            sweep<false>(Hp, Ep, Hc, Ec, Fc, W, P);
    }

    // affineBandRows (sw_row_kernels.h).
    SW_TARGET void bandRows(int32_t* H, int32_t* E, int32_t* F, size_t W, int n,
                            const int32_t* profiles, const uint8_t* cls, const int* lo,
                            const int* hi, int32_t dead) const {
        for (int i = 1; i <= n; ++i) {
            const int32_t* P = prepareBandRow(H, E, W, i, profiles, cls, lo, hi, dead);
            const size_t at = static_cast<size_t>(i) * W + static_cast<size_t>(lo[i]), up = at - W;
            sweep<true>(H + up, E + up, H + at, E + at, F + at, static_cast<size_t>(hi[i] - lo[i]),
                        P + lo[i]);
        }
    }

    SW_TARGET void rows(int32_t* H, int32_t* E, size_t eStride, int32_t* F, size_t W,
                        const int32_t* profiles, const char* reference, int refLen) const {
        for (int i = 1; i <= refLen; ++i) {
            const size_t at = static_cast<size_t>(i) * W;
            const int32_t* P = profiles + static_cast<size_t>(upperBaseCode(reference[i - 1])) * W;
            const int32_t* Ep = E + static_cast<size_t>(i - 1) * eStride;
            int32_t* Ec = E + static_cast<size_t>(i) * eStride;
            if (F)
                sweep<true>(H + at - W, Ep, H + at, Ec, F + at, W, P);
            else
                sweep<false>(H + at - W, Ep, H + at, Ec, nullptr, W, P);
        }
    }
};

}  // namespace
}  // namespace SMITHWATERMAN
