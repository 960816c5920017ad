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

    // How alignWithAnchors fills the forward half: the cheaper of the two (by cells), or one of
    // them always. Both give the same result.
    enum class AnchorFill { Cheaper, Anchored, Banded };
    AnchorFill anchorFill = AnchorFill::Cheaper;

    bool clampAtZero;
    int32_t overhand_strategy;
    int32_t* buffer = nullptr;    // cached work area of the affine fill (malloc)
    uint32_t bufferCapacity = 0;  // in 32-bit cells

protected:
    // Affine fill on the cached work area: returns the 16-byte aligned start of H, (refLen+1)
    // rows of W cells, W = readLen+1 rounded up to a multiple of 4. Behind H lie one row of E,
    // the five profile rows and the traceback's scratch (a row of W cells, then refLen+1 cells).
    int32_t* affineFill(const char* reference, int refLen, const char* read, int readLen,
                        const SWParameters& p, size_t& W);
};

// The SOFTCLIP alignment of read to reference when it needs no fill: the read found letter for
// letter in the reference, or lying on one diagonal better than on any other path. The result
// is the fill's, cell for cell of the cigar, offset, score and end cell; false (result left as
// it was) when the fill must decide.
bool alignWithoutFill(SWResult* result, const char* reference, int refLen, const char* read,
                      int readLen, const SWParameters& p);

// Throws std::runtime_error for an empty reference or read, reference first.
void checkLengths(int refLen, int readLen);

}  // namespace SMITHWATERMAN
