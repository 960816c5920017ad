// Harvestcount: read and base totals, Q20/Q30 bases and the Q20-equivalent yield, for all reads
// and for the reads that passed the vendor quality checks.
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

struct HarvestcountSettings {
    bool includeSecondary = false;
    bool includeSupplementary = false;
};

// Accumulates raw sums per read; the averages and yields exist only after finalize(). Partial
// results therefore have to be merged while still raw, and finalize() has to run once, after the
// last merge and before getLines().
class HarvestcountMetrics : public ReadMetrics {
public:
    explicit HarvestcountMetrics(const HarvestcountSettings* s) : settings(s) {}

    void handleRead(const BAMRead* read, const std::string&, Locus) override {
        const unsigned f = read->flag;
        // A read carrying both flags needs both settings on to be counted. Skipped reads touch no
        // counter, so getReadCount() leaves them out too.
        if (((f & BAM_FSECONDARY) && !settings->includeSecondary) ||
            ((f & BAM_FSUPPLEMENTARY) && !settings->includeSupplementary))
            return;
        const bool pf = !(f & BAM_FQCFAIL);
        const int n = read->length;
        ++v[TOTAL_READS];
        v[TOTAL_BASES] += n;
        if (pf) {
            ++v[PF_READS];
            v[PF_BASES] += n;
        }
        // Reads without qualities have already been added to the read and base totals, so they
        // lower the share of Q20 and Q30 bases without adding to the yield.
        if (!hasQuals(read)) return;
        int64_t sum = 0, q20 = 0, q30 = 0;
        const uint8_t* q = read->quals;
        // Summed in 32 bits over pieces short enough that they cannot overflow (255 per base):
        // the vector lanes hold four times as many values as 64-bit ones.
        constexpr int kPiece = 1 << 23;
        for (int i0 = 0; i0 < n; i0 += kPiece) {
            // The last piece takes what remains: n = 10,000,000 gives pieces of 8,388,608 and
            // 1,611,392 bases.
            const int e = n - i0 > kPiece ? i0 + kPiece : n;
            // The largest piece sum is 2^23 * 255 = 2,139,095,040, which fits in 32 bits. The
            // counts are cumulative: qualities 10, 20, 35 give s = 65, a = 2, b = 1.
            uint32_t s = 0, a = 0, b = 0;
            for (int i = i0; i < e; ++i) {
                s += q[i];
                a += q[i] >= 20;
                b += q[i] >= 30;
            }
            sum += s;
            q20 += a;
            q30 += b;
        }
        // Holds the plain quality sum until finalize() divides it by 20. Dividing per read would
        // lose remainders: two reads summing to 30 each give 60 / 20 = 3, not 1 + 1.
        v[Q20_EQUIVALENT_YIELD] += sum;
        v[Q20_BASES] += q20;
        v[Q30_BASES] += q30;
        if (pf) {
            v[PF_Q20_EQUIVALENT_YIELD] += sum;
            v[PF_Q20_BASES] += q20;
            v[PF_Q30_BASES] += q30;
        }
    }
    void merge(const ReadMetrics& other_) override {
        // The reference cast throws std::bad_cast if the other object is a different kind of
        // metrics.
        const auto& o = dynamic_cast<const HarvestcountMetrics&>(other_);
        // READ_LENGTH is a mean, not a sum, so it is left out and derived from the merged totals
        // in finalize().
        for (int i = 0; i < N; ++i)
            if (i != READ_LENGTH) v[i] += o.v[i];
    }
    void reset() override {
        for (int64_t& x : v) x = 0;
    }
    void finalize() override {
        // Integer mean, rounded down: 301 bases in 2 reads give 150. With no reads it is 0, which
        // avoids a division by zero.
        v[READ_LENGTH] = v[TOTAL_READS] > 0 ? v[TOTAL_BASES] / v[TOTAL_READS] : 0;
        v[Q20_EQUIVALENT_YIELD] /= 20;
        v[PF_Q20_EQUIVALENT_YIELD] /= 20;
    }
    int numTables() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) override {
        titles.assign(1,
                      "TOTAL_READS\tPF_READS\tREAD_LENGTH\tTOTAL_BASES\tPF_BASES\tQ20_BASES\tPF_Q20_BASES\t"
                      "Q30_BASES\tPF_Q30_BASES\tQ20_EQUIVALENT_YIELD\tPF_Q20_EQUIVALENT_YIELD");
    }
    void getLines(std::vector<std::vector<std::string>>& lines) override {
        std::string l;
        // Values come out in enum order, so the enum and the title string must change together.
        // Each value is followed by a tab, the last one included.
        for (int i = 0; i < N; ++i) l += strFormat("%ld\t", (long)v[i]);
        lines.assign(1, std::vector<std::string>{l});
    }
    long getReadCount() const override { return v[TOTAL_READS]; }

private:
    enum {
        TOTAL_READS, PF_READS, READ_LENGTH, TOTAL_BASES, PF_BASES, Q20_BASES, PF_Q20_BASES, Q30_BASES,
        // N stays last: it sizes v and bounds the loops over it.
        PF_Q30_BASES, Q20_EQUIVALENT_YIELD, PF_Q20_EQUIVALENT_YIELD, N
    };
    // Not owned; points into the builder that created this object, which must outlive it.
    const HarvestcountSettings* settings;
    int64_t v[N] = {};
};

class HarvestcountMetricsBuilder : public ReadMetricsFactory {
public:
    explicit HarvestcountMetricsBuilder(HarvestcountSettings s) : settings(s) {}
    std::unique_ptr<ReadMetrics> create() const override { return std::make_unique<HarvestcountMetrics>(&settings); }

private:
    // Own copy of the parsed settings, whose address create() hands to every metrics object.
    HarvestcountSettings settings;
};

const OptionCollection<HarvestcountSettings> kRows = {
    {"include_secondary", OptionType::TEXT, "Include bases from secondary alignments in metrics\n(default: false)",
     [](HarvestcountSettings& s, const OptionValue& v) { s.includeSecondary = switchValue(v); }},
    {"include_supplementary", OptionType::TEXT,
     "Include bases from supplementary alignments in metrics\n(default: false)",
     [](HarvestcountSettings& s, const OptionValue& v) { s.includeSupplementary = switchValue(v); }},
};

class Harvestcount : public ReadMetricsAlgo {
public:
    Harvestcount(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
        HarvestcountSettings s;
        OptionSet options;
        options.take(kRows, s);
        // Help prints the usage and returns before any parsing, so no factory is registered.
        if (helpMode()) {
            addMode(MODE_HELP);
            options.printAlgoUsage(stderr, name,
                                   "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                                   "         --algo %s qy_metrics.txt\n\n");
            return;
        }
        const std::string cmdline = metricsCommandLine(ctx, argc, argv);
        const int rest = options.parseAll(name, argc, argv);
        // The builder copies s, so this has to follow parseAll(); option values stored in s later
        // would not reach the metrics.
        factories.push_back(std::make_unique<HarvestcountMetricsBuilder>(s));
        finishSetUp(argc, argv, rest, cmdline);
    }
};

TemplateAlgoBuilder<Harvestcount> gHarvestcount("Harvestcount", "Metrics");

}  // namespace
