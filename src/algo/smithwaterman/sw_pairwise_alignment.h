// The standard affine-gap aligner of a read against a reference.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algo/smithwaterman/smith_waterman.h"

namespace SMITHWATERMAN {

struct AnchorWorkspace;  // anchor_workspace.h

class SWPairwiseAlignment : public SmithWaterman {
public:
    SWPairwiseAlignment(bool clampAtZero = false, int32_t strategy = SOFTCLIP)
        : clampAtZero(clampAtZero), overhand_strategy(strategy) {}
    ~SWPairwiseAlignment() override;
    SWPairwiseAlignment(const SWPairwiseAlignment&) = delete;
    SWPairwiseAlignment& operator=(const SWPairwiseAlignment&) = delete;

    void align(SWResult* result, const char* reference, int refLen, const char* read, int readLen,
               const SWParameters* parameters, const char* alphabet, int alphabetLen) override;

    // Aligns read (N letters) to reference (M letters) exactly as align() does with SOFTCLIP and
    // the affine fill, reusing the forward rows 1..fwdFrom and the backward rows below bwdFrom
    // that the workspace holds from the previous call of a series (shared read prefix and
    // suffix), and joining the forward and backward halves below read row joinRow. bwdTo <= 2
    // fills the forward half only.
    void alignWithAnchors(SWResult* result, const char* reference, int M, const char* read, int N,
                          const SWParameters* parameters, AnchorWorkspace& work, int fwdFrom,
                          int joinRow, int bwdFrom, int bwdTo);

    bool clampAtZero;
    int32_t overhand_strategy;
    int32_t* buffer = nullptr;    // cached work area of the affine fill (malloc)
    uint32_t bufferCapacity = 0;  // in 32-bit cells

protected:
    // Affine fill on the cached work area; returns the 16-byte aligned start of H, with E and F
    // following at (refLen+1)*W cells each, W = readLen+1 rounded up to a multiple of 4.
    int32_t* affineFill(const char* reference, int refLen, const char* read, int readLen,
                        const SWParameters& p, size_t& W);
};

// Throws std::runtime_error for an empty reference or read, reference first.
void checkLengths(int refLen, int readLen);

// Rows 1..refLen of the affine fill. H, E and F hold (refLen+1) rows of W cells (W a multiple
// of 4, rows 16-byte aligned), with row 0 and column 0 of H and row 0 of E already set;
// profiles holds the five profile rows (A, C, G, T, N) of W cells. useSimd picks the vector
// kernel when the processor and the score set allow it; both kernels give the same values.
void affineFillRows(int32_t* H, int32_t* E, int32_t* F, size_t W, const int32_t* profiles,
                    const char* reference, int refLen, const SWParameters& p, bool useSimd);

// One row of the affine fill: E (gap along the columns' own axis) from the row above, the
// diagonal from the row above through profile P (P[x] scores column x+1's letter pair), then H
// and F (gap along the row) from left to right. Hc[0] holds the row's start value on entry.
// Rows are W cells, W a multiple of 4, 16-byte aligned.
void affineRow(const int32_t* Hp, const int32_t* Ep, int32_t* Hc, int32_t* Ec, int32_t* Fc,
               size_t W, const int32_t* P, const SWParameters& p, bool simd);

// Whether the vector row kernel can be used for this score set and row length.
bool affineSimdUsable(const SWParameters& p, size_t W);

}  // namespace SMITHWATERMAN
