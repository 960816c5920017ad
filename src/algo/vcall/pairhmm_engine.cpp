/*
 * Computes the scalar pair-HMM: shared probability tables, the choice of columns to reuse, and the
 * forward and backward cells in two memory layouts. A caller sizes an engine with resize, sets a
 * read's qualities from position 0 upwards, then calls compute once per haplotype. Setting
 * position 0 drops the reuse state, so columns are shared only between haplotypes of one read.
 * Each compute wraps the scalar cell loops in a small kernel object and passes it to run, which
 * plans the columns, fills them through the kernel and sums where the passes meet.
 */
#include "algo/vcall/pairhmm_engine.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/err_fmt.h"
#include "base/math_tables.h"
#include "base/const_tables.h"

namespace pairhmm {

template <class T> const T* Tables<T>::err = nullptr;
template <class T> const T* Tables<T>::pair = nullptr;
template <class T> const T* Tables<T>::errThird = nullptr;

template struct Tables<float>;
template struct Tables<double>;

namespace {
struct BuildTables {
    // Qualities above 127 never reach the engines through the read models; the tables still cover
    // every uint8_t so that no caller can read past their end.
    BuildTables() {
        // The last index the look-up can form is a = b = 254, which gives 254 * 255 / 2 + 254 =
        // 32639. The bound of 254 in matchToMatch and in EngineHR::setPriors depends on this size.
        static_assert(const_tables::kErrEntries == 256 && const_tables::kPairEntries == 32640);
        Tables<double>::err = const_tables::err();
        Tables<float>::err = const_tables::errFloat();
        Tables<double>::pair = const_tables::pair();
        Tables<float>::pair = const_tables::pairFloat();
        // Static storage, because the table pointers outlive this constructor. The float thirds
        // are divided in float from the float table, not rounded from the double ones.
        static double third[256];
        static float thirdFloat[256];
        for (int q = 0; q < 256; ++q) {
            third[q] = Tables<double>::err[q] / 3.0;
            thirdFloat[q] = Tables<float>::err[q] / 3.0f;
        }
        Tables<double>::errThird = third;
        Tables<float>::errThird = thirdFloat;
    }
};
// Its constructor runs during this file's static initialisation. Until then the table pointers are
// null, so static initialisers in other files must not set priors.
BuildTables buildTables;

// Qualities past the table, which no read model passes: out of line, so that the table look-up
// stays in the per-position loops.
template <class T>
[[gnu::noinline, gnu::cold]] T matchToMatchBeyondTable(int a, int b) {
    T l = log10Add(static_cast<T>(-b / static_cast<T>(10)), static_cast<T>(-a / static_cast<T>(10)));
    return static_cast<T>(1) - std::pow(static_cast<T>(10), l);
}

// The pair table stores one triangle, so the qualities are ordered first and insertion and
// deletion can be swapped. For 40 and 45, a = 45 and b = 40, which reads entry 45 * 46 / 2 + 40 =
// 1075.
template <class T>
inline T matchToMatch(int ins, int del) {
    int a = std::max(ins, del), b = std::min(ins, del);
    if (__builtin_expect(a <= 254, 1)) return Tables<T>::pair[a * (a + 1) / 2 + b];
    return matchToMatchBeyondTable<T>(a, b);
}
}  // namespace

// Compares the haplotype with the previous one from both ends, but no further than the columns
// that are still valid. After ACGTACGT, which leaves 4 forward and 4 backward columns, ACGTTCGT
// gives d = 4 and s = 3, so only backward column 4 is computed. The state advances here, before
// any cell is filled, so the caller must then compute every column the plan leaves open.
Plan ReuseState::plan(int H, const char* hap) {
    int d = 0, s = 0;
    if (prevHap) {
        int n = std::min(H, prevForwardCols);
        while (d < n && hap[d] == prevHap[d]) ++d;
        n = std::min(H, prevBackwardCols);
        while (s < n && hap[H - 1 - s] == prevHap[prevHapLen - 1 - s]) ++s;
    }
    Plan p;
    p.c = (H + 1) / 2;
    p.b = H - p.c;
    p.d = std::min(d, p.c);
    p.s = std::min(s, p.b);
    // Columns beyond the boundary stay valid when the shared prefix or suffix covers them.
    prevForwardCols = std::max(p.c, d);
    prevBackwardCols = std::max(p.b, s);
    // The end column does not depend on the haplotype. A shared suffix implies an earlier call for
    // this read has filled it.
    p.endColumn = s == 0;
    // Only the pointer is kept, so the haplotype's bytes must stay in place and unchanged until
    // the next plan or until the state is dropped.
    prevHap = hap;
    prevHapLen = H;
    return p;
}

// Leaves prevBackwardCols alone but replaces prevHap. An object used for both directions would
// therefore compare one direction's column count with the other's haplotype.
Plan ReuseState::planForward(int H, const char* hap) {
    int d = 0;
    if (prevHap) {
        const int n = std::min(H, prevForwardCols);
        while (d < n && hap[d] == prevHap[d]) ++d;
    }
    Plan p;
    p.c = (H + 1) / 2;
    p.b = H - p.c;
    p.d = std::min(d, p.c);
    p.s = p.b;
    p.endColumn = false;
    prevForwardCols = std::max(p.c, d);
    prevHap = hap;
    prevHapLen = H;
    return p;
}

// Mirrors planForward from the haplotype's end. Setting d = c marks the forward half as needing no
// work, and prevForwardCols is left untouched.
Plan ReuseState::planBackward(int H, const char* hap) {
    int s = 0;
    if (prevHap) {
        const int n = std::min(H, prevBackwardCols);
        while (s < n && hap[H - 1 - s] == prevHap[prevHapLen - 1 - s]) ++s;
    }
    Plan p;
    p.c = (H + 1) / 2;
    p.b = H - p.c;
    p.d = p.c;
    p.s = std::min(s, p.b);
    p.endColumn = s == 0;
    prevBackwardCols = std::max(p.b, s);
    prevHap = hap;
    prevHapLen = H;
    return p;
}

size_t blockBytes(int maxReadLen, int maxHapLen, size_t elemSize, bool matrices) {
    // Checked before the casts below, which would turn -1 into a length of 0 after the addition
    // and larger negatives into huge sizes.
    if (maxReadLen < 0 || maxHapLen < 0)
        throw std::invalid_argument(err_fmt("PairHMM: negative read or haplotype length\n"));
    // Six (R+1) x (H+1) matrices and eight per-position arrays, plus alignment slack; every step
    // is checked so that a huge batch is refused instead of wrapping around.
    uint64_t cells, mats, total, bytes;
    // Without matrices h1 is 0, so the matrix term vanishes. For 100 bases against 200 in float:
    // 101 * 201 = 20301 cells, times 6 plus 800 is 122606 elements, or 490424 bytes, and 490439
    // with the slack.
    const uint64_t r1 = static_cast<uint64_t>(maxReadLen) + 1, h1 = matrices ? static_cast<uint64_t>(maxHapLen) + 1 : 0;
    if (__builtin_mul_overflow(r1, h1, &cells) || __builtin_mul_overflow(cells, uint64_t{6}, &mats) ||
        __builtin_add_overflow(mats, uint64_t{8} * static_cast<uint64_t>(maxReadLen), &total) ||
        __builtin_mul_overflow(total, static_cast<uint64_t>(elemSize), &bytes) ||
        bytes > static_cast<uint64_t>(PTRDIFF_MAX) - 15)
        throw std::runtime_error(err_fmt("PairHMM: reads of up to %d bases against haplotypes of up to %d bases "
                                         "need more memory than can be addressed\n",
                                         maxReadLen, maxHapLen));
    return static_cast<size_t>(bytes + 15);
}

// Rounds up to a multiple of 16, using at most the 15 spare bytes from blockBytes. The result
// points into the vector, so it must be taken again whenever the block is resized.
template <class T>
static T* alignedBase(std::vector<uint8_t>& block) {
    uintptr_t a = reinterpret_cast<uintptr_t>(block.data());
    return reinterpret_cast<T*>((a + 15) & ~uintptr_t{15});
}

}  // namespace pairhmm

void PairHMM::Engine::resize(int maxReadLen_, int maxHapLen_, int readDataBytes) {
    maxReadLen = maxReadLen_;
    maxHapLen = maxHapLen_;
    readData.resize(readDataBytes > 0 ? readDataBytes : 0);
}

void PairHMM::Engine::setPriors(int readLen, const uint8_t* baseQual, const uint8_t* insQual, const uint8_t* delQual,
                                uint8_t gapContQual) {
    for (int i = 0; i < readLen; ++i) setPrior(readLen, i, baseQual[i], insQual[i], delQual[i], gapContQual);
}

// ---- EngineRH ---------------------------------------------------------------------------------

template <class T>
void EngineRH<T>::resize(int Rmax, int Hmax, int readDataBytes) {
    // Computed first, so that a refused size throws before the engine's lengths change. The base
    // resize must then come before stride() and start(), which read those lengths.
    const size_t bytes = pairhmm::blockBytes(Rmax, Hmax, sizeof(T), matrices);
    PairHMM::Engine::resize(Rmax, Hmax, readDataBytes);
    block.resize(bytes);
    const ptrdiff_t W = stride(), cells = matrices ? W * (static_cast<ptrdiff_t>(Rmax) + 1) : 0;
    T* p = pairhmm::alignedBase<T>(block);
    if (matrices) {
        fM = p; fX = p + cells; fY = p + 2 * cells;
        bM = p + 3 * cells; bX = p + 4 * cells; bY = p + 5 * cells;
    }
    matchPrior = p + 6 * cells;
    mismatchPrior = matchPrior + Rmax;
    trans = mismatchPrior + Rmax;
    // Without haplotype columns there is no boundary to set, and start() would divide by zero.
    if (Hmax == 0 || !matrices) return;
    // The start value divides by the largest haplotype length, not the current one, so the
    // boundaries and reused columns suit haplotypes of differing lengths. The crossing sum
    // corrects for the actual length.
    const T s = start();
    for (ptrdiff_t j = 0; j < W; ++j) {
        fM[j] = fX[j] = 0;
        fY[j] = s;
        // Backward rows count from the read's end, so row 0 is the boundary for a read of any
        // length. The cell loops write only rows from 1 on, so one set-up serves every read until
        // the next resize.
        bM[j] = bX[j] = s;
        bY[j] = 0;
    }
    for (ptrdiff_t i = 1; i <= Rmax; ++i)
        fM[i * W] = fX[i * W] = fY[i * W] = bM[i * W] = bX[i * W] = bY[i * W] = 0;
}

template <class T>
void EngineRH<T>::setPrior(int, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual, uint8_t gapContQual) {
    using Tab = pairhmm::Tables<T>;
    // All stored cells belong to the previous read. A new read must therefore pass through
    // position 0, or compute would reuse columns filled with other priors.
    if (pos == 0) prevHap = nullptr;
    T* t = trans + 6 * static_cast<ptrdiff_t>(pos);
    t[0] = pairhmm::matchToMatch<T>(insQual, delQual);
    t[1] = static_cast<T>(1) - Tab::err[gapContQual];
    t[2] = Tab::err[insQual];
    t[3] = Tab::err[gapContQual];
    t[4] = Tab::err[delQual];
    t[5] = Tab::err[gapContQual];
    matchPrior[pos] = static_cast<T>(1) - Tab::err[baseQual];
    mismatchPrior[pos] = Tab::errThird[baseQual];
}

// Fills one row from left to right. The Y cell reads M and Y of the same row one column back, so
// the order of j matters, and column j0 - 1 must already be valid from the boundary or an earlier
// call.
template <class T>
void EngineRH<T>::forwardCells(int i, const char* r, const char* h, int j0, int j1) {
    const ptrdiff_t W = stride();
    const T* t = trans + 6 * static_cast<ptrdiff_t>(i - 1);
    const T MM = t[0], GM = t[1], MX = t[2], XX = t[3], MY = t[4], YY = t[5];
    const T mp = matchPrior[i - 1], xp = mismatchPrior[i - 1];
    const char rb = r[i - 1];
    const T* pm = fM + (i - 1) * W;
    const T* py = fY + (i - 1) * W;
    T* cm = fM + i * W;
    T* cy = fY + i * W;
    // The single X row holds row i-1 until overwritten; row 0 is read from forward M row 0 (zero).
    const T* xold = i == 1 ? fM : fX;
    T* const xrow = fX;
    for (int j = j0; j <= j1; ++j) {
        const T xo = xold[j - 1];
        const T P = pairhmm::emitsMatch(rb, h[j - 1]) ? mp : xp;
        cm[j] = P * ((MM * pm[j - 1]) + (GM * (xo + py[j - 1])));
        // Stores X for column j - 1 of row i, one column behind M. After the last row, fX[j - 1]
        // holds X(R, j - 1), which the crossing sum adds to M(R, j). X in a column needs only M of
        // that column, so reuse needs no saved X rows.
        xrow[j - 1] = (MX * pm[j - 1]) + (XX * xo);
        cy[j] = (MY * cm[j - 1]) + (YY * cy[j - 1]);
    }
}

// Covers the read's remaining bases being inserted after the haplotype's end. Row 1 gets MX[R-1] *
// start, and row 2 gets MX[R-2] * XX[R-1] * start, with the running product kept in bX[0].
template <class T>
void EngineRH<T>::backwardEndCell(int B, int R) {
    const ptrdiff_t W = stride();
    const T* t = trans + 6 * static_cast<ptrdiff_t>(R - B);
    const T* xold = B == 1 ? bM : bX;
    const T xo = xold[0];
    bM[B * W] = t[2] * xo;
    bX[0] = t[3] * xo;
    bY[B * W] = 0;
}

// Fills row i = R - B from the row after it in the read. The emission belongs to read base i and
// haplotype base H - l, and the match term comes from the diagonal cell at l - 1 in row B - 1.
template <class T>
void EngineRH<T>::backwardCells(int B, int R, const char* r, int H, const char* h, int l0, int l1) {
    const ptrdiff_t W = stride();
    const int i = R - B;
    const T* t = trans + 6 * static_cast<ptrdiff_t>(i);
    const T MM = t[0], GM = t[1], MX = t[2], XX = t[3];
    const T mp = matchPrior[i], xp = mismatchPrior[i];
    const char rb = r[i];
    const T* pm = bM + (B - 1) * W;
    T* cm = bM + B * W;
    T* cy = bY + B * W;
    // The single X row holds row B-1 until overwritten; row 0 (after the read) is read from
    // backward M row 0 (all start values).
    const T* xold = B == 1 ? bM : bX;
    T* const xrow = bX;
    if (i >= 1) {
        // These are MY and YY of read position i - 1, the same ones the forward pass uses for Y in
        // row i. Row i = 0 has no such position, and these indexes would fall before the array,
        // hence the separate loop below.
        const T MYp = t[-2], YYp = t[-1];
        for (int l = l0; l <= l1; ++l) {
            const T g = pm[l - 1];
            const T P = pairhmm::emitsMatch(rb, h[H - l]) ? mp : xp;
            const T xo = xold[l], yp = cy[l - 1];
            const T gP = g * P;
            cm[l] = ((gP * MM) + (MX * xo)) + (MYp * yp);
            xrow[l] = (gP * GM) + (XX * xo);
            cy[l] = (gP * GM) + (YYp * yp);
        }
    } else {
        for (int l = l0; l <= l1; ++l) {
            const T g = pm[l - 1];
            const T P = pairhmm::emitsMatch(rb, h[H - l]) ? mp : xp;
            const T xo = xold[l];
            const T gP = g * P;
            cm[l] = (gP * MM) + (MX * xo);
            xrow[l] = (gP * GM) + (XX * xo);
            cy[l] = gP * GM;
        }
    }
}

namespace pairhmm {
template <class T>
struct ScalarRHKern {
    void forwardRow(EngineRH<T>& e, int i, const char* r, const char* h, int d, int c) {
        e.forwardCells(i, r, h, d + 1, c);
    }
    void backwardRow(EngineRH<T>& e, int B, int R, const char* r, int H, const char* h, int s, int b, bool end) {
        // The end cell goes first, because the cells at l = 1 read column 0 of this row and of the
        // row before.
        if (end) e.backwardEndCell(B, R);
        if (b > s) e.backwardCells(B, R, r, H, h, s + 1, b);
    }
};

template <class T>
struct ScalarHRKern {
    void forwardColumns(EngineHR<T>& e, int j0, int j1, int R, const char* r, const char* h) {
        // Each column starts with X = 0 at read row 0. The returned X(R, j - 1) is stored at index
        // j - 1 for the crossing sum.
        for (int j = j0; j <= j1; ++j) e.fX[j - 1] = e.forwardCells(j, r, h, 1, R, 0);
    }
    void backwardColumns(EngineHR<T>& e, int l0, int l1, int R, const char* r, int H, const char* h) {
        // Each column starts from the X boundary after the read's last base, so no X has to be
        // kept between columns.
        for (int l = l0; l <= l1; ++l) e.backwardCells(l, r, H, h, 0, R - 1, e.start());
    }
};
}  // namespace pairhmm

template <class T>
double EngineRH<T>::compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) {
    pairhmm::ScalarRHKern<T> k;
    return run(k, readLen, readBases, hapLen, hapBases, debug);
}

// ---- EngineHR ---------------------------------------------------------------------------------

template <class T>
void EngineHR<T>::resize(int Rmax, int Hmax, int readDataBytes) {
    const size_t bytes = pairhmm::blockBytes(Rmax, Hmax, sizeof(T), matrices);
    PairHMM::Engine::resize(Rmax, Hmax, readDataBytes);
    block.resize(bytes);
    const ptrdiff_t V = stride(), cells = matrices ? V * (static_cast<ptrdiff_t>(Hmax) + 1) : 0;
    T* p = pairhmm::alignedBase<T>(block);
    if (matrices) {
        fM = p; fX = p + cells; fY = p + 2 * cells;
        bM = p + 3 * cells; bX = p + 4 * cells; bY = p + 5 * cells;
    }
    matchPrior = p + 6 * cells;
    mismatchPrior = matchPrior + Rmax;
    MM = mismatchPrior + Rmax; GM = MM + Rmax; MX = GM + Rmax; XX = MX + Rmax; MY = XX + Rmax; YY = MY + Rmax;
    if (Hmax == 0 || !matrices) return;
    const T s = start();
    for (ptrdiff_t j = 0; j <= Hmax; ++j) {
        fM[j * V] = fX[j * V] = 0;
        // A read may begin at any haplotype column, so Y at read row 0 holds the start value in
        // each column.
        fY[j * V] = s;
    }
    for (ptrdiff_t i = 1; i <= Rmax; ++i) fM[i] = fX[i] = fY[i] = 0;
}

template <class T>
void EngineHR<T>::setPrior(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                           uint8_t gapContQual) {
    using Tab = pairhmm::Tables<T>;
    const ptrdiff_t V = stride();
    if (pos == 0) prevHap = nullptr;
    if (matrices) {
        // Backward cells here are indexed by the read position itself, so the boundary sits at
        // column readLen and moves with each read. It is rewritten for all haplotype rows, over
        // whatever cells a longer earlier read left there.
        if (pos == 0) {
            const T s = start();
            for (ptrdiff_t l = 0; l <= maxHapLen; ++l) {
                bM[l * V + readLen] = bX[l * V + readLen] = s;
                bY[l * V + readLen] = 0;
            }
        }
        // Clears this position in the end row, l = 0. Y must stay 0 there, while backwardEndColumn
        // fills M on the read's first compute.
        bM[pos] = bX[pos] = bY[pos] = 0;
    }
    MM[pos] = pairhmm::matchToMatch<T>(insQual, delQual);
    GM[pos] = static_cast<T>(1) - Tab::err[gapContQual];
    MX[pos] = Tab::err[insQual];
    XX[pos] = Tab::err[gapContQual];
    MY[pos] = Tab::err[delQual];
    YY[pos] = Tab::err[gapContQual];
    matchPrior[pos] = static_cast<T>(1) - Tab::err[baseQual];
    mismatchPrior[pos] = Tab::errThird[baseQual];
}

template <class T>
void EngineHR<T>::setPriors(int readLen, const uint8_t* baseQual, const uint8_t* insQual, const uint8_t* delQual,
                            uint8_t gapContQual) {
    // The matrices' boundaries move with the read: the one-position path sets them.
    if (matrices) {
        PairHMM::Engine::setPriors(readLen, baseQual, insQual, delQual, gapContQual);
        return;
    }
    using Tab = pairhmm::Tables<T>;
    if (readLen > 0) prevHap = nullptr;
    const T* const err = Tab::err;
    const T* const third = Tab::errThird;
    // Locals: with -fno-strict-aliasing every store would otherwise reload these pointers.
    T* const MM_ = MM; T* const GM_ = GM; T* const MX_ = MX; T* const XX_ = XX; T* const MY_ = MY; T* const YY_ = YY;
    T* const match = matchPrior; T* const mismatch = mismatchPrior;
    const T* const pair = Tab::pair;
    const T gm = static_cast<T>(1) - err[gapContQual], gc = err[gapContQual];
    // The gap continuation's arrays are constant along the read: filled apart, in vectors, which
    // leaves the table look-ups enough registers.
    std::fill(GM_, GM_ + readLen, gm);
    std::fill(XX_, XX_ + readLen, gc);
    std::fill(YY_, YY_ + readLen, gc);
    for (int i = 0; i < readLen; ++i) {
        // The qualities read before the stores, which could alias them.
        const int iq = insQual[i], dq = delQual[i], bq = baseQual[i];
        const int a = std::max(iq, dq), b = std::min(iq, dq);
        // The fast path repeats matchToMatch's look-up in place. The call handles only a = 255.
        MM_[i] = __builtin_expect(a <= 254, 1) ? pair[a * (a + 1) / 2 + b] : pairhmm::matchToMatch<T>(a, b);
        MX_[i] = err[iq];
        MY_[i] = err[dq];
        match[i] = static_cast<T>(1) - err[bq];
        mismatch[i] = third[bq];
    }
}

// Fills column j down the read. M and Y depend only on column j - 1, and x carries the one
// dependence between successive cells: it enters as X(i - 1, j - 1) and leaves as X(i, j - 1). M
// must be computed before x is advanced.
template <class T>
T EngineHR<T>::forwardCells(int j, const char* r, const char* h, int i0, int i1, T x) {
    // Locals: with -fno-strict-aliasing every cell store would otherwise reload these pointers.
    const T* const MM_ = MM; const T* const GM_ = GM; const T* const MX_ = MX; const T* const XX_ = XX;
    const T* const MY_ = MY; const T* const YY_ = YY;
    const T* const matchPrior_ = matchPrior; const T* const mismatchPrior_ = mismatchPrior;
    const ptrdiff_t V = stride();
    const T* pm = fM + (j - 1) * V;
    const T* py = fY + (j - 1) * V;
    T* cm = fM + j * V;
    T* cy = fY + j * V;
    const char hb = h[j - 1];
    for (int i = i0; i <= i1; ++i) {
        const int p = i - 1;
        const T P = pairhmm::emitsMatch(r[p], hb) ? matchPrior_[p] : mismatchPrior_[p];
        cm[i] = P * ((MM_[p] * pm[p]) + (GM_[p] * (x + py[p])));
        x = (MX_[p] * pm[p]) + (XX_[p] * x);
        cy[i] = (MY_[p] * pm[i]) + (YY_[p] * py[i]);
    }
    return x;
}

// Runs from the read's end to its start, because x at row i comes from row i + 1. M and Y of
// column l - 1 must be complete, including the boundary at i = R that qm[i + 1] reads first.
template <class T>
T EngineHR<T>::backwardCells(int l, const char* r, int H, const char* h, int i0, int i1, T x) {
    // Locals: with -fno-strict-aliasing every cell store would otherwise reload these pointers.
    const T* const MM_ = MM; const T* const GM_ = GM; const T* const MX_ = MX; const T* const XX_ = XX;
    const T* const MY_ = MY; const T* const YY_ = YY;
    const T* const matchPrior_ = matchPrior; const T* const mismatchPrior_ = mismatchPrior;
    const ptrdiff_t V = stride();
    const T* qm = bM + (l - 1) * V;
    const T* qy = bY + (l - 1) * V;
    T* cm = bM + l * V;
    T* cy = bY + l * V;
    const char hb = h[H - l];
    for (int i = i1; i >= i0; --i) {
        const T g = qm[i + 1];
        const T P = pairhmm::emitsMatch(r[i], hb) ? matchPrior_[i] : mismatchPrior_[i];
        const T gP = g * P;
        // The Y transitions come from position i - 1, which row 0 lacks. Y at row 0 is still
        // needed, as the crossing sum adds it for paths that start after the meeting column.
        if (i >= 1) {
            const T yp = qy[i];
            cm[i] = ((gP * MM_[i]) + (MX_[i] * x)) + (MY_[i - 1] * yp);
            cy[i] = (gP * GM_[i]) + (YY_[i - 1] * yp);
        } else {
            cm[i] = (gP * MM_[i]) + (MX_[i] * x);
            cy[i] = gP * GM_[i];
        }
        x = (gP * GM_[i]) + (XX_[i] * x);
    }
    return x;
}

// Fills M of row l = 0 in one sweep, with g as the running product of gap continuations. It must
// precede backwardColumns, whose first column reads this row.
template <class T>
void EngineHR<T>::backwardEndColumn(int R) {
    T g = start();
    for (int i = R - 1; i >= 0; --i) {
        bM[i] = MX[i] * g;
        g = XX[i] * g;
    }
}

template <class T>
double EngineHR<T>::compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) {
    pairhmm::ScalarHRKern<T> k;
    return run(k, readLen, readBases, hapLen, hapBases, debug);
}

// The member definitions live here and not in the header, so other files rely on these
// instantiations.
template class EngineRH<float>;
template class EngineRH<double>;
template class EngineHR<float>;
template class EngineHR<double>;
