/*
 * Runs a set of read accumulators over the genome and writes their tables. finishSetUp opens the
 * output and makes one total per factory; each engine makes its own set in start, feeds it reads
 * in step or processUnmapped, and gives it away in stop. accumulate merges those sets into the
 * totals by position, and close finalizes and prints them. Both sets come from the same factories
 * in the same order, which is what makes merging by index valid.
 */
#include "algo/metrics/read_metrics.h"

#include <cstring>
#include <stdexcept>
#include <typeinfo>

#include "algo/metrics/metrics_file.h"
#include "base/err_fmt.h"
#include "base/options.h"
#include "base/timer.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_clip.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/reference/locus.h"

// Gives the lowest read start that a window counts, so that a read spanning several windows is
// counted once. Inside a region that is the window's own start. At a region's start it reaches
// back to the previous region's end on the same contig, or to 0: with regions 100-200 and 300-400,
// the window at 300 also counts a read starting at 250, while one starting at 150 is left to the
// first region.
Locus countingStart(const AlgoContext& ctx, Locus from) {
    const Shard& shard = ctx.shard;
    if (!shard.region || from != shard.region->start) return from;
    if (shard.regionIndex > 0) {
        const Interval* prev = shard.region - 1;
        if (prev->contig && shard.region->contig && std::strcmp(prev->contig, shard.region->contig) == 0)
            return prev->end;
    }
    return 0;
}

void fetchReference(AlgoContext& ctx, Locus from, Locus end, std::string& ref) {
    ref.assign(end > from ? end - from : 0, '\0');
    // Without a reference or a real contig the accumulators get an empty string, not a run of NUL
    // bytes.
    if (ref.empty() || !ctx.reference || !ctx.shard.contig || std::strcmp(ctx.shard.contig, NO_COOR) == 0) {
        ref.clear();
        return;
    }
    static TimerStat* timer = getTimer("fetch_ref");
    ScopedTimer t(timer);
    const int n = ctx.reference->fetch(ctx.shard.contig, from, end, ref.data());
    // A failed fetch would make every base look like a mismatch: end the run instead.
    if (n < 0)
        throw std::runtime_error(err_fmt("Failed to fetch reference bases of %s:%u-%u\n", ctx.shard.contig,
                                         from + 1, end));
    // The fetch may return fewer bases than asked for, so ref can be shorter than end - from; its
    // first character is still the base at from.
    ref.resize((size_t)n);
}

// ----- algo

ReadMetricsAlgo::ReadMetricsAlgo(AlgoContext* ctx, const char* name_)
    : Algo(ctx, 1, const_cast<char**>(&name_)) {
    modes = 1u << MODE_TRAVERSAL;
}

ReadMetricsAlgo::~ReadMetricsAlgo() = default;

// The derived constructor must have filled factories by now. The path and inputs are checked
// before the file is opened.
void ReadMetricsAlgo::finishSetUp(int argc, char** argv, int optionEnd, const std::string& cmdline) {
    const std::string path = metricsOutputPath(context, name, argc, argv, optionEnd);
    declareOutput(path, OutputKind::TEXT);
    openMetricsFile(output, path, cmdline);
    metrics.clear();
    for (const auto& f : factories) metrics.push_back(f->create());
}

// False means that only the usage was printed: cmdline and optionEnd are then not set, and the
// caller must not go on to finishSetUp.
bool ReadMetricsAlgo::parseNoOptions(int argc, char** argv, const char* usageTail, std::string& cmdline,
                                     int& optionEnd) {
    OptionSet none;
    if (helpMode()) {
        addMode(MODE_HELP);
        none.printAlgoUsage(stderr, name,
                            std::string("  driver -i input.bam -r reference.fasta [driver_options] \\\n") + usageTail);
        return false;
    }
    cmdline = metricsCommandLine(context, argc, argv);
    optionEnd = none.parseAll(name, argc, argv);
    return true;
}

void ReadMetricsAlgo::close() {
    for (auto& total : metrics) {
        // Finalizing comes after the last merge and before titles and lines are asked for.
        total->finalize();
        const size_t n = (size_t)total->numTables();
        std::vector<std::string> titles;
        total->getTitles(titles);
        if (titles.size() != n) throw std::runtime_error("titles.size() != nType");
        std::vector<std::vector<std::string>> lines;
        total->getLines(lines);
        if (lines.size() != n) throw std::runtime_error("lines.size() != nType");
        FILE* f = output.get();
        for (size_t j = 0; j < n; ++j) {
            std::fputs(titles[j].c_str(), f);
            std::fputc('\n', f);
            for (const std::string& l : lines[j]) {
                std::fputs(l.c_str(), f);
                std::fputc('\n', f);
            }
            std::fputc('\n', f);
        }
    }
    // Publishing is the last step, so a mismatch thrown above leaves no table under the final
    // path.
    closeMetricsFile(output, name);
    metrics.clear();
    factories.clear();
}

void ReadMetricsAlgo::accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    (void)shard;
    if (result) mergeMetrics(*result);
}

// A result of another type throws std::bad_cast through the reference cast. A null entry in the
// result is skipped and leaves its total unchanged.
void ReadMetricsAlgo::mergeMetrics(Algo::Result& result) {
    auto& r = dynamic_cast<ReadMetricsAlgo::Result&>(result);
    if (r.metrics.size() != metrics.size()) throw std::runtime_error(name + ": shard result does not match the totals");
    for (size_t i = 0; i < metrics.size(); ++i)
        if (r.metrics[i]) metrics[i]->merge(*r.metrics[i]);
}

std::unique_ptr<Algo::Engine> ReadMetricsAlgo::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

// ----- engine

void ReadMetricsAlgo::Engine::start() {
    if (context->mode == MODE_HELP) return;
    Algo::Engine::start();
    // stop moves the accumulators out, so each start builds a fresh, empty set.
    metrics.clear();
    metrics.reserve(factories->size());
    for (const auto& f : *factories) metrics.push_back(f->create());
    pairMates = false;
    // One accumulator that wants mates is enough to turn on the pair search for the whole window.
    for (const auto& m : metrics) pairMates = pairMates || m->usesMate();
}

void ReadMetricsAlgo::Engine::step(Locus from, Locus to) {
    auto& owner = dynamic_cast<ReadMetricsAlgo&>(*algo);
    wantedStart = to;
    const Locus c = countingStart(*context, from);
    std::list<Read*> reads;
    {
        static TimerStat* fetchTimer = getTimer("fetch");
        ScopedTimer t(fetchTimer);
        context->reads->getReads(from, to, owner.readFlagMask, reads);
    }
    // An empty window still goes to processReads: an engine may count the reference itself.
    // Pairs are found over the whole window before anything is dropped, so a counted read may have
    // a mate that is not counted here.
    if (pairMates) {
        // The search gets its own copy of the list, so reads keeps its content and order whatever
        // the call does to its argument.
        std::list<Read*> copy(reads), pairs;
        extractOverlappingMates(copy, pairs);
        // Mates stand next to each other in pairs, and each is entered under the other. An odd
        // last entry is ignored.
        for (auto it = pairs.begin(); it != pairs.end();) {
            const Read* a = *it++;
            if (it == pairs.end()) break;
            const Read* b = *it++;
            mates[a] = b;
            mates[b] = a;
        }
    }
    // The reference must cover the longest counted read, not just the window: for a window ending
    // at 2000 with a read ending at 2090, end is 2090. It stays 0 when no read is left.
    Locus end = 0;
    for (auto it = reads.begin(); it != reads.end();) {
        if ((*it)->start < c) {
            it = reads.erase(it);
        } else {
            if ((*it)->end > end) end = (*it)->end;
            ++it;
        }
    }
    processReads(reads, c, to, end);
    // The map holds raw pointers to reads, so it is emptied before they are handed back for reuse.
    mates.clear();
    context->reads->recycle(reads);
}

void ReadMetricsAlgo::Engine::processUnmapped() {
    auto& owner = dynamic_cast<ReadMetricsAlgo&>(*algo);
    std::list<Read*> reads;
    context->reads->getUnmapped(owner.readFlagMask, reads);
    // The range 0 to 1 is a placeholder that is just wide enough to pass the end <= from test in
    // processReads.
    processReads(reads, 0, 1, 1);
    context->reads->recycle(reads);
}

void ReadMetricsAlgo::Engine::processReads(std::list<Read*>& reads, Locus from, Locus to, Locus end) {
    (void)to;
    if (reads.empty() || end <= from) return;
    fetchReference(*context, from, end, ref);
    for (Read* r : reads) {
        const auto* read = static_cast<const BAMRead*>(r);
        const BAMRead* mate = nullptr;
        if (!mates.empty()) {
            auto m = mates.find(r);
            if (m != mates.end()) mate = static_cast<const BAMRead*>(m->second);
        }
        // Every accumulator sees the same reference string, whose first base lies at from; mate is
        // null when no pair was found or none was looked for.
        for (auto& acc : metrics) acc->handleReadWithMate(read, mate, ref, from);
    }
}

std::unique_ptr<Algo::Result> ReadMetricsAlgo::Engine::stop() {
    auto result = std::make_unique<ReadMetricsAlgo::Result>();
    result->metrics = std::move(metrics);
    // A moved-from vector has an unspecified content, so it is cleared to a known empty state.
    metrics.clear();
    return result;
}
