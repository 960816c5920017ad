// Vector pair-HMM engines: the scalar engine of their layout and precision with compute evaluated
// in lanes (SSE4.1: 128-bit, AVX: 256-bit, no AVX2 or FMA). Each checks the processor when
// constructed and throws std::runtime_error when the instructions are missing. On a processor
// with AVX-512F and BW the AVX engines run a 512-bit kernel instead (16 float or 8 double lanes
// in one register, no halves), with the same values.
//
// The lanes are L consecutive read rows swept along the haplotype in a staggered front: at step t
// lane k holds cell (i0 + k, t - k) (one step later still in the upper half of an AVX register),
// so every cell depends only on cells of earlier steps and the whole recurrence - the insertion
// and deletion chains included - is evaluated lane-parallel with exactly the scalar operation
// grouping. The vector engines therefore return bit for bit the scalar engines' values.
//
// The cells of a front are consecutive in memory when the matrices are stored by anti-diagonal
// (WaveStore). The vector engines keep their matrices there; priors and transitions stay in the
// scalar layout's block.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "algo/vcall/pairhmm_engine.h"
#include "algo/vcall/pairhmm_group.h"

namespace pairhmm {

template <class T>
struct WaveStore {
    // Forward matrices by (i, j) and backward matrices by (B, l) = (R - i, H - j), each stored by
    // anti-diagonal: element (row, col) at (row + col + skew(row)) * stride + row, where skew(row)
    // is 1 for the rows that the upper half of a split vector register holds (see the kernels).
    std::vector<T> mem;
    // Rmax and Hmax below are the largest sizes asked for so far, rounded up (rmax, hmax).
    ptrdiff_t stride = 0;     // Rmax + L: the last strip's lanes may run past row Rmax
    ptrdiff_t diagonals = 0;  // Rmax + Hmax + L + 2
    ptrdiff_t codes = 0;      // per-step haplotype codes of one pass: (Hmax + L + 2) * L
    ptrdiff_t cellsPerMatrix = 0;
    T* f[3] = {nullptr, nullptr, nullptr};  // forward M, X, Y
    T* b[3] = {nullptr, nullptr, nullptr};  // backward M, X, Y
    // Haplotype codes of every lane at every step of the current call, and whether each is 'N'.
    T* fwdCode = nullptr; T* fwdN = nullptr;
    T* bwdCode = nullptr; T* bwdN = nullptr;
    // The haplotype's codes and 'N' flags with room for the lanes that run past either end.
    T* padCode = nullptr; T* padN = nullptr;
    ptrdiff_t rmax = -1, hmax = -1;
    int lanes = 1;
    int half = 1;  // rows with (row - 1) mod lanes >= half are skewed
    T startValue = 0;
    // The constants of every strip of the current read, forward strips first (the kernels' layout).
    std::vector<T> laneValues;

    void resize(int Rmax, int Hmax, int L, bool split, T start);
    void setRowZero(T start);  // row 0 of both passes: the start value
    ptrdiff_t index(int row, int col) const {
        const int skew = ((row + lanes - 1) & (lanes - 1)) >= half ? 1 : 0;  // lanes is a power of two
        return (static_cast<ptrdiff_t>(row) + col + skew) * stride + row;
    }
    T* at(T* m, int row, int col) const { return m + index(row, col); }
    T get(const T* m, int row, int col) const { return m[index(row, col)]; }

    // Read-only views for the crossing sum.
    T fm(int i, int j) const { return get(f[0], i, j); }
    T fy(int i, int j) const { return get(f[2], i, j); }
    T bm(int i, int l) const { return get(b[0], R - i, l); }
    T by(int i, int l) const { return get(b[2], R - i, l); }
    T fxR(int j) const { return get(f[1], R, j); }
    int R = 0;  // read length of the current call
};

// Per-read-position priors and transitions as the two scalar layouts hold them.
template <class T>
struct PriorView {
    const T* MM; const T* GM; const T* MX; const T* XX; const T* MY; const T* YY;
    ptrdiff_t step;  // distance between consecutive read positions in the transition arrays
    const T* match;
    const T* mismatch;
};

template <class T>
PriorView<T> rhPriors(const EngineRH<T>& e) {
    return {e.trans, e.trans + 1, e.trans + 2, e.trans + 3, e.trans + 4, e.trans + 5, 6, e.matchPrior, e.mismatchPrior};
}

template <class T>
PriorView<T> hrPriors(const EngineHR<T>& e) {
    return {e.MM, e.GM, e.MX, e.XX, e.MY, e.YY, 1, e.matchPrior, e.mismatchPrior};
}

// Split passes of a vector engine. Per batch of haplotypes: the two orders, the reuse plan of
// every position in each (the same for every read, which starts both directions afresh), and each
// haplotype's lane codes for the steps its two passes compute, built once instead of once per
// read. Nothing in it changes while reads are scored, so engines of one kernel on several threads
// can score parts of one set of reads against a single copy.
template <class T>
struct SplitBatch {
    struct Hap {
        int len = 0;
        // Each direction's lane codes of the steps its pass computes (fwdSteps from fwdFirst,
        // bwdSteps from bwdFirst) in codes at fwd and bwd; their 'N' flags follow, fwdN and bwdN
        // further on.
        int fwdFirst = 1, fwdSteps = 0, bwdFirst = 1, bwdSteps = 0;
        size_t fwd = 0, bwd = 0;
        ptrdiff_t fwdN = 0, bwdN = 0;
    };
    std::vector<Hap> haps;
    std::vector<int> forwardOrder, backwardOrder;
    std::vector<Plan> forwardPlans, backwardPlans;  // by position in the order
    std::vector<T> codes;
    int maxLen = 0;  // longest haplotype of the batch
    std::vector<char> bases;  // the batch's haplotypes one after another, to know the batch again
    bool prepared = false;    // the batch above went through prepareBatch whole

    // Whether n haplotypes in the two orders are the batch prepared last, base for base.
    bool sameBatch(const Allele* h, int n, const int* fo, const int* bo) const {
        if (!prepared || n < 0 || static_cast<size_t>(n) != haps.size() || !std::equal(fo, fo + n, forwardOrder.begin()) ||
            !std::equal(bo, bo + n, backwardOrder.begin()))
            return false;
        size_t at = 0;
        for (int k = 0; k < n; ++k) {
            if (h[k].len != haps[k].len || std::memcmp(h[k].bases, bases.data() + at, h[k].len) != 0) return false;
            at += static_cast<size_t>(h[k].len);
        }
        return true;
    }
    void keepBatch(const Allele* h, int n) {
        bases.clear();
        for (int k = 0; k < n; ++k) bases.insert(bases.end(), h[k].bases, h[k].bases + h[k].len);
        prepared = true;
    }
};

// A batch prepared apart from any engine, for the engines of the kernel that prepared it.
template <class T>
struct SharedSplitBatch : PairHMM::Engine::Batch {
    int kernel = 0;  // a BatchKernel
    SplitBatch<T> batch;
};

// An engine's split passes: the batch in use (its own, or one shared by several engines) and per
// read and haplotype the forward cells the crossing sum reads (last row fM and fX over columns
// 1..c and 0..c-1, fM and fY of column c over rows 1..R-1), kept from its forward pass until its
// backward pass; per read, the backward cells of the read's first base, those of the current
// haplotype's crossing column, and the crossing sums' terms of a group of haplotypes.
template <class T>
struct SplitState {
    SplitBatch<T> own;  // what beginBatch prepares
    // A shared batch in use instead of own (null: own), held until the next beginBatch or useBatch.
    std::shared_ptr<const SharedSplitBatch<T>> shared;
    const SplitBatch<T>& batch() const { return shared ? shared->batch : own; }

    std::vector<T> slices;
    size_t sliceSize = 0;
    std::vector<T> row;  // the backward cells of the read's first base, by column
    std::vector<T> column;  // the backward cells of the crossing column: M, then Y, by read row 1..R-1
    std::vector<double> terms;  // the crossing sums' terms of a group of haplotypes, one array each

    T* slice(int hapIndex) { return slices.data() + sliceSize * static_cast<size_t>(hapIndex); }
    T* backColumn(int R) {
        if (column.size() < 2 * static_cast<size_t>(R)) column.resize(2 * static_cast<size_t>(R));
        return column.data();
    }
    T* lastRow(int maxHapLen) {
        if (row.size() < static_cast<size_t>(maxHapLen)) row.resize(static_cast<size_t>(maxHapLen));
        return row.data();
    }
    // Throws std::invalid_argument unless a read of R bases fits the engine's size and the batch's
    // haplotypes fit its matrices.
    void check(int R, int maxReadLen, int maxHapLen) const;
};

// The kernels whose batches differ (lane counts and codes): a shared batch serves only engines
// that run the kernel which prepared it.
enum BatchKernel : int { kBatchSse = 1, kBatchAvx = 2, kBatchAvx512 = 3 };

// Makes st use a shared batch (from an engine's prepareBatch) of its own precision and kernel;
// false, and st unchanged, for any other.
template <class T>
bool useSharedBatch(SplitState<T>& st, int kernel, const std::shared_ptr<const PairHMM::Engine::Batch>& batch);

// The matrices of a vector engine, for tests and diagnostics.
template <class T>
struct WaveEngine {
    WaveStore<T> wave;
    SplitState<T> split;
    ReadGroup group;  // single precision only
};

// The register width of an AVX engine: chosen from the processor, or fixed (tests run both
// kernels on one machine). A fixed width the processor lacks throws std::runtime_error.
enum class AvxWidth { Auto, Bits256, Bits512 };

}  // namespace pairhmm

template <class T>
class EngineRHSSE : public EngineRH<T>, public pairhmm::WaveEngine<T> {
public:
    EngineRHSSE();
    void resize(int maxReadLen, int maxHapLen, int readDataBytes) override;
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) override;
    bool splitPasses() const override { return true; }
    void beginBatch(const Allele* haps, int nHaps, const int* forwardOrder, const int* backwardOrder) override;
    std::shared_ptr<const PairHMM::Engine::Batch> prepareBatch(const Allele* haps, int nHaps, const int* forwardOrder,
                                                               const int* backwardOrder) const override;
    bool useBatch(const std::shared_ptr<const PairHMM::Engine::Batch>& batch) override;
    void splitRead(int readLen, const char* readBases, double* row) override;
};

template <class T>
class EngineHRSSE : public EngineHR<T>, public pairhmm::WaveEngine<T> {
public:
    EngineHRSSE();
    void resize(int maxReadLen, int maxHapLen, int readDataBytes) override;
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) override;
    bool splitPasses() const override { return true; }
    void beginBatch(const Allele* haps, int nHaps, const int* forwardOrder, const int* backwardOrder) override;
    std::shared_ptr<const PairHMM::Engine::Batch> prepareBatch(const Allele* haps, int nHaps, const int* forwardOrder,
                                                               const int* backwardOrder) const override;
    bool useBatch(const std::shared_ptr<const PairHMM::Engine::Batch>& batch) override;
    void splitRead(int readLen, const char* readBases, double* row) override;
};

template <class T>
class EngineRHAVX : public EngineRH<T>, public pairhmm::WaveEngine<T> {
public:
    explicit EngineRHAVX(pairhmm::AvxWidth width = pairhmm::AvxWidth::Auto);
    bool wideKernel() const { return wide; }
    void resize(int maxReadLen, int maxHapLen, int readDataBytes) override;
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) override;
    bool splitPasses() const override { return true; }
    void beginBatch(const Allele* haps, int nHaps, const int* forwardOrder, const int* backwardOrder) override;
    std::shared_ptr<const PairHMM::Engine::Batch> prepareBatch(const Allele* haps, int nHaps, const int* forwardOrder,
                                                               const int* backwardOrder) const override;
    bool useBatch(const std::shared_ptr<const PairHMM::Engine::Batch>& batch) override;
    void splitRead(int readLen, const char* readBases, double* row) override;
    // Float engines under 256-bit registers take reads in groups (pairhmm_group.h).
    int groupLanes() const override;
    void stageRead(int slot, int readLen, const char* readBases) override;
    void splitGroup(int count, double* const* rows) override;

private:
    bool wide = false;
};

template <class T>
class EngineHRAVX : public EngineHR<T>, public pairhmm::WaveEngine<T> {
public:
    explicit EngineHRAVX(pairhmm::AvxWidth width = pairhmm::AvxWidth::Auto);
    bool wideKernel() const { return wide; }
    void resize(int maxReadLen, int maxHapLen, int readDataBytes) override;
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) override;
    bool splitPasses() const override { return true; }
    void beginBatch(const Allele* haps, int nHaps, const int* forwardOrder, const int* backwardOrder) override;
    std::shared_ptr<const PairHMM::Engine::Batch> prepareBatch(const Allele* haps, int nHaps, const int* forwardOrder,
                                                               const int* backwardOrder) const override;
    bool useBatch(const std::shared_ptr<const PairHMM::Engine::Batch>& batch) override;
    void splitRead(int readLen, const char* readBases, double* row) override;
    // Float engines under 256-bit registers take reads in groups (pairhmm_group.h).
    int groupLanes() const override;
    void stageRead(int slot, int readLen, const char* readBases) override;
    void splitGroup(int count, double* const* rows) override;

private:
    bool wide = false;
};
