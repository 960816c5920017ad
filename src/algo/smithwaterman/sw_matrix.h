// Matrix fills, end-cell choice and tracebacks shared by the Smith-Waterman aligners.
// Matrices are (refLen+1) x (readLen+1) in row-major order: row i = first i reference letters,
// column j = first j read letters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "algo/smithwaterman/smith_waterman.h"

namespace SMITHWATERMAN {

// Start value of running gap states: far below any real score, far above overflow.
inline constexpr int32_t kGapStart = -(1 << 30);

// Backtrack codes are stored as (code << 1) | tie, where code is 0 for a diagonal step, +L for a
// deletion of L reference letters and -L for an insertion of L read letters, and the tie bit marks
// a cell where another path scores the same (written by the marked fill only). Keeping the mark
// out of the code keeps gaps of any length exact.
inline int32_t encodeTrace(int32_t code, bool tie) {
    return static_cast<int32_t>(static_cast<uint32_t>(code) << 1) | (tie ? 1 : 0);
}
inline int32_t traceCode(int32_t b) { return b >> 1; }
inline bool traceTie(int32_t b) { return (b & 1) != 0; }

enum class FillKind {
    Clamped,   // every computed cell floored at 0; border codes for GLOBAL/SEMIGLOBAL
    Alphabet,  // pair score from an alphabet; border scores only
    Marked,    // tie marks for the alternative-path traceback; border codes for GLOBAL/SEMIGLOBAL
};

// Fills score matrix S and backtrack matrix B, both zero-filled by the caller.
void fillBacktrack(int32_t* S, int32_t* B, const char* reference, int refLen, const char* read,
                   int readLen, const SWParameters& p, int strategy, FillKind kind,
                   const char* alphabet, int alphabetLen);

struct EndCell {
    int32_t row;
    int32_t column;
    int32_t score;
    int32_t trailing;  // read letters after the end cell that the alignment leaves out
};

// Chooses where the traceback starts. wholeMatrixLocal enables the whole-matrix scan of LOCAL
// (used with the backtrack traceback only).
EndCell findEndCell(const int32_t* S, size_t stride, int refLen, int readLen, int strategy,
                    bool wholeMatrixLocal);

// Traceback over a backtrack matrix (after the clamped or alphabet fill).
void tracebackBacktrack(SWResult* result, const int32_t* S, const int32_t* B, int refLen,
                        int readLen, int strategy, const EndCell& end);

// Traceback of the alternative-path aligner: decodes tie marks into result->tieMark.
void tracebackMarked(SWResult* result, const int32_t* B, int refLen, int readLen, int strategy,
                     const EndCell& end);

// Pair score as the affine fill's profile sees it: reference letters other than A, C, G and T
// score as 'N'; read letters are compared as they are.
struct ProfileScore {
    const SWParameters* p;
    int32_t operator()(char refLetter, char readLetter) const;
};

// Traceback over the score and gap matrices of the affine fill (row stride W). The aligner keeps
// only H and uses tracebackAffine; this form, on all three matrices as the literal fill leaves
// them, is the reference the tests hold it to.
void tracebackThreeMatrix(SWResult* result, const int32_t* H, const int32_t* E, const int32_t* F,
                          size_t W, const char* reference, const char* read,
                          const SWParameters& p, int refLen, int readLen, int strategy,
                          const EndCell& end);

// The same traceback over H alone: the few E and F values it needs (at cells where the diagonal
// test fails) are computed again from H by their recurrences, into fRow (readLen+1 cells) and
// eColumn (refLen+1 cells).
void tracebackAffine(SWResult* result, const int32_t* H, size_t W, const char* reference,
                     const char* read, const SWParameters& p, int strategy, const EndCell& end,
                     int32_t* fRow, int32_t* eColumn);

// The nonzero bytes of d (the unequal letters of two words, d their xor). The ones left in each
// byte's low bit are summed by a multiplication into the top byte: without a popcount instruction
// in the build's target, __builtin_popcountll is a library call, which cost more than the search.
inline int nonzeroBytes(uint64_t d) {
    d |= d >> 4;
    d |= d >> 2;
    d |= d >> 1;
    return static_cast<int>(((d & UINT64_C(0x0101010101010101)) * UINT64_C(0x0101010101010101)) >> 56);
}

// Appends a run of n operations of the given kind, merging it into the last word when that
// word has the same operation. Runs of length <= 0 add nothing.
void appendRun(Cigar& cigar, int kind, int n);

// Collects traceback steps into runs; runs are appended in traceback order and the array is
// reversed at the end.
struct RunCollector {
    Cigar& cigar;
    int kind = RUN_M;
    int len = 0;
    void step(int k, int n) {
        if (k == kind) {
            len += n;
        } else {
            appendRun(cigar, kind, len);
            kind = k;
            len = n;
        }
    }
    void flush() {
        appendRun(cigar, kind, len);
        len = 0;
    }
};

}  // namespace SMITHWATERMAN
