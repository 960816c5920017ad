// Aligner that reports whether its path passed a cell where another path scores the same.
#pragma once

#include "algo/smithwaterman/sw_pairwise_alignment.h"

namespace SMITHWATERMAN {

// Aligns like SWPairwiseAlignment on full score and backtrack matrices; sets the result's
// fillStatus, and its tieMark when the traceback passes a cell whose step has an equally good
// alternative (every insertion cell counts as one). Never uses the inherited work area.
class SWPairwiseAlignmentWithAlterPath : public SWPairwiseAlignment {
public:
    using SWPairwiseAlignment::SWPairwiseAlignment;

    void align(SWResult* result, const char* reference, int refLen, const char* read, int readLen,
               const SWParameters* parameters, const char* alphabet, int alphabetLen) override;
};

}  // namespace SMITHWATERMAN
