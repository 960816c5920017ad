// Stepmix: percentage of A, C, G, T and other letters per sequencing cycle and read end.
#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/metrics/metrics_common.h"
#include "algo/metrics/metrics_file.h"
#include "algo/metrics/read_metrics.h"
#include "base/base_code.h"
#include "base/options.h"
#include "readdata/bam/bam_flags.h"

namespace {

struct StepmixSettings {
    bool alignedReadsOnly = false;
    bool pfReadsOnly = false;
};

class StepmixMetrics : public ReadMetrics {
public:
    explicit StepmixMetrics(const StepmixSettings* s) : settings(s) {}

    void handleRead(const BAMRead* read, const std::string&, Locus) override {
        const unsigned f = read->flag;
        if ((settings->pfReadsOnly && (f & BAM_FQCFAIL)) || (settings->alignedReadsOnly && (f & BAM_FUNMAP)) ||
            (f & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)))
            return;
        ++reads;
        const int n = read->length;
        if ((size_t)n > counts[0].size()) grow((size_t)n);
        if (n == 0) return;
        const char* b = const_cast<BAMRead*>(read)->getBases();
        const int e = isSecondEnd(read) ? 1 : 0;
        for (int i = 0; i < n; ++i) {
            const int c = cycleIndex(read, i, n);
            letters[e][kAnyCaseBaseCode[(uint8_t)b[i]]][(size_t)c] += 1.0;
            ++counts[e][(size_t)c];
        }
    }
    void merge(const ReadMetrics& other_) override {
        const auto& o = dynamic_cast<const StepmixMetrics&>(other_);
        reads += o.reads;
        if (counts[0].size() < o.counts[0].size()) grow(o.counts[0].size());
        for (int e = 0; e < 2; ++e) {
            for (size_t i = 0; i < o.counts[e].size(); ++i) counts[e][i] += o.counts[e][i];
            for (int k = 0; k < 5; ++k)
                for (size_t i = 0; i < o.letters[e][k].size(); ++i) letters[e][k][i] += o.letters[e][k][i];
        }
    }
    void reset() override {
        reads = 0;
        for (int e = 0; e < 2; ++e) {
            counts[e].clear();
            for (auto& v : letters[e]) v.clear();
        }
    }
    int numTables() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) override {
        titles.assign(1, "READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N");
    }
    void getLines(std::vector<std::vector<std::string>>& lines) override {
        lines.assign(1, {});
        const size_t L = counts[0].size();
        bool second = false;
        for (int64_t c : counts[1]) second |= c > 0;
        auto rows = [&](int e, int end, size_t cycleBase) {
            for (size_t j = 0; j < L; ++j) {
                // A cycle without bases has no composition: left out rather than written as NaN.
                if (counts[e][j] == 0) continue;
                const double n = (double)counts[e][j];
                lines[0].push_back(strFormat("%d\t%d\t%lf\t%lf\t%lf\t%lf\t%lf\t", end, (int)(cycleBase + j + 1),
                                             100.0 * letters[e][0][j] / n, 100.0 * letters[e][1][j] / n,
                                             100.0 * letters[e][2][j] / n, 100.0 * letters[e][3][j] / n,
                                             100.0 * letters[e][4][j] / n));
            }
        };
        rows(0, 1, 0);
        if (second) rows(1, 2, L);
    }
    long getReadCount() const override { return reads; }

private:
    void grow(size_t n) {
        for (int e = 0; e < 2; ++e) {
            counts[e].resize(n, 0);
            for (auto& v : letters[e]) v.resize(n, 0.0);
        }
    }
    const StepmixSettings* settings;
    std::array<std::vector<double>, 5> letters[2];
    std::vector<int64_t> counts[2];
    int64_t reads = 0;
};

class StepmixMetricsBuilder : public ReadMetricsFactory {
public:
    explicit StepmixMetricsBuilder(StepmixSettings s) : settings(s) {}
    std::unique_ptr<ReadMetrics> create() const override { return std::make_unique<StepmixMetrics>(&settings); }

private:
    StepmixSettings settings;
};

const OptionCollection<StepmixSettings> kRows = {
    {"aligned_reads_only", OptionType::TEXT, "Calculate the base distribution over aligned reads only\n(default: false)",
     [](StepmixSettings& s, const OptionValue& v) { s.alignedReadsOnly = switchValue(v); }},
    {"pf_reads_only", OptionType::TEXT, "Calculate the base distribution over PF reads only\n(default: false)",
     [](StepmixSettings& s, const OptionValue& v) { s.pfReadsOnly = switchValue(v); }},
};

class Stepmix : public ReadMetricsAlgo {
public:
    Stepmix(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
        StepmixSettings s;
        OptionSet options;
        options.take(kRows, s);
        if (helpMode()) {
            addMode(MODE_HELP);
            options.printAlgoUsage(stderr, name,
                                   "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                                   "         --algo %s bd_metrics.txt\n\n");
            return;
        }
        const std::string cmdline = metricsCommandLine(ctx, argc, argv);
        const int rest = options.parseAll(name, argc, argv);
        factories.push_back(std::make_unique<StepmixMetricsBuilder>(s));
        finishSetUp(argc, argv, rest, cmdline);
    }
};

TemplateAlgoBuilder<Stepmix> gStepmix("Stepmix", "Metrics");

}  // namespace
