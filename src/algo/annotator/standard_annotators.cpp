/*
 * Computes the INFO values that describe a site as a whole: allele counts, depth, mapping quality,
 * quality by depth, genotype-quality statistics, heterozygosity tests, tandem repeats and GC
 * content. Each annotator has a header table and a static builder; its annotate method reads the
 * shared context and adds its values to the record. An ALT of length 0 counts as removed and gets
 * no output, yet likelihoods, called genotypes and allele-count results keep the full allele
 * numbering, so many loops carry two indices. Coverage works from a pileup, from reads with
 * likelihoods, or from raw values in the record, and uses sample AD values already stored there.
 */
#include "algo/annotator/standard_annotators.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "algo/annotator/raw_data.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"
#include "readdata/vcf/vcf_header.h"

namespace {

// The tables reach their builders as bare pointers without a length, so the closing row of nulls
// has to stay last. The escaped quotes are part of each description.
const AnnotationHeaderRecord kAlleleCountTable[] = {
    {1, "AN", "1", "Integer", "\"Total number of alleles in called genotypes\""},
    {1, "AC", "A", "Integer", "\"Allele count in genotypes, for each ALT allele, in the same order as listed\""},
    {1, "AF", "A", "Float", "\"Allele frequency, for each ALT allele, in the same order as listed\""},
    {1, "MLEAC", "A", "Integer",
     "\"Maximum likelihood expectation (MLE) for the allele counts, for each ALT allele, in the same order as listed\""},
    {1, "MLEAF", "A", "Float",
     "\"Maximum likelihood expectation (MLE) for the allele frequency, for each ALT allele, in the same order as "
     "listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Holds both the raw and the final name of each mapping-quality value;
// CoverageAnnotator::addHeaderLines decides which of the two is in use for the current mode.
const AnnotationHeaderRecord kCoverageTable[] = {
    {1, "DP", "1", "Integer", "\"Combined depth across samples\""},
    {1, "UDP", "1", "Integer", "\"Unfiltered depth across samples\""},
    {1, "MQ", "1", "Float", "\"RMS mapping quality\""},
    {1, "RAW_MQ", "1", "Float", "\"Raw data for RMS mapping quality\""},
    {1, "QD", "1", "Float", "\"Variant Confidence/Quality by Depth\""},
    {1, "AS_MQ", "A", "Float", "\"Allele-specific RMS mapping quality\""},
    {1, "AS_RAW_MQ", "1", "String", "\"Allele-specific raw data for RMS mapping quality\""},
    {1, "AS_QD", "A", "Float", "\"Allele-specific variant Confidence/Quality by Depth\""},
    {2, "MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationHeaderRecord kGQStatTable[] = {
    {1, "CCC", "1", "Integer", "\"Number of called chromosomes\""},
    {1, "NCC", "1", "Integer", "\"Number of no-called samples\""},
    {1, "GQ_MEAN", "1", "Float", "\"Mean of all GQ values\""},
    {1, "GQ_STDDEV", "1", "Float", "\"Standard deviation of all GQ values\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationHeaderRecord kInbreedingTable[] = {
    {1, "InbreedingCoeff", "1", "Float",
     "\"Inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared against the "
     "Hardy-Weinberg expectation\""},
    {1, "AS_InbreedingCoeff", "A", "Float",
     "\"Allele-specific inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared "
     "against the Hardy-Weinberg expectation\""},
    {1, "ExcessHet", "1", "Float", "\"Phred-scaled p-value for exact test of excess heterozygosity\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationHeaderRecord kMQZeroTable[] = {
    {1, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationHeaderRecord kTandemRepeatTable[] = {
    {1, "RPA", ".", "Integer",
     "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {1, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {1, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationHeaderRecord kGCContentTable[] = {
    {1, "GC", "1", "Float", "\"GC content around the variant\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// A sample has data when its likelihood list is not empty. The bounds test comes first, so any
// index may be passed, and a missing genotype list gives false.
bool hasData(const AnnotationContext& ctx, size_t s) {
    return ctx.genotypes && s < ctx.genotypes->size() && !(*ctx.genotypes)[s].gl.empty();
}

// The smaller of the two sizes, so an index below it is valid for both names and genotypes; 0 when
// either list is absent.
size_t sampleCount(const AnnotationContext& ctx) {
    size_t n = ctx.sampleNames ? ctx.sampleNames->size() : 0;
    return ctx.genotypes ? std::min(n, ctx.genotypes->size()) : 0;
}

// True when the REF copies equal the ploidy, for example counts {2, 0} in a diploid sample. A
// sample without called counts gives false and is therefore treated like a variant one.
// ctx.genotypes is dereferenced unchecked, so callers test hasData first.
bool calledHomRef(const AnnotationContext& ctx, size_t s) {
    if (s >= ctx.calledGenotypes.size() || ctx.calledGenotypes[s].empty()) return false;
    return ctx.calledGenotypes[s][0] == (*ctx.genotypes)[s].ploidy;
}

long roundHalfAway(double x) { return std::lround(x); }

// Builders, registered in this order (which decides ties between equally scored builders of one
// ID); their ranks order the annotators.
template <class T>
class StandardBuilder : public TemplateAnnotatorBuilder<T> {
public:
    using TemplateAnnotatorBuilder<T>::TemplateAnnotatorBuilder;
};

class CoverageBuilder : public TemplateAnnotatorBuilder<CoverageAnnotator> {
public:
    using TemplateAnnotatorBuilder::TemplateAnnotatorBuilder;
    // Chooses how values of one ID are combined across inputs: depths and RAW_MQ add up, AS_RAW_MQ
    // adds up per allele, and the remaining IDs take a median. QD and AS_QD get no combiner;
    // annotate computes them from depth and posteriors.
    Annotator::RawData* createRawData(const char* id) override {
        if (!std::strcmp(id, "DP") || !std::strcmp(id, "RAW_MQ") || !std::strcmp(id, "UDP")) return new SumRawData(id);
        if (!std::strcmp(id, "AS_RAW_MQ")) return new ASSumRawData<double>(id, 1);
        if (!std::strcmp(id, "QD") || !std::strcmp(id, "AS_QD")) return nullptr;
        return new MedianRawData(id);
    }
};

class MQZeroBuilder : public TemplateAnnotatorBuilder<MQZeroAnnotator> {
public:
    using TemplateAnnotatorBuilder::TemplateAnnotatorBuilder;
    Annotator::RawData* createRawData(const char* id) override { return new SumRawData(id); }
};

// Objects at namespace scope in one source file are constructed from top to bottom, so moving one
// of these lines changes the registration order.
StandardBuilder<AlleleCountAnnotator> alleleCountBuilder(kAlleleCountTable, RANK_ALLELE_COUNT);
CoverageBuilder coverageBuilder(kCoverageTable, RANK_COVERAGE);
StandardBuilder<GQStatAnnotator> gqStatBuilder(kGQStatTable, RANK_GQ_STAT);
StandardBuilder<InbreedingAnnotator> inbreedingBuilder(kInbreedingTable, RANK_INBREEDING);
MQZeroBuilder mqZeroBuilder(kMQZeroTable, RANK_MQ_ZERO);
StandardBuilder<TandemRepeatAnnotator> tandemRepeatBuilder(kTandemRepeatTable, RANK_TANDEM_REPEAT);
StandardBuilder<GCContentAnnotator> gcContentBuilder(kGCContentTable, RANK_GC_CONTENT);

}  // namespace

// ---- AlleleCountAnnotator ------------------------------------------------------------------

void AlleleCountAnnotator::annotate(VCFRecord& rec, const AnnotationContext& ctx) const {
    const size_t ns = sampleCount(ctx);
    if (ctx.alts->empty() || ns == 0) return;
    int an = 0;
    for (size_t s = 0; s < ns; ++s)
        if (hasData(ctx, s)) an += (*ctx.genotypes)[s].ploidy;
    // Samples exist but none has likelihoods: leaving here keeps the divisions by an below from
    // dividing by 0.
    if (an == 0) return;
    const std::vector<int>* mle = ctx.alleleCountResult ? &ctx.alleleCountResult->mleAlleleCounts : nullptr;
    for (size_t a = 0; a < ctx.alts->size(); ++a) {
        // The index a still counts removed ALTs, because called genotypes and MLE counts are
        // numbered by the full list; only the output is compacted.
        if ((*ctx.alts)[a].len == 0) continue;
        // Position 0 of the called counts is REF, hence a + 1. Two diploid samples called {1, 1}
        // and {0, 2} give AN 4, AC 3 and AF 0.750.
        int ac = 0;
        for (size_t s = 0; s < ns; ++s)
            if (hasData(ctx, s) && s < ctx.calledGenotypes.size() && a + 1 < ctx.calledGenotypes[s].size())
                ac += ctx.calledGenotypes[s][a + 1];
        addInfo(rec, "AC", "%d", ac);
        addInfo(rec, "AF", "%.3f", (double)ac / an);
        int m = mle && a < mle->size() ? (*mle)[a] : 0;
        addInfo(rec, "MLEAC", "%d", m);
        // The MLE count is estimated separately from the called genotypes and is not bound by an
        // here, so the ratio is capped at 1.
        addInfo(rec, "MLEAF", "%.3f", std::min(1.0, (double)m / an));
    }
    addInfo(rec, "AN", "%d", an);
}

// ---- GQStatAnnotator -----------------------------------------------------------------------

void GQStatAnnotator::annotate(VCFRecord& rec, const AnnotationContext& ctx) const {
    int ncc = 0;
    const size_t ns = ctx.sampleNames ? ctx.sampleNames->size() : 0;
    // Runs over the sample names rather than sampleCount, so a sample with no genotype entry also
    // counts as no-called.
    for (size_t s = 0; s < ns; ++s)
        if (!hasData(ctx, s)) ++ncc;
    addInfo(rec, "NCC", "%d", ncc);
    if (!std::isnan(ctx.gqMean)) addInfoDouble(rec, "GQ_MEAN", &ctx.gqMean);
    if (!std::isnan(ctx.gqStdDev)) addInfoDouble(rec, "GQ_STDDEV", &ctx.gqStdDev);
}

// ---- MQZeroAnnotator -----------------------------------------------------------------------

void MQZeroAnnotator::annotate(VCFRecord& rec, const AnnotationContext& ctx) const {
    int counted = 0, zero = 0;
    // The pileup is used only for variantType 0 and 1; other types count from the reads, even if a
    // pileup exists.
    if (ctx.variantType <= 1 && ctx.pileup) {
        for (Read* r : *ctx.pileup) {
            // Stopping early relies on the pileup being ordered by start. Read ends are exclusive,
            // so a read with end equal to pos does not cover it.
            if (r->start > ctx.pos) break;
            if (r->end <= ctx.pos) continue;
            Locus lo = r->start, hi = r->end;
            // The test is repeated with the window from fragmentWindow, so a read that spans pos
            // may still be left out of the count.
            fragmentWindow(*r, lo, hi);
            if (ctx.pos < lo || ctx.pos >= hi) continue;
            ++counted;
            if (r->mapq == 0) ++zero;
        }
    } else if (ctx.reads) {
        const size_t cols = ctx.alts->size() + 1;
        for (size_t i = 0; i < ctx.reads->size(); ++i) {
            // Likelihoods form one flat array with a row per read and a column per allele, REF
            // included, so row i starts at i * cols.
            if (ctx.readLikelihoods && isUncoveredRow(ctx.readLikelihoods + i * cols)) continue;
            ++counted;
            if ((*ctx.reads)[i].read->mapq == 0) ++zero;
        }
    } else {
        return;
    }
    // With no counted read MQ0 is left out, which keeps "no reads" distinct from "no reads of
    // quality 0".
    if (counted > 0) addInfo(rec, "MQ0", "%d", zero);
}

// ---- GCContentAnnotator --------------------------------------------------------------------

void GCContentAnnotator::annotate(VCFRecord& rec, const AnnotationContext& ctx) const {
    long at = 0, gc = 0;
    if (ctx.refWindow)
        for (const char* p = ctx.refWindow; p < ctx.refWindowEnd; ++p) {
            // Only upper-case A, C, G and T count; N and other letters enter neither sum, so they
            // do not dilute the percentage.
            if (*p == 'A' || *p == 'T') ++at;
            else if (*p == 'C' || *p == 'G') ++gc;
        }
    // Testing gc for 0 also covers an absent or all-N window, where the division would be 0 / 0.
    double v = gc == 0 ? 0.0 : 100.0 * (double)gc / (double)(gc + at);
    addInfoDouble(rec, "GC", &v);
}

// ---- InbreedingAnnotator -------------------------------------------------------------------

double excessHetPValue(int homRef, int het, int homVar) {
    // Exact test on the number of heterozygotes given the allele counts: nr copies of the rarer
    // allele and nc of the commoner one. Counts 0, 2, 0 give nr = nc = 2; the weights are 1 for
    // two heterozygotes and 0.5 for none, so the result is (1 / 2) / 1.5 = 0.333.
    const long rare = std::min(homRef, homVar), common = std::max(homRef, homVar);
    const long n = (long)homRef + het + homVar;
    const long nr = het + 2 * rare, nc = het + 2 * common;
    // With at most one rare copy only one heterozygote count is possible, and half of its
    // probability of 1 is 0.5.
    if (nr <= 1) return 0.5;
    // Weights are relative to a start near the expected heterozygote count, so no factorials are
    // needed and values far from it fade towards 0 instead of overflowing.
    long mid = (long)std::floor((double)nr * (double)nc / (double)(2 * n - 1));
    // Rare copies outside heterozygotes come in pairs, so the heterozygote count must have the
    // parity of nr. This is also why the loops step by 2.
    if ((mid & 1) != (nr & 1)) ++mid;
    std::vector<double> w((size_t)nr + 1, 0.0);
    w[mid] = 1.0;
    for (long h = mid; h + 2 <= nr; h += 2)
        w[h + 2] = w[h] * (double)(nr - h) * (double)(nc - h) / ((double)(h + 1) * (double)(h + 2));
    for (long h = mid; h - 2 >= 0; h -= 2)
        w[h - 2] = w[h] * (double)h * (double)(h - 1) / ((double)(nr - h + 2) * (double)(nc - h + 2));
    double S = 0, tail = 0;
    // Sums the possible counts to normalise the weights, and collects those above the observed
    // count as the tail.
    for (long h = nr & 1; h <= nr; h += 2) {
        S += w[h];
        if (h > het) tail += w[h];
    }
    double whet = het <= nr ? w[het] : 0.0;
    // The observed count enters with half its weight (a mid-p value), the more extreme ones in
    // full.
    return (whet / 2 + tail) / S;
}

// Turns each diploid sample's likelihoods into genotype probabilities over the kept alleles, then
// compares the heterozygosity they add up to with the Hardy-Weinberg expectation. Sites of
// variantType 0 get none of these values.
void InbreedingAnnotator::annotate(VCFRecord& rec, const AnnotationContext& ctx) const {
    if (ctx.variantType == 0) return;
    const size_t ns = sampleCount(ctx);
    const int nalt = (int)ctx.alts->size();
    // Kept alleles: allele indices, compact number = position in this list.
    std::vector<int> kept = {0};
    for (int a = 0; a < nalt; ++a)
        if ((*ctx.alts)[a].len > 0) kept.push_back(a + 1);
    const int K = (int)kept.size();
    std::vector<double> homSum(K, 0.0), hetSum(K, 0.0), p;
    double homRefSum = 0, hetPSum = 0, homVarSum = 0;
    long homRefCount = 0, hetCount = 0, homVarCount = 0;
    int N = 0, ploidySum = 0;
    for (size_t s = 0; s < ns; ++s) {
        if (!hasData(ctx, s)) continue;
        const GenotypeLikelihoods& g = (*ctx.genotypes)[s];
        ploidySum += g.ploidy;
        if (g.ploidy != 2) continue;
        // A sample without called allele counts has nothing to say about heterozygosity.
        const std::vector<int>& called = s < ctx.calledGenotypes.size() ? ctx.calledGenotypes[s] : std::vector<int>();
        int calledCopies = 0;
        for (int c : called) calledCopies += c;
        if (calledCopies == 0) continue;
        p.assign((size_t)K * (K + 1) / 2, 0.0);
        // The best log10 likelihood is subtracted before taking powers, so the largest term is 1
        // and very negative likelihoods do not all underflow to 0.
        double m = -INFINITY;
        bool inRange = true;
        for (int kb = 0; kb < K; ++kb)
            for (int ka = 0; ka <= kb; ++ka) {
                // VCF genotype order puts a/b with a <= b at b(b+1)/2 + a. The lookup uses full
                // allele numbers, the store compact ones: with kept = {0, 2}, the compact pair 0/1
                // is read from entry 3 and stored in entry 1.
                size_t full = (size_t)kept[kb] * (kept[kb] + 1) / 2 + kept[ka];
                if (full >= g.gl.size()) {
                    inRange = false;
                    continue;
                }
                double x = g.gl[full];
                p[(size_t)kb * (kb + 1) / 2 + ka] = x;
                m = std::max(m, x);
            }
        // A list too short for the kept alleles, or one without a finite likelihood, cannot be
        // normalised; the sample is left out before N counts it.
        if (!inRange || !(m > -INFINITY)) continue;
        ++N;
        double tot = 0;
        for (double& x : p) tot += (x = std::pow(10.0, x - m));
        for (double& x : p) x /= tot;
        // Looks up a genotype probability in either allele order, since only the a <= b half is
        // stored.
        auto P = [&](int a, int b) { return a <= b ? p[(size_t)b * (b + 1) / 2 + a] : p[(size_t)a * (a + 1) / 2 + b]; };
        // Compact numbers of the two called alleles. A homozygote sets both; a heterozygote fills
        // first, then second in ascending order.
        int first = -1, second = -1;
        for (int k = 0; k < K; ++k) {
            int c = kept[k] < (int)called.size() ? called[kept[k]] : 0;
            if (c == 2) first = second = k;
            else if (c == 1) (first < 0 ? first : second) = k;
        }
        // Two different ALTs carry no REF, so the sample counts as one whole homozygous-variant
        // without using its probabilities.
        if (first > 0 && second > 0 && first != second) {
            ++homVarCount;
            homVarSum += 1;
        } else {
            int o = std::max(first, second);
            // A sample called homozygous REF has no ALT of its own and is measured against the
            // first kept one.
            if (o <= 0) o = 1;
            // Fails when no ALT is kept (K is 1), where P(0, 1) would read past the end of p.
            if (o < K) {
                double r = P(0, 0), h = P(0, o), v = P(o, o);
                homRefSum += r;
                hetPSum += h;
                homVarSum += v;
                // Each sample is rounded on its own before adding, so one with probabilities 0.4,
                // 0.3 and 0.3 adds to none of the three counts.
                homRefCount += roundHalfAway(r);
                hetCount += roundHalfAway(h);
                homVarCount += roundHalfAway(v);
            }
        }
        // Collects expected allele copies: a homozygote gives two to its allele, a heterozygote
        // one to each of its two alleles.
        for (int k = 0; k < K; ++k) {
            homSum[k] += 2 * P(k, k);
            for (int l = 0; l < k; ++l) {
                hetSum[k] += P(l, k);
                hetSum[l] += P(l, k);
            }
        }
    }
    // The coefficients need at least 10 usable samples; ExcessHet below needs only one.
    if (N >= 10) {
        // REF frequency from the summed probabilities. With N = 10, homRefSum 5 and hetPSum 5 it
        // is 0.75; 3.75 heterozygotes are expected, so the coefficient is 1 - 5 / 3.75 = -0.3333.
        double q = (homRefSum + hetPSum / 2) / (homRefSum + hetPSum + homVarSum);
        // At q of 0 or 1 the coefficient has no value (it would divide by 0).
        if (q > 0 && q < 1) {
            double f = 1 - hetPSum / (2.0 * N * q * (1 - q));
            if (std::isfinite(f)) addInfo(rec, "InbreedingCoeff", "%.4f", f);
        }
        double total = 0;
        if (K == 2)
            for (int k = 0; k < K; ++k) total += homSum[k] + hetSum[k];
        else
            total = ploidySum;
        for (int k = 1; k < K; ++k) {
            double fk = (homSum[k] + hetSum[k]) / total;
            double v = 1 - hetSum[k] / (2.0 * N * fk * (1 - fk));
            // An allele at frequency 0 or 1 makes v undefined. A dot takes its place so that later
            // ALTs stay aligned with their entries.
            if (fk > 0 && fk < 1 && std::isfinite(v))
                addInfo(rec, "AS_InbreedingCoeff", "%.4f", v);
            else
                addInfo(rec, "AS_InbreedingCoeff", "%s", ".");
        }
    }
    if (N >= 1) {
        double P = excessHetPValue((int)homRefCount, (int)hetCount, (int)homVarCount);
        // The logarithm of 0 is infinite, so a P that has underflowed gets a fixed large value
        // instead. At the other end, P of 0.5 is written as 3.0103.
        if (P == 0)
            addInfo(rec, "ExcessHet", "%.4f", 2147483647.0);
        else if (!std::isnan(P))
            addInfo(rec, "ExcessHet", "%.4f", -10.0 * std::log10(P));
    }
}

// ---- TandemRepeatAnnotator -----------------------------------------------------------------

bool tandemRepeat(const Allele& ref, const Allele& alt, const char* following, int followingLength,
                  TandemRepeat& out) {
    // Equal lengths mean no bases were inserted or deleted, so there is no unit to look for. The
    // length tests also guarantee the leading base that is skipped below.
    if (alt.len == ref.len || ref.len < 1 || alt.len < 1) return false;
    // The longer allele supplies the unit: all its bases after the first are split into the
    // shortest piece that repeats exactly. CACA gives CA; with no shorter period the whole stretch
    // is the unit.
    const Allele& X = alt.len > ref.len ? alt : ref;
    const int L = X.len;
    const char* E = X.bases + 1;
    const int n = L - 1;
    int u = n;
    for (int c = 1; c <= n / 2; ++c) {
        if (n % c) continue;
        bool periodic = true;
        for (int k = 0; k + c < n && periodic; ++k)
            if (E[k] != E[k + c]) periodic = false;
        if (periodic) {
            u = c;
            break;
        }
    }
    const char* unit = E;
    // Counts the bases after the first that continue the repeat, stopping at the first mismatch.
    auto matchLen = [&](const Allele& a) {
        int m = 0;
        while (m < a.len - 1 && a.bases[1 + m] == unit[m % u]) ++m;
        return m;
    };
    // Extends the run into the reference only if the allele matched to its end, and resumes at the
    // point in the unit where the allele stopped.
    auto follow = [&](const Allele& a, int matched) {
        if (matched != a.len - 1) return 0;
        const int phase = (a.len - 1) % u;
        int f = 0;
        while (f < followingLength && following[f] == unit[(phase + f) % u]) ++f;
        return f;
    };
    const int refMatch = matchLen(ref), altMatch = matchLen(alt);
    // The following bases start right after the leading base, so they already contain REF's own
    // units, which must be subtracted. For REF ACACA, ALT A and following CACACAG, REF has (4 + 6)
    // / 2 - 2 = 3 units and ALT has (0 + 6) / 2 - 2 = 1.
    const int refUnits0 = refMatch / u;
    const int refCount = (refMatch + follow(ref, refMatch)) / u - refUnits0;
    const int altCount = (altMatch + follow(alt, altMatch)) / u - refUnits0;
    // A unit absent from either allele means new or wholly lost sequence, not a change in repeat
    // number.
    if (refCount == 0 || altCount == 0) return false;
    out.unit.assign(unit, (size_t)u);
    out.refCount = refCount;
    out.altCount = altCount;
    return true;
}

void TandemRepeatAnnotator::annotate(VCFRecord& rec, const AnnotationContext& ctx) const {
    // Without an ALT there is no repeat to describe.
    bool any = false;
    for (const Allele& a : *ctx.alts)
        if (a.len > 0) any = true;
    if (!any) return;
    const char* following = nullptr;
    int followingLength = 0;
    // Offset of the base after pos within the reference window. Outside the window the following
    // length stays 0, so the null pointer is not read.
    const long from = (long)ctx.pos + 1 - ctx.refStart;
    if (ctx.refWindow && from >= 0 && from < (long)(ctx.refWindowEnd - ctx.refWindow)) {
        following = ctx.refWindow + from;
        followingLength = (int)(ctx.refWindowEnd - following);
    }
    TandemRepeat last;
    std::vector<int> altCounts;
    for (const Allele& a : *ctx.alts) {
        if (a.len == 0) continue;
        TandemRepeat t;
        // One ALT that is not a repeat change drops the annotation for the whole site; nothing has
        // been written yet at this point.
        if (!tandemRepeat(*ctx.ref, a, following, followingLength, t)) return;
        altCounts.push_back(t.altCount);
        last = t;
    }
    // The unit and the REF count come from the last kept ALT. RPA lists REF first, then the kept
    // ALTs in order.
    addInfo(rec, "RU", "%s", last.unit.c_str());
    if (hasInfo("STR")) rec.setInfoFlag("STR", true);
    addInfo(rec, "RPA", "%d", last.refCount);
    for (int c : altCounts) addInfo(rec, "RPA", "%d", c);
}

// ---- CoverageAnnotator ---------------------------------------------------------------------

void CoverageAnnotator::addHeaderLines(VCFHeader* header) {
    // Renames a requested ID and does nothing if it was not requested, so the user's selection is
    // preserved.
    auto swap = [](std::set<std::string>& s, const char* from, const char* to) {
        if (s.erase(from)) s.insert(to);
    };
    // The sets must be settled before the base class writes the header at the end, and annotate's
    // hasInfo tests rely on the same names.
    if (gvcfMode) {
        if (hasInfo("DP")) format.insert("MIN_DP");
        swap(info, "MQ", "RAW_MQ");
        swap(info, "AS_MQ", "AS_RAW_MQ");
    } else {
        if (format.erase("MIN_DP")) info.insert("QD");
        swap(info, "RAW_MQ", "MQ");
        swap(info, "AS_RAW_MQ", "AS_MQ");
    }
    Annotator::addHeaderLines(header);
}

void CoverageAnnotator::annotate(VCFRecord& rec, const AnnotationContext& ctx) const {
    const size_t ns = sampleCount(ctx);
    const int nalt = (int)ctx.alts->size();
    int keptAlts = 0;
    for (const Allele& a : *ctx.alts)
        if (a.len > 0) ++keptAlts;
    std::vector<long> adSum, adVarSum;
    long qdDepth = 0;
    // One number holds two kinds of depth. A value of 0 or more is the AD sum; a negative one
    // means no AD was used and stores a fallback count as -count - 1. Three reads take -1 to -4,
    // which decodes to 3.
    std::vector<long> depth(ns, -1);
    std::vector<long> ad;
    for (size_t s = 0; s < ns; ++s) {
        if (!hasData(ctx, s)) continue;
        const std::vector<std::string>& v = rec.getFormat((*ctx.sampleNames)[s], "AD");
        // An AD of any other length than REF plus the kept ALTs is not this site's: ignored.
        if (v.empty() || (int)v.size() != keptAlts + 1) continue;
        ad.clear();
        for (const std::string& x : v) ad.push_back(std::strtol(x.c_str(), nullptr, 10));
        if (adSum.empty()) adSum.assign(ad.size(), 0);
        for (size_t i = 0; i < ad.size(); ++i) adSum[i] += ad[i];
        if (!calledHomRef(ctx, s)) {
            long tot = 0;
            for (long x : ad) tot += x;
            depth[s] = tot;
            // Only samples with at least two non-REF reads count: AD 10,1 fails (11 < 11) and AD
            // 10,2 passes (11 < 12).
            if (ad[0] + 1 < tot) {
                if (adVarSum.empty()) adVarSum.assign(ad.size(), 0);
                for (size_t i = 0; i < ad.size(); ++i) adVarSum[i] += ad[i];
                qdDepth += tot;
            }
        }
    }
    if (!gvcfMode && !adVarSum.empty() && ctx.alleleCountResult) {
        const AlleleCountResult& acr = *ctx.alleleCountResult;
        // j walks all ALTs and indexes the posteriors; i counts only kept ones and indexes the AD
        // sums, where 0 is REF.
        for (int j = 0, i = 0; j < nalt; ++j) {
            if ((*ctx.alts)[j].len == 0) continue;
            ++i;
            double v = acr.log10PosteriorOfAC0PerAllele.size() >= 2 && (size_t)j < acr.log10PosteriorOfAC0PerAllele.size()
                           ? acr.log10PosteriorOfAC0PerAllele[j]
                           : acr.log10PosteriorOfAC0;
            // Depth of REF plus this ALT only, over the samples that passed the test above. A
            // log10 posterior of -30 over 20 reads gives 300 / 20 = 15.00.
            const long d = adVarSum[0] + adVarSum[i];
            const double q = -10.0 * v / (double)d;
            // No depth, or a certain posterior, gives no finite value: a missing entry keeps the
            // others in their places.
            if (d > 0 && std::isfinite(q))
                addInfo(rec, "AS_QD", "%.2f", q);
            else
                addInfo(rec, "AS_QD", "%s", ".");
        }
    }
    long n = 0, udp = -1, dp = -1;
    double sumSq = 0;
    // Indexed by full allele number, removed ALTs included, unlike adSum, which has entries for
    // kept alleles only.
    std::vector<double> asSumSq(nalt + 1, 0.0);
    // Counts a read for its sample only while the depth is still negative, so an AD sum is not
    // added to. Samples called homozygous REF stay at -1 and contribute 0.
    auto noteSample = [&](const Read* r) {
        int col = ctx.readColumn(r);
        if (col >= 0 && (size_t)col < ns && hasData(ctx, col) && !calledHomRef(ctx, col) && depth[col] < 0) --depth[col];
    };
    if (ctx.pileup) {
        udp = dp = 0;
        for (Read* r : *ctx.pileup) {
            if (r->start > ctx.pos) break;
            if (r->end <= ctx.pos) continue;
            ++udp;
            Locus lo = r->start, hi = r->end;
            fragmentWindow(*r, lo, hi);
            if (ctx.pos < lo || ctx.pos >= hi) continue;
            ++dp;
            // 255 is SAM's mark for an unavailable mapping quality: such a read counts in DP but
            // in neither the sum of squares nor its divisor n.
            if (r->mapq != 255) {
                ++n;
                sumSq += (double)r->mapq * r->mapq;
            }
            noteSample(r);
        }
        if (dp == 0) return;
    } else if (ctx.reads) {
        udp = dp = 0;
        const size_t cols = (size_t)nalt + 1;
        for (size_t i = 0; i < ctx.reads->size(); ++i) {
            const Read* r = (*ctx.reads)[i].read;
            if (r->start <= ctx.pos && ctx.pos < r->end) ++udp;
            const double* row = ctx.readLikelihoods ? ctx.readLikelihoods + i * cols : nullptr;
            // An uncovered row still counts in UDP if the read spans pos, but not in DP.
            if (row && isUncoveredRow(row)) continue;
            ++dp;
            noteSample(r);
            if (r->mapq != 255) {
                ++n;
                sumSq += (double)r->mapq * r->mapq;
                double margin = 0;
                int a = row ? bestAllele(*ctx.alts, row, &margin) : -1;
                // A read adds to an allele's sum only when its best allele leads by more than 0.2;
                // ambiguous reads still count for the site-wide MQ.
                if (a >= 0 && margin > 0.2) asSumSq[a] += (double)r->mapq * r->mapq;
            }
        }
    } else {
        // Records combined from gVCF inputs: their raw values become final ones.
        auto info = [&](const char* k) -> const std::vector<std::string>* {
            auto it = rec.INFO.find(k);
            return it == rec.INFO.end() ? nullptr : &it->second;
        };
        const auto* dpv = info("DP");
        const auto* rawmq = info("RAW_MQ");
        // Without both raw values, or with a finished MQ present, n becomes -1, which keeps MQ
        // from being written below.
        if (!info("MQ") && dpv && rawmq && !dpv->empty() && !rawmq->empty()) {
            n = std::strtol((*dpv)[0].c_str(), nullptr, 10);
            sumSq = (double)(long long)std::strtod((*rawmq)[0].c_str(), nullptr);
        } else {
            n = -1;
        }
        // rawmq points into this map, so the entry may be erased only after its value has been
        // read.
        rec.INFO.erase("RAW_MQ");
        if (hasInfo("AS_MQ")) {
            if (const auto* as = info("AS_RAW_MQ")) {
                // The record holds the value split at commas; it is joined again because the
                // accumulator parses text. The identity map keeps each allele at its own number.
                std::string text;
                for (size_t i = 0; i < as->size(); ++i) text += (i ? "," : "") + (*as)[i];
                ASSumRawData<double> raw("AS_RAW_MQ", 1);
                std::vector<int> identity(nalt + 1);
                for (int i = 0; i <= nalt; ++i) identity[i] = i;
                if (raw.accumulate(identity, text.data(), text.size()))
                    for (int i = 0; i <= nalt && (size_t)i < raw.values.size(); ++i) asSumSq[i] = std::round(raw.values[i]);
            }
            rec.INFO.erase("AS_RAW_MQ");
        }
        for (size_t s = 0; s < ns; ++s) {
            const std::string& name = (*ctx.sampleNames)[s];
            if (hasData(ctx, s)) {
                if (!calledHomRef(ctx, s) && depth[s] < 0) {
                    const auto& d = rec.getFormat(name, "DP");
                    if (!d.empty()) depth[s] -= std::strtol(d[0].c_str(), nullptr, 10);
                } else if (calledHomRef(ctx, s) && n >= 0) {
                    // Samples called homozygous REF have their MIN_DP taken out of the divisor, so
                    // MQ is averaged over the remaining depth.
                    const auto& m = rec.getFormat(name, "MIN_DP");
                    if (!m.empty()) n -= std::strtol(m[0].c_str(), nullptr, 10);
                }
            }
            // MIN_DP is removed only after its use above, and for samples without data too.
            auto it = rec.samples.find(name);
            if (it != rec.samples.end()) it->second.erase("MIN_DP");
        }
    }
    if (udp >= 0) addInfo(rec, "UDP", "%ld", udp);
    if (dp >= 0) addInfo(rec, "DP", "%ld", dp);
    if (gvcfMode) {
        addInfo(rec, "RAW_MQ", "%.2f", sumSq);
        if (hasInfo("AS_RAW_MQ")) {
            ASSumRawData<double> raw("AS_RAW_MQ", 1);
            raw.values.push_back(asSumSq[0]);
            // The raw list is compacted to REF plus the kept ALTs, matching the alleles that are
            // written.
            for (int j = 0; j < nalt; ++j)
                if ((*ctx.alts)[j].len > 0) raw.values.push_back(asSumSq[j + 1]);
            std::string key, text;
            if (raw.format(key, text)) addInfo(rec, "AS_RAW_MQ", "%s", text.c_str());
        }
    } else {
        // n is -1 when no raw data could be used, and MQ is then omitted; n of 0 writes 0 rather
        // than dividing.
        if (n >= 0) {
            double mq = n == 0 ? 0.0 : std::sqrt(sumSq / (double)n);
            addInfoDouble(rec, "MQ", &mq);
        }
        if (!adSum.empty())
            for (int j = 0, i = 0; j < nalt; ++j) {
                if ((*ctx.alts)[j].len == 0) continue;
                ++i;
                double v = adSum[i] == 0 ? 0.0 : std::sqrt(asSumSq[j + 1] / (double)adSum[i]);
                addInfoDouble(rec, "AS_MQ", &v);
            }
    }
    // Fallback when no sample passed the AD test: decodes the per-sample depths, whether they hold
    // an AD sum or a read count.
    if (qdDepth == 0)
        for (size_t s = 0; s < ns; ++s) qdDepth += depth[s] < 0 ? -depth[s] - 1 : depth[s];
    if (qdDepth <= 0 || ctx.variantType == 0 || std::isnan(ctx.qual)) return;
    double g = 1;
    if (ctx.variantType != 1 && ctx.pileup && ctx.reads) {
        double num = 0, den = 0;
        for (int j = 0; j < nalt; ++j) {
            const Allele& a = (*ctx.alts)[j];
            if (a.len == 0) continue;
            // Size of the change: the length difference, or for equal lengths the number of
            // differing bases.
            long l = std::labs((long)a.len - ctx.ref->len);
            if (a.len == ctx.ref->len)
                for (int k = 0; k < a.len; ++k)
                    if (a.bases[k] != ctx.ref->bases[k]) ++l;
            long m = 0;
            for (size_t s = 0; s < ns; ++s)
                if (hasData(ctx, s) && s < ctx.calledGenotypes.size() && (size_t)j + 1 < ctx.calledGenotypes[s].size())
                    m += ctx.calledGenotypes[s][j + 1];
            num += (double)m * l;
            den += (double)m;
        }
        // Mean change size per called ALT copy, divided by 3 and at least 1, so long events do not
        // get an inflated QD. One copy of a 12-base insertion gives 4; QUAL 400 over depth 20 then
        // yields 400 / 80 = 5.
        if (den > 0) g = std::max(1.0, num / den / 3.0);
    }
    double qd = ctx.qual / ((double)qdDepth * g);
    if (std::isfinite(qd)) addInfoDouble(rec, "QD", &qd);
}
