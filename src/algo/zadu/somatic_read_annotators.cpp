/*
 * Counts the reads of a site into its VCF record, from a matrix with one row per read clip and one
 * column per allele. The depth annotator walks the rows directly and makes one total for the whole
 * site. The other two first pass hasColumns, then call countColumn once per output column, which
 * filters the reads by sample and mapping quality and lets somaticSupportedAllele choose the
 * allele of each. Values are appended reference first, then the kept alternatives in list order,
 * so they line up with the alleles written.
 */
#include "algo/zadu/somatic_read_annotators.h"

#include <string>

#include "readdata/bam/bam_flags.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip_type.h"

int somaticSupportedAllele(const double* row, const std::vector<Allele>& alts) {
    constexpr double kTie = 0.0001, kMargin = 0.2;
    int best = -1, second = -1;
    bestTwoAlleles(row, (int)alts.size() + 1, kTie, best, second, &alts);
    // Without a runner-up there is no margin to measure, so the read supports nothing, even if a
    // best allele was found.
    if (second < 0) return -1;
    // The test is strict: a row of -1.0 and -1.3 differs by 0.3 and supports the first allele,
    // while -1.0 and -1.15 supports none.
    return row[best] - row[second] > kMargin ? best : -1;
}

bool somaticCountableMapq(int mapq) { return mapq >= 1 && mapq <= 254; }

namespace duoweft2 {

const AnnotationHeaderRecord kCoverageTable[] = {
    {1, "DP", "1", "Integer", "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\""},
    {0, nullptr, nullptr, nullptr, nullptr}};
const AnnotationHeaderRecord kAlleleDepthTable[] = {
    {0, "AD", ".", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {0, nullptr, nullptr, nullptr, nullptr}};
const AnnotationHeaderRecord kOxoGTable[] = {
    {0, "F1R2", "R", "Integer", "\"Count of reads in F1R2 pair orientation supporting each allele\""},
    {0, "F2R1", "R", "Integer", "\"Count of reads in F2R1 pair orientation supporting each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr}};

namespace {

const AnnotationContextDuoweft2* somaticContext(const AnnotationContext& ctx) {
    return dynamic_cast<const AnnotationContextDuoweft2*>(&ctx);
}

// Supporting reads per allele of one output column, split by pair orientation (F1R2: the
// reverse-strand bit differs from the first-in-pair bit).
struct ColumnCounts {
    // Indexed like a likelihood row: 0 is the reference, j + 1 is alts[j]. Each counted read
    // raises all and exactly one of the other two, so all[a] == f1r2[a] + f2r1[a].
    std::vector<int> all, f1r2, f2r1;
};

void countColumn(const AnnotationContext& ctx, size_t column, ColumnCounts& out) {
    const size_t nAllele = ctx.alts->size() + 1;
    // Resetting here lets the callers reuse one ColumnCounts for all columns.
    out.all.assign(nAllele, 0);
    out.f1r2.assign(nAllele, 0);
    out.f2r1.assign(nAllele, 0);
    const int sample = (*ctx.sampleIndex)[column];
    for (size_t i = 0; i < ctx.reads->size(); ++i) {
        const double* row = ctx.readLikelihoods + i * nAllele;
        // Only a NaN differs from itself; it marks a read that takes no part at this site.
        if (row[0] != row[0]) continue;
        const Read* r = (*ctx.reads)[i].read;
        if (!r->readGroup || r->readGroup->sampleIndex != sample || !somaticCountableMapq(r->mapq)) continue;
        const int a = somaticSupportedAllele(row, *ctx.alts);
        if (a < 0) continue;
        ++out.all[a];
        const bool reverse = (r->flag & BAM_FREVERSE) != 0, first = (r->flag & BAM_FREAD1) != 0;
        // A forward first read and a reverse second read both go to f1r2. Pairing itself is not
        // tested, so a read with neither bit set lands in f2r1.
        ++(reverse != first ? out.f1r2 : out.f2r1)[a];
    }
}

// sampleIndex needs an entry for every sample name, because countColumn looks it up by column.
bool hasColumns(const AnnotationContext& ctx) {
    return somaticContext(ctx) && ctx.reads && ctx.readLikelihoods && ctx.alts && ctx.sampleNames &&
           ctx.sampleIndex && !ctx.sampleNames->empty();
}

}  // namespace

// No sample, mapping-quality or margin test applies here, so DP can exceed the sum of the allele
// depths.
void CoverageAnnotator::annotate(VCFRecord& rec, const AnnotationContext& ctx) const {
    if (!ctx.reads || !ctx.alts || !ctx.readLikelihoods) return;
    const size_t nAllele = ctx.alts->size() + 1;
    int dp = 0;
    for (size_t i = 0; i < ctx.reads->size(); ++i) {
        const double v = ctx.readLikelihoods[i * nAllele];
        if (v == v) ++dp;
    }
    addInfo(rec, "DP", "%d", dp);
}

void AlleleDepthAnnotator::annotate(VCFRecord& rec, const AnnotationContext& ctx) const {
    if (!hasColumns(ctx)) return;
    ColumnCounts c;
    for (size_t col = 0; col < ctx.sampleNames->size(); ++col) {
        countColumn(ctx, col, c);
        const char* name = (*ctx.sampleNames)[col].c_str();
        addFormat(rec, name, "AD", "%d", c.all[0]);
        // The removed alternative is skipped but its slot is not closed up: for lengths 1, 0, 2
        // the values written are all[0], all[1] and all[3].
        for (size_t j = 0; j < ctx.alts->size(); ++j)
            if ((*ctx.alts)[j].len != 0) addFormat(rec, name, "AD", "%d", c.all[j + 1]);
    }
}

void OxoGReadCountsAnnotator::annotate(VCFRecord& rec, const AnnotationContext& ctx) const {
    if (!hasColumns(ctx)) return;
    ColumnCounts c;
    for (size_t col = 0; col < ctx.sampleNames->size(); ++col) {
        countColumn(ctx, col, c);
        const char* name = (*ctx.sampleNames)[col].c_str();
        addFormat(rec, name, "F1R2", "%d", c.f1r2[0]);
        addFormat(rec, name, "F2R1", "%d", c.f2r1[0]);
        for (size_t j = 0; j < ctx.alts->size(); ++j) {
            if ((*ctx.alts)[j].len == 0) continue;
            addFormat(rec, name, "F1R2", "%d", c.f1r2[j + 1]);
            addFormat(rec, name, "F2R1", "%d", c.f2r1[j + 1]);
        }
    }
}

}  // namespace duoweft2
