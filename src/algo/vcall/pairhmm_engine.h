// Scalar pair-HMM engines in two layouts: EngineRH (a matrix row per read position) and EngineHR
// (a row per haplotype position), in single and double precision. The vector engines derive from
// these and replace only how runs of cells are evaluated.
//
// All cells carry a scale of 2^120 so that single-precision matrices of ordinary reads do not
// underflow. Forward columns are shared through a common prefix with the previous haplotype of the
// same read and backward columns through a common suffix; the columns left are split in halves
// between the two passes, and the passes meet in a crossing sum.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "algo/vcall/pairhmm.h"

namespace pairhmm {

// Start-up probability tables, one copy per precision.
template <class T>
struct Tables {
    static T err[256];          // 10^(-q/10)
    static T pair[32640];       // 1 - 10^(-b/10) (1 + 10^(-(a-b)/10)) at a(a+1)/2 + b, b <= a <= 254
    static constexpr T scale = static_cast<T>(0x1p120);
    // log10(2^120) in double, rounded to the engine's precision.
    static constexpr double log10Scale = static_cast<double>(static_cast<T>(36.12359947967774));
};

inline bool emitsMatch(char r, char h) { return r == h || r == 'N' || h == 'N'; }

// Which columns a compute call must fill; also advances the engine's reuse state.
struct Plan {
    int d;     // shared prefix
    int s;     // shared suffix
    int c;     // forward boundary
    int b;     // backward width
    bool endColumn;  // backward column l = 0 (j = H) needed
};

// Reuse state shared by both layouts.
struct ReuseState {
    int prevForwardCols = 0;
    int prevBackwardCols = 0;
    int prevHapLen = 0;
    const char* prevHap = nullptr;

    Plan plan(int H, const char* hap);
};

// Byte size of an engine block, checked: throws std::runtime_error when it cannot be represented.
size_t blockBytes(int maxReadLen, int maxHapLen, size_t elemSize);

}  // namespace pairhmm

template <class T>
class EngineRH : public PairHMM::Engine, public pairhmm::ReuseState {
public:
    using Elem = T;
    void resize(int maxReadLen, int maxHapLen, int readDataBytes) override;
    void setPrior(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                  uint8_t gapContQual) override;
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) override;

    const pairhmm::ReuseState& reuse() const { return *this; }

    // Internals below are public for the vector kernels, which are not members.
    // Row stride Hmax + 1. Forward: row i, column j. Backward: row B = R - i, column l = H - j.
    // Forward X and backward X are single rows, updated in place.
    T* fM = nullptr; T* fX = nullptr; T* fY = nullptr;
    T* bM = nullptr; T* bX = nullptr; T* bY = nullptr;
    T* trans = nullptr;   // MM, GM, MX, XX, MY, YY per read position
    T* matchPrior = nullptr;
    T* mismatchPrior = nullptr;

    ptrdiff_t stride() const { return static_cast<ptrdiff_t>(maxHapLen) + 1; }
    T start() const { return pairhmm::Tables<T>::scale / static_cast<T>(maxHapLen); }

    // Scalar forward cells of row i, columns j0..j1.
    void forwardCells(int i, const char* r, const char* h, int j0, int j1);
    // Scalar backward cells of reversed row B, columns l0..l1 (excluding the end column).
    void backwardCells(int B, int R, const char* r, int H, const char* h, int l0, int l1);
    void backwardEndCell(int B, int R);

    // Shared control flow: Kern supplies forwardRow(i, ...) and backwardRow(B, ...).
    template <class Kern>
    double run(Kern& kern, int R, const char* r, int H, const char* h, bool debug);
};

template <class T>
class EngineHR : public PairHMM::Engine, public pairhmm::ReuseState {
public:
    using Elem = T;
    void resize(int maxReadLen, int maxHapLen, int readDataBytes) override;
    void setPrior(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                  uint8_t gapContQual) override;
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) override;

    const pairhmm::ReuseState& reuse() const { return *this; }

    // Internals below are public for the vector kernels, which are not members.
    // Row stride Rmax + 1. Forward: row j, column i. Backward: row l = H - j, column i.
    // The forward-X region holds fX(R, j) at index j; the backward-X region is unused.
    T* fM = nullptr; T* fX = nullptr; T* fY = nullptr;
    T* bM = nullptr; T* bX = nullptr; T* bY = nullptr;
    T* MM = nullptr; T* GM = nullptr; T* MX = nullptr; T* XX = nullptr; T* MY = nullptr; T* YY = nullptr;
    T* matchPrior = nullptr;
    T* mismatchPrior = nullptr;

    ptrdiff_t stride() const { return static_cast<ptrdiff_t>(maxReadLen) + 1; }
    T start() const { return pairhmm::Tables<T>::scale / static_cast<T>(maxHapLen); }

    // Scalar forward cells i = i0..i1 of column j; x is the running fX(i0 - 1, j - 1).
    T forwardCells(int j, const char* r, const char* h, int i0, int i1, T x);
    // Scalar backward cells i = i1 down to i0 of column l; x is the running bX(i1 + 1, j).
    T backwardCells(int l, const char* r, int H, const char* h, int i0, int i1, T x);
    void backwardEndColumn(int R);

    template <class Kern>
    double run(Kern& kern, int R, const char* r, int H, const char* h, bool debug);
};

// ---- shared control flow ----------------------------------------------------------------------

namespace pairhmm {
template <class T>
inline double widen(T v) { return static_cast<double>(v); }
}  // namespace pairhmm

template <class T>
template <class Kern>
double EngineRH<T>::run(Kern& kern, int R, const char* r, int H, const char* h, bool debug) {
    using pairhmm::widen;
    if (R <= 0 || H <= 0) {
        // Nothing to align: no reuse across such a call either.
        prevHap = nullptr;
        return R <= 0 ? -INFINITY : NAN;
    }
    const pairhmm::Plan p = plan(H, h);
    const ptrdiff_t W = stride();
    if (p.c > p.d)
        for (int i = 1; i <= R; ++i) kern.forwardRow(*this, i, r, h, p.d, p.c);

    double sum = 0;
    for (int j = 1; j <= p.c; ++j) {
        T m = fM[R * W + j], x = fX[j - 1];
        if (debug) {
            fprintf(stderr, "fx[%d,%d] = %f\n", R, j - 1, widen(x));
            fprintf(stderr, "fm[%d,%d] = %f\n", R, j, widen(m));
        }
        sum += widen(static_cast<T>(m + x));
    }
    const double z = widen(start());
    for (int B = 1; B <= R; ++B) {
        kern.backwardRow(*this, B, R, r, H, h, p.s, p.b, p.endColumn);
        if (B == R) break;
        const int i = R - B;
        T bm = bM[B * W + p.b], by = bY[B * W + p.b];
        T fm = fM[i * W + p.c], fy = fY[i * W + p.c];
        if (debug) {
            fprintf(stderr, "fm[%d,%d] = %f\tbm[%d,%d] = %f\n", i, p.c, widen(fm), R - i, p.b, widen(bm));
            fprintf(stderr, "fy[%d,%d] = %f\tby[%d,%d] = %f\n", i, p.c, widen(fy), R - i, p.b, widen(by));
        }
        sum += (widen(bm) / z) * widen(fm);
        sum += (widen(by) / z) * widen(fy);
    }
    for (int l = 1; l <= p.b; ++l) {
        T by = bY[R * W + l];
        if (debug) fprintf(stderr, "by[%d,%d] = %f\n", R, l, widen(by));
        sum += widen(by);
    }
    if (debug) fprintf(stderr, "sum = %f\n", sum);
    return std::log10(static_cast<double>(maxHapLen) * (sum / H)) - pairhmm::Tables<T>::log10Scale;
}

template <class T>
template <class Kern>
double EngineHR<T>::run(Kern& kern, int R, const char* r, int H, const char* h, bool debug) {
    using pairhmm::widen;
    if (R <= 0 || H <= 0) {
        prevHap = nullptr;
        return R <= 0 ? -INFINITY : NAN;
    }
    const pairhmm::Plan p = plan(H, h);
    const ptrdiff_t V = stride();
    if (p.c > p.d) kern.forwardColumns(*this, p.d + 1, p.c, R, r, h);
    if (p.endColumn) backwardEndColumn(R);
    if (p.b > p.s) kern.backwardColumns(*this, p.s + 1, p.b, R, r, H, h);

    double sum = 0;
    for (int j = 1; j <= p.c; ++j) {
        T m = fM[j * V + R], x = fX[j - 1];
        if (debug) {
            fprintf(stderr, "fx[%d,%d] = %f\n", R, j - 1, widen(x));
            fprintf(stderr, "fm[%d,%d] = %f\n", R, j, widen(m));
        }
        sum += widen(static_cast<T>(m + x));
    }
    const double z = widen(start());
    for (int i = R - 1; i >= 1; --i) {
        T bm = bM[p.b * V + i], by = bY[p.b * V + i];
        T fm = fM[p.c * V + i], fy = fY[p.c * V + i];
        if (debug) {
            fprintf(stderr, "fm[%d,%d] = %f\tbm[%d,%d] = %f\n", i, p.c, widen(fm), R - i, p.b, widen(bm));
            fprintf(stderr, "fy[%d,%d] = %f\tby[%d,%d] = %f\n", i, p.c, widen(fy), R - i, p.b, widen(by));
        }
        sum += (widen(bm) / z) * widen(fm);
        sum += (widen(by) / z) * widen(fy);
    }
    for (int l = 1; l <= p.b; ++l) {
        T by = bY[l * V];
        if (debug) fprintf(stderr, "by[%d,%d] = %f\n", R, l, widen(by));
        sum += widen(by);
    }
    if (debug) fprintf(stderr, "sum = %f\n", sum);
    return std::log10(static_cast<double>(maxHapLen) * (sum / H)) - pairhmm::Tables<T>::log10Scale;
}
