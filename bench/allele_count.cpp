// Allele-count models: sites per second for 1 to 1000 diploid samples at bi- and tri-allelic
// sites (the diploid model the engine uses), with realistic likelihoods: most samples hom-REF,
// a few carriers, a share without data.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "algo/allele_count.h"
#include "base/math_tables.h"

namespace {

std::vector<GenotypeLikelihoods> makeSite(int samples, int alts, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    const int g = alts == 1 ? 3 : 6;
    std::vector<GenotypeLikelihoods> out(samples);
    for (auto& s : out) {
        if (u(rng) < 0.05) continue;  // no data
        s.gl.assign(g, 0.0);
        int truth = u(rng) < 0.9 ? 0 : 1 + (int)(u(rng) * (g - 1));
        double depth = 5 + 25 * u(rng);
        for (int k = 0; k < g; ++k) s.gl[k] = k == truth ? 0.0 : -0.3 * depth * (1 + u(rng));
    }
    return out;
}

void BM_DiploidModel(benchmark::State& state) {
    const int samples = (int)state.range(0), alts = (int)state.range(1);
    growLog10Tables(2 * samples + 1);
    std::vector<std::vector<GenotypeLikelihoods>> sites;
    for (unsigned i = 0; i < 16; ++i) sites.push_back(makeSite(samples, alts, i));
    std::vector<double> pri(2 * samples + 1);
    double s = 0;
    for (int i = 1; i <= 2 * samples; ++i) {
        pri[i] = std::log10(0.001 / i);
        s += 0.001 / i;
    }
    pri[0] = std::log10(1 - s);
    AlleleCountResult r;
    size_t i = 0;
    for (auto _ : state) {
        MultiAllelicDiploidACModel::compute(alts, sites[i++ & 15], pri, r);
        benchmark::DoNotOptimize(r.log10PosteriorOfAC0);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("sites");
}

BENCHMARK(BM_DiploidModel)->ArgsProduct({{1, 10, 100, 1000}, {1, 2}});

}  // namespace
