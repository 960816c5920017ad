// Weftcall::Engine: the shard walk, the region queue and the filling of assembly tasks.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "algo/vcall/given_alleles.h"
#include "algo/vcall/orbisect_str.h"
#include "algo/vcall/region_walk.h"
#include "algo/vcall/weftcall.h"
#include "base/coop/thread_coop.h"
#include "base/timer.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_clip.h"
#include "readdata/reference/fa_handle.h"

// Walks a shard window by window, turns the active regions it finds into assembly tasks and calls
// them in order. start() widens the wanted range, step() feeds calcWindow and then processRegions,
// and stop() drains what is left before the result is built. processRegions cuts regions and
// passes them to submitRegion, which fetches reference and reads and may start the assembly on the
// pool, while calcRegion runs on the engine's side. The pending queue keeps tasks in submission
// order, so output order does not depend on which assembly finishes first.
Weftcall::Engine::Engine(AlgoContext* ctx, Weftcall* algo)
    : VariantCallAlgo::Engine(ctx, algo),
      Weftcall::Param(algo->param),
      wc(algo),
      pairHmm(algo->pairHmm.get()),
      refconfTable(&algo->refconfTable),
      bamOutput(algo->bamOutput) {
    // Each engine writes haplotypes through its own copy of the writer, which start() opens on a
    // temporary part file.
    if (algo->hapWriter) hapCopy = std::make_unique<HapBamWriter>(*algo->hapWriter);
    tracker.init(50, 17.0, 1e-5);
    nonRefAlleles.push_back(NON_REF_ALLELE);
    sampleLikelihoods.resize(algo->samples().size());
    for (GenotypeLikelihoods& g : sampleLikelihoods) g.ploidy = ploidy;
    alleleBuffer.reserve(1024);
}

Weftcall::Engine::~Engine() {
    // A task still assembling on the pool (the engine left through an exception) must not
    // outlive the data it works on.
    for (auto& t : pending)
        if (t->done.valid()) t->done.wait();
}

int Weftcall::Engine::sampleOf(const Read* r) const {
    // A negative column means the read belongs to no sample, and fetchRegion drops such reads.
    if (!r->readGroup) return -1;
    return wc->samples().columnOf(r->readGroup->sampleIndex);
}

Locus Weftcall::Engine::contigLength() const {
    // Without a contig the limit is LOCUS_END, so callers can clamp to it without a special case.
    return context->contig ? context->contig->length : LOCUS_END;
}

// Hands out zeroed per-position buffers for n positions and reallocates only when n exceeds the
// largest size so far. A negative n counts as zero. Entries beyond n may still hold older values.
void Weftcall::Engine::prepareBuffers(int n) {
    if (n < 0) n = 0;
    const int w = std::max(ploidy, 2) + 1;
    const size_t samples = std::max<size_t>(sampleLikelihoods.size(), 1);
    if (n > bufferCapacity) {
        bufferCapacity = n;
        // The stride is fixed when the buffers grow and stays so for smaller n. With ploidy 2 and
        // a capacity of 500 it is 1500, so a later call with n = 200 clears 600 values from 0,
        // from 1500 and so on. Index samples by sampleStride, never by the current n.
        sampleStride = n * w;
        likelihoods.assign(samples * (size_t)sampleStride, 0.0);
        depth.assign((size_t)n, 0);
        counts.assign((size_t)n, 0);
        means.assign((size_t)n, 0.0);
        return;
    }
    for (size_t s = 0; s < samples; ++s)
        std::fill_n(likelihoods.begin() + (ptrdiff_t)(s * (size_t)sampleStride), (size_t)n * w, 0.0);
    std::fill_n(depth.begin(), n, 0);
    std::fill_n(counts.begin(), n, 0);
    std::fill_n(means.begin(), n, 0.0);
}

void Weftcall::Engine::start() {
    VariantCallAlgo::Engine::start();
    const Shard& s = context->shard;
    tracker.reset(s.region ? (int)s.region->start : (int)s.start);
    // Regions are padded by 100 bases, so the margin is at least that even when the tracker looks
    // ahead less.
    const Locus L = std::max<Locus>(tracker.lookahead(), 100);
    wantedStart = wantedStart > L ? wantedStart - L : 0;
    // Summed in 64 bits, as the margin could overflow a Locus near its upper limit, and then
    // clamped to the contig.
    const uint64_t we = (uint64_t)wantedEnd + 2 * (uint64_t)maxRegionSize + L;
    wantedEnd = (Locus)std::min<uint64_t>(we, contigLength());
    // Equal start and end mean that no region has been submitted yet, which submitRegion tests
    // through lastRegionStart < lastRegionEnd.
    lastRegionStart = lastRegionEnd = s.start;
    depthWindow.reset(wantedStart, resampleReadLength);
    activityTrack.reset((int)wantedStart);
    bufferRecords = false;
    bufferedRecords.clear();
    if (hapCopy) {
        hapFlushed = 0;
        hapFlushContig = nullptr;
        bamPartName = tempfile(bamOutput, 4);
        hapCopy->open(bamPartName.c_str());
    }
}

void Weftcall::Engine::step(Locus from, Locus to) {
    const Shard& s = context->shard;
    // Windows trail the step by 100 bases, with the first and last step filling in the edges. For
    // a shard 1000-3000 with wantedStart 800 and steps of 1000, the windows are 800-900, 900-1900,
    // 1900-2900 and 2900 to wantedEnd, with no gap or overlap.
    const Locus d = from > 100 ? from - 100 : 0, e = to > 100 ? to - 100 : 0;
    if (from == s.start && wantedStart < d) calcWindow(wantedStart, d);
    calcWindow(d, e);
    if (to == s.end && e < wantedEnd) calcWindow(e, wantedEnd);
    processRegions(false);
}

std::unique_ptr<Algo::Result> Weftcall::Engine::stop() {
    const Shard& s = context->shard;
    tracker.truncate(s.region ? s.region->end : s.end);
    // Has to come before the base class stops, since the remaining regions still write records,
    // and before stats is moved, since running tasks still write to it.
    processRegions(true);
    auto r = std::make_unique<Weftcall::Result>();
    r->vcfResult = VariantCallAlgo::Engine::stop();
    if (hapCopy && hapCopy->isOpen()) {
        hapCopy->close();
        r->bamPartName = bamPartName;
    }
    bamPartName.clear();
    r->stats = std::move(stats);
    // A moved-from object has no defined content, so the next shard starts from a fresh one.
    stats = AssemblyStats();
    return r;
}

bool Weftcall::Engine::ownsPosition(Locus pos) const {
    const Shard& s = context->shard;
    return pos >= s.start && pos < s.end;
}

void Weftcall::Engine::addOwnedRefBlocks(Locus from, Locus to, const char* refBases, const int* depths,
                                         const double* lik) {
    const Shard& s = context->shard;
    const Locus a = std::max(from, s.start), b = std::min(to, s.end);
    if (a >= b) return;
    // The three arrays start at from, not at the shard, so they advance by the part cut off. With
    // from 900, a shard start of 1000 and ploidy 2, bases and depths move by 100 and likelihoods
    // by 300.
    const size_t skip = a - from;
    addRefBlocks(a, b, refBases + skip, depths + skip, lik + skip * (size_t)(ploidy + 1), ploidy);
}

// While records are being buffered, a reference block passes straight through as long as nothing
// is held. Once a record is held, later blocks queue behind it, which keeps the output order.
void Weftcall::Engine::writeRecord(VCFRecord& rec) {
    if (!bufferRecords) {
        VariantCallAlgo::Engine::writeRecord(rec);
        return;
    }
    const Allele first = rec.ALT.empty() ? Allele{} : rec.ALT[0];
    const bool block = first == NON_REF_ALLELE;
    if (bufferedRecords.empty() && block) {
        VariantCallAlgo::Engine::writeRecord(rec);
        return;
    }
    bufferedRecords.push_back(rec);
    if (block) {
        // A block record views its block's bases, which do not outlive the call.
        VCFRecord& held = bufferedRecords.back();
        // The held copy is pointed at one base in refBuf instead, so it must be written before
        // that buffer is refilled or given away.
        if (held.pos >= refStart() && held.pos < refEnd())
            held.REF = Allele{refBuf.data() + (held.pos - refStart()), 1, 0};
    }
}

// Loads the reference bases and the usable reads of a range. Returns false, with an empty
// reference window and no reads added, if there are no bases.
bool Weftcall::Engine::fetchRegion(const Interval& range, std::list<Read*>& reads) {
    static TimerStat* tRef = getTimer("fetch_ref");
    static TimerStat* tReads = getTimer("fetch_region");
    Locus end;
    {
        ScopedTimer st(tRef);
        refBuf.resize(range.end > range.start ? range.end - range.start : 0);
        const int n = refBuf.empty() ? 0 : context->reference->fetch(range.contig, range.start, range.end, refBuf.data());
        if (n < 1) {
            refBuf.clear();
            setReferenceWindow((int)range.start, (int)range.start, refWindow());
            return false;
        }
        // The fetch may return fewer bases than asked for. The window and the read query below
        // then end where the bases end.
        refBuf.resize((size_t)n);
        for (char& c : refBuf) {
            const char u = (char)std::toupper((unsigned char)c);
            // Lower case is folded and everything outside A, C, G and T becomes N, so 'a' turns
            // into 'A' and 'R' into 'N'. Later code has to deal with five letters only.
            c = (u == 'A' || u == 'C' || u == 'G' || u == 'T') ? u : 'N';
        }
        end = range.start + (Locus)n;
        setReferenceWindow((int)range.start, (int)end, refBuf.data());
    }
    ScopedTimer st(tReads);
    if (context->reads) context->reads->getReads(range.start, end, readFlagMask, reads);
    for (auto it = reads.begin(); it != reads.end();) {
        if (sampleOf(*it) < 0 || (*it)->mapq < minMapQual)
            it = reads.erase(it);
        else
            ++it;
    }
    return true;
}

void Weftcall::Engine::cutRegionByIntervals(const Interval& region, int maxSize, std::vector<Interval>& out) const {
    const Shard& s = context->shard;
    const Interval* cur = s.region;
    if (!cur || s.regionIndex < 0) {
        // Without a work-list interval the whole region is one interval.
        for (Locus a = region.start; a < region.end; a = std::min<Locus>(a + (Locus)maxSize, region.end))
            out.push_back({region.contig, a, std::min<Locus>(a + (Locus)maxSize, region.end)});
        return;
    }
    cutToWorkIntervals(s, region, (Locus)maxSize, out);
}

void Weftcall::Engine::submitRegion(const Interval& region) {
    static TimerStat* tClip = getTimer("clip_region");
    const Shard& s = context->shard;
    if (region.end <= s.start) return;
    // A region starting past the shard is still taken if it touches the previous one and that one
    // began inside the shard. With a shard end of 2000, region 2000-2200 is kept after 1800-2000
    // but dropped after 1800-1990. It then becomes the last region itself, so the next one past
    // the end fails the test.
    if (region.start >= s.end &&
        !(lastRegionStart >= s.start && lastRegionStart < s.end && lastRegionStart < lastRegionEnd &&
          lastRegionEnd >= region.start))
        return;
    auto task = std::make_unique<AssemblyTask>();
    // Covers the stretch between the previous region and this one, so it must be set before
    // lastRegionEnd moves on.
    task->inactive = {region.contig, lastRegionEnd, region.start};
    task->region = region;
    task->paddedRegion = {region.contig, region.start > 100 ? region.start - 100 : 0,
                          std::min<Locus>(region.end + 100, contigLength())};
    task->gvcf = settings().emitMode == EMIT_GVCF;
    task->variantTypes = settings().variantTypes;
    // The task points at this engine's parameters and statistics, which is why the destructor
    // waits for running tasks.
    task->param = this;
    task->stats = &stats;
    task->algo = wc;
    task->tempDir = context->tempdir;
    lastRegionStart = region.start;
    lastRegionEnd = region.end;
    // The depth has to be read before the trim below gives up the positions. The activity track is
    // trimmed only to the padded start, because the next region's padding can reach back into this
    // one.
    task->minDepth = depthWindow.minWindowMean(region.start, region.end);
    depthWindow.trim(region.end);
    activityTrack.copy(task->paddedRegion.start, task->paddedRegion.end, task->activity);
    activityTrack.trim(task->paddedRegion.start);
    fetchRegion(task->paddedRegion, task->reads);
    // The bases now belong to the task, so a later fetch into refBuf cannot change them under a
    // running assembly. The padded end then follows the number of bases obtained.
    task->refBases.swap(refBuf);
    if (!task->refBases.empty()) task->paddedRegion.end = task->paddedRegion.start + (Locus)task->refBases.size();
    {
        ScopedTimer st(tClip);
        makeReadClips(task->paddedRegion.start, task->paddedRegion.end, (uint8_t)minBaseQual, task->reads, task->clips,
                      (unsigned)clipFlags);
        if (trimStrErrors > 0)
            clipStrErrors(task->clips, 3, assemblerMinBaseQual, task->refBases, task->paddedRegion.start, nullptr);
        // Pairing comes last so that it works on clips whose ends are already final.
        pairReadClips(task->clips);
    }
    if (VCFCache* given = givenSites()) {
        std::vector<const VCFCache::Event*> events;
        given->getEvents(region.start, region.end, events);
        GivenRecord rec;
        for (const VCFCache::Event* ev : events) {
            if (!readGivenRecord(*ev, rec)) continue;
            // The record belongs to the region holding its position after the shared prefix moved
            // it, so that no record is lost between two regions.
            if (rec.pos < region.start || rec.pos >= region.end) continue;
            // The reference allele must fit in the fetched window, as the haplotype is built by
            // splicing into those bases.
            if (rec.pos + (Locus)rec.ref.size() > task->paddedRegion.end) continue;
            addGivenEntries(task->givenAlleles, rec, task->givenText);
        }
        // When sites are given, a region holding none of them is not assembled or called at all.
        if (task->givenAlleles.empty()) return;
    }
    thread_coop* pool = context->pool;
    if (assembleQueueLength != 0 && runsParallel(pool)) {
        // The lambda takes the raw pointer because the unique_ptr is moved into pending below. The
        // task itself stays at its address. If nothing is submitted, done stays invalid and the
        // task is not waited for.
        AssemblyTask* t = task.get();
        task->done = pool->submit([t] { t->run(); });
    }
    pending.push_back(std::move(task));
}

void Weftcall::Engine::processRegions(bool final) {
    static TimerStat* tRegion = getTimer("region");
    ScopedTimer st(tRegion);
    const Shard& s = context->shard;
    uint32_t start = 0, end = 0;
    std::vector<Interval> pieces;
    while (tracker.nextRegion(start, end, 50, (uint32_t)maxRegionSize)) {
        pieces.clear();
        cutRegionByIntervals({s.contig, start, end}, maxRegionSize, pieces);
        for (const Interval& p : pieces) submitRegion(p);
    }
    // In GVCF mode the quiet stretch after the last region still needs its reference blocks. With
    // lastRegionEnd 1500, end 1800 and a shard end of 1700, the task carries 1500-1700 as inactive
    // and an empty region at 1700.
    if (settings().emitMode == EMIT_GVCF && lastRegionEnd < end && lastRegionEnd < s.end) {
        auto t = std::make_unique<AssemblyTask>();
        const Locus e = std::min<Locus>(end, s.end);
        t->inactive = {s.contig, lastRegionEnd, e};
        t->region = {s.contig, e, e};
        t->param = this;
        t->stats = &stats;
        t->algo = wc;
        lastRegionStart = lastRegionEnd = e;
        pending.push_back(std::move(t));
    }
    auto finish = [&] {
        // Taken off the queue first, so a task whose get() or calcRegion throws is not left in
        // pending.
        std::unique_ptr<AssemblyTask> t = std::move(pending.front());
        pending.pop_front();
        if (t->done.valid()) t->done.get();
        calcRegion(t.get());
        // Moves forward only, and stays 100 bases behind the finished region for the padding of
        // the next one.
        wantedStart = std::max<Locus>(wantedStart, t->region.end > 100 ? t->region.end - 100 : 0);
    };
    while (!pending.empty()) {
        AssemblyTask* t = pending.front().get();
        // Stops at the first unfinished task even if later ones are ready, to keep the calls in
        // region order. Tasks never sent to the pool have no valid future and are handled at once.
        if (t->done.valid() && t->done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
        finish();
    }
    thread_coop* pool = context->pool;
    size_t limit = 0;
    if (!final)
        limit = assembleQueueLength >= 0 ? (size_t)assembleQueueLength
                                         : 2 * (pool ? std::max<size_t>(pool->worker_count(), 1) : 1);
    while (pending.size() > limit) {
        AssemblyTask* t = pending.front().get();
        if (t->done.valid()) {
            if (pool) pool->run(0);
            t->done.wait();
        }
        finish();
    }
}
