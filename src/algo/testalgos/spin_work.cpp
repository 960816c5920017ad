// _SpinWork: a hidden CPU-bound algo for measuring how the shard loop scales with threads.
//
//   _SpinWork [--work N] OUT
//     spends N rounds of integer mixing on every base of every window (no reads, no memory
//     traffic), folds the outcome of each shard into one checksum in genome order and writes
//     "<shards> <windows> <checksum>" to OUT. The checksum depends on the genome walked, not on
//     the thread count or the shard size, so a scaling run can also tell that no work was lost.
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "algo/algo.h"
#include "base/numbers.h"
#include "base/options.h"
#include "base/temp_files.h"

namespace {

uint64_t mix(uint64_t x) {
    x ^= x >> 31;
    x *= 0x7fb5d329728ea185ULL;
    x ^= x >> 27;
    x *= 0x81dadef4bc2dd44dULL;
    x ^= x >> 33;
    return x;
}

class SpinWork : public Algo {
public:
    SpinWork(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
        addMode(MODE_SHARDED);
        static const OptionSpec table[] = {
            {"work", required_argument, 0, "Mixing rounds per base of every window (default 4)"},
            {nullptr, 0, 0, nullptr},
        };
        OptionSet options(table);
        if (helpMode()) {
            std::fprintf(stderr, "Usage for %s:\n  driver -r ref.fa --algo %s [--work N] out.txt\n", name.c_str(),
                         name.c_str());
            options.printUsage(stderr, "Options for %s:\n", name.c_str());
            return;
        }
        int idx, c;
        while ((c = options.parse(argc, argv, &idx)) != -1) {
            long long work = 0;
            if (c != 0 || !readWholeInt(optarg, 0, LONG_MAX, &work))
                throw std::invalid_argument(name + ": unknown option or invalid --work");
            work_ = (long)work;
        }
        if (argc - optind != 1) throw std::invalid_argument(name + ": one output file expected");
        path_ = argv[optind];
        outputs.push_back(path_);
    }

    class SpinResult : public Result {
    public:
        uint64_t sum = 0;
        uint64_t windows = 0;
    };

    class SpinEngine : public Engine {
    public:
        SpinEngine(AlgoContext* ctx, SpinWork* algo) : Engine(ctx, algo), rounds(algo->work_) {}
        void start() override {
            Engine::start();
            result = std::make_unique<SpinResult>();
        }
        void step(Locus start, Locus end) override {
            uint64_t acc = 0;
            for (Locus p = start; p < end; ++p) {
                uint64_t x = p;
                for (long r = 0; r < rounds; ++r) x = mix(x + (uint64_t)r);
                acc += x;
            }
            result->sum += acc;
            ++result->windows;
        }
        std::unique_ptr<Result> stop() override { return std::move(result); }

    private:
        long rounds;
        std::unique_ptr<SpinResult> result;
    };

    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override { return std::make_unique<SpinEngine>(ctx, this); }

    void accumulate(const Shard*, std::unique_ptr<Result> r) override {
        auto* res = static_cast<SpinResult*>(r.get());
        sum_ += res->sum;
        windows_ += res->windows;
        ++shards_;
    }

    void close() override {
        StagedFile out;
        out.open(path_);
        std::fprintf(out.get(), "%" PRIu64 " %" PRIu64 " %016" PRIx64 "\n", shards_, windows_, sum_);
        out.commit();
    }

private:
    std::string path_;
    long work_ = 4;
    uint64_t sum_ = 0, windows_ = 0, shards_ = 0;
};

TemplateAlgoBuilder<SpinWork> gSpinWork("_SpinWork", "_test");

}  // namespace
