// Smith-Waterman throughput: 150-letter reads against 400-letter haplotypes, the read
// realignment workload of the haplotype callers, against parasail's striped SSE kernels on the
// same pairs. Run: bench_sw_alignment; the Ratio benchmark reports our alignments per second
// divided by parasail's.
#include <benchmark/benchmark.h>

#include <time.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "algo/smithwaterman/anchor_workspace.h"
#include "algo/smithwaterman/sw_matrix.h"
#include "algo/smithwaterman/sw_pairwise_alignment.h"
#include "algo/smithwaterman/sw_row_kernels.h"

#include <algorithm>

#ifdef MORVATEL_HAVE_PARASAIL
#include <parasail.h>
#endif

using namespace SMITHWATERMAN;

namespace {

// Thread CPU time: the machine may be shared, and wall time would charge us for other work.
double cpuSeconds() {
    timespec ts;
    // This clock counts only the calling thread, so work an aligner hands to other threads would
    // not be measured. The value has no meaning by itself; callers subtract two readings.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The braced initialisers below fill the fields by position, haplotype first, so the order of the
// two must stay.
struct Pair {
    std::string hap, read;
};

// Reads drawn from the haplotypes with about 1% substitutions and an occasional short indel.
const std::vector<Pair>& pairs() {
    // Built once, on the first call, and shared by the benchmarks here. The fixed seed gives each
    // run of a build the same pairs, so figures of separate runs can be compared.
    static const std::vector<Pair> all = [] {
        std::mt19937 rng(42);
        const char* letters = "ACGT";
        // The largest start, 250, leaves exactly 150 of the 400 letters, so substr never returns a
        // short read.
        std::uniform_int_distribution<int> base(0, 3), start(0, 250), percent(0, 99);
        std::vector<Pair> v;
        for (int n = 0; n < 256; ++n) {
            std::string hap(400, 'A');
            for (auto& c : hap) c = letters[base(rng)];
            std::string read = hap.substr(start(rng), 150);
            // One letter in a hundred on average is redrawn from all four, so about a quarter of
            // the redraws leave the letter as it was.
            for (auto& c : read)
                if (percent(rng) == 0) c = letters[base(rng)];
            // A quarter of the reads lose three letters and stay at 147. Another quarter gain two
            // and reach 152, which the substr below cuts back to 150. The other half have no
            // indel. No read is therefore longer than 150, which the row width in BM_AffineRows
            // relies on.
            if (n % 4 == 0) read.erase(70, 3);
            if (n % 4 == 1) read.insert(80, "TG");
            v.push_back({hap, read.substr(0, 150)});
        }
        return v;
    }();
    return all;
}

// One pass over all the pairs, returning the CPU seconds it took. The caller owns the aligner and
// the cigar, so their setup stays outside the measured time and the cigar's storage can serve
// again from pair to pair.
double oursOnce(SWPairwiseAlignment& sw, Cigar& cigar, int64_t& checksum) {
    const double t0 = cpuSeconds();
    for (const Pair& p : pairs()) {
        cigar.clear();
        SWResult r;
        r.cigar = &cigar;
        sw.align(&r, p.hap.data(), static_cast<int>(p.hap.size()), p.read.data(),
                 static_cast<int>(p.read.size()), &defaultSWParameters, nullptr, 0);
        // Summing the results gives them a use beyond the loop; callers pass the sum to
        // DoNotOptimize so that the alignments cannot be dropped as dead code.
        checksum += r.score + r.offset;
    }
    return cpuSeconds() - t0;
}

void BM_SWPairwiseAlignment(benchmark::State& state) {
    SWPairwiseAlignment sw(false, SOFTCLIP);
    Cigar cigar;
    int64_t checksum = 0;
    // The returned seconds are ignored here, since the library does its own timing; BM_Ratio is
    // the caller that needs them.
    for (auto _ : state) oursOnce(sw, cigar, checksum);
    benchmark::DoNotOptimize(checksum);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pairs().size()));
}
BENCHMARK(BM_SWPairwiseAlignment)->Unit(benchmark::kMillisecond);

// The commonest read of realignment after an exact one: a piece of its haplotype with one
// sequencing error and no indel, mostly answered without a fill.
void BM_OneSubstitution(benchmark::State& state) {
    static const std::vector<Pair> reads = [] {
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> base(1, 3), at(0, 149);
        std::vector<Pair> v;
        for (const Pair& p : pairs()) {
            // The start is 0 to 249, so the piece ends at letter 399 at the latest and has its
            // full 150 letters.
            Pair q{p.hap, p.hap.substr(static_cast<size_t>(rng() % 250), 150)};
            char& c = q.read[static_cast<size_t>(at(rng))];
            // Moving one to three places round the alphabet can never give the same letter back,
            // so each read has exactly one substitution. For example C is at 1, and a step of 3
            // gives 4 % 4 = 0, an A.
            c = "ACGT"[(std::string_view("ACGT").find(c) + static_cast<size_t>(base(rng))) % 4];
            v.push_back(q);
        }
        return v;
    }();
    SWPairwiseAlignment sw(false, SOFTCLIP);
    Cigar cigar;
    for (auto _ : state) {
        for (const Pair& p : reads) {
            cigar.clear();
            SWResult r;
            r.cigar = &cigar;
            sw.align(&r, p.hap.data(), static_cast<int>(p.hap.size()), p.read.data(),
                     static_cast<int>(p.read.size()), &defaultSWParameters, nullptr, 0);
            benchmark::DoNotOptimize(r.score);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(reads.size()));
}
BENCHMARK(BM_OneSubstitution)->Unit(benchmark::kMillisecond);

// The fill alone, per row kernel (0 scalar, 1 SSE4.1, 2 AVX-512), on the same pairs: the score
// matrix with one running row of E (as align keeps it; range(1) = 0) or all three matrices (as
// the anchored alignment keeps them; range(1) = 1).
void BM_AffineRows(benchmark::State& state) {
    const RowKernel kernels[] = {RowKernel::SCALAR, RowKernel::SSE41, RowKernel::AVX512};
    const RowKernel k = kernels[state.range(0)];
    const bool keepAll = state.range(1) != 0;
    const SWParameters& p = defaultSWParameters;
    // Asked for the same width as W below. An unusable kernel ends the benchmark before its loop,
    // so the fill never runs instructions the processor lacks.
    if (!affineRowKernelUsable(k, p, 152)) {
        state.SkipWithError("kernel not available on this processor");
        return;
    }
    // 401 rows are the starting row and one for each of the 400 haplotype letters. The width
    // leaves two entries beyond the longest read.
    const size_t W = 152, rows = 401;
    // One block holds H, E and F, of rows * W entries each, then the five rows of P: (3 * 401 + 5)
    // * 152 + 16 = 183632 entries. A change to any of these sizes must be made here and in the
    // pointers below.
    std::vector<int32_t> block((3 * rows + 5) * W + 16);
    int32_t* H = block.data();
    int32_t* E = H + rows * W;
    int32_t* F = E + rows * W;
    int32_t* P = F + rows * W;
    int64_t cells = 0;
    for (auto _ : state) {
        for (const Pair& pr : pairs()) {
            const char letters[] = "ACGTN";
            // P holds the score of each read position against each possible haplotype letter, one
            // row per letter. A G in the read gives match in row 2 and mismatch in the other four;
            // entries past the read's end score 0.
            for (int c = 0; c < 5; ++c)
                for (size_t x = 0; x < W; ++x)
                    P[c * W + x] = x < pr.read.size() ? (pr.read[x] == letters[c] ? p.match : p.mismatch) : 0;
            std::fill(H, H + W, 0);
            for (size_t i = 1; i < rows; ++i) H[i * W] = 0;
            // With a stride of 0 the previous pair's fill leaves its last values in this row, so
            // it has to be reset for each pair.
            std::fill(E, E + W, kGapStart);
            // The third argument is the step from one row of E to the next: 0 keeps writing over
            // the same row, W keeps them all. F is stored only in the second case.
            affineRows(H, E, keepAll ? W : 0, keepAll ? F : nullptr, W, P, pr.hap.data(),
                       static_cast<int>(pr.hap.size()), p, k);
            benchmark::DoNotOptimize(H[rows * W - 1]);
            // Only real letters count, not the padding: 400 * 150 = 60000 cells for a full read,
            // 58800 for one of 147.
            cells += static_cast<int64_t>(pr.hap.size()) * static_cast<int64_t>(pr.read.size());
        }
    }
    state.counters["Gcells/s"] = benchmark::Counter(static_cast<double>(cells) * 1e-9,
                                                   benchmark::Counter::kIsRate);
    state.SetLabel(keepAll ? "H, E and F" : "H only");
}
BENCHMARK(BM_AffineRows)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

// Local assembly's series: sorted candidate haplotypes of one region (300 letters with a few
// variants each, padded), all aligned to the padded reference stretch; rows shared with the
// neighbours are reused by the anchored alignment.
struct Series {
    std::string ref;
    std::vector<std::string> haps;
    // Both run parallel to haps and count letters, padding included: fwdFrom[h] is the prefix
    // shared with haplotype h - 1, bwdTo[h] the suffix shared with h + 1.
    std::vector<int> fwdFrom, bwdTo;
};

const Series& series() {
    static const Series s = [] {
        std::mt19937 rng(7);
        const char* letters = "ACGT";
        // Keeping variants between 20 and 280 leaves both ends of the core unchanged, and keeps
        // the two-letter erase inside the string.
        std::uniform_int_distribution<int> base(0, 3), pos(20, 280);
        std::string core(300, 'A');
        for (auto& c : core) c = letters[base(rng)];
        const std::string pad(swPad);
        Series out;
        out.ref = pad + core + pad;
        for (int h = 0; h < 32; ++h) {
            std::string hap = core;
            // A haplotype gets one to three variants, in the fixed order substitution, two-letter
            // deletion, two-letter insertion. With h = 2 it gets all three and is 300 letters long
            // again.
            for (int v = 0; v < 1 + h % 3; ++v) {
                const int at = pos(rng);
                if (v % 3 == 0) hap[at] = letters[(base(rng) + 1) % 4];
                if (v % 3 == 1) hap.erase(at, 2);
                if (v % 3 == 2) hap.insert(at, "GA");
            }
            out.haps.push_back(pad + hap + pad);
        }
        // Sorting puts haplotypes with long common prefixes next to each other, and unique removes
        // only adjacent duplicates, so it has to come first. The shared lengths below are measured
        // on the final order.
        std::sort(out.haps.begin(), out.haps.end());
        out.haps.erase(std::unique(out.haps.begin(), out.haps.end()), out.haps.end());
        for (size_t h = 0; h < out.haps.size(); ++h) {
            const std::string& cur = out.haps[h];
            int p = 0, s = 0;
            if (h > 0) {
                const std::string& prev = out.haps[h - 1];
                while (p < (int)cur.size() && p < (int)prev.size() && prev[p] == cur[p]) ++p;
            }
            if (h + 1 < out.haps.size()) {
                const std::string& next = out.haps[h + 1];
                while (s < (int)cur.size() && s < (int)next.size() &&
                       next[next.size() - 1 - s] == cur[cur.size() - 1 - s])
                    ++s;
            }
            out.fwdFrom.push_back(p);
            // A shared suffix of one or two letters is recorded as none. The last haplotype has no
            // successor and also gets 0.
            out.bwdTo.push_back(s >= 3 ? s : 0);
        }
        return out;
    }();
    return s;
}

// The baseline for BM_SeriesAnchored: the same haplotypes in the same order, each aligned by
// itself, with items counted alike so that the two rates compare directly.
void BM_SeriesPlain(benchmark::State& state) {
    const Series& s = series();
    SWPairwiseAlignment sw(false, SOFTCLIP);
    Cigar cigar;
    for (auto _ : state) {
        for (const std::string& hap : s.haps) {
            cigar.clear();
            SWResult r;
            r.cigar = &cigar;
            sw.align(&r, s.ref.data(), (int)s.ref.size(), hap.data(), (int)hap.size(),
                     &defaultSWParameters, nullptr, 0);
            benchmark::DoNotOptimize(r.score);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.haps.size()));
}
BENCHMARK(BM_SeriesPlain)->Unit(benchmark::kMicrosecond);

void BM_SeriesAnchored(benchmark::State& state) {
    const Series& s = series();
    SWPairwiseAlignment sw(false, SOFTCLIP);
    // The one workspace goes through the whole series, carrying rows from one call to the next.
    // The calls must therefore follow the order in which series() measured the shared lengths.
    AnchorWorkspace w;
    Cigar cigar;
    for (auto _ : state) {
        // Reset for each pass, because the first haplotype has no predecessor whose suffix it
        // could share.
        int bwdFrom = 1;
        for (size_t h = 0; h < s.haps.size(); ++h) {
            const std::string& hap = s.haps[h];
            const int N = (int)hap.size();
            cigar.clear();
            SWResult r;
            r.cigar = &cigar;
            // The forward start is the prefix shared with the previous haplotype. N - bwdTo[h] is
            // where the suffix shared with the next one begins: with N = 310 and 12 shared
            // letters, 298.
            sw.alignWithAnchors(&r, s.ref.data(), (int)s.ref.size(), hap.data(), N,
                                &defaultSWParameters, w, h == 0 ? 0 : s.fwdFrom[h],
                                N - s.bwdTo[h], bwdFrom, s.bwdTo[h]);
            // Set after the call, since the suffix this haplotype shares with its successor is
            // what the next call needs about its predecessor.
            bwdFrom = s.bwdTo[h];
            benchmark::DoNotOptimize(r.score);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.haps.size()));
}
BENCHMARK(BM_SeriesAnchored)->Unit(benchmark::kMicrosecond);

#ifdef MORVATEL_HAVE_PARASAIL

parasail_matrix_t* matrix() {
    // Created on the first call and kept for the life of the process, so later passes do not pay
    // for it again.
    static parasail_matrix_t* m = parasail_matrix_create(
        "ACGTN", defaultSWParameters.match, defaultSWParameters.mismatch);
    return m;
}

// withTrace: parasail also keeps its traceback and builds the cigar, as our aligner does.
double parasailOnce(bool withTrace, int64_t& checksum) {
    // Our parameters hold gap costs as negative scores while parasail expects positive penalties,
    // hence the sign change.
    const int open = -defaultSWParameters.gapOpen, extend = -defaultSWParameters.gapExtend;
    const double t0 = cpuSeconds();
    for (const Pair& p : pairs()) {
        const int rl = static_cast<int>(p.read.size()), hl = static_cast<int>(p.hap.size());
        if (withTrace) {
            parasail_result_t* r = parasail_sg_trace_striped_32(p.read.data(), rl, p.hap.data(),
                                                                hl, open, extend, matrix());
            // The cigar is built from the traceback inside r, so r must live until this is done;
            // each of the two has its own free function.
            parasail_cigar_t* c =
                parasail_result_get_cigar(r, p.read.data(), rl, p.hap.data(), hl, matrix());
            checksum += r->score + c->len;
            parasail_cigar_free(c);
            parasail_result_free(r);
        } else {
            parasail_result_t* r = parasail_sg_striped_32(p.read.data(), rl, p.hap.data(), hl,
                                                          open, extend, matrix());
            checksum += r->score;
            parasail_result_free(r);
        }
    }
    return cpuSeconds() - t0;
}

void BM_ParasailStriped(benchmark::State& state) {
    int64_t checksum = 0;
    for (auto _ : state) parasailOnce(state.range(0) != 0, checksum);
    benchmark::DoNotOptimize(checksum);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pairs().size()));
    state.SetLabel(state.range(0) ? "score+cigar" : "score only");
}
BENCHMARK(BM_ParasailStriped)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Both on the same pairs in the same loop; counters are our alignments per second divided by
// parasail's (above 1: we are faster).
void BM_Ratio(benchmark::State& state) {
    SWPairwiseAlignment sw(false, SOFTCLIP);
    Cigar cigar;
    int64_t checksum = 0;
    double ours = 0, striped = 0, trace = 0;
    // Each iteration runs all three passes in turn, so a change in the machine's load tends to
    // touch them alike.
    for (auto _ : state) {
        ours += oursOnce(sw, cigar, checksum);
        striped += parasailOnce(false, checksum);
        trace += parasailOnce(true, checksum);
    }
    benchmark::DoNotOptimize(checksum);
    // All passes align the same pairs, so the inverse ratio of the times is the ratio of the
    // rates: 3 s for parasail against 2 s for ours gives 1.5. Dividing the totals weights long
    // iterations more than averaging separate ratios would.
    state.counters["vs_striped_score"] = striped / ours;
    state.counters["vs_striped_cigar"] = trace / ours;
}
BENCHMARK(BM_Ratio)->Unit(benchmark::kMillisecond);

#endif

}  // namespace
