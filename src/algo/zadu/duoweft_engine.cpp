// Duoweft's engine: the shard's drive of the region pipeline, the site calling of each region
// with its FILTER reasons, and the shard's area-info part.
#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/duoweft_annotators.h"
#include "algo/annotator/phaser.h"
#include "algo/vcall/active_region_tracker.h"
#include "algo/vcall/hap_bam_writer.h"
#include "algo/vcall/pairhmm.h"
#include "algo/zadu/duoweft.h"
#include "algo/zadu/duoweft_calling.h"
#include "algo/zadu/tn_area_file.h"
#include "algo/zadu/tn_read_evidence.h"
#include "algo/zadu/tn_region.h"
#include "algo/zadu/tn_scan.h"
#include "algo/zadu/tn_site_alleles.h"
#include "base/err_fmt.h"
#include "base/temp_files.h"
#include "base/timer.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

// The records of cache that start exactly at pos, in file order.
void eventsStartingAt(VCFCache* cache, Locus pos, std::vector<const VCFCache::Event*>& out) {
    out.clear();
    std::vector<const VCFCache::Event*> events;
    cache->setRange(pos, pos + 1);
    cache->getEvents(pos, pos + 1, events);
    for (const VCFCache::Event* e : events)
        if (e->pos == pos) out.push_back(e);
}

bool listsAllele(const char* altList, const Allele& a) {
    for (const char* p = altList; *p;) {
        const char* comma = std::strchr(p, ',');
        const size_t len = comma ? (size_t)(comma - p) : std::strlen(p);
        if (len == (size_t)a.len && std::memcmp(p, a.bases, len) == 0) return true;
        if (!comma) break;
        p = comma + 1;
    }
    return false;
}

}  // namespace

class Duoweft::Engine : public VariantCallAlgo::Engine {
public:
    Engine(AlgoContext* ctx, Duoweft* a);
    ~Engine() override;
    void start() override;
    void step(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> stop() override;

    bool germlineAtRisk(Locus pos, int debug);

private:
    class Core : public TnRegionEngine {
    public:
        Core(AlgoContext* ctx, Duoweft* a, Engine* o, HapBamWriter* hap)
            : TnRegionEngine(ctx, a->param_.region, a->pairHmm_.get(), a->tumorIndex_, a->normalIndex_, hap), owner(o) {}
        void callRegion(const TnRegionCall& call) override { owner->callRegion(call); }
        Engine* owner;
    };

    void callRegion(const TnRegionCall& call);
    bool callSite(Locus pos, std::vector<VarMapEntry>& entries, const TnRegionCall& call,
                  std::deque<std::string>& store, VCFRecord& rec, DuoweftSiteSummary& summary);
    void markCalledReads(Locus pos, const TnRegionCall& call);
    void annotateSite(VCFRecord& rec, Locus pos, int x, const TnRegionCall& call, DuoweftSiteSummary& summary);
    void markDbsnp(VCFRecord& rec, Locus pos, const Allele& called);

    Duoweft* dw;
    const Param param;
    std::unique_ptr<HapBamWriter> hapCopy;
    std::unique_ptr<VCFCache> dbsnp;
    std::vector<std::unique_ptr<VCFCache>> cosmics, pons;
    std::string bamPart;
    AreaInfoPart areaPart;
    Core core;
    TnReadEvidence evidence;
    Locus margin = 100;
    Locus scanEnd = 0;
    TnSiteData site;
    std::vector<VCFRecord> records;
    std::vector<DuoweftSiteSummary> summaries;
    std::vector<const VCFCache::Event*> events;
};

Duoweft::Engine::Engine(AlgoContext* ctx, Duoweft* a)
    : VariantCallAlgo::Engine(ctx, a),
      dw(a),
      param(a->param_),
      hapCopy(a->hapWriter_ ? std::make_unique<HapBamWriter>(*a->hapWriter_) : nullptr),
      core(ctx, a, this, hapCopy.get()),
      evidence(param.region, a->tumorIndex_) {
    evidence.setSampleNames(a->tumorName_, a->normalName_);
    if (a->dbsnp_) dbsnp = std::make_unique<VCFCache>(*a->dbsnp_);
    for (const auto& c : a->cosmics_) cosmics.push_back(std::make_unique<VCFCache>(*c));
    for (const auto& p : a->pons_) pons.push_back(std::make_unique<VCFCache>(*p));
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
    const Shard& s = context->shard;
    const Locus lo = from > 100 ? from - 100 : 0, hi = to > 100 ? to - 100 : 0;
    if (from == s.start && wantedStart < lo) core.scanActiveLoci(wantedStart, lo, wantedStart);
    if (lo < hi) core.scanActiveLoci(lo, hi, wantedStart);
    if (to == s.end && hi < scanEnd) core.scanActiveLoci(hi, scanEnd, wantedStart);
    wantedStart = core.flushRegions();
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

bool Duoweft::Engine::germlineAtRisk(Locus pos, int debug) {
    bool inDbsnp = false, inCosmic = false;
    if (dbsnp) {
        eventsStartingAt(dbsnp.get(), pos, events);
        inDbsnp = !events.empty();
    }
    for (auto& c : cosmics) {
        if (inCosmic) break;
        eventsStartingAt(c.get(), pos, events);
        inCosmic = !events.empty();
    }
    const bool risk = inDbsnp && !inCosmic;
    if (debug & 0x100)
        std::fprintf(stderr, "dbsnp %c cosmic %c germlineAtRisk %c\n", inDbsnp ? 't' : 'f', inCosmic ? 't' : 'f',
                     risk ? 't' : 'f');
    return risk;
}

// ---- site calling ---------------------------------------------------------------------------

void Duoweft::Engine::callRegion(const TnRegionCall& call) {
    static TimerStat* timer = getTimer("call_region");
    ScopedTimer st(timer);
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
    const Locus lo = std::max(call.activeRegion.start, call.trimmedRegion.start);
    const Locus hi = std::min(call.activeRegion.end, call.trimmedRegion.end);
    std::deque<std::string> store;  // padded ALT texts: the records view them until written
    records.clear();
    summaries.clear();
    std::unique_ptr<BuggyPhaser> phaser;
    if (param.phasing) {
        int refIndex = -1;
        for (size_t h = 0; h < call.alleles->size() && refIndex < 0; ++h)
            if ((*call.alleles)[h].isRef) refIndex = (int)h;
        phaser = std::make_unique<BuggyPhaser>((int)call.alleles->size(), refIndex, &records);
    }
    for (auto& [pos, entries] : *call.varMap) {
        if (pos < lo || pos >= hi || !core.ownsPosition(pos)) continue;
        VCFRecord rec;
        DuoweftSiteSummary summary;
        if (!callSite(pos, entries, call, store, rec, summary)) continue;
        records.push_back(std::move(rec));
        summaries.push_back(std::move(summary));
        if (phaser) phaser->add(site.siteAlleles, site.alleleHaps);
    }
    if (!records.empty()) {
        if (phaser) {
            if (dw->tumorIndex_ >= 0) phaser->flush(dw->tumorName_.c_str());
            if (dw->normalIndex_ >= 0) phaser->flush(dw->normalName_.c_str());
            if (call.phaseSpan) *call.phaseSpan += phaser->phaseSpan;
        }
        duoweftRegionFilters(param.detectPon, summaries, records);
        setReferenceWindow(call.ref->loc.start, call.ref->loc.start + call.ref->len, call.ref->bases);
        for (VCFRecord& rec : records) emitRecord(rec);
        setReferenceWindow(0, 0, nullptr);
        records.clear();
    }
    // A region near a shard's edge is calculated by both neighbours: only the shard that owns its
    // first position writes its line, so the file has it once and in genome order.
    if (areaValid && core.ownsPosition(call.trimmedRegion.start)) {
        area.phaseSpan = call.phaseSpan ? *call.phaseSpan : 0;
        areaPart.write(context->shard.contig, call.trimmedRegion.start, call.trimmedRegion.end, area);
    }
}

bool Duoweft::Engine::callSite(Locus pos, std::vector<VarMapEntry>& entries, const TnRegionCall& call,
                               std::deque<std::string>& store, VCFRecord& rec, DuoweftSiteSummary& summary) {
    std::vector<ReadClip>& clips = *call.realignedClips;
    std::vector<int>& status = *call.clipstatus;
    const int tumor = dw->tumorIndex_;
    const bool haveNormal = dw->normalIndex_ >= 0;
    const int debug = call.debug;
    if (!prepareSiteAlleles(pos, clips, *call.alleles, entries, debug, param.region.likelihoodFormat, store,
                            *call.hapLikelihoods, status, tumor, site) ||
        site.siteAlleles.empty())
        return false;
    const size_t nAlt = site.siteAlleles.size(), nAllele = nAlt + 1;
    std::vector<double>& L = site.alleleLikelihoods;
    evidence.selectReadsForCalling(clips, L, (int)nAllele, site.alleleNames, debug, status);
    evidence.call_region_removeOverlap(pos, clips, L, (int)nAllele, debug, *call.mates, status);

    const std::vector<double> f = duoweftTumorFractions(clips, status, L, nAllele, tumor);
    DuoweftSiteScores sc;
    duoweftScoreSite(clips, status, *call.mates, L, nAllele, tumor, f, sc);
    if (debug & 0x100) {
        const std::pair<const char*, const std::vector<double>*> lines[] = {
            {"Calculated allelic fraction :", &f}, {"Calculated tumorGLs :", &sc.tumorGl},
            {"Calculated normalGLs :", &sc.normalGl}};
        for (const auto& [label, v] : lines) {
            std::fputs(label, stderr);
            for (double x : *v) std::fprintf(stderr, "\t%.6f", x);
            std::fputs("\n", stderr);
        }
    }
    double normalThreshold = -DBL_MAX;
    if (haveNormal) normalThreshold = germlineAtRisk(pos, debug) ? (double)param.minDbsnpNormalLod : param.minNormalLod;
    if (debug & 0x100) std::fprintf(stderr, "NORMAL_LOD_THRESHOLD %.6f\n", normalThreshold);
    int numPass = 0;
    const int x = duoweftCalledAllele(sc, haveNormal, param.minInitTumorLod, param.minInitNormalLod, numPass);
    if (debug & 0x100) std::fprintf(stderr, "numPass %d call_alt_idx %d\n", numPass, x);
    if (x < 0) return false;
    const size_t xs = (size_t)x;

    // REF and ALT of the called allele alone: the reference bases appended to pad it to the
    // site's longest REF come off both again.
    const Allele called = site.siteAlleles[xs];
    const int k = called.isRef > 0 ? called.isRef : 0;
    rec.CHROM = context->shard.contig;
    rec.pos = (int32_t)pos;
    rec.QUAL = NAN;
    if (k > 0) {
        rec.REF = Allele{call.ref->bases + ((int)pos - call.ref->loc.start), site.maxRefLen - k, 0};
        rec.ALT.push_back(Allele{called.bases, called.len - k, 0});
    } else {
        rec.REF = *site.siteRefs[xs];
        rec.ALT.push_back(Allele{called.bases, called.len, 0});
    }
    rec.end = (int32_t)pos + rec.REF.len;
    summary.pos = (int)pos;
    if (haveNormal && normalThreshold > sc.nlod[xs]) summary.filters.insert("germline_risk");
    if (numPass != 1) summary.filters.insert("triallelic_site");
    rec.addInfo("HCNT", "%d", (int)site.alleleHaps[xs + 1].size());
    if (haveNormal) rec.addInfo("NLOD", "%.2f", sc.nlod[xs]);
    rec.addInfo("TLOD", "%.2f", sc.tlod[xs]);
    if ((param.filterFlags & FILTER_STRAND_BIAS) && numPass == 1) {
        DuoweftStrandValues sv;
        duoweftStrandValues(clips, status, L, nAllele, tumor, x, f[xs], dw->power_, sv);
        if (debug & 0x100) {
            const char* names[2] = {"FWD", "REV"};
            for (int s = 0; s < 2; ++s)
                std::fprintf(stderr, "tumorLOD_%s depth=%d\nref_cnt=%d alt_cnt=%d af=%f\n", names[s], sv.depth[s],
                             sv.ref[s], sv.alt[s], sv.af[s]);
            std::fprintf(stderr, "AF=%.6f tumorSBpower_fwd=%.6f tumorSBpower_rev=%.6f\n", f[xs], sv.power[0],
                         sv.power[1]);
        }
        rec.addInfo("TLOD_FWD", "%.2f", sv.tlod[0]);
        rec.addInfo("TLOD_REV", "%.2f", sv.tlod[1]);
        rec.addInfo("TUMOR_SB_POWER_FWD", "%.3f", sv.power[0]);
        rec.addInfo("TUMOR_SB_POWER_REV", "%.3f", sv.power[1]);
        if (duoweftStrandArtifact(sv, param.minStrandBiasPower, param.minStrandBiasLod))
            summary.filters.insert("strand_artifact");
    }
    markCalledReads(pos, call);
    rec.addFormat(dw->tumorName_, "GT", "%s", "0/1");
    rec.addFormat(dw->tumorName_, "AF", "%0.3f", f[xs]);
    summary.tumorAf = f[xs];
    if (haveNormal) {
        int refCount = 0, altCount = 0;
        for (size_t r = 0; r < clips.size(); ++r) {
            if (!(status[r] & READ_COUNTED) || isTumorRead(clips[r].read, tumor)) continue;
            const double* row = L.data() + r * nAllele;
            int best = 0, second = 0;
            bestTwoAlleles(row, (int)nAllele, 1e-6, best, second);
            if (second < 0 || !(row[best] - row[second] > 0.2)) continue;
            if (best == 0) ++refCount;
            else if (best == x + 1) ++altCount;
            if (best == x + 1 && (debug & 0x100)) {
                const ReadClip& c = clips[r];
                std::fprintf(stderr, "normalAlt R%d %s\t%u\t%d\t%s\t%c\n", (int)r, c.read->name, c.sloc + 1,
                             c.eoff - c.soff, c.read->getCigarString().c_str(), 'N');
                for (size_t a = 0; a < nAllele; ++a) std::fprintf(stderr, "\t%f", row[a]);
                std::fputs("\n", stderr);
            }
        }
        rec.addFormat(dw->normalName_, "GT", "%s", "0/0");
        if (refCount + altCount >= 1) {
            summary.normalAf = (double)altCount / (refCount + altCount);
            rec.addFormat(dw->normalName_, "AF", "%0.3f", summary.normalAf);
        }
        if (debug & 0x100)
            std::fprintf(stderr, "normalRefCnt=%d normalAltCnt=%d normalF=%f\n", refCount, altCount, summary.normalAf);
    }
    annotateSite(rec, pos, x, call, summary);
    bool inPanel = false;
    for (auto& p : pons) {
        eventsStartingAt(p.get(), pos, events);
        if (!events.empty()) {
            inPanel = true;
            break;
        }
    }
    duoweftSiteFilters(param, sc.tlod[xs], inPanel, summary);
    markDbsnp(rec, pos, called);
    return true;
}

// READ_CALLED: the reads of this site the annotators count.
void Duoweft::Engine::markCalledReads(Locus pos, const TnRegionCall& call) {
    const std::vector<ReadClip>& clips = *call.realignedClips;
    std::vector<int>& status = *call.clipstatus;
    const Locus end = pos + (Locus)site.maxRefLen;
    for (size_t r = 0; r < clips.size(); ++r) {
        const int s = status[r];
        const bool unexplained = (s & CLIP_PASS_BASE_FILTER) && !(s & CLIP_PASS_ERROR_FILTER);
        const Read* read = clips[r].read;
        if ((s & CLIP_COVERS_SITE) && !unexplained && read->start < end && pos < read->end) status[r] |= READ_CALLED;
    }
}

void Duoweft::Engine::annotateSite(VCFRecord& rec, Locus pos, int x, const TnRegionCall& call,
                                   DuoweftSiteSummary& summary) {
    static TimerStat* timer = getTimer("annotate");
    ScopedTimer st(timer);
    const size_t nAllele = site.siteAlleles.size() + 1;
    std::vector<int>& status = *call.clipstatus;
    for (size_t r = 0; r < status.size(); ++r)
        if (!(status[r] & READ_CALLED)) site.alleleLikelihoods[r * nAllele] = skippedRowMark();
    for (size_t i = 0; i < site.siteAlleles.size(); ++i)
        if ((int)i != x) site.siteAlleles[i].len = 0;
    AnnotationContextRUzozo ctx;
    ctx.pos = pos;
    ctx.ref = &rec.REF;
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
    ctx.variantType = classifyAlleles(rec.REF, rec.ALT);
    ctx.contig = context;
    ctx.eventIndex = x;
    ctx.readFlags = &status;
    ctx.flagMask = READ_CALLED;
    ctx.tumorSampleIndex = dw->tumorIndex_;
    ctx.normalSampleIndex = dw->normalIndex_;
    ctx.debug = call.debug != 0;
    for (const auto& a : dw->annotations().annotators()) a->annotate(rec, ctx);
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

// ID and DB from the dbSNP record at pos with the site's REF and the called allele among its ALTs.
void Duoweft::Engine::markDbsnp(VCFRecord& rec, Locus pos, const Allele& called) {
    if (!dbsnp || !site.refAllele) return;
    eventsStartingAt(dbsnp.get(), pos, events);
    const Allele& ref = *site.refAllele;
    for (const VCFCache::Event* e : events) {
        const char* r = e->REF();
        if (std::strlen(r) != (size_t)site.maxRefLen || std::memcmp(r, ref.bases, (size_t)site.maxRefLen) != 0) continue;
        if (!listsAllele(e->ALT(), called)) continue;
        rec.ID = e->ID();
        rec.setInfoFlag("DB", true);
        return;
    }
}

std::unique_ptr<Algo::Engine> Duoweft::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }
