// concurrency tests: WalkerDriver.*:WalkerExecute.*:WalkerMerge.*:WalkerNested.*:WalkerProgress.*:WalkerWindows.*
#include "driver/walker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/coop/thread_coop.h"
#include "driver/driver.h"
#include "driver/driver_options.h"
#include "driver/work_list.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/reference/interval_list.h"

namespace {

// A reference of a few contigs. The walker never reads bases here, so the sequence lines are
// short; the index gives the lengths the run walks.
class TinyReference {
public:
    // Writes the FASTA and a hand-made .fai next to it, then opens both through FAHandle. The
    // offset column is the byte position of the sequence: with chr1 first, its header ">chr1\n"
    // takes 6 bytes, so chr1 sits at 6; its line adds 5 and the next 6-byte header puts chr2 at
    // 17. The length column comes from the caller and deliberately disagrees with the four bases
    // stored.
    explicit TinyReference(const std::vector<std::pair<std::string, uint32_t>>& contigs) {
        char tmpl[] = "/tmp/walker_test_XXXXXX";
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a string literal.
        dir = mkdtemp(tmpl);
        path = dir + "/ref.fa";
        std::ofstream fa(path), fai(path + ".fai");
        long offset = 0;
        for (const auto& [name, len] : contigs) {
            const std::string header = ">" + name + "\n";
            offset += header.size();
            fa << header << "ACGT\n";
            fai << name << '\t' << len << '\t' << offset << "\t4\t5\n";
            offset += 5;
        }
        // Both streams are closed before the handle is created, so that their buffered text is in
        // the files when FAHandle reads them.
        fa.close();
        fai.close();
        handle = std::make_unique<FAHandle>(path.c_str());
        handle->getContigs(contigs_, index);
    }
    ~TinyReference() {
        // The handle is released before its files are deleted, and the files go before the
        // directory because rmdir removes only an empty one.
        handle.reset();
        std::remove((path + ".fai").c_str());
        std::remove(path.c_str());
        rmdir(dir.c_str());
    }
    std::string dir, path;
    std::unique_ptr<FAHandle> handle;
    std::vector<Contig> contigs_;
    std::map<std::string, int> index;
};

using Step = std::tuple<int, Locus, Locus>;  // shard number, window start, window end

// What every engine did, and the order accumulate saw.
struct Trace {
    // Guards calls, which engines on several walker threads append to. accumulate fills merged and
    // accumulateDepth without taking it, so those two rely on accumulate calls not overlapping.
    std::mutex m;
    std::map<int, std::vector<std::string>> calls;  // shard number -> "start", "step a-b", "stop"
    std::vector<std::tuple<std::string, Locus, Locus, int>> merged;
    std::atomic<int> walkersWithEngines{0};
    std::vector<int> accumulateDepth;
};

// Zero, false or null turns a switch off. The periodic switches test number % k == 0, so shard 0
// is hit by both of them whatever k is. The tests use designated initializers, which need this to
// stay an aggregate.
struct TraceOptions {
    int sleepEvery = 0;             // sleep on shards whose number is a multiple (out-of-order finish)
    Locus lookAhead = 0;            // widen the wanted end beyond the shard end
    int nullEvery = 0;              // stop() returns null on these shards
    const char* throwIn = nullptr;  // "step" or "accumulate"
    bool subTasks = false;          // steps and accumulate submit pool tasks and wait for them
};

// Records what the walker does instead of computing anything. Engines log their calls under the
// shard number, stop() hands over a Result tagged with its shard, and accumulate checks that tag
// before it notes the merge. Several instances may share one Trace.
class TraceAlgo : public Algo {
public:
    TraceAlgo(AlgoContext* ctx, Trace& t, TraceOptions o) : Algo(ctx, 1, argv()), trace(t), opt(o) {}
    // Static because it is called while the base class is being constructed, before the object
    // exists. The arrays have static storage, so the pointers stay valid after the call, and name
    // is a writable array because the vector holds char*.
    static char** argv() {
        static char name[] = "_Trace";
        static char* v[] = {name, nullptr};
        return v;
    }

    // Carries a copy of the shard the engine worked on, which lets accumulate notice a result
    // delivered with the wrong shard.
    class Result : public Algo::Result {
    public:
        explicit Result(Shard s) : shard(s) {}
        Shard shard;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(AlgoContext* ctx, TraceAlgo* a) : Algo::Engine(ctx, a), t(a->trace), o(a->opt) {}
        void start() override {
            Algo::Engine::start();
            // Added after the base start() has run, so the look-ahead goes on top of the wantedEnd
            // that call leaves behind.
            wantedEnd += o.lookAhead;
            log("start");
        }
        void step(Locus a, Locus b) override {
            // Only shard 3 fails, so a test that uses this must cut at least four shards, counting
            // shard 0.
            if (o.throwIn && std::string(o.throwIn) == "step" && context->shard.shardNumber == 3)
                throw std::runtime_error("engine failed on purpose");
            if (o.subTasks) {
                std::vector<std::future<void>> f;
                std::atomic<int> n{0};
                for (int i = 0; i < 4; ++i) f.push_back(context->pool->submit([&n] { ++n; }));
                // The tasks hold a reference to the local counter, so they must all have finished
                // before n is read and goes out of scope.
                context->pool->wait_all(f.begin(), f.end());
                if (n != 4) throw std::runtime_error("sub-tasks lost");
            }
            log("step " + std::to_string(a) + "-" + std::to_string(b));
            // Moves the wanted start up to the end of the finished window; this engine needs
            // nothing before b any more.
            wantedStart = b;
        }
        std::unique_ptr<Algo::Result> stop() override {
            const int n = context->shard.shardNumber;
            // The short sleep makes this shard finish after later ones on other walkers, which
            // gives the merge results out of order to sort.
            if (o.sleepEvery && n % o.sleepEvery == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
            log("stop");
            // A null result means there is nothing to merge: accumulate is then not called for
            // this algo on this shard, as the genome order test checks.
            if (o.nullEvery && n % o.nullEvery == 0) return nullptr;
            return std::make_unique<Result>(context->shard);
        }
        void log(const std::string& s) {
            std::lock_guard<std::mutex> l(t.m);
            t.calls[context->shard.shardNumber].push_back(s);
        }
        Trace& t;
        TraceOptions o;
    };

    // Runs once per walker and algo, so the count ends at threads times algos. The counter is
    // atomic because walkers may get here at the same time.
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override {
        ++trace.walkersWithEngines;
        return std::make_unique<Engine>(ctx, this);
    }
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> r) override {
        if (opt.throwIn && std::string(opt.throwIn) == "accumulate") throw std::runtime_error("accumulate failed on purpose");
        // The cast gives null for a null result as well as for a foreign type, so both end in the
        // same exception as a shard mismatch.
        auto* res = dynamic_cast<Result*>(r.get());
        if (!res || res->shard.shardNumber != shard->shardNumber) throw std::runtime_error("result of another shard");
        if (opt.subTasks) {
            std::vector<std::future<void>> f;
            std::atomic<bool> ran{false};
            f.push_back(context->pool->submit([&ran] { ran = true; }));
            context->pool->wait_all(f.begin(), f.end());
            if (!ran) throw std::runtime_error("merge sub-task lost");
            // Noted only when sub-tasks are on, so the list has one entry per merged shard in that
            // mode and stays empty otherwise.
            trace.accumulateDepth.push_back(thread_coop::depth());
        }
        trace.merged.emplace_back(shard->contig, shard->start, shard->end, shard->shardNumber);
    }
    // Makes addUnmappedContig append NO_COOR, which is why most runs here have one shard more than
    // their contigs give.
    bool skipsUnmapped() override { return false; }

    Trace& trace;
    TraceOptions opt;
};

// Everything one walker run needs, owned in one place. Members are destroyed in reverse order: the
// algos go before the trace, pool and context they point to, and the reference files go last,
// after the handle copied into opts.
struct TraceRun {
    TinyReference ref;
    DriverOptions opts;
    AlgoContext ctx;
    thread_coop pool;
    Trace trace;
    std::vector<std::unique_ptr<TraceAlgo>> algos;
    std::vector<Contig> contigs;
    std::map<std::string, int> index;

    // contigs and index are copies because execute() extends them with NO_COOR. The algo list
    // starts empty, so add() has to be called before execute().
    explicit TraceRun(const std::vector<std::pair<std::string, uint32_t>>& cs, int threads = 4) : ref(cs) {
        opts.threads = threads;
        opts.refHandle = std::make_unique<FAHandle>(*ref.handle);
        opts.progress = 0;
        ctx.pool = &pool;
        contigs = ref.contigs_;
        index = ref.index;
    }
    // The returned pointer is only borrowed; algos keeps ownership. Each algo writes to the same
    // trace, so two algos share one call list per shard.
    TraceAlgo* add(TraceOptions o = {}) {
        algos.push_back(std::make_unique<TraceAlgo>(&ctx, trace, o));
        return algos.back().get();
    }
    // Keeps the order of the add() calls, which is also the order in which the algos' results for
    // one shard are merged.
    std::vector<Algo*> algoList() {
        std::vector<Algo*> v;
        for (auto& a : algos) v.push_back(a.get());
        return v;
    }
    // The execute phase as the driver runs it: work list, then the shards on running workers.
    void execute(const std::map<std::string, std::vector<Interval>>& intervals = {},
                 const std::map<std::string, std::vector<Interval>>* shards = nullptr) {
        // Must come before the work list is built, since NO_COOR becomes a region only if it is
        // already among the contigs.
        addUnmappedContig(opts, algoList(), contigs, index);
        WorkList list = buildWorkList(contigs, intervals, shards);
        pool.start_workers(opts.threads);
        // Each item points to its region inside list, so list has to stay alive and unmoved until
        // runShards returns.
        runShards(list.items, opts, contigs, index, algoList(), pool);
        pool.shutdown();
    }
};

// Builds the expected call log of one shard. The last window is cut at e: windows(2000, 3500,
// 1000) gives steps 2000-3000 and 3000-3500. When s is not below e, only start and stop remain.
std::vector<std::string> windows(Locus s, Locus e, Locus w) {
    std::vector<std::string> v{"start"};
    for (Locus p = s; p < e; p += w) v.push_back("step " + std::to_string(p) + "-" + std::to_string(std::min(p + w, e)));
    v.push_back("stop");
    return v;
}

// Shards are numbered from 0 with NO_COOR first, so 1 and 2 are chr1, 3 is chr2, and 4 and 5 are
// chr3. The window is not set here, so the 1000-base steps also pin down the default.
TEST(WalkerWindows, ShardIsWalkedWindowByWindow) {
    TraceRun run({{"chr1", 2500}, {"chr2", 700}, {"chr3", 3000}}, 1);
    run.opts.shardSize = 2000;
    run.add();
    run.execute();
    // chr1: [0,2000) [2000,2500); chr2: one window; chr3: [0,2000) [2000,3000); NO_COOR first.
    ASSERT_EQ(run.trace.calls.size(), 6u);
    EXPECT_EQ(run.trace.calls[0], (std::vector<std::string>{"start", "stop"}));  // NO_COOR: no windows
    EXPECT_EQ(run.trace.calls[1], windows(0, 2000, 1000));
    EXPECT_EQ(run.trace.calls[2], (std::vector<std::string>{"start", "step 2000-2500", "stop"}));
    EXPECT_EQ(run.trace.calls[3], (std::vector<std::string>{"start", "step 0-700", "stop"}));
    EXPECT_EQ(run.trace.calls[5], windows(2000, 3000, 1000));
}

// The shard size exceeds the contig, so chr1 is the single shard 1 and only the window size cuts
// it: two full steps and a tail of 500 bases.
TEST(WalkerWindows, WindowSizeAndOddTailFollowTraverseParam) {
    TraceRun run({{"chr1", 2500}}, 2);
    run.opts.shardSize = 100000;
    run.opts.window = 1000;
    run.add();
    run.execute();
    EXPECT_EQ(run.trace.calls[1],
              (std::vector<std::string>{"start", "step 0-1000", "step 1000-2000", "step 2000-2500", "stop"}));
}

// Genome order whatever the finishing order: many walkers, shards that finish late, split
// regions from several --shard loci per contig, null results skipped for that algo only.
TEST(WalkerMerge, AccumulateInGenomeOrderWithShardLoci) {
    TraceRun run({{"chr1", 95000}, {"chr2", 40000}, {"chr3", 12345}}, 8);
    run.opts.shardSize = 3000;
    run.opts.groupRefLen = 7000;
    run.opts.window = 500;
    // Algo a returns a result for each shard but is slow on every fifth; algo b is quick but
    // returns null on every third. Together they mix late results with absent ones.
    TraceAlgo* a = run.add({.sleepEvery = 5});
    TraceAlgo* b = run.add({.nullEvery = 3});
    (void)a;
    (void)b;
    ShardList loci;
    auto locus = [](const char* c, Locus s, Locus e) { return Interval{c, s, e}; };
    const char* c1 = run.contigs[0].name;
    const char* c2 = run.contigs[1].name;
    loci["chr1"] = {locus(c1, 0, 10000), locus(c1, 20000, 21000), locus(c1, 50000, 95000)};
    // The largest 32-bit value stands for an open end; it is clipped to the contig, so this locus
    // ends at 40000.
    loci["chr2"] = {locus(c2, 100, 7000), locus(c2, 30000, 4294967295u)};
    // Once shard loci are given, the unmapped shard is walked only if a locus names it.
    loci["NO_COOR"] = {locus(NO_COOR, 0, 4294967295u)};
    run.execute({}, &loci);

    std::vector<std::tuple<std::string, Locus, Locus>> expect;
    // Shards are cut from the start of each locus, not at multiples of 3000: chr2 from 100 to 7000
    // gives 100-3100, 3100-6100 and 6100-7000. In total the loci make 27 shards.
    auto cut = [&](const char* c, Locus s, Locus e) {
        for (Locus p = s; p < e; p += 3000) expect.emplace_back(c, p, std::min(p + 3000, e));
    };
    cut("chr1", 0, 10000);
    cut("chr1", 20000, 21000);
    cut("chr1", 50000, 95000);
    cut("chr2", 100, 7000);
    cut("chr2", 30000, 40000);
    // NO_COOR is walked first, as shard 0, but merged last.
    expect.emplace_back("NO_COOR", 0, 0);
    // Algo a merges every shard, algo b every shard whose number is not a multiple of 3; the
    // two interleave per shard: a then b.
    std::vector<std::tuple<std::string, Locus, Locus>> gotA, gotB;
    std::set<int> seen;
    for (auto& [c, s, e, n] : run.trace.merged) {
        // The first entry for a shard number belongs to a, because a was added first and its
        // results are not null. A second entry for the same number must be b's.
        if (seen.insert(n).second) {
            gotA.emplace_back(c, s, e);
        } else {
            gotB.emplace_back(c, s, e);
            EXPECT_NE(n % 3, 0);
        }
    }
    EXPECT_EQ(gotA, expect);
    // With 28 shards numbered 0 to 27, b returns null on ten of them, so 18 entries are left for
    // gotB and 46 in merged.
    EXPECT_EQ(gotB.size(), run.trace.merged.size() - expect.size());
    // Every shard was walked window by window.
    for (auto& [n, calls] : run.trace.calls) {
        // Both algos log to the same list for a shard, so only its two ends are checked here and
        // not the steps between.
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls.front(), "start");
        EXPECT_EQ(calls.back(), "stop");
    }
    EXPECT_EQ(run.trace.walkersWithEngines, 16);  // 8 walkers x 2 algos
}

// With both capacities at 1 the scheduler has next to no room while 8 walkers finish out of order.
// The run must still complete, not lock up, and merge in order.
TEST(WalkerMerge, TinyCapacitiesFinishInOrder) {
    TraceRun run({{"chr1", 200000}, {"chr2", 150000}}, 8);
    run.opts.shardSize = 1000;
    run.opts.schedulerCapacity = 1;
    run.opts.schedulerMemoryCapacity = 1;
    run.add({.sleepEvery = 17});
    run.execute();
    // 200 shards of chr1, 150 of chr2 and one for NO_COOR.
    ASSERT_EQ(run.trace.merged.size(), 351u);
    // Compares neighbours among the 350 mapped shards only. The final NO_COOR entry is left out
    // because its name sorts before "chr1" and would fail the comparison.
    for (size_t i = 0; i + 1 < 350; ++i) {
        auto [c, s, e, n] = run.trace.merged[i];
        auto [c2, s2, e2, n2] = run.trace.merged[i + 1];
        EXPECT_TRUE(c < c2 || (c == c2 && s < s2)) << i;
    }
    EXPECT_EQ(std::get<0>(run.trace.merged.back()), "NO_COOR");
}

// Engines split work into pool tasks and wait for them; accumulate's tasks run at the writer
// depth, where every helping thread takes them before ordinary engine work.
TEST(WalkerNested, SubTasksOfEnginesAndMergeRun) {
    TraceRun run({{"chr1", 60000}}, 4);
    run.opts.shardSize = 5000;
    run.add({.subTasks = true});
    run.execute();
    // Twelve shards of 5000 bases plus NO_COOR. The NO_COOR engine has no step and so submits no
    // tasks, but its merge still does.
    EXPECT_EQ(run.trace.merged.size(), 13u);
    ASSERT_EQ(run.trace.accumulateDepth.size(), 13u);
    // The merge thread submits at the writer depth (its tasks go to that queue).
    for (int d : run.trace.accumulateDepth) EXPECT_EQ(d, thread_coop::writer_depth);
}

TEST(WalkerWindows, LookAheadIsClippedToContig) {
    // The look-ahead changes nothing about the windows stepped; the loads it drives need a read
    // source. Here it must not disturb the walk near the contig end.
    TraceRun run({{"chr1", 2500}}, 1);
    run.opts.shardSize = 2000;
    run.add({.lookAhead = 500});
    run.execute();
    // Shard 2 is the clipped tail of the contig, where 500 extra bases would reach past the end;
    // the stepped window still stops at 2500.
    EXPECT_EQ(run.trace.calls[2], (std::vector<std::string>{"start", "step 2000-2500", "stop"}));
}

TEST(WalkerProgress, PerShardLinesWithProgressTwo) {
    // One walker thread makes the shards finish in number order, which the exact comparison of
    // lines below depends on.
    TraceRun run({{"chr1", 3000}}, 1);
    run.opts.shardSize = 1000;
    run.opts.progress = 2;
    run.add();
    testing::internal::CaptureStderr();
    run.execute();
    const std::string err = testing::internal::GetCapturedStderr();
    // The groups are shard number, contig, start and end. Time and memory vary from run to run, so
    // only their format is matched.
    std::regex shardLine(R"((\d+): (\w+):(\d+)-(\d+) finished in [0-9]+\.[0-9]{3} s, 0 reads, mem = \d+M\n)");
    std::vector<std::string> shards;
    for (std::sregex_iterator it(err.begin(), err.end(), shardLine), end; it != end; ++it)
        shards.push_back((*it)[1].str() + " " + (*it)[2].str() + ":" + (*it)[3].str() + "-" + (*it)[4].str());
    EXPECT_EQ(shards, (std::vector<std::string>{"0 NO_COOR:0-0", "1 chr1:0-1000", "2 chr1:1000-2000", "3 chr1:2000-3000"}))
        << err;
    // The percentage counts bases done, 1000 of 3000 after the first mapped shard. The position is
    // the shard's start counted from 1, so start 0 prints as 1 and start 2000 as 2001.
    EXPECT_NE(err.find("progress 33% @chr1:1, "), std::string::npos) << err;
    EXPECT_NE(err.find("progress 100% @chr1:2001, "), std::string::npos) << err;
}

TEST(WalkerProgress, NoReadsFieldWhenCountsUnknown) {
    TraceRun run({{"chr1", 1000}}, 1);
    run.opts.progress = 2;
    run.opts.readCountsKnown = 0;
    run.add();
    testing::internal::CaptureStderr();
    run.execute();
    const std::string err = testing::internal::GetCapturedStderr();
    // The memory field must follow the seconds directly, so a reads field in between would make
    // the search fail.
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(1: chr1:0-1000 finished in [0-9.]+ s, mem = \d+M\n)"))) << err;
}

// Failures inside walkers or the merge thread end the process at once with status 255.
TEST(WalkerDeathTest, FailuresEndTheRunWith255) {
    // This style runs the test binary anew for the child process instead of relying on a plain
    // fork, which matters because these cases start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Ten mapped shards follow shard 0, so shard 3 exists and its step throws on a walker thread.
    EXPECT_EXIT(
        {
            TraceRun run({{"chr1", 10000}}, 4);
            run.add({.throwIn = "step"});
            run.opts.shardSize = 1000;
            run.execute();
        },
        testing::ExitedWithCode(255), "engine failed on purpose\n");
    // The failure comes from the first merge, whichever shard that is, so the shard size does not
    // matter here.
    EXPECT_EXIT(
        {
            TraceRun run({{"chr1", 10000}}, 2);
            run.add({.throwIn = "accumulate"});
            run.execute();
        },
        testing::ExitedWithCode(255), "accumulate failed on purpose\n");
    // The contig list was copied when the run was built, so there are still shards to walk when
    // the reference is gone, and it is the input check that ends the process.
    EXPECT_EXIT(
        {
            TraceRun run({{"chr1", 10000}}, 2);
            run.add();
            run.opts.refHandle = nullptr;
            run.execute();
        },
        testing::ExitedWithCode(255), "No read input or reference file set\n");
    // Calls runShards directly, because a list from buildWorkList takes its contigs from the known
    // ones and could not contain chrUn.
    EXPECT_EXIT(
        {
            TraceRun run({{"chr1", 10000}}, 2);
            run.add();
            Shard bogus;
            bogus.contig = "chrUn";
            bogus.end = 10;
            run.pool.start_workers(2);
            runShards({bogus}, run.opts, run.contigs, run.index, run.algoList(), run.pool);
        },
        testing::ExitedWithCode(255), "Unknown contig chrUn\n");
}

// The execute phase over the reference's contigs with several --shard loci per contig: the
// loci become items, every shard is walked and merged in genome order, and the contig line counts
// regions and bases.
TEST(WalkerExecute, ShardLociThroughTheExecutePhase) {
    TraceRun run({{"chr1", 1234567}, {"chr2", 345678}, {"chr3", 99999}}, 8);
    run.opts.shardSize = 100000;
    // Loci are written with positions counted from 1 and an inclusive end, so chr3:5-10 becomes
    // start 4, end 10. A missing end, as in chr2:200001-, runs to the end of the contig. One
    // argument may hold several loci separated by commas.
    run.opts.shardArgs = {"chr1:1-150000,chr1:300001-310000", "chr1:1000001-1234567", "chr2:200001-", "chr3:5-10"};
    run.add({.sleepEvery = 4});
    std::ostringstream endText;
    run.pool.start_workers(8);
    executePhase(run.opts, run.algoList(), run.pool, endText);
    run.pool.shutdown();
    std::vector<std::tuple<std::string, Locus, Locus>> expect, merged;
    // The five loci as half-open ranges, each cut from its own start into pieces of up to 100000
    // bases: 2, 1, 3, 2 and 1 shards.
    for (auto [c, s, e] : std::vector<std::tuple<std::string, Locus, Locus>>{
             {"chr1", 0, 150000}, {"chr1", 300000, 310000}, {"chr1", 1000000, 1234567}, {"chr2", 200000, 345678},
             {"chr3", 4, 10}})
        for (Locus p = s; p < e; p += 100000) expect.emplace_back(c, p, std::min<Locus>(p + 100000, e));
    for (auto& [c, s, e, n] : run.trace.merged) merged.emplace_back(c, s, e);
    EXPECT_EQ(merged, expect);  // the trace algo wants no unmapped shard without a NO_COOR locus
    for (auto& [n, calls] : run.trace.calls) {
        // No shard here is empty, so each has at least one step between start and stop.
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls.front(), "start");
        EXPECT_EQ(calls.back(), "stop");
    }
    // The bases are those of the loci: 150000 + 10000 + 234567 + 145678 + 6. The intervals are
    // regions, not loci: three contigs plus NO_COOR.
    EXPECT_EQ(endText.str(), "contig: 4 intervals 540251 bases\n");
}

TEST(WalkerExecuteDeathTest, BadShardLocusOrEmptyListEndsWithStatus1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The start lies after the end, so the locus is refused before any shard is walked. That ends
    // with status 1, unlike the 255 of failures during the walk.
    EXPECT_EXIT(
        {
            TraceRun run({{"chr1", 1000}}, 1);
            run.opts.shardArgs = {"chr1:50-10"};
            run.add();
            std::ostringstream endText;
            executePhase(run.opts, run.algoList(), run.pool, endText);
        },
        testing::ExitedWithCode(1), "");
    // Skipping the unmapped reads matters here: NO_COOR would otherwise count as a region, and the
    // list would not be empty.
    EXPECT_EXIT(
        {
            TraceRun run({{"chr1", 1000}}, 1);
            run.opts.refHandle = nullptr;  // no contigs at all
            run.opts.skipUnmapped = 1;
            run.add();
            std::ostringstream endText;
            executePhase(run.opts, run.algoList(), run.pool, endText);
        },
        testing::ExitedWithCode(1), "Empty input intervals\n");
}

// The acceptance run through the driver's execute phase: _ShardTrace over a reference with 8
// walkers, 100,000-base shards and 1,000-base windows, with and without several --shard loci per
// contig. Every shard is walked window by window and accumulated in genome order.
struct TraceLine {
    std::string call;
    int engine, number;
    std::string contig;
    Locus start, end;
};

// Parses lines such as "step 2 5 chr1:0-1000" into call, engine, shard number and range. Lines of
// another form are dropped silently, and a file that cannot be opened gives an empty list, so
// callers must compare against what they expect.
std::vector<TraceLine> readTrace(const std::string& path) {
    std::vector<TraceLine> v;
    std::ifstream in(path);
    std::string line;
    std::regex re(R"((\w+) (-?\d+) (\d+) (\w+):(\d+)-(\d+))");
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, re)) continue;
        v.push_back({m[1], std::stoi(m[2]), std::stoi(m[3]), m[4], (Locus)std::stoul(m[5]), (Locus)std::stoul(m[6])});
    }
    return v;
}

TEST(WalkerDriver, ShardTraceWalksEveryShardAndMergesInOrder) {
    struct Case {
        std::vector<std::string> shards;
        std::vector<std::tuple<std::string, Locus, Locus>> stretches;  // expected, in genome order
    };
    // Without loci the contigs give 13, 4 and 1 shards; with them there are 9. There is no NO_COOR
    // entry because the algo is created with --skip_unmapped.
    const std::vector<Case> cases = {
        {{}, {{"chr1", 0, 1234567}, {"chr2", 0, 345678}, {"chr3", 0, 99999}}},
        {{"chr1:1-150000,chr1:300001-310000", "chr1:1000001-1234567", "chr2:200001-", "chr3:5-10"},
         {{"chr1", 0, 150000}, {"chr1", 300000, 310000}, {"chr1", 1000000, 1234567}, {"chr2", 200000, 345678},
          {"chr3", 4, 10}}},
    };
    for (const Case& c : cases) {
        TinyReference ref({{"chr1", 1234567}, {"chr2", 345678}, {"chr3", 99999}});
        const std::string trace = ref.dir + "/trace.txt";
        DriverRun run;
        run.opts.threads = 8;
        run.opts.shardSize = 100000;
        run.opts.window = 1000;
        run.opts.progress = 0;
        run.opts.refHandle = std::make_unique<FAHandle>(*ref.handle);
        run.opts.shardArgs = c.shards;
        run.opts.mode = c.shards.empty() ? MODE_TRAVERSAL : MODE_SHARDED;
        run.pool = std::make_unique<thread_coop>();
        run.ctx.mode = run.opts.mode;
        run.ctx.pool = run.pool.get();
        // The strings own the writable buffers that argv points into, so args must stay unchanged
        // while argv is in use. The count passed to create leaves out the closing null.
        std::vector<std::string> args = {"_ShardTrace", "--skip_unmapped", trace};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // optind is getopt's global position. It is reset for each case, or the second parse would
        // begin where the first one stopped.
        optind = 1;
        run.algos.push_back(findAlgoBuilder("_ShardTrace")->create(&run.ctx, 3, argv.data()));
        run.algos[0]->open();
        run.pool->start_workers(8);
        runShardLoop(run);
        run.pool->shutdown();
        // Closing the algo before the trace is read makes sure that its output is complete.
        run.algos[0]->close();
        run.opts.refHandle = nullptr;

        std::vector<std::tuple<std::string, Locus, Locus>> expectShards;
        for (auto& [contig, s, e] : c.stretches)
            for (Locus p = s; p < e; p += 100000) expectShards.emplace_back(contig, p, std::min<Locus>(p + 100000, e));
        std::vector<std::tuple<std::string, Locus, Locus>> merged;
        std::map<int, std::vector<TraceLine>> perShard;
        for (const TraceLine& l : readTrace(trace)) {
            // The file order of the accumulate lines is the merge order, while the other lines of
            // different shards may interleave and are therefore grouped by shard number.
            if (l.call == "accumulate") merged.emplace_back(l.contig, l.start, l.end);
            else perShard[l.number].push_back(l);
        }
        EXPECT_EQ(merged, expectShards);
        ASSERT_EQ(perShard.size(), expectShards.size());
        for (auto& [n, lines] : perShard) {
            ASSERT_GE(lines.size(), 3u);
            EXPECT_EQ(lines.front().call, "start");
            EXPECT_EQ(lines.back().call, "stop");
            // Follows the windows through the shard: each must begin where the last one ended, and
            // the final position must be the shard end, which rules out gaps and overlaps. For
            // 1200000-1234567 that is 35 steps, the last one 1234000-1234567.
            Locus pos = lines.front().start;
            for (size_t i = 1; i + 1 < lines.size(); ++i) {
                EXPECT_EQ(lines[i].call, "step");
                EXPECT_EQ(lines[i].start, pos);
                EXPECT_EQ(lines[i].end, std::min<Locus>(pos + 1000, lines.front().end));
                pos = lines[i].end;
            }
            EXPECT_EQ(pos, lines.front().end);
        }
        EXPECT_NE(run.text.str().find(" intervals "), std::string::npos);
    }
}

}  // namespace
