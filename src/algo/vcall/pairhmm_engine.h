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
    // Computed when the program was built (base/const_tables.h), set before main.
    static const T* err;        // 256 entries: 10^(-q/10)
    static const T* pair;       // 32640 entries: 1 - 10^(-b/10) (1 + 10^(-(a-b)/10)) at a(a+1)/2 + b, b <= a <= 254
    static const T* errThird;   // 256 entries: err / 3 (a mismatch's prior), a division the read set-up no longer makes
    static constexpr T scale = static_cast<T>(0x1p120);
    // log10(2^120) in double, rounded to the engine's precision.
    static constexpr double log10Scale = static_cast<double>(static_cast<T>(36.12359947967774));
};

inline bool emitsMatch(char r, char h) { return r == h || r == 'N' || h == 'N'; }

// Which columns a compute call must fill; also advances the engine's reuse state.
//
// The passes always meet at c = ceil(H/2), whatever was shared with the previous haplotype: the
// crossing sum then combines the same cells in the same order with and without reuse, so a reused
// column changes the cost of a call but never a bit of its result. Forward columns d+1..c and
// backward columns s+1..b are computed; the rest are valid from earlier calls for the same read.
struct Plan {
    int d;     // forward columns 1..d reused (the shared prefix, at most c)
    int s;     // backward columns 1..s reused (the shared suffix, at most b)
    int c;     // forward boundary
    int b;     // backward width, H - c
    bool endColumn;  // backward column l = 0 (j = H) needed
};

// Reuse state shared by both layouts.
struct ReuseState {
    int prevForwardCols = 0;
    int prevBackwardCols = 0;
    int prevHapLen = 0;
    const char* prevHap = nullptr;

    Plan plan(int H, const char* hap);
    // The same plan for one direction, when the forward and backward passes of a read's
    // haplotypes run in different orders, each with its own state: planForward fills c and d (s = b,
    // nothing backward to compute), planBackward c, b, s and endColumn (d = c).
    Plan planForward(int H, const char* hap);
    Plan planBackward(int H, const char* hap);
};

// Byte size of an engine block, checked: throws std::runtime_error when it cannot be represented.
// Without matrices, the per-position arrays alone.
size_t blockBytes(int maxReadLen, int maxHapLen, size_t elemSize, bool matrices = true);

}  // namespace pairhmm

namespace pairhmm {
// Constructor tag of a vector engine's scalar part: the vector kernels keep their cells in a
// WaveStore and read only the per-position priors and transitions, so the block holds nothing else
// (six full matrices would cost memory, page faults and their boundary set-up for nothing).
struct PriorsOnly {};
}  // namespace pairhmm

template <class T>
class EngineRH : public PairHMM::Engine, public pairhmm::ReuseState {
public:
    using Elem = T;
    EngineRH() = default;
    explicit EngineRH(pairhmm::PriorsOnly) : matrices(false) {}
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

private:
    bool matrices = true;  // false: the matrix pointers stay null
};

template <class T>
class EngineHR : public PairHMM::Engine, public pairhmm::ReuseState {
public:
    using Elem = T;
    EngineHR() = default;
    explicit EngineHR(pairhmm::PriorsOnly) : matrices(false) {}
    void resize(int maxReadLen, int maxHapLen, int readDataBytes) override;
    void setPrior(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                  uint8_t gapContQual) override;
    void setPriors(int readLen, const uint8_t* baseQual, const uint8_t* insQual, const uint8_t* delQual,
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

private:
    bool matrices = true;  // false: the matrix pointers stay null
};

// ---- shared control flow ----------------------------------------------------------------------

namespace pairhmm {
template <class T>
inline double widen(T v) { return static_cast<double>(v); }

// log10 P(read | haplotype) from the crossing sum of the scaled cells.
template <class T>
double fromCrossingSum(double sum, int H, int Hmax) {
    return std::log10(static_cast<double>(Hmax) * (sum / H)) - Tables<T>::log10Scale;
}

// The result from the cells of one call: forward paths ending within columns 1..c, paths
// crossing column c at a read row 1..R-1, and paths whose first read base lies after column c.
// Cells supplies fm(i, j), fy(i, j), fxR(j) = fX(R, j), and backward bm(i, l), by(i, l) by read
// row i and distance l = H - j from the haplotype's end.
template <class T, class Cells>
double combineSum(const Cells& cells, const Plan& p, int R, int H, int Hmax, T z, bool debug) {
    double sum = 0;
    for (int j = 1; j <= p.c; ++j) {
        const T m = cells.fm(R, j), x = cells.fxR(j - 1);
        if (debug) {
            fprintf(stderr, "fx[%d,%d] = %f\n", R, j - 1, widen(x));
            fprintf(stderr, "fm[%d,%d] = %f\n", R, j, widen(m));
        }
        sum += widen(static_cast<T>(m + x));
    }
    const double zd = widen(z);
    for (int i = R - 1; i >= 1; --i) {
        const T bm = cells.bm(i, p.b), by = cells.by(i, p.b);
        const T fm = cells.fm(i, p.c), fy = cells.fy(i, p.c);
        if (debug) {
            fprintf(stderr, "fm[%d,%d] = %f\tbm[%d,%d] = %f\n", i, p.c, widen(fm), R - i, p.b, widen(bm));
            fprintf(stderr, "fy[%d,%d] = %f\tby[%d,%d] = %f\n", i, p.c, widen(fy), R - i, p.b, widen(by));
        }
        sum += (widen(bm) / zd) * widen(fm);
        sum += (widen(by) / zd) * widen(fy);
    }
    for (int l = 1; l <= p.b; ++l) {
        const T by = cells.by(0, l);
        if (debug) fprintf(stderr, "by[%d,%d] = %f\n", R, l, widen(by));
        sum += widen(by);
    }
    if (debug) fprintf(stderr, "sum = %f\n", sum);
    return fromCrossingSum<T>(sum, H, Hmax);
}

template <class T>
struct RHCells {
    const EngineRH<T>& e;
    int R;
    ptrdiff_t W;
    T fm(int i, int j) const { return e.fM[i * W + j]; }
    T fy(int i, int j) const { return e.fY[i * W + j]; }
    T fxR(int j) const { return e.fX[j]; }
    T bm(int i, int l) const { return e.bM[(R - i) * W + l]; }
    T by(int i, int l) const { return e.bY[(R - i) * W + l]; }
};

template <class T>
struct HRCells {
    const EngineHR<T>& e;
    ptrdiff_t V;
    T fm(int i, int j) const { return e.fM[j * V + i]; }
    T fy(int i, int j) const { return e.fY[j * V + i]; }
    T fxR(int j) const { return e.fX[j]; }
    T bm(int i, int l) const { return e.bM[l * V + i]; }
    T by(int i, int l) const { return e.bY[l * V + i]; }
};
}  // namespace pairhmm

template <class T>
template <class Kern>
double EngineRH<T>::run(Kern& kern, int R, const char* r, int H, const char* h, bool debug) {
    if (R <= 0 || H <= 0) {
        // Nothing to align: no reuse across such a call either.
        prevHap = nullptr;
        return R <= 0 ? -INFINITY : NAN;
    }
    const pairhmm::Plan p = plan(H, h);
    if (p.c > p.d)
        for (int i = 1; i <= R; ++i) kern.forwardRow(*this, i, r, h, p.d, p.c);
    for (int B = 1; B <= R; ++B) kern.backwardRow(*this, B, R, r, H, h, p.s, p.b, p.endColumn);
    return pairhmm::combineSum(pairhmm::RHCells<T>{*this, R, stride()}, p, R, H, maxHapLen, start(), debug);
}

template <class T>
template <class Kern>
double EngineHR<T>::run(Kern& kern, int R, const char* r, int H, const char* h, bool debug) {
    if (R <= 0 || H <= 0) {
        prevHap = nullptr;
        return R <= 0 ? -INFINITY : NAN;
    }
    const pairhmm::Plan p = plan(H, h);
    if (p.c > p.d) kern.forwardColumns(*this, p.d + 1, p.c, R, r, h);
    if (p.endColumn) backwardEndColumn(R);
    if (p.b > p.s) kern.backwardColumns(*this, p.s + 1, p.b, R, r, H, h);
    return pairhmm::combineSum(pairhmm::HRCells<T>{*this, stride()}, p, R, H, maxHapLen, start(), debug);
}
