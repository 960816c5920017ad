/*
 * Adds up clamped linear terms over a call's features into one score per junction or insertion;
 * both scorers go through term() and floor a negative sum at 0.
 */
#include "algo/sv/sv_qual_score.h"

#include <algorithm>

double QualScore::term(int k, double x) const {
    // Term k owns three consecutive constants: term 1 reads v[0..2] = {6, 40, 11/34}, so a mean
    // MAPQ of 40 or more gives 34 * 11/34 = 11.
    const double lo = v[3 * (k - 1)], hi = v[3 * (k - 1) + 1], weight = v[3 * (k - 1) + 2];
    return x <= lo ? 0.0 : weight * (std::min(x, hi) - lo);
}

QualScore::Junction QualScore::junctionScore(int shiftSwitch, double meanMapq, double refLen, double matchLen,
                                             double normalPairs, double tumourPairs, double nearestEnd, double span,
                                             double reads, double shift) const {
    double sum = term(1, meanMapq);
    sum += term(2, refLen);
    sum += term(3, matchLen);
    sum += term(4, normalPairs);
    sum += term(5, tumourPairs);
    sum += term(6, -nearestEnd);
    sum += term(7, -span);
    sum += term(8, reads);
    const double shiftTerm = term(9, shift) / (shiftSwitch ? 1.0 : 10.0);
    sum += shiftTerm;
    return {sum < 0 ? 0.0 : sum, shiftTerm};
}

double QualScore::insertionScore(const uint64_t normal[2], const uint64_t tumour[2], const uint64_t distance[2], int,
                                 double meanMapq, double refLen, double clipLen, double reads, double span) const {
    const double base =
        term(1, meanMapq) + term(2, refLen) + term(10, clipLen) + term(4, (double)normal[0]) + term(4, (double)normal[1]);
    double side[2];
    for (int j = 0; j < 2; ++j) {
        const double near = term(6, -(double)distance[j]);
        // Integer division counts whole tens: 19 tumour reads give 1, which adds 3.2, and 9 give
        // nothing.
        const double count = term(5, (double)(tumour[j] / 10));
        side[j] = std::max(near, count);
    }
    const double score = std::min(side[0], side[1]) + base + term(8, reads) + term(9, span) / 10.0;
    return score < 0 ? 0.0 : score;
}
