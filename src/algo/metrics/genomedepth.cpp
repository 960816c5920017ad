// Genomedepth: depth of coverage over the whole reference (or the run's intervals): the positions
// counted, the mean, spread and median of the high-quality depth after filters and a cap, the
// share of bases each filter left out, the share of positions reaching fourteen depths, and the
// theoretical heterozygous SNP sensitivity.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algo/algo.h"
#include "algo/metrics/het_sensitivity.h"
#include "algo/metrics/metrics_common.h"
#include "algo/metrics/metrics_file.h"
#include "algo/metrics/read_metrics.h"
#include "base/err_fmt.h"
#include "base/numbers.h"
#include "base/options.h"
#include "base/timer.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/fa_handle.h"

namespace {

struct GenomedepthParams {
    int32_t min_map_qual = 20;
    int32_t min_base_qual = 20;
    int32_t coverage_cap = 250;
    bool include_unpaired = false;
    bool base_qual_histogram = false;
    int32_t sample_size = 10000;
};

constexpr int kThresholds[14] = {1, 5, 10, 15, 20, 25, 30, 40, 50, 60, 70, 80, 90, 100};

enum Exclusion { EXC_MAPQ, EXC_DUPE, EXC_UNPAIRED, EXC_BASEQ, EXC_OVERLAP, EXC_CAPPED, EXC_N };

inline void bump(std::vector<int64_t>& h, size_t i, int64_t by = 1) {
    if (i >= h.size()) h.resize(i + 1, 0);
    h[i] += by;
}

struct GenomedepthMetrics {
    int64_t territory = 0;
    double mean = 0, sd = 0, median = 0, mad = 0;
    double excluded[EXC_N] = {};
    double totalExcluded = 0;
    double atLeast[14] = {};
    double hetSensitivity = 0, hetQ = 0;
    std::vector<int64_t> baseQualities, unfiltered, highQuality;

    void merge(const GenomedepthMetrics& b) {
        territory += b.territory;
        for (int i = 0; i < EXC_N; ++i) excluded[i] += b.excluded[i];
        auto add = [](std::vector<int64_t>& a, const std::vector<int64_t>& o) {
            if (a.size() < o.size()) a.resize(o.size(), 0);
            for (size_t i = 0; i < o.size(); ++i) a[i] += o[i];
        };
        add(baseQualities, b.baseQualities);
        add(unfiltered, b.unfiltered);
        add(highQuality, b.highQuality);
    }

    void finalize(const GenomedepthParams& p);
};

// The two middle values of a histogram of n entries walked upward (key, count).
template <class Map>
void middle(const Map& h, int64_t n, double& a, double& b) {
    const int64_t lo = (n + 1) / 2, hi = n / 2 + 1;
    int64_t run = 0;
    bool haveA = false;
    a = b = 0;
    for (const auto& [k, c] : h) {
        run += c;
        if (!haveA && run >= lo) {
            a = (double)k;
            haveA = true;
        }
        if (run >= hi) {
            b = (double)k;
            return;
        }
    }
}

void GenomedepthMetrics::finalize(const GenomedepthParams& p) {
    double B = 0;
    int64_t n = 0;
    for (size_t d = 0; d < highQuality.size(); ++d) {
        B += (double)((int64_t)d * highQuality[d]);
        n += highQuality[d];
    }
    // The exclusions are fractions in every case, 0 when nothing was counted at all.
    const double total = (double)(uint64_t)B + excluded[EXC_MAPQ] + excluded[EXC_DUPE] + excluded[EXC_UNPAIRED] +
                         excluded[EXC_BASEQ] + excluded[EXC_OVERLAP] + excluded[EXC_CAPPED];
    const double sumExcluded = excluded[EXC_MAPQ] + excluded[EXC_DUPE] + excluded[EXC_UNPAIRED] +
                               excluded[EXC_BASEQ] + excluded[EXC_OVERLAP] + excluded[EXC_CAPPED];
    if (total > 0) {
        totalExcluded = sumExcluded / total;
        for (double& e : excluded) e /= total;
    } else {
        totalExcluded = 0;
        for (double& e : excluded) e = 0;
    }
    if (territory == 0) return;
    mean = B / (double)n;
    double sq = 0;
    for (size_t d = 0; d < highQuality.size(); ++d)
        sq += (double)highQuality[d] * ((double)d - mean) * ((double)d - mean);
    sd = std::sqrt(sq / (double)(n - 1));
    std::map<int64_t, int64_t> depths;
    for (size_t d = 0; d < highQuality.size(); ++d)
        if (highQuality[d]) depths[(int64_t)d] = highQuality[d];
    double a, b;
    middle(depths, n, a, b);
    median = (a + b) * 0.5;
    std::map<double, int64_t> dev;
    for (const auto& [d, c] : depths) dev[std::fabs((double)d - median)] += c;
    middle(dev, n, a, b);
    mad = (std::trunc(a) + std::trunc(b)) * 0.5;
    // Positions reaching each depth, from the capped depth histogram (a count per position).
    for (int t = 0; t < 14; ++t) {
        int64_t reached = 0;
        for (size_t d = (size_t)kThresholds[t]; d < highQuality.size(); ++d) reached += highQuality[d];
        atLeast[t] = (double)reached / (double)territory;
    }
    int64_t qsum = 0, usum = 0;
    for (int64_t v : baseQualities) qsum += v;
    for (int64_t v : unfiltered) usum += v;
    if (qsum != 0 && usum != 0) {
        std::vector<double> qs(baseQualities.size()), ds(unfiltered.size());
        for (size_t i = 0; i < qs.size(); ++i) qs[i] = (double)baseQualities[i] / (double)qsum;
        for (size_t i = 0; i < ds.size(); ++i) ds[i] = (double)unfiltered[i] / (double)usum;
        hetSensitivity = theoreticalHetSensitivity(qs, ds, p.sample_size, 3.0);
        hetQ = std::round(std::log10(1 - hetSensitivity) * -10);
    }
}

using V = const OptionValue&;
using P = GenomedepthParams;

const OptionCollection<GenomedepthParams> kRows = {
    {"min_map_qual", OptionType::INT, "Minimum read mapping quality (default: 20)",
     [](P& p, V v) { p.min_map_qual = (int32_t)v.integer; }},
    {"min_base_qual", OptionType::INT, "Minimum base quality (default: 20)",
     [](P& p, V v) { p.min_base_qual = (int32_t)v.integer; }},
    // The cap's declared name ends in a blank, which getopt's messages show; its value errors
    // name it without.
    {.name = "coverage_cap ",
     .type = OptionType::INT,
     .help = "Maximum coverage limit for histogram",
     .apply = [](P& p, V v) { p.coverage_cap = (int32_t)v.integer; },
     .messageName = "coverage_cap"},
    {"include_unpaired", OptionType::TEXT,
     "Count unpaired reads, and paired reads with one end\nunmapped (default: false)",
     [](P& p, V v) { p.include_unpaired = switchValue(v); }},
    {"base_qual_histogram", OptionType::TEXT, "Report base quality histogram (default:false)",
     [](P& p, V v) { p.base_qual_histogram = switchValue(v); }},
    {"sample_size", OptionType::INT, "Sample Size used for Theoretical Het Sensitivity\nsampling (default: 10000)",
     [](P& p, V v) { p.sample_size = (int32_t)v.integer; }},
};

class Genomedepth : public Algo {
public:
    class Engine;
    class Result : public Algo::Result {
    public:
        GenomedepthMetrics metrics;
    };

    Genomedepth(AlgoContext* ctx, int argc, char** argv);
    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override {
        (void)shard;
        if (result) total.merge(dynamic_cast<Result&>(*result).metrics);
    }
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;

    StagedFile output;  // the table file
    GenomedepthMetrics total;
    std::unique_ptr<GenomedepthParams> params;
};

Genomedepth::Genomedepth(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    modes = 1u << MODE_TRAVERSAL;
    params = std::make_unique<GenomedepthParams>();
    OptionSet options;
    options.take(kRows, *params).unknownOptionText("invalid option?");
    if (helpMode()) {
        addMode(MODE_HELP);
        options.printAlgoUsage(stderr, name,
                               "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                               "         --algo %s \\\n         wgs_metrics.txt\n\n");
        return;
    }
    const std::string cmdline = metricsCommandLine(ctx, argc, argv);
    const int rest = options.parseAll(name, argc, argv);
    if (argc - rest < 1) throw std::invalid_argument(name + ": missing output file");
    if (argc - rest > 1) throw std::invalid_argument(name + ": extra argument after output");
    if (params->coverage_cap < 1) throw std::invalid_argument(name + ": coverage_cap should be a positive number");
    const std::string path = metricsOutputPath(ctx, name, argc, argv, rest);
    declareOutput(path, OutputKind::TEXT);
    try {
        output.open(path);
    } catch (const std::runtime_error&) {
        throw std::invalid_argument(name + ": failed to create output file " + path + ": " + std::strerror(errno));
    }
    std::fprintf(output.get(), "%s\n", cmdline.c_str());
    total.baseQualities.assign(127, 0);
    total.unfiltered.assign((size_t)params->coverage_cap + 1, 0);
    total.highQuality.assign((size_t)params->coverage_cap + 1, 0);
}

void Genomedepth::close() {
    if (!output.get()) return;
    total.finalize(*params);
    FILE* f = output.get();
    std::fputs(
        "GENOME_TERRITORY\tMEAN_COVERAGE\tSD_COVERAGE\tMEDIAN_COVERAGE\tMAD_COVERAGE\tPCT_EXC_MAPQ\tPCT_EXC_DUPE\t"
        "PCT_EXC_UNPAIRED\tPCT_EXC_BASEQ\tPCT_EXC_OVERLAP\tPCT_EXC_CAPPED\tPCT_EXC_TOTAL\tPCT_1X\tPCT_5X\tPCT_10X\t"
        "PCT_15X\tPCT_20X\tPCT_25X\tPCT_30X\tPCT_40X\tPCT_50X\tPCT_60X\tPCT_70X\tPCT_80X\tPCT_90X\tPCT_100X\t"
        "HET_SNP_SENSITIVITY\tHET_SNP_Q\t\n",
        f);
    std::vector<double> v = {total.mean, total.sd, total.median, total.mad};
    for (double e : total.excluded) v.push_back(e);
    v.push_back(total.totalExcluded);
    for (double t : total.atLeast) v.push_back(t);
    v.push_back(total.hetSensitivity);
    v.push_back(total.hetQ);
    std::fprintf(f, "%lld", (long long)total.territory);
    for (double x : v) std::fprintf(f, "\t%.5g", x);
    std::fputs("\t\n\n", f);
    std::fputs(params->base_qual_histogram ? "coverage\thigh_quality_coverage_count\tunfiltered_baseq_count\t\n"
                                           : "coverage\thigh_quality_coverage_count\t\n",
               f);
    for (int d = 0; d <= params->coverage_cap; ++d) {
        const int64_t h = (size_t)d < total.highQuality.size() ? total.highQuality[(size_t)d] : 0;
        if (params->base_qual_histogram) {
            const int64_t q = (size_t)d < total.baseQualities.size() ? total.baseQualities[(size_t)d] : 0;
            std::fprintf(f, "%d\t%lld\t%lld\n", d, (long long)h, (long long)q);
        } else {
            std::fprintf(f, "%d\t%lld\n", d, (long long)h);
        }
    }
    closeMetricsFile(output, name);
}

class Genomedepth::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Genomedepth* algo) : Algo::Engine(ctx, algo), params(algo->params.get()) {}

    void start() override {
        Algo::Engine::start();
        metrics = GenomedepthMetrics();
        std::memset(qualityCounts, 0, sizeof qualityCounts);
    }
    void step(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> stop() override {
        for (size_t q = 0; q < 256; ++q) {
            const int64_t n = qualityCounts[0][q] + qualityCounts[1][q] + qualityCounts[2][q] + qualityCounts[3][q];
            if (n) bump(metrics.baseQualities, q, n);
        }
        std::memset(qualityCounts, 0, sizeof qualityCounts);
        auto r = std::make_unique<Result>();
        r->metrics = metrics;
        return r;
    }

private:
    // One name group of mates overlapping in the window: its span inside the window and where its
    // counts start in groupCounts.
    struct MateGroup {
        Locus start = 0, end = 0;
        size_t offset = 0;
        bool counted = false;  // false: the span misses the window and its reads count nowhere
    };

    // Calls fn(b, e, off) for every aligned (M, =, X) block of the read clipped to [lo, hi): the
    // reference positions [b, e), whose first base is read base off.
    template <class Fn>
    static void forAlignedBlocks(const Read* r, Locus lo, Locus hi, Fn fn) {
        Locus pos = r->start;
        int32_t off = 0;
        for (int k = 0; k < r->nCigar && pos < hi; ++k) {
            const uint32_t c = r->cigarAt(k);
            const int op = bam_cigar_op(c);
            const uint32_t len = bam_cigar_oplen(c);
            if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
                const Locus b = std::max(pos, lo), e = std::min(pos + len, hi);
                if (b < e) fn(b, e, off + (int32_t)(b - pos));
                pos += len;
                off += (int32_t)len;
                continue;
            }
            const int t = bam_cigar_type(op);
            if (t & 1) off += (int32_t)len;
            if (t & 2) pos += len;
        }
    }
    static int64_t alignedLength(const Read* r) {
        int64_t n = 0;
        for (int k = 0; k < r->nCigar; ++k) {
            const int op = bam_cigar_op(r->cigarAt(k));
            if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) n += bam_cigar_oplen(r->cigarAt(k));
        }
        return n;
    }
    void groupMates(Locus from, Locus wend);
    // The most kept reads whose spans cover one position of [from, wend).
    int deepestSpan(Locus from, Locus wend);
    int64_t countRead(size_t i, Locus from, Locus wend);
    // The bases [0, n) of one aligned block (qualities qs, letters bs) at window positions j0 on:
    // unfiltered depth and base qualities into U and qualityCounts, and with kPassing the passing
    // bases into passing[j - shift] for window position j; returns the failing bases. kRefN: the window
    // has reference no-calls, whose positions count nowhere; kCap: a position may reach the cap.
    // Without branches on the qualities, which vary from base to base.
    template <bool kRefN, bool kCap, bool kPassing>
    int64_t countBases(const uint8_t* qs, const char* bs, size_t j0, size_t n, int32_t* passing, size_t shift);

    const GenomedepthParams* params;
    GenomedepthMetrics metrics;
    std::string ref;
    // The window's counts per position: unfiltered (U) and high-quality (H) depth.
    std::vector<int32_t> U, H;
    std::vector<const Read*> kept;
    std::vector<int> groupOf;  // per kept read: its MateGroup, or -1 alone in the window
    std::vector<MateGroup> groups;
    std::vector<int32_t> groupCounts;  // per group, per position of its span: passing bases
    std::unordered_map<std::string_view, int> byName;
    bool refHasNoCalls = false;  // the window's reference has N (or '.') positions
    bool mayReachCap = false;    // more reads than the cap cover some position: its depth may reach it
    std::vector<int32_t> spanEdges;  // deepestSpan's: reads starting minus reads ending per position
    // The shard's unfiltered base-quality counts, spread over four tables by read offset: bases
    // next to each other mostly share a quality, and one table would make every increment wait
    // for the one before.
    int64_t qualityCounts[4][256];
};

inline bool refNoCall(char c) { return c == 'N' || c == 'n' || c == '.'; }

// Groups the kept reads by name: reads sharing it are mates (or parts of one read) whose bases
// overlapping each other count once.
void Genomedepth::Engine::groupMates(Locus from, Locus wend) {
    byName.clear();
    groups.clear();
    groupOf.assign(kept.size(), -1);
    for (size_t i = 0; i < kept.size(); ++i) {
        auto [it, fresh] = byName.emplace(std::string_view(kept[i]->name), (int)i);
        if (fresh) continue;
        int& first = groupOf[(size_t)it->second];
        if (first < 0) {
            first = (int)groups.size();
            groups.push_back({kept[(size_t)it->second]->start, kept[(size_t)it->second]->end, 0, false});
        }
        groupOf[i] = first;
        MateGroup& g = groups[(size_t)first];
        g.start = std::min(g.start, kept[i]->start);
        g.end = std::max(g.end, kept[i]->end);
    }
    // Only the window's part of a group is counted.
    size_t size = 0;
    for (MateGroup& g : groups) {
        g.start = std::max(g.start, from);
        g.end = std::min(g.end, wend);
        g.counted = g.start < g.end;
        g.offset = size;
        if (g.counted) size += g.end - g.start;
    }
    groupCounts.assign(size, 0);
}

int Genomedepth::Engine::deepestSpan(Locus from, Locus wend) {
    spanEdges.assign(wend - from + 1, 0);
    for (const Read* r : kept) {
        const Locus b = std::max(r->start, from), e = std::min(r->end, wend);
        if (b >= e) continue;
        ++spanEdges[b - from];
        --spanEdges[e - from];
    }
    int depth = 0, deepest = 0;
    for (const int32_t d : spanEdges) {
        depth += d;
        deepest = std::max(deepest, depth);
    }
    return deepest;
}

// Counts kept read i into the window: its unfiltered depth and base qualities (in read order, up
// to the cap) and its passing bases, into H when alone or into its group's counts. Returns the
// bases that fail the quality rules.
int64_t Genomedepth::Engine::countRead(size_t i, Locus from, Locus wend) {
    const Read* r = kept[i];
    const int gi = groupOf[i];
    int32_t* passing = H.data();
    size_t shift = 0;  // passing[j - shift] for window position j
    bool countPassing = true;
    if (gi >= 0) {
        const MateGroup& g = groups[(size_t)gi];
        countPassing = g.counted;
        passing = groupCounts.data() + g.offset;
        shift = g.start - from;
    }
    const char* rb = ref.data();
    int64_t failed = 0;
    // A read without qualities has no base that passes.
    if (!hasQuals(r)) {
        if (!countPassing) return 0;
        forAlignedBlocks(r, from, wend, [&](Locus b, Locus e, int32_t) {
            for (size_t j = b - from; j < e - from; ++j) failed += !refNoCall(rb[j]);
        });
        return failed;
    }
    const uint8_t* q = r->quals;
    const char* bases = const_cast<Read*>(r)->getBases();
    // One of the eight loops, chosen once per read.
    using Count = int64_t (Engine::*)(const uint8_t*, const char*, size_t, size_t, int32_t*, size_t);
    static constexpr Count kCounts[8] = {
        &Engine::countBases<false, false, false>, &Engine::countBases<false, false, true>,
        &Engine::countBases<false, true, false>,  &Engine::countBases<false, true, true>,
        &Engine::countBases<true, false, false>,  &Engine::countBases<true, false, true>,
        &Engine::countBases<true, true, false>,   &Engine::countBases<true, true, true>,
    };
    const Count count = kCounts[(refHasNoCalls ? 4 : 0) + (mayReachCap ? 2 : 0) + (countPassing ? 1 : 0)];
    forAlignedBlocks(r, from, wend, [&](Locus b, Locus e, int32_t off) {
        failed += (this->*count)(q + off, bases + off, b - from, e - b, passing, shift);
    });
    return failed;
}

template <bool kRefN, bool kCap, bool kPassing>
int64_t Genomedepth::Engine::countBases(const uint8_t* qs, const char* bs, size_t j0, size_t n, int32_t* passing,
                                        size_t shift) {
    const char* rb = ref.data();
    int32_t* u = U.data();
    const int cap = params->coverage_cap;
    // A base passes with quality above 2 and at least the minimum, and a called letter.
    const int minPass = std::max(params->min_base_qual, 3);
    int64_t failed = 0;
    if constexpr (!kRefN && !kCap) {
        // Every base counts: three plain loops, the depths' ones vectorised, the histogram apart.
        int32_t* uj = u + j0;
        for (size_t k = 0; k < n; ++k) uj[k] += qs[k] > 2;
        for (size_t k = 0; k < n; ++k) qualityCounts[k & 3][qs[k]] += qs[k] > 2;
        if (kPassing) {
            int32_t* pj = passing + (j0 - shift);
            int32_t passed = 0;
            for (size_t k = 0; k < n; ++k) {
                const int32_t pass = ((int)qs[k] >= minPass) & (bs[k] != 'N');
                pj[k] += pass;
                passed += pass;
            }
            failed = (int64_t)n - passed;
        }
        return failed;
    }
    for (size_t k = 0; k < n; ++k) {
        const size_t j = j0 + k;
        if (kRefN && refNoCall(rb[j])) continue;
        const uint8_t qv = qs[k];
        int32_t counted = qv > 2;
        if (kCap) counted &= u[j] < cap;
        qualityCounts[k & 3][qv] += counted;
        u[j] += counted;
        if (kPassing) {
            const int32_t pass = ((int)qv >= minPass) & (bs[k] != 'N');
            failed += 1 - pass;
            passing[j - shift] += pass;
        }
    }
    return failed;
}

void Genomedepth::Engine::step(Locus from, Locus to) {
    wantedStart = to;
    ref.resize(to - from);
    int K;
    {
        static TimerStat* t = getTimer("fetch_ref");
        ScopedTimer st(t);
        K = context->reference->fetch(context->shard.contig, from, to, ref.data());
    }
    if (K < 0)
        throw std::runtime_error(
            err_fmt("Failed to fetch reference bases of %s:%u-%u\n", context->shard.contig, from + 1, to));
    if (K == 0) return;
    const Locus wend = from + (Locus)K;
    std::list<Read*> reads;
    {
        static TimerStat* t = getTimer("fetch");
        ScopedTimer st(t);
        // Reads failing the vendor checks are fetched too: like the other tools that report these
        // columns, a failed read that is a duplicate or of low mapping quality is tallied as such
        // before it is dropped.
        context->reads->getReads(from, wend, BAM_FUNMAP | BAM_FSECONDARY, reads);
    }
    const Locus T = countingStart(*context, from);
    const int cap = params->coverage_cap;
    kept.clear();
    for (const Read* r : reads) {
        const bool counted = r->start >= T;
        if (r->mapq < params->min_map_qual) {
            if (counted) metrics.excluded[EXC_MAPQ] += (double)alignedLength(r);
        } else if (r->flag & BAM_FDUP) {
            if (counted) metrics.excluded[EXC_DUPE] += (double)alignedLength(r);
        } else if (r->flag & BAM_FQCFAIL) {
            continue;
        } else if (params->include_unpaired || (r->readFlags() & (BAM_FPAIRED | BAM_FMUNMAP)) == BAM_FPAIRED) {
            kept.push_back(r);
        } else if (counted) {
            metrics.excluded[EXC_UNPAIRED] += (double)alignedLength(r);
        }
    }
    {
        static TimerStat* t = getTimer("find_overlaps");
        ScopedTimer st(t);
        groupMates(from, wend);
    }
    // One walk over each read's bases does both counts. The unfiltered depth stops at the cap, so
    // which reads reach it depends on the order: the reads go in fetch order. A read counts at a
    // position at most once, so where no more read spans than the cap cover a position its depth
    // cannot reach the cap, and the check can go.
    U.assign((size_t)K, 0);
    H.assign((size_t)K, 0);
    refHasNoCalls = std::any_of(ref.data(), ref.data() + K, refNoCall);
    mayReachCap = kept.size() > (size_t)cap && deepestSpan(from, wend) > cap;
    // Counted in integers and added to the (double) totals once per window: the sums of whole
    // numbers are exact either way, and a chain of double additions per base is slow.
    int64_t lowQuality = 0, overlapped = 0;
    for (size_t i = 0; i < kept.size(); ++i) lowQuality += countRead(i, from, wend);
    context->reads->recycle(reads);
    // A position of a mate group counts once in H when any of its reads passes there; the other
    // passing reads there are overlapping bases. Counts are never negative, so "any" is v > 0 and
    // the overlap v - any, without a branch on counts that change from position to position.
    for (const MateGroup& g : groups) {
        if (!g.counted) continue;
        const int32_t* c = groupCounts.data() + g.offset;
        int32_t* h = H.data() + (g.start - from);
        const size_t n = g.end - g.start;
        int64_t extra = 0;
        for (size_t k = 0; k < n; ++k) {
            const int32_t any = c[k] > 0;
            h[k] += any;
            extra += c[k] - any;
        }
        overlapped += extra;
    }
    metrics.excluded[EXC_BASEQ] += (double)lowQuality;
    metrics.excluded[EXC_OVERLAP] += (double)overlapped;
    const char* rb = ref.data();
    for (Locus j = 0; j < (Locus)K; ++j) {
        if (refNoCall(rb[j])) continue;
        ++metrics.territory;
        int32_t h = H[j];
        if (h > cap) {
            metrics.excluded[EXC_CAPPED] += h - cap;
            h = cap;
        }
        bump(metrics.highQuality, (size_t)h);
        bump(metrics.unfiltered, (size_t)std::min(U[j], cap));
    }
}

std::unique_ptr<Algo::Engine> Genomedepth::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

TemplateAlgoBuilder<Genomedepth> gGenomedepth("Genomedepth", "Metrics");

}  // namespace
