/*
 * Looks for junctions and anchored insertions by scanning the reads of every contig in chunks,
 * then resolves them together with candidates handed in by the caller. ClusterPairs first gives
 * the clipped records their seeds and groups, then plans chunks whose windows overlap their
 * neighbours, and runs them on a thread pool or one after another. Each chunk fills its own
 * result, and the results are merged in chunk order once all have ended. The tasks share the
 * indexes built beforehand, which point into the caller's records, so those records must stay in
 * place throughout the call.
 */
#include "algo/sv/sv_rp_cluster.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "algo/sv/sv_rp_resolve.h"
#include "algo/sv/sv_rp_trace.h"
#include "base/coop/thread_coop.h"
#include "base/sysinfo.h"
#include "base/timer.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/vcf/vcf_cache.h"

// The smaller of minMatchLen and twice seedCap, rounded down to a multiple of 4 and held to 32.
// With 30 and 12 it is 24, with 30 and 20 it is 28, and with 100 and 50 it is 32.
unsigned clusterSeedLength(unsigned minMatchLen, unsigned seedCap) {
    const unsigned s = std::min(minMatchLen, 2 * seedCap) / 4 * 4;
    return std::min(s, 32u);
}

// Sets the seeds of each usable record and lists its address in points. groupIndex[side][contig]
// maps an upper bound to the index in points of the first record having it and the number of such
// records. The addresses refer to the lists in records, so these must not grow or move while
// points is in use.
void seedPointRecords(PointMtMap& records, const ContigIndex& contigIndex, unsigned seedLen, unsigned minReads,
                      PointRefs& points, PointGroupIndex& groupIndex) {
    groupIndex.assign(2, std::vector<PointGroupMap>(contigIndex.size()));
    points.clear();
    for (auto& [name, list] : records) {
        auto ci = contigIndex.find(name);
        // The cells are sized by contigIndex, so a name without an index inside that range has no
        // cell and its records are left out.
        if (ci == contigIndex.end() || ci->second < 0 || (size_t)ci->second >= contigIndex.size()) continue;
        unsigned lastUp[2] = {0, 0};
        for (PointMtStruct& r : list) {
            const unsigned len = (unsigned)r.refLen + r.clipLen;
            // Besides dropping short records, this keeps len - seedLen below from wrapping.
            if (r.reads < minReads || len < seedLen) continue;
            // Centres the seed on base clipLen: with clipLen 30 and seedLen 24 the offset is 18
            // and the seed covers bases 18 to 41. With clipLen 10 the offset is -2, and the seed
            // is then taken from the first base while kmerOffset stays negative.
            r.kmerOffset = (int16_t)((int)r.clipLen - (int)(seedLen / 2));
            r.headKmer = packedBases(r.seq, 0, seedLen);
            if (r.kmerOffset > 0) {
                // A seed that would run past the last base takes the bases that exist (the rest
                // zero, as the padding of the last word holds them).
                const unsigned off = (unsigned)r.kmerOffset;
                // With len 50, clipLen 45 and seedLen 24 the offset is 33, so only 17 bases are
                // taken.
                r.kmer = packedBases(r.seq, off, std::min(seedLen, len - std::min(off, len)));
            } else {
                r.kmer = r.headKmer;
            }
            r.tailKmer = packedBases(r.seq, len - seedLen, seedLen);
            const int dir = r.side == 'L' ? 0 : 1;
            const unsigned up = recordUpbound(r);
            // Each contig's list must come with bounds that never fall within a side. Groups are
            // told apart by the last bound alone, so a bound that came back later would overwrite
            // the group already stored for it.
            if (up < lastUp[dir]) throw std::logic_error("Upbound>=LastUp[Dir]");
            PointGroupMap& cell = groupIndex[(size_t)dir][(size_t)ci->second];
            if (up > lastUp[dir]) {
                cell[up] = {(unsigned)points.size(), 1};
                lastUp[dir] = up;
            } else {
                ++cell[up].second;
            }
            points.push_back(&r);
        }
    }
}

// Cuts positions start to length - 1 into chunks; length is an end position, not a count from
// start. Each chunk's windows begin margin before it and go on up to lookAhead past it. For start
// 0, length 1000, chunkLength 400, windowLength 100, margin 50 and lookAhead 60, the second chunk
// is [400, 800), with windows starting at 350, 450 and so on to 850.
std::vector<ChunkPlan> planChunks(Locus start, Locus length, Locus chunkLength, Locus windowLength, Locus margin,
                                  Locus lookAhead, unsigned maxReach) {
    std::vector<ChunkPlan> plans;
    // A zero chunk length would never advance the loop, and a zero window length would divide by
    // zero.
    if (chunkLength == 0 || windowLength == 0) return plans;
    // Counted in 64 bits, so a step past the 32-bit range ends the loop instead of wrapping to the
    // start.
    for (uint64_t cs = start; cs < length; cs += chunkLength) {
        ChunkPlan p;
        p.chunkStart = (Locus)cs;
        p.chunkEnd = (Locus)std::min<uint64_t>(cs + chunkLength, UINT32_MAX);
        // The last chunk may end past the contig: in the example above it is [800, 1200), and with
        // maxReach 100 its clamp is 1101.
        p.endClamp = (Locus)std::min<uint64_t>(p.chunkEnd, (uint64_t)length + maxReach + 1);
        // Taking the maximum first keeps the unsigned difference at 0 or more: chunk start 30 with
        // margin 50 gives 0.
        p.firstWindow = std::max(p.chunkStart, margin) - margin;
        // First position no window may start at. For the second chunk above it is 860, and 350 +
        // (859 - 350) / 100 * 100 gives the last window start, 850.
        const uint64_t stop = std::min<uint64_t>((uint64_t)p.chunkEnd + lookAhead, length);
        p.lastWindow = p.firstWindow;
        if (p.firstWindow < stop)
            p.lastWindow = (Locus)(p.firstWindow + (stop - 1 - p.firstWindow) / windowLength * windowLength);
        plans.push_back(p);
    }
    return plans;
}

// Pairs each anchor with the first acceptable anchor of the other side that lies at most maxDist
// after it. Two passes swap the roles of the sides, so either side may come first. An anchor taken
// as A gives at most one pair per pass, but the same B can serve several.
void pairAnchoredInsertions(const AnchorSupportMaps& anchors, unsigned contigIdx, unsigned maxDist,
                            unsigned minSupport, std::map<unsigned, std::vector<BNDIndex>>& out) {
    if (anchors[0].empty() || anchors[1].empty()) return;
    for (int pass = 0; pass < 2; ++pass) {
        const bool second = pass == 1;
        const auto& As = anchors[second ? 0 : 1];
        const auto& Bs = anchors[second ? 1 : 0];
        for (const auto& [ai, A] : As) {
            const PointMtStruct& a = *A.first;
            for (const auto& [bi, B] : Bs) {
                const PointMtStruct& b = *B.first;
                // Equal positions are accepted in the first pass only, otherwise such a pair would
                // be reported twice. The test also keeps the unsigned difference below from
                // wrapping.
                if (b.pos < a.pos || (second && b.pos == a.pos)) continue;
                // Ending the search here relies on Bs being walked in rising position.
                if (b.pos - a.pos > maxDist) break;
                if (a.clipLen < 20 || b.clipLen < 20) continue;
                // The two count3 values may add up to 1 at most; the sum is formed in 64 bits so
                // that large counts cannot wrap to a small one.
                if (!((uint64_t)A.count3 + B.count3 < 2 && A.count1 >= minSupport && B.count1 >= minSupport)) continue;
                BNDIndex x;
                x.contig1 = contigIdx;
                // Whichever pass found the pair, R comes from anchors[1] and L from anchors[0], so
                // the fields of x keep one meaning.
                const BNDIndex& R = second ? B : A;  // the 'R' record's support
                const BNDIndex& L = second ? A : B;
                x.first = R.first;
                x.second = L.first;
                x.count1 = R.count1;
                x.count2 = L.count1;
                x.count3 = R.count3;
                x.count4 = L.count3;
                // L at 500 with R at 510 gives 500; L at 510 with R at 505 gives 504.
                x.pos1 = std::min(L.first->pos, R.first->pos - 1);
                out[x.pos1].push_back(std::move(x));
                break;
            }
        }
    }
}

namespace {

// Read sources of one call: a clone (with its own reference copy) is checked out by one task at a
// time and goes back to the call's shelf when the task ends; all are released with the call.
class ReadSourceShelf {
public:
    ReadSourceShelf(const ReadCache* main, FAHandle* reference) : main(main), reference(reference) {}
    // Each clone is destroyed before the reference it was made with is removed and freed. Leases
    // refer to the shelf, so they must have ended by now.
    ~ReadSourceShelf() {
        for (Entry& e : all) {
            e.reads.reset();
            if (e.ref) CramRef::remove(e.ref.get());
        }
    }
    ReadSourceShelf(const ReadSourceShelf&) = delete;
    ReadSourceShelf& operator=(const ReadSourceShelf&) = delete;

    class Lease {
    public:
        Lease(ReadSourceShelf& shelf, size_t i) : shelf(shelf), index(i) {}
        ~Lease() {
            std::lock_guard<std::mutex> lock(shelf.mutex);
            shelf.spare.push_back(index);
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        // Locked because another task's take() may be growing the vector; the cache pointer itself
        // stays valid after the lock is dropped.
        ReadCache* get() const {
            std::lock_guard<std::mutex> lock(shelf.mutex);
            return shelf.all[index].reads.get();
        }

    private:
        ReadSourceShelf& shelf;
        size_t index;
    };

    // Hands out a spare clone, or makes one when none is left, so there are never more clones than
    // leases held at one time. The lock is held while cloning, so only one task at a time clones
    // from the main cache.
    std::unique_ptr<Lease> take() {
        std::lock_guard<std::mutex> lock(mutex);
        if (spare.empty()) {
            Entry e;
            if (reference) e.ref = std::make_unique<FAHandle>(*reference);
            // Cloning reads the main cache only (its header and filters); the main cache is not
            // changed, hence the cast.
            e.reads = const_cast<ReadCache*>(main)->clone(e.ref.get());
            all.push_back(std::move(e));
            spare.push_back(all.size() - 1);
        }
        const size_t i = spare.back();
        spare.pop_back();
        return std::make_unique<Lease>(*this, i);
    }

private:
    struct Entry {
        std::unique_ptr<FAHandle> ref;
        std::unique_ptr<ReadCache> reads;
    };
    // Borrowed, like reference: both must outlive the shelf.
    const ReadCache* main;
    FAHandle* reference;
    mutable std::mutex mutex;
    std::vector<Entry> all;  // entries own their objects through pointers: growing moves no cache
    std::vector<size_t> spare;
};

// What a chunk task hands back, merged in chunk order after every task ended.
struct ChunkResult {
    FoundJunctionMap found;
    std::map<unsigned, std::vector<BNDIndex>> insertions;
};

struct ChunkJob {
    unsigned contigIdx;
    const Contig* contig;
    ChunkPlan plan;
};

// Counts finished positions across tasks and prints a line when a 5% step is crossed.
struct Progress {
    std::mutex mutex;
    uint64_t done = 0, total = 0;
    double start = 0;
    bool print = true;

    void add(uint64_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        const uint64_t old = done;
        done += n;
        if (total == 0 || !print) return;
        const int oldPct = (int)(old * 100 / total), pct = (int)(done * 100 / total);
        // Going from 7% to 9% prints nothing, 9% to 11% prints. Passing this test means pct is at
        // least 5, so the division by it below is sound; at 25% after 10 s the estimate is 10 / 25
        // * 75 = 30 s.
        if (oldPct / 5 >= pct / 5) return;
        const double elapsed = getWallTime() - start;
        std::fprintf(stderr,
                     "Riftcall 3rd stage: progress %d%%, elapsed %.1fs, est remaining %.1fs, cur mem %dMB, peak mem "
                     "%dMB\n",
                     pct, elapsed, elapsed / pct * (100 - pct), (int)(getMemoryUsage() >> 20),
                     (int)(getPeakRSS() >> 20));
    }
};

// State of one ClusterPairs call. The indexes are filled before the chunks start; shelf and
// progress change while they run and carry their own locks.
struct ClusterRun {
    const ClusterPairsArgs& args;
    RPShared shared;
    PointRefs points;
    PointGroupIndex groupIndex;
    ReadSourceShelf shelf;
    Progress progress;

    explicit ClusterRun(const ClusterPairsArgs& a) : args(a), shelf(a.reads, a.reference) {}

    // Forgets failed records whose upper bound lies before winEnd, where the next window starts,
    // so the state does not grow along the chunk. The rcKmers entry goes first, while the iterator
    // still gives its key.
    void evict(RPTaskState& st, Locus winEnd) {
        for (auto it = st.failed.begin(); it != st.failed.end();) {
            if (recordUpbound(*points[it->first]) >= winEnd) {
                ++it;
                continue;
            }
            st.rcKmers.erase(it->first);
            it = st.failed.erase(it);
        }
    }

    void runChunk(const ChunkJob& job, ChunkResult& out) {
        // A copy for this task, since setContig changes the cache and other tasks may be on
        // another contig.
        VCFCache mates(*args.mates);
        mates.setContig(job.contig->name);
        auto lease = shelf.take();
        ReadCache* reads = lease->get();
        reads->setContig(job.contig->name);
        // Carried from window to window, so the windows must run in order. Declared after the
        // lease, it is destroyed before the clone goes back to the shelf.
        RPTaskState st;
        const ChunkPlan& p = job.plan;
        // Visits the same window starts as planChunks worked out, from firstWindow to lastWindow.
        // Windows outside the chunk are read too, and the chunk's own bounds go to RPProcess with
        // each call.
        for (uint64_t w = p.firstWindow; w < (uint64_t)p.chunkEnd + shared.lookAhead && w < job.contig->length;
             w += args.windowLength) {
            const Locus winEnd = (Locus)std::min<uint64_t>(w + args.windowLength, UINT32_MAX);
            RPProcess(&mates, reads, (Locus)w, winEnd, p.chunkStart, p.endClamp, job.contigIdx, shared, st);
            evict(st, winEnd);
        }
        reads->recycle(st.reads);
        if (args.junctionsOn) out.found = std::move(st.found);
        if (args.insertionsOn)
            pairAnchoredInsertions(st.anchors, job.contigIdx, args.lookAheadBase, args.minReadPairSupport,
                                   out.insertions);
        // Counts the chunk's own positions only, not its margins, so the chunks of a contig add up
        // to the length - start that ClusterPairs put into the total.
        progress.add(std::min<uint64_t>(p.chunkEnd, job.contig->length) - p.chunkStart);
    }
};

void mergeChunk(const ChunkJob& job, ChunkResult& r, BNDMap& junctions, INSMap& insertions) {
    const std::string name = job.contig->name;
    for (auto& [a, byMate] : r.found)
        for (auto& [b, j] : byMate) {
            // Read before the move below, which leaves j without its junction.
            const unsigned key = j->first->pos;
            junctions[name][key].push_back(std::move(j));
        }
    if (!r.insertions.empty()) {
        auto& slot = insertions[name];
        // emplace keeps the list already stored, so when overlapping chunks both report a
        // position, the earlier chunk's list stays.
        for (auto& [pos, list] : r.insertions) slot.emplace(pos, std::move(list));
    }
}

void runChunks(ClusterRun& run, const std::vector<ChunkJob>& jobs, BNDMap& junctions, INSMap& insertions) {
    // Sized before any task starts: each task writes its own slot, so no lock is needed and no
    // slot moves.
    std::vector<ChunkResult> results(jobs.size());
    thread_coop* coop = run.args.coop;
    if (coop) {
        std::vector<std::future<void>> futures;
        // With the room reserved, storing a future cannot fail for lack of memory after its task
        // was queued.
        futures.reserve(jobs.size());
        try {
            for (size_t i = 0; i < jobs.size(); ++i)
                futures.push_back(coop->submit([&run, &jobs, &results, i] { run.runChunk(jobs[i], results[i]); }));
        } catch (...) {
            // The queued tasks use this frame: they end before it goes.
            for (auto& f : futures) {
                coop->run(0);
                // wait() does not rethrow a task's own exception, so the loop reaches every future
                // and the first error is the one passed on.
                f.wait();
            }
            throw;
        }
        coop->wait_all(futures.begin(), futures.end());
    } else {
        for (size_t i = 0; i < jobs.size(); ++i) run.runChunk(jobs[i], results[i]);
    }
    // Merging in job order makes the order within the lists independent of which task finished
    // first.
    for (size_t i = 0; i < jobs.size(); ++i) mergeChunk(jobs[i], results[i], junctions, insertions);
}

// Frees the junctions but keeps the keys and list lengths, so the map is left with null entries
// that must not be followed.
void releaseJunctions(BNDMap& map) {
    for (auto& [contig, byKey] : map)
        for (auto& [key, list] : byKey)
            for (auto& j : list) j.reset();
}

}  // namespace

void ClusterPairs(const ClusterPairsArgs& args) {
    static TimerStat* bamTimer = getTimer("BAMTrav");
    ClusterRun run(args);
    const double seedStart = args.verbose ? getWallTime() : 0;
    const unsigned seedLen = clusterSeedLength(args.minMatchLen, args.seedCap);
    seedPointRecords(*args.records, *args.contigIndex, seedLen, args.minSeedReads, run.points, run.groupIndex);
    if (args.verbose) {
        std::cerr << "Set seed 32 takes " << getWallTime() - seedStart << "\n"
                  << "Before ClusterPairs2: Current mem: " << (getMemoryUsage() >> 20)
                  << "; peak mem: " << (getPeakRSS() >> 20) << "\n";
    }

    RPShared& sh = run.shared;
    sh.contigs = args.contigs;
    sh.filtered = args.filtered;
    sh.ranges = args.ranges;
    sh.maxSpan = args.maxSpan;
    // This and points refer to members of run, which outlives all chunk tasks.
    sh.groupIndex = &run.groupIndex;
    // A negative reachExtra counts as 0; with 300 the reaches are 520 and 820.
    sh.sideReach[0] = 520;
    sh.sideReach[1] = 520 + (unsigned)std::max(args.reachExtra, 0);
    sh.contigIndex = args.contigIndex;
    sh.groups = args.groups;
    sh.minSize = args.minSVSize;
    sh.maxSize = args.maxSVSize;
    sh.minMatch = args.minMatchLen;
    sh.minFlank = args.seedCap;
    sh.maxShift = args.maxShift;
    sh.junctionsOn = args.junctionsOn;
    sh.insertionsOn = args.insertionsOn;
    // Windows look 480 positions further than lookAheadBase, which by itself is the largest
    // distance between paired insertion anchors.
    sh.lookAhead = args.lookAheadBase + 480;
    sh.tumourIndex = args.tumourIndex;
    sh.minMapq = (uint8_t)args.firstPass->min_maq_sv;
    sh.dropFlagMask = args.firstPass->drop_flag_mask;
    sh.points = &run.points;
    sh.seedLen = seedLen;

    BNDMap ownJunctions;
    INSMap ownInsertions;
    {
        ScopedTimer timer(bamTimer);
        // The larger of the longer reach and maxSpan: reachExtra 300 gives 820, but a maxSpan of
        // 1000 raises the margin to 1000.
        const Locus margin = std::max<Locus>((Locus)std::max(args.reachExtra, 0) + 520, args.maxSpan);
        const unsigned maxReach = std::max(sh.sideReach[0], sh.sideReach[1]);
        std::vector<ChunkJob> jobs;
        for (size_t i = 0; i < args.contigs->size(); ++i) {
            const Contig* c = (*args.contigs)[i];
            // The comparison keeps a start beyond the length from wrapping into a huge total.
            run.progress.total += c->length > c->start ? c->length - c->start : 0;
            for (const ChunkPlan& p :
                 planChunks(c->start, c->length, args.chunkLength, args.windowLength, margin, sh.lookAhead, maxReach))
                jobs.push_back({(unsigned)i, c, p});
        }
        run.progress.start = getWallTime();
        run.progress.print = args.progress;
        runChunks(run, jobs, ownJunctions, ownInsertions);
    }

    ResolveContext ctx;
    ctx.groups = args.groups;
    ctx.score = args.score;
    ctx.counts = args.counts;
    ctx.writer = args.writer;
    ctx.contigs = args.contigs;
    ctx.shiftSwitch = args.shiftSwitch;
    ctx.countThreshold = args.countThreshold;
    ctx.filterThreshold = args.filterThreshold;
    ctx.minGap = args.minIsize;
    ctx.maxGap = args.maxIsize;
    ctx.margin = args.isizeMargin;
    ctx.minSupport = args.minReadPairSupport;
    ctx.maxDistance = args.rescueDistance;
    ctx.records = args.written;
    ctx.trace = args.trace;
    static const INSMap kNoInsertions;
    static const BNDMap kNoJunctions;
    const BNDMap& stageJunctions = args.junctions ? *args.junctions : kNoJunctions;
    const INSMap& stageInsertions = args.insertions ? *args.insertions : kNoInsertions;
    // Traced before the steps below, because the junction rescue ends by freeing the caller's
    // junctions.
    if (args.trace) {
        args.trace->addJunctions("stage", stageJunctions, *args.contigs);
        args.trace->addInsertions("stage", stageInsertions, *args.contigs);
        args.trace->addJunctions("pairs", ownJunctions, *args.contigs);
        args.trace->addInsertions("pairs", ownInsertions, *args.contigs);
    }

    static TimerStat* t1 = getTimer("BRNResolve");
    static TimerStat* t2 = getTimer("INSResolve");
    static TimerStat* t3 = getTimer("DCBNDTrav");
    static TimerStat* t4 = getTimer("DCINSTrav");
    static TimerStat* t5 = getTimer("BRNResolve2ndRnd");
    static TimerStat* t6 = getTimer("INSResolve2ndRnd");
    {
        ScopedTimer t(t1);
        // One context serves all six steps, so the step name has to be set before each call.
        ctx.step = "BRNResolve";
        if (args.junctionsOn) resolveJunctions(stageJunctions, ctx, true);
    }
    {
        ScopedTimer t(t2);
        ctx.step = "INSResolve";
        if (args.insertionsOn) resolveInsertions(stageInsertions, ctx, true);
    }
    {
        ScopedTimer t(t3);
        ctx.step = "DCBNDTrav";
        if (args.junctionsOn) {
            rescueJunctions(stageJunctions, ctx);
            // The rescue is the last use of these junctions; the second round works on
            // ownJunctions only. The test on the pointer also keeps the shared empty map
            // untouched.
            if (args.junctions) releaseJunctions(*args.junctions);
        }
    }
    {
        ScopedTimer t(t4);
        ctx.step = "DCINSTrav";
        if (args.insertionsOn) rescueInsertions(stageInsertions, ctx);
    }
    {
        ScopedTimer t(t5);
        ctx.step = "BRNResolve2ndRnd";
        if (args.junctionsOn) resolveJunctions(ownJunctions, ctx, false);
    }
    {
        ScopedTimer t(t6);
        ctx.step = "INSResolve2ndRnd";
        if (args.insertionsOn) resolveInsertions(ownInsertions, ctx, false);
    }
}
