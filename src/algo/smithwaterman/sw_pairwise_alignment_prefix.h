// Aligner for sequences that share long identical ends (typically two padded haplotypes):
// the common prefix and suffix are matched letter by letter and only the middle is aligned.
#pragma once

#include <cstdint>

#include "algo/smithwaterman/smith_waterman.h"

namespace SMITHWATERMAN {

class SWPairwiseAlignmentPrefix : public SmithWaterman {
public:
    explicit SWPairwiseAlignmentPrefix(int32_t strategy = SOFTCLIP, bool alterPath = false,
                                       bool redoOnMark = false,
                                       bool trimPrefixByLengthDiff = false)
        : overhand_strategy(strategy),
          alterPath1(alterPath),
          alterPath2(alterPath),
          alterPath3(alterPath),
          redoOnMark(redoOnMark),
          trimPrefixByLengthDiff(trimPrefixByLengthDiff) {}

    void align(SWResult* result, const char* reference, int refLen, const char* read, int readLen,
               const SWParameters* parameters, const char* alphabet, int alphabetLen) override;

    int32_t overhand_strategy;
    // Any of the three set: the inner alignments use the alternative-path aligner.
    bool alterPath1;
    bool alterPath2;
    bool alterPath3;
    // A result with a tie mark, second mark or shiftable indel is replaced by a plain alignment.
    bool redoOnMark;
    // Shorten the common prefix by the length difference, so an indel is not forced to its end.
    bool trimPrefixByLengthDiff;
};

// Puts M(P) in front of the cigar. Returns whether the cigar's first word, an indel right after
// the prefix, could move one letter left into the prefix.
bool prependPrefixMatch(Cigar& cigar, int P, const char* reference, const char* read);

// Appends M(S). Returns whether the cigar's last word, an indel right before the suffix, could
// move into the suffix (the letters before the indel and before the suffix are equal).
bool appendSuffixMatch(Cigar& cigar, int S, const char* reference, int refLen, const char* read,
                       int readLen);

}  // namespace SMITHWATERMAN
