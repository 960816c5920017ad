/*
 * Matches the common prefix of two sequences letter by letter, and in some modes the common suffix
 * too, so that only the differing middle needs a matrix fill. The matched runs are then joined to
 * the middle's cigar, which must be empty on entry because words are added at its ends. Inputs
 * without a usable prefix go whole to the plain aligner.
 */
#include "algo/smithwaterman/sw_pairwise_alignment_prefix.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "algo/smithwaterman/sw_matrix.h"
#include "algo/smithwaterman/sw_pairwise_alignment.h"
#include "algo/smithwaterman/sw_pairwise_alignment_with_alter_path.h"

namespace SMITHWATERMAN {

// Moving the indel one step left trades the last prefix letter for the indel's last letter, so
// these two are compared. With reference ACG, read ACGG and P = 3 the first word is I1, and
// reference[2] and read[3] are both G: shiftable.
bool prependPrefixMatch(Cigar& cigar, int P, const char* reference, const char* read) {
    if (P <= 0) return false;
    bool shiftable = false;
    if (!cigar.empty()) {
        const uint32_t w = cigar.front();
        const int L = static_cast<int>(w >> 4);
        if ((w & 0xf) == CIGAR_I)
            shiftable = reference[P - 1] == read[P - 1 + L];
        else if ((w & 0xf) == CIGAR_D)
            shiftable = read[P - 1] == reference[P - 1 + L];
    }
    // The length sits above the four operation bits, so adding P << 4 lengthens a leading M in
    // place: M3 with P = 5 becomes M8, not two M words in a row.
    if (!cigar.empty() && (cigar.front() & 0xf) == CIGAR_M)
        cigar.front() += static_cast<uint32_t>(P) << 4;
    else
        cigar.insert(cigar.begin(), static_cast<uint32_t>(P) << 4 | CIGAR_M);
    return shiftable;
}

bool appendSuffixMatch(Cigar& cigar, int S, const char* reference, int refLen, const char* read,
                       int readLen) {
    if (S <= 0) return false;
    bool shiftable = false;
    if (!cigar.empty()) {
        const uint32_t w = cigar.back();
        const int L = static_cast<int>(w >> 4);
        // An indel at the very start of a sequence has no letter before it and cannot move.
        if ((w & 0xf) == CIGAR_I) {
            const int a = refLen - S - 1, b = readLen - S - L - 1;
            shiftable = a >= 0 && b >= 0 && reference[a] == read[b];
        } else if ((w & 0xf) == CIGAR_D) {
            const int a = refLen - S - L - 1, b = readLen - S - 1;
            shiftable = a >= 0 && b >= 0 && reference[a] == read[b];
        }
    }
    appendRun(cigar, RUN_M, S);
    return shiftable;
}

void SWPairwiseAlignmentPrefix::align(SWResult* result, const char* reference, int refLen,
                                      const char* read, int readLen,
                                      const SWParameters* parameters, const char* alphabet,
                                      int alphabetLen) {
    Cigar& cigar = *result->cigar;
    const int strategy = overhand_strategy;
    const bool alter = alterPath1 || alterPath2 || alterPath3;

    auto plain = [&] {
        SWPairwiseAlignment sw(strategy == LOCAL, strategy);
        sw.align(result, reference, refLen, read, readLen, parameters, alphabet, alphabetLen);
    };
    // Both parts must be non-empty, since an empty one makes the aligner throw; the callers below
    // handle those cases first.
    auto inner = [&](int from, int refPart, int readPart, int innerStrategy) {
        if (alter) {
            SWPairwiseAlignmentWithAlterPath sw(false, innerStrategy);
            sw.align(result, reference + from, refPart, read + from, readPart, parameters,
                     alphabet, alphabetLen);
        } else {
            SWPairwiseAlignment sw(false, innerStrategy);
            sw.align(result, reference + from, refPart, read + from, readPart, parameters,
                     alphabet, alphabetLen);
        }
    };

    // Called on the spot, so each return inside leaves only this block and the redo check after it
    // still runs.
    [&] {
        bool bothEnds;
        if (strategy == SEMIGLOBAL)
            bothEnds = false;
        else if (strategy == GLOBAL)
            bothEnds = true;
        else if (refLen >= static_cast<int>(swPad.size()) &&
                 std::memcmp(reference, swPad.data(), swPad.size()) == 0)
            bothEnds = true;
        else
            return plain();

        const int shorter = std::min(refLen, readLen);
        int P = 0;
        while (P < shorter && reference[P] == read[P]) ++P;
        if (P == readLen) {
            appendRun(cigar, RUN_M, readLen);
            result->offset = 0;
            return;
        }
        if (P == refLen) {
            appendRun(cigar, RUN_I, readLen - P);
            result->shiftable = prependPrefixMatch(cigar, P, reference, read);
            result->offset = 0;
            return;
        }
        // With lengths 100 and 97, a prefix of 20 shrinks to 17; a difference that uses up the
        // whole prefix leaves nothing to reuse.
        if (trimPrefixByLengthDiff) {
            const int d = std::abs(refLen - readLen);
            if (d >= P) return plain();
            P -= d;
        }
        if (P == 0) return plain();

        if (bothEnds && reference[refLen - 1] == read[readLen - 1]) {
            int S = 0;
            while (S < shorter && reference[refLen - 1 - S] == read[readLen - 1 - S]) ++S;
            // Prefix and suffix can claim the same letters. For ACGT and ACGGT, P = 3 and S = 2
            // with shorter = 4, so P2 = 2, midRef = 0 and midRead = 1; keeping P = 3 would make
            // midRef negative.
            const int P2 = std::min(shorter - S, P);  // prefix and suffix never overlap
            const int midRef = refLen - P2 - S, midRead = readLen - P2 - S;
            if (midRef == 0) {
                appendRun(cigar, RUN_I, midRead);
            } else if (midRead == 0) {
                appendRun(cigar, RUN_D, midRef);
            } else {
                inner(P2, midRef, midRead, GLOBAL);
                result->score += parameters->match * (P2 + S);
            }
            // Both calls change the cigar, so they run before the || below, which would otherwise
            // skip the suffix whenever the prefix check is true.
            const bool before = prependPrefixMatch(cigar, P2, reference, read);
            const bool after = appendSuffixMatch(cigar, S, reference, refLen, read, readLen);
            result->shiftable = before || after;
            result->offset = 0;
            return;
        }
        inner(P, refLen - P, readLen - P, SEMIGLOBAL);
        // The inner score covers only the letters after the prefix.
        result->score += parameters->match * P;
        result->shiftable = prependPrefixMatch(cigar, P, reference, read);
        result->offset = 0;
    }();

    // The cigar and result are emptied first, so that nothing of the discarded path stays in the
    // plain one.
    if (redoOnMark && (result->secondMark || result->tieMark || result->shiftable)) {
        cigar.clear();
        result->reset();
        plain();
    }
}

}  // namespace SMITHWATERMAN
