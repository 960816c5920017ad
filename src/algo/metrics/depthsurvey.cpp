/*
 * Sets up a coverage run from its command line, then merges the workers' results in shard order
 * and has the tables written at the end. Options land in two settings structs, counting for the
 * engines and tables for the table writers, which share one set of bins and are complete before an
 * engine is created. Each merged shard first settles its per-locus lines, then moves its
 * statistics into intervals, with runStats carried along as the run's totals. Closing finishes
 * those totals before a table is written from them and commits the per-locus file last.
 */
#include "algo/metrics/depthsurvey.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>


#include "base/checked_close.h"
#include "base/err_fmt.h"
#include "base/numbers.h"
#include "base/options.h"
#include "base/timer.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_filter.h"
#include "readdata/reference/ref_gene.h"

// Bad usage ends in an exception, std::invalid_argument for the checks made here. The settings and
// interval tables keep addresses of this object's members, so the object must stay where it was
// built.
Depthsurvey::Depthsurvey(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    modes = 1u << MODE_TRAVERSAL;
    using V = const OptionValue&;
    using D = Depthsurvey;
    // The table is built once and shared by all instances; its lambdas capture nothing and get the
    // instance to fill as their first argument.
    static const OptionCollection<Depthsurvey> kRows = {
        {"min_map_qual", OptionType::INT, "Minimum mapping quality (default: -1)",
         [](D& a, V v) { a.counting.minMapQual = (int)v.integer; }},
        {"max_map_qual", OptionType::INT, "Maximum mapping quality (default: 2147483647)",
         [](D& a, V v) { a.counting.maxMapQual = (int)v.integer; }},
        {"min_base_qual", OptionType::INT, "Minimum base quality (default: -1)",
         [](D& a, V v) { a.counting.minBaseQual = (int)v.integer; }},
        {"max_base_qual", OptionType::INT, "Maximum base quality (default: 127)",
         [](D& a, V v) { a.counting.maxBaseQual = (int)v.integer; }},
        {"count_type", OptionType::INT, "Count type for overlapping reads (default: 0)",
         [](D& a, V v) { a.counting.countType = (int)v.integer; }},
        {"gene_list", OptionType::TEXT, "Gene list file",
         [](D& a, V v) {
             // The path is recorded before loading, and geneList is replaced only after a
             // successful load. If the option is repeated, the last list is the one used, while
             // inputs holds every path.
             a.inputs.push_back(v.text);
             auto table = std::make_unique<RefSeqTable>();
             if (!table->load(v.text)) throw OptionRefused(std::string("failed to load ") + v.text);
             a.geneList = std::move(table);
         }},
        {"overlapping_transcript_count_multiple", OptionType::FLAG, nullptr,
         [](D& a, V) { a.tables.overlappingTranscriptCountMultiple = true; }},
        {"print_base_counts", OptionType::FLAG, "Print base counts to per-locus output",
         [](D& a, V) { a.counting.printBaseCounts = true; }},
        {"omit_base_output", OptionType::FLAG, "Skip output at each base",
         [](D& a, V) { a.counting.omitBaseOutput = true; }},
        {"omit_locus_stat", OptionType::FLAG, "Skip statistics per locus",
         [](D& a, V) { a.counting.omitLocusStat = a.tables.omitLocusStat = true; }},
        {"omit_interval_stat", OptionType::FLAG, "Skip statistics per interval",
         [](D& a, V) { a.tables.omitIntervalStat = true; }},
        {"omit_sample_stat", OptionType::FLAG, "Skip statistics per sample",
         [](D& a, V) { a.tables.omitSampleStat = true; }},
        {"include_ref_N", OptionType::FLAG, "Include sites with reference set to N",
         [](D& a, V) { a.counting.includeRefN = true; }},
        {"ignore_del_sites", OptionType::FLAG, "Ignore sites in deletions",
         [](D& a, V) { a.counting.ignoreDelSites = true; }},
        {"include_del", OptionType::FLAG, "Include deletions. Also add deletion counts",
         [](D& a, V) { a.counting.includeDel = true; }},
        {"partition", OptionType::TEXT,
         "Partition: readgroup or comma separated combination of\nsample, platform, library, center (default: sample)",
         [](D& a, V v) {
             // Masks collect in a set, so repeating the option adds partitions and a duplicate has
             // no effect.
             const int k = depthsurvey::parsePartition(v.text, a.partitions);
             if (k == -2)
                 throw OptionRefused(std::string("unsupported partition ") + v.text +
                                     ", readgroup cannot combine with the others");
             if (k == -1) throw OptionRefused(std::string("unknown partition ") + v.text);
         }},
        {"cov_thresh", OptionType::INT, "Percent coverage threshold in statistics",
         [](D& a, V v) { a.covThresholds.push_back((int)v.integer); }},
        {"histogram_low", OptionType::INT, "Histogram lowest depth (default: 1)",
         [](D& a, V v) { a.bins.low = (int)v.integer; }},
        {"histogram_high", OptionType::INT, "Histogram highest depth (default: 500)",
         [](D& a, V v) { a.bins.high = (int)v.integer; }},
        {"histogram_bin_count", OptionType::INT, "Histogram bin count for depth (default: 499)",
         [](D& a, V v) { a.bins.binCount = (int)v.integer; }},
        {"histogram_scale", OptionType::TEXT, "Histogram bin value scale: log or linear (default: log)",
         [](D& a, V v) {
             // The comparison is exact and case-sensitive: "Log" is refused.
             if (std::strcmp(v.text, "linear") == 0) a.bins.logScale = 0;
             else if (std::strcmp(v.text, "log") == 0) a.bins.logScale = 1;
             else throw OptionRefused(std::string("unknown histogram_scale ") + v.text);
         }},
        {"read_flag_mask", OptionType::TEXT, nullptr,
         [](D& a, V v) {
             a.counting.readFlagMask = parseReadFlagMask(a.counting.readFlagMask, v.text, BAM_FUNMAP | BAM_FQCFAIL);
         }},
    };
    OptionSet options;
    options.take(kRows, *this);
    // Help mode returns before any input is checked or file opened. intervals then stays null,
    // which close relies on.
    if (helpMode()) {
        addMode(MODE_HELP);
        options.printAlgoUsage(stderr, name,
                               "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                               "         --algo %s [algo_options] depth\n\n");
        return;
    }
    depthsurvey::CountSettings& c = counting;
    depthsurvey::TableSettings& t = tables;
    c.name = t.name = name;
    // The option lambdas run here, so everything derived from options (bins, defaults, layouts)
    // has to come later. rest indexes the first argument left over, and exactly one must remain:
    // with argc 5, rest must be 4.
    const int rest = options.parseAll(name, argc, argv);
    // Settings whose bins would not ascend from 0 to the high depth would count outside the
    // histograms: refused here.
    const std::string binError = bins.build();
    if (!binError.empty()) throw std::invalid_argument(name + ": " + binError);
    if (argc - rest < 1) throw std::invalid_argument(name + ": missing output file");
    if (argc - rest > 1) throw std::invalid_argument(name + ": extra argument after output");
    outputPath = argv[rest];
    // A null ctx counts as both inputs missing.
    const bool haveRef = ctx && ctx->reference, haveReads = ctx && ctx->reads;
    if (!haveRef) {
        if (haveReads) throw std::invalid_argument(err_fmt("%s: Missing reference", name.c_str()));
        throw std::invalid_argument(err_fmt("%s: Missing reference and bam input", name.c_str()));
    }
    if (!haveReads) throw std::invalid_argument(err_fmt("%s: Missing bam input", name.c_str()));
    // Defaults are filled in only now because the options append: a preset 15 would stay beside
    // the thresholds the user asked for.
    if (covThresholds.empty()) covThresholds.push_back(15);
    if (partitions.empty()) partitions.insert(1);

    attributes.build(ctx->reads->getHeader()->readGroups);
    c.outputPath = t.outputPath = outputPath;
    // Both structs point at the bins member, and engines copy that pointer into their results, so
    // the bins must not be rebuilt after this.
    c.bins = t.bins = &bins;
    // Group layouts are numbered from the attributes, which must therefore be built first.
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
    // Without per-locus lines the file stays empty but is still committed in close. locusOutput
    // and the engines' output pointer remain null.
    if (c.omitBaseOutput) return;
    // The column order must match Engine::formatLocus, which walks the same layouts: all averages
    // first, then the groups. Two partitions with 2 and 3 groups give 2 average columns followed
    // by 5 depth columns.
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
    // From here on the lines go to the file's descriptor, by the merge thread or an engine.
    if (std::fflush(f) != 0)
        throw std::invalid_argument(name + ": Failed to write to file " + outputPath + ": " + std::strerror(errno));
    locusOutput = std::make_unique<LocusTextOutput>(name, outputPath, fileno(f));
    c.output = locusOutput.get();
}

// Defined here because the header only forward-declares RefSeqTable, and destroying geneList needs
// the full type.
Depthsurvey::~Depthsurvey() = default;

// All engines read the same counting settings through this pointer, so these must not change once
// engines exist.
std::unique_ptr<Algo::Engine> Depthsurvey::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this, &counting); }

void Depthsurvey::appendPart(const Shard& shard, Result& result) {
    // The engine has already put this shard's lines in the output itself, so only the shard's turn
    // is recorded.
    if (result.written) {
        locusOutput->mergeWritten(shard.shardNumber);
        return;
    }
    // No part and nothing written means per-locus output is off; locusOutput is null then and must
    // not be touched.
    if (result.partPath.empty()) return;
    // The merge thread alone writes the output now, so the copy is the run's serial part.
    locusOutput->mergePart(shard.shardNumber, result.partPath);
    TempFiles::remove(result.partPath);
    // Clearing the path keeps Result's destructor from removing the file again. If mergePart
    // throws, the path is still set and the destructor cleans up.
    result.partPath.clear();
}

void Depthsurvey::accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    static TimerStat* timer = getTimer("Depthsurvey::merge");
    ScopedTimer st(timer);
    if (!result) return;
    auto& r = dynamic_cast<Result&>(*result);
    appendPart(*shard, r);
    // A shard that carries a region is booked under that region rather than its own span, so
    // shards of one region reach the tables with the same interval.
    const Interval region = shard->region ? *shard->region : Interval{shard->contig, shard->start, shard->end};
    // This empties the result's statistics, so nothing may read them afterwards.
    intervals->add(region, std::move(r.stats), runStats);
}

void Depthsurvey::close() {
    if (!intervals) return;
    // The last interval is still open until this call, so it must precede the tables made from
    // runStats.
    intervals->finish(runStats);
    depthsurvey::writeSummary(tables, runStats);
    depthsurvey::writeStatistics(tables, runStats);
    depthsurvey::writeCumulative(tables, runStats);
    intervals->closeSummaryFiles();
    intervals->writeIntervalStatistics();
    intervals->writeGeneSummary();
    // Coming last, the commit is not reached if a table writer throws.
    checkedCommit(outputFile, "", outputPath);
}

namespace {
TemplateAlgoBuilder<Depthsurvey> gDepthsurvey("Depthsurvey", "Metrics");
}  // namespace
