// The set-up of one row of the banded fill (affineBandRows, sw_row_kernels.h), shared by the
// scalar kernel and the vector ones (sw_row_kernel.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace SMITHWATERMAN {

// The set-up of band row i shared by the kernels: the dead cells above, and the first cell's
// diagonal value (a row starting at column 0 starts at 0). Returns the row's profile.
inline const int32_t* prepareBandRow(int32_t* H, int32_t* E, size_t W, int i, const int32_t* profiles,
                                     const uint8_t* cls, const int* lo, const int* hi, int32_t dead) {
    const int l = lo[i], h = hi[i], upLo = lo[i - 1], upHi = hi[i - 1];
    int32_t* Hp = H + static_cast<size_t>(i - 1) * W;
    int32_t* Ep = E + static_cast<size_t>(i - 1) * W;
    for (int j = upHi > l ? upHi : l; j < h; ++j) {
        Hp[j] = dead;
        Ep[j] = dead;
    }
    const int32_t* P = profiles + static_cast<size_t>(cls[i - 1]) * W;
    int32_t& first = H[static_cast<size_t>(i) * W + static_cast<size_t>(l)];
    if (l == 0)
        first = 0;
    else
        first = l - 1 >= upLo && l - 1 < upHi ? Hp[l - 1] + P[l - 1] : dead;
    return P;
}

}  // namespace SMITHWATERMAN
