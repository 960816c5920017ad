// Region queries on an indexed VCF: our reader (VCFCache) against `tabix -R` on the same regions.
//
// Environment (bench/vcf_index.sh sets it):
//   VCF_QUERY_REGIONS  the regions, one "contig<TAB>start<TAB>end" line each (1-based, inclusive)
//   VCF_QUERY_PLAIN    a plain VCF with its ".idx", read by our reader      (case plain)
//   VCF_QUERY_OURS_GZ  a BGZF VCF with the ".tbi" we wrote, read by our reader (case gz)
//   VCF_QUERY_PEER_GZ  a bgzip copy with the index of `tabix -p vcf`, read by tabix (case tabix)
// Each iteration opens the file and its index afresh, answers every region and writes one line per
// region (its record count and positions) to /dev/null, as tabix writes the records it finds. The
// regions are answered in the order `tabix -R` answers them: grouped by contig in the order the
// contigs first appear in the list, by start within a contig, repeats kept. Run with repetitions
// and random interleaving: the ratios of the medians hold on a loaded machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "readdata/vcf/vcf_cache.h"

namespace {

struct Region {
    std::string contig;
    Locus start, end;  // 0-based, half open
};

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

const std::vector<Region>& regions() {
    static std::vector<Region> out = [] {
        std::vector<Region> v;
        std::ifstream in(env("VCF_QUERY_REGIONS"));
        std::string c;
        long s, e;
        std::map<std::string, size_t> rank;  // contig -> order of first appearance
        while (in >> c >> s >> e) {
            rank.emplace(c, rank.size());
            v.push_back(Region{c, (Locus)(s - 1), (Locus)e});
        }
        std::stable_sort(v.begin(), v.end(), [&](const Region& a, const Region& b) {
            const size_t ra = rank[a.contig], rb = rank[b.contig];
            return ra != rb ? ra < rb : a.start != b.start ? a.start < b.start : a.end < b.end;
        });
        return v;
    }();
    return out;
}

void queryOurs(benchmark::State& state, const char* var) {
    const std::string path = env(var);
    if (path.empty() || regions().empty()) {
        state.SkipWithError("set VCF_QUERY_REGIONS and the file variables (see bench/vcf_index.sh)");
        return;
    }
    uint64_t found = 0;
    for (auto _ : state) {
        FILE* sink = std::fopen("/dev/null", "w");
        VCFCache cache(path.c_str());
        std::vector<const VCFCache::Event*> evs;
        found = 0;
        for (const Region& r : regions()) {
            cache.setContig(r.contig.c_str());
            cache.setRange(r.start, r.end);
            evs.clear();
            cache.getEvents(r.start, r.end, evs);
            std::fprintf(sink, "%s:%u-%u %zu", r.contig.c_str(), r.start + 1, r.end, evs.size());
            for (const VCFCache::Event* e : evs) std::fprintf(sink, " %u", e->pos + 1);
            std::fputc('\n', sink);
            found += evs.size();
        }
        std::fclose(sink);
    }
    state.counters["records"] = (double)found;
}

void BM_QueryPlain(benchmark::State& state) { queryOurs(state, "VCF_QUERY_PLAIN"); }
void BM_QueryGz(benchmark::State& state) { queryOurs(state, "VCF_QUERY_OURS_GZ"); }

void BM_QueryTabix(benchmark::State& state) {
    const std::string path = env("VCF_QUERY_PEER_GZ");
    if (path.empty() || regions().empty()) {
        state.SkipWithError("set VCF_QUERY_REGIONS and VCF_QUERY_PEER_GZ (see bench/vcf_index.sh)");
        return;
    }
    const std::string cmd = "tabix -R '" + env("VCF_QUERY_REGIONS") + "' '" + path + "' > /dev/null";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("tabix failed");
}

BENCHMARK(BM_QueryPlain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_QueryGz)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_QueryTabix)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
