// BGZF compression and decompression throughput against bgzip on the same file.
//
// Input: the uncompressed file named by BGZF_BENCH_INPUT (bench/bgzf_throughput.sh makes one of
// about 1 GB from a real BAM). Each case runs at 1, 2, 4 and 8 threads; "ours" and "bgzip" are
// timed the same way (wall clock, file in, file out). The script turns the JSON into ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/coop/thread_coop.h"
#include "readdata/io/bgzf_handle.h"

namespace {

const char* input() {
    const char* p = getenv("BGZF_BENCH_INPUT");
    return p ? p : "";
}

std::string workDir() {
    const char* d = getenv("BGZF_BENCH_DIR");
    return d ? d : "/tmp";
}

off_t sizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool haveInput(benchmark::State& state) {
    if (sizeOf(input()) > 0) return true;
    state.SkipWithError("set BGZF_BENCH_INPUT to an uncompressed file");
    return false;
}

std::string bgzipCompressed() { return workDir() + "/bgzf_bench_bgzip.gz"; }

void compressOurs(const std::string& in, const std::string& out, int threads) {
    std::unique_ptr<thread_coop> pool;
    std::unique_ptr<IOHandle> src(IOHandle::create(in.c_str(), "r"));
    src->set_bufsize(1 << 20);
    BGZFHandle w(IOHandle::create(out.c_str(), "w"), 6);
    if (threads > 1) {
        pool = std::make_unique<thread_coop>();
        pool->start_workers(threads);
        w.set_async(pool.get(), nullptr, nullptr);
    }
    std::vector<char> buf(1 << 20);
    ssize_t k;
    while ((k = src->read(buf.data(), buf.size())) > 0) w.write(buf.data(), (size_t)k);
    if (w.close() != 0) fprintf(stderr, "compression failed: %s\n", w.strerror());
    if (pool) pool->shutdown();
}

// The address of the first block at or after `from`, found by its fixed header bytes.
off_t blockAtOrAfter(const std::string& path, off_t from, off_t size) {
    if (from == 0) return 0;
    static const unsigned char sig[] = {31, 139, 8, 4};
    static const unsigned char sig2[] = {6, 0, 66, 67, 2, 0};
    std::unique_ptr<IOHandle> h(IOHandle::create(path.c_str(), "r"));
    std::vector<unsigned char> buf(1 << 17);
    h->seek(from, SEEK_SET);
    ssize_t n = h->read(buf.data(), buf.size());
    for (ssize_t i = 0; i + 16 <= n; ++i)
        if (!memcmp(&buf[i], sig, 4) && !memcmp(&buf[i + 10], sig2, 6)) return from + i;
    return size;
}

// N readers made with dup, each taking one slice of the file's blocks.
void decompressOurs(const std::string& in, int threads) {
    off_t size = sizeOf(in);
    std::vector<off_t> cut(threads + 1);
    for (int i = 0; i <= threads; ++i) cut[i] = i == threads ? size : blockAtOrAfter(in, size / threads * i, size);
    BGZFHandle r(IOHandle::create(in.c_str(), "r"), -1);
    auto slice = [&](IOHandle* h, off_t begin, off_t end) {
        std::vector<char> buf(65536);
        h->seek(begin << 16, SEEK_SET);
        // Reads stop at the first block of the next slice (decoding at most that one twice).
        while ((h->seek(0, SEEK_CUR) >> 16) < end)
            if (h->read(buf.data(), buf.size()) <= 0) break;
    };
    if (threads == 1) {
        slice(&r, 0, size);
        return;
    }
    thread_coop pool;
    pool.start_workers(threads);
    std::vector<std::unique_ptr<IOHandle>> dups;
    std::vector<std::future<void>> futs;
    for (int i = 0; i < threads; ++i) {
        dups.emplace_back(r.dup());
        IOHandle* d = dups.back().get();
        off_t b = cut[i], e = cut[i + 1];
        futs.push_back(pool.submit([&slice, d, b, e] { slice(d, b, e); }));
    }
    pool.wait_all(futs.begin(), futs.end());
    dups.clear();
    pool.shutdown();
}

void run(const std::string& cmd) {
    if (system(cmd.c_str()) != 0) fprintf(stderr, "failed: %s\n", cmd.c_str());
}

void BM_Compress(benchmark::State& state) {
    if (!haveInput(state)) return;
    int threads = (int)state.range(0);
    bool ours = state.range(1) == 0;
    std::string out = workDir() + "/bgzf_bench_out.gz";
    for (auto _ : state) {
        if (ours)
            compressOurs(input(), out, threads);
        else
            run("bgzip -l 6 -@" + std::to_string(threads) + " -c " + input() + " > " + out);
    }
    state.SetBytesProcessed(state.iterations() * sizeOf(input()));
    state.SetLabel(ours ? "ours" : "bgzip");
    unlink(out.c_str());
}

void BM_Decompress(benchmark::State& state) {
    if (!haveInput(state)) return;
    int threads = (int)state.range(0);
    bool ours = state.range(1) == 0;
    // Both tools read the same file: the one bgzip wrote.
    if (sizeOf(bgzipCompressed()) <= 0) run(std::string("bgzip -l 6 -@4 -c ") + input() + " > " + bgzipCompressed());
    for (auto _ : state) {
        if (ours)
            decompressOurs(bgzipCompressed(), threads);
        else
            run("bgzip -d -@" + std::to_string(threads) + " -c " + bgzipCompressed() + " > /dev/null");
    }
    state.SetBytesProcessed(state.iterations() * sizeOf(input()));
    state.SetLabel(ours ? "ours" : "bgzip");
}

}  // namespace

BENCHMARK(BM_Compress)
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->ArgNames({"threads", "bgzip"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);
BENCHMARK(BM_Decompress)
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->ArgNames({"threads", "bgzip"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);
