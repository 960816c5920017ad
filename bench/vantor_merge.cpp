// Vantor's final merge (mergeVantorCalls) on the files bench/vantor_merge.sh makes: the small-variant
// VCF VANTOR_BENCH_SMALL, the SV VCF VANTOR_BENCH_SV, the output VANTOR_BENCH_OUT, masks of 1000
// bases. The argument is the thread count: 1 runs without a pool, more compresses the output's
// blocks on a pool of that many workers. The script times each run as a process of its own
// (wall time and peak memory) beside bcftools.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "algo/zadu/RUzozo/vantor_merge.h"
#include "base/coop/thread_coop.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_merge.h"

namespace {

void FinalMerge(benchmark::State& state) {
    const char* small = std::getenv("VANTOR_BENCH_SMALL");
    const char* sv = std::getenv("VANTOR_BENCH_SV");
    const char* out = std::getenv("VANTOR_BENCH_OUT");
    if (!small || !sv || !out) {
        state.SkipWithError("set VANTOR_BENCH_SMALL, VANTOR_BENCH_SV and VANTOR_BENCH_OUT");
        return;
    }
    // The reference contigs, as the small-variant VCF's header lists them.
    VCFHeader header;
    readVcfHeader(small, &header);
    const std::map<std::string, std::vector<Contig>> groups = header.getContigs();
    if (groups.empty()) {
        state.SkipWithError("the small-variant VCF has no contig lines");
        return;
    }
    const int threads = (int)state.range(0);
    thread_coop pool;
    if (threads > 1) pool.start_workers(threads);
    VantorCallMerge m;
    m.smallVariantVcf = small;
    m.svVcf = sv;
    m.output = out;
    m.maskExt = 1000;
    m.contigs = &groups.begin()->second;
    m.coop = threads > 1 ? &pool : nullptr;
    VantorCallMergeCounts n;
    for (auto _ : state) n = mergeVantorCalls(m);
    pool.shutdown();
    state.counters["small"] = (double)n.smallVariants;
    state.counters["masked"] = (double)n.masked;
    state.counters["svs"] = (double)n.svs;
}

}  // namespace

BENCHMARK(FinalMerge)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
