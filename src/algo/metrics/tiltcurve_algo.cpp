// Tiltcurve: read starts per GC bin of the reference windows, per accumulation level, with a
// detail table (the metrics file) and a summary table (the file of --summary).
//
// Its engine replaces the per-read hand-over of the framework: each batch computes the GC bins of
// the reference positions beyond what the previous batch computed (one sliding window step per
// position), counts the windows whose position lies in the shard, and adds the batch's reads with
// the GC table to the shard's metric.
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "algo/metrics/metrics_file.h"
#include "algo/metrics/read_metrics.h"
#include "algo/metrics/tiltcurve.h"
#include "base/err_fmt.h"
#include "base/options.h"
#include "base/timer.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/fa_handle.h"

namespace {

// What the options set: the counting settings and the summary file.
struct TiltcurveOptions {
    TiltcurveSettings settings;
    std::string summaryPath;
};

using V = const OptionValue&;
using O = TiltcurveOptions;

const OptionCollection<TiltcurveOptions> kRows = {
    {"summary", OptionType::TEXT, "Tiltcurve summary metrics file", [](O& o, V v) { o.summaryPath = v.text; }},
    {"accum_level", OptionType::TEXT, "accumulation levels, possible values\n{ALL_READS, SAMPLE, LIBRARY, READ_GROUP}",
     [](O& o, V v) {
         // Every piece between commas is a word, empty ones included.
         o.settings.accumulationLevels.clear();
         const std::string text = v.text;
         size_t b = 0;
         for (;;) {
             const size_t e = text.find(',', b);
             o.settings.accumulationLevels.insert(text.substr(b, e == std::string::npos ? std::string::npos : e - b));
             if (e == std::string::npos) break;
             b = e + 1;
         }
     }},
    {"also_ignore_duplicates", OptionType::FLAG, "output metrics when only unique reads are used",
     [](O& o, V) { o.settings.alsoIgnoreDuplicates = true; }},
};

class Tiltcurve : public ReadMetricsAlgo {
public:
    class Engine;

    Tiltcurve(AlgoContext* ctx, int argc, char** argv);
    void close() override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;

    std::string summaryPath;
    StagedFile summary;
    std::vector<TiltcurveLevel> levels;
};

class Tiltcurve::Engine : public ReadMetricsAlgo::Engine {
public:
    Engine(AlgoContext* ctx, Tiltcurve* algo) : ReadMetricsAlgo::Engine(ctx, algo) {}

    void start() override {
        ReadMetricsAlgo::Engine::start();
        gcTable.clear();
        tableStart = 0;
        window = TiltcurveWindowState();
        tableInvalid = true;
    }
    void processReads(std::list<Read*>& reads, Locus from, Locus to, Locus readsEnd) override;

private:
    void fetch(Locus refStart, Locus end);

    std::vector<int> gcTable;  // slot k: GC bin of the window at tableStart + k, -1 for none
    TiltcurveWindowState window;
    Locus tableStart = 0;
    bool tableInvalid = true;
    std::string ref;
};

void Tiltcurve::Engine::fetch(Locus refStart, Locus end) {
    ref.assign(end - refStart, '\0');
    const char* contig = context->shard.contig;
    if (!context->reference || !contig || std::strcmp(contig, NO_COOR) == 0) return;
    static TimerStat* timer = getTimer("fetch_ref");
    ScopedTimer t(timer);
    const int n = context->reference->fetch(contig, refStart, end, ref.data());
    if (n < 0) throw std::runtime_error(std::string("cannot fetch ref in contig ") + contig);
    if ((size_t)n != ref.size()) ref.resize((size_t)n);
}

void Tiltcurve::Engine::processReads(std::list<Read*>& reads, Locus from, Locus to, Locus readsEnd) {
    const Locus W = kTiltcurveWindow;
    const Locus end = std::max(to, readsEnd);
    const Locus refStart = from >= W ? from - W : 0;
    fetch(refStart, end + W);

    Locus first;
    if (tableInvalid) {
        gcTable.assign(end - refStart, -1);
        tableInvalid = false;
        first = refStart;
    } else {
        // Keep the slots from refStart on; the batches of a shard move forward, so the old table
        // always reaches beyond the new refStart.
        const Locus oldEnd = tableStart + (Locus)gcTable.size();
        const size_t drop = refStart > tableStart ? std::min((size_t)(refStart - tableStart), gcTable.size()) : 0;
        gcTable.erase(gcTable.begin(), gcTable.begin() + (long)drop);
        gcTable.resize(std::max(end, oldEnd) - refStart, -1);
        first = oldEnd;
    }
    tableStart = refStart;

    auto& metric = static_cast<TiltcurveMetric&>(*metrics.front());
    const Shard& shard = context->shard;
    const uint64_t refEnd = (uint64_t)refStart + ref.size();
    for (Locus p = first; p < end && (uint64_t)p + W < refEnd; ++p) {
        const int g = tiltcurveWindowGc(ref, refStart, p, p + W, window);
        gcTable[p - refStart] = g;
        if (g != -1 && shard.start <= p && p < shard.end && p != 0) metric.addWindow(g);
    }

    static TimerStat* timer = getTimer("gc_handle");
    ScopedTimer t(timer);
    for (Read* r : reads) metric.addRead(r, ref, refStart, gcTable, tableStart);
}

Tiltcurve::Tiltcurve(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
    TiltcurveOptions o;
    OptionSet options;
    options.take(kRows, o).unknownOptionText("invalid option ?");
    if (helpMode()) {
        addMode(MODE_HELP);
        options.printAlgoUsage(stderr, name,
                               "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                               "         --algo %s --summary gc_summary.txt gc_metrics.txt\n\n");
        return;
    }
    TiltcurveSettings& settings = o.settings;
    const std::string cmdline = metricsCommandLine(ctx, argc, argv);
    const int rest = options.parseAll(name, argc, argv);
    summaryPath = o.summaryPath;
    // The common checks of the words left and of the inputs come before the summary check.
    metricsOutputPath(ctx, name, argc, argv, rest);
    if (summaryPath.empty()) throw std::invalid_argument(name + ": missing option --summary");

    static const std::vector<ReadGroupInfo> kNoReadGroups;
    const MergedBAMHeader* header = ctx->reads->getHeader();
    buildTiltcurveLevels(settings, header ? header->readGroups : kNoReadGroups, levels);
    settings.levels = &levels;
    factories.push_back(std::make_unique<TiltcurveMetricMetricBuilder>(settings));
    finishSetUp(argc, argv, rest, cmdline);
    declareOutput(summaryPath, OutputKind::TEXT);
    openMetricsFile(summary, summaryPath, cmdline);
}

void Tiltcurve::close() {
    if (metrics.empty()) return;
    auto& metric = dynamic_cast<TiltcurveMetric&>(*metrics.front());
    metric.finalize();
    std::string title;
    std::vector<std::string> lines;
    metric.getSummaryTitles(title);
    metric.getSummaryLines(lines);
    FILE* f = summary.get();
    std::fprintf(f, "%s\n", title.c_str());
    for (const std::string& l : lines) std::fprintf(f, "%s\n", l.c_str());
    std::fputc('\n', f);
    closeMetricsFile(summary, name);
    ReadMetricsAlgo::close();
}

std::unique_ptr<Algo::Engine> Tiltcurve::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

TemplateAlgoBuilder<Tiltcurve> gTiltcurve("Tiltcurve", "Metrics");

}  // namespace
