// The somatic caller's set-up tables (power by depth, the genotype cache) and the cached model's
// per-base cost. bench/power_tables.sh compares the table set-up with scipy.
#include "algo/zadu/diploid_model.h"
#include "algo/zadu/power_calculator.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

const double kPowerErrorRate = static_cast<double>(0.001f);

// The three power tables of the pileup caller at depth limit 1024.
void BM_PowerTables(benchmark::State& state) {
    for (auto _ : state) {
        TumorPowerTable tumor;
        tumor.init(1024, kPowerErrorRate, 0.02, 6.3, 0.3, 1.0);
        PowerCalculator strand;
        strand.init(1024, kPowerErrorRate, 0.0, 2.0, 1.0);
        NormalPowerTable normal;
        normal.init(1024, kPowerErrorRate, 2.2);
        benchmark::DoNotOptimize(tumor.power(500) + strand.power(500, 0.3) + normal.power(500));
    }
}

void BM_GenotypeCacheInit(benchmark::State& state) {
    for (auto _ : state) {
        VarAlleleDiploidModelWithCache germline;
        germline.init(0.5, 0.0);
        benchmark::ClobberMemory();
    }
}

// 10^7 cached addBase calls per iteration.
void BM_CachedAddBase(benchmark::State& state) {
    VarAlleleDiploidModelWithCache germline;
    germline.init(0.5, 0.0);
    for (auto _ : state) {
        double L[10] = {0};
        uint32_t x = 12345;
        for (int i = 0; i < 10000000; ++i) {
            x = x * 1664525u + 1013904223u;
            germline.addBase(x >> 30, (x >> 28) & 3, (x >> 20) & 63, L);
        }
        benchmark::DoNotOptimize(L[0]);
    }
    state.SetItemsProcessed(state.iterations() * 10000000);
}

}  // namespace

BENCHMARK(BM_PowerTables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenotypeCacheInit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedAddBase)->Unit(benchmark::kMillisecond);
