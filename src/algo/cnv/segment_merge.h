// How Dosecall turns its two segmentations of one tumour (copy-ratio segments over targets, allele-
// fraction segments over het sites) into one list of joint segments: the pieces between the
// breakpoints of both, without spurious middles that exist only because the two disagree, and
// without segments of too few targets. A segment that must go to one neighbour goes where the
// allele-fraction evidence points (Kolmogorov-Smirnov or a median shift), else where the copy-
// ratio evidence points, else to the nearer one; a tie is a coin flip of the AllelicFraction's
// tie-break generator.
#pragma once

#include <utility>
#include <vector>

#include "algo/cnv/allelic_fraction.h"
#include "algo/cnv/joint_segment.h"
#include "algo/cnv/segments.h"

// Two-sample Kolmogorov-Smirnov statistic sup |F_x - F_y|; both lists non-empty.
double kolmogorovSmirnovStatistic(const std::vector<double>& x, const std::vector<double>& y);
// Median of all x - y over the pairs, by exact selection over the sorted lists (no pair list is
// formed, so the count of pairs has no limit but 64 bits). Both lists non-empty.
double pairwiseDifferenceMedian(const std::vector<double>& x, const std::vector<double>& y);
// (toward left, toward right) from the median shifts left-middle and middle-right.
std::pair<double, double> shiftWeights(const std::vector<double>& left, const std::vector<double>& middle,
                                       const std::vector<double>& right);
std::pair<double, double> snpWeights(const AllelicFraction& af, const JointSegment& left, const JointSegment& middle,
                                     const JointSegment& right);
std::pair<double, double> copyRatioWeights(const JointSegment& left, const JointSegment& middle,
                                           const JointSegment& right);
std::pair<double, double> mergeWeights(const AllelicFraction& af, const JointSegment& left, const JointSegment& middle,
                                       const JointSegment& right);

std::vector<JointSegment> mergeSnpAndCnvSegments(AllelicFraction& af, const Segments& copyRatio);
std::vector<JointSegment> mergeSmallSegments(AllelicFraction& af, std::vector<JointSegment> list, int minimumTargets);
