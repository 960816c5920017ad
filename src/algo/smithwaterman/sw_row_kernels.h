// The affine fill's row kernels: the literal recurrence and its vector forms, chosen by processor
// and score set. Every kernel gives the same values cell for cell (sw_row_kernel.h says why the
// vector forms may compute F as a prefix maximum).
#pragma once

#include <cstddef>
#include <cstdint>

#include "algo/smithwaterman/smith_waterman.h"

namespace SMITHWATERMAN {

enum class RowKernel { SCALAR, SSE41, AVX512 };

// The widest kernel this processor runs that is exact for the score set and row length W.
RowKernel affineRowKernel(const SWParameters& p, size_t W);

// Whether kernel k can run here for p and W (SCALAR always can).
bool affineRowKernelUsable(RowKernel k, const SWParameters& p, size_t W);

// The kernel for a banded fill (affineBandRows) whose rows span at most `columns` cells, where
// k is the kernel of the whole rows: a band of a few vectors of 4 runs faster on SSE4.1, which
// keeps such a band's rows in registers, than on AVX-512, whose 16 lanes leave most of its rows
// one block and a part block.
RowKernel affineBandRowKernel(RowKernel k, size_t columns);

// One row of the affine fill: E (gap along the columns' own axis) from the row above, the
// diagonal from the row above through profile P (P[x] scores column x+1's letter pair), then H
// and F (gap along the row) from left to right. Hc[0] holds the row's start value on entry.
// Rows are W cells, W a multiple of 4. Fc may be null (F not kept); Ec may equal Ep (E kept as
// one row, overwritten in place).
void affineRow(const int32_t* Hp, const int32_t* Ep, int32_t* Hc, int32_t* Ec, int32_t* Fc,
               size_t W, const int32_t* P, const SWParameters& p, RowKernel k);

// Rows 1..refLen: H holds (refLen+1) rows of W cells with row 0 and column 0 set; E holds row 0
// and, with eStride W, a row per reference letter (eStride 0: one row, overwritten); F, when not
// null, a row per reference letter. profiles holds the five rows of W cells for A, C, G, T and
// every other letter.
void affineRows(int32_t* H, int32_t* E, size_t eStride, int32_t* F, size_t W,
                const int32_t* profiles, const char* reference, int refLen,
                const SWParameters& p, RowKernel k);

// Rows 1..n of a banded fill over H, E and F (rows of W cells, row 0 set over its band): row i
// over columns [lo[i], hi[i]), multiples of 4, lo never decreasing (hi may, where row 0 is a row
// kept from an earlier fill with a wider band); the pair scores of row i are profile row cls[i-1].
// Cells outside a row's band read as dead: before a row is filled, the cells of the row above
// that it reads beyond that row's band are set to dead.
void affineBandRows(int32_t* H, int32_t* E, int32_t* F, size_t W, int n, const int32_t* profiles,
                    const uint8_t* cls, const int* lo, const int* hi, int32_t dead,
                    const SWParameters& p, RowKernel k);

}  // namespace SMITHWATERMAN
