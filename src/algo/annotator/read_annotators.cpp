/*
 * Computes annotations that compare the reads behind REF with those behind ALT: strand bias,
 * rank-sum scores with two read-level means, and per-sample medians. The first two annotators
 * choose among three inputs, namely pileup bases, reads with allele likelihoods, or raw texts
 * already in the record, and reduce them to 2x2 tables or value lists before the shared statistics
 * run. In gVCF mode they write mergeable counts or histograms in place of allele-specific scores;
 * addHeaderLines swaps the requested IDs to match, so it has to run before annotate. The median
 * annotator works from likelihoods alone.
 */
#include "algo/annotator/read_annotators.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "algo/annotator/raw_data.h"
#include "base/math_tables.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"
#include "readdata/vcf/vcf_header.h"

namespace {

// Rows with number "A" hold one value per ALT, while an AS_RAW_ row is a single string covering
// the alleles together. addHeaderLines settles which of the two forms is in use. The row of null
// pointers closes the table.
const AnnotationHeaderRecord kRankSumTable[] = {
    {1, "BaseQRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "ClippingRankSum", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases\""},
    {1, "MQRankSum", "1", "Float", "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "ReadPosRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {1, "ReadPosEndDist", "1", "Float", "\"Mean distance from either end of read\""},
    {1, "NBQ", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides\""},
    {1, "AS_BaseQRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "AS_MQRankSum", "A", "Float",
     "\"Allele-specific Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "AS_ReadPosRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {1, "AS_RAW_BaseQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "AS_RAW_MQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "AS_RAW_ReadPosRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Rows that begin with 1 are written with addInfo, rows that begin with 2 with addFormat. SB and
// AS_SB_TABLE hold the counts from which FS, SOR and their allele-specific forms can be computed
// again after records are combined.
const AnnotationHeaderRecord kStrandBiasTable[] = {
    {1, "FS", "1", "Float", "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "SOR", "1", "Float", "\"Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {1, "AS_FS", "A", "Float",
     "\"Allele-specific phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "AS_SOR", "A", "Float",
     "\"Allele-specific Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {1, "AS_SB_TABLE", "1", "String", "\"Allele-specific forward/reverse read counts for strand bias tests\""},
    {2, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias\""},
    {2, "SAC", ".", "Integer",
     "\"Number of reads on the forward and reverse strand supporting each allele (including reference)\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Chooses how values of an ID are combined over records: histograms can be added without loss,
// whereas finished Z-scores cannot, so for those the median is taken.
class RankSumBuilder : public TemplateAnnotatorBuilder<RankSumAnnotator> {
public:
    using TemplateAnnotatorBuilder::TemplateAnnotatorBuilder;
    Annotator::RawData* createRawData(const char* id) override {
        // Seven characters cover the whole prefix, so "AS_BaseQRankSum" does not match and falls
        // through to the median.
        if (!std::strncmp(id, "AS_RAW_", 7)) return new ASKVRawData(id);
        return new MedianRawData(id);
    }
};

// Strand counts add up across records, two per allele (forward, reverse), so the allele-specific
// table is summed; any other ID gets the median.
class StrandBiasBuilder : public TemplateAnnotatorBuilder<StrandBiasAnnotator> {
public:
    using TemplateAnnotatorBuilder::TemplateAnnotatorBuilder;
    Annotator::RawData* createRawData(const char* id) override {
        if (!std::strcmp(id, "AS_SB_TABLE")) return new ASSumRawData<int>(id, 2);
        return new MedianRawData(id);
    }
};

const AnnotationHeaderRecord kMedianMetricsTable[] = {
    {2, "MBQ", "A", "Integer", "\"median base quality\""},
    {2, "MPOS", "A", "Integer", "\"median distance from end of read\""},
    {2, "MFRL", "R", "Integer", "\"median fragment length\""},
    {2, "MMQ", "A", "Integer", "\"median mapping quality\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

class MedianMetricsBuilder : public TemplateAnnotatorBuilder<MedianMetricsAnnotator> {
public:
    using TemplateAnnotatorBuilder::TemplateAnnotatorBuilder;
    Annotator::RawData* createRawData(const char* id) override { return new MedianRawData(id); }
};

MedianMetricsBuilder medianMetricsBuilder(kMedianMetricsTable, RANK_MEDIAN_METRICS);
RankSumBuilder rankSumBuilder(kRankSumTable, RANK_RANK_SUM);
StrandBiasBuilder strandBiasBuilder(kStrandBiasTable, RANK_STRAND_BIAS);

// Kept alleles: REF and every ALT entry of non-zero length; their compact index counts them.
std::vector<int> compactIndex(const std::vector<Allele>& alts) {
    // For ALT lengths 1, 0, 1 the result is {0, 1, -1, 2}: the zero-length entry has no index and
    // the one after it moves up.
    std::vector<int> c(alts.size() + 1, -1);
    int k = 0;
    c[0] = k++;
    for (size_t j = 0; j < alts.size(); ++j)
        if (alts[j].len > 0) c[j + 1] = k++;
    return c;
}

// The read offset of pos over the read's blocks of the mask, in the window narrowed to the
// fragment; a block without read bases (a deletion) gives its read end. -1 when no block holds pos.
int offsetAt(const Read& r, Locus pos, int mask) {
    Locus lo = r.start, hi = r.end;
    fragmentWindow(r, lo, hi);
    if (lo >= hi) return -1;
    Read::AlignIter it;
    r.initAlignIter(it, lo, hi, mask);
    while (r.nextAlignBlock(it)) {
        // Blocks come in reference order, so one that starts beyond pos ends the search.
        if (it.refBlockStart > pos) break;
        if (pos < it.refPos) {
            // A block that advanced no read base is a deletion. The offset returned for it can
            // equal the read length, so callers must compare it with r->length before indexing. An
            // aligned block at reference 100 and read offset 10 gives 13 for pos 103.
            if (it.readPos == it.readBlockStart) return it.readPos;
            return it.readBlockStart + (int)(pos - it.refBlockStart);
        }
    }
    return -1;
}

bool strandReverse(const Read* r) { return (r->flag & BAM_FREVERSE) != 0; }

void addTable(int* to, const int* t) {
    for (int i = 0; i < 4; ++i) to[i] += t[i];
}

int total(const int* t) { return t[0] + t[1] + t[2] + t[3]; }

// FS of a p-value: never negative, +0 for p = 1.
double phredP(double p) { return std::max(0.0, -10.0 * std::log10(p)); }

}  // namespace

// ---- Fisher's exact test and the odds ratio ----------------------------------------------

double fisherTableProbability(const int t[4]) {
    // Hypergeometric probability of the table with its row and column sums fixed: the factorials
    // of those four sums, divided by the factorials of the four cells and of the total. Adding
    // logarithms avoids factorials too large for a double. The table {1, 0, 0, 1} gives 1 / 2! =
    // 0.5.
    const int n = t[0] + t[1] + t[2] + t[3];
    return std::pow(10.0, log10Factorial(t[0] + t[1]) + log10Factorial(t[2] + t[3]) + log10Factorial(t[0] + t[2]) +
                              log10Factorial(t[1] + t[3]) - log10Factorial(t[0]) - log10Factorial(t[1]) -
                              log10Factorial(t[2]) - log10Factorial(t[3]) - log10Factorial(n));
}

double fisherExactTest(const int* limit, int t[4], bool oneSided) {
    const long n = (long)t[0] + t[1] + t[2] + t[3];
    // Large tables are scaled down in the caller's array, with fractions cut off. With a limit of
    // 200, the cells 500, 300, 150, 50 have n = 1000 and f = 0.2 and become 100, 60, 30, 10. A
    // null limit turns scaling off.
    if (limit && n > 2L * *limit) {
        const double f = (double)*limit / (double)n;
        for (int i = 0; i < 4; ++i) t[i] = (int)(t[i] * f);
    }
    const double p0 = fisherTableProbability(t);
    // The small relative slack lets an equally probable table count even when rounding puts it a
    // hair above p0.
    const double threshold = p0 + p0 * 1e-10;
    auto walk = [&](int d, bool& moreProbable) {
        int w[4] = {t[0], t[1], t[2], t[3]};
        double sum = 0;
        for (;;) {
            // Each step keeps the row and column sums, and the walk ends when a cell goes
            // negative. From {3, 0, 0, 3}, with p0 = 0.05, d = 1 passes {2, 1, 1, 2} and {1, 2, 2,
            // 1} at 0.45 without adding them, then adds 0.05 for {0, 3, 3, 0}. The other direction
            // stops at once, so the two-sided p is 0.1.
            w[0] -= d;
            w[3] -= d;
            w[1] += d;
            w[2] += d;
            if (w[0] < 0 || w[1] < 0 || w[2] < 0 || w[3] < 0) break;
            const double p = fisherTableProbability(w);
            if (p <= threshold)
                sum += p;
            else
                moreProbable = true;  // also for a NaN probability
        }
        return sum;
    };
    bool metA = false, metB = false;
    const double sumA = walk(1, metA), sumB = walk(-1, metB);
    double p;
    // For the one-sided test, a more probable table in one direction means that the observed one
    // lies in the opposite tail, so that tail's sum is used. When neither direction has one, the
    // smaller sum is taken.
    if (!oneSided)
        p = p0 + sumA + sumB;
    else if (metA)
        p = p0 + sumB;
    else if (metB)
        p = p0 + sumA;
    else
        p = p0 + std::min(sumA, sumB);
    return p > 1 ? 1.0 : p;
}

double symmetricOddsRatio(int t[4]) {
    // One is added to each cell in the caller's array, so no divisor is zero, but the array no
    // longer holds the plain counts afterwards. An empty table becomes all ones: R and both ratios
    // are 1, and the result is ln 2, about 0.693.
    for (int i = 0; i < 4; ++i) ++t[i];
    const double a = t[0], b = t[1], c = t[2], d = t[3];
    const double R = (a * d) / (b * c);
    const double refRatio = std::min(a, b) / std::max(a, b);
    const double altRatio = std::min(c, d) / std::max(c, d);
    // R + 1 / R is the same when the strands are swapped. Dividing by altRatio raises the score
    // when the ALT reads are more one-sided than the REF reads.
    return std::log((R + 1 / R) * refRatio / altRatio);
}

double rankSum(const int* direction, const std::vector<int>& alt, const std::vector<int>& ref) {
    return rankSumOfValues(direction, alt, ref);
}

// ---- StrandBiasAnnotator -------------------------------------------------------------------

void StrandBiasAnnotator::addHeaderLines(VCFHeader* header) {
    // gVCF output trades finished scores for the counts behind them, since counts can still be
    // added when records are combined. Asking for either score of a pair is enough to get the
    // counts.
    if (gvcfMode) {
        if (info.count("FS") || info.count("SOR")) {
            info.erase("FS");
            info.erase("SOR");
            format.insert("SB");
        }
        if (info.count("AS_FS") || info.count("AS_SOR")) {
            info.erase("AS_FS");
            info.erase("AS_SOR");
            info.insert("AS_SB_TABLE");
        }
    } else {
        // The opposite trade for final output: a requested count table brings both scores computed
        // from it. Both trades come before the base-class call so that it works with the settled
        // ID sets.
        if (format.count("SB")) {
            format.erase("SB");
            info.insert("FS");
            info.insert("SOR");
        }
        if (info.count("AS_SB_TABLE")) {
            info.erase("AS_SB_TABLE");
            info.insert("AS_FS");
            info.insert("AS_SOR");
        }
    }
    Annotator::addHeaderLines(header);
}

void StrandBiasAnnotator::annotate(VCFRecord& rec, const AnnotationContext& ctx) const {
    const std::vector<Allele>& alts = *ctx.alts;
    const size_t nAll = alts.size() + 1;
    const size_t nSamples = ctx.sampleNames ? ctx.sampleNames->size() : 0;
    // Cells run REF forward, REF reverse, ALT forward, ALT reverse. tableAll takes samples with at
    // least one counted read and feeds SOR. tableA and tableB take samples with more than two and
    // feed FS, tableB only in the pileup branch.
    int tableA[4] = {0, 0, 0, 0}, tableB[4] = {0, 0, 0, 0}, tableAll[4] = {0, 0, 0, 0};
    bool seen = false;
    bool pileupSource = false;
    // Per-allele forward and reverse counts over every allele (site total of source 2, or parsed).
    std::vector<int> CS(2 * nAll, 0);
    bool haveCS = false;
    auto writeAS = [&](const std::vector<int>& counts) {
        for (size_t k = 1; k < nAll; ++k) {
            if (alts[k - 1].len == 0) continue;
            // counts has two slots per allele, zero-length ones included, so ALT k sits at 2k and
            // 2k + 1. The copy u is needed because fisherExactTest may scale t in place, while the
            // odds ratio is taken from the unscaled counts.
            int t[4] = {counts[0], counts[1], counts[2 * k], counts[2 * k + 1]};
            int u[4] = {t[0], t[1], t[2], t[3]};
            addInfo(rec, "AS_FS", "%.3f", phredP(fisherExactTest(&fisherLimit, t, false)));
            addInfo(rec, "AS_SOR", "%.3f", symmetricOddsRatio(u));
        }
    };
    if (ctx.variantType == 1 && ctx.pileup) {
        pileupSource = true;
        for (size_t s = 0; s < nSamples; ++s) {
            int T1[4] = {0, 0, 0, 0}, T2[4] = {0, 0, 0, 0};
            for (Read* r : *ctx.pileup) {
                // This relies on the pileup being ordered by start: the first read that starts
                // beyond pos ends the scan.
                if (r->start > ctx.pos) break;
                if (r->end <= ctx.pos || ctx.readColumn(r) != (int)s) continue;
                // Set before the quality filters, so a covered site whose reads are all rejected
                // still gets its scores; empty tables give an FS of 0.000 and an SOR of 0.693.
                seen = true;
                if (r->mapq == 0 || r->mapq == 255) continue;
                const int off = offsetAt(*r, ctx.pos, Read::SNP);
                if (off < 0 || off >= r->length) continue;
                const int q = r->getQuals()[off];
                if (q <= 5) continue;
                const char b = r->getBases()[off];
                // REF is tested first, so a base equal to it counts as REF even if an ALT begins
                // with the same base. Only the first base of an ALT is compared, and a base
                // matching neither side is dropped.
                int side = -1;
                if (b == ctx.ref->bases[0]) side = 0;
                for (const Allele& a : alts)
                    if (side < 0 && a.len > 0 && a.bases[0] == b) side = 2;
                if (side < 0) continue;
                // An ALT base on a reverse read lands in cell 2 + 1 = 3. T2 is the stricter table:
                // base quality 30 with mapping quality 10 enters T1 only, since the smaller of the
                // two must exceed 16.
                const int cell = side + (strandReverse(r) ? 1 : 0);
                ++T1[cell];
                if (std::min(q, (int)r->mapq) > 16) ++T2[cell];
            }
            if (total(T1) > 0) addTable(tableAll, T1);
            if (total(T1) > 2) addTable(tableB, T1);
            if (total(T2) > 2) addTable(tableA, T2);
        }
        if (!seen) return;
        // The strict and the broad table are tested separately and the larger p-value is kept, so
        // FS is high only when both show the bias.
        const double p = std::max(fisherExactTest(&fisherLimit, tableA, false), fisherExactTest(&fisherLimit, tableB, false));
        addInfo(rec, "FS", "%.3f", phredP(p));
        addInfo(rec, "SOR", "%.3f", symmetricOddsRatio(tableAll));
        return;
    }
    (void)pileupSource;
    if (ctx.reads) {
        const std::vector<ReadClip>& reads = *ctx.reads;
        for (size_t s = 0; s < nSamples; ++s) {
            std::vector<int> SAC(2 * nAll, 0), C(2 * nAll, 0);
            int SB[4] = {0, 0, 0, 0};
            for (size_t i = 0; i < reads.size(); ++i) {
                const Read* r = reads[i].read;
                if (ctx.readColumn(r) != (int)s) continue;
                seen = true;
                const double* row = ctx.readLikelihoods + i * nAll;
                // A row whose first value is NaN is left out of the counts, yet its read has
                // already marked the site as seen.
                if (std::isnan(row[0])) continue;
                const int strand = strandReverse(r) ? 1 : 0;
                double m;
                // SAC follows the allele from bestKeptAllele while SB and C follow bestAllele, so
                // a read may count in one and not in the others. SB folds the ALT alleles into one
                // side; C keeps them apart.
                int a = bestKeptAllele(alts, row, &m);
                if (a >= 0 && m > 0.2) ++SAC[2 * a + strand];
                a = bestAllele(alts, row, &m);
                if (a >= 0 && m > 0.2) {
                    ++SB[(a == 0 ? 0 : 2) + strand];
                    ++C[2 * a + strand];
                }
            }
            const char* sample = (*ctx.sampleNames)[s].c_str();
            for (size_t k = 0; k < nAll; ++k) {
                // Zero-length ALT entries get no pair, so SAC holds two numbers per kept allele,
                // REF first.
                if (k > 0 && alts[k - 1].len == 0) continue;
                addFormat(rec, sample, "SAC", "%d", SAC[2 * k]);
                addFormat(rec, sample, "SAC", "%d", SAC[2 * k + 1]);
            }
            for (int c = 0; c < 4; ++c) addFormat(rec, sample, "SB", "%d", SB[c]);
            if (total(SB) > 0) addTable(tableAll, SB);
            if (total(SB) > 2) addTable(tableA, SB);
            // C and SB are raised together, so sumC equals total(SB) and a sample enters CS
            // exactly when it enters tableA.
            int sumC = 0;
            for (int v : C) sumC += v;
            if (sumC > 2)
                for (size_t k = 0; k < C.size(); ++k) CS[k] += C[k];
        }
        if (!seen) return;
        haveCS = true;
    } else {
        // Records combined from gVCF inputs: their raw values.
        auto asTable = rec.INFO.find("AS_SB_TABLE");
        if ((hasInfo("AS_FS") || hasInfo("AS_SOR")) && asTable != rec.INFO.end()) {
            // Joining the stored pieces with commas rebuilds the table text: "3", "4|5" and "6"
            // become "3,4|5,6" again, ready for splitting at the bars.
            std::string text;
            for (size_t i = 0; i < asTable->second.size(); ++i) {
                if (i) text += ",";
                text += asTable->second[i];
            }
            ASSumRawData<int> raw("AS_SB_TABLE", 2);
            std::vector<int> identity(nAll);
            for (size_t k = 0; k < nAll; ++k) identity[k] = (int)k;
            // Old scores go before writeAS adds new ones, one per kept ALT. If the text has too
            // few alleles or does not parse, nothing replaces them.
            rec.INFO.erase("AS_FS");
            rec.INFO.erase("AS_SOR");
            if (raw.accumulate(identity, text.data(), text.size()) && raw.values.size() == 2 * nAll) writeAS(raw.values);
        }
        // The raw table is only an input here, so it leaves the record even when no score was
        // wanted from it.
        rec.INFO.erase("AS_SB_TABLE");
        for (size_t s = 0; s < nSamples; ++s) {
            const std::string& name = (*ctx.sampleNames)[s];
            auto sm = rec.samples.find(name);
            if (sm == rec.samples.end()) continue;
            auto sb = sm->second.find("SB");
            if (sb == sm->second.end()) continue;
            // Only a sample with a non-empty gl contributes its counts, but its SB field is
            // removed in either case.
            const bool data = ctx.genotypes && s < ctx.genotypes->size() && !(*ctx.genotypes)[s].gl.empty();
            if (data && !sb->second.empty()) {
                int t[4] = {0, 0, 0, 0};
                bool ok = true;
                const char* p = sb->second[0].c_str();
                // Reads up to four numbers from the first string; cells missing at its end stay 0.
                // "10,8,3,0" gives REF 10 and 8, ALT 3 and 0. Holding each count to INT_MAX / 4
                // keeps the sum taken by total within int.
                for (int c = 0; c < 4 && *p; ++c) {
                    char* e;
                    errno = 0;
                    long v = std::strtol(p, &e, 10);
                    // Negative or overflowing counts are no counts: the table is skipped.
                    if (e == p || errno || v < 0 || v > INT_MAX / 4) {
                        ok = false;
                        break;
                    }
                    t[c] = (int)v;
                    p = *e == ',' ? e + 1 : e;
                }
                seen = true;
                if (ok) {
                    if (total(t) > 0) addTable(tableAll, t);
                    if (total(t) > 2) addTable(tableA, t);
                }
            }
            sm->second.erase(sb);
        }
        if (!seen) return;
        // Old scores are dropped only after the seen test, so a record to which no sample
        // contributed keeps the ones it had.
        rec.INFO.erase("FS");
        rec.INFO.erase("SOR");
    }
    const double p = fisherExactTest(&fisherLimit, tableA, false);
    addInfo(rec, "FS", "%.3f", phredP(p));
    addInfo(rec, "SOR", "%.3f", symmetricOddsRatio(tableAll));
    if (haveCS) {
        if (gvcfMode && hasInfo("AS_SB_TABLE")) {
            ASSumRawData<int> raw("AS_SB_TABLE", 2);
            for (size_t k = 0; k < nAll; ++k) {
                // Unlike CS, the written table skips zero-length ALT entries and so has one field
                // per kept allele.
                if (k > 0 && alts[k - 1].len == 0) continue;
                raw.values.push_back(CS[2 * k]);
                raw.values.push_back(CS[2 * k + 1]);
            }
            std::string key, text;
            if (raw.format(key, text)) addInfo(rec, "AS_SB_TABLE", "%s", text.c_str());
        } else if (hasInfo("AS_FS") || hasInfo("AS_SOR")) {
            writeAS(CS);
        }
    }
}

// ---- RankSumAnnotator ----------------------------------------------------------------------

void RankSumAnnotator::addHeaderLines(VCFHeader* header) {
    static const char* const kPairs[][2] = {{"AS_BaseQRankSum", "AS_RAW_BaseQRankSum"},
                                            {"AS_MQRankSum", "AS_RAW_MQRankSum"},
                                            {"AS_ReadPosRankSum", "AS_RAW_ReadPosRankSum"}};
    for (const auto& pr : kPairs) {
        const char* from = gvcfMode ? pr[0] : pr[1];
        const char* to = gvcfMode ? pr[1] : pr[0];
        // erase returns how many entries went, so the counterpart is added only if the first form
        // was requested. In gVCF mode AS_MQRankSum becomes AS_RAW_MQRankSum, otherwise the
        // reverse.
        if (info.erase(from)) info.insert(to);
    }
    Annotator::addHeaderLines(header);
}

void RankSumAnnotator::annotate(VCFRecord& rec, const AnnotationContext& ctx) const {
    static const char* const kRawIds[3] = {"AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum", "AS_RAW_BaseQRankSum"};
    static const char* const kAsIds[3] = {"AS_MQRankSum", "AS_ReadPosRankSum", "AS_BaseQRankSum"};
    // A record of variantType 0 gets no scores. With neither reads nor pileup it may carry
    // inherited ones, which are removed.
    if (ctx.variantType == 0) {
        if (!ctx.reads && !ctx.pileup)
            for (const char* k : {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "AS_RAW_BaseQRankSum",
                                  "AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum", "ReadPosEndDist", "NBQ"})
                rec.INFO.erase(k);
        return;
    }
    const std::vector<Allele>& alts = *ctx.alts;
    const std::vector<int> compact = compactIndex(alts);
    int kept = 0;
    for (int c : compact)
        if (c >= 0) ++kept;
    // MQ, ReadPos, BaseQ histograms per kept allele, when their allele-specific form is wanted.
    std::unique_ptr<ASKVRawData> raw[3];
    for (int k = 0; k < 3; ++k)
        if (hasInfo(kRawIds[k]) || hasInfo(kAsIds[k])) {
            raw[k] = std::make_unique<ASKVRawData>(kRawIds[k]);
            // One histogram per kept allele exists from the start, so an allele without reads
            // still holds its place in the raw text and can be indexed below.
            raw[k]->histograms.resize(kept);
        }
    // These indices apply to alt and ref only; raw follows the order of kRawIds, so base quality
    // is 0 here but 2 there.
    enum { BASEQ, CLIP, MQ, READPOS };
    std::vector<int> alt[4], ref[4];
    long endDistSum = 0, endDistCount = 0, nbqSum = 0, nbqCount = 0;
    auto readPosition = [&](const Read* r, const uint8_t* quals, int P, bool isAlt, int allele) {
        // A deletion at the read's end gives the offset past its last base: no quality there.
        if (P < 0 || P >= r->length) return;
        const int q = quals[P];
        // Distance to the nearer read end, counted from 0: in a read of 100 bases, P = 10 gives 10
        // and P = 90 gives 100 - 1 - 90 = 9.
        const int d = P < r->length / 2 ? P : r->length - 1 - P;
        (isAlt ? alt : ref)[BASEQ].push_back(q);
        (isAlt ? alt : ref)[READPOS].push_back(d);
        // The pileup branch passes -1, which keeps its reads out of the histograms.
        if (allele >= 0) {
            if (raw[2]) ++raw[2]->histograms[allele][q];
            if (raw[1]) ++raw[1]->histograms[allele][d];
        }
        endDistSum += d;
        ++endDistCount;
        // Only ALT reads feed NBQ. The window is the base itself and five on each side, cut at the
        // read ends: P = 2 covers offsets 0 to 7.
        if (isAlt)
            for (int o = std::max(0, P - 5); o <= std::min(r->length - 1, P + 5); ++o) {
                nbqSum += quals[o];
                ++nbqCount;
            }
    };
    if (ctx.reads) {
        const std::vector<ReadClip>& reads = *ctx.reads;
        const size_t width = alts.size() + 1;
        std::vector<uint8_t> scratch, merged;
        for (size_t i = 0; i < reads.size(); ++i) {
            const ReadClip& clip = reads[i];
            Read* r = clip.read;
            if (r->mapq == 0 || r->mapq == 255) continue;
            double m;
            const int a = bestAllele(alts, ctx.readLikelihoods + i * width, &m);
            // Written as !(m > 0.2) so that a NaN margin is rejected as well.
            if (a < 0 || !(m > 0.2)) continue;
            const bool isAlt = a != 0;
            const int c = compact[a];
            const uint8_t* quals = r->getQuals();
            if (clip.mate) {
                // The mate-merged qualities of the clip, laid over the read's own outside it.
                merged.assign(quals, quals + r->length);
                scratch.resize((size_t)std::max(0, clip.eoff - clip.soff) + 1);
                const uint8_t* mq = mergeMateQuals(scratch.data(), clip);
                // mq is indexed from clip.soff but merged from the first base of the read, so with
                // soff 5 merged[5] takes mq[0]. The bounds keep the overlay inside the read.
                for (int o = std::max(0, clip.soff); o < std::min(clip.eoff, r->length); ++o) merged[o] = mq[o - clip.soff];
                quals = merged.data();
            }
            // Deletion blocks count here, so a read with pos deleted is represented by the base
            // after the gap; the pileup branch asks for SNP blocks only.
            const int P = offsetAt(*r, ctx.pos, Read::SNP | Read::DEL);
            if (P >= 0) readPosition(r, quals, P, isAlt, c);
            // Counts the read bases outside the clip's span: 150 bases with a span from 10 to 140
            // give 20.
            if (!ctx.pileup) (isAlt ? alt : ref)[CLIP].push_back(r->length - (clip.eoff - clip.soff));
            (isAlt ? alt : ref)[MQ].push_back(r->mapq);
            if (raw[0]) ++raw[0]->histograms[c][r->mapq];
        }
    } else if (ctx.pileup) {
        for (Read* r : *ctx.pileup) {
            if (r->start > ctx.pos) break;
            if (r->end <= ctx.pos || r->mapq == 0 || r->mapq == 255) continue;
            const int M = offsetAt(*r, ctx.pos, Read::SNP);
            if (M < 0 || M >= r->length) continue;
            const uint8_t* quals = r->getQuals();
            if (quals[M] <= 5) continue;
            const char b = r->getBases()[M];
            // Only single-base ALTs can match. The side is chosen by !isRef, so a base equal to
            // REF counts as REF whatever the ALTs are.
            bool isAlt = false, isRef = b == ctx.ref->bases[0];
            for (const Allele& x : alts)
                if (x.len == 1 && x.bases[0] == b) isAlt = true;
            if (!isRef && !isAlt) continue;
            readPosition(r, quals, M, !isRef, -1);
            (!isRef ? alt : ref)[MQ].push_back(r->mapq);
        }
    } else {
        // The raw text is read as one field per kept allele in this record's order, hence the
        // identity map. In this branch alt and ref stay empty and only the histograms are filled.
        std::vector<int> identity(kept);
        for (int k = 0; k < kept; ++k) identity[k] = k;
        for (int k = 0; k < 3; ++k) {
            auto it = rec.INFO.find(kRawIds[k]);
            if (raw[k] && it != rec.INFO.end()) {
                std::string text;
                for (size_t i = 0; i < it->second.size(); ++i) {
                    if (i) text += ",";
                    text += it->second[i];
                }
                raw[k]->accumulate(identity, text.data(), text.size());
            }
            // Raw text is removed whether or not it was used; gVCF mode writes it afresh further
            // down from the histograms.
            rec.INFO.erase(kRawIds[k]);
        }
    }
    auto writeZ = [&](const char* id, int which) {
        // An undefined score adds nothing, so a value already in the record stays.
        const double z = rankSum(&direction, alt[which], ref[which]);
        if (!std::isnan(z)) addInfo(rec, id, "%.3f", z + 0.0);  // + 0.0: no "-0.000"
    };
    writeZ("BaseQRankSum", BASEQ);
    writeZ("ClippingRankSum", CLIP);
    writeZ("MQRankSum", MQ);
    writeZ("ReadPosRankSum", READPOS);
    // The counts guard the divisions: without a usable read offset both means are left out.
    if (endDistCount) addInfo(rec, "ReadPosEndDist", "%.3f", (double)endDistSum / (double)endDistCount);
    if (nbqCount) addInfo(rec, "NBQ", "%.3f", (double)nbqSum / (double)nbqCount);
    for (int k = 0; k < 3; ++k) {
        if (!raw[k]) continue;
        if (gvcfMode) {
            std::string key, text;
            if (raw[k]->format(key, text)) addInfo(rec, kRawIds[k], "%s", text.c_str());
            continue;
        }
        // Expands a histogram into the plain list that rankSum takes: value 20 twice and 30 once
        // become 20, 20, 30.
        auto values = [&](int allele) {
            std::vector<int> v;
            if (allele < (int)raw[k]->histograms.size())
                for (const auto& [value, count] : raw[k]->histograms[allele]) v.insert(v.end(), count, value);
            return v;
        };
        // Compact index 0 is REF, and the loop compares each kept ALT with it.
        const std::vector<int> refValues = values(0);
        for (int n = 1; n < kept; ++n) {
            // A NaN is written "." so that the values stay aligned with the ALT alleles.
            const double z = rankSum(&direction, values(n), refValues);
            if (std::isnan(z))
                addInfo(rec, kAsIds[k], "%s", ".");
            else
                addInfo(rec, kAsIds[k], "%.3f", z + 0.0);
        }
    }
}

// ---- median metrics ----

int MedianMetricsAnnotator::median(std::vector<int>& v) {
    // An empty list gives 0. Otherwise the caller's list is sorted in place, and for an even size
    // the two middle values are averaged with halves rounded up: 30 and 33 give 64 / 2 = 32.
    // Adding in long keeps the sum from overflowing int where long is wider.
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    if (n % 2) return v[n / 2];
    return (int)(((long)v[n / 2 - 1] + (long)v[n / 2] + 1) / 2);
}

int MedianMetricsAnnotator::siteOffset(const Read& r, Locus pos) {
    // Walks the CIGAR with ref as the reference position and q as the read offset. For 5S10M
    // starting at 100, pos 103 lies in the match block and gives 5 + 3 = 8.
    int64_t ref = r.start;
    int q = 0;
    int leadClip = 0;
    bool aligned = false;
    for (int i = 0; i < r.nCigar; ++i) {
        const uint32_t c = r.cigarAt(i);
        const int op = bam_cigar_op(c);
        const int64_t len = bam_cigar_oplen(c);
        switch (op) {
            case BAM_CMATCH:
            case BAM_CEQUAL:
            case BAM_CDIFF:
                if ((int64_t)pos >= ref && (int64_t)pos < ref + len) return q + (int)((int64_t)pos - ref);
                ref += len;
                q += (int)len;
                aligned = true;
                break;
            case BAM_CDEL:
                // A site inside a deletion has no base in this read.
                if ((int64_t)pos >= ref && (int64_t)pos < ref + len) return -1;
                ref += len;
                aligned = true;
                break;
            // A site inside a skipped stretch matches no later block, because ref has already
            // moved past it, and ends at the final -1.
            case BAM_CREF_SKIP:
                ref += len;
                aligned = true;
                break;
            case BAM_CINS:
                q += (int)len;
                aligned = true;
                break;
            case BAM_CSOFT_CLIP:
                // Only clips ahead of the first aligned operation reach back before the start; a
                // trailing clip merely advances q.
                if (!aligned) leadClip += (int)len;
                q += (int)len;
                break;
            default:
                break;
        }
    }
    // Before the aligned part: a base of the leading soft clip, counted back from its end.
    if ((int64_t)pos < (int64_t)r.start) {
        // With 5S10M at 100, pos 98 is 2 back and gives offset 5 - 2 = 3. A site further back than
        // the clip reaches falls through to -1, as does one past the last aligned base.
        const int64_t back = (int64_t)r.start - (int64_t)pos;
        if (back <= leadClip) return leadClip - (int)back;
    }
    return -1;
}

int MedianMetricsAnnotator::endDistance(const Read& r, int offset) {
    // counter follows the read offset, before counts matched and deleted bases ahead of it, and
    // total counts matched and soft-clipped bases of the whole read. For 5S10M and offset 8,
    // before is 3 and total 15, so the result is min(3, 15 - 3 - 1) = 3.
    long before = 0, counter = 0, total = 0;
    bool counting = true;
    for (int i = 0; i < r.nCigar; ++i) {
        const uint32_t c = r.cigarAt(i);
        const int op = bam_cigar_op(c);
        const long len = bam_cigar_oplen(c);
        const bool match = op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF;
        if (match || op == BAM_CSOFT_CLIP) total += len;
        // Once the offset is reached, the loop goes on only to complete total.
        if (!counting) continue;
        // Inserted and clipped bases move the read offset but add nothing to before, so an offset
        // inside a leading clip gives a distance of 0.
        if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            counter += len;
            if (counter >= offset) counting = false;
        } else if (op == BAM_CDEL) {
            before += len;
        } else if (match) {
            if (counter + len > offset) {
                before += offset - counter;
                counting = false;
            } else {
                before += len;
                counter += len;
            }
        }
    }
    return (int)std::min(before, total - before - 1);
}

void MedianMetricsAnnotator::annotate(VCFRecord& rec, const AnnotationContext& ctx) const {
    if (!ctx.reads || !ctx.readLikelihoods || !ctx.alts) return;
    const std::vector<Allele>& alts = *ctx.alts;
    const std::vector<ReadClip>& reads = *ctx.reads;
    const size_t width = alts.size() + 1;
    const size_t samples = ctx.sampleNames ? ctx.sampleNames->size() : 0;
    std::vector<std::vector<int>> mfrl(width), mbq(width), mpos(width), mmq(width);
    for (size_t s = 0; s < samples; ++s) {
        // sampleIndex, when it has an entry, translates the output column into the index that read
        // groups carry; otherwise the column number itself is used.
        const int want = ctx.sampleIndex && s < ctx.sampleIndex->size() ? (*ctx.sampleIndex)[s] : (int)s;
        for (size_t i = 0; i < reads.size(); ++i) {
            const double* row = ctx.readLikelihoods + i * width;
            if (std::isnan(row[0])) continue;
            Read* r = reads[i].read;
            // A read without a read group cannot be assigned to a sample, so it is skipped.
            if (!r->readGroup || r->readGroup->sampleIndex != want) continue;
            if (r->mapq == 0 || r->mapq == 255) continue;
            double margin = 0;
            const int e = bestKeptAllele(alts, row, &margin);
            if (e < 0 || !(margin > 0.2)) continue;
            // isize is negative for one mate of a pair, so its magnitude is used. This is the only
            // metric that REF reads feed.
            mfrl[e].push_back(r->isize < 0 ? -r->isize : r->isize);
            if (e == 0) continue;
            // Recorded before the position checks, so MMQ includes ALT reads that do not cover the
            // site, while MBQ and MPOS need a base there.
            mmq[e].push_back(r->mapq);
            if (!(r->end > ctx.pos)) continue;
            const int offset = siteOffset(*r, ctx.pos);
            if (offset < 0 || offset >= r->length) continue;
            mbq[e].push_back(r->getQuals()[offset]);
            mpos[e].push_back(endDistance(*r, offset));
        }
        const char* name = (*ctx.sampleNames)[s].c_str();
        for (size_t e = 0; e < width; ++e) {
            if (e > 0 && alts[e - 1].len == 0) continue;
            // Each kept allele gets a value even without reads, since median returns 0 for an
            // empty list; this keeps the values aligned with the alleles.
            addFormat(rec, name, "MFRL", "%d", median(mfrl[e]));
            if (e > 0) {
                addFormat(rec, name, "MBQ", "%d", median(mbq[e]));
                addFormat(rec, name, "MPOS", "%d", median(mpos[e]));
                addFormat(rec, name, "MMQ", "%d", median(mmq[e]));
            }
            // The lists are shared by all samples in turn, so they must be emptied once written or
            // the next sample would inherit these reads.
            mfrl[e].clear();
            mbq[e].clear();
            mpos[e].clear();
            mmq[e].clear();
        }
    }
}
