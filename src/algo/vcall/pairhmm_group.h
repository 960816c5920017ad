// Split passes over a group of reads at once: the lanes of a vector are the same cell of eight (or
// sixteen) different reads, all swept against the same haplotype column by column.
//
// The staggered front of the row-lane kernels (pairhmm_simd_kernel.h) starts and drains every strip
// of L rows in L + 1 steps, which dominates when the reuse of prefixes and suffixes leaves a
// sweep only a few columns. Here every step is a whole vector from the first column on: a column
// is a chain down the rows (each row needs the row above in the same column only through the
// insertion state), and up to four columns run side by side, row by row, so that their chains
// overlap and the row's transitions are fetched once for all of them.
// The reuse plan of a haplotype position is the same for every read, so the prefix and suffix
// reuse of the split passes applies to the whole group.
//
// Reads of different lengths share the rows: the forward pass puts every read's last base in row
// Rg (Rg the group's longest read), and the backward pass counts its rows from the read's end
// too (row B = R - i), so that the crossing sum pairs the same rows in every lane. Rows before a
// shorter read's first row compute with zero transitions (all cells zero), and the row just
// before its first row carries the start value along the deletion state (Y = 0 * M + 1 * Y), which
// is exactly the boundary row the scalar engines start from. Every cell is the scalar engines'
// operations in their grouping, and each crossing sum adds its terms in combineSum's order (the
// rows a shorter read lacks add +0.0), so every result keeps its bits.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace pairhmm {

// Storage that starts on a cache line. The kernel's rows are whole 32- or 64-byte vectors: on a
// line boundary no 256-bit load or store straddles two lines, which the default 16-byte alignment
// of large blocks makes every other access do.
template <class T>
struct LineAllocator {
    using value_type = T;
    static constexpr std::align_val_t kLine{64};
    LineAllocator() = default;
    template <class U>
    LineAllocator(const LineAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kLine)); }
    void deallocate(T* p, size_t) { ::operator delete(p, kLine); }
    template <class U>
    bool operator==(const LineAllocator<U>&) const { return true; }
};
template <class T>
using LineVector = std::vector<T, LineAllocator<T>>;

template <class T>
struct SplitBatch;
struct Plan;

struct ReadGroup {
    static constexpr int kMaxLanes = 16;

    // The builds of the kernel: eight lanes in AVX's 256-bit registers, sixteen in AVX-512's. Each
    // lane runs the same operations in either, so results do not depend on the build. A group
    // takes the widest its processor runs.
    enum Isa { kAvx = 0, kAvx512 = 1 };
    static bool runs(Isa isa);
    Isa isa = runs(kAvx512) ? kAvx512 : kAvx;
    int lanes() const { return isa == kAvx512 ? 16 : 8; }

    // Copies the priors of the engine's current read (R >= 1 bases) into lane slot, 0 <= slot <
    // lanes(). trans: MM, GM, MX, XX, MY, YY of position 0, each step values apart.
    void stage(int slot, const float* const trans[6], ptrdiff_t step, const float* match, const float* mismatch,
               int R, const char* bases);
    // The split passes of the staged reads 0..count-1 over the prepared batch: rows[k][h] for every
    // haplotype h, as the one-read path gives it. start: the engines' scaled start value; Hmax:
    // their haplotype size.
    void compute(const SplitBatch<float>& st, int Hmax, float start, int count, double* const* rows);

    // Per slot: the read's length and its priors (MM, GM, MX, XX, MY, YY, match, mismatch by
    // position), and its bases.
    int len[kMaxLanes] = {};
    std::vector<float> raw[kMaxLanes];
    std::vector<char> bases[kMaxLanes];

    // Per row, lane-interleaved: the six transitions, the emission priors against A, C, G, T and
    // 'N' (and the match, mismatch and read base for any other haplotype character) of each pass.
    LineVector<float> fwdTrans, bwdTrans, fwdEmit, bwdEmit, fwdMatch, bwdMatch, fwdMis, bwdMis;
    std::vector<char> fwdBase, bwdBase;
    LineVector<float> scratch;  // emission priors of a sweep's columns against another character
    // Columns of M and Y by row (forward by row g, backward by row B; written only where a later
    // sweep or the crossing sums read them, never row 0; two more at the end that sweeps take in
    // turns for columns only the next sweep reads), the forward running sums of the last
    // row's terms by column, the backward last row of every lane by column, and each haplotype's
    // forward crossing column with its sum of the last row.
    LineVector<float> fwdCols, bwdCols, lastRow, slices;
    LineVector<float> tailCopy;  // the backward last row of the haplotype whose crossing sums are pending
    LineVector<double> prefix, sliceSums;
    // The backward cells of column quotientColumn (-1: none) over the start value, M then Y of
    // the lanes by row, as the crossing sums take them.
    LineVector<double> quotients;
    int quotientColumn = -1;
    std::vector<size_t> hapAt;  // offset of each haplotype's bases in the batch
    std::vector<int> sliceOf;   // whose slice and last row's sum each haplotype takes
    std::vector<int> startedFrom;  // see lastStart

    // The group's shape: its longest read (rows 1..Rg), each lane's row before its first forward
    // row, and the floats of a column and of a table.
    int Rg = 1;
    int g0[kMaxLanes] = {};
    size_t col = 0, table = 0;

private:
    template <int I>
    void stageIn(int slot, const float* const trans[6], ptrdiff_t step, const float* match, const float* mismatch,
                 int R, const char* bases);
    template <int I>
    void computeIn(const SplitBatch<float>& st, int Hmax, float start, int count, double* const* rows);
    void boundaries(float start);
    template <int I>
    void forwardPasses(const SplitBatch<float>& st, float start, int count);
    // startedFrom[j]: the last position in the pass's order whose sweeps start from column j (the
    // plan's `reused` columns), -1 if none; columns up to width.
    void lastStart(const std::vector<Plan>& plans, int Plan::*reused, int width);
    // Which of a sweep's columns first .. first + width - 2 a later haplotype than position n
    // starts from, as a sweep's Keep bits (the sweep's last column is always written).
    unsigned keepMask(size_t n, int first, int width) const;
    template <int I>
    void backwardPasses(const SplitBatch<float>& st, int Hmax, float start, int count, double* const* rows);
    template <int I>
    // bc: the haplotype's backward column b.
    void crossingSums(int h, int b, const float* bc, float start, double* sums, const float* tail, int tailLen,
                      double* tailSums);
};

// Each kernel build defines its own.
template <>
void ReadGroup::stageIn<ReadGroup::kAvx>(int, const float* const[6], ptrdiff_t, const float*, const float*, int,
                                         const char*);
template <>
void ReadGroup::stageIn<ReadGroup::kAvx512>(int, const float* const[6], ptrdiff_t, const float*, const float*, int,
                                            const char*);
template <>
void ReadGroup::computeIn<ReadGroup::kAvx>(const SplitBatch<float>&, int, float, int, double* const*);
template <>
void ReadGroup::computeIn<ReadGroup::kAvx512>(const SplitBatch<float>&, int, float, int, double* const*);

}  // namespace pairhmm
