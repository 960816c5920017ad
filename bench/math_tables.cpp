// log10 of a sum: table look-up against the direct formula.
#include "base/math_tables.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// Compares ways of adding two numbers held as log10 values. Each benchmark draws the same 4096
// values between -12 and 0 and combines neighbours, giving 4095 additions per pass, and sums the
// results so that none can be optimised away.
std::vector<double> inputs(size_t n) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> d(-12.0, 0.0);
    std::vector<double> v(n);
    for (double& x : v) x = d(rng);
    return v;
}

void BM_log10AddTable(benchmark::State& state) {
    auto v = inputs(4096);
    for (auto _ : state) {
        double acc = 0;
        for (size_t i = 0; i + 1 < v.size(); ++i) acc += log10Add(v[i], v[i + 1]);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations() * (v.size() - 1));
}

void BM_log10AddTableFloat(benchmark::State& state) {
    auto d = inputs(4096);
    // Narrowed once before timing, so the loop does not pay for the conversion.
    std::vector<float> v(d.begin(), d.end());
    for (auto _ : state) {
        float acc = 0;
        for (size_t i = 0; i + 1 < v.size(); ++i) acc += log10Add(v[i], v[i + 1]);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations() * (v.size() - 1));
}

void BM_log10AddDirect(benchmark::State& state) {
    auto v = inputs(4096);
    for (auto _ : state) {
        double acc = 0;
        // Two powers and one logarithm per pair: -1 and -1 give log10(0.1 + 0.1), about -0.699.
        for (size_t i = 0; i + 1 < v.size(); ++i)
            acc += std::log10(std::pow(10.0, v[i]) + std::pow(10.0, v[i + 1]));
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations() * (v.size() - 1));
}

}  // namespace

BENCHMARK(BM_log10AddTable);
BENCHMARK(BM_log10AddTableFloat);
BENCHMARK(BM_log10AddDirect);
