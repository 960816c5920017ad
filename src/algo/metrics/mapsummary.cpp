// Mapsummary: alignment summary per category (first and second ends of pairs, pairs, unpaired
// reads): read and base counts, alignment rates, mismatch and indel rates, chimeras and adapter
// reads. AlignmentSummaryMetric counts one category; MultiCategroyReadMetric routes each read to
// the categories it belongs to.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/metrics/alignment_summary.h"
#include "algo/metrics/metrics_common.h"
#include "algo/metrics/metrics_file.h"
#include "algo/metrics/multi_category.h"
#include "algo/metrics/read_metrics.h"
#include "base/options.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/reads/read.h"

namespace {

// Hands out one four-category accumulator per create call. The inner builder is read only while
// that accumulator is constructed, when it makes the four category metrics and the scratch one, so
// the adapter list has to be final before this factory is built.
class MultiCategroyAlignmentSummaryMetricBuilder : public ReadMetricsFactory {
public:
    explicit MultiCategroyAlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters) : inner(adapters) {}
    std::unique_ptr<ReadMetrics> create() const override {
        return std::make_unique<MultiCategroyReadMetric<AlignmentSummaryMetric, AlignmentSummaryMetricBuilder>>(inner);
    }

private:
    AlignmentSummaryMetricBuilder inner;
};

using Adapters = std::vector<std::string>;

const OptionCollection<Adapters> kRows = {
    {"adapter_seq", OptionType::TEXT, "Comma separated list of adapters\n(default: 6 illumina adapters)",
     [](Adapters& adapters, const OptionValue& v) {
         // The option replaces the default adapters rather than adding to them, so an empty value
         // leaves no adapters at all.
         adapters.clear();
         // Every piece counts, empty ones included (they add no k-mer).
         const std::string text = v.text;
         size_t from = 0;
         if (!text.empty()) {
             // The loop ends after the piece that has no comma behind it: "AC,,GT" gives "AC", ""
             // and "GT", and "AC," gives "AC" and "".
             for (;;) {
                 const size_t comma = text.find(',', from);
                 adapters.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
                 if (comma == std::string::npos) break;
                 from = comma + 1;
             }
         }
     }},
};

// Only the set-up is particular to this algo; traversal, merging and the table output come from
// ReadMetricsAlgo, which works through the factory pushed here.
class Mapsummary : public ReadMetricsAlgo {
public:
    Mapsummary(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
        Adapters adapters = {
            "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
            "AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG",
            "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
            "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACNNNNNNNNATCTCGTATGCCGTCTTCTGCTTG",
            "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
            "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG",
        };
        OptionSet options;
        options.take(kRows, adapters).unknownOptionText("invalid option ?");
        // Help returns before any parsing, so no factory is made and no output file is opened.
        if (helpMode()) {
            addMode(MODE_HELP);
            options.printAlgoUsage(stderr, name,
                                   "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                                   "         --algo %s [algo_options] aln_metrics.txt\n\n");
            return;
        }
        // Taken from the words as given, before parseAll handles them. Quoting is on because an
        // empty adapter_seq is meaningful and would otherwise vanish from the line.
        const std::string cmdline = metricsCommandLine(ctx, argc, argv, true);
        const int rest = options.parseAll(name, argc, argv);
        // Must follow parseAll, which may change adapters, and precede finishSetUp, which creates
        // the totals from factories.
        factories.push_back(std::make_unique<MultiCategroyAlignmentSummaryMetricBuilder>(adapters));
        finishSetUp(argc, argv, rest, cmdline);
    }
};

// Constructed during static initialisation, after kRows, because objects in one source file are
// initialised in the order they are defined.
TemplateAlgoBuilder<Mapsummary> gMapsummary("Mapsummary", "Metrics");

}  // namespace
