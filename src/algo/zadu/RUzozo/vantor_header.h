// The VCF header of Vantor's small-variant detector: every FILTER, FORMAT and INFO field the site
// calling (vantor_calling.h) and the region finishing (vantor_finish.h) write, and the annotations
// whose annotators declare their own fields.
//
// open() of the detector calls, in this order, before the annotators are built and the header is
// written: addSmallVariantBaseLines, selectSmallVariantAnnotations, the sample columns (tumour
// first), then addSmallVariantDetectorLines. Within a section the lines keep the order they were
// added in; the annotators' lines follow them.
#pragma once

class VCFHeader;
class VariantCallAlgo;

// The settings of the detector (DuoweftNovoBase::Param) that add or remove header lines.
struct SmallVariantHeaderChoices {
    bool phasing = true;
    bool rankSumPerSample = true;
    bool clusteredReadPosition = false;
    bool strandBias = false;
    bool annEntropy = false;
};

// The FILTER reasons, FORMAT AF/GQ/GT/PL and the INFO LODs and event counts; the clustered-read-
// position and strand-artifact filters' lines when their flags are set; HENTROPY with ann_entropy.
void addSmallVariantBaseLines(VCFHeader& h, const SmallVariantHeaderChoices& c);
// The annotations the annotators serve: AD, F1R2/F2R1 counts, FOXOG, QSS, RPA/RU/STR, the
// per-sample rank sums (with the rank-sum flag), PID/PGT with phasing (removed without), the read
// position offsets with the clustered-read-position filter, then FS and SOR. An ID no annotator
// serves for this algo stays unselected.
void selectSmallVariantAnnotations(VariantCallAlgo& algo, const SmallVariantHeaderChoices& c);
// The detector's depth, high-confidence and low-MAPQ FORMAT fields, NLODF and the Fisher p-values;
// the low-MAPQ INFO fields at the levels that write them (3 and 4).
void addSmallVariantDetectorLines(VCFHeader& h, int synLevel);
