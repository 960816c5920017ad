// The annotators of the integrated caller's small-variant detector (Vantor): per-sample read
// statistics of each record from the reads' allele likelihoods at the site. Five are Duoweft's
// (duoweft_annotators.h: AD, QSS, the pair-orientation counts with FOXOG, the read-position
// offsets, the tandem repeats); this file adds the per-sample rank sums (BaseQRankSumPS,
// ClippingRankSumPS, MQRankSumPS, ReadPosRankSumPS) with the mean distance from the read's end
// (ReadPosEndDistPS) and the mean neighbouring base quality of the ALT reads (NBQPS).
//
// All six are registered for the detector only: their builders score 10 for an algo that is a
// DuoweftNovoBase (so they win over the standard builders of the same IDs, which score 1) and 0 for
// every other algo. Their rank order, which is the order of their header lines and of annotation,
// is TandemRepeat, DepthPerAllele, BaseQualSumPerAllele, RankSumPerSample, OxoGReadCounts,
// PositionInRead.
//
// Wiring, in the detector's record writer: the AnnotationContextRUzozo of each record gets
// switches = &vantorAnnotatorDebug(), and the engine's locus debugging calls
// vantorAnnotatorDebug().enableAll() the first time it prints a debugged site.
#pragma once

#include <vector>

#include "algo/algo.h"
#include "algo/annotator/annotator.h"
#include "algo/zadu/duoweft_annotators.h"
#include "algo/annotator/raw_data.h"

// The Mann-Whitney rank-sum z of a against b (rankSumZ over the distinct values of both, in
// ascending order), with the continuity correction's sign *direction; NaN when either is empty.
double calcRankSum(const int* direction, const std::vector<double>& a, const std::vector<double>& b);

// The detector's annotator debug switches, process-wide.
AnnotatorDebugSwitches& vantorAnnotatorDebug();

namespace vantor {

// Per output column, over the reads the caller marked, of the column's sample, informative for the
// REF or the annotated ALT (and with MAPQ 1 to 254 outside the normal's column).
class RankSumPerSampleAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
};

extern const AnnotationHeaderRecord kRankSumPerSampleTable[];

// The ranks of the detector's builders, in their fixed order.
enum : int {
    RANK_TANDEM_REPEAT = RANK_ALGO_SPECIFIC + 21,
    RANK_DEPTH_PER_ALLELE,
    RANK_QUAL_SUM_PER_ALLELE,
    RANK_RANK_SUM_PER_SAMPLE,
    RANK_OXOG_READ_COUNTS,
    RANK_POSITION_IN_READ,
};

}  // namespace vantor
