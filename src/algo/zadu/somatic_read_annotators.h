// The annotators of the haplotype tumour/normal caller (Duoweft2): read depth (INFO DP), allele
// depths (FORMAT AD) and the pair-orientation counts of the oxidation-artifact filters (FORMAT F1R2,
// F2R1). Unlike the shared annotators of the same IDs they count reads from the per-read allele
// likelihoods of the active region, which reach them through AnnotationContextDuoweft2. The
// caller registers the builders (they serve only its algo) and so decides where they apply.
#pragma once

#include <vector>

#include "algo/annotator/annotator.h"

// What the tumour/normal site caller offers its annotators. Of the base context it fills: pos, ref,
// alts (the site's alternative alleles; a removed one has length 0 and is skipped by every count),
// reads (the region's read clips), readLikelihoods (one row per clip of 1 + alts values, the
// reference first; a NaN first value: the read takes no part at the site), sampleNames and
// sampleIndex (the output columns and their input sample indices), and the reference window.
class AnnotationContextDuoweft2 : public AnnotationContext {
public:
    int tumorSampleIndex = -1;
    int normalSampleIndex = -1;  // -1: tumour-only
};

// The allele a read of the site supports: best and second best by likelihood (ties within 1e-4
// keep the earlier allele, removed alternatives skipped); the best when it beats the second by more
// than 0.2 (log10), else -1. row holds 1 + alts.size() values.
int somaticSupportedAllele(const double* row, const std::vector<Allele>& alts);
// Whether a read's mapping quality lets it count for the allele depths (1..254).
bool somaticCountableMapq(int mapq);

namespace duoweft2 {

class CoverageAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
};

class AlleleDepthAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
};

class OxoGReadCountsAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
};

// Header tables (rows end with a null ID).
extern const AnnotationHeaderRecord kCoverageTable[];
extern const AnnotationHeaderRecord kAlleleDepthTable[];
extern const AnnotationHeaderRecord kOxoGTable[];

}  // namespace duoweft2
