/*
 * Judges whether the alternative reads of the tumour sample come from one strand only, and writes
 * the result as FORMAT values. annotate finds the tumour's output columns; annotateSample picks
 * the alternative with the highest TLOD, tallies supporting reads by strand and hands the counts
 * to score. score integrates the three hypotheses numerically with rules from Gauss_Legendre, then
 * searches a grid for the best fraction under each artifact hypothesis. The work is done in log10
 * until each product is complete, and the rule tables are the only state shared between calls.
 */
#include "algo/zadu/strand_artifact_annotator.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "algo/zadu/somatic_read_annotators.h"
#include "base/math_tables.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip_type.h"

const AnnotationHeaderRecord StrandArtifactAnnotator::kTable[] = {
    {0, "SA_POST_PROB", "3", "Float", "\"posterior probabilities of the presence of strand artifact\""},
    {0, "SA_MAP_AF", "3", "Float", "\"MAP estimates of allele fraction given z\""},
    {0, nullptr, nullptr, nullptr, nullptr}};

namespace {

// Entry n holds the n-point rule, so entry 0 stays empty and checkPoints must refuse n = 0.
struct Rules {
    std::vector<std::vector<double>> abscissa, weight;
    Rules() : abscissa(StrandArtifactAnnotator::Gauss_Legendre::kMaxPoints + 1),
              weight(StrandArtifactAnnotator::Gauss_Legendre::kMaxPoints + 1) {
        for (size_t n = 1; n <= StrandArtifactAnnotator::Gauss_Legendre::kMaxPoints; ++n)
            StrandArtifactAnnotator::Gauss_Legendre::compute_abscissa_weight(n, abscissa[n], weight[n]);
    }
};

const Rules& rules() {
    static const Rules r;
    return r;
}

void checkPoints(size_t n) {
    if (n < 1 || n > StrandArtifactAnnotator::Gauss_Legendre::kMaxPoints)
        throw std::logic_error("Gauss-Legendre rule of " + std::to_string(n) + " points asked for (1 to 100)");
}

// log10 of the binomial probability of k successes in n at p, with the limits at p = 0 and 1.
double log10Binom(int n, int k, double p) {
    // At the ends the outcome is certain: p = 0 allows only k = 0 and p = 1 only k = n. Returning
    // the limit here keeps log10(0) out of the general formula.
    if (p <= 0) return k == 0 ? 0.0 : -INFINITY;
    if (p >= 1) return k == n ? 0.0 : -INFINITY;
    return log10BinomialProb(n, k, std::log10(p));
}

// log10 of the Beta(1, 6) density of the artifact fraction.
double log10ArtifactPrior(double e) {
    // lgamma_r: lgamma's write of the global signgam races between engines annotating at once.
    int sign = 0;
    // Beta(1, 6) is 1/6, so the density is 6(1 - e)^5 and its log10 at e = 0 is about 0.778.
    const double log10Beta16 = (::lgamma_r(1.0, &sign) + ::lgamma_r(6.0, &sign) - ::lgamma_r(7.0, &sign)) * M_LOG10E;
    return 5 * std::log10(1 - e) - log10Beta16;
}

// Nodes and halved weights of an n-point rule moved to [0, 1].
void unitRule(size_t n, std::vector<double>& x, std::vector<double>& w) {
    const auto& a = StrandArtifactAnnotator::Gauss_Legendre::get_abscissa(n);
    const auto& b = StrandArtifactAnnotator::Gauss_Legendre::get_weight(n);
    x.resize(n);
    w.resize(n);
    for (size_t i = 0; i < n; ++i) {
        // Halving the interval length halves the weights, which then sum to 1 instead of 2. The
        // one-point rule, node 0 with weight 2, becomes node 0.5 with weight 1.
        x[i] = 0.5 * a[i] + 0.5;
        w[i] = 0.5 * b[i];
    }
}

// The first grid point f = k/1000 with the largest likelihood of an artifact on one strand: the
// artifact strand has nA reads of which aA alternative, the other nO and aO.
double mapFraction(int nA, int aA, int nO, int aO, const std::vector<double>& e, const std::vector<double>& we,
                   const std::vector<double>& logPrior) {
    // Starting below zero lets f = 0 be taken even when its likelihood underflows to 0; the strict
    // comparison then keeps the smallest f among ties.
    double bestL = -1, bestF = 0;
    for (int k = 0; k <= 1000; ++k) {
        const double f = k / 1000.0;
        // The other strand sees only the true fraction f, so its term does not depend on e and is
        // computed once per grid point.
        const double other = log10Binom(nO, aO, f);
        // Sums over e. On the artifact strand a read is alternative through f or, failing that,
        // through the artifact: f = 0.2 and e = 0.5 give 0.2 + 0.8 * 0.5 = 0.6.
        double l = 0;
        for (size_t j = 0; j < e.size(); ++j)
            l += we[j] * std::pow(10.0, log10Binom(nA, aA, f + (1 - f) * e[j]) + other + logPrior[j]);
        if (l > bestL) {
            bestL = l;
            bestF = f;
        }
    }
    return bestF;
}

}  // namespace

// The nodes are the roots of the Legendre polynomial P_n, stored in ascending order. They are
// symmetric about 0, so only half are solved for and each fills two slots; for odd n the last one
// solved is the middle node and writes the same slot twice.
void StrandArtifactAnnotator::Gauss_Legendre::compute_abscissa_weight(size_t n, std::vector<double>& abscissa,
                                                                     std::vector<double>& weight) {
    abscissa.assign(n, 0.0);
    weight.assign(n, 0.0);
    for (size_t i = 0; i < (n + 1) / 2; ++i) {
        double z = std::cos(M_PI * (i + 0.75) / (n + 0.5)), z1 = z, d = 0;
        // Newton's iteration on P_n; it settles within a few steps from this start, and the cap
        // only guards against two values that keep swapping in the last bit.
        for (int iter = 0; iter < 100; ++iter) {
            // Starts the three-term recurrence at P_0 = 1. After the loop p1 is P_n(z) and p2 is
            // P_(n-1)(z).
            double p1 = 1, p2 = 0;
            for (size_t j = 1; j <= n; ++j) {
                const double p3 = p2;
                p2 = p1;
                p1 = ((2.0 * j - 1) * z * p2 - (j - 1.0) * p3) / j;
            }
            // The derivative of P_n from the two values just computed; the roots lie strictly
            // inside (-1, 1), so the divisor is not zero there.
            d = n * (z * p1 - p2) / (z * z - 1);
            z1 = z - p1 / d;
            if (std::fabs(z1 - z) <= 2.220446049250313e-16) break;
            z = z1;
        }
        abscissa[i] = -z1;
        abscissa[n - 1 - i] = z1;
        // For n = 1 the node is 0 and d is 1, which gives the weight 2, the length of the
        // interval.
        weight[i] = weight[n - 1 - i] = 2 / ((1 - z1 * z1) * d * d);
    }
}

// The reference points into the static tables, so it stays valid after the call and must not be
// used to change them.
const std::vector<double>& StrandArtifactAnnotator::Gauss_Legendre::get_abscissa(size_t n) {
    checkPoints(n);
    return rules().abscissa[n];
}

const std::vector<double>& StrandArtifactAnnotator::Gauss_Legendre::get_weight(size_t n) {
    checkPoints(n);
    return rules().weight[n];
}

std::string StrandArtifactAnnotator::formatValue(double v) {
    if (!std::isfinite(v)) return ".";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

StrandArtifactAnnotator::Scores StrandArtifactAnnotator::score(const Counts& c) {
    const int n = c.nF + c.nR;
    // An n-point rule is exact for polynomials up to degree 2n - 1. The likelihood has degree n in
    // f, and at most n + 5 in e once the prior's fifth power is included. For n = 10 this gives 6
    // and 8 points, exact to degrees 11 and 15. The cap is the largest rule available, and n = 0
    // still gets 1 and 3 points.
    const size_t nf = std::min(n / 2 + 1, 100), ne = std::min((n + 5) / 2 + 1, 100);
    std::vector<double> f, wf, e, we;
    unitRule(nf, f, wf);
    unitRule(ne, e, we);
    std::vector<double> logPrior(ne);
    for (size_t j = 0; j < ne; ++j) logPrior[j] = log10ArtifactPrior(e[j]);

    double none = 0, fwd = 0, rev = 0;
    for (size_t i = 0; i < nf; ++i) {
        // lf and lr are the strands' terms without an artifact; each artifact hypothesis below
        // replaces just one of them.
        const double lf = log10Binom(c.nF, c.aF, f[i]), lr = log10Binom(c.nR, c.aR, f[i]);
        none += wf[i] * std::pow(10.0, lf + lr);
        for (size_t j = 0; j < ne; ++j) {
            const double g = f[i] + (1 - f[i]) * e[j];
            fwd += wf[i] * we[j] * std::pow(10.0, log10Binom(c.nF, c.aF, g) + lr + logPrior[j]);
            rev += wf[i] * we[j] * std::pow(10.0, lf + log10Binom(c.nR, c.aR, g) + logPrior[j]);
        }
    }
    Scores s;
    // The prior weights are 0.025 for each strand's artifact and 0.95 for none. Three equal
    // integrals would therefore give exactly these weights as posteriors.
    const double pf = fwd * 0.025, pr = rev * 0.025, pn = none * 0.95, sum = pf + pr + pn;
    // Skips a division by zero; the fractions below are still computed.
    if (sum > 0) {
        s.written = true;
        s.post[0] = pf / sum;
        s.post[1] = pr / sum;
        s.post[2] = pn / sum;
    }
    s.mapAf[0] = mapFraction(c.nF, c.aF, c.nR, c.aR, e, we, logPrior);
    // The same search with the strands swapped, so that the reverse strand carries the artifact.
    s.mapAf[1] = mapFraction(c.nR, c.aR, c.nF, c.aF, e, we, logPrior);
    // With no counted reads the NaN is written as ".".
    s.mapAf[2] = n > 0 ? double(c.aF + c.aR) / n : NAN;
    return s;
}

void StrandArtifactAnnotator::annotate(VCFRecord& rec, const AnnotationContext& ctx) const {
    const auto* sc = dynamic_cast<const AnnotationContextDuoweft2*>(&ctx);
    if (!sc || !ctx.reads || !ctx.readLikelihoods || !ctx.alts || !ctx.sampleNames || !ctx.sampleIndex) return;
    for (size_t col = 0; col < ctx.sampleIndex->size() && col < ctx.sampleNames->size(); ++col)
        if ((*ctx.sampleIndex)[col] == sc->tumorSampleIndex)
            annotateSample(rec, *ctx.reads, ctx.readLikelihoods, *ctx.alts, sc->tumorSampleIndex,
                           (*ctx.sampleNames)[col].c_str());
}

void StrandArtifactAnnotator::annotateSample(VCFRecord& rec, const std::vector<ReadClip>& reads,
                                             const double* likelihoods, const std::vector<Allele>& siteAlleles,
                                             int sampleIndex, const char* sampleName) const {
    // The target: the ALT with the largest TLOD, as a column of the likelihood rows.
    int target = 0;
    // Without a TLOD entry the target stays 0, the first kept alternative.
    auto tl = rec.INFO.find("TLOD");
    if (tl != rec.INFO.end()) {
        double best = 0;
        for (size_t i = 0; i < tl->second.size(); ++i) {
            const double v = std::strtod(tl->second[i].c_str(), nullptr);
            // The first value is taken whatever its sign, so -3 and -1 select index 1; a tie keeps
            // the earlier one.
            if (i == 0 || v > best) {
                best = v;
                target = (int)i;
            }
        }
    }
    // target counts only kept alternatives, whereas the rows also have columns for removed ones.
    // With lengths 1, 0, 2 and target 1 the column is 3. If target lies past the kept ones, column
    // stays -1, which no supported allele equals, so aF and aR remain 0.
    int column = -1;
    for (size_t j = 0, kept = 0; j < siteAlleles.size(); ++j) {
        if (siteAlleles[j].len == 0) continue;
        if ((int)kept++ == target) {
            column = (int)j + 1;
            break;
        }
    }
    const size_t nAllele = siteAlleles.size() + 1;
    Counts c;
    for (size_t i = 0; i < reads.size(); ++i) {
        const double* row = likelihoods + i * nAllele;
        if (row[0] != row[0]) continue;
        const Read* r = reads[i].read;
        // These are the filters of the allele-depth counts, so nF + nR covers the same reads as
        // the tumour's AD.
        if (!r->readGroup || r->readGroup->sampleIndex != sampleIndex || !somaticCountableMapq(r->mapq)) continue;
        const int a = somaticSupportedAllele(row, siteAlleles);
        if (a < 0) continue;
        // Reads that support the reference or another alternative still enter the strand total;
        // only those of the target column raise aR or aF.
        if (r->flag & BAM_FREVERSE) {
            ++c.nR;
            c.aR += a == column;
        } else {
            ++c.nF;
            c.aF += a == column;
        }
    }
    const Scores s = score(c);
    // When every integral underflowed the posteriors are left out, but the fractions are still
    // written.
    if (s.written && hasFormat("SA_POST_PROB"))
        for (double v : s.post) rec.addFormat(sampleName, "SA_POST_PROB", "%s", formatValue(v).c_str());
    if (hasFormat("SA_MAP_AF"))
        for (double v : s.mapAf) rec.addFormat(sampleName, "SA_MAP_AF", "%s", formatValue(v).c_str());
}
