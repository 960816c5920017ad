/*
 * Turns one trimmed region into finished VCF records. Each candidate position is scored on its own
 * and gives at most one record, plus a summary holding what the filter rules need; both are
 * buffered, since phasing and event filters look across the whole region before anything is
 * emitted. The stages of a site share two things: the site member, refilled for each position, and
 * the per-read status words, whose bits decide which reads a later stage counts. Their order
 * therefore matters: read selection and overlap removal come before scoring, and the annotators,
 * which overwrite likelihoods and alleles, come last.
 */
#include "algo/zadu/duoweft_caller.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <utility>

#include "algo/annotator/annotator.h"
#include "algo/zadu/duoweft_annotators.h"
#include "algo/annotator/phaser.h"
#include "algo/vcalgo.h"
#include "algo/zadu/power_calculator.h"
#include "algo/zadu/tn_region_data.h"
#include "algo/zadu/tn_scan.h"
#include "algo/zadu/tn_debug_bits.h"
#include "base/timer.h"
#include "readdata/reads/read.h"

// What one callRegion call hands to its helpers. The store is a deque because appending leaves the
// strings already in it where they are, so views of earlier ALT texts stay valid while later
// positions add theirs.
struct DuoweftCaller::Region {
    const TnRegionCall& call;
    const char* contig;
    bool haveNormal;
    std::deque<std::string> store;  // padded ALT texts: the map entries and records view them until written
};

// The evidence member is built from the members p and samples, not from the parameters, since s
// has been moved from by then. This relies on both being declared before evidence in the class.
DuoweftCaller::DuoweftCaller(const Duoweft::Param& param, const PowerCalculator& pc, Samples s, Resources r, Hooks h)
    : p(param),
      power(pc),
      samples(std::move(s)),
      res(std::move(r)),
      hooks(std::move(h)),
      evidence(p.region, samples.tumorIndex, samples.normalIndex) {
    // callRegion calls emit without testing it, so a missing hook is refused here; ownsPosition is
    // tested before use and may stay unset.
    if (!hooks.emit) throw std::logic_error("DuoweftCaller: no record output");
    evidence.setSampleNames(samples.tumorName, samples.normalName);
}

DuoweftCaller::~DuoweftCaller() = default;

// Entry k of records and entry k of summaries describe the same site; duoweftRegionFilters pairs
// them by index, so they must be appended together.
void DuoweftCaller::callRegion(const TnRegionCall& call, const char* contig) {
    Region rg{call, contig, samples.normalIndex >= 0, {}};
    // The end is exclusive: an active interval of 100 to 200 and a trimmed one of 120 to 250 leave
    // positions 120 to 199.
    const Locus lo = std::max(call.activeRegion.start, call.trimmedRegion.start);
    const Locus hi = std::min(call.activeRegion.end, call.trimmedRegion.end);
    records.clear();
    summaries.clear();
    std::unique_ptr<BuggyPhaser> phaser;
    if (p.phasing) phaser = makeRegionPhaser(call, &records);
    for (auto& [pos, entries] : *call.varMap) {
        if (pos < lo || pos >= hi) continue;
        // Skipped before any scoring, so a position this shard does not own counts neither in ECNT
        // and the event distances nor for the phaser.
        if (hooks.ownsPosition && !hooks.ownsPosition(pos)) continue;
        VCFRecord rec;
        DuoweftSiteSummary summary;
        if (!callSite(rg, pos, entries, rec, summary)) continue;
        // The phaser was given the address of this vector, and its add below runs once the site's
        // record is already the last entry.
        records.push_back(std::move(rec));
        summaries.push_back(std::move(summary));
        // The site's other alternatives were emptied for the annotators: the phaser sees the
        // called one only.
        if (phaser) phaser->add(site.siteAlleles, site.alleleHaps);
    }
    if (records.empty()) return;
    if (phaser) {
        if (samples.tumorIndex >= 0) phaser->flush(samples.tumorName.c_str());
        if (rg.haveNormal) phaser->flush(samples.normalName.c_str());
        if (call.phaseSpan) *call.phaseSpan += phaser->phaseSpan;
    }
    duoweftRegionFilters(p.detectPon, summaries, records);
    for (VCFRecord& rec : records) {
        hooks.emit(rec);
        ++recordsWritten;
    }
    // The vector outlives rg while its records view text in rg's store, so they are dropped while
    // that text still exists.
    records.clear();
}

// Returns false, with rec and summary untouched, when the site has no alternative or none passes
// the initial thresholds. On true the record still lacks FILTER and the event values, which need
// the whole region.
bool DuoweftCaller::callSite(Region& rg, Locus pos, std::vector<VarMapEntry>& entries, VCFRecord& rec,
                             DuoweftSiteSummary& summary) {
    const TnRegionCall& call = rg.call;
    std::vector<ReadClip>& clips = *call.realignedClips;
    std::vector<int>& status = *call.clipstatus;
    const int tumor = samples.tumorIndex;
    const int debug = call.debug;
    if (!prepareSiteAlleles(pos, clips, *call.alleles, entries, debug, p.region.likelihoodFormat, rg.store,
                            *call.hapLikelihoods, status, tumor, samples.normalIndex, site) ||
        site.siteAlleles.empty())
        return false;
    // Rows of L hold the reference first, then alternative i at i + 1. With two alternatives
    // nAllele is 3, and the row of read 4 starts at L[12].
    const size_t nAllele = site.siteAlleles.size() + 1;
    std::vector<double>& L = site.alleleLikelihoods;
    evidence.selectReadsForCalling(clips, L, (int)nAllele, site.alleleNames, debug, status);
    evidence.call_region_removeOverlap(pos, clips, L, (int)nAllele, debug, *call.mates, status);

    // f has no entry for the reference: f[i] belongs to row entry i + 1. The fractions come first
    // because the tumour mixture is evaluated at them.
    const std::vector<double> f = duoweftTumorFractions(clips, status, L, nAllele, tumor);
    DuoweftSiteScores sc;
    duoweftScoreSite(clips, status, *call.mates, L, nAllele, tumor, f, sc);
    if (debug & TN_DEBUG_SITES) {
        const std::pair<const char*, const std::vector<double>*> lines[] = {
            {"Calculated allelic fraction :", &f}, {"Calculated tumorGLs :", &sc.tumorGl},
            {"Calculated normalGLs :", &sc.normalGl}};
        for (const auto& [label, v] : lines) {
            std::fputs(label, stderr);
            for (double x : *v) std::fprintf(stderr, "\t%.6f", x);
            std::fputs("\n", stderr);
        }
    }
    // Without a normal this value only reaches the debug line, as the germline_risk test below
    // also asks for a normal.
    double normalThreshold = -DBL_MAX;
    if (rg.haveNormal)
        normalThreshold = germlineAtRisk(res.dbsnp, res.cosmics, pos, debug) ? (double)p.minDbsnpNormalLod
                                                                            : p.minNormalLod;
    if (debug & TN_DEBUG_SITES) std::fprintf(stderr, "NORMAL_LOD_THRESHOLD %.6f\n", normalThreshold);
    int numPass = 0;
    // The initial thresholds decide whether an alternative is called at all; normalThreshold only
    // adds a reason to a called one. With an initial normal minimum of 0.5 and a normalThreshold
    // of 2.2, an NLOD of 1.0 gives a record marked germline_risk.
    const int x = duoweftCalledAllele(sc, rg.haveNormal, p.minInitTumorLod, p.minInitNormalLod, numPass);
    if (debug & TN_DEBUG_SITES) std::fprintf(stderr, "numPass %d call_alt_idx %d\n", numPass, x);
    if (x < 0) return false;
    const size_t xs = (size_t)x;

    const Allele called = site.siteAlleles[xs];  // padded to the site's longest REF
    rec.CHROM = rg.contig;
    rec.QUAL = NAN;
    setSiteRecordAlleles(site, xs, *call.ref, pos, rec);
    summary.pos = (int)pos;
    if (rg.haveNormal && normalThreshold > sc.nlod[xs]) summary.filters.insert("germline_risk");
    // numPass is at least 1 here, so this means that two or more alternatives passed.
    if (numPass != 1) summary.filters.insert("triallelic_site");
    rec.addInfo("HCNT", "%d", (int)site.alleleHaps[xs + 1].size());
    if (rg.haveNormal) rec.addInfo("NLOD", "%.2f", sc.nlod[xs]);
    rec.addInfo("TLOD", "%.2f", sc.tlod[xs]);
    if ((p.filterFlags & Duoweft::FILTER_STRAND_BIAS) && numPass == 1) addStrandValues(rg, x, f[xs], rec, summary);
    // Has to precede printAnnotationReads and annotateSite, which pick reads by READ_CALLED, not
    // by the READ_COUNTED bit that scoring uses.
    markAnnotationReads(clips, pos, pos + (Locus)site.maxRefLen, status);
    if (debug & TN_DEBUG_SITES) printAnnotationReads(rg);
    rec.addFormat(samples.tumorName, "GT", "%s", "0/1");
    rec.addFormat(samples.tumorName, "AF", "%0.3f", f[xs]);
    summary.tumorAf = f[xs];
    if (rg.haveNormal) addNormalValues(rg, x, rec, summary);
    annotateSite(rg, pos, x, rec, summary);
    // Runs after the steps that fill the summary, since it reads tumorAf, normalAf and the
    // annotators' counts, offsets and repeat values.
    duoweftSiteFilters(p, sc.tlod[xs], inPanelOfNormals(res.pons, pos), summary);
    if (site.refAllele) {
        // The called allele is padded to the longest REF, so the reference is given that length
        // too, on a copy that leaves the site's own allele as it was.
        Allele longestRef = *site.refAllele;
        longestRef.len = site.maxRefLen;
        annotateDbsnp(res.dbsnp, pos, rec, longestRef, called);
    }
    return true;
}

// The reads the annotators count, the tumour's first, each with its allele likelihoods.
void DuoweftCaller::printAnnotationReads(const Region& rg) const {
    const std::vector<ReadClip>& clips = *rg.call.realignedClips;
    const std::vector<int>& status = *rg.call.clipstatus;
    const size_t nAllele = site.siteAlleles.size() + 1;
    std::fputs("annotation read likelihoods per allele\n", stderr);
    for (int pass = 0; pass < 2; ++pass)
        for (size_t r = 0; r < clips.size(); ++r) {
            const Read* read = clips[r].read;
            if (!(status[r] & READ_CALLED) || isTumorRead(read, samples.tumorIndex) != (pass == 0)) continue;
            const bool normal = samples.normalIndex >= 0 && read->readGroup &&
                                read->readGroup->sampleIndex == samples.normalIndex;
            std::fprintf(stderr, "ANN R%d %s\t%u\t%d\t%s\t%c\n", (int)r, read->name, clips[r].sloc + 1,
                         clips[r].eoff - clips[r].soff, read->getCigarString().c_str(), normal ? 'N' : 'T');
            for (size_t a = 0; a < nAllele; ++a) std::fprintf(stderr, "\t%f", site.alleleLikelihoods[r * nAllele + a]);
            std::fputs("\n", stderr);
        }
}

// TLOD and detection power per strand of the called alternative x, and strand_artifact.
void DuoweftCaller::addStrandValues(const Region& rg, int x, double calledFraction, VCFRecord& rec,
                                    DuoweftSiteSummary& summary) {
    DuoweftStrandValues sv;
    duoweftStrandValues(*rg.call.realignedClips, *rg.call.clipstatus, site.alleleLikelihoods,
                        site.siteAlleles.size() + 1, samples.tumorIndex, x, calledFraction, power, sv);
    if (rg.call.debug & TN_DEBUG_SITES) {
        const char* names[2] = {"FWD", "REV"};
        for (int s = 0; s < 2; ++s)
            std::fprintf(stderr, "tumorLOD_%s depth=%d\nref_cnt=%d alt_cnt=%d af=%f\n", names[s], sv.depth[s],
                         sv.ref[s], sv.alt[s], sv.af[s]);
        std::fprintf(stderr, "AF=%.6f tumorSBpower_fwd=%.6f tumorSBpower_rev=%.6f\n", calledFraction, sv.power[0],
                     sv.power[1]);
    }
    rec.addInfo("TLOD_FWD", "%.2f", sv.tlod[0]);
    rec.addInfo("TLOD_REV", "%.2f", sv.tlod[1]);
    rec.addInfo("TUMOR_SB_POWER_FWD", "%.3f", sv.power[0]);
    rec.addInfo("TUMOR_SB_POWER_REV", "%.3f", sv.power[1]);
    // Decided here and not in duoweftSiteFilters, because strand values exist only for sites with
    // a single passing alternative.
    if (duoweftStrandArtifact(sv, p.minStrandBiasPower, p.minStrandBiasLod)) summary.filters.insert("strand_artifact");
}

// The normal's column: GT "0/0" and, over the counted normal reads that prefer the reference or
// the called allele x, the called allele's fraction.
void DuoweftCaller::addNormalValues(const Region& rg, int x, VCFRecord& rec, DuoweftSiteSummary& summary) {
    const std::vector<ReadClip>& clips = *rg.call.realignedClips;
    const std::vector<int>& status = *rg.call.clipstatus;
    const std::vector<double>& L = site.alleleLikelihoods;
    const size_t nAllele = site.siteAlleles.size() + 1;
    const int debug = rg.call.debug;
    int refCount = 0, altCount = 0;
    for (size_t r = 0; r < clips.size(); ++r) {
        // Every counted read that is not the tumour's is taken; unlike the tumour fractions, this
        // loop has no mapping-quality test of its own.
        if (!(status[r] & READ_COUNTED) || isTumorRead(clips[r].read, samples.tumorIndex)) continue;
        const double* row = L.data() + r * nAllele;
        int best = 0, second = 0;
        bestTwoAlleles(row, (int)nAllele, 1e-6, best, second);
        // Undecided reads are left out: values of -1.0 and -1.1 differ by too little, -1.0 and
        // -3.0 by enough. A read that prefers another alternative passes this test but raises
        // neither count.
        if (second < 0 || !(row[best] - row[second] > 0.2)) continue;
        if (best == 0) ++refCount;
        else if (best == x + 1) ++altCount;
        if (best == x + 1 && (debug & TN_DEBUG_SITES)) {
            const ReadClip& c = clips[r];
            std::fprintf(stderr, "normalAlt R%d %s\t%u\t%d\t%s\t%c\n", (int)r, c.read->name, c.sloc + 1,
                         c.eoff - c.soff, c.read->getCigarString().c_str(), 'N');
            for (size_t a = 0; a < nAllele; ++a) std::fprintf(stderr, "\t%f", row[a]);
            std::fputs("\n", stderr);
        }
    }
    rec.addFormat(samples.normalName, "GT", "%s", "0/0");
    // Avoids a division by zero: with no such read the AF key is left out and summary.normalAf
    // keeps its initial value. With 18 reference and 2 alternative reads it is 0.1.
    if (refCount + altCount >= 1) {
        summary.normalAf = (double)altCount / (refCount + altCount);
        rec.addFormat(samples.normalName, "AF", "%0.3f", summary.normalAf);
    }
    if (debug & TN_DEBUG_SITES)
        std::fprintf(stderr, "normalRefCnt=%d normalAltCnt=%d normalF=%f\n", refCount, altCount, summary.normalAf);
}

// The annotators over the site's READ_CALLED reads and its called alternative x alone (the others
// are emptied, also for the phaser); what the FILTER rules need comes back into the summary.
void DuoweftCaller::annotateSite(const Region& rg, Locus pos, int x, VCFRecord& rec, DuoweftSiteSummary& summary) {
    static TimerStat* timer = getTimer("annotate");
    ScopedTimer st(timer);
    const size_t nAllele = site.siteAlleles.size() + 1;
    std::vector<int>& status = *rg.call.clipstatus;
    // Overwrites the reference likelihood of each read that is not to be annotated, so whatever
    // reads the likelihoods (scores, strand values, normal counts, debug lines) must have run
    // before.
    for (size_t r = 0; r < status.size(); ++r)
        if (!(status[r] & READ_CALLED)) site.alleleLikelihoods[r * nAllele] = skippedRowMark();
    // Emptied, not erased, so that indexes keep matching the likelihood columns: with three
    // alternatives and x = 1, entries 0 and 2 get length 0 and the called one stays at index 1,
    // column 2.
    for (size_t i = 0; i < site.siteAlleles.size(); ++i)
        if ((int)i != x) site.siteAlleles[i].len = 0;
    AnnotationContextRUzozo ctx;
    // REF and ALT must already be set in rec, as the allele classes are derived from them.
    setUpSiteAnnotation(ctx, rg.call, samples, res.context, pos, &rec.REF, &site.siteAlleles,
                        VariantCallAlgo::Engine::classifyAlleles(rec.REF, rec.ALT), x, site.alleleLikelihoods.data(),
                        status);
    ctx.debug = rg.call.debug != 0;
    if (res.annotators)
        for (const auto& a : *res.annotators) a->annotate(rec, ctx);
    // With no annotators these are the context's defaults: counts of 0 and offsets of -1, which
    // the clustered-position rule does not accept as measured.
    summary.normalAltCount = ctx.normalAltCount;
    summary.normalAltQualSum = ctx.normalAltQualSum;
    summary.medianLeft = ctx.medianLeftOffset;
    summary.madLeft = ctx.madLeftOffset;
    summary.medianRight = ctx.medianRightOffset;
    summary.madRight = ctx.madRightOffset;
    summary.repeatUnit = ctx.repeatUnit;
    summary.refRepeatCount = ctx.refRepeatCount;
    summary.altRepeatCount = ctx.altRepeatCount;
}
