// Shared vocabulary of the Smith-Waterman aligners: score set, result record, overhang
// strategies, cigar words and the abstract aligner interface.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace SMITHWATERMAN {

// Penalties are negative and always added; a gap of length L scores gapOpen + (L-1)*gapExtend.
struct SWParameters {
    int32_t match;
    int32_t mismatch;
    int32_t gapOpen;
    int32_t gapExtend;
};

// How the two ends of read and reference are treated.
enum OverhangStrategy : int32_t {
    SOFTCLIP = 0,
    GLOBAL = 1,
    SEMIGLOBAL = 2,
    ABSORB = 3,
    LOCAL = 4,
};

// BAM cigar operation codes the aligners produce.
enum : uint32_t { CIGAR_M = 0, CIGAR_I = 1, CIGAR_D = 2, CIGAR_S = 4 };

// Run kinds of appendRun (sw_matrix.h; S is written with the BAM code 4).
enum RunKind : int { RUN_M = 0, RUN_I = 1, RUN_D = 2, RUN_S = 3 };

using Cigar = std::vector<uint32_t>;

// The out-record of an alignment. The defaults are the values callers must set before a call.
struct SWResult {
    Cigar* cigar = nullptr;
    int32_t offset = -1;
    int32_t score = 0;
    int32_t endRow = -1;
    int32_t endColumn = -1;
    uint8_t fillStatus = 0;
    uint8_t secondMark = 0;
    uint8_t tieMark = 0;
    uint8_t shiftable = 0;

    // Back to the state a caller gives a fresh call; the cigar array is left alone.
    void reset() {
        offset = -1;
        score = 0;
        endRow = -1;
        endColumn = -1;
        fillStatus = secondMark = tieMark = shiftable = 0;
    }
};

// Process-wide default score set of the haplotype code: match 200, mismatch -150,
// gap open -260, gap extend -11.
extern const SWParameters defaultSWParameters;

// The pad put before and after both sequences when haplotypes are aligned to each other, so that
// the aligners always find an anchor at both ends.
inline constexpr std::string_view swPad = "NNNNNNNNNN";

class SmithWaterman {
public:
    virtual void align(SWResult* result, const char* reference, int refLen, const char* read,
                       int readLen, const SWParameters* parameters, const char* alphabet,
                       int alphabetLen) = 0;
    virtual ~SmithWaterman() = default;
};

}  // namespace SMITHWATERMAN
