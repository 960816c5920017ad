// Duoweft2's engine: the shard's drive of the region pipeline and the site calling of each region.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/phaser.h"
#include "algo/zadu/somatic_read_annotators.h"
#include "algo/vcall/active_region_tracker.h"
#include "algo/vcall/hap_bam_writer.h"
#include "algo/vcall/pairhmm.h"
#include "algo/zadu/duoweft2.h"
#include "algo/zadu/duoweft2_calling.h"
#include "algo/zadu/somatic_likelihood_model.h"
#include "algo/zadu/tn_read_evidence.h"
#include "algo/zadu/tn_region.h"
#include "algo/zadu/tn_scan.h"
#include "algo/zadu/tn_site_alleles.h"
#include "algo/zadu/tn_site_calling.h"
#include "algo/zadu/tn_debug_bits.h"
#include "base/math_tables.h"
#include "base/timer.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcf_cache.h"

// Calls the sites of one walker's regions. callRegion goes through a region's variant map, lets
// callSite fill a record per position, and emits the records together once phasing and their
// number are known. The alleles and likelihoods of the current position travel from callSite to
// annotate and the phaser in the member site, which the next callSite refills, so whatever needs
// them has to run before the next position.
class Duoweft2::Engine : public TnShardEngine {
public:
    Engine(AlgoContext* ctx, Duoweft2* a);

private:
    // callRegion is private and not virtual; this is what lets the pipeline template reach it.
    friend class TnRegionEngineFor<Engine>;
    using Core = TnRegionEngineFor<Engine>;

    void setReaderContig(const char* contig) override;
    void callRegion(const TnRegionCall& call);
    bool callSite(Locus pos, std::vector<VarMapEntry>& entries, const TnRegionCall& call, std::deque<std::string>& store,
                  VCFRecord& rec);
    void annotate(VCFRecord& rec, Locus pos, const Allele& ref, const TnRegionCall& call);

    Duoweft2* dw;
    // Must stay declared before evidence, which is constructed from param.region: members are
    // initialised in declaration order.
    const Param param;
    // Readers of the site calling, and of the scan (which runs ahead of it: one reader each keeps
    // both windows moving forward).
    std::unique_ptr<VCFCache> germline, scanGermline;
    std::vector<std::unique_ptr<VCFCache>> pons, scanPons;
    // Is given raw pointers to the scan readers, so it is declared after them and destroyed before
    // them.
    Core core;
    TnReadEvidence evidence;
    // Per-site working data, reused.
    TnSiteData site;
    std::vector<double> rows, tlod, nlod, nart, popAf;
    std::vector<VCFRecord> records;
};

Duoweft2::Engine::Engine(AlgoContext* ctx, Duoweft2* a)
    : TnShardEngine(ctx, a),
      dw(a),
      param(a->param_),
      pons(copyReaders(a->ponReaders())),
      scanPons(copyReaders(a->ponReaders())),
      core(this, ctx, a->param_.region, a->pairHmm(), a->tumorIndex(), a->normalIndex(), hapCopy()),
      evidence(param.region, a->tumorIndex(), a->normalIndex()) {
    // Each engine copies the readers because a lookup moves the reader's window. Without a
    // germline resource both pointers stay null, and populationFrequencies is skipped.
    if (a->germline_) {
        germline = std::make_unique<VCFCache>(*a->germline_);
        scanGermline = std::make_unique<VCFCache>(*a->germline_);
    }
    std::vector<VCFCache*> ponViews;
    for (const auto& p : scanPons) ponViews.push_back(p.get());
    core.setScanResources(scanGermline.get(), ponViews);
    drive(core);
}

// The calling and scan readers have to change contig together, since later lookups pass only a
// position.
void Duoweft2::Engine::setReaderContig(const char* contig) {
    for (VCFCache* c : {germline.get(), scanGermline.get()})
        if (c) c->setContig(contig);
    for (auto* list : {&pons, &scanPons})
        for (auto& p : *list) p->setContig(contig);
}

// ---- site calling ---------------------------------------------------------------------------

void Duoweft2::Engine::callRegion(const TnRegionCall& call) {
    // Calls are limited to the overlap of the two half-open regions: active 1000-1300 and trimmed
    // 1050-1250 give positions 1050 to 1249.
    const Locus lo = std::max(call.activeRegion.start, call.trimmedRegion.start);
    const Locus hi = std::min(call.activeRegion.end, call.trimmedRegion.end);
    // A deque leaves existing strings in place when it grows at its end. In a vector, short
    // strings would move together with their inline buffers and the ALT views would dangle.
    std::deque<std::string> store;  // padded ALT texts: the records view them until written
    records.clear();
    std::unique_ptr<BuggyPhaser> phaser;
    if (param.phasing) phaser = makeRegionPhaser(call, &records);
    for (auto& [pos, entries] : *call.varMap) {
        if (pos < lo || pos >= hi || !core.ownsPosition(pos)) continue;
        VCFRecord rec;
        if (!callSite(pos, entries, call, store, rec)) continue;
        records.push_back(std::move(rec));
        // Runs right after the push_back, once per record, so the phaser's sites keep the order of
        // records; site still holds this position's alleles.
        if (phaser) phaser->add(site.siteAlleles, site.alleleHaps);
    }
    if (records.empty()) return;
    if (phaser) {
        if (dw->tumorIndex() >= 0) phaser->flush(dw->tumorName_.c_str());
        if (dw->normalIndex() >= 0) phaser->flush(dw->normalName_.c_str());
        if (call.phaseSpan) *call.phaseSpan += phaser->phaseSpan;
    }
    setReferenceWindow(call.ref->loc.start, call.ref->loc.start + call.ref->len, call.ref->bases);
    for (VCFRecord& rec : records) {
        // Can only be written now, as the count includes the region's later sites: with three
        // records, each gets ECNT=3.
        rec.addInfo("ECNT", "%d", (int)records.size());
        emitRecord(rec);
    }
    // Drops the pointer to this region's bases, so it is not kept after the call.
    setReferenceWindow(0, 0, nullptr);
    // The records view texts in store, which dies on return, while records is a member and would
    // outlive them.
    records.clear();
}

bool Duoweft2::Engine::callSite(Locus pos, std::vector<VarMapEntry>& entries, const TnRegionCall& call,
                                std::deque<std::string>& store, VCFRecord& rec) {
    // Works in a fixed order: prepare the alleles, settle the reads, score, drop weak alleles,
    // trim, then fill the record. False means that no allele survived, and the caller discards
    // rec.
    std::vector<ReadClip>& clips = *call.realignedClips;
    std::vector<int>& status = *call.clipstatus;
    const int tumor = dw->tumorIndex();
    const bool haveNormal = dw->normalIndex() >= 0;
    if (!prepareSiteAlleles(pos, clips, *call.alleles, entries, call.debug, param.region.likelihoodFormat, store,
                            *call.hapLikelihoods, status, tumor, dw->normalIndex(), site) ||
        site.siteAlleles.empty())
        return false;
    const size_t nAlt = site.siteAlleles.size(), nAllele = nAlt + 1;
    // This step and the overlap removal both take status, whose READ_COUNTED bit decides what
    // scoreSite uses, so they come before the scoring.
    evidence.selectReadsForCalling(clips, site.alleleLikelihoods, (int)nAllele, site.alleleNames, call.debug, status);
    evidence.call_region_removeOverlap(pos, clips, site.alleleLikelihoods, (int)nAllele, call.debug, *call.mates, status);

    SiteScores sc;
    scoreSite(clips, status, site.alleleLikelihoods, nAllele, tumor, haveNormal, sc);
    if (call.debug & TN_DEBUG_SITES) printSiteScores(sc);
    const std::vector<int> kept = selectAlleles(sc, param.emitTumorLod, haveNormal, param.minNormalLod);
    if (kept.empty()) return false;
    // A dropped allele keeps its slot with length 0 instead of being erased, so list indices still
    // match the likelihood columns and the values in kept.
    for (size_t i = 0; i < nAlt; ++i)
        if (std::find(kept.begin(), kept.end(), (int)i) == kept.end()) site.siteAlleles[i].len = 0;
    Allele ref;
    const int refOffset = (int)pos - call.ref->loc.start;
    ref.bases = call.ref->bases + refOffset;
    // Has to follow the dropping above. If a deletion with a 4-base REF was dropped and an SNV
    // padded to 4 bases remains, the padding of 3 is cut and REF becomes a single base.
    ref.len = rightTrim(site.maxRefLen, site.siteAlleles);

    rec.CHROM = context->shard.contig;
    rec.pos = (int32_t)pos;
    rec.REF = ref;
    rec.end = (int32_t)pos + ref.len;
    rec.QUAL = NAN;
    // ALT follows list order, and kept is ascending, so the per-allele values added below line up
    // with it.
    for (const Allele& a : site.siteAlleles)
        if (a.len) rec.ALT.push_back(a);
    for (int i : kept) rec.addInfo("TLOD", "%.2f", sc.tlod[i]);
    if (haveNormal) {
        for (int i : kept) rec.addInfo("NLOD", "%.2f", sc.nlod[i]);
        for (int i : kept) rec.addInfo("N_ART_LOD", "%.4f", sc.nart[i]);
    }
    // The tumour genotype simply lists the kept alleles, 0/1/2 for two of them; the normal's 0/0
    // is likewise fixed, not derived from its reads.
    std::string gt = "0";
    for (size_t k = 1; k <= kept.size(); ++k) gt += "/" + std::to_string(k);
    rec.addFormat(dw->tumorName_, "GT", "%s", gt.c_str());
    if (haveNormal) rec.addFormat(dw->normalName_, "GT", "%s", "0/0");
    std::vector<double> af[2];
    alleleFractions(clips, status, site.alleleLikelihoods, nAllele, kept, tumor, af[0], af[1]);
    for (double v : af[0]) rec.addFormat(dw->tumorName_, "AF", "%.3f", v);
    if (haveNormal)
        for (double v : af[1]) rec.addFormat(dw->normalName_, "AF", "%.3f", v);

    for (auto& p : pons) {
        if (inPanel(p.get(), pos)) {
            rec.setInfoFlag("IN_PON", true);
            break;
        }
    }
    std::vector<double> pop(kept.size(), param.defaultAf);
    if (germline) {
        std::vector<Allele> keptAlts;
        // Takes the alleles after trimming, so they are compared with the resource in the same
        // form as ref.
        for (int i : kept) keptAlts.push_back(site.siteAlleles[(size_t)i]);
        populationFrequencies(germline.get(), pos, ref, keptAlts, pop);
    }
    for (double v : pop) rec.addInfo("POP_AF", "%.3f", v);
    for (size_t k = 0; k < kept.size(); ++k)
        rec.addInfo("P_GERMLINE", "%.3f",
                    germlinePosterior(pop[k], sc.tlod[(size_t)kept[k]], haveNormal ? sc.nlod[(size_t)kept[k]] : 0.0,
                                      param.log10SomaticPrior));
    markCalledReads(status, site.alleleLikelihoods, nAllele);
    annotate(rec, pos, ref, call);
    return true;
}

void Duoweft2::Engine::annotate(VCFRecord& rec, Locus pos, const Allele& ref, const TnRegionCall& call) {
    static TimerStat* timer = getTimer("annotate");
    ScopedTimer st(timer);
    AnnotationContextDuoweft2 ctx;
    ctx.pos = pos;
    ctx.ref = &ref;
    // The full list, zero-length slots included, because its size gives the width of the
    // likelihood rows; rec.ALT can be shorter.
    ctx.alts = &site.siteAlleles;
    ctx.qual = NAN;
    ctx.reads = call.realignedClips;
    ctx.readLikelihoods = site.alleleLikelihoods.data();
    ctx.refStart = call.ref->loc.start;
    ctx.refEnd = call.ref->loc.start + call.ref->len;
    ctx.refWindow = call.ref->bases;
    ctx.refWindowEnd = call.ref->bases + call.ref->len;
    ctx.sampleNames = &dw->samples().names();
    ctx.sampleIndex = &dw->samples().index();
    ctx.sampleColumn = &dw->samples().column();
    ctx.variantType = classifyAlleles(ref, site.siteAlleles);
    ctx.contig = context;
    ctx.tumorSampleIndex = dw->tumorIndex();
    ctx.normalSampleIndex = dw->normalIndex();
    for (const auto& a : dw->annotations().annotators()) a->annotate(rec, ctx);
}

// The engine keeps a pointer to this algo, which therefore has to outlive it.
std::unique_ptr<Algo::Engine> Duoweft2::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }
