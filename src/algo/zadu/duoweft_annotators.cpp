/*
 * Writes allele depths, base-quality sums, pair-orientation counts, read-position medians and
 * tandem-repeat fields for a site. The read-based annotators take the reads of one sample column
 * through counts(), judge each by its row of log10 likelihoods with a margin of 0.2, and sum up;
 * the repeat annotator looks only at the alleles and the reference behind them. Several also leave
 * results in the context, such as the normal's alt count or the repeat counts, where code that
 * receives the same context later can read them. The annotators themselves store nothing between
 * calls.
 */
#include "algo/zadu/duoweft_annotators.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <typeinfo>

#include "algo/annotator/standard_annotators.h"
#include "algo/zadu/power_calculator.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip_type.h"

// Returns the column a read supports, 0 for the reference, or -1 when it decides nothing. The best
// value must beat the second by more than 0.2 in log10, a factor of about 1.6: a row of -1.0,
// -1.5, -6.0 gives 0, while -1.0, -1.1, -6.0 gives -1. Without a second allele to compare there is
// no answer either.
int duoweftSupportedAllele(const double* row, int n) {
    constexpr double kTie = 0.000001, kMargin = 0.2;
    int best = -1, second = -1;
    bestTwoAlleles(row, n, kTie, best, second);
    if (second < 0) return -1;
    return row[best] - row[second] > kMargin ? best : -1;
}

namespace duoweft {

// In these tables a leading 1 marks an INFO field and 0 a per-sample FORMAT field, which has to
// agree with the addInfo or addFormat call that writes it. The row with a null name ends the
// table.
const AnnotationHeaderRecord kPositionInReadTable[] = {
    {1, "MEDIAN_LEFT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the left end of the tumor read and the variant\""},
    {1, "MEDIAN_RIGHT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the variant and the right end of the tumor read\""},
    {1, "MAD_LEFT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the left end of the tumor read and the "
     "variant\""},
    {1, "MAD_RIGHT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the variant and the right end of the "
     "tumor read\""},
    {0, nullptr, nullptr, nullptr, nullptr}};
const AnnotationHeaderRecord kOxoGTable[] = {
    {0, "ALT_F1R2", "1", "Integer", "\"Count of reads in F1R2 pair orientation supporting the alternate allele\""},
    {0, "ALT_F2R1", "1", "Integer", "\"Count of reads in F2R1 pair orientation supporting the alternate allele\""},
    {0, "FOXOG", "1", "Float", "\"Fraction of alt reads indicating OxoG error\""},
    {0, "REF_F1R2", "1", "Integer", "\"Count of reads in F1R2 pair orientation supporting the reference allele\""},
    {0, "REF_F2R1", "1", "Integer", "\"Count of reads in F2R1 pair orientation supporting the reference allele\""},
    {0, nullptr, nullptr, nullptr, nullptr}};
const AnnotationHeaderRecord kQssTable[] = {
    {0, "QSS", ".", "Integer", "\"Sum of base quality scores for each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr}};
const AnnotationHeaderRecord kDepthTable[] = {
    {0, "AD", ".", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {0, nullptr, nullptr, nullptr, nullptr}};
const AnnotationHeaderRecord kTandemRepeatTable[] = {
    {1, "RPA", ".", "Integer", "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {1, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {1, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {0, nullptr, nullptr, nullptr, nullptr}};

namespace {

// A wrong context is a programming error: std::bad_cast.
const AnnotationContextRUzozo& ruzozo(const AnnotationContext& ctx) {
    return dynamic_cast<const AnnotationContextRUzozo&>(ctx);
}

// Taken from c.alts and not from rec.ALT, as this is the stride of the likelihood matrix.
size_t rowWidth(const AnnotationContextRUzozo& c) { return c.alts->size() + 1; }

// The common conditions of a read in column col: a row, the caller's flag bits, the column's
// sample.
bool counts(const AnnotationContextRUzozo& c, size_t i, size_t col) {
    const double* row = c.readLikelihoods + i * rowWidth(c);
    // NaN in the first column marks a read that takes no part in the site.
    if (std::isnan(row[0])) return false;
    // The whole mask is required, not just one of its bits: with mask 6, flags of 2 fail.
    if (c.readFlags && ((*c.readFlags)[i] & c.flagMask) != c.flagMask) return false;
    const Read* r = (*c.reads)[i].read;
    // A column number is not a sample index; sampleIndex translates it. A read without a read
    // group belongs to no column.
    return r->readGroup && r->readGroup->sampleIndex == (*c.sampleIndex)[col];
}

// Leaves out 0 and also 255, which in SAM means that no mapping quality is available.
bool countableMapq(int mapq) { return mapq >= 1 && mapq <= 254; }

// The member pointer lets one helper serve each annotator's switch. A relaxed load is enough
// because the switch only gates debug prints and orders no other data.
bool debugOn(const AnnotationContextRUzozo& c, const std::atomic<bool> AnnotatorDebugSwitches::*which) {
    return c.debug || (c.switches && (c.switches->*which).load(std::memory_order_relaxed));
}

// The range check on eventIndex guarantees that column eventIndex + 1 exists in the row. When this
// fails, the read-based annotators write no field.
bool haveReads(const AnnotationContextRUzozo& c) {
    return c.reads && c.readLikelihoods && c.alts && c.sampleNames && c.sampleIndex && c.eventIndex >= 0 &&
           (size_t)c.eventIndex < c.alts->size();
}

}  // namespace

void DepthPerAlleleAnnotator::annotate(VCFRecord& rec, const AnnotationContext& base) const {
    const AnnotationContextRUzozo& c = ruzozo(base);
    if (!haveReads(c)) return;
    const size_t n = rowWidth(c), alt = (size_t)c.eventIndex + 1;
    const bool debug = debugOn(c, &AnnotatorDebugSwitches::depth);
    for (size_t col = 0; col < c.sampleNames->size(); ++col) {
        int ref = 0, alts = 0;
        for (size_t i = 0; i < c.reads->size(); ++i) {
            if (!counts(c, i, col)) continue;
            const double* row = c.readLikelihoods + i * n;
            // Compares the reference with this alternative alone, unlike duoweftSupportedAllele.
            // With reference -5, this allele -3 and another allele -1, the read counts as alt here
            // but not in QSS. Reads within the margin count for neither side, and mapping quality
            // is not checked, so AD and the other counts need not agree.
            if (row[0] - row[alt] > 0.2) {
                ++ref;
            } else if (row[alt] - row[0] > 0.2) {
                ++alts;
                if (debug)
                    std::fprintf(stderr, "AD alt for %s : R%d %s \n", (*c.sampleNames)[col].c_str(), (int)i,
                                 (*c.reads)[i].read->name);
            }
        }
        addFormat(rec, (*c.sampleNames)[col].c_str(), "AD", "%d,%d", ref, alts);
        // Set only when the normal has a column; otherwise the context keeps the value it came
        // with.
        if ((*c.sampleIndex)[col] == c.normalSampleIndex) c.normalAltCount = alts;
    }
}

void BaseQualSumPerAlleleAnnotator::annotate(VCFRecord& rec, const AnnotationContext& base) const {
    const AnnotationContextRUzozo& c = ruzozo(base);
    if (!haveReads(c)) return;
    const size_t n = rowWidth(c);
    const int alt = c.eventIndex + 1;
    const bool debug = debugOn(c, &AnnotatorDebugSwitches::qualSum);
    for (size_t col = 0; col < c.sampleNames->size(); ++col) {
        const bool normal = (*c.sampleIndex)[col] == c.normalSampleIndex;
        int refSum = 0, altSum = 0;
        for (size_t i = 0; i < c.reads->size(); ++i) {
            if (!counts(c, i, col)) continue;
            const Read* r = (*c.reads)[i].read;
            // The normal's poorly mapped reads count too: evidence of the allele there is what matters.
            if (!normal && !countableMapq(r->mapq)) continue;
            const int best = duoweftSupportedAllele(c.readLikelihoods + i * n, (int)n);
            // The end is exclusive, so a read with end equal to pos has no base at the site.
            if (best < 0 || r->end <= c.pos) continue;
            int qs = 0, qe = 0;
            // The bounds on qs protect the index into quals below.
            if (!r->getAlignment(c.pos, r->end, qs, qe) || qs < 0 || qs >= r->length) continue;
            // One base per read, the one aligned at pos, even for an indel: two alt reads with
            // qualities 30 and 35 there give an alt sum of 65.
            const int q = r->quals[qs];
            if (best == 0) {
                refSum += q;
            } else if (best == alt) {
                altSum += q;
                if (debug) std::fprintf(stderr, "QSS alt : %s %d\n", r->name, q);
            }
        }
        addFormat(rec, (*c.sampleNames)[col].c_str(), "QSS", "%d,%d", refSum, altSum);
        if (normal) c.normalAltQualSum = altSum;
    }
}

void OxoGReadCountsAnnotator::annotate(VCFRecord& rec, const AnnotationContext& base) const {
    const AnnotationContextRUzozo& c = ruzozo(base);
    if (!haveReads(c)) return;
    const size_t n = rowWidth(c);
    const int alt = c.eventIndex + 1;
    const bool substitution = rec.REF.len == 1 && !rec.ALT.empty() && rec.ALT[0].len == 1;
    for (size_t col = 0; col < c.sampleNames->size(); ++col) {
        const bool normal = (*c.sampleIndex)[col] == c.normalSampleIndex;
        int altF1R2 = 0, altF2R1 = 0, refF1R2 = 0, refF2R1 = 0;
        for (size_t i = 0; i < c.reads->size(); ++i) {
            if (!counts(c, i, col)) continue;
            const Read* r = (*c.reads)[i].read;
            // Orientation is defined by a pair, so single-end reads are left out.
            if (!(r->flag & BAM_FPAIRED)) continue;
            if (!normal && !countableMapq(r->mapq)) continue;
            const int best = duoweftSupportedAllele(c.readLikelihoods + i * n, (int)n);
            // True for a forward first read and for a reverse second read, so the two mates of a
            // normally facing pair fall into the same class.
            const bool f1r2 = ((r->flag & BAM_FREVERSE) != 0) != ((r->flag & BAM_FREAD1) != 0);
            if (best == 0) {
                ++(f1r2 ? refF1R2 : refF2R1);
            } else if (best == alt) {
                ++(f1r2 ? altF1R2 : altF2R1);
            }
        }
        const char* name = (*c.sampleNames)[col].c_str();
        addFormat(rec, name, "ALT_F1R2", "%d", altF1R2);
        addFormat(rec, name, "ALT_F2R1", "%d", altF2R1);
        addFormat(rec, name, "REF_F1R2", "%d", refF1R2);
        addFormat(rec, name, "REF_F2R1", "%d", refF2R1);
        const int altReads = altF1R2 + altF2R1;
        // With no alt reads the ratio would divide by zero, and the lean has a meaning only for a
        // substitution; both cases write a dot.
        if (altReads > 0 && substitution) {
            // An oxidised G reads as T on the strand of the first read: its artifact reads lean to
            // one orientation, which one depending on the strand of the reference base.
            const char b = rec.REF.bases[0];
            // With 9 alt reads in F1R2 and 1 in F2R1, a REF of G gives 0.900 and a REF of C gives
            // 0.100.
            const int lean = b == 'A' || b == 'C' ? altF2R1 : altF1R2;
            addFormat(rec, name, "FOXOG", "%.3f", (double)lean / altReads);
        } else {
            addFormat(rec, name, "FOXOG", "%s", ".");
        }
    }
}

void PositionInReadAnnotator::annotate(VCFRecord& rec, const AnnotationContext& base) const {
    const AnnotationContextRUzozo& c = ruzozo(base);
    // Reset before the first early return, so a context used for several records never carries
    // offsets over; -1 means that none was measured.
    c.medianLeftOffset = c.medianRightOffset = c.madLeftOffset = c.madRightOffset = -1.0;
    if (!haveReads(c)) return;
    // These are INFO fields of the tumour, so only its column is looked up; without one nothing is
    // written.
    size_t col = 0;
    while (col < c.sampleIndex->size() && (*c.sampleIndex)[col] != c.tumorSampleIndex) ++col;
    if (col == c.sampleIndex->size()) return;
    const size_t n = rowWidth(c);
    const bool debug = debugOn(c, &AnnotatorDebugSwitches::positionInRead);
    std::vector<uint64_t> left, right;
    for (size_t i = 0; i < c.reads->size(); ++i) {
        if (!counts(c, i, col)) continue;
        const Read* r = (*c.reads)[i].read;
        if (!countableMapq(r->mapq)) continue;
        // Below 1 covers the reference (0) and undecided reads (-1). A read that supports another
        // alternative than eventIndex still counts.
        if (duoweftSupportedAllele(c.readLikelihoods + i * n, (int)n) < 1) continue;
        int qs = 0, qe = 0;
        if (!r->getAlignment(c.pos, (Locus)rec.end, qs, qe)) continue;
        // Tested before the cast, since a negative offset would turn into a huge unsigned value.
        if (qs >= 0) {
            left.push_back((uint64_t)qs);
            if (debug) std::fprintf(stderr, "LEFT_PIR add read %s value %d\n", r->name, qs);
        }
        // In a read of 100 bases with the variant at index 30, the left offset is 30 and the right
        // one 69.
        const int rightOffset = r->length - 1 - qs;
        if (rightOffset >= 0) {
            right.push_back((uint64_t)rightOffset);
            if (debug) std::fprintf(stderr, "RIGHT_PIR add read %s value %d\n", r->name, rightOffset);
        }
    }
    if (!left.empty()) {
        calcMedianMad(left, c.medianLeftOffset, c.madLeftOffset);
        addInfo(rec, "MEDIAN_LEFT_OFFSET", "%.2f", c.medianLeftOffset);
        addInfo(rec, "MAD_LEFT_OFFSET", "%.2f", c.madLeftOffset);
    }
    if (!right.empty()) {
        calcMedianMad(right, c.medianRightOffset, c.madRightOffset);
        addInfo(rec, "MEDIAN_RIGHT_OFFSET", "%.2f", c.medianRightOffset);
        addInfo(rec, "MAD_RIGHT_OFFSET", "%.2f", c.madRightOffset);
    }
}

void TandemRepeatAnnotator::annotate(VCFRecord& rec, const AnnotationContext& base) const {
    const AnnotationContextRUzozo& c = ruzozo(base);
    if (rec.ALT.empty()) return;
    const Allele& ref = rec.REF;
    const Allele& alt = rec.ALT[0];
    const char* following = nullptr;
    int followingLength = 0;
    // Index of the base after pos within the window: with refStart 1000 and pos 1200 it is 201. If
    // it falls outside the window, following stays null with length 0.
    const long from = (long)c.pos + 1 - c.refStart;
    if (c.refWindow && from >= 0 && from < (long)(c.refWindowEnd - c.refWindow)) {
        following = c.refWindow + from;
        followingLength = (int)(c.refWindowEnd - following);
    }
    TandemRepeat t;
    if (!tandemRepeat(ref, alt, following, followingLength, t)) return;
    // A shorter allele that breaks the unit's pattern can give a negative count: that is no repeat
    // of the unit, and written as RPA it would claim one (and could count as a contraction).
    if (t.refCount < 0 || t.altCount < 0) return;
    // Each field is written only if it was requested, whereas the context below is filled
    // regardless.
    if (hasInfo("RU")) addInfo(rec, "RU", "%s", t.unit.c_str());
    if (hasInfo("STR")) rec.setInfoFlag("STR", true);
    if (hasInfo("RPA")) {
        // Two values under one key, reference first: a unit repeated 5 times and shortened to 4
        // gives RPA 5,4.
        addInfo(rec, "RPA", "%d", t.refCount);
        addInfo(rec, "RPA", "%d", t.altCount);
    }
    // Reached only for a real repeat; after an early return these context fields keep what the
    // caller put there.
    c.repeatUnitLength = (int)t.unit.size();
    c.repeatUnit = t.unit;
    c.refRepeatCount = t.refCount;
    c.altRepeatCount = t.altCount;
}

}  // namespace duoweft
