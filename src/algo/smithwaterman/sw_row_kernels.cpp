/*
 * Picks the widest row kernel that the processor can run and whose range limits the score set and
 * row length meet, then passes each fill to it. A caller gets a RowKernel from affineRowKernel,
 * may narrow it with affineBandRowKernel for a band, and hands it to the fill functions, which do
 * not check it again. The scalar loop runs here, while the vector kernels are reached through
 * their SSE4.1 and AVX-512 entry points.
 */
#include "algo/smithwaterman/sw_row_kernels.h"

#include <algorithm>
#include <cstdint>

#include "algo/smithwaterman/sw_band_row.h"
#include "algo/smithwaterman/sw_matrix.h"
#include "algo/smithwaterman/sw_row_avx512.h"
#include "algo/smithwaterman/sw_row_sse41.h"
#include "base/base_code.h"

namespace SMITHWATERMAN {

namespace {

// The literal recurrence, the reference the vector kernels are held to: E and D per cell, then
// the left-to-right sweep for F and H.
void affineRowScalar(const int32_t* Hp, const int32_t* Ep, int32_t* Hc, int32_t* Ec, int32_t* Fc,
                     size_t W, const int32_t* P, const SWParameters& p) {
    const int32_t go = p.gapOpen, ge = p.gapExtend;
    int32_t f = kGapStart;
    for (size_t x = 0; x < W; ++x) {
        // Ep[x] is read before Ec[x] is written and is not needed again, so both may be one row.
        // Hp is read again at x - 1, so Hp and Hc must be separate rows.
        const int32_t e = std::max(Hp[x] + go, Ep[x] + ge);
        Ec[x] = e;
        const int32_t d = x == 0 ? Hc[0] : Hp[x - 1] + P[x - 1];
        if (Fc) Fc[x] = f;
        const int32_t h = std::max(std::max(d, e), f);
        Hc[x] = h;
        // With gapOpen -11, gapExtend -1, h = 20 and f = 5, the next column gets max(9, 4) = 9.
        // Fc[x] was stored before this update, so it holds the gap score entering column x.
        f = std::max(h + go, f + ge);
    }
}

int kernelLanes(RowKernel k) {
    switch (k) {
        case RowKernel::SSE41: return 4;
        case RowKernel::AVX512: return 16;
        default: return 1;
    }
}

bool cpuRuns(RowKernel k) {
    // The answers are kept in statics, so the processor is asked once, not at every fill.
    static const bool sse41 = __builtin_cpu_supports("sse4.1");
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    switch (k) {
        case RowKernel::SSE41: return sse41;
        case RowKernel::AVX512: return avx512;
        default: return true;
    }
}

}  // namespace

bool affineRowKernelUsable(RowKernel k, const SWParameters& p, size_t W) {
    if (k == RowKernel::SCALAR) return true;
    // The vector kernels' prefix maximum needs gapOpen <= gapExtend <= 0 and gap sums that stay
    // far from the int32 range.
    const int64_t ge = p.gapExtend;
    // The product is taken in 64 bits because it could overflow 32 before the comparison. With
    // gapExtend at its limit of -2^20, AVX512 needs 2^20 * (W + 16) < 2^28, so W must be below
    // 240.
    return cpuRuns(k) && p.gapOpen <= p.gapExtend && ge <= 0 && ge >= -(1 << 20) &&
           p.gapOpen >= -(1 << 28) &&
           -ge * static_cast<int64_t>(W + kernelLanes(k)) < (INT64_C(1) << 28);
}

RowKernel affineRowKernel(const SWParameters& p, size_t W) {
    // Widest first, since the first usable kernel is returned.
    for (RowKernel k : {RowKernel::AVX512, RowKernel::SSE41})
        if (affineRowKernelUsable(k, p, W)) return k;
    return RowKernel::SCALAR;
}

RowKernel affineBandRowKernel(RowKernel k, size_t columns) {
    // Where the two kernels cost the same on the banded fills of haplotype alignment.
    constexpr size_t kNarrowBand = 40;
    // A processor with AVX-512 runs SSE4.1, and the bounds of affineRowKernelUsable for 16
    // lanes hold for 4.
    return k == RowKernel::AVX512 && columns <= kNarrowBand ? RowKernel::SSE41 : k;
}

void affineRow(const int32_t* Hp, const int32_t* Ep, int32_t* Hc, int32_t* Ec, int32_t* Fc,
               size_t W, const int32_t* P, const SWParameters& p, RowKernel k) {
    switch (k) {
        case RowKernel::AVX512: affineRowAvx512(Hp, Ep, Hc, Ec, Fc, W, P, p); break;
        case RowKernel::SSE41: affineRowSse41(Hp, Ep, Hc, Ec, Fc, W, P, p); break;
        default: affineRowScalar(Hp, Ep, Hc, Ec, Fc, W, P, p); break;
    }
}

void affineRows(int32_t* H, int32_t* E, size_t eStride, int32_t* F, size_t W,
                const int32_t* profiles, const char* reference, int refLen,
                const SWParameters& p, RowKernel k) {
    switch (k) {
        case RowKernel::AVX512:
            affineRowsAvx512(H, E, eStride, F, W, profiles, reference, refLen, p);
            return;
        case RowKernel::SSE41:
            affineRowsSse41(H, E, eStride, F, W, profiles, reference, refLen, p);
            return;
        default:
            break;
    }
    // Rows must go in ascending order, as row i reads H and E of row i - 1. With eStride 0 both E
    // pointers name the same row.
    for (int i = 1; i <= refLen; ++i) {
        const size_t row = static_cast<size_t>(i) * W;
        const int32_t* P = profiles + static_cast<size_t>(upperBaseCode(reference[i - 1])) * W;
        affineRowScalar(H + row - W, E + (i - 1) * eStride, H + row, E + i * eStride,
                        F ? F + row : nullptr, W, P, p);
    }
}

void affineBandRows(int32_t* H, int32_t* E, int32_t* F, size_t W, int n, const int32_t* profiles,
                    const uint8_t* cls, const int* lo, const int* hi, int32_t dead,
                    const SWParameters& p, RowKernel k) {
    switch (k) {
        case RowKernel::AVX512: affineBandRowsAvx512(H, E, F, W, n, profiles, cls, lo, hi, dead, p); return;
        case RowKernel::SSE41: affineBandRowsSse41(H, E, F, W, n, profiles, cls, lo, hi, dead, p); return;
        default: break;
    }
    for (int i = 1; i <= n; ++i) {
        const int32_t* P = prepareBandRow(H, E, W, i, profiles, cls, lo, hi, dead);
        // With W = 100, i = 3, lo = 8 and hi = 20, at is 308, up is 208 and 12 cells are filled.
        // The profile is shifted by lo as well, so that its scores stay in line with the cells.
        const size_t at = static_cast<size_t>(i) * W + static_cast<size_t>(lo[i]), up = at - W;
        affineRowScalar(H + up, E + up, H + at, E + at, F + at, static_cast<size_t>(hi[i] - lo[i]),
                        P + lo[i], p);
    }
}

}  // namespace SMITHWATERMAN
