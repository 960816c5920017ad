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

// Counts the letters seen at each sequencing cycle, separately for the two read ends, and prints
// them as percentages. Each end has one flat table with five slots per cycle, and both tables grow
// together to the longest read met, in handleRead as well as in merge. getLines numbers the second
// end's cycles on from the shared table length. Options are parsed into a settings struct that the
// builder copies and its accumulators point to, so the builder must outlive them.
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
        // Growing comes before the table pointer is taken below, because a resize may move the
        // storage.
        if ((size_t)n > cycles) grow((size_t)n);
        if (n == 0) return;
        const char* b = const_cast<BAMRead*>(read)->getBases();
        int64_t* t = letters[isSecondEnd(read) ? 1 : 0].data();
        // Cycle c is base c, or base n - 1 - c of a reverse read.
        if (!(f & BAM_FREVERSE)) {
            // The slot is cycle * 5 + letter code, so code 3 at cycle 2 goes to slot 13. The cast
            // to uint8_t keeps a negative char from indexing before the code table.
            for (int i = 0; i < n; ++i) ++t[(size_t)i * kLetters + kAnyCaseBaseCode[(uint8_t)b[i]]];
        } else {
            // Base 0 of a reverse read of 100 bases belongs to cycle 99. Only the cycle is
            // mirrored; the letter is counted as getBases gives it.
            for (int i = 0; i < n; ++i) ++t[(size_t)(n - 1 - i) * kLetters + kAnyCaseBaseCode[(uint8_t)b[i]]];
        }
    }
    void merge(const ReadMetrics& other_) override {
        const auto& o = dynamic_cast<const StepmixMetrics&>(other_);
        reads += o.reads;
        // Every slot of the other table must exist here before the addition. A shorter one simply
        // adds to the leading cycles.
        if (cycles < o.cycles) grow(o.cycles);
        for (int e = 0; e < 2; ++e)
            for (size_t i = 0; i < o.letters[e].size(); ++i) letters[e][i] += o.letters[e][i];
    }
    void reset() override {
        reads = 0;
        // Has to go back to zero together with the tables: with the old value kept, handleRead
        // would skip grow and write into empty vectors.
        cycles = 0;
        for (auto& v : letters) v.clear();
    }
    int numTables() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) override {
        titles.assign(1, "READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N");
    }
    void getLines(std::vector<std::vector<std::string>>& lines) override {
        lines.assign(1, {});
        const size_t L = cycles;
        // Bases of end e at cycle j: the sum of its letters.
        auto count = [&](int e, size_t j) {
            int64_t n = 0;
            for (size_t k = 0; k < kLetters; ++k) n += letters[e][j * kLetters + k];
            return n;
        };
        bool second = false;
        // Stops at the first cycle with a second-end base; without one, the table has first-end
        // rows only.
        for (size_t j = 0; j < L && !second; ++j) second = count(1, j) > 0;
        // Writes the rows of end index e, printed as `end`, with cycles numbered from cycleBase +
        // 1.
        auto rows = [&](int e, int end, size_t cycleBase) {
            for (size_t j = 0; j < L; ++j) {
                // A cycle without bases has no composition: left out rather than written as NaN.
                const int64_t c = count(e, j);
                if (c == 0) continue;
                const double n = (double)c;
                const int64_t* l = letters[e].data() + j * kLetters;
                // The fifth share takes every letter other than A, C, G and T. A cycle with three
                // A and one G prints 75, 0, 25, 0 and 0.
                lines[0].push_back(strFormat("%d\t%d\t%lf\t%lf\t%lf\t%lf\t%lf\t", end, (int)(cycleBase + j + 1),
                                             100.0 * (double)l[0] / n, 100.0 * (double)l[1] / n,
                                             100.0 * (double)l[2] / n, 100.0 * (double)l[3] / n,
                                             100.0 * (double)l[4] / n));
            }
        };
        rows(0, 1, 0);
        // L is the longest read of either end. With first ends of 90 bases and second ends of 100,
        // the second end starts at cycle 101 and the numbers 91 to 100 stay unused.
        if (second) rows(1, 2, L);
    }
    long getReadCount() const override { return reads; }

private:
    static constexpr size_t kLetters = 5;  // A C G T, then every other letter
    // Callers check that n exceeds the current size, as a smaller n would cut counts off. The
    // cycle is the outer index, so existing slots keep their meaning when the table gets longer.
    void grow(size_t n) {
        cycles = n;
        for (auto& v : letters) v.resize(n * kLetters, 0);
    }
    const StepmixSettings* settings;
    // Per read end, per cycle, per letter: bases read (whole numbers, so the percentages are those
    // of counts kept in doubles).
    std::vector<int64_t> letters[2];
    // One length for both ends: each table always holds cycles * kLetters slots, even if only one
    // end has reads that long.
    size_t cycles = 0;
    int64_t reads = 0;
};

class StepmixMetricsBuilder : public ReadMetricsFactory {
public:
    explicit StepmixMetricsBuilder(StepmixSettings s) : settings(s) {}
    std::unique_ptr<ReadMetrics> create() const override { return std::make_unique<StepmixMetrics>(&settings); }

private:
    StepmixSettings settings;
};

// Each row pairs an option with the code that stores its value in the settings; a row left unused
// keeps the default of false.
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
        // Help prints the usage and leaves before a factory is made or finishSetUp opens the table
        // file.
        if (helpMode()) {
            addMode(MODE_HELP);
            options.printAlgoUsage(stderr, name,
                                   "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                                   "         --algo %s bd_metrics.txt\n\n");
            return;
        }
        const std::string cmdline = metricsCommandLine(ctx, argc, argv);
        const int rest = options.parseAll(name, argc, argv);
        // The builder copies s, so this has to follow parseAll; made earlier, it would hold the
        // defaults whatever options were given.
        factories.push_back(std::make_unique<StepmixMetricsBuilder>(s));
        finishSetUp(argc, argv, rest, cmdline);
    }
};

TemplateAlgoBuilder<Stepmix> gStepmix("Stepmix", "Metrics");

}  // namespace
