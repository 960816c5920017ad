// The Basetune algo: counting, merging of partial tables and the plot file.

#include "algo/qcal/basetune.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <list>
#include <map>
#include <stdexcept>

#include "algo/qcal/read_basetune.h"
#include "algo/qcal/recal_table.h"
#include "base/coop/thread_coop.h"
#include "base/err_fmt.h"
#include "base/numbers.h"
#include "base/options.h"
#include "base/temp_files.h"
#include "base/timer.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_filter.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

// What the options set: the algo's settings, and the mode words and plot tables that only the
// constructor reads.
struct BasetuneOptions {
    // The option rows are static and shared by all instances, so their callbacks reach the object
    // being built only through this pointer; it must be set before parsing.
    Basetune* algo = nullptr;
    bool merge = false, plot = false;
    // Kept apart from the algo's inputs, which receive the same paths in command line order, so
    // that the constructor can attach the right label to each table.
    std::string before, after, qcal;
};

// Read flags a read_flag_mask cannot clear.
constexpr int kLockMask = BAM_FUNMAP | BAM_FQCFAIL | READ_FLAG_MAPQ255 | READ_FLAG_MAPQ0;

// Gives each Basetune an index that is not handed out again. threadTable uses it as a slot number,
// so a later instance does not pick up a pointer left by a destroyed one.
std::atomic<int> instanceCounter{0};

TemplateAlgoBuilder<Basetune> registerBasetune("Basetune", "Basetune");

}  // namespace

// Parses the options and then splits by context->mode. Without traversal it either loads and
// merges the partial tables right here or only notes the plot inputs, and close does the rest.
// With traversal it registers the read groups, checks the table size and opens the known sites,
// all of which must be settled before engines and worker tables are made from them.
Basetune::Basetune(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv), instance(instanceCounter++) {
    using V = const OptionValue&;
    using O = BasetuneOptions;
    static const OptionCollection<BasetuneOptions> kRows = {
        {.name = "known_sites",
         .type = OptionType::TEXT,
         .help = "VCF file of known polymorphic sites",
         .apply =
             [](O& o, V v) {
                 Basetune& a = *o.algo;
                 a.knownSites.emplace_back(v.text);
                 a.declareVcfInput(v.text);
                 // The contigs are compared during option parsing, so an unsuitable VCF stops the
                 // run before any read is counted.
                 if (!checkVcfContigs(a.context->reference, v.text, false))
                     throw OptionRefused(std::string("Contigs in vcf ") + v.text + " are not compatible with reference");
             },
         .shortName = 'k'},
        {"merge", OptionType::FLAG, nullptr, [](O& o, V) { o.merge = true; }},
        {"plot", OptionType::FLAG, "Plot mode", [](O& o, V) { o.plot = true; }},
        {"chunk_size", OptionType::INT, nullptr, [](O& o, V v) { o.algo->chunkSize = (int)v.integer; }},
        // A cycle range of no cycles, or one beyond any read, is an option error rather than a
        // table that cannot count.
        {.name = "cycle_val_max",
         .type = OptionType::INT,
         .help = "Maximum value allowed for cycle",
         .apply = [](O& o, V v) { o.algo->table.setMaxCycle((int)v.integer); },
         .min = 1,
         .max = kMaxCycleValue,
         .statedRange = true},
        {"before", OptionType::TEXT, "'before' calibration table (plot mode only)",
         [](O& o, V v) {
             o.before = v.text;
             o.algo->inputs.push_back(o.before);
         }},
        {"after", OptionType::TEXT, "'after' calibration table (plot mode only)",
         [](O& o, V v) {
             o.after = v.text;
             o.algo->inputs.push_back(o.after);
         }},
        {"qcal", OptionType::TEXT, nullptr,
         [](O& o, V v) {
             o.qcal = v.text;
             o.algo->inputs.push_back(o.qcal);
         }},
        {"read_flag_mask", OptionType::TEXT, nullptr,
         [](O& o, V v) { o.algo->dropMask = parseReadFlagMask(o.algo->dropMask, v.text, kLockMask); }},
    };
    BasetuneOptions o;
    o.algo = this;
    OptionSet opts;
    opts.take(kRows, o).usageHeading("Usage for %s (calibration mode):\n");
    // Help returns before parsing, so output and inputs stay empty and no check on them runs.
    if (helpMode()) {
        addMode(MODE_HELP);
        opts.printAlgoUsage(stderr, name,
                            "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                            "         --algo %s [algo_options] output.txt\nor in plot mode,\n"
                            "  driver --algo %s --plot [plot_options] plot.txt\n\n");
        return;
    }
    // rest is the index of the first argument that is not an option, which is the output; in merge
    // mode the partial files follow it. For "--merge out.txt a.txt b.txt" argc - rest is 3.
    const int rest = opts.parseAll(name, argc, argv);
    const bool merge = o.merge, plotMode = o.plot;
    if (rest >= argc) throw std::invalid_argument("Basetune: missing output file");
    if (argc - rest > 1 && !merge) throw std::invalid_argument(name + ": extra argument after output");
    output = argv[rest];
    declareOutput(output, OutputKind::TEXT);
    for (int i = rest + 1; i < argc; ++i) inputs.push_back(argv[i]);
    // Both modes are declared before context->mode is examined, so they are declared even if a
    // check below throws.
    addMode(MODE_SHARDED);
    addMode(MODE_NON_TRAVERSAL);
    if (context->mode == MODE_NON_TRAVERSAL) {
        if (merge) {
            if (plotMode) throw std::invalid_argument("Basetune: --merge and --plot options are mutally exclusive");
            if (argc - rest < 2) throw std::invalid_argument("Basetune: no partial files for merge");
            PartCoverageCheck parts(name);
            for (int i = rest + 1; i < argc; ++i) {
                const bool first = i == rest + 1;
                AlignQualBase loaded;
                // The first partial file is read straight into table, and later ones go into a
                // fresh object that is then merged in. The file order therefore decides which
                // table the others must be compatible with.
                AlignQualBase& into = first ? table : loaded;
                PartCoverage covered;
                if (!readPartialTable(into, argv[i], &covered))
                    throw std::invalid_argument(name + ": failed to load partial file " + argv[i]);
                // The coverage of a part is checked before its counts are merged, so a part that
                // the check rejects by throwing never reaches table.
                parts.check(argv[i], covered);
                if (!first && !mergePartialTable(table, loaded, argv[i]))
                    throw std::invalid_argument(name + ": cannot merge partial file " + argv[i]);
            }
        } else {
            if (!plotMode)
                throw std::invalid_argument(
                    "Basetune: --merge or --plot option is expected, or missing input reference and bam files");
            // The order here fixes the order of the rows in the plot file, whatever order the
            // options were given in; the second value becomes the last column.
            if (!o.before.empty()) plotInputs.emplace_back(o.before, "Before");
            if (!o.after.empty()) plotInputs.emplace_back(o.after, "After");
            if (!o.qcal.empty()) plotInputs.emplace_back(o.qcal, "QCal");
            if (plotInputs.empty()) throw std::invalid_argument("Basetune: no input for plot");
        }
        return;
    }
    if (merge) throw std::invalid_argument("Basetune: --merge must not have input reference or bam files");
    if (plotMode) throw std::invalid_argument("Basetune: --plot must not have input reference or bam files");
    if (!context->reference) {
        if (context->reads) throw std::invalid_argument(err_fmt("%s: Missing reference", name.c_str()));
        throw std::invalid_argument(err_fmt("%s: Missing reference and bam input", name.c_str()));
    }
    if (!context->reads) throw std::invalid_argument(err_fmt("%s: Missing bam input", name.c_str()));
    const MergedBAMHeader* header = context->reads->getHeader();
    if (header->readGroups.empty()) {
        std::fprintf(stderr, "%s: No read group in input bam files, skipped\n", name.c_str());
    } else {
        for (const ReadGroupInfo& rg : header->readGroups) {
            // Only groups with a platform are registered in the table. The others are reported and
            // add nothing to its size.
            if (rg.platform) table.getRGId(rg.id, rg.platformUnit, rg.platform);
            else std::fprintf(stderr, "%s: No platform information for read group %s, ignored\n", name.c_str(), rg.id);
        }
    }
    // Must come after the loop above, since the size depends on how many read groups were
    // registered.
    checkTableSize();
    if (knownSites.empty())
        std::fprintf(stderr,
                     "%s: Missing VCF file of known polymorphic sites, this may lead to inaccurate results\n",
                     name.c_str());
    for (const std::string& path : knownSites) knownReaders.push_back(std::make_unique<VCFCache>(path.c_str()));
}

Basetune::~Basetune() = default;

void Basetune::checkTableSize() const {
    // Every worker counts into a copy of this table of its own (threadTable), so its size is paid
    // once per worker and again when the copies are merged. The cycle covariate makes it grow with
    // cycle_val_max (about 18 kB per cycle and read group): a range of a million cycles would ask
    // for tens of GB and end in an allocation failure deep in a worker. 2 GiB for the whole table
    // still leaves room for 100,000 cycles of one read group, more than the longest reads on a
    // platform that counts cycles, and a few worker copies on a workstation.
    constexpr uint64_t kMaxTableBytes = 2ull << 30;
    // With no read group registered the size is still judged as for one, so an excessive cycle
    // range is refused in that case too.
    const uint64_t groups = std::max<uint64_t>(1, table.readGroups.size());
    const uint64_t bytes = (uint64_t)table.cellsPerReadGroup * sizeof(QCalDataUnit) * groups;
    if (bytes <= kMaxTableBytes) return;
    char size[32];
    std::snprintf(size, sizeof size, "%.1f GiB", (double)bytes / (double)(1ull << 30));
    throw std::invalid_argument(name + ": --cycle_val_max " + std::to_string(table.maxCycle) +
                                " needs a recalibration table of " + size + " for " + std::to_string(groups) +
                                " read group(s), above the limit of 2 GiB: lower --cycle_val_max");
}

// Engines call this from start, possibly at the same time, so the shared coverage is changed under
// the lock. close hands it to writeRecalTable with the merged counts.
void Basetune::covered(const Shard& shard) {
    std::lock_guard<std::mutex> guard(lock);
    coverage.add(shard);
}

// Returns the calling thread's own table for this instance, made on first use. Finding it takes no
// lock, because the list of pointers belongs to the thread; only the handover of a new table to
// threadTables does.
AlignQualBase* Basetune::threadTable() {
    thread_local std::vector<AlignQualBase*> mine;
    // The counter is above every index handed out, so the new size always includes this instance's
    // slot and leaves room for others created so far: instance 2 with the counter at 3 gives 4
    // slots.
    if ((size_t)instance >= mine.size()) mine.resize((size_t)instanceCounter.load() + 1, nullptr);
    AlignQualBase*& slot = mine[(size_t)instance];
    if (!slot) {
        // The copy takes over the cycle range and read groups from table, so these must not change
        // afterwards. Counts already in table would be copied too and then added again for each
        // thread at close.
        auto t = std::make_unique<AlignQualBase>(table);
        slot = t.get();
        std::lock_guard<std::mutex> guard(lock);
        // threadTables owns the table and the thread keeps a bare pointer. Growth of the vector
        // moves only the unique_ptr, so the pointer stays valid as long as the Basetune lives.
        threadTables.push_back(std::move(t));
    }
    return slot;
}

// Counts a batch of reads into the table of whichever thread runs it, which is why chunks of one
// step can run in parallel without locking the counts.
int Basetune::update(Locus windowStart, Locus refEnd, int refOffset, const char* ref, const int* intervals,
                     int intervalCount, Read* const* reads, size_t count, int maxBlocks, uint32_t contigLength,
                     const std::vector<int>& rgMap) {
    AlignQualBase* t = threadTable();
    static TimerStat* timer = getTimer("update");
    ScopedTimer scoped(timer);
    return t->countReads(windowStart, refEnd, refOffset, ref, intervals, intervalCount, reads, count, maxBlocks,
                         contigLength, rgMap);
}

// Walks one shard and prepares, for each step, the reads, reference bases and known-site intervals
// that update needs. The buffers are members so that their memory is reused from step to step;
// pool tasks read them through this, so a step must not end before its tasks do.
class Basetune::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Basetune* algo) : Algo::Engine(ctx, algo), owner(algo) {
        const MergedBAMHeader* header = ctx->reads ? ctx->reads->getHeader() : nullptr;
        if (header)
            for (const ReadGroupInfo& rg : header->readGroups) {
                // Through a const reference only a const getRGId can be called, so engines look
                // groups up in the shared table without adding any. One entry is pushed per header
                // group, which keeps rgMap in header order.
                const AlignQualBase& main = owner->table;
                rgMap.push_back(main.getRGId(rg.id, rg.platformUnit, rg.platform));
            }
        // Each engine copies the readers because setContig and setRange change their state, and
        // engines may stand on different contigs.
        for (const auto& r : owner->knownReaders) known.push_back(std::make_unique<VCFCache>(*r));
    }

    void start() override {
        Algo::Engine::start();
        owner->covered(context->shard);
        for (auto& k : known) k->setContig(context->shard.contig);
    }

    void step(Locus from, Locus to) override;

    // There is no result to pass on: the counts stay in the per-thread tables until close merges
    // them.
    std::unique_ptr<Algo::Result> stop() override { return nullptr; }

private:
    Basetune* owner;
    std::vector<int> rgMap;
    // Flat list of start and end pairs, relative to the first kept read's start.
    std::vector<int> intervals;
    std::vector<std::unique_ptr<VCFCache>> known;
    std::list<Read*> reads;
    std::vector<Read*> kept;
    std::vector<char> refBuf;
    std::vector<const VCFCache::Event*> events;
};

std::unique_ptr<Algo::Engine> Basetune::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

void Basetune::Engine::step(Locus from, Locus to) {
    wantedStart = to;
    const Shard& shard = context->shard;
    // A read that starts before this step but reaches into it belongs to an earlier step, so it is
    // skipped to be counted once.
    Locus minStart = from;
    if (shard.region && from == shard.region->start) {
        // At the start of a region no earlier step has seen the reads that overlap its edge, so
        // the limit moves back, to 0 or to the end of the previous region on the same contig. With
        // regions 100-200 and 300-400, the step at 300 accepts a read starting at 250 but not one
        // starting at 190.
        minStart = 0;
        if (shard.regionIndex > 0) {
            const Interval* prev = shard.region - 1;
            if (prev->contig && shard.contig && std::strcmp(prev->contig, shard.contig) == 0) minStart = prev->end;
        }
    }
    {
        static TimerStat* timer = getTimer("fetch_reads");
        ScopedTimer scoped(timer);
        context->reads->getReads(from, to, owner->dropMask, reads);
    }
    const uint32_t contigLength = context->contig ? context->contig->length : 0;
    kept.clear();
    // The bounds start out inverted so that the first kept read sets them. If none is kept, S = to
    // and E = from remain, and the S >= E test below ends the step.
    Locus S = to, E = from, lo = UINT32_MAX, hi = 0;
    int maxBlocks = 0;
    for (Read* r : reads) {
        if (r->start < minStart || r->mapq == 0 || r->mapq == 255) continue;
        PreparedRead pr;
        // Prepared here only to learn the reference window and whether the read is gapped; of pr,
        // nothing but the window bounds outlives the loop.
        owner->table.prepareRead(r, contigLength, pr, nullptr);
        if (pr.gapped) continue;
        kept.push_back(r);
        S = std::min(S, r->start);
        E = std::max(E, r->end);
        lo = std::min(lo, pr.refWindowStart);
        hi = std::max(hi, pr.refWindowEnd);
        maxBlocks = std::max(maxBlocks, r->nCigar);
    }
    context->reads->recycle(reads);
    if (S >= E) return;
    // The fetch covers both the reads and their windows, which may reach further out. F is at most
    // S, so refOffset cannot be negative.
    const Locus F = std::min(lo, S), G = std::max(hi, E);
    refBuf.assign((size_t)(G - F) + 1, 0);
    int n;
    {
        static TimerStat* timer = getTimer("fetch_ref");
        ScopedTimer scoped(timer);
        n = context->reference->fetch(shard.contig, F, G, refBuf.data());
    }
    if (n <= 0) return;
    // The fetch may return fewer bases than asked for, and counting must stop where they end: F =
    // 1000, E = 1500 and n = 450 give R = 1450.
    const Locus R = std::min<Locus>(E, F + (Locus)n);
    {
        static TimerStat* timer = getTimer("fetch_vcf");
        ScopedTimer scoped(timer);
        intervals.clear();
        // Known sites are taken from one base beyond each end. The test on S keeps the unsigned
        // subtraction from wrapping at position 0.
        const Locus lo2 = S > 0 ? S - 1 : 0, hi2 = R + 1;
        for (auto& k : known) {
            events.clear();
            k->setRange(lo2, hi2);
            k->getEvents(lo2, hi2, events);
            for (const VCFCache::Event* ev : events) {
                if (ev->end <= lo2) continue;
                // Leaving the loop here relies on the events arriving in order of position.
                if (ev->pos >= hi2) break;
                const Locus s = std::max(ev->pos, lo2), e = std::min(ev->end, hi2);
                if (s >= e) continue;
                // The difference is taken in signed 64 bits because it can be negative. With S =
                // 1000 an event from 998 to 1003 is cut to 999-1003 and stored as -1 and 3. Pairs
                // are appended file by file, so with several VCF files they may overlap and are
                // not sorted as a whole.
                intervals.push_back((int)((int64_t)s - (int64_t)S));
                intervals.push_back((int)((int64_t)e - (int64_t)S));
            }
        }
    }
    const int refOffset = (int)(S - F);
    const int nIntervals = (int)intervals.size() / 2;
    thread_coop* pool = context->pool;
    // A chunk_size below 1 turns splitting off, and the whole step is counted on the calling
    // thread.
    const size_t chunk = owner->chunkSize >= 1 ? (size_t)owner->chunkSize : 0;
    if (chunk && kept.size() > chunk && pool) {
        std::vector<std::future<void>> tasks;
        // The last chunk takes what is left: 2500 reads with a chunk of 1000 give 1000, 1000 and
        // 500.
        for (size_t b = 0; b < kept.size(); b += chunk) {
            const size_t cnt = std::min(chunk, kept.size() - b);
            Read* const* first = kept.data() + b;
            tasks.push_back(pool->submit([=, this] {
                owner->update(S, R, refOffset, refBuf.data(), intervals.data(), nIntervals, first, cnt, maxBlocks,
                              contigLength, rgMap);
            }));
        }
        // Must finish before the step returns, since the tasks still read kept, refBuf and
        // intervals, which the next step overwrites.
        pool->wait_all(tasks.begin(), tasks.end());
    } else {
        owner->update(S, R, refOffset, refBuf.data(), intervals.data(), nIntervals, kept.data(), kept.size(), maxBlocks,
                      contigLength, rgMap);
    }
}

// Plot mode writes only the plot. In merge mode no thread table exists and table already holds the
// merged parts, so the loop does nothing and the table is just written.
void Basetune::close() {
    if (!plotInputs.empty()) {
        plot();
        return;
    }
    std::lock_guard<std::mutex> guard(lock);
    for (auto& t : threadTables) table.merge(*t);
    writeRecalTable(table, output, context->mode == MODE_SHARDED, &coverage);
}

// ---- plot ----

namespace {

// errors is held in units of 1 / kErrorScale and divided only for output. reported has a meaning
// only once observations is above 0.
struct PlotCell {
    double reported = 0;
    uint64_t observations = 0;
    uint64_t errors = 0;
};

// read group -> covariate (2 Context, 3 Cycle, 4 QualityScore) -> value text -> event -> cell
using PlotMap = std::map<std::string, std::map<int, std::map<std::string, std::map<int, PlotCell>>>>;

// Folds a row into a cell, averaging reported qualities as error probabilities weighted by
// observations. 100 observations at Q20 and 100 at Q30 average to 0.0055, which is Q22.6 and not
// Q25. An empty cell is simply overwritten, which avoids dividing by zero when the row is empty as
// well.
void addRow(PlotCell& c, const QCalDataUnit& u) {
    if (c.observations > 0) {
        const double A = (double)c.observations, B = (double)u.observations;
        c.reported = -10.0 * std::log10((std::pow(10.0, -u.reported / 10.0) * B + std::pow(10.0, -c.reported / 10.0) * A) /
                                        (A + B));
        c.observations += u.observations;
        c.errors += u.errors;
    } else {
        c.reported = u.reported;
        c.observations = u.observations;
        c.errors = u.errors;
    }
}

}  // namespace

// Regroups the rows of one table into cells and then prints a line for each. On false errno still
// describes the failed flush, so the caller must read it before doing anything else.
bool writePlotRows(ReadBasetune& table, std::FILE* out, const char* label) {
    // Indexed by the covariate number used as a key in the map; 0 and 1 only fill up the positions
    // before 2.
    static const char* const kCovNames[5] = {"Invalid", "Invalid", "Context", "Cycle", "QualityScore"};
    PlotMap map;
    const RecalTableRows& rows = table.rows;
    // For event 0 the quality itself is the value text, for other events the quality less 33, so
    // 78 is printed as 45.
    for (const auto& [group, byEvent] : rows.qualities)
        for (const auto& [e, byQual] : byEvent)
            for (const auto& [v, u] : byQual)
                addRow(map[group][4][std::to_string(e == 0 ? v : v - 33)][e], u);
    // The quality v is left out of the key here, so rows that differ only in reported quality fall
    // into one cell and addRow averages them.
    for (int cov : {2, 3}) {
        const RecalTableRows::CovMap& m = cov == 2 ? rows.contexts : rows.cycles;
        for (const auto& [group, byEvent] : m)
            for (const auto& [e, byQual] : byEvent)
                for (const auto& [v, byText] : byQual)
                    for (const auto& [text, u] : byText) addRow(map[group][cov][text][e], u);
    }
    // The maps fix the line order, and values sort as text, so cycle "10" comes before "2".
    for (const auto& [group, byCov] : map)
        for (const auto& [cov, byValue] : byCov)
            for (const auto& [value, byEvent] : byValue)
                for (const auto& [e, c] : byEvent) {
                    const double emp = qcal::calcEmpiricalQuality(c.observations, 93, c.reported, c.errors / kErrorScale);
                    std::fprintf(out, "%s,%s,%s,%s,", group.c_str(), value.c_str(), kCovNames[cov],
                                 qcal::kEventNames[e]);
                    // The last number is empirical minus reported quality: 27 against 30 prints
                    // -3.00, meaning the reported qualities were too high.
                    std::fprintf(out, "%ld,%.2f,%.2f,%.2f,%.2f,", (long)c.observations, c.errors / kErrorScale, emp,
                                 c.reported, emp - c.reported);
                    std::fprintf(out, "%s\n", label);
                    // The reason of a failed write (a full disk) is in errno only now: a later
                    // flush of an empty buffer would find the error flag and no reason.
                    if (std::fflush(out) != 0) return false;
                }
    return true;
}

void Basetune::plot() {
    // Written beside the output and published when complete, like every other output.
    StagedFile out;
    out.open(output);
    // The ten columns must stay in step with the three print calls in writePlotRows.
    std::fprintf(out.get(),
                 "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
                 "AverageReportedQuality,Accuracy,Recalibration\n");
    for (const auto& [path, label] : plotInputs) {
        ReadBasetune t(path, 1);
        t.init(0);
        if (!writePlotRows(t, out.get(), label.c_str())) {
            // errno is saved first because building the message may change it. The throw skips
            // commit, so an incomplete plot is not published.
            const int err = errno;
            throw std::runtime_error(
                err_fmt("%s: Failed to write file %s: %s\n", name.c_str(), output.c_str(), std::strerror(err)));
        }
    }
    out.commit();
}
