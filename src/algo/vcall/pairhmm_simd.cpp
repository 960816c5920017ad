#include "algo/vcall/pairhmm_simd.h"

#include <stdexcept>

#include "base/err_fmt.h"

namespace pairhmm {

template <class T>
void WaveStore<T>::resize(int Rmax, int Hmax, int L, bool split, T start) {
    // The boundary cells never change for one size, and the computed cells of one read are never
    // read by the next: a batch of the same size (a double-precision redo included) keeps the memory.
    if (Rmax == rmax && Hmax == hmax && start == startValue && !mem.empty()) return;
    const ptrdiff_t S = static_cast<ptrdiff_t>(Rmax) + L;
    const ptrdiff_t D = static_cast<ptrdiff_t>(Rmax) + Hmax + L + 2;
    const ptrdiff_t C = (static_cast<ptrdiff_t>(Hmax) + L + 2) * L;
    size_t cells, total;
    if (__builtin_mul_overflow(static_cast<size_t>(S), static_cast<size_t>(D), &cells) ||
        __builtin_mul_overflow(cells, size_t{6}, &total) ||
        __builtin_add_overflow(total, static_cast<size_t>(4 * C + 2 * (Hmax + 4 * L)), &total) ||
        total > mem.max_size())
        throw std::runtime_error(err_fmt("PairHMM: reads of up to %d bases against haplotypes of up to %d bases "
                                         "need more memory than can be addressed\n",
                                         Rmax, Hmax));
    mem.assign(total, T(0));
    stride = S;
    diagonals = D;
    codes = C;
    lanes = L;
    half = split ? L / 2 : L;
    for (int m = 0; m < 3; ++m) {
        f[m] = mem.data() + m * cells;
        b[m] = mem.data() + (3 + m) * cells;
    }
    fwdCode = mem.data() + 6 * cells;
    fwdN = fwdCode + C;
    bwdCode = fwdN + C;
    bwdN = bwdCode + C;
    padCode = bwdN + C;
    padN = padCode + Hmax + 4 * L;
    // Row 0 of both passes; column 0 of the forward pass is zero like everything else.
    for (int col = 0; index(0, col) < static_cast<ptrdiff_t>(cells); ++col) {
        f[2][index(0, col)] = start;
        b[0][index(0, col)] = b[1][index(0, col)] = start;
    }
    rmax = Rmax;
    hmax = Hmax;
    startValue = start;
}

template struct WaveStore<float>;
template struct WaveStore<double>;

template <class T>
void SplitState<T>::check(int R, int maxReadLen, int maxHapLen) const {
    if (R < 1 || R > maxReadLen || maxLen > maxHapLen)
        throw std::invalid_argument(err_fmt("PairHMM: a read of %d bases against haplotypes of up to %d bases does "
                                            "not fit an engine sized for %d and %d\n",
                                            R, maxLen, maxReadLen, maxHapLen));
}

template struct SplitState<float>;
template struct SplitState<double>;

}  // namespace pairhmm
