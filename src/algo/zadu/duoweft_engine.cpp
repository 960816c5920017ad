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

namespace {

// The engine's own copies of the algo's readers (a reader keeps its position).
std::vector<std::unique_ptr<VCFCache>> copyReaders(const std::vector<std::unique_ptr<VCFCache>>& readers) {
    std::vector<std::unique_ptr<VCFCache>> out;
    for (const auto& r : readers) out.push_back(std::make_unique<VCFCache>(*r));
    return out;
}

}  // namespace

class Duoweft::Engine : public VariantCallAlgo::Engine {
public:
    Engine(AlgoContext* ctx, Duoweft* a);
    ~Engine() override;
    void start() override;
    void step(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> stop() override;

private:
    friend class TnRegionEngineFor<Engine>;
    using Core = TnRegionEngineFor<Engine>;

    void callRegion(const TnRegionCall& call);
    DuoweftCaller::Samples samples() const;
    DuoweftCaller::Resources resources();

    Duoweft* dw;
    std::unique_ptr<HapBamWriter> hapCopy;
    std::unique_ptr<VCFCache> dbsnp;
    std::vector<std::unique_ptr<VCFCache>> cosmics, pons;
    std::string bamPart;
    AreaInfoPart areaPart;
    Core core;
    DuoweftCaller caller;
    Locus margin = 100;
    Locus scanEnd = 0;
};

Duoweft::Engine::Engine(AlgoContext* ctx, Duoweft* a)
    : VariantCallAlgo::Engine(ctx, a),
      dw(a),
      hapCopy(a->hapWriter_ ? std::make_unique<HapBamWriter>(*a->hapWriter_) : nullptr),
      dbsnp(a->dbsnp_ ? std::make_unique<VCFCache>(*a->dbsnp_) : nullptr),
      cosmics(copyReaders(a->cosmics_)),
      pons(copyReaders(a->pons_)),
      core(this, ctx, a->param_.region, a->pairHmm_.get(), a->tumorIndex_, a->normalIndex_, hapCopy.get()),
      caller(a->param_, a->power_, samples(), resources(),
             DuoweftCaller::Hooks{.emit = [this](VCFRecord& rec) { emitRecord(rec); },
                                  .ownsPosition = [this](Locus pos) { return core.ownsPosition(pos); }}) {
    ActiveRegionTracker t;
    t.init(50, 17.0, 1e-5);
    margin = std::max<Locus>(100, (Locus)t.lookahead());
}

Duoweft::Engine::~Engine() = default;

void Duoweft::Engine::start() {
    VariantCallAlgo::Engine::start();
    const Shard& s = context->shard;
    const Locus contigLen = context->contig ? context->contig->length : s.end + margin + 600;
    wantedStart = s.start > margin ? s.start - margin : 0;
    wantedEnd = std::min<Locus>(s.end + margin + 600, contigLen);
    scanEnd = wantedEnd;
    core.startShard(wantedStart);
    if (dbsnp) dbsnp->setContig(s.contig);
    for (auto* list : {&cosmics, &pons})
        for (auto& c : *list) c->setContig(s.contig);
    if (!dw->areaInfoPath_.empty()) areaPart.open(dw->name, tempfile(dw->areaInfoPath_, 0));
    if (hapCopy) {
        bamPart = tempfile(dw->bamOutput_, 0);
        hapCopy->open(bamPart.c_str());
    }
}

void Duoweft::Engine::step(Locus from, Locus to) {
    wantedStart = core.stepShard(from, to, wantedStart, scanEnd);
}

std::unique_ptr<Algo::Result> Duoweft::Engine::stop() {
    core.finishShard();
    auto r = std::make_unique<Result>();
    r->areaInfoPart = areaPart.finish();
    if (hapCopy && hapCopy->isOpen()) {
        hapCopy->close();
        r->bamPart = bamPart;
    }
    bamPart.clear();
    r->vcf = VariantCallAlgo::Engine::stop();
    return r;
}

DuoweftCaller::Samples Duoweft::Engine::samples() const {
    DuoweftCaller::Samples s;
    s.tumorIndex = dw->tumorIndex_;
    s.normalIndex = dw->normalIndex_;
    s.tumorName = dw->tumorName_;
    s.normalName = dw->normalName_;
    s.names = &dw->samples().names();
    s.index = &dw->samples().index();
    s.column = &dw->samples().column();
    return s;
}

DuoweftCaller::Resources Duoweft::Engine::resources() {
    DuoweftCaller::Resources r;
    r.dbsnp = dbsnp.get();
    for (auto& c : cosmics) r.cosmics.push_back(c.get());
    for (auto& p : pons) r.pons.push_back(p.get());
    r.annotators = &dw->annotations().annotators();
    r.context = context;
    return r;
}

void Duoweft::Engine::callRegion(const TnRegionCall& call) {
    Duoweft::AreaInfo area;
    bool areaValid = false;
    if (areaPart.isOpen() && call.haplotypes && call.haplotypes->size() == call.alleles->size()) {
        std::vector<int> sorted(call.alleles->size());
        for (size_t h = 0; h < sorted.size(); ++h) sorted[h] = (int)h;
        // Stable, so that haplotypes of equal score keep one order on every run.
        std::stable_sort(sorted.begin(), sorted.end(), [&](int a, int b) {
            return (*call.haplotypes)[(size_t)a]->score > (*call.haplotypes)[(size_t)b]->score;
        });
        areaValid = calcAreaInfo(sorted, *call.hapLikelihoods, *call.realignedClips, *call.clipstatus, dw->tumorIndex_,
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
        areaPart.write(context->shard.contig, call.trimmedRegion.start, call.trimmedRegion.end, area);
    }
}

std::unique_ptr<Algo::Engine> Duoweft::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }
