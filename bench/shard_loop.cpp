// Scheduler and window overhead of the shard loop: a whole-genome-sized contig list (3.1 Gb,
// about 3,100 shards of 1 Mb, 3.1 million windows of 1 kb) walked by 1, 2, 4 and 8 walkers with a
// no-op algo, and a CPU-bound algo over a tenth of it for the scaling.
//
// Counters: ns_per_window and us_per_shard of wall time; ns_per_window_thread = wall time x
// walkers / windows (the cost each walker pays per window); speedup against 1 walker.
// Build with -DMORVATEL_BENCH=ON and run bench/bench_shard_loop; on a loaded machine the speedup
// says more about the neighbours than about the loop.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/coop/thread_coop.h"
#include "driver/driver_options.h"
#include "driver/walker.h"
#include "driver/work_list.h"
#include "readdata/reference/fa_handle.h"

namespace {

// GRCh38-like primary contigs. The FASTA holds a few bases per contig only: the walk never
// reads bases, the index gives the lengths.
const std::vector<std::pair<const char*, uint32_t>> kGenome = {
    {"chr1", 248956422}, {"chr2", 242193529}, {"chr3", 198295559}, {"chr4", 190214555}, {"chr5", 181538259},
    {"chr6", 170805979}, {"chr7", 159345973}, {"chr8", 145138636}, {"chr9", 138394717}, {"chr10", 133797422},
    {"chr11", 135086622}, {"chr12", 133275309}, {"chr13", 114364328}, {"chr14", 107043718}, {"chr15", 101991189},
    {"chr16", 90338345}, {"chr17", 83257441}, {"chr18", 80373285}, {"chr19", 58617616}, {"chr20", 64444167},
    {"chr21", 46709983}, {"chr22", 50818468}, {"chrX", 156040895}, {"chrY", 57227415},
};

struct Genome {
    std::string dir, path;
    std::unique_ptr<FAHandle> ref;
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    Genome() {
        char tmpl[] = "/tmp/shard_loop_bench_XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/genome.fa";
        std::ofstream fa(path), fai(path + ".fai");
        long offset = 0;
        for (auto [name, len] : kGenome) {
            std::string h = std::string(">") + name + "\n";
            offset += h.size();
            fa << h << "ACGT\n";
            fai << name << '\t' << len << '\t' << offset << "\t4\t5\n";
            offset += 5;
        }
        fa.close();
        fai.close();
        ref = std::make_unique<FAHandle>(path.c_str());
        ref->getContigs(contigs, index);
    }
    ~Genome() {
        ref.reset();
        std::remove((path + ".fai").c_str());
        std::remove(path.c_str());
        rmdir(dir.c_str());
    }
};

Genome& genome() {
    static Genome g;
    return g;
}

struct SumResult : Algo::Result {
    uint64_t sum = 0;
};

// work_per_window: iterations of a small integer hash per window (0 = no-op).
class BenchAlgo : public Algo {
public:
    BenchAlgo(AlgoContext* ctx, int work) : Algo(ctx, 1, argv()), work(work) {}
    static char** argv() {
        static char name[] = "_Bench";
        static char* v[] = {name, nullptr};
        return v;
    }
    class Engine : public Algo::Engine {
    public:
        Engine(AlgoContext* c, BenchAlgo* a) : Algo::Engine(c, a), work(a->work) {}
        void step(Locus s, Locus e) override {
            uint64_t h = s ^ e;
            for (int i = 0; i < work; ++i) h = (h ^ (h >> 29)) * 0xbf58476d1ce4e5b9ULL + i;
            sum += h;
            wantedStart = e;
        }
        std::unique_ptr<Algo::Result> stop() override {
            auto r = std::make_unique<SumResult>();
            r->sum = sum;
            return r;
        }
        uint64_t sum = 0;
        int work;
    };
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* c) override { return std::make_unique<Engine>(c, this); }
    void accumulate(const Shard*, std::unique_ptr<Algo::Result> r) override {
        total += static_cast<SumResult*>(r.get())->sum;
    }
    uint64_t total = 0;
    int work;
};

std::map<std::string, double>& oneThreadTime() {
    static std::map<std::string, double> t;
    return t;
}

void runLoop(benchmark::State& state, const std::string& name, int work, uint32_t genomeDivisor) {
    const int threads = static_cast<int>(state.range(0));
    Genome& g = genome();
    std::vector<Contig> contigs = g.contigs;
    for (Contig& c : contigs) c.length /= genomeDivisor;
    DriverOptions opts;
    opts.threads = threads;
    opts.refHandle = std::make_unique<FAHandle>(*g.ref);
    opts.progress = 0;
    AlgoContext ctx;
    thread_coop pool;
    ctx.pool = &pool;
    BenchAlgo algo(&ctx, work);
    std::vector<Algo*> algos{&algo};
    std::map<std::string, int> index = g.index;
    WorkList list = buildWorkList(contigs, {}, nullptr);
    long shards = 0, windows = 0;
    for (const Shard& s : list.items) {
        for (Locus p = s.start; p < s.end; p += std::min<Locus>(opts.shardSize, s.end - p)) {
            const Locus len = std::min<Locus>(opts.shardSize, s.end - p);
            ++shards;
            windows += (len + opts.window - 1) / opts.window;
        }
    }
    pool.start_workers(threads);
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        runShards(list.items, opts, contigs, index, algos, pool);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    pool.shutdown();
    benchmark::DoNotOptimize(algo.total);
    const double per = seconds / static_cast<double>(state.iterations());
    if (threads == 1) oneThreadTime()[name] = per;
    state.counters["shards"] = static_cast<double>(shards);
    state.counters["windows"] = static_cast<double>(windows);
    state.counters["us_per_shard"] = per * 1e6 / static_cast<double>(shards);
    state.counters["ns_per_window"] = per * 1e9 / static_cast<double>(windows);
    state.counters["ns_per_window_thread"] = per * 1e9 * threads / static_cast<double>(windows);
    if (oneThreadTime().count(name)) state.counters["speedup"] = oneThreadTime()[name] / per;
}

void BM_ShardLoopNoOp(benchmark::State& state) { runLoop(state, "noop", 0, 1); }
void BM_ShardLoopCpuBound(benchmark::State& state) { runLoop(state, "cpu", 4000, 10); }

BENCHMARK(BM_ShardLoopNoOp)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShardLoopCpuBound)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
