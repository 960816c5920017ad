/*
 * Scores one candidate site from a matrix of log10 read likelihoods and turns the scores into
 * allele choices, allele fractions and a germline posterior. The functions keep no state between
 * calls; they share the row layout and the status bits, and a read without READ_COUNTED adds
 * nothing to the scores or fractions. Kept alleles are indices into the site's full list, so index
 * i reads column i + 1. markCalledReads edits both of its inputs and overwrites column 0 of the
 * rows it excludes, so scores and fractions have to be taken before it runs.
 */
#include "algo/zadu/duoweft2_calling.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "algo/zadu/somatic_likelihood_model.h"
#include "algo/zadu/tn_region_data.h"
#include "algo/zadu/tn_scan.h"
#include "base/math_tables.h"
#include "readdata/vcf/vcf_cache.h"

namespace {
constexpr double kLog10Two = 0.3010299956639812;

// Wraps the text in a temporary Allele so that Allele's own comparison decides. The length is
// passed because a piece of a comma-separated ALT list has no terminator of its own. Bracketed
// text such as <DEL> is encoded first and gets length 1; empty text matches nothing.
bool sameText(const Allele& a, const char* text, int len) {
    Allele b;
    if (len >= 3 && text[0] == '<' && text[len - 1] == '>') {
        b.bases = encodeSymbolicAllele(text, len);
        b.len = b.bases && b.bases[0] ? 1 : 0;
    } else {
        b.bases = text;
        b.len = len;
    }
    return b.len > 0 && a == b;
}
}  // namespace

// Each read adds log10 P(ref) minus the log10 of the mean of P(ref) and P(alt), the heterozygous
// case. A read that clearly fits the reference (0 against -10) adds about 0.30, so 8 such reads
// give 2.41 and pass the default limit of 2.2, while 7 give 2.11 and do not. No rows give 0.
double normalLod(const std::vector<const double*>& normalRows, size_t alt) {
    double r = 0, h = 0;
    for (const double* row : normalRows) {
        r += row[0];
        h += log10Add(row[alt + 1], row[0]) - kLog10Two;
    }
    return r - h;
}

void scoreSite(const std::vector<ReadClip>& clips, const std::vector<int>& status,
               const std::vector<double>& alleleLikelihoods, size_t nAllele, int tumorSampleIndex, bool haveNormal,
               SiteScores& out) {
    std::vector<double> tumorRows, normalRowsFlat;
    std::vector<const double*> normalRows;
    size_t nT = 0, nN = 0;
    for (size_t r = 0; r < clips.size(); ++r) {
        if (!(status[r] & READ_COUNTED)) continue;
        const double* row = alleleLikelihoods.data() + r * nAllele;
        if (isTumorRead(clips[r].read, tumorSampleIndex)) {
            tumorRows.insert(tumorRows.end(), row, row + nAllele);
            ++nT;
        } else {
            normalRowsFlat.insert(normalRowsFlat.end(), row, row + nAllele);
            // Points into alleleLikelihoods, which stays unchanged here; the flat copy beside it
            // is for the model, which takes one contiguous matrix.
            normalRows.push_back(row);
            ++nN;
        }
    }
    const size_t nAlt = nAllele - 1;
    SomaticLikelihoodModel::alleleLods(nT, nAllele, tumorRows, out.tlod);
    // Guarantees one score per alternative, 0 where the model returned none, so that selectAlleles
    // can index the three lists alike.
    out.tlod.resize(nAlt, 0.0);
    out.nlod.assign(nAlt, 0.0);
    if (haveNormal)
        for (size_t i = 0; i < nAlt; ++i) out.nlod[i] = normalLod(normalRows, i);
    SomaticLikelihoodModel::alleleLods(nN, nAllele, normalRowsFlat, out.nart);
    out.nart.resize(nAlt, 0.0);
}

void printSiteScores(const SiteScores& s) {
    const std::pair<const char*, const std::vector<double>*> lines[] = {
        {"Calculated tumor LOD :", &s.tlod}, {"Calculated normal LOD :", &s.nlod},
        {"Calculated normal artifact LOD :", &s.nart}};
    for (const auto& [label, v] : lines) {
        std::fputs(label, stderr);
        for (double x : *v) std::fprintf(stderr, "\t%.2f", x);
        std::fputs("\n", stderr);
    }
}

std::vector<int> selectAlleles(const SiteScores& s, double minTumorLod, bool haveNormal, double minNormalLod) {
    std::vector<int> kept;
    // Both limits are inclusive and a NaN score fails them. A normal without counted reads has
    // NLOD 0, so under the default limit its site keeps no allele.
    for (size_t i = 0; i < s.tlod.size(); ++i)
        if (s.tlod[i] >= minTumorLod && (!haveNormal || s.nlod[i] >= minNormalLod)) kept.push_back((int)i);
    return kept;
}

int rightTrim(int refLen, std::vector<Allele>& siteAlleles) {
    // Starting at refLen - 1 is what preserves one REF base. The cut is the smallest padding count
    // among the alleles still in use: with refLen 4 and counts 2 and 3, k is 2, REF shrinks to 2
    // bases and each allele loses 2.
    int k = refLen - 1;
    for (const Allele& a : siteAlleles)
        if (a.len != 0 && !(a == NON_REF_ALLELE)) k = std::min(k, std::max(0, (int)a.isRef));
    if (k <= 0) return refLen;
    for (Allele& a : siteAlleles) {
        if (a.len == 0 || a == NON_REF_ALLELE) continue;
        a.len -= k;
        a.isRef = 0;
    }
    return refLen - k;
}

void alleleFractions(const std::vector<ReadClip>& clips, const std::vector<int>& status,
                     const std::vector<double>& alleleLikelihoods, size_t nAllele, const std::vector<int>& kept,
                     int tumorSampleIndex, std::vector<double>& tumorAf, std::vector<double>& normalAf) {
    std::vector<double> sums[2], p(kept.size() + 1);
    sums[0].assign(kept.size() + 1, 0.0);
    sums[1].assign(kept.size() + 1, 0.0);
    for (size_t r = 0; r < clips.size(); ++r) {
        if (!(status[r] & READ_COUNTED)) continue;
        const double* row = alleleLikelihoods.data() + r * nAllele;
        p[0] = row[0];
        for (size_t k = 0; k < kept.size(); ++k) p[k + 1] = row[(size_t)kept[k] + 1];
        // A row without a finite value says nothing of the fractions (and would make them NaN).
        if (!std::isfinite(*std::max_element(p.begin(), p.end()))) continue;
        // Normalising over the reference and the kept alleles gives each read a total weight of 1,
        // whatever its absolute likelihoods. Three reads with alt probabilities 1, 0.5 and 0 yield
        // a fraction of 1.5 / 3 = 0.5.
        normalizeLog10(p, false, false);
        std::vector<double>& s = sums[isTumorRead(clips[r].read, tumorSampleIndex) ? 0 : 1];
        for (size_t k = 0; k < p.size(); ++k) s[k] += p[k];
    }
    std::vector<double>* outs[2] = {&tumorAf, &normalAf};
    for (int i = 0; i < 2; ++i) {
        outs[i]->clear();
        double total = 0;
        for (double v : sums[i]) total += v;
        if (!(total > 0)) continue;
        for (size_t k = 1; k < sums[i].size(); ++k) outs[i]->push_back(sums[i][k] / total);
    }
}

bool inPanel(VCFCache* pon, Locus pos) {
    std::vector<const VCFCache::Event*> events;
    pon->setRange(pos, pos + 1);
    pon->getEvents(pos, pos + 1, events);
    // A record that starts earlier and merely spans pos does not count.
    for (const VCFCache::Event* e : events)
        if (e->pos == pos) return true;
    return false;
}

void populationFrequencies(VCFCache* germline, Locus pos, const Allele& ref, const std::vector<Allele>& alts,
                           std::vector<double>& pop) {
    std::vector<const VCFCache::Event*> events;
    germline->setRange(pos, pos + 1);
    germline->getEvents(pos, pos + 1, events);
    for (const VCFCache::Event* e : events) {
        if (!(e->pos <= pos && pos < e->end)) continue;
        const char* evRef = e->REF();
        if (!sameText(ref, evRef, (int)std::strlen(evRef))) continue;
        const char* af = nullptr;
        int afLen = 0;
        // The key length is tested as well, so a longer key that begins with AF is not taken for
        // it.
        for (VCFCache::FieldIterator it(e, -1); it.index >= 0; it.next())
            if (it.keyLength == 2 && std::strncmp(it.key, "AF", 2) == 0) {
                af = it.value;
                afLen = it.valueLength;
                break;
            }
        if (!af) continue;
        const std::string afText(af, (size_t)afLen);
        const char* a = e->ALT();
        const char* v = afText.c_str();
        // Walks ALT and AF in step: ALT "A,T" with AF "0.01,0.2" gives T 0.2. The walk ends with
        // the shorter list, and alternatives past that point keep their earlier value.
        while (*a && *v) {
            const char* ac = std::strchr(a, ',');
            const int alen = ac ? (int)(ac - a) : (int)std::strlen(a);
            const double value = std::strtod(v, nullptr);
            for (size_t i = 0; i < alts.size(); ++i)
                if (sameText(alts[i], a, alen)) pop[i] = value;
            const char* vc = std::strchr(v, ',');
            if (!ac || !vc) break;
            a = ac + 1;
            v = vc + 1;
        }
    }
}

double germlinePosterior(double af, double t, double n, double prior) {
    const double notSomatic = std::log10(1 - std::pow(10.0, prior));
    // Weighs three cases: germline carrier (2af(1-af) + af², supported by t and opposed by n),
    // somatic variant, and no variant; the last two need a homozygous reference normal. With af
    // 0.001, t 10 and prior -6, an n of 3 gives about -0.18 (probability 0.67), and an n of 6
    // about -2.70 (0.002).
    const double germ = std::log10(2 * af * (1 - af) + af * af) - n + t + notSomatic;
    const double homRef = 2 * std::log10(1 - af);
    const double other = log10Add(t + homRef + prior, homRef + notSomatic);
    return germ - log10Add(germ, other);
}

void markCalledReads(std::vector<int>& status, std::vector<double>& alleleLikelihoods, size_t nAllele) {
    for (size_t r = 0; r < status.size(); ++r) {
        if ((status[r] & CLIP_COVERS_SITE) && (status[r] & READ_COUNTED)) status[r] |= READ_CALLED;
        if (!(status[r] & READ_CALLED)) alleleLikelihoods[r * nAllele] = skippedRowMark();
    }
}
