// rANS block coding (orders 0 and 1) on quality-like data, against htslib's codec library
// (libhtscodecs, loaded at run time) coding the same bytes. Rows: BM_encode_ours/ORDER/SIZE,
// BM_encode_htscodecs/ORDER/SIZE (SIZE: the first SIZE bytes; a CRAM container has many small
// blocks besides the large quality block), BM_decode_ours/ORDER, BM_decode_htscodecs/ORDER;
// bytes_per_second counts uncompressed bytes. Compare ours with htscodecs row by row.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "readdata/cram/rANS_static.h"

namespace {

using Compress = unsigned char* (*)(unsigned char*, unsigned int, unsigned int*, int);
using Uncompress = unsigned char* (*)(unsigned char*, unsigned int, unsigned int*);

// Base-quality-like bytes: a slowly drifting level with noise, 38 symbols, 1 MiB.
const std::vector<unsigned char>& qualities() {
    static std::vector<unsigned char> q = [] {
        std::vector<unsigned char> v(1 << 20);
        std::mt19937 rng(5);
        int level = 35;
        for (auto& c : v) {
            if (rng() % 8 == 0) level = std::max(2, std::min(40, level + (int)(rng() % 5) - 2));
            int x = level + (int)(rng() % 7) - 3;
            c = (unsigned char)(33 + std::max(2, std::min(40, x)));
        }
        return v;
    }();
    return q;
}

std::vector<unsigned char> compressed(int order) {
    const auto& in = qualities();
    unsigned n = 0;
    unsigned char* p = rans_compress_by_order(in.data(), (unsigned)in.size(), &n, order);
    std::vector<unsigned char> v(p, p + n);
    std::free(p);
    return v;
}

void* htscodecs() {
    static void* lib = dlopen("libhtscodecs.so.2", RTLD_NOW | RTLD_LOCAL);
    return lib;
}

// Times one decoder on the compressed quality bytes of order state.range(0).
void decodeLoop(benchmark::State& state, Uncompress un) {
    auto c = compressed((int)state.range(0));
    for (auto _ : state) {
        unsigned n = 0;
        unsigned char* p = un(c.data(), (unsigned)c.size(), &n);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)qualities().size());
}

// Times one encoder on the first state.range(1) quality bytes at order state.range(0).
void encodeLoop(benchmark::State& state, Compress co) {
    std::vector<unsigned char> in(qualities().begin(), qualities().begin() + state.range(1));
    int order = (int)state.range(0);
    for (auto _ : state) {
        unsigned n = 0;
        unsigned char* p = co(in.data(), (unsigned)in.size(), &n, order);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}

void BM_encode_ours(benchmark::State& state) {
    encodeLoop(state, [](unsigned char* in, unsigned int size, unsigned int* n, int order) {
        return rans_compress_by_order(in, size, n, order);
    });
}

void BM_encode_htscodecs(benchmark::State& state) {
    auto co = htscodecs() ? (Compress)dlsym(htscodecs(), "rans_compress") : nullptr;
    if (!co) {
        state.SkipWithError("libhtscodecs.so.2 (Debian libhtscodecs2) not found");
        return;
    }
    encodeLoop(state, co);
}

void BM_decode_ours(benchmark::State& state) {
    decodeLoop(state, [](unsigned char* in, unsigned int size, unsigned int* n) { return rans_uncompress_any(in, size, n); });
}

void BM_decode_htscodecs(benchmark::State& state) {
    auto un = htscodecs() ? (Uncompress)dlsym(htscodecs(), "rans_uncompress") : nullptr;
    if (!un) {
        state.SkipWithError("libhtscodecs.so.2 (Debian libhtscodecs2) not found");
        return;
    }
    decodeLoop(state, un);
}

}  // namespace

BENCHMARK(BM_encode_ours)->ArgsProduct({{0, 1}, {4096, 1 << 20}});
BENCHMARK(BM_encode_htscodecs)->ArgsProduct({{0, 1}, {4096, 1 << 20}});
BENCHMARK(BM_decode_ours)->Arg(0)->Arg(1);
BENCHMARK(BM_decode_htscodecs)->Arg(0)->Arg(1);
