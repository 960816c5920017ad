// Duoweft's engine: the shard's drive of the region pipeline, the hand-over of each trimmed region
// to the site calling (duoweft_caller.h), whose records go to the shard's VCF part, and the shard's
// area-info part.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/active_region_tracker.h"
#include "algo/vcall/hap_bam_writer.h"
#include "algo/vcall/pairhmm.h"
#include "algo/zadu/duoweft.h"
#include "algo/zadu/duoweft_caller.h"
#include "algo/zadu/tn_area_file.h"
#include "algo/zadu/tn_region.h"
#include "base/timer.h"
#include "readdata/vcf/vcf_cache.h"

class Duoweft::Engine : public TnShardEngine {
public:
    Engine(AlgoContext* ctx, Duoweft* a);
    ~Engine() override;

private:
    friend class TnRegionEngineFor<Engine>;
    using Core = TnRegionEngineFor<Engine>;

    void setReaderContig(const char* contig) override { readers.setContig(contig); }
    void callRegion(const TnRegionCall& call);

    Duoweft* dw;
    TnReaderCopies readers;
    Core core;
    DuoweftCaller caller;
};

Duoweft::Engine::Engine(AlgoContext* ctx, Duoweft* a)
    : TnShardEngine(ctx, a),
      dw(a),
      readers(*a),
      core(this, ctx, a->param_.region, a->pairHmm(), a->tumorIndex(), a->normalIndex(), hapCopy()),
      caller(a->param_, a->power_, a->callSamples(a->tumorName_, a->normalName_), readers.resources(a->annotations().annotators(), context),
             DuoweftCaller::Hooks{.emit = [this](VCFRecord& rec) { emitRecord(rec); },
                                  .ownsPosition = [this](Locus pos) { return core.ownsPosition(pos); }}) {
    drive(core);
}

Duoweft::Engine::~Engine() = default;

void Duoweft::Engine::callRegion(const TnRegionCall& call) {
    Duoweft::AreaInfo area;
    bool areaValid = false;
    if (areaPart().isOpen() && call.haplotypes && call.haplotypes->size() == call.alleles->size()) {
        std::vector<int> sorted(call.alleles->size());
        for (size_t h = 0; h < sorted.size(); ++h) sorted[h] = (int)h;
        // Stable, so that haplotypes of equal score keep one order on every run.
        std::stable_sort(sorted.begin(), sorted.end(), [&](int a, int b) {
            return (*call.haplotypes)[(size_t)a]->score > (*call.haplotypes)[(size_t)b]->score;
        });
        areaValid = calcAreaInfo(sorted, *call.hapLikelihoods, *call.realignedClips, *call.clipstatus, dw->tumorIndex(),
                                 true, true, area);
    }
    // The records' reference blocks read the region's reference window.
    setReferenceWindow(call.ref->loc.start, call.ref->loc.start + call.ref->len, call.ref->bases);
    caller.callRegion(call, context->shard.contig);
    setReferenceWindow(0, 0, nullptr);
    // A region near a shard's edge is calculated by both neighbours: only the shard that owns its
    // first position writes its line, so the file has it once and in genome order.
    if (areaValid && core.ownsPosition(call.trimmedRegion.start)) {
        area.phaseSpan = call.phaseSpan ? *call.phaseSpan : 0;
        areaPart().write(context->shard.contig, call.trimmedRegion.start, call.trimmedRegion.end, area);
    }
}

std::unique_ptr<Algo::Engine> Duoweft::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }
