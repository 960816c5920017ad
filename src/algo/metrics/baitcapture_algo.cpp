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

const OptionSpec kOptions[] = {
    {"targets_list", required_argument, 0, "Targets location interval list file"},
    {"baits_list", required_argument, 0, "Baits location interval list file"},
    {"clip_overlapping_reads", required_argument, 0, "Clip overlapping reads (default: true)"},
    {"min_map_qual", required_argument, 0, "Minimum read mapping quality (default: 20)"},
    {"min_base_qual", required_argument, 0, "Minimum base quality (default: 20)"},
    {"coverage_cap", required_argument, 0, "Maximum coverage limit for histogram"},
    {nullptr, 0, 0, nullptr},
};

class Baitcapture : public ReadMetricsAlgo {
public:
    Baitcapture(AlgoContext* ctx, int argc, char** argv);

private:
    std::unique_ptr<IntervalList> loadList(const std::string& path);
};

std::unique_ptr<IntervalList> Baitcapture::loadList(const std::string& path) {
    auto list = std::make_unique<IntervalList>();
    if (!list->load(path.c_str())) throw std::invalid_argument(name + ": cannot open interval list file " + path);
    if (list->kind != IntervalList::PICARD) throw std::invalid_argument(name + ": invalid interval list file " + path);
    list->sortAndMerge();
    return list;
}

Baitcapture::Baitcapture(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
    OptionSet options(kOptions);
    if (helpMode()) {
        addMode(MODE_HELP);
        std::fprintf(stderr,
                     "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                     "         --algo %s --targets_list targets --baits_list baits \\\n"
                     "         hs_metrics.txt\n\n",
                     argv[0], argv[0]);
        options.printUsage(stderr, "Options for %s:\n", argv[0]);
        return;
    }
    auto settings = std::make_unique<HsMetricSettings>();
    const std::string cmdline = metricsCommandLine(ctx, argc, argv);
    std::string targetsPath, baitsPath;
    int idx = -1, c;
    while ((c = options.parse(argc, argv, &idx)) != -1) {
        if (c != 0) throw std::invalid_argument("Baitcapture: invalid option " + std::string(1, (char)c));
        const std::string opt = options.spec(idx).name;
        if (opt == "targets_list") {
            targetsPath = optarg;
            inputs.push_back(targetsPath);
        } else if (opt == "baits_list") {
            baitsPath = optarg;
            inputs.push_back(baitsPath);
        } else if (opt == "clip_overlapping_reads") {
            if (strcasecmp(optarg, "true") == 0) settings->clipOverlappingReads = true;
            else if (strcasecmp(optarg, "false") == 0) settings->clipOverlappingReads = false;
            else throw std::invalid_argument("Baitcapture: clip_overlapping_reads possible values: {true, false} ");
        } else if (opt == "min_map_qual") {
            settings->minMapQual = optionInt<int32_t>(name, opt.c_str(), optarg);
        } else if (opt == "min_base_qual") {
            settings->minBaseQual = optionInt<int32_t>(name, opt.c_str(), optarg);
        } else {
            // The cap sizes the depth histogram: a negative one would make none.
            settings->coverageCap = optionInt<int32_t>(name, opt.c_str(), optarg, 0, INT_MAX - 1);
        }
    }
    metricsOutputPath(ctx, name, argc, argv, optind);
    if (targetsPath.empty() && baitsPath.empty())
        throw std::invalid_argument(name + ": missing options --targets_list and --baits_list");
    if (targetsPath.empty()) targetsPath = baitsPath;
    if (baitsPath.empty()) baitsPath = targetsPath;
    finishSetUp(argc, argv, optind, cmdline);

    auto targets = loadList(targetsPath);
    auto baits = loadList(baitsPath);
    std::vector<Contig> contigs;
    std::map<std::string, int> positions;
    ctx->reference->getContigs(contigs, positions);
    if (!targets->checkContigs(contigs, false))
        throw std::runtime_error(name + ": the contig lists in target list and reference file are not matched");
    if (!baits->checkContigs(contigs, false))
        throw std::runtime_error(name + ": the contig lists in baits list and reference file are not matched");
    auto design = buildBaitSetDesign(baitsPath, *targets, *baits, *ctx->reference);
    factories.push_back(
        std::make_unique<HsMetricBuilder>(std::move(settings), std::move(targets), std::move(baits), std::move(design)));
    metrics.push_back(factories.front()->create());
}

TemplateAlgoBuilder<Baitcapture> gBaitcapture("Baitcapture", "Metrics");

}  // namespace
