// crc32Update against zlib's crc32 on BGZF-block-sized and larger buffers.
#include "base/crc32.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>
#include <zlib.h>

namespace {

// Measures checksum throughput of the two implementations over the same pseudo-random bytes. The
// fixed seed gives both the same buffer at a given size, filled before the timed loop, so bytes
// per second can be compared row by row.
std::vector<unsigned char> buffer(size_t size) {
    std::mt19937 gen(1);
    std::vector<unsigned char> v(size);
    for (auto& b : v) b = static_cast<unsigned char>(gen());
    return v;
}

void BM_crc32Update(benchmark::State& state) {
    auto data = buffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crc32Update(0, data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_zlibCrc32(benchmark::State& state) {
    auto data = buffer(static_cast<size_t>(state.range(0)));
    // zlib takes the length as uInt; the largest buffer here, 1 << 20 bytes, fits easily.
    for (auto _ : state) benchmark::DoNotOptimize(crc32(0, data.data(), static_cast<uInt>(data.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_crc32Update)->Arg(256)->Arg(65280)->Arg(1 << 20);
BENCHMARK(BM_zlibCrc32)->Arg(256)->Arg(65280)->Arg(1 << 20);
