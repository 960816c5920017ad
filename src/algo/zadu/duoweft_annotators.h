// The annotators of the FILTER-reason tumour/normal caller (Duoweft): read positions of the
// alternative reads (INFO MEDIAN/MAD_LEFT/RIGHT_OFFSET), pair-orientation counts with the oxidation
// fraction (FORMAT ALT_F1R2, ALT_F2R1, REF_F1R2, REF_F2R1, FOXOG), base-quality sums (FORMAT QSS),
// allele depths (FORMAT AD) and tandem repeats (INFO RPA, RU, STR).
//
// Each record of that caller describes one alternative allele (eventIndex among alts); the
// annotators read the site through AnnotationContextRUzozo and leave what the caller's FILTER
// decisions need in its result fields, which are per call (so the shared annotators stay
// read-only and any number of engine threads may use them at once). The caller registers the
// builders, so they serve its algo only.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "algo/annotator/annotator.h"

// Debug switches that stay on once set, for a caller whose locus debugging turns the read lines of
// its annotators on for the rest of the run (the integrated caller's detector). Engines on several
// threads set and read them: atomics, read relaxed, since a line more or less is all that a late
// view changes.
struct AnnotatorDebugSwitches {
    std::atomic<bool> depth{false};           // AD
    std::atomic<bool> qualSum{false};         // QSS
    std::atomic<bool> positionInRead{false};  // MEDIAN/MAD offsets
    void enableAll() {
        depth.store(true, std::memory_order_relaxed);
        qualSum.store(true, std::memory_order_relaxed);
        positionInRead.store(true, std::memory_order_relaxed);
    }
};

class AnnotationContextRUzozo : public AnnotationContext {
public:
    // Of the base context the annotators read: pos, ref (the record's REF), alts (the site's
    // alternatives; the one of this record at eventIndex), reads with readLikelihoods (one row of
    // 1 + alts.size() values per clip; a NaN first value: the read takes no part), the reference
    // window and the output columns (sampleNames, sampleIndex).
    int eventIndex = -1;
    const std::vector<int>* readFlags = nullptr;  // one status word per clip
    int flagMask = 0;                             // bits a read's word must hold to count
    int normalSampleIndex = -1;
    int tumorSampleIndex = -1;
    // Debug lines of the reads counted, for a debug locus of the calling engine only.
    bool debug = false;
    // With switches, also the lines of the annotators whose switch is on.
    const AnnotatorDebugSwitches* switches = nullptr;

    // Results (the offsets -1 when there is no tumour alternative read to measure).
    mutable int normalAltQualSum = 0;
    mutable int normalAltCount = 0;
    mutable double medianLeftOffset = -1.0;
    mutable double medianRightOffset = -1.0;
    mutable double madLeftOffset = -1.0;
    mutable double madRightOffset = -1.0;
    mutable int repeatUnitLength = 0;
    mutable std::string repeatUnit;
    mutable int refRepeatCount = 0;
    mutable int altRepeatCount = 0;
};

// Best and second-best entries of a row of n values (index 0 first): a later entry takes the lead
// only when it beats the best by more than 1e-6, the old best becoming second. The read supports
// best when best - second > 0.2; returns that index, or -1.
int duoweftSupportedAllele(const double* row, int n);

namespace duoweft {

class PositionInReadAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
};

class OxoGReadCountsAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
};

class BaseQualSumPerAlleleAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
};

class DepthPerAlleleAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
};

// The repeat search of the standard TandemRepeatAnnotator (tandemRepeat), on the record's REF
// and ALT, with its results kept in the context.
class TandemRepeatAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
};

extern const AnnotationHeaderRecord kPositionInReadTable[];
extern const AnnotationHeaderRecord kOxoGTable[];
extern const AnnotationHeaderRecord kQssTable[];
extern const AnnotationHeaderRecord kDepthTable[];
extern const AnnotationHeaderRecord kTandemRepeatTable[];

}  // namespace duoweft
