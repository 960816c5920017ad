// The affine fill's row sweep compiled for SSE4.1 (sw_row_sse41.cpp); called only through
// affineRow and affineRows (sw_row_kernels.h), after their processor check.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algo/smithwaterman/smith_waterman.h"

namespace SMITHWATERMAN {

void affineRowsSse41(int32_t* H, int32_t* E, size_t eStride, int32_t* F, size_t W,
                     const int32_t* profiles, const char* reference, int refLen,
                     const SWParameters& p);
void affineRowSse41(const int32_t* Hp, const int32_t* Ep, int32_t* Hc, int32_t* Ec, int32_t* Fc,
                    size_t W, const int32_t* P, const SWParameters& p);

void affineBandRowsSse41(int32_t* H, int32_t* E, int32_t* F, size_t W, int n,
                        const int32_t* profiles, const uint8_t* cls, const int* lo, const int* hi,
                        int32_t dead, const SWParameters& p);
}  // namespace SMITHWATERMAN
