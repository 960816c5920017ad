// The standard site and coverage annotators and the computations tests check on their own.
// The annotators register themselves (standard_annotators.cpp); callers select them by ID.
#pragma once

#include <string>
#include <vector>

#include "algo/annotator/annotator.h"

// One-sided mid-p value of the exact test for too many heterozygotes among diploid samples.
double excessHetPValue(int homRef, int het, int homVar);

// The tandem-repeat description of one ALT against REF: the repeat unit, and the repeat counts
// of REF and of the ALT over the following reference bases (from pos + 1 up to the window end).
// False when the ALT has REF's length or either count is 0 (nothing to write for the site).
struct TandemRepeat {
    std::string unit;
    int refCount = 0;
    int altCount = 0;
};
bool tandemRepeat(const Allele& ref, const Allele& alt, const char* following, int followingLength,
                  TandemRepeat& out);

class AlleleCountAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
};

class GQStatAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
};

class MQZeroAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
};

class GCContentAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
};

class InbreedingAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
};

class TandemRepeatAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
};

class CoverageAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
    void addHeaderLines(VCFHeader* header) override;
};
