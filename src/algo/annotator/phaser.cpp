/*
 * Phases the sites of one active region by comparing which haplotypes carry each ALT, and measures
 * how reads spread over haplotypes. BuggyPhaser::add turns a site into a bit mask and a signed
 * record number; flush, run after the last add, links sites with equal masks into groups and
 * writes them out. The record list is shared with the caller and must keep its order between the
 * two, since sites refer to records by position.
 */
#include "algo/annotator/phaser.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "algo/annotator/raw_data.h"
#include "base/math_tables.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"

namespace {

const AnnotationHeaderRecord kPhaserTable[] = {
    {2, "PGT", "1", "String",
     "\"Physical phasing haplotype information, describing how the alternate alleles are phased in relation to one "
     "another\""},
    {2, "PID", "1", "String",
     "\"Physical phasing ID information, where each unique ID within a given sample (but not across samples) "
     "connects records within a phasing group\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationHeaderRecord kEntropyTable[] = {
    {1, "Entropy", "1", "Float", "\"Haplotype entropy\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

class PhaserBuilder : public TemplateAnnotatorBuilder<PhaserAnnotator> {
public:
    using TemplateAnnotatorBuilder::TemplateAnnotatorBuilder;
    Annotator::RawData* createRawData(const char* id) override { return newMedianRawData(id); }
};

class EntropyBuilder : public TemplateAnnotatorBuilder<EntropyAnnotator> {
public:
    using TemplateAnnotatorBuilder::TemplateAnnotatorBuilder;
    Annotator::RawData* createRawData(const char* id) override { return new SumRawData(id); }
};

// Constructing these statics enters both tables in the registries.
PhaserBuilder phaserBuilder(kPhaserTable, RANK_PHASER);
EntropyBuilder entropyBuilder(kEntropyTable, RANK_ENTROPY);

}  // namespace

BuggyPhaser::BuggyPhaser(int n, int ref, std::vector<VCFRecord>* recs)
    : hapCount(n < 0 ? 0 : n), refIndex(ref), records(recs) {}

void BuggyPhaser::add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps) {
    const char* nonRef = encodeSymbolicAllele("<NON_REF>", 9);
    int k = -1, kept = 0;
    for (size_t j = 0; j < alts.size(); ++j) {
        const Allele& a = alts[j];
        if (a.len == 0 || (a.len == 1 && nonRef && a.bases[0] == nonRef[0])) continue;
        k = (int)j;
        ++kept;
    }
    // A site takes part only with exactly one ALT that is neither dropped nor the NON_REF symbol;
    // alleleHaps starts with REF, hence k + 1.
    if (kept != 1 || (size_t)k + 1 >= alleleHaps.size()) return;
    const std::vector<int>& H = alleleHaps[k + 1];
    // The anchor is a fixed non-reference haplotype that gives complementary sites the same mask.
    // If it carries the ALT, the mask is inverted and the sign is positive. With 4 haplotypes and
    // reference 0, carriers 1, 2 and carriers 3 both leave only bit 3 set, with opposite signs.
    const int anchor = refIndex == 0 ? 1 : 0;
    bool anchored = false;
    for (int h : H)
        if (h == anchor) anchored = true;
    workMask.assign(hapCount, anchored);
    // Haplotype indices outside the mask (and a missing reference, -1) touch no bit.
    for (int h : H)
        if (h >= 0 && h < hapCount) workMask[h] = !anchored;
    // Inversion would otherwise set the reference's bit and keep complementary sites from
    // matching.
    if (refIndex >= 0 && refIndex < hapCount) workMask[refIndex] = false;
    siteMasks.push_back(workMask);
    const int n = (int)records->size();
    // Counting records from 1 lets even the first one carry a sign.
    siteRefs.push_back(anchored ? n : -n);
}

void BuggyPhaser::flush(const char* sample) {
    const size_t N = siteMasks.size();
    // A site's group number, negative when its phase is opposite to the group's first site and 0
    // while it has no group.
    std::vector<int> g(N, 0);
    int c = 0;
    auto empty = [](const std::vector<bool>& m) {
        for (bool b : m)
            if (b) return false;
        return true;
    };
    for (size_t i = 0; i < N; ++i)
        for (size_t j = i + 1; j < N; ++j) {
            int link = 0;  // 1 same phase, -1 opposite
            // An ALT on all non-reference haplotypes, or on none, leaves an empty mask, which
            // links to any other site as same phase.
            if (empty(siteMasks[i]) || empty(siteMasks[j]))
                link = 1;
            else if (siteMasks[i] == siteMasks[j])
                link = (siteRefs[i] > 0) == (siteRefs[j] > 0) ? 1 : -1;
            if (!link) continue;
            if (g[i] == 0 && g[j] == 0) {
                ++c;
                g[i] = c;
                g[j] = link * c;
            } else if (g[i] == 0) {
                // This happens when site 1 links to site 3 but not to site 2, and site 2 then
                // links to site 3 as well.
                return;  // the whole flush is abandoned: no record of this phaser is phased
            } else if (g[j] == 0) {
                g[j] = link * g[i];
            }
        }
    for (int id = 1; id <= c; ++id) {
        std::string pid;
        long first = 0, last = 0;
        bool started = false;
        for (size_t s = 0; s < N; ++s) {
            if (std::abs(g[s]) != id) continue;
            VCFRecord& rec = (*records)[(size_t)std::abs(siteRefs[s]) - 1];
            if (!started) {
                // The group's first site names it: pos 99 with REF A and ALT G gives 100_A_G.
                pid = std::to_string((unsigned)rec.pos + 1u) + "_" + std::string(rec.REF.bases, rec.REF.len) + "_";
                if (!rec.ALT.empty()) pid += alleleToString(rec.ALT[0]);
                first = rec.pos;
                started = true;
            }
            last = rec.pos;
            rec.addFormat(sample, "PID", "%s", pid.c_str());
            rec.addFormat(sample, "PGT", "%s", g[s] > 0 ? "0|1" : "1|0");
        }
        phaseSpan += (int)(last - first);
    }
}

void EntropyAnnotator::annotate(VCFRecord& rec, const AnnotationContext& ctx) const {
    if (ctx.pileup || !ctx.reads) return;
    const size_t width = ctx.alts->size() + 1;
    int n = 0;
    std::vector<int> counts;
    for (size_t i = 0; i < ctx.reads->size(); ++i) {
        const ReadClip& clip = (*ctx.reads)[i];
        if (!(clip.sloc <= ctx.pos && ctx.pos < clip.eloc)) continue;
        const double v = ctx.readLikelihoods ? ctx.readLikelihoods[i * width] : 0.0;
        if (std::isnan(v) && std::signbit(v)) continue;  // excluded by the caller
        ++n;
        if (const auto* rr = dynamic_cast<const RealignedRead*>(clip.read); rr && rr->hapIndex >= 0) {
            if ((int)counts.size() < rr->hapIndex + 1) counts.resize(rr->hapIndex + 1, 0);
            ++counts[rr->hapIndex];
        }
    }
    // No counted read: nothing to say (0/0 has no value).
    if (n == 0) return;
    // This is log10 of n! over the product of each haplotype's count factorial, per read. Four
    // reads split 2 and 2 give log10(6) / 4, about 0.19; all on one haplotype give 0. A read
    // without a haplotype counts in n only, as if alone on its own.
    double e = log10Factorial(n);
    for (int k : counts) e -= log10Factorial(k);
    // Adding 0.0 turns a negative zero into a plain one, which would otherwise print with a minus
    // sign.
    const double v = e / n + 0.0;
    addInfoDouble(rec, "Entropy", &v);
}
