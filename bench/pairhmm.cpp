// Pair-HMM engines: matrix cells per second on 2,000 reads of 150 bases against 16 haplotypes of
// 300 to 600 bases, visited in sorted order as the callers do. Float engines also report the share
// of results below the single-precision floor (those the callers recompute in double precision).
//
//   bench_pairhmm                      every engine, and the front with the default engines (on
//                                      those haplotypes, and on a region of event combinations)
//   bench_pairhmm --benchmark_filter=avx
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "algo/vcall/pairhmm.h"
#include "algo/vcall/pairhmm_engine.h"

namespace {

// Measures pair-HMM speed at two levels: single engines driven directly, one read and haplotype at
// a time, and the batch call computeLikelihoods with its default choice of engine. Inputs come
// from fixed seeds and are built once in function-local statics, because the library may enter a
// benchmark function several times while it settles the iteration count. The read and allele
// records hold pointers into those static strings, which therefore have to stay unchanged. Each
// benchmark reports cells as a rate, the full read-by-haplotype area divided by elapsed time.
struct Data {
    std::vector<std::string> haps;
    std::vector<std::string> reads;
    std::vector<std::vector<uint8_t>> quals;
    double cells = 0;
};

const Data& data() {
    static const Data d = [] {
        Data d;
        std::mt19937 rng(1234);
        const char* acgt = "ACGT";
        std::uniform_int_distribution<int> base(0, 3);
        std::string ref(600, 'A');
        for (char& c : ref) c = acgt[base(rng)];
        // 16 haplotypes: windows of 300..600 bases of the region with a few variants each.
        std::uniform_int_distribution<int> len(300, 600), var(0, 9);
        for (int h = 0; h < 16; ++h) {
            const int L = len(rng);
            // Windows are centred on the region: 300 bases start at 150, 600 bases start at 0.
            std::string s = ref.substr((600 - L) / 2, L);
            for (int k = 0; k < 1 + h % 3; ++k) {
                // Rebuilt for each edit because the length changes; stopping at size - 2 leaves
                // two bases for the erase below.
                std::uniform_int_distribution<int> at(0, static_cast<int>(s.size()) - 2);
                const int p = at(rng);
                switch (var(rng) % 3) {
                    // Steps to the next letter in ACGT order, wrapping T to A, so the base really
                    // changes.
                    case 0: s[p] = acgt[(std::string("ACGT").find(s[p]) + 1) % 4]; break;
                    case 1: s.insert(p, "TG"); break;
                    default: s.erase(p, 2); break;
                }
            }
            d.haps.push_back(s);
        }
        // Sorting happens before any pointer to these strings is taken, and puts haplotypes with a
        // common beginning next to each other.
        std::sort(d.haps.begin(), d.haps.end());
        // Reads start at 150 to 300 and so end by 450, inside the stretch that even the shortest
        // haplotype window covers before its edits.
        std::uniform_int_distribution<int> start(150, 300), q(20, 40), err(0, 99);
        for (int r = 0; r < 2000; ++r) {
            std::string s = ref.substr(start(rng), 150);
            // One base in a hundred is redrawn, and a quarter of the redraws give the same letter,
            // so about 0.75% end up as mismatches.
            for (char& c : s)
                if (err(rng) == 0) c = acgt[base(rng)];
            d.reads.push_back(s);
            std::vector<uint8_t> qs(150);
            for (auto& v : qs) v = static_cast<uint8_t>(q(rng));
            d.quals.push_back(qs);
        }
        for (const auto& r : d.reads)
            for (const auto& h : d.haps) d.cells += static_cast<double>(r.size()) * h.size();
        return d;
    }();
    return d;
}

void engineBench(benchmark::State& state, const char* name) {
    const Data& d = data();
    // A null engine marks the row as skipped with a message, and the remaining engines still run.
    auto e = PairHMM::createEngine(name);
    if (!e) {
        state.SkipWithError("engine not supported on this processor");
        return;
    }
    // The engine is sized for the longest haplotype before the first compute, so no resizing falls
    // inside the timed loop.
    int hmax = 0;
    for (const auto& h : d.haps) hmax = std::max<int>(hmax, static_cast<int>(h.size()));
    e->resize(150, hmax, 150);
    size_t below = 0, total = 0;
    ScopedFlushToZero ftz;
    for (auto _ : state) {
        for (size_t r = 0; r < d.reads.size(); ++r) {
            const auto& q = d.quals[r];
            // Priors depend on the read alone, so they are set once per read and serve all 16
            // haplotypes; their cost is part of the measured time.
            for (int i = 0; i < 150; ++i) e->setPrior(150, i, q[i], 45, 45, 10);
            for (const auto& h : d.haps) {
                double v = e->compute(150, d.reads[r].data(), static_cast<int>(h.size()), h.data(), false);
                below += v < PairHMM::kFloatFloor;
                ++total;
                benchmark::DoNotOptimize(v);
            }
        }
    }
    state.counters["cells"] = benchmark::Counter(d.cells * state.iterations(), benchmark::Counter::kIsRate);
    // Float engines are told apart by the first letter of the name: frh gets this counter, drh
    // does not.
    if (name[0] == 'f') state.counters["redo_share"] = total ? static_cast<double>(below) / total : 0.0;
}

void frontBench(benchmark::State& state) {
    const Data& d = data();
    std::vector<PairHMMRead> reads(d.reads.size());
    for (size_t r = 0; r < reads.size(); ++r) {
        reads[r].bases = d.reads[r].c_str();
        reads[r].quals = d.quals[r].data();
        reads[r].mapq = 60;
        reads[r].eoff = 150;
    }
    std::vector<Allele> haps;
    for (const auto& h : d.haps) haps.push_back({h.c_str(), static_cast<int>(h.size()), 0});
    PairHMM hmm(0);
    // One slot per read and haplotype pair, 2,000 x 16 = 32,000 values.
    std::vector<double> out(reads.size() * haps.size());
    for (auto _ : state) {
        // Every pass starts from a zeroed table; the fill is timed along with the call.
        std::fill(out.begin(), out.end(), 0.0);
        PairHMM::computeLikelihoods(&hmm, reads, haps, out.data(), 0, static_cast<unsigned>(reads.size()), 0);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["cells"] = benchmark::Counter(d.cells * state.iterations(), benchmark::Counter::kIsRate);
    state.SetLabel(PairHMMCpu::detect().defaultEngine());
}

// A region as assembly gives it: 32 haplotypes of 320 bases from every combination of five events
// (three substitutions, an insertion, a deletion), so that haplotypes share long prefixes and
// suffixes, and 1,000 reads of 150 bases. Cells counts every read against every haplotype in full.
void frontEventsBench(benchmark::State& state) {
    static const auto set = [] {
        std::mt19937 rng(4321);
        const char* acgt = "ACGT";
        std::uniform_int_distribution<int> base(0, 3);
        std::string ref(320, 'A');
        for (char& c : ref) c = acgt[base(rng)];
        std::vector<std::string> haps;
        // Each bit of mask switches one event on. Mask 9, binary 01001, gives the substitution at
        // 40 and the GT insertion at 170; mask 0 leaves the reference as it is.
        for (int mask = 0; mask < 32; ++mask) {
            std::string h = ref;
            // Substitutions at 40, 130 and 220 go in before the insertion and deletion, while
            // offsets still match the reference. A becomes C and any other base becomes A, so the
            // event never leaves the base unchanged.
            for (int e = 0; e < 3; ++e)
                if (mask >> e & 1) h[40 + 90 * e] = h[40 + 90 * e] == 'A' ? 'C' : 'A';
            if (mask & 8) h.insert(170, "GT");
            if (mask & 16) h.erase(250, 3);
            haps.push_back(h);
        }
        std::vector<std::string> reads;
        std::vector<std::vector<uint8_t>> quals;
        std::uniform_int_distribution<int> start(0, 170), q(20, 40), err(0, 99);
        // Source haplotypes are taken in turn, so each of the 32 supplies 31 or 32 of the 1,000
        // reads.
        for (int r = 0; r < 1000; ++r) {
            std::string s = haps[r % 32].substr(start(rng), 150);
            for (char& c : s)
                if (err(rng) == 0) c = acgt[base(rng)];
            reads.push_back(s);
            std::vector<uint8_t> qs(150);
            for (auto& v : qs) v = static_cast<uint8_t>(q(rng));
            quals.push_back(qs);
        }
        return std::make_tuple(haps, reads, quals);
    }();
    // These names refer to the static tuple rather than a copy, so the c_str and data pointers
    // taken below stay valid across calls.
    const auto& [hapSeqs, readSeqs, quals] = set;
    std::vector<PairHMMRead> reads(readSeqs.size());
    for (size_t r = 0; r < reads.size(); ++r) {
        reads[r].bases = readSeqs[r].c_str();
        reads[r].quals = quals[r].data();
        reads[r].mapq = 60;
        reads[r].eoff = 150;
    }
    std::vector<Allele> haps;
    double cells = 0;
    for (const auto& h : hapSeqs) {
        haps.push_back({h.c_str(), static_cast<int>(h.size()), 0});
        cells += 150.0 * h.size() * reads.size();
    }
    PairHMM hmm(0);
    std::vector<double> out(reads.size() * haps.size());
    for (auto _ : state) {
        std::fill(out.begin(), out.end(), 0.0);
        PairHMM::computeLikelihoods(&hmm, reads, haps, out.data(), 0, static_cast<unsigned>(reads.size()), 0);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["cells"] = benchmark::Counter(cells * state.iterations(), benchmark::Counter::kIsRate);
    state.SetLabel(PairHMMCpu::detect().defaultEngine());
}

}  // namespace

// The argument is used twice, as the row's name and, turned into a string, as the name given to
// createEngine, so it has to be spelled exactly as the engine is.
#define ENGINE(n) BENCHMARK_CAPTURE(engineBench, n, #n)->Unit(benchmark::kMillisecond)->MinTime(2.0)
ENGINE(frh);
ENGINE(fhr);
ENGINE(drh);
ENGINE(dhr);
ENGINE(frhsse);
ENGINE(fhrsse);
ENGINE(drhsse);
ENGINE(dhrsse);
ENGINE(frhavx);
ENGINE(fhravx);
ENGINE(drhavx);
ENGINE(dhravx);
BENCHMARK(frontBench)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(frontEventsBench)->Unit(benchmark::kMillisecond)->MinTime(2.0);
