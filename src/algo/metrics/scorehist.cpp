// Scorehist: the number of bases read with each quality value.
#include <array>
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

// Counts how many bases carry each quality byte and prints one row per value that occurred. A
// builder owns the settings and its accumulators only point at them, so the builder has to outlive
// what it creates. handleRead filters by flag and spreads the increments over four partial tables;
// merge adds those tables one to one, and getLines sums them at the end.
struct QualityDistributionSettings {
    bool alignedReadsOnly = false;
    bool pfReadsOnly = true;
    bool includeNoCalls = false;
    bool originalQualities = false;
};

class QualityDistributionMetric : public ReadMetrics {
public:
    explicit QualityDistributionMetric(const QualityDistributionSettings* s) : settings(s) { clearCounts(); }

    void handleRead(const BAMRead* read, const std::string&, Locus) override {
        const unsigned f = read->flag;
        if ((settings->pfReadsOnly && (f & BAM_FQCFAIL)) || (settings->alignedReadsOnly && (f & BAM_FUNMAP)) ||
            (f & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) ||
            settings->originalQualities)
            return;
        ++reads;
        const int n = read->length;
        // The read is already counted here, so one without bases or qualities shows up in
        // getReadCount but adds nothing to the histogram.
        if (n == 0 || !hasQuals(read)) return;
        const uint8_t* q = read->quals;
        if (settings->includeNoCalls) {
            // Offsets 0, 1, 2, 3, 4 go to tables 0, 1, 2, 3, 0, so neighbouring bases never touch
            // the same counter.
            for (int i = 0; i < n; ++i) ++counts[i & 3][q[i]];
            return;
        }
        const char* b = const_cast<BAMRead*>(read)->getBases();
        for (int i = 0; i < n; ++i)
            if (b[i] != 'N' && b[i] != 'n' && b[i] != '.') ++counts[i & 3][q[i]];
    }
    void merge(const ReadMetrics& other_) override {
        const auto& o = dynamic_cast<const QualityDistributionMetric&>(other_);
        reads += o.reads;
        for (size_t t = 0; t < 4; ++t)
            for (size_t v = 0; v < 256; ++v) counts[t][v] += o.counts[t][v];
    }
    void reset() override {
        reads = 0;
        clearCounts();
    }
    int numTables() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) override {
        if (!settings->originalQualities) titles.assign(1, "QUALITY\tCOUNT_OF_Q\t");
        else titles.assign(1, reads > 0 ? "QUALITY\tCOUNT_OF_OQ\t" : "");
    }
    void getLines(std::vector<std::vector<std::string>>& lines) override {
        lines.assign(1, {});
        if (settings->originalQualities && reads == 0) return;
        for (size_t v = 0; v < 256; ++v) {
            // Only the sum over the four tables means anything: quality 30 at offsets 0, 4 and 5
            // is held as 2 in table 0 and 1 in table 1, and prints as 30 with count 3.
            const int64_t c = counts[0][v] + counts[1][v] + counts[2][v] + counts[3][v];
            if (c != 0) lines[0].push_back(strFormat("%lu\t%ld\t", (unsigned long)v, (long)c));
        }
    }
    long getReadCount() const override { return reads; }

private:
    // The arrays have no initializer of their own, so the constructor has to call this before the
    // first increment; reset uses it too.
    void clearCounts() {
        for (auto& t : counts) t.fill(0);
    }
    const QualityDistributionSettings* settings;
    // The histogram, spread over four tables by read offset: bases next to each other mostly share
    // a quality, and one table would make every increment wait for the one before. Every byte value
    // has its slot, so no stored quality can index past them.
    std::array<int64_t, 256> counts[4];
    int64_t reads = 0;
};

class QualityDistributionMetricBuilder : public ReadMetricsFactory {
public:
    explicit QualityDistributionMetricBuilder(bool originalQualities) {
        settings.originalQualities = originalQualities;
    }
    std::unique_ptr<ReadMetrics> create() const override {
        return std::make_unique<QualityDistributionMetric>(&settings);
    }

private:
    QualityDistributionSettings settings;
};

class Scorehist : public ReadMetricsAlgo {
public:
    Scorehist(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
        std::string cmdline;
        int rest = 0;
        // In help mode the constructor ends here, with no factories and without the set-up that
        // opens the table file.
        if (!parseNoOptions(argc, argv, "         --algo %s qd_metrics.txt\n\n", cmdline, rest)) return;
        factories.push_back(std::make_unique<QualityDistributionMetricBuilder>(false));
        factories.push_back(std::make_unique<QualityDistributionMetricBuilder>(true));
        finishSetUp(argc, argv, rest, cmdline);
    }
};

TemplateAlgoBuilder<Scorehist> gScorehist("Scorehist", "Metrics");

}  // namespace
