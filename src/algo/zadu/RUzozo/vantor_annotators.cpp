/*
 * Turns the reads at one record's site into per-sample FORMAT values: rank-sum z-scores, the mean
 * distance from the read end and the mean neighbouring base quality. For an output column,
 * annotate filters the reads, assigns them to REF or ALT by likelihood, finds the base at the site
 * through offsetForRankSums and collects the values that writeZ scores. Nothing is kept between
 * records except the process-wide debug switches. The builder objects at the end tie this
 * annotator and Duoweft's to the small-variant detector.
 */
#include "algo/zadu/RUzozo/vantor_annotators.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>

#include "algo/zadu/RUzozo/duoweft_novo.h"
#include "base/math_tables.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip_type.h"

double calcRankSum(const int* direction, const std::vector<double>& a, const std::vector<double>& b) {
    return rankSumOfValues(direction, a, b);
}

// The local static is built on the first call, so the switches can also be reached during static
// initialisation.
AnnotatorDebugSwitches& vantorAnnotatorDebug() {
    static AnnotatorDebugSwitches switches;
    return switches;
}

namespace vantor {

const AnnotationHeaderRecord kRankSumPerSampleTable[] = {
    {0, "BaseQRankSumPS", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities per sample\""},
    {0, "ClippingRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases per sample\""},
    {0, "MQRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities per sample\""},
    {0, "ReadPosRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias per sample\""},
    {0, "ReadPosEndDistPS", "1", "Float", "\"Mean distance from either end of read per sample\""},
    {0, "NBQPS", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides per sample\""},
    {0, nullptr, nullptr, nullptr, nullptr}};

namespace {

// The values of one allele's reads in one column.
struct AlleleValues {
    std::vector<double> baseQual, mapQual, position, clipping;
};

// The read offset of pos in r inside its fragment window: the base at pos in an M/=/X block, the
// base before a deletion that covers pos; -1 when the read has none there.
int offsetForRankSums(const Read& r, Locus pos) {
    Read::AlignIter it;
    r.initAlignIter(it, 0, std::numeric_limits<Locus>::max(), Read::SNP | Read::DEL);
    // lo and hi go through fragmentWindow and back into the iterator, so the walk covers the
    // window that call leaves.
    Locus lo = it.windowStart, hi = it.windowEnd;
    fragmentWindow(r, lo, hi);
    it.windowStart = lo;
    it.windowEnd = hi;
    while (r.nextAlignBlock(it)) {
        // Blocks ending at or before pos are passed over. With pos 104, a match block from
        // reference 100 and read offset 20 gives 24. A deletion over pos with readBlockStart 30
        // gives 29; with readBlockStart 0 it gives -1, which annotate rejects.
        if (it.refPos <= pos) continue;
        if (it.refBlockStart > pos) return -1;
        return it.type == Read::DEL ? it.readBlockStart - 1 : it.readBlockStart + (int)(pos - it.refBlockStart);
    }
    return -1;
}

void writeZ(const Annotator& a, VCFRecord& rec, const char* sample, const char* id, const std::vector<double>& alt,
            const std::vector<double>& ref) {
    const int direction = -1;
    // The ALT values go first, which fixes the sign of the score. If either list is empty the
    // result is NaN and the key is left out.
    const double z = calcRankSum(&direction, alt, ref);
    if (!std::isnan(z)) a.addFormat(rec, sample, id, "%.3f", z);
}

}  // namespace

void RankSumPerSampleAnnotator::annotate(VCFRecord& rec, const AnnotationContext& base) const {
    const AnnotationContextRUzozo& c = dynamic_cast<const AnnotationContextRUzozo&>(base);
    if (!c.reads || !c.readLikelihoods || !c.alts || !c.sampleNames || !c.sampleIndex || c.eventIndex < 0 ||
        (size_t)c.eventIndex >= c.alts->size())
        return;
    // A likelihood row holds REF in column 0 and then the ALTs: with two ALTs and eventIndex 1, n
    // is 3 and the annotated ALT is column 2.
    const size_t n = c.alts->size() + 1;
    const int alt = c.eventIndex + 1;
    for (size_t col = 0; col < c.sampleNames->size(); ++col) {
        const int sample = (*c.sampleIndex)[col];
        const bool normal = sample == c.normalSampleIndex;
        AlleleValues values[2];  // REF, ALT
        int64_t posSum = 0, nbqSum = 0;
        int posCount = 0, nbqCount = 0;
        for (size_t i = 0; i < c.reads->size(); ++i) {
            const double* row = c.readLikelihoods + i * n;
            // NaN in column 0 takes the whole read out, whatever its other columns hold.
            if (std::isnan(row[0])) continue;
            if (c.readFlags && ((*c.readFlags)[i] & c.flagMask) != c.flagMask) continue;
            const ReadClip& clip = (*c.reads)[i];
            Read* r = clip.read;
            if (!r->readGroup || r->readGroup->sampleIndex != sample) continue;
            // MAPQ 0 and 255 (unavailable in SAM) are dropped, but the normal's column keeps them.
            if (!normal && !(r->mapq >= 1 && r->mapq <= 254)) continue;
            const int best = duoweftSupportedAllele(row, (int)n);
            if (best != 0 && best != alt) continue;
            const bool isAlt = best == alt;
            AlleleValues& v = values[isAlt ? 1 : 0];
            const uint8_t* quals = r->getQuals();
            const int L = r->length;
            const int o = offsetForRankSums(*r, c.pos);
            // A read without a base at the site skips this block but still adds its clipping
            // value, so the lists can differ in length.
            if (o >= 0 && o < L) {
                v.baseQual.push_back(quals[o]);
                v.mapQual.push_back(r->mapq);
                // Distance to the nearer end: with L 100, offset 30 gives 30 and offset 70 gives
                // 29.
                const int d = o < L / 2 ? o : L - 1 - o;
                v.position.push_back(d);
                posSum += d;
                ++posCount;
                if (isAlt) {
                    // The window is cut at the read's ends and includes the base itself: offset 2
                    // in a read of 100 covers offsets 0 to 7, eight values.
                    for (int k = std::max(0, o - 5); k <= std::min(L - 1, o + 5); ++k) {
                        nbqSum += quals[k];
                        ++nbqCount;
                    }
                }
            }
            // The read's bases outside the clip the caller used.
            v.clipping.push_back(L - clip.eoff + clip.soff);
        }
        const char* name = (*c.sampleNames)[col].c_str();
        writeZ(*this, rec, name, "BaseQRankSumPS", values[1].baseQual, values[0].baseQual);
        writeZ(*this, rec, name, "ClippingRankSumPS", values[1].clipping, values[0].clipping);
        writeZ(*this, rec, name, "MQRankSumPS", values[1].mapQual, values[0].mapQual);
        writeZ(*this, rec, name, "ReadPosRankSumPS", values[1].position, values[0].position);
        // This mean pools REF and ALT reads, while NBQPS below takes ALT reads alone. A zero count
        // leaves the key out instead of dividing by zero.
        if (posCount) addFormat(rec, name, "ReadPosEndDistPS", "%.3f", (double)posSum / posCount);
        if (nbqCount) addFormat(rec, name, "NBQPS", "%.3f", (double)nbqSum / nbqCount);
    }
}

namespace {

// The builders are not named again: constructing them is what registers the annotators. The rank
// argument, not the order of definition here, decides the annotation order.
AlgoSpecificAnnotatorBuilder<duoweft::TandemRepeatAnnotator, DuoweftNovoBase> gTandemRepeat(
    duoweft::kTandemRepeatTable, RANK_TANDEM_REPEAT);
AlgoSpecificAnnotatorBuilder<duoweft::DepthPerAlleleAnnotator, DuoweftNovoBase> gDepth(duoweft::kDepthTable,
                                                                                       RANK_DEPTH_PER_ALLELE);
AlgoSpecificAnnotatorBuilder<duoweft::BaseQualSumPerAlleleAnnotator, DuoweftNovoBase> gQss(duoweft::kQssTable,
                                                                                           RANK_QUAL_SUM_PER_ALLELE);
AlgoSpecificAnnotatorBuilder<RankSumPerSampleAnnotator, DuoweftNovoBase> gRankSum(kRankSumPerSampleTable,
                                                                                  RANK_RANK_SUM_PER_SAMPLE);
AlgoSpecificAnnotatorBuilder<duoweft::OxoGReadCountsAnnotator, DuoweftNovoBase> gOxoG(duoweft::kOxoGTable,
                                                                                      RANK_OXOG_READ_COUNTS);
AlgoSpecificAnnotatorBuilder<duoweft::PositionInReadAnnotator, DuoweftNovoBase> gPositionInRead(
    duoweft::kPositionInReadTable, RANK_POSITION_IN_READ);

}  // namespace

}  // namespace vantor
