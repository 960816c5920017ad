/*
 * Fills full score and backtrack matrices, picks the end cell from the scores and walks the
 * backtrack matrix from there to build the result; both matrices live only for the call.
 */
#include "algo/smithwaterman/sw_pairwise_alignment_with_alter_path.h"

#include <vector>

#include "algo/smithwaterman/sw_matrix.h"

namespace SMITHWATERMAN {

void SWPairwiseAlignmentWithAlterPath::align(SWResult* result, const char* reference, int refLen,
                                             const char* read, int readLen,
                                             const SWParameters* parameters, const char* alphabet,
                                             int alphabetLen) {
    checkLengths(refLen, readLen);
    const size_t W = static_cast<size_t>(readLen) + 1;
    // Widened to size_t before multiplying, so long sequences don't overflow int.
    const size_t cells = (static_cast<size_t>(refLen) + 1) * W;
    std::vector<int32_t> S(cells, 0), B(cells, 0);
    // Clamping takes precedence over an alphabet; the marked fill runs only without either, and
    // only then is fillStatus written here.
    const FillKind kind = clampAtZero ? FillKind::Clamped
                          : alphabet  ? FillKind::Alphabet
                                      : FillKind::Marked;
    fillBacktrack(S.data(), B.data(), reference, refLen, read, readLen, *parameters,
                  overhand_strategy, kind, alphabet, alphabetLen);
    if (kind == FillKind::Marked) result->fillStatus = 0;
    const EndCell end = findEndCell(S.data(), W, refLen, readLen, overhand_strategy, false);
    result->score = end.score;
    result->endRow = end.row;
    result->endColumn = end.column;
    tracebackMarked(result, B.data(), refLen, readLen, overhand_strategy, end);
}

}  // namespace SMITHWATERMAN
