// Hidden algos for testing the engine itself (their group starts with '_', so the algo list of
// the help does not show them):
//
//   _ShardTrace [--skip_unmapped] [--result_size N] TRACE
//     writes one line per call the driver makes on it or its engines, with the shard, to TRACE;
//     supports every run mode.
//   _ReadStat [--flag_mask INT] OUT
//     per-contig and unmapped read counts through the read source and an order-sensitive hash
//     of name, position and flag of the reads.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "algo/algo.h"
#include "base/temp_files.h"
#include "base/numbers.h"
#include "base/options.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"

namespace {

// Builds "<name>: <what>" for std::invalid_argument, as every algo reports bad options.
std::invalid_argument optionError(const std::string& algo, const std::string& what) {
    return std::invalid_argument(algo + ": " + what);
}

std::string shardText(const Shard& s) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%d %s:%u-%u", s.shardNumber, s.contig ? s.contig : "(none)", s.start, s.end);
    return buf;
}

long fileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// --------------------------------------------------------------------------------------------

class ShardTrace : public Algo {
public:
    ShardTrace(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
        addMode(MODE_SHARDED);
        addMode(MODE_NON_TRAVERSAL);
        static const OptionSpec table[] = {
            {"skip_unmapped", no_argument, 0, "Do not ask for the unmapped reads"},
            {"result_size", required_argument, 0, "Bytes each shard result claims to hold (default 1024)"},
            {nullptr, 0, 0, nullptr},
        };
        OptionSet options(table);
        if (helpMode()) {
            std::fprintf(stderr, "Usage for %s:\n  driver --algo %s [options] trace.txt\n", name.c_str(), name.c_str());
            options.printUsage(stderr, "Options for %s:\n", name.c_str());
            return;
        }
        int idx, c;
        while ((c = options.parse(argc, argv, &idx)) != -1) {
            if (c != 0) throw optionError(name, "unknown option");
            const std::string opt = options.spec(idx).name;
            if (opt == "skip_unmapped") skipUnmapped_ = true;
            else {
                long long size = 0;
                if (!readWholeInt(optarg, 0, LONG_MAX, &size))
                    throw optionError(name, std::string("invalid --result_size ") + optarg);
                resultSize_ = (long)size;
            }
        }
        if (argc - optind != 1) throw optionError(name, "one trace file expected");
        path_ = argv[optind];
        outputs.push_back(path_);
    }

    class TraceResult : public Result {
    public:
        TraceResult(int engine, long size) : engine(engine), bytes(size) {}
        long size() const override { return bytes; }
        int engine;
        long bytes;
    };

    class TraceEngine : public Engine {
    public:
        TraceEngine(AlgoContext* ctx, ShardTrace* algo, int id) : Engine(ctx, algo), trace(algo), id(id) {}
        void start() override {
            Engine::start();
            trace->line("start", id, context->shard);
        }
        void step(Locus start, Locus end) override {
            Shard window = context->shard;
            window.start = start;
            window.end = end;
            trace->line("step", id, window);
        }
        void processUnmapped() override { trace->line("processUnmapped", id, context->shard); }
        std::unique_ptr<Result> stop() override {
            trace->line("stop", id, context->shard);
            return std::make_unique<TraceResult>(id, trace->resultSize_);
        }
        ShardTrace* trace;
        int id;
    };

    void open() override {
        Algo::open();
        out_.open(path_);
        const char* mode = runModeName(context->mode);
        write(std::string("open ") + (mode ? mode : "?") + " " + threadKind() + "\n");
    }
    void close() override {
        write(std::string("close ") + threadKind() + "\n");
        out_.commit();
    }
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const int id = engines_++;
        std::fprintf(out_.get(), "createEngine %d\n", id);
        return std::make_unique<TraceEngine>(ctx, this, id);
    }
    void destroyEngine(Engine* engine) override {
        if (auto* e = dynamic_cast<TraceEngine*>(engine)) write("destroyEngine " + std::to_string(e->id) + "\n");
        Algo::destroyEngine(engine);
    }
    void accumulate(const Shard* shard, std::unique_ptr<Result> result) override {
        auto* r = dynamic_cast<TraceResult*>(result.get());
        line("accumulate", r ? r->engine : -1, *shard);
    }
    bool skipsUnmapped() override { return skipUnmapped_; }
    void report(JobInfo& info) override {
        info["output file size"].push_back(std::to_string(fileSize(path_)));
    }

private:
    // Whether a call runs on the main thread or on a pool worker: a single-threaded
    // non-traversal run must start no worker at all.
    static const char* threadKind() { return ::gettid() == ::getpid() ? "main" : "worker"; }
    void line(const char* call, int engine, const Shard& shard) {
        write(std::string(call) + " " + std::to_string(engine) + " " + shardText(shard) + "\n");
    }
    void write(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::fputs(text.c_str(), out_.get());
    }

    std::string path_;
    bool skipUnmapped_ = false;
    long resultSize_ = 1024;
    std::mutex mutex_;
    StagedFile out_;
    int engines_ = 0;
};

TemplateAlgoBuilder<ShardTrace> gShardTrace("_ShardTrace", "_ShardTrace");

// --------------------------------------------------------------------------------------------

class ReadStat : public Algo {
public:
    ReadStat(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
        addMode(MODE_SHARDED);
        static const OptionSpec table[] = {
            {"flag_mask", required_argument, 0, "Skip reads with any of these read flags (default 0)"},
            {nullptr, 0, 0, nullptr},
        };
        OptionSet options(table);
        if (helpMode()) {
            std::fprintf(stderr, "Usage for %s:\n  driver -r ref.fa -i in.bam --algo %s stats.txt\n",
                         name.c_str(), name.c_str());
            return;
        }
        int idx, c;
        while ((c = options.parse(argc, argv, &idx)) != -1) {
            long v = 0;
            if (c != 0 || parseLong(optarg, &v) != 0) throw optionError(name, "unknown option or bad value");
            flagMask_ = (int)v;
        }
        if (argc - optind != 1) throw optionError(name, "one output file expected");
        path_ = argv[optind];
        outputs.push_back(path_);
    }

    // The reads of a run are hashed as one sequence: H = sum of x_i * B^(n-1-i) (mod 2^64), with
    // x_i the hash of a read's name, 1-based position and flag: the name's 8-byte little-endian
    // words (the last one zero-padded) go alternately into two FNV-1a-64 lanes (even words into a
    // lane from the FNV offset, odd ones into a lane from kLaneB), one step combines the lanes,
    // then FNV-1a-64 steps over the position and the flag. Two lanes halve the chain of
    // dependent multiplications of a long name.
    // A shard keeps its own H, its read count's power B^n and its count, and the merge chains the
    // shards in genome order, so the total depends on the read order but not on how the genome
    // was cut. Word steps keep the hash cheap next to the read source it measures.
    static constexpr uint64_t kBase = 1000003ULL;
    static constexpr uint64_t kPrime = 1099511628211ULL;
    static constexpr uint64_t kLaneB = 0x9E3779B97F4A7C15ULL;

    static uint64_t le64(uint64_t v) {
        if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(v);
        return v;
    }

    static uint64_t readHash(const Read* r) {
        uint64_t a = 14695981039346656037ULL, b = kLaneB;
        size_t n;
        size_t readable = 0;  // bytes from the name's start that may be loaded
        if (typeid(*r) == typeid(BAMRead)) {
            // The record knows the name's length (padding zeros aside): no scan for its end.
            const bam1_t& rec = static_cast<const BAMRead*>(r)->record();
            n = rec.core.l_qname > 0 ? rec.core.l_qname - 1 : 0;
            while (n > 0 && r->name[n - 1] == 0) --n;
            if (r->name == reinterpret_cast<const char*>(rec.data)) readable = (size_t)rec.data_len;
        } else {
            n = std::strlen(r->name);
        }
        size_t i = 0;
        for (; i + 16 <= n; i += 16) {
            uint64_t w0, w1;
            std::memcpy(&w0, r->name + i, 8);
            std::memcpy(&w1, r->name + i + 8, 8);
            a = (a ^ le64(w0)) * kPrime;
            b = (b ^ le64(w1)) * kPrime;
        }
        bool odd = false;  // the next word goes into lane b
        for (; i < n; i += 8) {
            uint64_t w = 0;
            const size_t k = n - i < 8 ? n - i : 8;
            if (i + 8 <= readable) {
                // A whole load inside the record, the bytes past the name masked off.
                std::memcpy(&w, r->name + i, 8);
                w = le64(w);
                if (k < 8) w &= (uint64_t{1} << (8 * k)) - 1;
            } else {
                for (size_t j = 0; j < k; ++j) w |= (uint64_t)(uint8_t)r->name[i + j] << (8 * j);
            }
            if (odd) b = (b ^ w) * kPrime;
            else a = (a ^ w) * kPrime;
            odd = !odd;
        }
        uint64_t h = (a ^ b) * kPrime;
        h = (h ^ (uint64_t)((int64_t)(int32_t)r->start + 1)) * kPrime;
        return (h ^ (uint64_t)r->flag) * kPrime;
    }

    class StatResult : public Result {
    public:
        std::string contig;
        uint64_t reads = 0;
        uint64_t hash = 0;
        uint64_t power = 1;
        void add(const Read* r) {
            ++reads;
            hash = hash * kBase + readHash(r);
            power *= kBase;
        }
    };

    class StatEngine : public Engine {
    public:
        using Engine::Engine;
        void start() override {
            Engine::start();
            result_ = std::make_unique<StatResult>();
            result_->contig = context->shard.contig ? context->shard.contig : "";
        }
        // Each read is counted in the window where it starts, so reads that reach into the next
        // window or shard are counted once.
        void step(Locus start, Locus end) override {
            if (!context->reads) return;
            context->reads->getReads(start, end, mask(), reads_);
            for (Read* r : reads_)
                if (r->start >= start && r->start < end) result_->add(r);
            context->reads->recycle(reads_);
            // Reads before this window are done with: the read source may drop them.
            wantedStart = end;
        }
        void processUnmapped() override {
            context->reads->getUnmapped(mask(), reads_);
            for (Read* r : reads_) result_->add(r);
            context->reads->recycle(reads_);
        }
        std::unique_ptr<Result> stop() override { return std::move(result_); }

    private:
        int mask() const { return static_cast<ReadStat*>(algo)->flagMask_; }
        std::unique_ptr<StatResult> result_;
        std::list<Read*> reads_;
    };

    void open() override {
        Algo::open();
        out_.open(path_);
    }
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override { return std::make_unique<StatEngine>(ctx, this); }
    void accumulate(const Shard*, std::unique_ptr<Result> result) override {
        auto* r = static_cast<StatResult*>(result.get());
        if (r->contig == NO_COOR) {
            unmapped_ += r->reads;
        } else {
            if (counts_.find(r->contig) == counts_.end()) order_.push_back(r->contig);
            counts_[r->contig] += r->reads;
        }
        hash_ = hash_ * r->power + r->hash;
    }
    void close() override {
        for (const std::string& c : order_) std::fprintf(out_.get(), "%s\t%" PRIu64 "\n", c.c_str(), counts_[c]);
        std::fprintf(out_.get(), "unmapped\t%" PRIu64 "\nhash\t%016" PRIx64 "\n", unmapped_, hash_);
        out_.commit();
    }
    bool skipsUnmapped() override { return false; }

private:
    std::string path_;
    int flagMask_ = 0;
    StagedFile out_;
    std::vector<std::string> order_;
    std::map<std::string, uint64_t> counts_;
    uint64_t unmapped_ = 0;
    uint64_t hash_ = 0;
};

TemplateAlgoBuilder<ReadStat> gReadStat("_ReadStat", "_ReadStat");

}  // namespace
