#include "driver/walker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/coop/thread_coop.h"
#include "base/sysinfo.h"
#include "base/temp_files.h"
#include "base/timer.h"
#include "driver/alloc_failure.h"
#include "driver/driver_options.h"
#include "driver/merger.h"
#include "driver/sharder.h"
#include "driver/work_list.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/reference/interval_list.h"
#include "readdata/reads/read_cache.h"


Walker::Walker(Sharder& sharder_, const std::vector<Contig>& contigs_, const std::map<std::string, int>& contigIndex_,
               const DriverOptions& opts_, std::vector<Algo*> algos_, thread_coop& pool_, int number_)
    : sharder(sharder_),
      contigs(contigs_),
      contigIndex(contigIndex_),
      opts(opts_),
      algos(std::move(algos_)),
      pool(pool_),
      number(number_) {}

Walker::~Walker() = default;

void Walker::operator()() {
    runOrExitAfterFailure([this] { run(); }, "a walker");
}

void Walker::run() {
    // Own reference copy (shares the index, has its own file position).
    std::unique_ptr<FAHandle> reference;
    if (opts.refHandle) reference = std::make_unique<FAHandle>(*opts.refHandle);
    // CRAM inputs cache this copy's bases in a provider keyed by it: the provider goes after the
    // read cache (its clones use it) and before the copy.
    struct ForgetCramProvider {
        FAHandle* reference;
        ~ForgetCramProvider() {
            if (reference) CramRef::remove(reference);
        }
    } forgetCramProvider{reference.get()};
    std::unique_ptr<ReadCache> reads;
    if (opts.readCache) reads = opts.readCache->clone(reference.get());
    // Workers left idle (the last shards of a run, a large contig read by one walker) decompress
    // ahead of this walker's reader.
    if (reads) reads->setReadAhead(&pool);
    if (!reference && !reads) throw std::invalid_argument("No read input or reference file set");

    AlgoContext ctx;
    ctx.mode = opts.mode;
    ctx.reference = reference.get();
    ctx.reads = reads.get();
    ctx.intervals = opts.intervals.get();
    ctx.cmdline = opts.cmdline;
    ctx.tempdir = opts.tempdir;
    ctx.pool = &pool;

    // Each engine goes back through its algo's destroyEngine when the walk ends, also by an
    // exception; the shards see them as plain pointers.
    std::vector<Algo::EnginePtr> owned;
    std::vector<Algo::Engine*> engines;
    for (Algo* a : algos) {
        owned.push_back(onBehalfOf(a->name, "making its engine", [&] { return a->makeEngine(&ctx); }));
        engines.push_back(owned.back().get());
    }

    long lastRecords = 0;
    CutShard cut;
    while (sharder.next(cut, number)) {
        walkShard(cut, engines, ctx, lastRecords);
        // Work off sub-tasks that engines queued (ours or other walkers') between shards.
        pool.run(0);
    }
}

void Walker::walkShard(const CutShard& cut, std::vector<Algo::Engine*>& engines, AlgoContext& ctx,
                       long& lastRecords) {
    const Shard& shard = cut.shard;
    TimerStat shardStat;
    ScopedTimer shardTimer(&shardStat);
    const bool unmapped = std::strcmp(shard.contig, NO_COOR) == 0;
    const int progress = opts.progress;
    const double wallStart = progress >= 2 ? getWallTime() : 0;

    ReadCache* reads = ctx.reads;
    const Contig* contig = reads && !unmapped ? reads->setContig(shard.contig) : nullptr;
    if (reads && unmapped) reads->setContig(nullptr);
    if (!contig) {
        auto it = contigIndex.find(shard.contig);
        if (it == contigIndex.end()) throw std::runtime_error(std::string("Unknown contig ") + shard.contig);
        contig = &contigs[it->second];
    }
    ctx.shard = shard;
    ctx.contig = contig;

    // Engine i belongs to algos[i].
    auto each = [&](const char* step, auto&& work) {
        for (size_t i = 0; i < engines.size(); ++i) onBehalfOf(algos[i]->name, step, [&] { work(engines[i]); });
    };
    Locus lo = shard.end, hi = shard.end;
    each("starting a shard", [&](Algo::Engine* e) {
        e->start();
        lo = std::min(lo, e->wantedStart);
        hi = std::max(hi, e->wantedEnd);
    });
    // A sieve speaks for one engine only: with several, every record is read.
    if (reads) reads->setSieve(engines.size() == 1 && !unmapped ? engines[0]->readSieve() : nullptr);

    if (!unmapped) {
        lo = std::max(lo, contig->start);
        hi = std::min(hi, contig->length);
        // How far the engines look beyond the shard end; applied to every window's end.
        const int64_t lookAhead = (int64_t)hi - (int64_t)shard.end;
        const uint32_t window = opts.window ? opts.window : 1;
        for (Locus pos = shard.start; pos < shard.end;) {
            const Locus next = shard.end - pos > window ? pos + window : shard.end;
            const Locus wend = next;
            const int64_t target = std::max<int64_t>(0, lookAhead + wend);
            if (reads && (int64_t)lo < target) {
                static TimerStat* advanceTimer = getTimer("advance");
                ScopedTimer advance(advanceTimer);
                reads->load(lo, (Locus)target);
            }
            each("walking a shard", [&](Algo::Engine* e) { e->step(pos, wend); });
            lo = wend;
            for (Algo::Engine* e : engines) lo = std::min(lo, e->wantedStart);
            pos = next;
        }
    }
    if (unmapped && reads) {
        static TimerStat* noCoorTimer = getTimer("exec_no_coor");
        ScopedTimer noCoor(noCoorTimer);
        while (reads->loadUnmapped(100000) > 0)
            each("taking unmapped reads", [](Algo::Engine* e) { e->processUnmapped(); });
    }

    Sharder::Results results;
    results.reserve(engines.size());
    each("finishing a shard", [&](Algo::Engine* e) { results.push_back(e->stop()); });
    if (reads) reads->setSieve(nullptr);
    shardTimer.stop();
    const long records = reads ? (long)reads->recordCount : 0;
    const long shardReads = records - lastRecords;
    lastRecords = records;

    if (progress >= 2) {
        const double secs = getWallTime() - wallStart;
        const int mem = (int)(getPeakRSS() >> 20);
        if (opts.readCountsKnown)
            std::fprintf(stderr, "%d: %s:%u-%u finished in %.3f s, %ld reads, mem = %dM\n", shard.shardNumber,
                         shard.contig, shard.start, shard.end, secs, shardReads, mem);
        else
            std::fprintf(stderr, "%d: %s:%u-%u finished in %.3f s, mem = %dM\n", shard.shardNumber, shard.contig,
                         shard.start, shard.end, secs, mem);
    }

    Sharder::ShardStats stats;
    stats.userMicros = shardStat.user.load();
    stats.sysMicros = shardStat.sys.load();
    sharder.handOver(cut, std::move(results), stats, progress);
}

void runShards(const std::vector<Shard>& items, const DriverOptions& opts, const std::vector<Contig>& contigs,
               const std::map<std::string, int>& contigIndex, const std::vector<Algo*>& algos, thread_coop& pool) {
    Sharder sharder(items, opts);
    Merger merger(sharder, algos);
    std::thread mergeThread(std::ref(merger));
    const int n = sharder.threadCount();
    std::vector<std::unique_ptr<Walker>> walkers;
    std::vector<std::future<void>> futures;
    for (int i = 0; i < n; ++i) {
        walkers.push_back(std::make_unique<Walker>(sharder, contigs, contigIndex, opts, algos, pool, i));
        Walker* w = walkers.back().get();
        futures.push_back(pool.submit([w] { (*w)(); }));
    }
    for (auto& f : futures) f.get();
    walkers.clear();
    mergeThread.join();
}

void executePhase(DriverOptions& o, const std::vector<Algo*>& algos, thread_coop& pool, std::ostream& endText) {
    // The run's contig list as the input set-up made it (the merged header's with inputs, else
    // the reference's); the unmapped pseudo-contig is added to a copy.
    std::vector<Contig> contigs = o.contigs;
    std::map<std::string, int> contigIndex = o.contigIndex;
    if (contigs.empty() && o.refHandle) o.refHandle->getContigs(contigs, contigIndex);
    addUnmappedContig(o, algos, contigs, contigIndex);

    // --shard loci: kept as given by the option parser, turned into a sorted, merged list here.
    std::unique_ptr<ShardList> shards;
    if (!o.shardArgs.empty()) {
        shards = std::make_unique<ShardList>();
        for (const std::string& value : o.shardArgs) {
            std::vector<char> text(value.begin(), value.end());
            text.push_back('\0');
            if (!parseShardString(text.data(), *shards)) std::exit(1);
        }
        shards->normalize();
        // A locus on a contig the run does not have ("--shard abc", a typo, another reference)
        // would leave nothing to walk and an empty output reported as a success.
        for (const auto& entry : *shards) {
            if (entry.first != NO_COOR && !contigIndex.count(entry.first))
                throw std::runtime_error("Unknown contig " + entry.first + " in --shard");
        }
    }
    WorkList list = buildWorkList(contigs, o.intervalsByContig, shards.get());
    if (!finishWorkList(list, endText)) std::exit(1);

    static TimerStat* executeTimer = getTimer("execute");
    ScopedTimer timer(executeTimer);
    runShards(list.items, o, contigs, contigIndex, algos, pool);
}
