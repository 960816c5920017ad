/*
 * Holds the arithmetic and the filter rules for a site, as functions that keep no state; results
 * travel through the caller's vectors and structs. Tumour fractions are estimated first, then feed
 * the tumour mixture likelihoods, whose log ratios decide the called allele. Strand values repeat
 * that scoring per strand for the called allele. Site rules then collect reasons in the summary,
 * and the region rules add theirs and write FILTER once all the sites are known. Likelihoods are
 * log10 values.
 */
#include "algo/zadu/duoweft_calling.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "algo/annotator/annotator.h"
#include "algo/zadu/tn_read_evidence.h"
#include "algo/zadu/tn_region_data.h"
#include "algo/zadu/tn_scan.h"
#include "base/math_tables.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/reads/read.h"

namespace {
constexpr double kLog10Two = 0.3010299956639812;
// In log10 units: the best allele must be about 1.58 times as likely as the second.
constexpr double kMargin = 0.2;

// The allele a row prefers by more than the margin, or -1.
int preferred(const double* row, size_t nAllele) {
    int best = 0, second = 0;
    bestTwoAlleles(row, (int)nAllele, 1e-6, best, second);
    if (second < 0) return -1;
    return row[best] - row[second] > kMargin ? best : -1;
}

// Log10 of f * 10^alt + (1 - f) * 10^ref. With f = 0.1, alt = -1 and ref = -3 that is
// log10(0.0109), about -1.96. Callers test f > 0 first; f = 1 does occur, and log10Add then gets
// minus infinity as its reference term.
double mixture(double f, double alt, double ref) { return log10Add(std::log10(f) + alt, ref + std::log10(1 - f)); }
}  // namespace

std::vector<double> duoweftTumorFractions(const std::vector<ReadClip>& clips, const std::vector<int>& status,
                                          const std::vector<double>& alleleLikelihoods, size_t nAllele,
                                          int tumorIndex) {
    std::vector<int> counts(nAllele, 0);
    for (size_t r = 0; r < clips.size(); ++r) {
        if (!(status[r] & READ_COUNTED) || !isTumorRead(clips[r].read, tumorIndex) || clips[r].read->mapq == 0)
            continue;
        const int b = preferred(alleleLikelihoods.data() + r * nAllele, nAllele);
        if (b >= 0) ++counts[(size_t)b];
    }
    std::vector<double> f(nAllele - 1, 0.0);
    // Each alternative is measured against the reference alone, so the fractions need not add up
    // to a share of all reads: counts of 30, 10 and 5 give 10/40 = 0.25 and 5/35 = 0.143.
    for (size_t i = 0; i + 1 < nAllele; ++i) {
        const int sum = counts[0] + counts[i + 1];
        f[i] = sum ? (double)counts[i + 1] / sum : 0.0;
    }
    return f;
}

void duoweftScoreSite(const std::vector<ReadClip>& clips, const std::vector<int>& status,
                      const std::vector<int>& mates, const std::vector<double>& alleleLikelihoods, size_t nAllele,
                      int tumorIndex, const std::vector<double>& f, DuoweftSiteScores& out) {
    const size_t nAlt = nAllele - 1;
    out.tumorGl.assign(nAllele, 0.0);
    out.normalGl.assign(nAllele, 0.0);
    for (size_t r = 0; r < clips.size(); ++r) {
        if (!(status[r] & READ_COUNTED)) continue;
        const double* L = alleleLikelihoods.data() + r * nAllele;
        if (isTumorRead(clips[r].read, tumorIndex)) {
            // Tumour reads of mapping quality 0 are summed here although they had no part in the
            // fractions. An alternative with fraction 0 gets the reference value for each read, so
            // its TLOD ends at 0.
            out.tumorGl[0] += L[0];
            for (size_t i = 0; i < nAlt; ++i)
                out.tumorGl[i + 1] += f[i] > 0 ? mixture(f[i], L[i + 1], L[0]) : L[0];
            continue;
        }
        // A pair is placed by its better-mapped read: the later mate, when it was scored, speaks
        // for the pair's mapping quality.
        int mapq = clips[r].read->mapq;
        // Only the earlier read of a pair looks at its mate; the later one is judged by its own
        // quality. An index past the end of mates counts as having no mate.
        const int m = r < mates.size() ? mates[r] : -1;
        if (m > (int)r && (size_t)m < clips.size() && (status[(size_t)m] & CLIP_PASS_BASE_FILTER))
            mapq = clips[(size_t)m].read->mapq;
        if (mapq == 0) continue;
        out.normalGl[0] += L[0];
        // Heterozygous genotype: the mean of the two likelihoods. A read with -1 for both alleles
        // gives log10(0.2) - 0.301 = -1, the reference value, and so does not move NLOD.
        for (size_t i = 0; i < nAlt; ++i) out.normalGl[i + 1] += log10Add(L[i + 1], L[0]) - kLog10Two;
    }
    out.tlod.resize(nAlt);
    out.nlod.resize(nAlt);
    for (size_t i = 0; i < nAlt; ++i) {
        // The signs are opposite so that high values favour a somatic call in both: tumour sums of
        // -50 (reference) and -42 give TLOD 8, normal sums of -10 and -16 give NLOD 6.
        out.tlod[i] = out.tumorGl[i + 1] - out.tumorGl[0];
        out.nlod[i] = out.normalGl[0] - out.normalGl[i + 1];
    }
}

int duoweftCalledAllele(const DuoweftSiteScores& s, bool haveNormal, double minInitTumorLod, double minInitNormalLod,
                        int& numPass) {
    numPass = 0;
    int x = -1;
    for (size_t i = 0; i < s.tlod.size(); ++i) {
        // Written as negated comparisons so that a NaN score fails as well.
        if (!(s.tlod[i] >= minInitTumorLod) || (haveNormal && !(s.nlod[i] >= minInitNormalLod))) continue;
        ++numPass;
        // On equal TLOD the earlier alternative stays.
        if (x < 0 || s.tlod[i] > s.tlod[(size_t)x]) x = (int)i;
    }
    return x;
}

void duoweftStrandValues(const std::vector<ReadClip>& clips, const std::vector<int>& status,
                         const std::vector<double>& alleleLikelihoods, size_t nAllele, int tumorIndex, int x,
                         double calledFraction, const PowerCalculator& power, DuoweftStrandValues& out) {
    out = DuoweftStrandValues();
    for (size_t r = 0; r < clips.size(); ++r) {
        const Read* read = clips[r].read;
        if (!(status[r] & READ_COUNTED) || !isTumorRead(read, tumorIndex) || read->mapq == 0) continue;
        const int s = (read->flag & BAM_FREVERSE) ? 1 : 0;
        // Depth also takes undecided reads and those preferring another alternative, so it can
        // exceed ref + alt.
        ++out.depth[s];
        const int b = preferred(alleleLikelihoods.data() + r * nAllele, nAllele);
        if (b == 0) ++out.ref[s];
        else if (b == x + 1) ++out.alt[s];
    }
    for (int s = 0; s < 2; ++s) {
        const int sum = out.ref[s] + out.alt[s];
        out.af[s] = sum ? (double)out.alt[s] / sum : 0.0;
    }
    // A second pass, because the mixture needs the finished strand fractions. It has no
    // mapping-quality test, unlike the counting above.
    for (size_t r = 0; r < clips.size(); ++r) {
        const Read* read = clips[r].read;
        if (!(status[r] & READ_COUNTED) || !isTumorRead(read, tumorIndex)) continue;
        const int s = (read->flag & BAM_FREVERSE) ? 1 : 0;
        const double* L = alleleLikelihoods.data() + r * nAllele;
        // At a strand fraction of 0 the mixture is the reference alone: the read adds nothing.
        if (out.af[s] > 0) out.tlod[s] += mixture(out.af[s], L[x + 1], L[0]) - L[0];
    }
    // Power uses the fraction over both strands, so a strand without alternative reads is still
    // asked whether it should have shown some.
    for (int s = 0; s < 2; ++s) out.power[s] = power.power(out.depth[s], calledFraction);
}

bool duoweftStrandArtifact(const DuoweftStrandValues& v, float minStrandBiasPower, float minStrandBiasLod) {
    // One strand is enough; a strand whose power is not above the minimum raises nothing, however
    // low its TLOD.
    for (int s = 0; s < 2; ++s)
        if (v.power[s] > minStrandBiasPower && v.tlod[s] < minStrandBiasLod) return true;
    return false;
}

void duoweftSiteFilters(const Duoweft::Param& p, double tlod, bool inPanel, DuoweftSiteSummary& s) {
    if (p.minTumorLod > tlod) s.filters.insert("t_lod_fstar");
    if (p.filterTAltFrac > s.tumorAf) s.filters.insert("low_t_alt_frac");
    // With detectPon only the two tumour reasons above can be given.
    if (p.detectPon) return;
    if (inPanel) s.filters.insert("panel_of_normals");
    if ((s.normalAltCount > p.maxNormalAltCnt || s.normalAf > p.maxNormalAltFrac) &&
        s.normalAltQualSum > p.maxNormalAltQsum)
        s.filters.insert("alt_allele_in_normal");
    // Exactly one lost unit of two or more bases: CA going from 7 to 6 copies counts, 7 to 5 does
    // not, nor does a single-base unit.
    if ((p.filterFlags & Duoweft::FILTER_STR_CONTRACTION) && s.repeatUnit.size() > 1 &&
        s.refRepeatCount - s.altRepeatCount == 1)
        s.filters.insert("str_contraction");
    // The lower bounds of 0 keep out the -1 that stands for no measured read.
    auto near = [&](double median, double mad) {
        return 0 <= median && median <= p.minPirMedian && 0 <= mad && mad <= p.minPirMad;
    };
    if ((p.filterFlags & Duoweft::FILTER_CLUSTERED_POSITION) &&
        (near(s.medianLeft, s.madLeft) || near(s.medianRight, s.madRight)))
        s.filters.insert("clustered_read_position");
}

void duoweftRegionFilters(bool detectPon, std::vector<DuoweftSiteSummary>& sites, std::vector<VCFRecord>& records) {
    const size_t n = records.size();
    if (n == 0) return;
    int minEd = 0, maxEd = 0;
    for (size_t k = 1; k < n; ++k) {
        // Distances run from the first record, not between neighbours: positions 100, 110 and 112
        // give MIN_ED 10 and MAX_ED 12.
        const int d = records[k].pos - records[0].pos;
        minEd = k == 1 ? d : std::min(minEd, d);
        maxEd = k == 1 ? d : std::max(maxEd, d);
    }
    const bool clustered = n > 1 && maxEd > 2;
    for (size_t k = 0; k < n; ++k) {
        VCFRecord& rec = records[k];
        std::set<std::string>& f = sites[k].filters;
        rec.addInfo("ECNT", "%d", (int)n);
        if (n == 1) {
            rec.addInfo("MIN_ED", "%s", ".");
            rec.addInfo("MAX_ED", "%s", ".");
        } else {
            rec.addInfo("MIN_ED", "%d", minEd);
            rec.addInfo("MAX_ED", "%d", maxEd);
        }
        if (!detectPon) {
            // A pair of events with no alternative reads in the normal gets neither reason; from
            // three events on, homologous_mapping_event applies.
            if (n != 1 && !f.count("alt_allele_in_normal")) {
                if (sites[k].normalAltCount > 0) f.insert("multi_event_alt_allele_in_normal");
                else if (n != 2) f.insert("homologous_mapping_event");
            }
            if (clustered) f.insert("clustered_events");
        }
        rec.FILTER = f.empty() ? std::set<std::string>{"PASS"} : f;
    }
}
