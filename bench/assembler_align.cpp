// Candidate-haplotype alignment of one assembly graph: a sorted batch of 128 haplotypes of a
// 400-base region (one or two substitutions or short indels each) aligned to the reference one by
// one, through the buffered alignment reusing the rows neighbouring haplotypes share, and through
// the buffered alignment without reuse.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"

namespace {

// Times haplotype-to-reference alignment in three ways over one shared input. The batch is built
// on first use from a fixed seed and then kept, so the three rows align identical strings. The
// one-by-one row carries nothing between haplotypes. The other two go through run, where the plan
// made for one haplotype also yields the prefix and suffix counts handed to the next, so the
// haplotypes have to be visited in batch order.
struct Batch {
    std::string ref;
    std::vector<std::string> haps;
};

const Batch& batch() {
    static Batch b = [] {
        Batch x;
        std::mt19937 rng(17);
        for (int i = 0; i < 400; ++i) x.ref += "ACGT"[rng() % 4];
        while (x.haps.size() < 128) {
            std::string h = x.ref;
            const int n = 1 + static_cast<int>(rng() % 2);
            for (int k = 0; k < n; ++k) {
                // Offsets run from 20 to 379, so even after an earlier deletion of three bases
                // (length 397) an erase of three more stays inside the string.
                const int p = 20 + static_cast<int>(rng() % 360);
                switch (rng() % 3) {
                    case 0: h[static_cast<size_t>(p)] = "ACGT"[rng() % 4]; break;
                    case 1: h.insert(h.begin() + p, "ACGT"[rng() % 4]); break;
                    default: h.erase(h.begin() + p, h.begin() + p + 1 + static_cast<int>(rng() % 3)); break;
                }
            }
            // A substitution can draw the base already there, so a copy may equal the reference or
            // an earlier haplotype; only distinct strings count towards the 128.
            if (std::find(x.haps.begin(), x.haps.end(), h) == x.haps.end()) x.haps.push_back(h);
        }
        std::sort(x.haps.begin(), x.haps.end());
        return x;
    }();
    return b;
}

void BM_OneByOne(benchmark::State& state) {
    const Batch& b = batch();
    Cigar c;
    for (auto _ : state)
        for (const auto& h : b.haps)
            benchmark::DoNotOptimize(alignHapToRef(b.ref.data(), 400, h.data(), static_cast<int>(h.size()), c));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(b.haps.size()));
}

void run(benchmark::State& state, bool reuse) {
    const Batch& b = batch();
    AlignWorkspace w;
    size_t maxLen = 0;
    for (const auto& h : b.haps) maxLen = std::max(maxLen, h.size());
    Cigar c;
    for (auto _ : state) {
        reserveAlignWorkspace(w, 400, static_cast<int>(maxLen));
        int prefix = 0, suffix = 1;
        for (size_t i = 0; i < b.haps.size(); ++i) {
            const std::string& h = b.haps[i];
            const std::string* next = i + 1 < b.haps.size() ? &b.haps[i + 1] : nullptr;
            int nr = 0, ns = 0;
            AnchorRows rows = planAnchorRows(h.data(), static_cast<int>(h.size()), next ? next->data() : nullptr,
                                             next ? static_cast<int>(next->size()) : 0, prefix, suffix, nr, ns);
            // The plan above is computed in both cases, so its cost does not show up as a
            // difference between the two rows.
            if (!reuse) rows = AnchorRows{0, static_cast<int>(h.size()) + 20, 1, 0};
            const bool ok = alignHapToRefBuffered(b.ref.data(), 400, h.data(), static_cast<int>(h.size()), c, w, rows);
            // A failed alignment passes nothing on: the next haplotype starts from 0 and 1, like
            // the first of the batch.
            prefix = ok && reuse ? nr : 0;
            suffix = ok && reuse ? ns : 1;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(b.haps.size()));
}

void BM_BufferedReuse(benchmark::State& state) { run(state, true); }
void BM_BufferedNoReuse(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_OneByOne)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BufferedReuse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BufferedNoReuse)->Unit(benchmark::kMillisecond);

}  // namespace
