#include "algo/vcall/pairhmm_simd.h"

#include <algorithm>
#include <stdexcept>

#include "base/err_fmt.h"

namespace pairhmm {

namespace {
// Sizes are rounded up so that a thread's store grows in a few steps; it keeps one layout for the
// batches that fit instead of clearing megabytes for every region.
ptrdiff_t roundUp(int n, int to) { return (static_cast<ptrdiff_t>(std::max(n, 0)) + to - 1) / to * to; }
}  // namespace

template <class T>
void WaveStore<T>::resize(int RmaxIn, int HmaxIn, int L, bool split, T start) {
    ptrdiff_t Rmax = roundUp(RmaxIn, 32), Hmax = roundUp(HmaxIn, 64);
    const int halfIn = split ? L / 2 : L;
    // The boundary cells never change for one layout, and the computed cells of one read are never
    // read by the next: a batch that fits the layout (a double-precision redo included) keeps the
    // memory and only rewrites row 0 when the longest haplotype moves the start value. A layout
    // larger than a batch needs only spreads its cells.
    if (Rmax <= rmax && Hmax <= hmax && L == lanes && halfIn == half && !mem.empty()) {
        if (start != startValue) setRowZero(start);
        return;
    }
    if (L == lanes && halfIn == half) {  // grows in both sizes: no going back and forth
        Rmax = std::max(Rmax, rmax);
        Hmax = std::max(Hmax, hmax);
    }
    const ptrdiff_t S = Rmax + L;
    const ptrdiff_t D = Rmax + Hmax + L + 2;
    const ptrdiff_t C = (Hmax + L + 2) * L;
    size_t cells, total;
    if (__builtin_mul_overflow(static_cast<size_t>(S), static_cast<size_t>(D), &cells) ||
        __builtin_mul_overflow(cells, size_t{6}, &total) ||
        __builtin_add_overflow(total, static_cast<size_t>(4 * C + 2 * (Hmax + 4 * L)), &total) ||
        total > mem.max_size())
        throw std::runtime_error(err_fmt("PairHMM: reads of up to %d bases against haplotypes of up to %d bases "
                                         "need more memory than can be addressed\n",
                                         RmaxIn, HmaxIn));
    mem.assign(total, T(0));
    stride = S;
    diagonals = D;
    codes = C;
    lanes = L;
    half = halfIn;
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
    cellsPerMatrix = static_cast<ptrdiff_t>(cells);
    // Column 0 of the forward pass is zero like everything else.
    setRowZero(start);
    rmax = Rmax;
    hmax = Hmax;
}

template <class T>
void WaveStore<T>::setRowZero(T start) {
    for (int col = 0; index(0, col) < cellsPerMatrix; ++col) {
        f[2][index(0, col)] = start;
        b[0][index(0, col)] = b[1][index(0, col)] = start;
    }
    startValue = start;
}

template struct WaveStore<float>;
template struct WaveStore<double>;

template <class T>
void SplitState<T>::check(int R, int maxReadLen, int maxHapLen) const {
    const int maxLen = batch().maxLen;
    if (R < 1 || R > maxReadLen || maxLen > maxHapLen)
        throw std::invalid_argument(err_fmt("PairHMM: a read of %d bases against haplotypes of up to %d bases does "
                                            "not fit an engine sized for %d and %d\n",
                                            R, maxLen, maxReadLen, maxHapLen));
}

template struct SplitState<float>;
template struct SplitState<double>;

template <class T>
bool useSharedBatch(SplitState<T>& st, int kernel, const std::shared_ptr<const PairHMM::Engine::Batch>& batch) {
    const auto* b = dynamic_cast<const SharedSplitBatch<T>*>(batch.get());
    if (!b || b->kernel != kernel) return false;
    st.shared = std::shared_ptr<const SharedSplitBatch<T>>(batch, b);
    return true;
}

template bool useSharedBatch(SplitState<float>&, int, const std::shared_ptr<const PairHMM::Engine::Batch>&);
template bool useSharedBatch(SplitState<double>&, int, const std::shared_ptr<const PairHMM::Engine::Batch>&);

}  // namespace pairhmm
