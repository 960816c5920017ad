// Baitcapture: hybrid-selection metrics of the run's reads against a target and a bait interval
// list (Picard-style); the summary row and the target depth / base quality histogram.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <strings.h>

#include "algo/metrics/baitcapture.h"
#include "algo/metrics/metrics_file.h"
#include "algo/metrics/read_metrics.h"
#include "base/err_fmt.h"
#include "base/numbers.h"
#include "base/options.h"
#include "readdata/reference/fa_handle.h"

namespace {

// Holds no state of its own: the constructor does the whole set-up and leaves a builder and a
// metric in the inherited factories and metrics.
class Baitcapture : public ReadMetricsAlgo {
public:
    Baitcapture(AlgoContext* ctx, int argc, char** argv);

private:
    std::unique_ptr<IntervalList> loadList(const std::string& path);
};

// A file that cannot be opened and one that loads as a kind other than PICARD both end in a throw,
// so the caller gets a list and not null.
std::unique_ptr<IntervalList> Baitcapture::loadList(const std::string& path) {
    auto list = std::make_unique<IntervalList>();
    if (!list->load(path.c_str())) throw std::invalid_argument(name + ": cannot open interval list file " + path);
    if (list->kind != IntervalList::PICARD) throw std::invalid_argument(name + ": invalid interval list file " + path);
    // Done before the list is handed out, so the contig checks and the bait design work on the
    // sorted and merged intervals.
    list->sortAndMerge();
    return list;
}

// What the options set: the counting settings and the two interval lists, which the algo notes as
// inputs.
struct BaitcaptureOptions {
    // Points at the algo's inputs. It has to be set before parsing, since both list handlers push
    // through it without a null test.
    std::vector<std::string>* inputs = nullptr;
    HsMetricSettings settings;
    std::string targetsPath, baitsPath;
};

Baitcapture::Baitcapture(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
    using V = const OptionValue&;
    using O = BaitcaptureOptions;
    // One static table serves all instances: the handlers capture nothing and write to the options
    // object passed to them.
    static const OptionCollection<BaitcaptureOptions> kRows = {
        {"targets_list", OptionType::TEXT, "Targets location interval list file",
         [](O& o, V v) {
             o.targetsPath = v.text;
             o.inputs->push_back(o.targetsPath);
         }},
        {"baits_list", OptionType::TEXT, "Baits location interval list file",
         [](O& o, V v) {
             o.baitsPath = v.text;
             o.inputs->push_back(o.baitsPath);
         }},
        {"clip_overlapping_reads", OptionType::TEXT, "Clip overlapping reads (default: true)",
         [](O& o, V v) {
             // Case is ignored, so TRUE and False are taken, while 1 or yes is refused.
             if (strcasecmp(v.text, "true") == 0) o.settings.clipOverlappingReads = true;
             else if (strcasecmp(v.text, "false") == 0) o.settings.clipOverlappingReads = false;
             else throw OptionRefused("clip_overlapping_reads possible values: {true, false} ");
         }},
        {"min_map_qual", OptionType::INT, "Minimum read mapping quality (default: 20)",
         [](O& o, V v) { o.settings.minMapQual = (int32_t)v.integer; }},
        {"min_base_qual", OptionType::INT, "Minimum base quality (default: 20)",
         [](O& o, V v) { o.settings.minBaseQual = (int32_t)v.integer; }},
        // The cap sizes the depth histogram: a negative one would make none.
        {.name = "coverage_cap",
         .type = OptionType::INT,
         .help = "Maximum coverage limit for histogram",
         .apply = [](O& o, V v) { o.settings.coverageCap = (int32_t)v.integer; },
         .min = 0,
         .max = INT_MAX - 1,
         .statedRange = true},
    };
    BaitcaptureOptions o;
    o.inputs = &inputs;
    OptionSet options;
    options.take(kRows, o).unknownOptionText("invalid option ?");
    // Help ends here, before any argument is parsed, so such an instance has neither builder nor
    // metric.
    if (helpMode()) {
        addMode(MODE_HELP);
        options.printAlgoUsage(stderr, name,
                               "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                               "         --algo %s --targets_list targets --baits_list baits \\\n"
                               "         hs_metrics.txt\n\n");
        return;
    }
    const std::string cmdline = metricsCommandLine(ctx, argc, argv);
    const int rest = options.parseAll(name, argc, argv);
    std::string& targetsPath = o.targetsPath;
    std::string& baitsPath = o.baitsPath;
    metricsOutputPath(ctx, name, argc, argv, rest);
    if (targetsPath.empty() && baitsPath.empty())
        throw std::invalid_argument(name + ": missing options --targets_list and --baits_list");
    // At most one path is empty here, so a list given alone serves as both targets and baits.
    // inputs is left as it is, so that file is noted once.
    if (targetsPath.empty()) targetsPath = baitsPath;
    if (baitsPath.empty()) baitsPath = targetsPath;
    finishSetUp(argc, argv, rest, cmdline);

    // Each path is loaded into its own object even when the two are equal, because the builder
    // takes ownership of two separate lists.
    auto targets = loadList(targetsPath);
    auto baits = loadList(baitsPath);
    std::vector<Contig> contigs;
    std::map<std::string, int> positions;
    ctx->reference->getContigs(contigs, positions);
    if (!targets->checkContigs(contigs, false))
        throw std::runtime_error(name + ": the contig lists in target list and reference file are not matched");
    if (!baits->checkContigs(contigs, false))
        throw std::runtime_error(name + ": the contig lists in baits list and reference file are not matched");
    // The design reads both lists, so it has to be built before they are moved into the builder.
    auto design = buildBaitSetDesign(baitsPath, *targets, *baits, *ctx->reference);
    // The settings are copied out of the local options. The lists and the design are moved, so
    // targets, baits and design are null afterwards.
    factories.push_back(std::make_unique<HsMetricBuilder>(std::make_unique<HsMetricSettings>(o.settings),
                                                          std::move(targets), std::move(baits), std::move(design)));
    metrics.push_back(factories.front()->create());
}

// As a namespace-scope object it is constructed during static initialization, without a call from
// the code above.
TemplateAlgoBuilder<Baitcapture> gBaitcapture("Baitcapture", "Metrics");

}  // namespace
