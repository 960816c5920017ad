#include "algo/metrics/depthsurvey.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

#include "base/err_fmt.h"
#include "base/numbers.h"
#include "base/options.h"
#include "base/timer.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_filter.h"
#include "readdata/reference/ref_gene.h"

namespace {

const OptionSpec kOptions[] = {
    {"min_map_qual", required_argument, 0, "Minimum mapping quality (default: -1)"},
    {"max_map_qual", required_argument, 0, "Maximum mapping quality (default: 2147483647)"},
    {"min_base_qual", required_argument, 0, "Minimum base quality (default: -1)"},
    {"max_base_qual", required_argument, 0, "Maximum base quality (default: 127)"},
    {"count_type", required_argument, 0, "Count type for overlapping reads (default: 0)"},
    {"gene_list", required_argument, 0, "Gene list file"},
    {"overlapping_transcript_count_multiple", no_argument, 0, nullptr},
    {"print_base_counts", no_argument, 0, "Print base counts to per-locus output"},
    {"omit_base_output", no_argument, 0, "Skip output at each base"},
    {"omit_locus_stat", no_argument, 0, "Skip statistics per locus"},
    {"omit_interval_stat", no_argument, 0, "Skip statistics per interval"},
    {"omit_sample_stat", no_argument, 0, "Skip statistics per sample"},
    {"include_ref_N", no_argument, 0, "Include sites with reference set to N"},
    {"ignore_del_sites", no_argument, 0, "Ignore sites in deletions"},
    {"include_del", no_argument, 0, "Include deletions. Also add deletion counts"},
    {"partition", required_argument, 0,
     "Partition: readgroup or comma separated combination of\nsample, platform, library, center (default: sample)"},
    {"cov_thresh", required_argument, 0, "Percent coverage threshold in statistics"},
    {"histogram_low", required_argument, 0, "Histogram lowest depth (default: 1)"},
    {"histogram_high", required_argument, 0, "Histogram highest depth (default: 500)"},
    {"histogram_bin_count", required_argument, 0, "Histogram bin count for depth (default: 499)"},
    {"histogram_scale", required_argument, 0, "Histogram bin value scale: log or linear (default: log)"},
    {"read_flag_mask", required_argument, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

int32_t number(const std::string& algo, const std::string& opt, const char* text) {
    return optionInt<int32_t>(algo, opt.c_str(), text);
}

}  // namespace

Depthsurvey::Depthsurvey(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    modes = 1u << MODE_TRAVERSAL;
    OptionSet options(kOptions);
    if (helpMode()) {
        addMode(MODE_HELP);
        std::fprintf(stderr,
                     "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                     "         --algo %s [algo_options] depth\n\n",
                     argv[0], argv[0]);
        options.printUsage(stderr, "Options for %s:\n", argv[0]);
        return;
    }
    depthsurvey::CountSettings& c = counting;
    depthsurvey::TableSettings& t = tables;
    c.name = t.name = name;
    int idx = -1, r;
    while ((r = options.parse(argc, argv, &idx)) != -1) {
        if (r != 0) throw std::invalid_argument(name + ": unknown option");
        const std::string opt = options.spec(idx).name;
        if (opt == "min_map_qual") c.minMapQual = number(name, opt, optarg);
        else if (opt == "max_map_qual") c.maxMapQual = number(name, opt, optarg);
        else if (opt == "min_base_qual") c.minBaseQual = number(name, opt, optarg);
        else if (opt == "max_base_qual") c.maxBaseQual = number(name, opt, optarg);
        else if (opt == "count_type") c.countType = number(name, opt, optarg);
        else if (opt == "histogram_low") bins.low = number(name, opt, optarg);
        else if (opt == "histogram_high") bins.high = number(name, opt, optarg);
        else if (opt == "histogram_bin_count") bins.binCount = number(name, opt, optarg);
        else if (opt == "omit_base_output") c.omitBaseOutput = true;
        else if (opt == "print_base_counts") c.printBaseCounts = true;
        else if (opt == "omit_locus_stat") c.omitLocusStat = t.omitLocusStat = true;
        else if (opt == "omit_interval_stat") t.omitIntervalStat = true;
        else if (opt == "omit_sample_stat") t.omitSampleStat = true;
        else if (opt == "include_ref_N") c.includeRefN = true;
        else if (opt == "ignore_del_sites") c.ignoreDelSites = true;
        else if (opt == "include_del") c.includeDel = true;
        else if (opt == "overlapping_transcript_count_multiple") t.overlappingTranscriptCountMultiple = true;
        else if (opt == "partition") {
            const int k = depthsurvey::parsePartition(optarg, partitions);
            if (k == -2)
                throw std::invalid_argument(name + ": unsupported partition " + optarg +
                                            ", readgroup cannot combine with the others");
            if (k == -1) throw std::invalid_argument(name + ": unknown partition " + optarg);
        } else if (opt == "cov_thresh") {
            covThresholds.push_back(number(name, opt, optarg));
        } else if (opt == "histogram_scale") {
            const std::string v = optarg;
            if (v == "linear") bins.logScale = 0;
            else if (v == "log") bins.logScale = 1;
            else throw std::invalid_argument(name + ": unknown histogram_scale " + v);
        } else if (opt == "gene_list") {
            inputs.push_back(optarg);
            auto table = std::make_unique<RefSeqTable>();
            if (!table->load(optarg)) throw std::invalid_argument(name + ": failed to load " + optarg);
            geneList = std::move(table);
        } else if (opt == "read_flag_mask") {
            c.readFlagMask = parseReadFlagMask(c.readFlagMask, optarg, BAM_FUNMAP | BAM_FQCFAIL);
        }
    }
    // Settings whose bins would not ascend from 0 to the high depth would count outside the
    // histograms: refused here.
    const std::string binError = bins.build();
    if (!binError.empty()) throw std::invalid_argument(name + ": " + binError);
    if (argc - optind < 1) throw std::invalid_argument(name + ": missing output file");
    if (argc - optind > 1) throw std::invalid_argument(name + ": extra argument after output");
    outputPath = argv[optind];
    const bool haveRef = ctx && ctx->reference, haveReads = ctx && ctx->reads;
    if (!haveRef) {
        if (haveReads) throw std::invalid_argument(err_fmt("%s: Missing reference", name.c_str()));
        throw std::invalid_argument(err_fmt("%s: Missing reference and bam input", name.c_str()));
    }
    if (!haveReads) throw std::invalid_argument(err_fmt("%s: Missing bam input", name.c_str()));
    if (covThresholds.empty()) covThresholds.push_back(15);
    if (partitions.empty()) partitions.insert(1);

    attributes.build(ctx->reads->getHeader()->readGroups);
    c.outputPath = t.outputPath = outputPath;
    c.bins = t.bins = &bins;
    c.layouts = depthsurvey::layoutPartitions(partitions, attributes);
    t.attrs = &attributes;
    t.covThresholds = covThresholds;
    intervals = std::make_unique<depthsurvey::IntervalTables>(&tables, geneList.get(), c.layouts);

    declareOutput(outputPath, OutputKind::TEXT);
    for (int mask : partitions)
        for (const char* suffix : depthsurvey::kTableSuffixes)
            outputs.push_back(depthsurvey::tableFileName(outputPath, mask, suffix));

    try {
        outputFile.open(outputPath);
    } catch (const std::runtime_error&) {
        throw std::invalid_argument(name + ": cannot open file " + outputPath + ", " + std::strerror(errno));
    }
    if (c.omitBaseOutput) return;
    FILE* f = outputFile.get();
    std::fputs("Locus\tTotal_Depth", f);
    for (const auto& l : c.layouts) std::fprintf(f, "\t%s_Average_Depth", depthsurvey::partitionName(l.mask).c_str());
    for (const auto& l : c.layouts)
        for (const GroupKey& key : l.groups) {
            const std::string label = depthsurvey::groupLabel(key, attributes);
            std::fprintf(f, "\t%s_Depth", label.c_str());
            if (c.printBaseCounts) std::fprintf(f, "\t%s_base_counts", label.c_str());
        }
    std::fputc('\n', f);
}

Depthsurvey::~Depthsurvey() = default;

std::unique_ptr<Algo::Engine> Depthsurvey::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this, &counting); }

void Depthsurvey::appendPart(Result& result) {
    if (result.partPath.empty()) return;
    const std::string part = result.partPath;
    FILE* in = std::fopen(part.c_str(), "r");
    if (!in) throw std::invalid_argument(name + ": cannot open file " + part + ", " + std::strerror(errno));
    std::unique_ptr<FILE, int (*)(FILE*)> closer(in, std::fclose);
    FILE* out = outputFile.get();
    auto writeFailed = [&] {
        throw std::runtime_error(
            err_fmt("%s: Failed to write to file %s: %s\n", name.c_str(), outputPath.c_str(), std::strerror(errno)));
    };
    // The merge thread alone writes the output, so the copy is the run's serial part: done in the
    // kernel where the file systems allow it, else through a buffer.
    if (std::fflush(out) != 0) writeFailed();
    bool copied = false;
    for (;;) {
        const ssize_t n = ::copy_file_range(fileno(in), nullptr, fileno(out), nullptr, (size_t)1 << 30, 0);
        if (n > 0) {
            copied = true;
            continue;
        }
        if (n == 0) break;
        // Not supported between these files (a device, another file system): the plain copy.
        if (!copied && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF))
            break;
        if (errno == EIO) throw std::runtime_error(err_fmt("%s: Failed to read file %s: %s\n", name.c_str(), part.c_str(),
                                                          std::strerror(errno)));
        writeFailed();
    }
    if (!copied) {
        copyBuffer.resize(1 << 20);
        for (;;) {
            const size_t n = std::fread(copyBuffer.data(), 1, copyBuffer.size(), in);
            if (n == 0) {
                // A read error is not the part's end: the output would silently miss its lines.
                if (std::ferror(in))
                    throw std::runtime_error(err_fmt("%s: Failed to read file %s: %s\n", name.c_str(), part.c_str(),
                                                     std::strerror(errno)));
                break;
            }
            if (std::fwrite(copyBuffer.data(), 1, n, out) != n) writeFailed();
        }
    }
    closer.reset();
    TempFiles::remove(part);
    result.partPath.clear();
}

void Depthsurvey::accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    static TimerStat* timer = getTimer("Depthsurvey::merge");
    ScopedTimer st(timer);
    if (!result) return;
    auto& r = dynamic_cast<Result&>(*result);
    appendPart(r);
    const Interval region = shard->region ? *shard->region : Interval{shard->contig, shard->start, shard->end};
    intervals->add(region, std::move(r.stats), runStats);
}

void Depthsurvey::close() {
    if (!intervals) return;
    intervals->finish(runStats);
    depthsurvey::writeSummary(tables, runStats);
    depthsurvey::writeStatistics(tables, runStats);
    depthsurvey::writeCumulative(tables, runStats);
    intervals->closeSummaryFiles();
    intervals->writeIntervalStatistics();
    intervals->writeGeneSummary();
    try {
        outputFile.commit();
    } catch (const std::runtime_error&) {
        throw std::runtime_error(err_fmt("Failed to close file %s: %s\n", outputPath.c_str(), std::strerror(errno)));
    }
}

namespace {
TemplateAlgoBuilder<Depthsurvey> gDepthsurvey("Depthsurvey", "Metrics");
}  // namespace
