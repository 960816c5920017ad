// Scores of the BND and <INS> calls of the structural-variant stages: a sum of clamped linear
// terms over a few features of a call. The 30 constants form ten terms {lo, hi, weight}; a term
// adds 0 for a feature x <= lo and weight * (min(x, hi) - lo) above. The score becomes the call's
// QUAL as (int)(score + 0.5) and sets its FILTER against the threshold (sv_vcf_text.h).
#pragma once

#include <cstdint>

// A distance or span that does not exist; its negation lies below every lo, so it adds nothing.
inline constexpr double kNoDistance = 2147483647.0;

struct QualScore {
    double v[30] = {6.0,  40.0, 11.0 / 34.0, 20.0, 40.0, 0.1,  10.0,    20.0,   1.4,  0.0,
                    2.0,  -15., 0.0,         10.0, 3.2,  -600, 0.0,     1.0 / 60.0, -1000.0, -500.0,
                    0.02, 5.0,  10.0,        0.2,  0.0,  20.0, -1.5,    20.0,   50.0, 1.0 / 3.0};

    // Term k (1..10) of feature x.
    double term(int k, double x) const;

    struct Junction {
        double score;
        double shiftTerm;
    };
    // Breakend pair: terms 1..8 of their features plus term 9 of the shift (divided by 10 unless
    // shiftSwitch); 0 when negative.
    Junction junctionScore(int shiftSwitch, double meanMapq, double refLen, double matchLen, double normalPairs,
                           double tumourPairs, double nearestEnd, double span, double reads, double shift) const;
    // Insertion: terms 1, 2, 10 and 4 (both normal sides), the weaker of the two sides (each the
    // better of nearness to a counted end and tumour support in tens), term 8 of the reads and
    // term 9 of the span divided by 10; 0 when negative.
    double insertionScore(const uint64_t normal[2], const uint64_t tumour[2], const uint64_t distance[2], int,
                          double meanMapq, double refLen, double clipLen, double reads, double span) const;
};

// The QUAL of a score.
inline int qualOf(double score) { return (int)(score + 0.5); }
