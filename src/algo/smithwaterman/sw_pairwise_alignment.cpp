#include "algo/smithwaterman/sw_pairwise_alignment.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "algo/smithwaterman/sw_matrix.h"
#include "algo/smithwaterman/sw_row_kernels.h"

namespace SMITHWATERMAN {

namespace {

constexpr char kProfileLetters[5] = {'A', 'C', 'G', 'T', 'N'};

// A read found letter for letter in the reference, aligned with SOFTCLIP by a score set in which
// every mismatch and every gap costs something (match > 0, mismatch < match, gapOpen < 0,
// gapExtend <= 0). Then no cell of the affine fill exceeds column·match (a column's letters
// score at most match each), and only an occurrence reaches it: the last column's best value is
// readLen·match exactly at the rows where an occurrence ends, the latest of which the end-cell
// rule takes; the last row's other cells stay below it; and the traceback's diagonal test holds
// on every cell of that occurrence, down to column 0. The result is therefore readLen M at the
// last occurrence, with no fill. Read letters other than A, C, G and T are left to the fill: the
// profile scores them against reference letters by other rules than byte equality.
bool alignExactOccurrence(SWResult* result, const char* reference, int refLen, const char* read,
                          int readLen, const SWParameters& p) {
    if (readLen > refLen || p.match <= 0 || p.mismatch >= p.match || p.gapOpen >= 0 ||
        p.gapExtend > 0 || static_cast<int64_t>(readLen) * p.match > INT32_MAX)
        return false;
    for (int x = 0; x < readLen; ++x) {
        switch (read[x]) {
            case 'A': case 'C': case 'G': case 'T': break;
            default: return false;
        }
    }
    const size_t at = std::string_view(reference, static_cast<size_t>(refLen))
                          .rfind(std::string_view(read, static_cast<size_t>(readLen)));
    if (at == std::string_view::npos) return false;
    const int start = static_cast<int>(at);
    Cigar& cigar = *result->cigar;
    appendRun(cigar, RUN_M, readLen);
    std::reverse(cigar.begin(), cigar.end());
    result->offset = start;
    result->score = readLen * p.match;
    result->endRow = start + readLen;
    result->endColumn = readLen;
    return true;
}

}  // namespace

void checkLengths(int refLen, int readLen) {
    if (refLen <= 0) throw std::runtime_error("strlen(reference) == 0");
    if (readLen <= 0) throw std::runtime_error("strlen(read) == 0");
}

SWPairwiseAlignment::~SWPairwiseAlignment() { std::free(buffer); }

int32_t* SWPairwiseAlignment::affineFill(const char* reference, int refLen, const char* read,
                                         int readLen, const SWParameters& p, size_t& W) {
    W = (static_cast<size_t>(readLen) + 1 + 3) & ~size_t{3};
    const size_t rows = static_cast<size_t>(refLen) + 1;
    // H, one row of E (each row's E replaces the one above), the five profiles, then the
    // traceback's row and column of scratch.
    const size_t required = (rows + 7) * W + rows + 4;
    if (bufferCapacity < required) {
        const size_t capacity = required + 512;
        if (capacity > UINT32_MAX) throw std::bad_alloc();
        // The old block stays in place until the new one is obtained.
        void* block = std::malloc(capacity * sizeof(int32_t));
        if (!block) throw std::bad_alloc();
        std::free(buffer);
        buffer = static_cast<int32_t*>(block);
        bufferCapacity = static_cast<uint32_t>(capacity);
    }
    int32_t* H = reinterpret_cast<int32_t*>((reinterpret_cast<uintptr_t>(buffer) + 15) &
                                            ~uintptr_t{15});
    int32_t* E = H + rows * W;
    int32_t* profiles = E + W;

    for (int k = 0; k < 5; ++k) {
        int32_t* P = profiles + k * W;
        for (int x = 0; x < readLen; ++x) P[x] = read[x] == kProfileLetters[k] ? p.match : p.mismatch;
        std::fill(P + readLen, P + W, 0);
    }
    std::fill(H, H + W, 0);
    for (size_t i = 1; i < rows; ++i) H[i * W] = 0;
    if (overhand_strategy == GLOBAL || overhand_strategy == SEMIGLOBAL) {
        for (int j = 1; j <= readLen; ++j) H[j] = j == 1 ? p.gapOpen : H[j - 1] + p.gapExtend;
        for (int i = 1; i <= refLen; ++i)
            H[i * W] = i == 1 ? p.gapOpen : H[(i - 1) * W] + p.gapExtend;
    }
    std::fill(E, E + W, kGapStart);
    affineRows(H, E, 0, nullptr, W, profiles, reference, refLen, p, affineRowKernel(p, W));
    return H;
}

void SWPairwiseAlignment::align(SWResult* result, const char* reference, int refLen,
                                const char* read, int readLen, const SWParameters* parameters,
                                const char* alphabet, int alphabetLen) {
    checkLengths(refLen, readLen);
    const SWParameters& p = *parameters;
    const int strategy = overhand_strategy;
    if (clampAtZero || alphabet) {
        const size_t cells = (static_cast<size_t>(refLen) + 1) * (static_cast<size_t>(readLen) + 1);
        std::vector<int32_t> S(cells, 0), B(cells, 0);
        fillBacktrack(S.data(), B.data(), reference, refLen, read, readLen, p, strategy,
                      clampAtZero ? FillKind::Clamped : FillKind::Alphabet, alphabet, alphabetLen);
        const EndCell end =
            findEndCell(S.data(), static_cast<size_t>(readLen) + 1, refLen, readLen, strategy, true);
        result->score = end.score;
        result->endRow = end.row;
        result->endColumn = end.column;
        tracebackBacktrack(result, S.data(), B.data(), refLen, readLen, strategy, end);
        return;
    }
    if (strategy == SOFTCLIP && alignExactOccurrence(result, reference, refLen, read, readLen, p))
        return;
    size_t W = 0;
    int32_t* H = affineFill(reference, refLen, read, readLen, p, W);
    const EndCell end = findEndCell(H, W, refLen, readLen, strategy, false);
    result->score = end.score;
    result->endRow = end.row;
    result->endColumn = end.column;
    // The traceback's scratch follows the profiles (affineFill's layout).
    int32_t* fRow = H + (static_cast<size_t>(refLen) + 1 + 6) * W;
    tracebackAffine(result, H, W, reference, read, p, strategy, end, fRow, fRow + W);
}

}  // namespace SMITHWATERMAN
