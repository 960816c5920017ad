/*
 * Sets up a sharded realignment run from the command line and carries it out one shard at a time.
 * The constructor validates the options, loads the target intervals and known sites, and sums up
 * the read groups; each engine then works on its own copies of the known-site caches. For a shard,
 * start() lays out the window and clears the carried state, and step() is then called over
 * successive ranges. A step discovers targets first, then walks the fetched reads once in start
 * order: reads clear of a target go straight to the mate fixer, reads around it pass through
 * cleaning. Both routes record what was handed on, because later steps fetch overlapping ranges
 * and must skip those reads.
 */
#include "algo/realign/shiftfix.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <strings.h>

#include "algo/realign/aligned_read.h"
#include "algo/realign/read_cleaning.h"
#include "base/err_fmt.h"
#include "base/numbers.h"
#include "base/options.h"
#include "base/sysinfo.h"
#include "base/timer.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/reference/interval_list.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

// The match is exact and case-sensitive, and a read group without a platform counts as not 454.
bool is454(const char* platform) {
    return platform && (std::strcmp(platform, "454") == 0 || std::strcmp(platform, "LS454") == 0 ||
                        std::strcmp(platform, "IONTORRENT") == 0);
}

// Trace output in the style of a SAM line, without tags and with contigs as numeric ids. Stored
// positions are 0-based and print 1-based, so 99 shows as 100; a base quality of 30 prints as
// character 63, '?'.
void printRecordLine(FILE* f, const bam1_t* b) {
    std::fprintf(f, "%s\t%d\t%d\t%d\t%d\t", bam_get_qname(b), b->core.flag, b->core.tid, b->core.pos + 1, b->core.qual);
    if (b->core.n_cigar == 0) std::fputc('*', f);
    for (int i = 0; i < b->core.n_cigar; ++i) {
        const uint32_t c = bam_cigar_get(bam_get_cigar(b), i);
        std::fprintf(f, "%d%c", (int)bam_cigar_oplen(c), BAM_CIGAR_STR[bam_cigar_op(c)]);
    }
    if (b->core.mtid == b->core.tid) std::fprintf(f, "\t=");
    else std::fprintf(f, "\t%d", b->core.mtid);
    std::fprintf(f, "\t%d\t%d\t", b->core.mpos + 1, b->core.isize);
    for (int i = 0; i < b->core.l_qseq; ++i) std::fputc(BAM_NT16_STR[bam_seqi(bam_get_seq(b), i)], f);
    std::fputc('\t', f);
    for (int i = 0; i < b->core.l_qseq; ++i) std::fputc(bam_get_qual(b)[i] + 33, f);
    std::fputc('\n', f);
}

// Lets a unique_ptr own a record until release() passes it on, so an exception in between does not
// leak it.
struct RecordDeleter {
    void operator()(bam1_t* b) const { bam_destroy1(b); }
};

}  // namespace

Shiftfix::Shiftfix(AlgoContext* ctx, int argc, char** argv) : CopylaneAlgo(ctx, argv[0]) {
    setCommandLine(argc, argv);
    using Rows = OptionCollection<Shiftfix>;
    using V = const OptionValue&;
    // An option handler runs during parseAll, so a VCF with foreign contigs is refused before any
    // later check. Each known_sites option adds one more path.
    static const Rows kLeadRows = {
        {"known_sites", OptionType::TEXT, "VCF file of known indel",
         [](Shiftfix& a, V v) {
             a.knownSitesPaths.push_back(v.text);
             a.declareVcfInput(v.text);
             if (!checkVcfContigs(a.context ? a.context->reference : nullptr, v.text, false))
                 throw OptionRefused(std::string("Contigs in vcf ") + v.text + " are not compatible with reference");
         },
         INT_MIN, INT_MAX, 'k'},
        {"chunk_size", OptionType::INT, nullptr, [](Shiftfix& a, V v) { a.chunkSize = (int)v.integer; }},
    };
    static const Rows kTailRows = {
        {"interval_list", OptionType::TEXT, "Interval list to create realign targets",
         [](Shiftfix& a, V v) {
             a.intervalListPath = v.text;
             a.inputs.push_back(v.text);
         }},
        {"max_isize_for_matefix", OptionType::INT, nullptr,
         [](Shiftfix& a, V v) {
             // The margin of the read window is this limit; a negative one would turn it inside out.
             if (v.integer < 0) throw OptionRefused(std::string("Invalid --max_isize_for_matefix ") + v.text);
             a.maxIsizeForMatefix = (int)v.integer;
         }},
    };
    OptionSet options;
    options.take(kLeadRows, *this).take(bamWriterOptions(), *this).take(kTailRows, *this);
    // Help returns before parsing and validation, so it works without inputs; output is not set
    // here in that case, which createEngine relies on.
    if (helpMode()) {
        addMode(MODE_HELP);
        options.printAlgoUsage(stderr, name,
                               "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                               "         --algo %s [algo_options] output.bam\n\n");
        return;
    }
    addMode(MODE_SHARDED);
    const int rest = options.parseAll(name, argc, argv);
    // parseAll's result is used as the index of the first argument after the options, and exactly
    // one must remain there: the output path.
    if (argc - rest < 1) throw std::invalid_argument(name + ": missing output file");
    if (argc - rest > 1) throw std::invalid_argument(name + ": extra argument after output");
    const bool haveReads = context && context->reads;
    const bool haveRef = context && context->reference;
    if (!haveRef) {
        if (haveReads) throw std::invalid_argument(err_fmt("%s: Missing reference", name.c_str()));
        throw std::invalid_argument(err_fmt("%s: Missing reference and bam input", name.c_str()));
    }
    if (!haveReads) throw std::invalid_argument(err_fmt("%s: Missing bam input", name.c_str()));
    output = argv[rest];
    if (output.empty()) throw std::invalid_argument(name + ": empty output file name");
    // An explicit format takes precedence over the file name: the .cram ending counts only when no
    // format was given, while the format itself is compared without regard to case.
    if (strcasecmp(format.c_str(), "cram") == 0 || (format.empty() && output.ends_with(".cram")))
        throw std::invalid_argument(name + ": CRAM output is not supported by this version (" + output +
                                    "); write a .bam file");
    declareBamOutput();
    if (intervalListPath) {
        IntervalList list;
        if (!list.load(intervalListPath->c_str()))
            throw std::runtime_error(name + ": Failed to load interval list " + *intervalListPath);
        // createTargets walks the intervals with an index that only moves forward, so they have to
        // be in order and merged before they are indexed by contig.
        list.sortAndMerge();
        std::vector<Contig> contigs;
        std::map<std::string, int> index;
        context->reference->getContigs(contigs, index);
        if (!list.checkContigs(contigs, false))
            throw std::runtime_error(name + ": the contig lists in target list and reference file are not matched");
        // From here on the list limits discovery everywhere: a contig with no interval in it gets
        // no targets.
        targetsFromIntervals = true;
        list.indexContigs(targetIntervals);
    }
    for (const std::string& p : knownSitesPaths) knownSites.push_back(std::make_unique<VCFCache>(p.c_str(), GenomeIndex::Param{}));
    // A debug level also lets intervals through, to study one region.
    if (const char* d = std::getenv("dbglevel")) {
        // The whole value has to parse as an integer; otherwise dbgLevel keeps its default of 0
        // and no trace is switched on.
        long long level = 0;
        if (readWholeInt(d, INT_MIN, INT_MAX, &level)) dbgLevel = (int)level;
        else std::fprintf(stderr, "Warning: ignoring dbglevel=\"%s\": not an integer\n", d);
    } else if (context->intervals) {
        throw std::invalid_argument(name + ": interval is not supported");
    }
    const MergedBAMHeader* header = context->reads->getHeader();
    // The two flags spare most of the work per read. Groups ILLUMINA and LS454 together give
    // any454 = true and all454 = false, so realignTarget looks at each read's own group. With no
    // read groups all454 stays true, and realignTarget then selects no read for cleaning.
    for (const ReadGroupInfo& rg : header->readGroups) {
        if (is454(rg.platform)) any454 = true;
        else all454 = false;
    }
}

// Defined here because the header only forward-declares VCFCache, and destroying the unique_ptrs
// needs the complete type.
Shiftfix::~Shiftfix() = default;

std::unique_ptr<Algo::Engine> Shiftfix::createEngine(AlgoContext* ctx) {
    auto e = std::make_unique<Engine>(ctx, this);
    // In help mode there is no output path, and so no part to create.
    if (!output.empty()) e->part = createCopylane(output, ctx->reference, writerOpts, format);
    return e;
}

// ----- engine

Shiftfix::Engine::Engine(AlgoContext* ctx, Shiftfix* algo) : CopylaneAlgo::Engine(ctx, algo) {
    margin = algo->maxIsizeForMatefix;
    dbg = algo->dbgLevel;
    fixer.init([this](const bam1_t* b) { writeRead(b); }, margin, 200, 150000);
    // setContig and setRange change a cache's state, so each engine copies the caches instead of
    // sharing the algorithm's.
    for (const auto& k : algo->knownSites) known.push_back(std::make_unique<VCFCache>(*k));
}

Shiftfix::Engine::~Engine() = default;

// Resets everything that a previous shard left in the engine. The hand-over record in particular
// must be cleared, or wasHanded would compare reads of this shard with a position from the last
// one.
void Shiftfix::Engine::start() {
    if (context->mode == MODE_HELP) return;
    CopylaneAlgo::Engine::start();
    const Shard& s = context->shard;
    const Locus m = (Locus)margin + 500;
    // With a margin of 3000, m is 3500: shard 10000-20000 gets the window 6500-23500, and a shard
    // starting at 1000 starts its window at 0. The test comes before the subtraction so that the
    // start cannot fall below 0.
    wantedStart = s.start < m ? 0 : s.start - m;
    const Locus length = context->contig ? context->contig->length : s.end;
    wantedEnd = std::min<int64_t>((int64_t)s.end + m, length);
    // The contig length caps the margin, but the window never ends before the shard does.
    wantedEnd = std::max(wantedEnd, s.end);
    nextTargetPos = wantedStart;
    lastOutput = nullptr;
    handedAtLastStart.clear();
    fetched.clear();
    cursor = 0;
    pending.clear();
    for (auto& k : known) k->setContig(s.contig);
    fixer.reset(wantedStart, s.start, s.end);
    fixer.setTrace((dbg & SHIFTFIX_DBG_MATEFIX) ? stderr : nullptr);
    discoveryTrace = DiscoveryTrace{stderr, (int64_t)s.start, (int64_t)s.end};
    marks.setTrace((dbg & SHIFTFIX_DBG_MARKS) ? discoveryTrace : DiscoveryTrace());
    intervals = TargetIntervals();
    if (owner()->targetsFromIntervals) {
        auto it = owner()->targetIntervals.find(s.contig);
        // A null list means that the contig has no intervals, and createTargets returns at once on
        // it.
        intervals.list = it == owner()->targetIntervals.end() ? nullptr : &it->second;
    }
}

// Must be called in order of read start. The set holds only the reads at the newest start, so it
// is emptied as soon as the start changes, and this has to be checked before lastOutput is
// replaced.
void Shiftfix::Engine::handed(Read* r) {
    if (!lastOutput || r->start != lastOutput->start) handedAtLastStart.clear();
    handedAtLastStart.insert(r);
    lastOutput = r;
}

// Since reads are handed on in start order, anything starting before the last one is done. If that
// one starts at 500, a read at 480 was handed, one at 510 was not, and one at 500 only if it is in
// the set. The set compares pointers, not read contents.
bool Shiftfix::Engine::wasHanded(const Read* r) const {
    if (!lastOutput) return false;
    return r->start < lastOutput->start || (r->start == lastOutput->start && handedAtLastStart.count(r));
}

void Shiftfix::Engine::handToFixer(Read* r) {
    handed(r);
    std::unique_ptr<bam1_t, RecordDeleter> rec(bam_init1());
    if (!rec) throw std::bad_alloc();
    r->toBam(rec.get());
    if (dbg & SHIFTFIX_DBG_EMIT) {
        std::fprintf(stderr, "emit ");
        printRecordLine(stderr, rec.get());
    }
    // release() gives the record up to the entry, so rec no longer frees it.
    fixer.addRead(std::make_unique<MateFixEntry>(rec.release(), true), true);
}

void Shiftfix::Engine::emitReads(Locus limit) {
    while (cursor < fetched.size()) {
        Read* r = fetched[cursor];
        // Stops at the first read that reaches past the limit, even if later ones end earlier,
        // because reads must leave in start order. With limit 1000 and ends 990, 1010, 995, only
        // the first goes out.
        if (r->end > limit) break;
        ++cursor;
        handToFixer(r);
    }
}

// Looks for targets in the half-open range [from, to) and adds them to pending, which may still
// hold a target carried over from the previous step. Evidence comes from known events and from
// reads.
void Shiftfix::Engine::createTargets(Locus from, Locus to) {
    if (to < from + 1) return;
    Shiftfix* o = owner();
    TargetIntervals* iv = o->targetsFromIntervals ? &intervals : nullptr;
    if (iv) {
        if (!iv->list) return;
        const std::vector<Interval>& v = *iv->list;
        while (iv->index < v.size() && v[iv->index].end <= from) ++iv->index;
        // The index is kept between calls, which works because successive ranges move forward;
        // start() sets it back. If the next interval begins at or after to, this range needs no
        // marks at all.
        if (iv->index >= v.size() || v[iv->index].start >= to) return;
    }
    marks.reset(from, to);
    std::vector<const VCFCache::Event*> events;
    for (auto& k : known) {
        events.clear();
        k->getEvents(from, to, events);
        for (const VCFCache::Event* ev : events)
            if (from < ev->end && ev->pos < to) marks.markKnownEvent(ev->pos, ev->REF(), ev->ALT(), ev->ID());
    }
    std::list<Read*> list;
    context->reads->getReads(from, to, (int)Shiftfix::kTargetReadMask, list);
    for (Read* r : list) marks.markRead(*r);
    context->reads->recycle(list);
    addTargets(marks, context->shard.contig, iv, pending, (dbg & SHIFTFIX_DBG_DISCOVERY) ? &discoveryTrace : nullptr);
}

// Handles one range of the shard. Targets have to be known before reads are handed on, since they
// decide how far emitReads may go.
void Shiftfix::Engine::step(Locus s, Locus e) {
    const Shard& shard = context->shard;
    // The last range is stretched over the right margin: for shard 10000-20000 with margin 3000, e
    // becomes 23500 if the contig is that long. Later tests for e == wantedEnd therefore mean the
    // final step.
    if (e == shard.end) e = wantedEnd;
    {
        static TimerStat* t = getTimer("vcfadvance");
        ScopedTimer st(t);
        for (auto& k : known) k->setRange(wantedStart, e);
    }
    {
        static TimerStat* t = getTimer("execCreateTarget");
        ScopedTimer st(t);
        createTargets(nextTargetPos, e);
        nextTargetPos = e;
    }
    Locus h = wantedStart;
    // Reads starting before the last one handed on are finished, so fetching can begin there;
    // wasHanded drops the ones that come back anyway.
    if (lastOutput) h = std::max(h, lastOutput->start);
    if (dbg & SHIFTFIX_DBG_FETCH) std::fprintf(stderr, "s = %d e = %d s_ = %d \n", (int)s, (int)e, (int)h);
    {
        static TimerStat* t = getTimer("readfetch");
        ScopedTimer st(t);
        std::list<Read*> list;
        context->reads->getReads(h, e, owner()->readFlagMask(), list);
        fetched.clear();
        cursor = 0;
        for (Read* r : list)
            if (!wasHanded(r)) fetched.push_back(r);
        context->reads->recycle(list);
    }
    {
        static TimerStat* t = getTimer("execTargetAlign");
        ScopedTimer st(t);
        if (pending.empty()) {
            emitReads(e);
        } else {
            // Only the newest target may still lack reads beyond e, so it is set apart and the
            // earlier ones are executed right away.
            RealignTarget last = std::move(pending.back());
            pending.pop_back();
            for (const RealignTarget& t2 : pending) {
                // Reads ending at or before the target go out untouched first, which keeps the
                // order. With start 900 and indelStart 950 the limit is 950; a negative indelStart
                // leaves just the start.
                emitReads(t2.indelStart >= 0 ? (Locus)std::max(t2.start, t2.indelStart) : (Locus)t2.start);
                realignTarget(t2);
            }
            pending.clear();
            emitReads(last.indelStart >= 0 ? (Locus)std::max(last.start, last.indelStart) : (Locus)last.start);
            // The target waits until the fetched range covers farestPos. With farestPos 12400 it
            // is held at e = 12000 and executed at e = 13000. On the final step nothing more will
            // come, so it runs regardless.
            if (e == wantedEnd || last.farestPos <= 0 || (int64_t)e >= (int64_t)last.farestPos) {
                realignTarget(last);
                emitReads(e);
            } else {
                // Read before the move, which leaves last unusable. A target that cannot be
                // realigned stays pending but does not hold the reads back.
                const bool never = !last.realignable();
                pending.push_back(std::move(last));
                if (never) emitReads(e);
            }
        }
    }
    if (e == wantedEnd) {
        // The remaining reads must reach the fixer before it is flushed for the end of the shard.
        emitReads((Locus)-1);
        fixer.flushAtShardEnd();
    }
    // Picks the next window start: the smallest of e, a pending target spanning at most 499, the
    // last read handed on and the fixer's position, but never before the current start. For
    // example, 12000, 11800, 11750 and 11000 give 11000.
    Locus x = e;
    if (!pending.empty()) {
        const RealignTarget& t = pending.back();
        if (t.indelStart >= 0 && std::max(t.start, t.indelStart) > 0 && t.indelStop - t.indelStart >= 0 &&
            t.indelStop - t.indelStart <= 499)
            x = (Locus)std::max(t.start, t.indelStart);
    }
    if (lastOutput) x = std::max(wantedStart, std::min(x, lastOutput->start));
    x = std::max(wantedStart, std::min(x, (Locus)fixer.lastMateFixLoc));
    if (dbg & SHIFTFIX_DBG_STEP) {
        std::fprintf(stderr,
                     "after exec %d, last_output_readpos=%d, lastMateFixLoc=%d, newstart=%d read_cnt=%lu curr_mem=%d "
                     "peak_mem=%d ",
                     (int)s, lastOutput ? (int)lastOutput->start : -1, (int)fixer.lastMateFixLoc, (int)x,
                     (unsigned long)(fetched.size() - cursor), (int)(getMemoryUsage() >> 20), (int)(getPeakRSS() >> 20));
        if (!pending.empty()) std::fprintf(stderr, "remaining ev : %d-%d\n", pending.back().indelStart + 1, pending.back().farestPos + 1);
        else std::fprintf(stderr, "\n");
    }
    wantedStart = x;
    // The reads not handed on are fetched again by the next step.
    fetched.clear();
    cursor = 0;
}

// Consumes the fetched reads that start up to indelStop and sends them all on, cleaned or not. A
// target that is not realignable consumes none, so they stay for the next emitReads.
void Shiftfix::Engine::realignTarget(const RealignTarget& t) {
    if (!t.realignable()) return;
    Shiftfix* o = owner();
    if (dbg & SHIFTFIX_DBG_TARGET) std::fprintf(stderr, "%s:%d-%d\n", t.contig, t.indelStart + 1, t.indelStop + 1);
    std::vector<Read*> toClean, notToClean;
    {
        static TimerStat* timer = getTimer("separateReadsToClean");
        ScopedTimer st(timer);
        while (cursor < fetched.size() && (int64_t)fetched[cursor]->start <= t.indelStop) {
            Read* r = fetched[cursor++];
            // Recorded as soon as the read is taken, which is sound because each path below ends
            // in outputCleanedReads.
            handed(r);
            // A read ending at or before indelStart does not reach the target, but it is taken
            // along so that it is sorted with the others.
            if ((int64_t)r->end <= t.indelStart) {
                notToClean.push_back(r);
                continue;
            }
            // The insert size limit is a fixed 3000 either way, inclusive, and does not follow
            // max_isize_for_matefix.
            bool clean = !o->all454 && (r->readFlags() & (BAM_FUNMAP | BAM_FSECONDARY | BAM_FQCFAIL | READ_FLAG_MAPQ0)) == 0 && !(r->extFlags & READ_EXT_BAD_MATE) &&
                         r->isize >= -3000 && r->isize <= 3000;
            if (clean && o->any454 && r->readGroup && is454(r->readGroup->platform)) clean = false;
            (clean ? toClean : notToClean).push_back(r);
        }
    }
    std::unordered_map<Read*, AlignedRead*> realigned;
    // Owns the AlignedRead objects on every way out, exceptions included. It is declared after the
    // map, so it runs while the map still exists, and after outputCleanedReads has used the
    // objects.
    struct FreeAligned {
        std::unordered_map<Read*, AlignedRead*>& m;
        ~FreeAligned() {
            static TimerStat* timer = getTimer("cleanAlignedReadMem");
            ScopedTimer st(timer);
            for (auto& kv : m) delete kv.second;
        }
    } freeAligned{realigned};
    // From 20000 reads on, cleaning is skipped; the empty map makes every read go out as it came
    // in.
    if (toClean.size() + notToClean.size() > 19999) {
        outputCleanedReads(toClean, notToClean, realigned);
        return;
    }
    if (toClean.empty()) {
        outputCleanedReads(toClean, notToClean, realigned);
        return;
    }
    {
        static TimerStat* timer = getTimer("cleanRead");
        ScopedTimer st(timer);
        cleanReads(t, toClean, realigned);
    }
    outputCleanedReads(toClean, notToClean, realigned);
}

// Fills realigned with the reads that get a new alignment. Returning early leaves the map empty,
// which the output step treats as no change.
void Shiftfix::Engine::cleanReads(const RealignTarget& t, const std::vector<Read*>& reads,
                                  std::unordered_map<Read*, AlignedRead*>& realigned) {
    {
        static TimerStat* timer = getTimer("cleanReads_check");
        ScopedTimer st(timer);
        if (reads.empty()) return;
        // Mates of these reads may already be written by a forced flush.
        if (fixer.lastForcedFlush >= 0 && (int64_t)fixer.lastForcedFlush + margin >= (int64_t)reads.front()->start)
            return;
    }
    Shiftfix* o = owner();
    CleaningSetup setup;
    setup.pool = context->pool;
    setup.chunkSize = o->chunkSize;
    // Neighbouring shards both work on margin targets; tracing only those whose indelStart is in
    // the shard avoids printing them twice.
    FILE* trace = (dbg & SHIFTFIX_DBG_CLEAN) && inShard(t.indelStart) ? stderr : nullptr;
    setup.trace = trace;
    if (trace) std::fprintf(trace, "clean reads for %s:%d-%d\n-----\n", t.contig, t.indelStart + 1, t.indelStop + 1);
    auto fetchRef = [&](int64_t from, int64_t to) {
        static TimerStat* timer = getTimer("cleanReads_fetchRef");
        ScopedTimer st(timer);
        std::string text((size_t)(to - from), '\0');
        const int n = context->reference->fetch(t.contig, (Locus)from, (Locus)to, text.data());
        // The text shrinks to what was really fetched: 60 bases out of a requested 100 give a
        // string of 60, and a result of zero or less gives an empty one. Callers need to >= from.
        text.resize(n > 0 ? (size_t)n : 0);
        return text;
    };
    auto knownEvents = [&](int64_t left, int64_t right) {
        std::vector<KnownEvent> out;
        std::vector<const VCFCache::Event*> events;
        // Events are appended cache by cache, so they are not in position order across files, and
        // a site listed in two files appears twice.
        for (auto& k : known) {
            events.clear();
            k->getEvents((Locus)left, (Locus)right, events);
            for (const VCFCache::Event* ev : events)
                out.push_back({(int64_t)ev->pos, (int64_t)ev->end, ev->REF(), ev->ALT()});
        }
        return out;
    };
    ReadCleaner::clean(t, reads, fetchRef, knownEvents, setup, realigned);
    // A read is written by the shard that holds its position; a move across a shard edge would
    // leave that to a neighbour whose view of the target may differ, losing or doubling the read.
    for (auto it = realigned.begin(); it != realigned.end();) {
        // With a shard ending at 20000, a read moved from 19998 to 20001 loses its realignment,
        // and outputCleanedReads then writes the original alignment.
        if (inShard((int64_t)it->first->start) != inShard(it->second->start())) {
            delete it->second;
            it = realigned.erase(it);
        } else {
            ++it;
        }
    }
}

// Turns both groups into records, puts them in one order and passes them to the fixer. A read in
// toClean without an entry in realigned keeps its original record.
void Shiftfix::Engine::outputCleanedReads(const std::vector<Read*>& toClean, const std::vector<Read*>& notToClean,
                                          std::unordered_map<Read*, AlignedRead*>& realigned) {
    static TimerStat* timer = getTimer("outputCleanedReads");
    ScopedTimer st(timer);
    std::vector<std::unique_ptr<MateFixEntry>> entries;
    auto own = [&](Read* r) {
        std::unique_ptr<bam1_t, RecordDeleter> rec(bam_init1());
        if (!rec) throw std::bad_alloc();
        r->toBam(rec.get());
        entries.push_back(std::make_unique<MateFixEntry>(rec.release(), true));
    };
    for (Read* r : notToClean) own(r);
    for (Read* r : toClean) {
        auto it = realigned.find(r);
        if (it == realigned.end()) {
            own(r);
            continue;
        }
        auto e = std::make_unique<MateFixEntry>(it->second->getRecord(true), true);
        // Tells the entry that its record comes from a realignment and not straight from the
        // input.
        e->isModified = true;
        entries.push_back(std::move(e));
    }
    // Needed because the two groups were appended one after the other and realigned reads may have
    // new starts. Entries that compare equal keep their order, uncleaned reads first.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return compareMateFixEntries(*a, *b) < 0; });
    for (auto& e : entries) {
        if (dbg & SHIFTFIX_DBG_EMIT) {
            std::fprintf(stderr, "emit ");
            printRecordLine(stderr, e->record);
        }
        // The entry is moved away here, so the trace above has to print it beforehand.
        fixer.addRead(std::move(e), false);
    }
}

namespace {
// Constructed during static initialisation; it ties the name to the class, so it has to stay
// although nothing here refers to it.
TemplateAlgoBuilder<Shiftfix> gShiftfix("Shiftfix", "Shiftfix");
}  // namespace
