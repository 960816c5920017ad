// The engine of Vantor's small-variant detector: the shard's drive of the tumour/normal region
// pipeline (tn_region.h) and the hand-over of each trimmed region to the site calling
// (vantor_calling.h), whose records go to the shard's VCF part.
//
// Per shard (TnShardEngine, tn_caller_algo.h): start widens the wanted reads by the tracker's
// look-ahead before the shard and by that plus 600 bases after it (a region started inside the
// shard is finished by it), step scans 100 bases behind the walker (the look-behind margin on the
// first window, the look-ahead margin on the last) and processes the regions the tracker has
// closed, stop processes the rest and returns the VCF, haplotype-BAM and area-info parts.
//
// Area information (area_info, ann_entropy): per trimmed region, before its sites are called, the
// reads' split over the haplotypes (best-scored haplotype first on ties); all reads for the
// region's line in the shard's area-info part, written after the calling with the phase span it
// found; the tumour's and the other reads' apart for each sample's HENTROPY. A line is written by
// the shard that owns the region's first position.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/active_region_tracker.h"
#include "algo/vcall/hap_bam_writer.h"
#include "algo/zadu/RUzozo/duoweft_novo.h"
#include "algo/zadu/tn_area_file.h"
#include "algo/zadu/tn_region.h"
#include "algo/zadu/RUzozo/vantor_calling.h"
#include "algo/zadu/RUzozo/vantor_phasing.h"
#include "readdata/vcf/vcf_cache.h"

class DuoweftNovo::Engine : public TnShardEngine {
public:
    Engine(AlgoContext* ctx, DuoweftNovo* a);

private:
    friend class TnRegionEngineFor<Engine>;
    using Core = TnRegionEngineFor<Engine>;

    void setReaderContig(const char* contig) override { readers.setContig(contig); }
    void callRegion(const TnRegionCall& call);
    // The region's area information: the all-reads record when the shard has an area-info part
    // (false when no read counts), and with ann_entropy the per-sample entropies.
    bool regionAreaInfo(const TnRegionCall& call, AreaInfo& all, VantorCaller::AreaEntropy& entropy) const;
    VantorCaller::Resources resources();

    DuoweftNovo* dn;
    TnReaderCopies readers;
    Core core;
    VantorCaller caller;
};

DuoweftNovo::Engine::Engine(AlgoContext* ctx, DuoweftNovo* a)
    : TnShardEngine(ctx, a),
      dn(a),
      readers(*a),
      core(this, ctx, regionSettings(a->param(), !a->names().normalSample.empty()), a->pairHmm(), a->tumorIndex(),
           a->normalIndex(), hapCopy()),
      caller(a->param(), a->thresholds(), core.settings(), a->callSamples(a->names().tumorSample, a->names().normalSample),
             resources(),
             VantorCaller::Hooks{.emit = [this](VCFRecord& rec) { emitRecord(rec); },
                                 .ownsPosition = [this](Locus pos) { return core.ownsPosition(pos); },
                                 .downsample = nullptr,
                                 .makePhaser = vantorPhaserHook(a->param().region.pruneFactor)}) {
    core.setGivenSites(givenSites());
    drive(core);
}

VantorCaller::Resources DuoweftNovo::Engine::resources() {
    VantorCaller::Resources r;
    static_cast<TnCallResources&>(r) = readers.resources(dn->annotations().annotators(), context);
    r.givenMode = givenSites() != nullptr;  // the region engine is given the same reader
    return r;
}

bool DuoweftNovo::Engine::regionAreaInfo(const TnRegionCall& call, AreaInfo& all,
                                         VantorCaller::AreaEntropy& entropy) const {
    const bool annEntropy = dn->param().annEntropy;
    if ((!areaPart().isOpen() && !annEntropy) || !call.haplotypes || call.haplotypes->size() != call.alleles->size())
        return false;
    std::vector<int> order(call.alleles->size());
    for (size_t h = 0; h < order.size(); ++h) order[h] = (int)h;
    // Stable, so that haplotypes of equal score keep one order on every run.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return (*call.haplotypes)[(size_t)a]->score > (*call.haplotypes)[(size_t)b]->score;
    });
    const int tumor = dn->tumorIndex();
    if (annEntropy) {
        AreaInfo t, n;
        calcAreaInfo(order, *call.hapLikelihoods, *call.realignedClips, *call.clipstatus, tumor, true, false, t);
        calcAreaInfo(order, *call.hapLikelihoods, *call.realignedClips, *call.clipstatus, tumor, false, true, n);
        entropy.tumor = t.entropy;
        entropy.normal = n.entropy;
    }
    return areaPart().isOpen() &&
           calcAreaInfo(order, *call.hapLikelihoods, *call.realignedClips, *call.clipstatus, tumor, true, true, all);
}

void DuoweftNovo::Engine::callRegion(const TnRegionCall& call) {
    AreaInfo area;
    VantorCaller::AreaEntropy entropy;
    const bool areaValid = regionAreaInfo(call, area, entropy);
    // The records' reference blocks and the annotators read the region's reference window.
    setReferenceWindow(call.ref->loc.start, call.ref->loc.start + call.ref->len, call.ref->bases);
    caller.callRegion(call, context->shard.contig, dn->param().annEntropy ? &entropy : nullptr);
    setReferenceWindow(0, 0, nullptr);
    // A region near a shard's edge is calculated by both neighbours: only the shard that owns its
    // first position writes its line, so the file has it once and in genome order.
    if (areaValid && core.ownsPosition(call.trimmedRegion.start)) {
        area.phaseSpan = call.phaseSpan ? *call.phaseSpan : 0;
        areaPart().write(context->shard.contig, call.trimmedRegion.start, call.trimmedRegion.end, area);
    }
}

std::unique_ptr<Algo::Engine> DuoweftNovo::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }
