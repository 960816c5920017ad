/*
 * Finds the active regions of a shard and takes each one through assembly, read scoring and
 * calling. stepShard scans windows of loci into the activity tracker and the depth window, and
 * flushRegions cuts the regions that are ready into pieces. Each piece passes through
 * preparePiece, runPiece and finishPiece; the middle step may run on the pool, while the other two
 * stay on the walker's thread in piece order because they touch shared state. startShard must come
 * before the first step and finishShard after the last. The positions returned tell the caller
 * which reads must stay available.
 */
#include "algo/zadu/tn_region.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <new>
#include <stdexcept>

#include "algo/assembler/debug_files.h"
#include "algo/assembler/feature_graph_assembler.h"
#include "algo/assembler/haplotype_variants.h"
#include "algo/assembler/local_assembler.h"
#include "algo/assembler/multi_kmer_assembler.h"
#include "algo/assembler/trimmer.h"
#include "algo/smithwaterman/sw_pairwise_alignment.h"
#include "algo/vcall/given_alleles.h"
#include "algo/vcall/hap_bam_writer.h"
#include "algo/vcall/pairhmm.h"
#include "algo/vcall/caller_debug.h"
#include "algo/vcall/region_walk.h"
#include "algo/vcall/weftcall.h"
#include "algo/zadu/tn_piece_tasks.h"
#include "algo/zadu/tn_debug_bits.h"
#include "base/coop/thread_coop.h"
#include "base/logger.h"
#include "base/timer.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_clip.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/vcf/vcf_cache.h"

// One mutex for the whole process, so that engines on different threads do not mix their debug
// listings. A local static is initialised once even when several threads arrive together.
std::mutex& tnRegionDebugMutex() {
    static std::mutex m;
    return m;
}

// ---- small rules ------------------------------------------------------------------------------

TnAssemblerChoice tnAssemblerChoice(int assembleMode, int regionDepth, int resampleDepth, bool givenAlleles) {
    // Bit 8 of the mode only switches read threading to several k-mer sizes; the remaining bits
    // pick the assemblers. Given alleles always use read threading, whatever the depth, because
    // they enter the graph as haplotypes there.
    TnAssemblerChoice c;
    c.multiKmer = (assembleMode & 8) != 0;
    if (givenAlleles) {
        c.readThreading = true;
        c.featureFallback = assembleMode == 4;
        return c;
    }
    const bool deep = regionDepth >= resampleDepth;
    // Modes 1 and 4 choose by depth: with a resampleDepth of 1000, a depth of 999 uses read
    // threading and 1000 uses the feature graph. Mode 3 runs both, and an unlisted mode selects
    // neither.
    switch (assembleMode & ~8) {
        case 0: c.readThreading = true; break;
        case 1:
        case 4: c.readThreading = !deep, c.featureGraph = deep; break;
        case 2: c.featureGraph = true; break;
        case 3: c.readThreading = c.featureGraph = true; break;
        default: break;
    }
    // The whole mode is compared, so 12 picks its assemblers as 4 does, but without the fallback.
    c.featureFallback = assembleMode == 4;
    return c;
}

// Accepts a read if at least one haplotype explains it with few enough errors. A clip of 140 bases
// allows ceil(2.8) = 3 errors, if maxErrorPerRead is not lower, so one value of at least -12 is
// enough. Comparisons with NaN are false, so a row of NaN fails.
bool passesErrorFilter(const double* row, int nHap, int clipLength, double maxErrorPerRead) {
    if (nHap < 1) return false;
    const double allowance = std::min(std::ceil(0.02 * clipLength), maxErrorPerRead);
    const double threshold = -4.0 * allowance;
    for (int h = 0; h < nHap; ++h)
        if (row[h] >= threshold) return true;
    return false;
}

// Both ways require a lead of more than 1e-4 over the current best, so near ties keep the lower
// index: -5.0 does not replace -5.00005. They differ when no value is usable: starting from
// haplotype 0 returns 0 for a row of minus infinities, starting from none returns -1.
int bestHaplotype(const double* row, int nHap, bool fromNone) {
    if (nHap < 1) return -1;
    if (!fromNone) {
        int b = 0;
        for (int h = 1; h < nHap; ++h)
            if (row[h] > row[b] + 1e-4) b = h;
        return b;
    }
    int b = -1;
    double best = -INFINITY;
    for (int h = 0; h < nHap; ++h)
        if (row[h] - 1e-4 > best) {
            b = h;
            best = row[h];
        }
    return b;
}

// An alignment should begin on a read base, so a deletion in front moves the start instead: 2D50M
// at 100 becomes 50M at 102. Only the first element is looked at. The length sits above the low
// four bits of a packed element.
void dropLeadingDeletion(std::vector<uint32_t>& cigar, Locus& pos) {
    if (cigar.empty() || cigarOp(cigar.front()) != OP_D) return;
    pos += cigar.front() >> 4;
    cigar.erase(cigar.begin());
}

// A single range over all clips means that the work is not split: chunking is off, there is no
// parallel pool, there are no haplotypes, or the matrix has at most chunk cells. The product is
// taken in long long because two large counts could overflow an int.
std::vector<std::pair<unsigned, unsigned>> tnPairHmmChunks(size_t nClips, size_t nHap, int chunk, bool parallel) {
    if (chunk < 1 || !parallel || nHap == 0 || (long long)nClips * (long long)nHap <= chunk)
        return {{0u, (unsigned)nClips}};
    return phmmJobRanges(nClips, nHap, chunk);
}

// Redistributes the scored rows over tasks by read length, so that a part's lanes hold reads of
// similar length. Every row that is not skipped lands in exactly one part, which lets the parts
// write to the matrix at the same time. Row numbers break ties in length, so the result depends
// only on the input.
std::vector<std::vector<unsigned>> tnPairHmmParts(const std::vector<ReadClip>& clips,
                                                   const std::vector<double>& hapLikelihoods, size_t nHap,
                                                   const std::vector<std::pair<unsigned, unsigned>>& chunks) {
    constexpr size_t kGroup = 8;  // the read groups' lanes
    std::vector<std::pair<int, unsigned>> byLength;
    std::vector<unsigned> rest;  // rows to score without bases: the one-read path
    byLength.reserve(clips.size());
    for (unsigned r = 0; r < clips.size(); ++r) {
        if (nHap == 0 || isSkippedRow(&hapLikelihoods[r * nHap])) continue;
        const PairHMMRead read = pairHMMRead(clips[r]);
        if (read.length() > 0 && read.bases)
            byLength.emplace_back(read.length(), r);
        else
            rest.push_back(r);
    }
    std::sort(byLength.begin(), byLength.end());
    // The part size is the largest chunk rounded up to whole groups. A largest chunk of 20 gives
    // 24; 50 scored reads then make parts of 24 and 26, because the 2 reads left over are fewer
    // than a group.
    size_t per = 0;
    for (const auto& c : chunks) per = std::max<size_t>(per, c.second - c.first);
    per = std::max(kGroup, (per + kGroup - 1) / kGroup * kGroup);
    std::vector<std::vector<unsigned>> parts;
    for (size_t a = 0; a < byLength.size(); a += per) {
        // A last part of less than a group joins the one before, so its reads still fill lanes.
        size_t b = std::min(byLength.size(), a + per);
        if (byLength.size() - b < kGroup) b = byLength.size();
        std::vector<unsigned> part;
        part.reserve(b - a);
        for (size_t i = a; i < b; ++i) part.push_back(byLength[i].second);
        parts.push_back(std::move(part));
        // Needed after a short tail was joined: a would step to 48 in the example of 50 reads,
        // still below the size, and put the last two rows into a second part.
        if (b == byLength.size()) break;
    }
    // The rows without bases need a part to go into, even when no read has a length.
    if (parts.empty()) parts.emplace_back();
    parts.front().insert(parts.front().end(), rest.begin(), rest.end());
    return parts;
}

void cutToTargets(const Shard& shard, const Interval& region, std::vector<Interval>& out) {
    cutToWorkIntervals(shard, region, 300, out);
}

// ---- engine -----------------------------------------------------------------------------------

TnRegionEngine::TnRegionEngine(AlgoContext* ctx, const TnRegionSettings& settings, const PairHMM* hmm, int tumorIndex,
                               int normalIndex, HapBamWriter* writer)
    : context(ctx),
      s(settings),
      pairHmmModel(hmm),
      tumorSampleIndex(tumorIndex),
      normalSampleIndex(normalIndex),
      hapWriter(writer) {
    tracker.init(50, 17.0, 1e-5);
}

TnRegionEngine::~TnRegionEngine() = default;

// Resets the state that belongs to one shard. It has to run before the first stepShard, since the
// tracker and the depth window expect their positions to start here.
void TnRegionEngine::startShard(Locus wantedStart) {
    const Shard& sh = context->shard;
    tracker.reset(sh.region ? (int)sh.region->start : (int)sh.start);
    depthWindow.reset(wantedStart, s.resampleReadLen);
    // Equal ends mean that no piece has been seen yet, so shardOwnsPiece cannot take a piece
    // beyond the shard's end as a continuation.
    lastStart = lastEnd = sh.start;
    wanted = wantedStart;
    resources.contig = sh.contig;
    // Debug lines stay in piece order and together: a shard with a debug locus runs its pieces one
    // after the other.
    thread_coop* pool = context->pool;
    // The limit of two pieces per worker keeps the workers busy while the walker finishes older
    // pieces, and bounds how many reads and references are held.
    if (runsParallel(pool) && debugLevelFor({sh.contig, 0, LOCUS_END}) == 0)
        pieceTasks = std::make_unique<TnPieceTasks>(pool, 2 * pool->worker_count());
    else
        pieceTasks.reset();
}

// The end is exclusive, so a position on a shard border has one owner: with shards [1000, 2000)
// and [2000, 3000), position 2000 belongs to the second.
bool TnRegionEngine::ownsPosition(Locus pos) const {
    const Shard& sh = context->shard;
    return pos >= sh.start && pos < sh.end;
}

// Scans the loci of one step and then cuts the regions that have become ready. The scans must come
// first and run left to right, because flushRegions takes its regions from what they put into the
// tracker. The result is the lowest position whose reads are still needed.
Locus TnRegionEngine::stepShard(Locus from, Locus to, Locus wantedStart, Locus scanEnd) {
    const Shard& sh = context->shard;
    const Locus lo = lagged(from), hi = lagged(to);
    // The first step also covers the lead-in before the shard, so that activity and depth near its
    // start are known.
    if (from == sh.start && wantedStart < lo) scanActiveLoci(wantedStart, lo, wantedStart);
    scanActiveLoci(lo, hi, wantedStart);
    // The last step makes up for the lag and goes on to scanEnd, so that a region crossing the
    // shard's end is seen whole.
    if (to == sh.end && hi < scanEnd) scanActiveLoci(hi, scanEnd, wantedStart);
    return flushRegions();
}

// Works out activity and depth for each locus of one window and hands both to the trackers. The
// window buffers are members that are refilled on each call, so nothing may keep pointers into
// them across scans.
void TnRegionEngine::scanActiveLoci(Locus from, Locus to, Locus wantedStart) {
    static TimerStat* tRef = getTimer("fetch_ref");
    static TimerStat* tFetch = getTimer("fetch");
    static TimerStat* tCalc = getTimer("calc");
    static TimerStat* tTracker = getTimer("tracker");
    if (to <= from) return;
    if (resources.germline) resources.germline->setRange(from, to);
    for (VCFCache* p : resources.pons) p->setRange(from, to);
    const Shard& sh = context->shard;
    Locus end;
    {
        ScopedTimer st(tRef);
        refWindow.resize(to - from);
        const int n = context->reference->fetch(sh.contig, from, to, refWindow.data());
        // Without bases nothing can be said about the window: the trackers are left alone.
        if (n <= 0) return;
        refStart = from;
        // The reference may return fewer bases than asked for, for instance at the end of a
        // contig. From here on the window is only as long as the bases received.
        end = refEnd = from + (Locus)n;
    }
    const size_t n = end - from;
    std::list<Read*> reads;
    {
        ScopedTimer st(tFetch);
        if (context->reads) context->reads->getReads(from, end, s.readMask, reads);
        if (s.dropLowQualityReads) dropLowQualityReads(reads);
    }
    // Everything starts at zero, so a window without reads still reaches the trackers as inactive
    // and without depth.
    activity.assign(n, 0.0);
    eventSize.assign(n, 0);
    depth.assign(n, 0);
    const int dbg = debugLevelFor({sh.contig, from, end});
    if (s.scan == TnScanKind::WEIGHTED) {
        tumorEvidence.assign(n, LocusEvidence());
        normalEvidence.assign(n, LocusEvidence());
        locusCode.assign(n, 0);
        Locus dumpLocus = 0;
        bool dump = false;
        // The lookup per locus is made only when some locus of the window asked for debug output.
        if (dbg & (TN_DEBUG_SCAN_LINES | TN_DEBUG_SCAN_DUMP))
            for (size_t i = 0; i < n; ++i) {
                const int f = debugLevelFor({sh.contig, from + (Locus)i, from + (Locus)i + 1});
                if (f & TN_DEBUG_SCAN_LINES) locusCode[i] |= LOCUS_DEBUG_LINES;
                if (f & TN_DEBUG_SCAN_DUMP) {
                    locusCode[i] |= LOCUS_DEBUG_DUMP;
                    // The pileup is shown for the first marked locus of the window.
                    if (!dump) dumpLocus = from + (Locus)i;
                    dump = true;
                }
            }
        if (dump && !reads.empty()) {
            std::fputs("S Tumor pileup :\n", stderr);
            for (const Read* r : reads)
                if (isTumorRead(r, tumorSampleIndex)) dumpPileupForRead(refWindow.data(), from, end, r, dumpLocus);
            std::fputs("S Normal pileup :\n", stderr);
            for (const Read* r : reads)
                if (!isTumorRead(r, tumorSampleIndex)) dumpPileupForRead(refWindow.data(), from, end, r, dumpLocus);
        }
        if (!reads.empty()) {
            ScopedTimer st(tCalc);
            lociCalcSingleRead1(from, end, refWindow.data(), reads, tumorSampleIndex, tumorEvidence, normalEvidence);
            decideActiveLoci(from, s, normalSampleIndex != -1, tumorEvidence, normalEvidence, resources, locusCode);
        }
        // The depth is that of both samples together, which later decides between the assemblers.
        for (size_t i = 0; i < n; ++i) depth[i] = tumorEvidence[i].depth + normalEvidence[i].depth;
    } else if (!reads.empty()) {
        // Flags of the window before must not carry over; an empty list means no debug output.
        threePass.debugFlags.clear();
        if (dbg & (TN_DEBUG_SCAN_LINES | TN_DEBUG_SCAN_DUMP)) {
            threePass.debugFlags.resize(n);
            for (size_t i = 0; i < n; ++i)
                threePass.debugFlags[i] = debugLevelFor({sh.contig, from + (Locus)i, from + (Locus)i + 1});
        }
        ScopedTimer st(tCalc);
        threePass.run(from, end, refWindow.data(), reads, tumorSampleIndex, s);
        for (size_t i = 0; i < n; ++i) depth[i] = threePass.stats[i].depth;
    }
    if (!reads.empty()) {
        // Activity only inside the targets: the shard's interval and those before it on the contig.
        std::vector<std::pair<Locus, Locus>> inside;
        if (const Interval* cur = sh.region) {
            if (cur->contig && std::strcmp(cur->contig, sh.contig) == 0 && from < cur->end) {
                const Interval* iv = cur;
                // Walks back from the shard's own interval, which works because the intervals lie
                // side by side in one array and regionIndex says how many come before it. An
                // interval that ends at or before the window ends the walk, as does a change of
                // contig.
                for (int k = 0; k <= sh.regionIndex; ++k, --iv) {
                    if (k > 0 && (!iv->contig || std::strcmp(iv->contig, cur->contig) != 0 || iv->end <= from)) break;
                    inside.emplace_back(iv->start, iv->end);
                }
            }
        }
        for (size_t i = 0; i < n; ++i) {
            const Locus p = from + (Locus)i;
            bool in = false;
            for (const auto& [a, b] : inside) in = in || (p >= a && p < b);
            // A code of 0 means that no rule rejected the locus. The weighted scan keeps its debug
            // marks in the same word, so only the low byte is compared.
            const bool active = s.scan == TnScanKind::WEIGHTED ? (locusCode[i] & 0xff) == 0 : threePass.locusCode[i] == 0;
            activity[i] = in && active ? 1.0 : 0.0;
            if (in && s.scan == TnScanKind::THREE_PASS && !threePass.debugFlags.empty() &&
                (threePass.debugFlags[i] & TN_DEBUG_SCAN_LINES))
                threePass.printDecision(sh.contig, i);
        }
    }
    // Runs after the evidence has been judged, so a given site becomes active even without reads
    // or outside the targets.
    if (givenSites) activateGivenSites(from, end, wantedStart);
    ScopedTimer st(tTracker);
    // Called for windows without reads too, so that the trackers see no gap between consecutive
    // windows.
    tracker.addProbabilities(from, end, activity.data(), eventSize.data());
    depthWindow.set(from, end, depth.data());
    if (context->reads) context->reads->recycle(reads);
}

// Forces the given sites of the window to be active. The range begins at wantedStart rather than
// at from because collectGivenAlleles later asks for the records of earlier pieces without setting
// a range itself.
void TnRegionEngine::activateGivenSites(Locus from, Locus end, Locus wantedStart) {
    givenSites->setRange(wantedStart, end);
    std::vector<const VCFCache::Event*> events;
    givenSites->getEvents(from, end, events);
    for (const VCFCache::Event* ev : events) {
        // The position becomes an index into activity just below, so a record that starts outside
        // the window must be passed over.
        if (ev->pos < from || ev->pos >= end) continue;
        const char* f = ev->FILTER();
        // Only records that passed their filters, or were never filtered, activate a site.
        if (std::strcmp(f, ".") != 0 && std::strcmp(f, "PASS") != 0) continue;
        activity[ev->pos - from] = 1.0;
        eventSize[ev->pos - from] = 0;
    }
}

// Puts the given records of one piece into its variant map. The entries refer to strings in
// givenText, so that container must live as long as the map; a deque does not move its elements
// when it grows at the end.
void TnRegionEngine::collectGivenAlleles(const Interval& piece, const Interval& padded, VarMap& varMap,
                                         std::deque<std::string>& givenText) {
    givenText.clear();
    std::vector<const VCFCache::Event*> events;
    givenSites->getEvents(piece.start, piece.end, events);
    GivenRecord rec;
    for (const VCFCache::Event* ev : events) {
        // A record belongs to the piece its own position lies in, so that every record is taken
        // by exactly one piece of the region, wherever its shared prefix moves it.
        if (ev->pos < piece.start || ev->pos >= piece.end) continue;
        if (!readGivenRecord(*ev, rec)) continue;
        // The REF must lie inside the padded window, because the allele's haplotype is built from
        // that stretch of reference.
        if (rec.pos + (Locus)rec.ref.size() > padded.end) continue;
        addGivenEntries(varMap, rec, givenText);
    }
}

// Cuts the regions that the tracker has completed into pieces, starts each piece and works out how
// far back reads are still needed.
Locus TnRegionEngine::flushRegions() {
    static TimerStat* tRegion = getTimer("region");
    ScopedTimer st(tRegion);
    const Shard& sh = context->shard;
    uint32_t start = sh.start, end = sh.end;
    std::vector<Interval> pieces;
    while (tracker.nextRegion(start, end, 50, 300)) {
        pieces.clear();
        cutToTargets(sh, {sh.contig, start, end}, pieces);
        for (const Interval& p : pieces) processRegion(p);
    }
    const Locus before = wanted;
    // The distance of 100 is the padding that preparePiece puts before a piece: after a flush up
    // to 5000, a later piece may read from 4900. The positions are unsigned, hence the test before
    // the subtraction.
    flushedTo = end < 100 ? 0 : end - 100;
    wanted = flushedTo;
    if (!pieceTasks) return wanted;
    pieceTasks->finishDone();
    // The reads of the pieces in flight stay loaded. Should the start ever move back, the cache
    // would load afresh and drop every read: the pieces are finished first.
    const Locus held = pieceTasks->heldFrom(flushedTo);
    if (held < before) pieceTasks->finishAll();
    // Asked again because finishAll may have emptied the queue, in which case flushedTo applies.
    wanted = pieceTasks->heldFrom(flushedTo);
    return wanted;
}

// Closes the shard. The tracker is cut at the end of the target interval first, so that the last
// flush makes no region beyond it.
Locus TnRegionEngine::finishShard() {
    const Shard& sh = context->shard;
    tracker.truncate(sh.region ? sh.region->end : sh.end);
    flushRegions();
    if (pieceTasks) pieceTasks->finishAll();
    // With no piece in flight no earlier reads are held, so only the flushed position counts.
    wanted = flushedTo;
    return wanted;
}

// Decides which shard handles a piece that lies at a border. A piece that ends before the shard
// starts is refused; one that overlaps the shard is taken.
bool TnRegionEngine::shardOwnsPiece(const Interval& piece) const {
    const Shard& sh = context->shard;
    if (piece.end <= sh.start) return false;
    // A piece wholly behind the end is taken only if it touches a piece that started inside. In
    // the shard [1000, 2000), after [1900, 2050) the piece [2050, 2200) is taken; the next one is
    // refused because lastStart is then 2050.
    if (piece.start >= sh.end)
        return lastStart < sh.end && lastEnd > lastStart && lastEnd >= piece.start;
    return true;
}

// Loads the reference and the reads of a padded piece. The reference goes into the shared
// refWindow, replacing the last scan's window, so a caller that needs it for longer must copy it.
// On false no reads were fetched.
bool TnRegionEngine::fetch_region(const Interval& padded, std::list<Read*>& reads) {
    static TimerStat* tRef = getTimer("fetch_ref");
    static TimerStat* tReads = getTimer("fetch_region");
    int n;
    {
        ScopedTimer st(tRef);
        refWindow.resize(padded.end - padded.start);
        n = refWindow.empty() ? 0 : context->reference->fetch(padded.contig, padded.start, padded.end, refWindow.data());
        if (n <= 0) return false;
        refWindow.resize((size_t)n);
        refStart = padded.start;
        // Reads are asked for only as far as the reference really reaches.
        refEnd = padded.start + (Locus)n;
    }
    ScopedTimer st(tReads);
    if (context->reads) context->reads->getReads(padded.start, padded.start + (Locus)n, s.readMask, reads);
    if (s.dropLowQualityReads) dropLowQualityReads(reads);
    return true;
}

// A piece on its way through preparePiece, runPiece and finishPiece. ref points into refBases
// and the given entries of varMap into givenText, so a piece stays where it was made.
struct TnRegionEngine::Piece {
    Interval piece{nullptr, 0, 0};
    // The piece with up to 100 bases on either side, cut at the ends of the contig.
    Interval padded{nullptr, 0, 0};
    std::vector<char> refBases;  // the padded piece's reference, also for the NM tags
    Locus refStart = 0, refEnd = 0;
    std::list<Read*> reads;
    std::deque<std::string> givenText;
    // Given records come first; scoring then adds the events found in the assembled haplotypes.
    VarMap varMap;
    int regionDepth = 0;
    int dbg = 0;
    std::unique_lock<std::mutex> debugLock;  // keeps a debug piece's lines together
    // Set when the clips were already made for a debug listing, so that runPiece does not make
    // them twice.
    bool clipsMade = false;
    // The clips for assembly over the whole padded piece. Scoring makes its own set over the
    // trimmed range.
    std::vector<ReadClip> clips;
    Haplotype ref;
    AssemblyResultSet result;
    std::vector<std::unique_ptr<Haplotype>> trimmedHaps;
    // Borrowed from trimmedHaps. Their order gives the columns of the likelihood matrix.
    std::vector<const Haplotype*> haps;
    Interval trimmed{nullptr, 0, 0};
    std::unique_ptr<RegionScores> scores;  // null: nothing reaches the region calculation
};

// What calcRegion computes before the haplotype BAM and the caller see it.
struct TnRegionEngine::RegionScores {
    // One per haplotype in the same order, with the bases borrowed from the haplotypes.
    std::vector<Allele> alleles;
    // Clips with their original reads. realignedClips has the same length and order, so row r
    // means the same clip in both.
    std::vector<ReadClip> clips;
    std::vector<int> mates;
    int debug = 0;
    std::vector<int> clipstatus;
    // One row per clip and one column per haplotype. The first value of a row carries the mark for
    // a clip that was not scored.
    std::vector<double> hapLikelihoods;
    std::vector<ReadClip> realignedClips;
    std::vector<std::unique_ptr<Read>> owned;  // the realigned reads the clips point to
};

// The haplotype aligner's matrices, one set per thread, lent to each assembly the thread runs: a
// fresh set per region costs more in page faults and zeroing than the alignments themselves, and a
// set handed from thread to thread arrives cold in the caches of the next. An assembly that finds
// the thread's set lent out (none does today) makes its own.
static std::unique_ptr<AlignWorkspace>& threadWorkspace() {
    static thread_local std::unique_ptr<AlignWorkspace> w;
    return w;
}

std::unique_ptr<AlignWorkspace> TnRegionEngine::takeWorkspace() {
    std::unique_ptr<AlignWorkspace>& w = threadWorkspace();
    // Moving the set out leaves the slot null, which is how a second taker on this thread sees
    // that it is lent.
    return w ? std::move(w) : std::make_unique<AlignWorkspace>();
}

void TnRegionEngine::returnWorkspace(std::unique_ptr<AlignWorkspace> w) {
    // The set goes to the thread that returns it. A set already in the slot is freed.
    if (w) threadWorkspace() = std::move(w);
}

// Takes one piece through its three steps, directly or with the middle one on the pool. In both
// cases preparePiece has run before the next piece is looked at, and the finishes keep the order
// of the pieces.
void TnRegionEngine::processRegion(const Interval& piece) {
    std::unique_ptr<Piece> p = preparePiece(piece);
    if (!p) return;
    if (!pieceTasks) {
        runPiece(*p);
        finishPiece(*p);
        return;
    }
    // Reads decode their bases on first use; the walker does it now, so that the tasks of pieces
    // sharing a read, and the scans of later windows, only read them.
    for (Read* r : p->reads) r->getBases();
    const Locus heldFrom = p->padded.start;
    // The task can use a plain pointer because the finish stored beside it owns the piece, and
    // pieceTasks drops an entry only after its task has ended.
    Piece* raw = p.get();
    // std::function needs a callable that can be copied, which a captured unique_ptr would
    // prevent.
    std::shared_ptr<Piece> owned(std::move(p));
    pieceTasks->add([this, raw] { runPiece(*raw); }, [this, owned] { finishPiece(*owned); }, heldFrom);
}

// Does everything for a piece that depends on engine state: the ownership check, the shared
// reference window, the given sites and the depth. It runs on the walker's thread in piece order
// and returns null when there is nothing to assemble.
std::unique_ptr<TnRegionEngine::Piece> TnRegionEngine::preparePiece(const Interval& piece) {
    if (!shardOwnsPiece(piece)) return nullptr;
    // Noted before any later reason to skip the piece, so that a skipped piece still counts for
    // the chain across the shard's end.
    lastStart = piece.start;
    lastEnd = piece.end;
    const Locus contigLen = context->contig ? context->contig->length : piece.end + 100;
    auto p = std::make_unique<Piece>();
    p->piece = piece;
    // The piece [50, 300) becomes [0, 400) on a contig that is long enough. The start is tested
    // first because the subtraction would wrap below zero.
    p->padded = {piece.contig, piece.start < 100 ? 0 : piece.start - 100, std::min<Locus>(piece.end + 100, contigLen)};
    // A piece whose reference gives no bases is skipped: assembling it over the window of another
    // piece would call that piece's bases here.
    if (!fetch_region(p->padded, p->reads)) return nullptr;
    // The padded end follows the bases really received, so its length matches refBases.
    p->padded.end = refEnd;
    // A copy, because the next piece or scan overwrites refWindow while this piece may still be in
    // flight.
    p->refBases = refWindow;
    p->refStart = refStart;
    p->refEnd = refEnd;
    ++piecesProcessed;
    if (givenSites) {
        collectGivenAlleles(piece, p->padded, p->varMap, p->givenText);
        // With given sites, a piece without a usable record has nothing to call. Its reads go back
        // here, since finishPiece will not run for it.
        if (p->varMap.empty()) {
            if (context->reads) context->reads->recycle(p->reads);
            return nullptr;
        }
    }
    p->dbg = debugLevelFor(p->padded);
    if (p->dbg > 0) {
        makePieceClips(*p);
        // Held until the piece is destroyed. A std::mutex must be released by the thread that took
        // it, which holds because a shard with a debug locus runs its pieces directly in
        // processRegion.
        p->debugLock = std::unique_lock<std::mutex>(tnRegionDebugMutex());
        std::fprintf(stderr, "@%s:%u-%u %s:%u-%u\n", piece.contig, piece.start + 1, piece.end, p->padded.contig,
                     p->padded.start + 1, p->padded.end);
        if (p->dbg & TN_DEBUG_PIECE_READS) {
            std::fputs(s.duoweftListings ? "org reads\n" : "c org reads for active region\n", stderr);
            printPieceReads(stderr, p->reads, normalSampleIndex);
            if (s.duoweftListings) printReadClips(stderr, p->clips, normalSampleIndex);
        }
    }
    // Read now rather than in the task, because the trim below lets go of depths that this piece
    // needs.
    p->regionDepth = depthWindow.minWindowMean(piece.start, piece.end);
    depthWindow.trim(piece.end);
    return p;
}

// Makes the clips for assembly. It changes only the piece, so it may run on the walker's thread or
// in a task.
void TnRegionEngine::makePieceClips(Piece& p) const {
    static TimerStat* tClip = getTimer("clip_region");
    ScopedTimer st(tClip);
    makeReadClips(p.padded.start, p.padded.end, (uint8_t)s.regionMinBaseQual, p.reads, p.clips, (unsigned)s.trimMode);
    // Mates are either paired, in which case no mapping quality limit applies here, or clips of
    // poorly mapped reads are dropped.
    if (s.pairMateClips) {
        pairReadClips(p.clips);
    } else {
        p.clips.erase(std::remove_if(p.clips.begin(), p.clips.end(),
                                     [&](const ReadClip& c) { return c.read->mapq < s.clipMinMapQual; }),
                      p.clips.end());
    }
    p.clipsMade = true;
}

// The heavy middle: assembly, trimming and scoring. It writes only to its piece, so several pieces
// can run at once. An early return leaves p.scores null, which tells finishPiece that there is
// nothing to call.
void TnRegionEngine::runPiece(Piece& p) {
    static TimerStat* tAssemble = getTimer("assemble_region");
    static TimerStat* tTrim = getTimer("trim_region");
    static TimerStat* tCalc = getTimer("calc_region");
    if (!p.clipsMade) makePieceClips(p);
    const Interval& piece = p.piece;
    const int plen = (int)(p.padded.end - p.padded.start);
    Haplotype& ref = p.ref;
    // The reference haplotype borrows the piece's own bases, so refBases must not change from here
    // on.
    ref.bases = p.refBases.data();
    ref.len = plen;
    ref.loc = {(int32_t)p.padded.start, (int32_t)p.padded.end, p.padded.contig};
    ref.isRef = true;
    ref.score = 0;
    if (plen > 0) ref.cigar = {cigarElem(plen, OP_M)};
    {
        ScopedTimer st(tAssemble);
        assemble_region(p.padded, ref, p.clips, p.result, p.regionDepth, p.dbg, p.varMap);
    }
    if ((p.dbg & TN_DEBUG_HAPLOTYPES) && !s.duoweftListings) {
        std::fputs("c reads before trim\n", stderr);
        printPieceReads(stderr, p.reads, normalSampleIndex);
    }
    // Trimming and scoring measure against the reference haplotype, so a piece ends here when
    // assembly produced none.
    if (!p.result.refHaplotype) return;
    GenomeLoc trimmed{0, 0, ""}, trimmedPadded{0, 0, ""};
    {
        ScopedTimer st(tTrim);
        std::vector<Haplotype*> haps;
        for (auto& h : p.result.haplotypes) haps.push_back(h.get());
        const GenomeLoc r{(int32_t)piece.start, (int32_t)piece.end, piece.contig};
        trimActiveRegionNoEvents(s.trimmer, r, 100, *p.result.refHaplotype, haps, trimmed, trimmedPadded,
                                 p.trimmedHaps, false, (debugLevelFor(piece) & TN_DEBUG_HAPLOTYPES) ? stderr : nullptr);
    }
    if (p.trimmedHaps.empty()) return;
    p.trimmed = {piece.contig, (Locus)trimmed.start, (Locus)trimmed.end};
    const Interval tp{piece.contig, (Locus)trimmedPadded.start, (Locus)trimmedPadded.end};
    if (p.dbg > 0) std::fprintf(stderr, "#%s:%u-%u\n", piece.contig, p.trimmed.start + 1, p.trimmed.end);
    for (auto& h : p.trimmedHaps) p.haps.push_back(h.get());
    ScopedTimer st(tCalc);
    // Made only now, so that its presence means that trimmed haplotypes exist and were scored.
    p.scores = std::make_unique<RegionScores>();
    scoreRegion(*p.scores, p.trimmed, tp, ref, p.haps, p.reads, p.varMap);
}

// Runs on the walker's thread in piece order, which keeps the calls and the haplotype BAM in
// order. The reads go back to the cache last, since calling still uses them, and also when nothing
// was scored.
void TnRegionEngine::finishPiece(Piece& p) {
    static TimerStat* tCalc = getTimer("calc_region");
    if (p.scores) {
        ScopedTimer st(tCalc);
        finishRegion(*p.scores, p.piece, p.trimmed, p.ref, p.haps, p.reads, p.varMap,
                     RefView{p.refBases.data(), p.refStart, p.refEnd});
    }
    if (context->reads) context->reads->recycle(p.reads);
}

// Fills result with the haplotypes found in the piece. tnAssemblerChoice picks the assemblers, and
// when both run they work on the same result, the read threading one first. Given alleles are
// first turned into haplotypes that steer the graph.
void TnRegionEngine::assemble_region(const Interval& padded, const Haplotype& reference, std::vector<ReadClip>& clips,
                                     AssemblyResultSet& result, int regionDepth, int debug, const VarMap& given) {
    FILE* dbg = (debug & TN_DEBUG_ASSEMBLY) ? stderr : nullptr;
    if (dbg) {
        std::fprintf(dbg, "extened active region %s:%u-%u\nrefHaplotype : ", padded.contig, padded.start + 1,
                     padded.end);
        reference.print(dbg, reference, true);
        std::fputc('\n', dbg);
    }
    const TnAssemblerChoice choice = tnAssemblerChoice(s.assembleMode, regionDepth, s.resampleDepth, !given.empty());
    // Given alleles enter the graph as haplotypes of their own, weighted far above any read.
    std::vector<std::unique_ptr<Haplotype>> givenHaps;
    // Plain pointers for the assembler; givenHaps owns the haplotypes and must outlive the
    // assembly.
    std::vector<Haplotype*> active;
    for (const auto& [pos, entries] : given)
        for (const VarMapEntry& e : entries)
            if (auto h = givenAlleleHaplotype(reference, pos, e.ref.len, e.alt)) {
                active.push_back(h.get());
                givenHaps.push_back(std::move(h));
            }
    Logger& log = weftcallLogger();
    const bool logged = dbg && log.enabled(kLogInfo);
    if (logged)
        log.log(kLogInfo, "%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", padded.contig, (int)padded.start,
                (int)padded.end, (unsigned long)clips.size(), choice.featureGraph ? 't' : 'f',
                choice.readThreading ? 't' : 'f');
    if (choice.readThreading) {
        // The smallest size is used for adding the reads. The list of sizes must not be empty,
        // since the result of min_element is dereferenced.
        const int kmin = *std::min_element(s.kmerSizes.begin(), s.kmerSizes.end());
        std::unique_ptr<AssemblerBase> assembler;
        std::unique_ptr<GRAPH::ReadSequenceList> list;
        if (choice.multiKmer) {
            auto mk = std::make_unique<MultiKmerAssembler>(kmin);
            mk->minBaseQuality = s.assemblerMinBaseQual;
            mk->setParam(MultiKmerAssembler::Param(), 10);
            // The multi-k-mer assembler takes one activity value per reference base; all are zero
            // here.
            const std::vector<double> noActivity((size_t)std::max(reference.len, 0), 0.0);
            list = mk->addReads(clips, reference, active, dbg, kmin, noActivity);
            assembler = std::move(mk);
        } else {
            auto hc = std::make_unique<HCLocalAssembler>(&s.kmerSizes);
            hc->minBaseQuality = s.assemblerMinBaseQual;
            hc->minDanglingLength = s.minDanglingLength;
            list = hc->addReads(clips, reference, active, dbg, kmin);
            assembler = std::move(hc);
        }
        assembler->pruneFactor = s.pruneFactor;
        assembler->debugFlags = dbg ? ASSEMBLER_DEBUG_TRACE : 0;
        // Every batch of haplotype alignments starts without reused rows, so the matrices left by
        // the region before change no result. After an exception the workspace is not kept.
        assembler->alignWorkspace = takeWorkspace();
        assembler->runLocalAssembly(list.get(), reference, result);
        returnWorkspace(std::move(assembler->alignWorkspace));
        if (dbg && s.duoweftListings) {
            if (logged)
                log.log(kLogInfo, "after local assembler, got %d haplotypes on %s:%d-%d", (int)result.haplotypes.size(),
                        padded.contig, (int)padded.start, (int)padded.end);
            printHapCover(dbg, *list, result);
        }
        if (logged)
            log.log(kLogInfo, "after hc assembler, got %d haplotypes on %s:%d-%d", (int)result.haplotypes.size(),
                    padded.contig, (int)padded.start, (int)padded.end);
    }
    // The fallback runs when read threading left at most one haplotype, so that there is nothing
    // to compare the reference with.
    if (choice.featureGraph || (choice.readThreading && choice.featureFallback && result.haplotypes.size() <= 1)) {
        static TimerStat* tFeature = getTimer("fg_assemble");
        ScopedTimer st(tFeature);
        FeatureGraphAssembler fg(&s.featureGraph, dbg ? ASSEMBLER_DEBUG_TRACE : 0);
        fg.assemble(reference, clips, result);
        if (logged)
            log.log(kLogInfo, "after fg assembler, got %d haplotypes on %s:%d-%d", (int)result.haplotypes.size(),
                    padded.contig, (int)padded.start, (int)padded.end);
    }
    if (dbg && result.refHaplotype) {
        printAssembledHaplotypes(dbg, result);
    }
}

// ---- region calculation -----------------------------------------------------------------------

void TnRegionEngine::build_variants(const Haplotype& ref, const std::vector<const Haplotype*>& haplotypes,
                                    VarMap& varMap, std::vector<Allele>& alleles, bool givenMode) {
    // Adds the events of the haplotypes to varMap and lists the haplotypes as alleles. In given
    // mode the test on varMap while it is being filled is stable: events pass only at positions
    // that are already keys, so no new position appears.
    static_assert(kIndelAltMark == kAnchoredAltMark);
    // In given mode an assembled event counts only at a given position; its haplotype is still
    // scored.
    addHaplotypeVariants(ref, haplotypes, varMap, BreakendEntries::AS_INDELS,
                         [&](const Event& e) { return !givenMode || varMap.count((uint32_t)e.loc.start) != 0; });
    // The alleles are appended, so the list must arrive empty for its indices to match the
    // haplotypes.
    for (const Haplotype* hap : haplotypes) alleles.push_back(Allele{hap->bases, hap->len, hap->isRef ? 1 : 0});
}

// Decides which clips are worth scoring. A clip that passes gets a status bit; for the others the
// first value of the row is set to the skip mark, which the scoring and listing code tests.
void TnRegionEngine::markReadsForPairHmm(const std::vector<Allele>& alleles, const std::vector<ReadClip>& clips,
                                         std::vector<int>& clipstatus, std::vector<double>& hapLikelihoods) const {
    const size_t nHap = alleles.size();
    for (size_t r = 0; r < clips.size(); ++r) {
        const ReadClip& c = clips[r];
        const Read* read = c.read;
        bool scored = c.eoff - c.soff >= s.pairHmmMinSpan;
        if (scored && s.pairHmmTumorChecks) {
            // A read without a read group does not count as normal, so the tumour checks apply to
            // it.
            const bool normal = read->readGroup && read->readGroup->sampleIndex == normalSampleIndex;
            if (!normal) scored = read->mapq >= s.pairHmmMinMapQual && !(read->extFlags & READ_EXT_BAD_MATE);
        }
        if (scored)
            clipstatus[r] |= CLIP_PASS_BASE_FILTER;
        else if (nHap > 0)
            hapLikelihoods[r * nHap] = skippedRowMark();
    }
}

// Fills the matrix of clips against haplotypes. Small work is done in one call on this thread;
// larger work is cut into parts that run as pool tasks and write to separate rows of the same
// matrix.
void TnRegionEngine::pairhmm(const Interval& trimmedRegion, const std::vector<Allele>& alleles,
                             const std::vector<ReadClip>& clips, int debug, std::vector<int>& clipstatus,
                             std::vector<double>& hapLikelihoods) const {
    static TimerStat* tPhmm = getTimer("pairhmm");
    const size_t nClips = clips.size(), nHap = alleles.size();
    // Both arrays are reset first, so nothing remains from earlier contents. This happens before
    // the return for no haplotypes, so their sizes always fit the clips.
    clipstatus.assign(nClips, 0);
    hapLikelihoods.assign(nClips * nHap, 0.0);
    markReadsForPairHmm(alleles, clips, clipstatus, hapLikelihoods);
    if (debug & TN_DEBUG_FILTERED_READS) {
        std::fputs(s.duoweftListings ? "reads after filtering:\n" : "c reads after filtering:\n", stderr);
        for (size_t r = 0; r < nClips; ++r) {
            if (nHap > 0 && isSkippedRow(&hapLikelihoods[r * nHap])) continue;
            printClipForListing((int)r, clips[r]);
        }
    }
    if (nHap == 0) return;
    const int debugIndex = (debug & TN_DEBUG_PAIR_HMM) ? -1 : 0;
    if (debug & TN_DEBUG_PAIR_HMM)
        std::fprintf(stderr, "+%s:%u-%u R%luxH%lu\n", trimmedRegion.contig, trimmedRegion.start, trimmedRegion.end,
                     (unsigned long)nClips, (unsigned long)nHap);
    thread_coop* pool = context ? context->pool : nullptr;
    const auto chunks = tnPairHmmChunks(nClips, nHap, s.phmmChunkSize, runsParallel(pool));
    const PairHMM* hmm = pairHmmModel;
    double* out = hapLikelihoods.data();
    if (chunks.size() == 1) {
        ScopedTimer st(tPhmm);
        PairHMM::computeLikelihoods(hmm, clips, alleles, out, chunks[0].first, chunks[0].second, debugIndex);
        return;
    }
    if (debug & TN_DEBUG_PAIR_HMM)
        std::fprintf(stderr, "CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", trimmedRegion.contig,
                     trimmedRegion.start, trimmedRegion.end, (unsigned long)nClips, (unsigned long)nHap,
                     (unsigned long)chunks.size());
    // A chunk's reads go through the engine's read groups of eight only as far as they fill them;
    // the rest take the slower one-read path, and chunks of consecutive reads with mixed lengths
    // leave a few in every chunk. So the chunks are cut from the scored reads ordered by length,
    // each a whole number of groups of about the chunk's size: the groups are then those of one
    // call over all reads, and skipped rows cost no task. Every row keeps its bits either way.
    const std::vector<std::vector<unsigned>> parts = tnPairHmmParts(clips, hapLikelihoods, nHap, chunks);
    // One part gains nothing from the pool, so it is computed here.
    if (parts.size() == 1) {
        ScopedTimer st(tPhmm);
        PairHMM::computeLikelihoodsOf(hmm, clips, alleles, out, parts[0].data(), parts[0].size(), debugIndex);
        return;
    }
    // What depends only on the haplotypes is prepared once here and read by every part's thread.
    std::shared_ptr<const PairHMM::Prepared> prepared;
    {
        ScopedTimer st(tPhmm);
        prepared = PairHMM::prepare(alleles);
    }
    // The tasks hold plain pointers and references to locals of this function, which is sound only
    // because every future is waited for before it returns.
    const PairHMM::Prepared* prep = prepared.get();
    std::vector<std::future<void>> futures;
    futures.reserve(parts.size());
    for (const auto& part : parts)
        futures.push_back(pool->submit([hmm, &clips, &alleles, out, &part, debugIndex, prep] {
            ScopedTimer st(tPhmm);
            PairHMM::computeLikelihoodsOf(hmm, clips, alleles, out, part.data(), part.size(), debugIndex, prep);
        }));
    // Every chunk ends before the first failure is rethrown: the others still write the matrix.
    for (auto& f : futures) {
        // Runs queued tasks before waiting. This function may itself be running in a pool task,
        // and if all workers only waited, nobody would be left to run the parts.
        pool->run(0);
        f.wait();
    }
    for (auto& f : futures) f.get();
}

void TnRegionEngine::printClipForListing(int index, const ReadClip& c) const {
    // Duoweft2 shows the qualities the likelihoods see of an overlapping pair; Duoweft the read's own.
    if (s.duoweftListings) {
        printReadClip(stderr, index, c.read, c.sloc, c.soff, c.eoff, c.read->getQuals(), normalSampleIndex);
    } else {
        const std::vector<uint8_t> q = mateAdjustedQuals(c);
        printReadClip(stderr, index, c.read, c.sloc, c.soff, c.eoff, q.data(), normalSampleIndex);
    }
}

// Prints the haplotypes and then one line per clip that passed the error filter. The values on a
// line follow the order of the haplotypes above them.
void TnRegionEngine::printRealignedListing(const std::vector<const Haplotype*>& haplotypes,
                                           const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus,
                                           const std::vector<double>& hapLikelihoods) const {
    const size_t nHap = haplotypes.size();
    for (const Haplotype* h : haplotypes) {
        std::fprintf(stderr, "%s\t%d\t%lu\t%s\t", h->isRef ? "REF" : "HAP", h->loc.start + 1, (unsigned long)h->len,
                     cigarText(h->cigar).c_str());
        std::fwrite(h->bases, 1, (size_t)std::max(h->len, 0), stderr);
        std::fputc('\n', stderr);
    }
    // The tumour's reads first, then the others.
    for (int pass = 0; pass < 2; ++pass)
        for (size_t r = 0; r < clips.size(); ++r) {
            const ReadClip& c = clips[r];
            if (isTumorRead(c.read, tumorSampleIndex) != (pass == 0) || !(clipstatus[r] & CLIP_PASS_ERROR_FILTER))
                continue;
            const bool normal = c.read->readGroup && c.read->readGroup->sampleIndex == normalSampleIndex;
            std::fprintf(stderr, "R%d %s\t%u\t%d\t%s\t%c", (int)r, c.read->name, c.sloc + 1, c.eoff - c.soff,
                         c.read->getCigarString().c_str(), normal ? 'N' : 'T');
            for (size_t h = 0; h < nHap; ++h) std::fprintf(stderr, s.likelihoodFormat, hapLikelihoods[r * nHap + h]);
            std::fputc('\n', stderr);
        }
}

// Aligns each scored clip to its best haplotype and carries the result over to the reference
// through the haplotype's own CIGAR. On success the clip points to a new read kept in owned. A
// clip that fails one of the steps keeps its original read, so the number and order of clips never
// change.
void TnRegionEngine::realign(const Haplotype& ref, const std::vector<const Haplotype*>& haplotypes,
                             const std::vector<Allele>& alleles, const std::vector<double>& hapLikelihoods,
                             std::vector<ReadClip>& clips, std::vector<std::unique_ptr<Read>>& owned) const {
    static TimerStat* tRealign = getTimer("realign");
    ScopedTimer st(tRealign);
    const int nHap = (int)alleles.size();
    SMITHWATERMAN::SWPairwiseAlignment sw;
    Cigar swCigar, cigar1, cigar2;
    for (size_t r = 0; r < clips.size(); ++r) {
        if (nHap < 1) return;
        const double* row = hapLikelihoods.data() + r * (size_t)nHap;
        // A row that begins with NaN has no scores to choose a haplotype from.
        if (std::isnan(row[0])) continue;
        const int b = bestHaplotype(row, nHap, s.bestHapFromNone);
        if (b < 0) continue;
        ReadClip& c = clips[r];
        const int len = c.eoff - c.soff;
        const Haplotype& hap = *haplotypes[(size_t)b];
        if (len <= 0 || hap.len <= 0) continue;
        const char* readBases = c.read->getBases() + c.soff;
        swCigar.clear();
        SMITHWATERMAN::SWResult res;
        res.cigar = &swCigar;
        // Preset to a negative value, so that an alignment without a placement is skipped below.
        res.offset = -1;
        res.score = 0;
        sw.align(&res, hap.bases, hap.len, readBases, len, &SMITHWATERMAN::defaultSWParameters, nullptr, 0);
        if (res.offset < 0) continue;
        cigar1.clear();
        // Turns read against haplotype into read against reference. The returned offset counts
        // from the haplotype's start: 25 on a haplotype that starts at 1000 gives position 1025.
        const int rel = composeCigar(swCigar, hap.cigar, cigar1, res.offset);
        const long posl = (long)rel + hap.loc.start;
        // The left alignment below indexes ref.bases from the window's start, so an earlier
        // position would give a negative index.
        if (posl < ref.loc.start) continue;
        int indels = 0;
        // Counts CIGAR elements, not bases: 20M3D30M has one indel.
        for (uint32_t e : cigar1) indels += cigarOp(e) == OP_I || cigarOp(e) == OP_D;
        cigar2.clear();
        // By default only an alignment with exactly one indel is shifted left. Others are taken as
        // composed, unless alwaysLeftAlign is set.
        if (s.alwaysLeftAlign || indels == 1)
            leftAlignCigarSequentially(cigar1, ref.bases, ref.len, readBases, len, (int)(posl - ref.loc.start), 0,
                                       cigar2, s.leftAlignCheckInsertion);
        else
            cigar2 = cigar1;
        // The CIGAR must use up exactly the clip's bases; if composing or shifting lost some, the
        // new alignment is not used.
        if (getReadLength(cigar2) != len) continue;
        std::vector<uint32_t> cg(cigar2.begin(), cigar2.end());
        Locus pos = (Locus)posl;
        dropLeadingDeletion(cg, pos);
        // Built while the clip still points to the original read, which the new read is made from.
        auto rr = std::make_unique<RealignedRead>(c, pos, cg, b, false);
        c.read = rr.get();
        // Moving the unique_ptr does not move the read, so the pointer just stored in the clip
        // stays valid as long as owned does.
        owned.push_back(std::move(rr));
    }
}

// Writes one piece's haplotypes and clips to the haplotype BAM. Without clips nothing is written,
// because every record needs an existing read as its model.
void TnRegionEngine::writeHapBam(const Interval& activeRegion, const Haplotype& ref,
                                 const std::vector<const Haplotype*>& haps, std::vector<ReadClip>& clips,
                                 const std::vector<double>& hapLikelihoods, RefView refView) {
    if (clips.empty()) return;
    const Locus s0 = (Locus)ref.loc.start, e0 = (Locus)ref.loc.end;
    // Records of this piece start no earlier than its padded start, and pieces finish in order, so
    // everything before that position can go out sorted.
    hapWriter->flushBefore(activeRegion.start < 100 ? 0 : (int)(activeRegion.start - 100));
    const Read& model = *clips[0].read;
    const int nHap = (int)haps.size();
    auto add = [&](Read& r, int hap, int readIndex, int mapq) {
        HapBamRecordPtr rec = hapBamRecord(r, hap, readIndex, mapq, model, refView.bases - refView.start, refView.start,
                                        refView.end, s0, e0);
        if (rec->core.pos < (int64_t)s0) throw std::logic_error("b->core.pos >= (int)s");
        // release hands the record over, so the writer owns it from here.
        hapWriter->addRecord(rec.release());
    };
    // Haplotypes are no reads of the input, so they are given -1 for both the read index and the
    // mapping quality.
    for (int j = 0; j < nHap; ++j) {
        HapRead hr(*haps[(size_t)j], model);
        add(hr, j, -1, -1);
    }
    for (size_t r = 0; r < clips.size(); ++r) {
        const double* row = hapLikelihoods.data() + r * (size_t)nHap;
        // MAPQ from the gap between the best two haplotypes, clamped to 0-254; a single haplotype
        // (no second value) gives 254, never an integer conversion of infinity.
        const int mapq = nHap == 0 || std::isnan(row[0]) ? -1 : haplotypeMapq(row, nHap);
        // Clips that realign has replaced carry a RealignedRead, which also knows its haplotype.
        // The others still hold their input read and are converted below.
        if (auto* rr = dynamic_cast<RealignedRead*>(clips[r].read)) {
            add(*rr, rr->hapIndex, (int)r, mapq);
            continue;
        }
        std::unique_ptr<RealignedRead> plain;
        // A clip that cannot be turned into a record is left out of the BAM; the calling is not
        // affected.
        try {
            plain = std::make_unique<RealignedRead>(clips[r], false);
        } catch (const std::logic_error&) {
            continue;
        }
        // A clip that starts before the reference window (its read was not realigned) cannot be
        // placed among this region's records.
        if (plain->start < s0) continue;
        add(*plain, -1, (int)r, mapq);
    }
}

// Scores and calls a region in one go on the current thread. The reference bases come from
// refWindow, so it must still hold this region's window.
void TnRegionEngine::calcRegion(const Interval& activeRegion, const Interval& trimmedRegion,
                                const Interval& paddedRegion, const Haplotype& ref,
                                const std::vector<const Haplotype*>& haplotypes, const std::list<Read*>& reads,
                                VarMap& varMap) {
    RegionScores sc;
    scoreRegion(sc, trimmedRegion, paddedRegion, ref, haplotypes, reads, varMap);
    finishRegion(sc, activeRegion, trimmedRegion, ref, haplotypes, reads, varMap,
                 RefView{refWindow.data(), refStart, refEnd});
}

// Computes all that calling needs without changing the engine, so pieces can be scored at the same
// time. The order matters: the variants and alleles come first, the likelihoods need the alleles
// and clips, and realignment needs the likelihoods.
void TnRegionEngine::scoreRegion(RegionScores& out, const Interval& trimmedRegion, const Interval& paddedRegion,
                                 const Haplotype& ref, const std::vector<const Haplotype*>& haplotypes,
                                 const std::list<Read*>& reads, VarMap& varMap) const {
    static TimerStat* tBuild = getTimer("build_variants");
    static TimerStat* tClip = getTimer("clip_region");
    {
        ScopedTimer st(tBuild);
        build_variants(ref, haplotypes, varMap, out.alleles, givenSites != nullptr);
    }
    std::vector<ReadClip>& clips = out.clips;
    {
        ScopedTimer st(tClip);
        // Both branches must also fill mates, one entry per clip, since the overlap handling looks
        // mates up by clip index.
        if (!s.clipByMinbq) {
            makeRegionReadClips(paddedRegion.start, paddedRegion.end, reads, clips, out.mates);
        } else {
            makeReadClips(paddedRegion.start, paddedRegion.end, (uint8_t)s.regionMinBaseQual, reads, clips, 2);
            linkMatesByName(clips, out.mates);
        }
    }
    const int debug = out.debug = debugLevelFor(trimmedRegion);
    if (debug & TN_DEBUG_HAPLOTYPES) {
        if (!s.duoweftListings) std::fputs("c reads before phmm\n", stderr);
        for (size_t r = 0; r < clips.size(); ++r) printClipForListing((int)r, clips[r]);
    }
    pairhmm(trimmedRegion, out.alleles, clips, debug, out.clipstatus, out.hapLikelihoods);
    // A copy, so that clips keeps the original reads while realign replaces those in the copy.
    out.realignedClips = clips;
    realign(ref, haplotypes, out.alleles, out.hapLikelihoods, out.realignedClips, out.owned);
    const size_t nHap = out.alleles.size();
    // Marks the clips that fit at least one haplotype well enough. Skipped rows begin with NaN and
    // do not get the bit.
    for (size_t r = 0; r < out.realignedClips.size(); ++r) {
        const double* row = out.hapLikelihoods.data() + r * nHap;
        if (nHap == 0 || std::isnan(row[0])) continue;
        if (passesErrorFilter(row, (int)nHap, out.realignedClips[r].eoff - out.realignedClips[r].soff,
                              s.maxErrorPerRead))
            out.clipstatus[r] |= CLIP_PASS_ERROR_FILTER;
    }
}

// Hands the scores of one region to the caller. It changes the counter and the BAM writer, so it
// belongs on the walker's thread.
void TnRegionEngine::finishRegion(RegionScores& sc, const Interval& activeRegion, const Interval& trimmedRegion,
                                  const Haplotype& ref, const std::vector<const Haplotype*>& haplotypes,
                                  const std::list<Read*>& reads, VarMap& varMap, RefView refView) {
    static TimerStat* tCall = getTimer("call_region");
    ++regionsCalculated;
    // The BAM and the listing come before callRegion, which receives pointers through which it
    // could change the same data.
    if (hapWriter) writeHapBam(activeRegion, ref, haplotypes, sc.realignedClips, sc.hapLikelihoods, refView);
    if (sc.debug & TN_DEBUG_FILTERED_READS) printRealignedListing(haplotypes, sc.realignedClips, sc.clipstatus, sc.hapLikelihoods);
    int phaseSpan = 0;
    // The fields point to locals and to the caller's objects, so the call description is valid
    // only until this function returns.
    TnRegionCall call;
    call.activeRegion = activeRegion;
    call.trimmedRegion = trimmedRegion;
    call.ref = &ref;
    call.reads = &reads;
    call.realignedClips = &sc.realignedClips;
    call.alleles = &sc.alleles;
    call.haplotypes = &haplotypes;
    call.debug = sc.debug;
    call.mates = &sc.mates;
    call.hapLikelihoods = &sc.hapLikelihoods;
    call.varMap = &varMap;
    call.clipstatus = &sc.clipstatus;
    call.phaseSpan = &phaseSpan;
    ScopedTimer st(tCall);
    callRegion(call);
}
