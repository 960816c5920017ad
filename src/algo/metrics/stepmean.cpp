// Stepmean: mean base quality per sequencing cycle, second ends numbered on after the first ends.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/metrics/metrics_common.h"
#include "algo/metrics/metrics_file.h"
#include "algo/metrics/read_metrics.h"
#include "base/options.h"
#include "readdata/bam/bam_flags.h"

namespace {

struct StepmeanSettings {
    bool alignedReadsOnly = false;
    bool pfReadsOnly = true;
    bool originalQualities = false;
};

class StepmeanMetric : public ReadMetrics {
public:
    explicit StepmeanMetric(const StepmeanSettings* s) : settings(s) {}

    void handleRead(const BAMRead* read, const std::string&, Locus) override {
        const unsigned f = read->flag;
        if ((settings->pfReadsOnly && (f & BAM_FQCFAIL)) || (settings->alignedReadsOnly && (f & BAM_FUNMAP)) ||
            (f & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)))
            return;
        ++reads;
        if (settings->originalQualities) return;
        const int n = read->length;
        if ((size_t)n > sums[0].size()) grow((size_t)n);
        // A read without qualities adds nothing to any cycle.
        if (n == 0 || !hasQuals(read)) return;
        const int e = isSecondEnd(read) ? 1 : 0;
        int64_t* sum = sums[e].data();
        const uint8_t* q = read->quals;
        // Cycle c is base c, or base n - 1 - c of a reverse read: plain loops the compiler vectorises.
        if (!(read->flag & BAM_FREVERSE)) {
            for (int c = 0; c < n; ++c) sum[c] += q[c];
        } else {
            for (int c = 0; c < n; ++c) sum[c] += q[n - 1 - c];
        }
        // Cycles 0 to n - 1 get a base each: kept as one count per read length.
        ++lengths[e][(size_t)n - 1];
    }
    void merge(const ReadMetrics& other_) override {
        const auto& o = dynamic_cast<const StepmeanMetric&>(other_);
        reads += o.reads;
        if (sums[0].size() < o.sums[0].size()) grow(o.sums[0].size());
        for (int e = 0; e < 2; ++e)
            for (size_t i = 0; i < o.sums[e].size(); ++i) {
                sums[e][i] += o.sums[e][i];
                lengths[e][i] += o.lengths[e][i];
            }
    }
    void reset() override {
        reads = 0;
        for (int e = 0; e < 2; ++e) {
            sums[e].clear();
            lengths[e].clear();
        }
    }
    int numTables() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) override {
        if (!settings->originalQualities) titles.assign(1, "CYCLE\tMEAN_QUALITY\t");
        else titles.assign(1, sums[0].empty() ? "" : "CYCLE\tMEAN_ORIGINAL_QUALITY\t");
    }
    void getLines(std::vector<std::vector<std::string>>& lines) override {
        lines.assign(1, {});
        if (settings->originalQualities && sums[0].empty()) return;
        const size_t L = sums[0].size();
        std::vector<std::string>& rows = lines[0];
        // Bases at cycle j: the reads longer than j.
        std::vector<int64_t> counts[2];
        for (int e = 0; e < 2; ++e) {
            counts[e].assign(L, 0);
            int64_t longer = 0;
            for (size_t j = L; j-- > 0;) {
                longer += lengths[e][j];
                counts[e][j] = longer;
            }
        }
        bool second = false;
        for (int64_t c : counts[1]) second |= c > 0;
        // A cycle without bases has no mean: it is left out rather than written as NaN.
        for (size_t j = 0; j < L; ++j)
            if (counts[0][j] > 0)
                rows.push_back(strFormat("%d\t%lf\t", (int)j + 1, (double)sums[0][j] / (double)counts[0][j]));
        if (second)
            for (size_t k = 0; k < L; ++k)
                if (counts[1][k] > 0)
                    rows.push_back(strFormat("%d\t%lf\t", (int)(L + 1 + k), (double)sums[1][k] / (double)counts[1][k]));
    }
    long getReadCount() const override { return reads; }

private:
    void grow(size_t n) {
        for (int e = 0; e < 2; ++e) {
            sums[e].resize(n, 0);
            lengths[e].resize(n, 0);
        }
    }
    const StepmeanSettings* settings;
    // Quality sums per cycle, whole numbers: exact, and the same as sums kept in doubles, which
    // hold whole numbers exactly up to 2^53.
    std::vector<int64_t> sums[2];
    std::vector<int64_t> lengths[2];  // reads with qualities by length - 1
    int64_t reads = 0;
};

class StepmeanMetricBuilder : public ReadMetricsFactory {
public:
    explicit StepmeanMetricBuilder(bool originalQualities) { settings.originalQualities = originalQualities; }
    std::unique_ptr<ReadMetrics> create() const override { return std::make_unique<StepmeanMetric>(&settings); }

private:
    StepmeanSettings settings;
};

class Stepmean : public ReadMetricsAlgo {
public:
    Stepmean(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
        std::string cmdline;
        int rest = 0;
        if (!parseNoOptions(argc, argv, "         --algo %s mq_metrics.txt\n\n", cmdline, rest)) return;
        factories.push_back(std::make_unique<StepmeanMetricBuilder>(false));
        factories.push_back(std::make_unique<StepmeanMetricBuilder>(true));
        finishSetUp(argc, argv, rest, cmdline);
    }
};

TemplateAlgoBuilder<Stepmean> gStepmean("Stepmean", "Metrics");

}  // namespace
