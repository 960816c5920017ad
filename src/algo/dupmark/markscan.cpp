/*
 * Turns a pass over the reads into score-information lines sorted by mate position. Each engine's
 * step fetches a padded range of reads and lets collectScoreInfo examine a narrower one that
 * trails the fetch by readahead, so that the reads around it are present for the neighbour test.
 * Lines gather in the engine's own line buffer; destroyEngine closes it and adds its part files
 * and ranges to the shared runs under the mutex. close then merges the runs into the output, so it
 * has to come after the engines are destroyed. Part files still listed in runs when the algo dies
 * are removed by its destructor.
 */
#include "algo/dupmark/markscan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "algo/dupmark/score_info.h"
#include "base/coop/thread_coop.h"
#include "base/err_fmt.h"
#include "base/numbers.h"
#include "base/options.h"
#include "base/temp_files.h"
#include "base/timer.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/vcf/genome_index_open.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line_record_helper.h"

namespace {

// One read's place in the neighbour test of the reduced file.
struct Entry {
    const Read* read;
    uint32_t fivePrime;
    int32_t mateContig;
    int32_t orientation;
    int32_t ordinal;
};

// Compares the three fields that lead the sort order in collectScoreInfo. Reads with equal ends
// are therefore adjacent after sorting, and a look at one entry on either side is enough.
bool sameEnds(const Entry& a, const Entry& b) {
    return a.fivePrime == b.fivePrime && a.mateContig == b.mateContig && a.orientation == b.orientation;
}

}  // namespace

void collectScoreInfo(AlgoContext* ctx, Locus from, Locus to, const std::list<Read*>& reads, int flagMask,
                      int pairStartDistThr, int scoreInfoReduce, VcfLineRecordHelper* lineBuffer, int fixmate) {
    if (reads.empty()) return;
    const MergedBAMHeader* header = ctx->reads ? ctx->reads->getHeader() : nullptr;
    std::vector<Entry> entries;
    entries.reserve(reads.size());
    int32_t ordinal = 0;
    // Every read gets an entry, including those the loop below will skip: they still count as
    // neighbours in the reduction test, and the ordinal is the read's 1-based place in the whole
    // list.
    for (const Read* r : reads) {
        // Reads carry merged contig indices, the ones contigIndexOf gives for their names.
        entries.push_back(Entry{r, (uint32_t)fivePrimePosition(r, true), r->mtid < 0 ? -1 : r->mtid,
                                (int32_t)(((r->flag & BAM_FREVERSE) ? 1 : 0) | ((r->flag & BAM_FMREVERSE) ? 2 : 0)),
                                ++ordinal});
    }
    // std::sort is not stable, so the unique ordinal comes last to give reads with equal ends a
    // fixed order. A negative 5' position wraps to a large unsigned value and sorts last, which
    // does no harm because the neighbour test asks only for equality.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.fivePrime != b.fivePrime) return a.fivePrime < b.fivePrime;
        if (a.orientation != b.orientation) return a.orientation < b.orientation;
        if (a.mateContig != b.mateContig) return a.mateContig < b.mateContig;
        return a.ordinal < b.ordinal;
    });
    // Mate fixing needs lines for reads that share their ends with no other read, so it switches
    // the reduction off whatever score_info_reduce says.
    const bool reduce = fixmate == 0 && scoreInfoReduce != 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const Read* r = e.read;
        if ((r->readFlags() & (unsigned)flagMask) != 0 || !(r->flag & BAM_FPAIRED)) continue;
        // A mate without a contig has no position a line could be placed at; nobody asks for it.
        if (r->mtid < 0) continue;
        // A read without a contig of its own does not count as being on another contig; the
        // distance alone decides for it.
        const bool otherContig = r->tid >= 0 && r->tid != r->mtid;
        // Measured from start to start. With a threshold of 600, a read at 1000 whose mate starts
        // at 1599 is 599 away and skipped, while a mate at 1600 gets a line.
        const long distance = std::labs((long)r->start - (long)r->mpos);
        if (!otherContig && distance < pairStartDistThr) continue;
        // The range is tested only now, after sorting, so that reads in the padding could serve as
        // neighbours. It is half open: steps whose ranges abut do not write the same read twice.
        if ((long)r->start < (long)from || (long)r->start >= (long)to) continue;
        if (reduce && !((i > 0 && sameEnds(entries[i - 1], e)) ||
                        (i + 1 < entries.size() && sameEnds(entries[i + 1], e))))
            continue;
        // The header's name is preferred; the name the read itself gives is used when there is no
        // header or the index lies beyond its contigs.
        const char* mateName = header && (size_t)r->mtid < header->contigs.size() ? header->contigs[r->mtid].name
                                                                                  : r->getMateContigName();
        if (!mateName) continue;
        ScoreInfoRecord rec;
        rec.mateContig = mateName;
        // mpos is 0-based and the line's POS is 1-based: a mate starting at 999 is written with
        // POS 1000.
        rec.matePos = r->mpos + 1;
        rec.fivePrime = (int32_t)e.fivePrime;
        rec.end = (int32_t)r->end;
        rec.score = readScore(r);
        rec.flags = (int32_t)r->readFlags();
        rec.ordinal = e.ordinal;
        rec.name = r->name;
        const std::string line = rec.format();
        lineBuffer->add(r->mtid, (int)rec.matePos, line.c_str(), (int)line.size());
    }
}

// ----- algo

Markscan::Markscan(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    modes = 1u << MODE_TRAVERSAL;
    if (ctx && ctx->intervals) throw std::invalid_argument(name + ": interval not supported.");
    using V = const OptionValue&;
    static const OptionCollection<Markscan> kRows = {
        {"readahead", OptionType::INT, nullptr, [](Markscan& a, V v) { a.readahead = (int)v.integer; }},
        {"readbehind", OptionType::INT, nullptr, [](Markscan& a, V v) { a.readbehind = (int)v.integer; }},
        {"fun", OptionType::TEXT, "Function (default: score_info)",
         [](Markscan& a, V v) {
             if (std::strcmp(v.text, "score_info") == 0) a.function = 0;
             else if (std::strcmp(v.text, "fixmate") == 0) a.function = 1;
             else throw OptionRefused(std::string("unknown function ") + v.text);
         }},
        {"pair_start_dist_thr", OptionType::INT, nullptr,
         [](Markscan& a, V v) { a.pair_start_dist_thr = (int)v.integer; }},
        {"score_info_reduce", OptionType::INT, nullptr, [](Markscan& a, V v) { a.score_info_reduce = (int)v.integer; }},
        {"fixmate", OptionType::FLAG, nullptr, [](Markscan& a, V) { a.fixmate = 1; }},
        // Accepted and ignored: older scripts pass it.
        {"block_size", OptionType::TEXT, nullptr, [](Markscan&, V) {}},
    };
    OptionSet options;
    options.take(kRows, *this);
    // Help returns before parsing, so the checks for an output name and an input BAM do not apply
    // to it.
    if (helpMode()) {
        addMode(MODE_HELP);
        options.printAlgoUsage(stderr, name,
                               "  driver -i input.bam [driver_options] \\\n"
                               "         --algo %s --fun score_info [algo_options] score.txt[.gz]\n\n");
        return;
    }
    const int rest = options.parseAll(name, argc, argv);
    // Leaves 0 for no mate fixing, 1 for the option alone, 2 for the function alone and 3 for
    // both. The code here only distinguishes zero from nonzero.
    if (function == 1) fixmate += 2;
    // For mate fixing, unmapped reads and reads with an unmapped mate have to stay in, since their
    // flags are what the mate is corrected from. Secondary and supplementary lines are left out
    // either way.
    flagMask = fixmate != 0 ? (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)
                            : (BAM_FUNMAP | BAM_FMUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY);
    if (argc - rest < 1) throw std::invalid_argument(name + ": missing output file");
    if (argc - rest > 1) throw std::invalid_argument(name + ": extra argument after output");
    if (!ctx || !ctx->reads) throw std::invalid_argument(err_fmt("%s: Missing bam input", name.c_str()));
    output = argv[rest];
    if (output.empty()) throw std::invalid_argument(name + ": empty output file name");
    // The output's index kind follows its name; refuse a kind that cannot be written before the
    // pass over the reads rather than after it.
    {
        std::unique_ptr<GenomeIndex> index(GenomeIndex::createForOutput(output.c_str(), GenomeIndex::Param{}));
        if (!index)
            throw std::invalid_argument(name + ": score file " + output +
                                        " needs a .idx index, which this version cannot write; name it " + output +
                                        ".gz");
        declareOutput(output, OutputKind::VCF);
        outputs.push_back(index->indexName(output.c_str()));
    }
    // Zero or less counts as not given. Without either option the margins are 600 ahead and 1200
    // behind; --readahead 1000 alone gives 2000 behind.
    if (readahead <= 0) readahead = 600;
    if (readbehind <= 0) readbehind = 2 * readahead;
    addMode(MODE_SHARDED);
}

Markscan::~Markscan() {
    // Parts of a run that never reached close.
    for (const auto& [part, ranges] : runs) TempFiles::remove(part);
}

// The results are empty, because the lines travel in part files that destroyEngine collects.
void Markscan::accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    (void)shard;
    result.reset();
}

std::unique_ptr<Algo::Engine> Markscan::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

// Closes the line buffer before reading its parts, so that the last run is among them, and before
// taking the lock, so that engines ending together wait for each other only while they add to
// runs. The unique_ptr frees the engine on each way out.
void Markscan::destroyEngine(Algo::Engine* engine) {
    std::unique_ptr<Engine> e(static_cast<Engine*>(engine));
    if (!e) return;
    // Called while the walker lets go of its engine, where nothing may be thrown: a failure is
    // kept and ends the run in close.
    std::string error;
    try {
        e->lineBuffer->close();
    } catch (const std::exception& ex) {
        error = ex.what();
    }
    std::lock_guard<std::mutex> lock(mutex);
    // The first failure is the one reported; later ones are dropped.
    if (!error.empty() && engineError.empty()) engineError = error;
    for (const auto& [part, ranges] : e->lineBuffer->parts) {
        std::vector<std::pair<long, long>>& list = runs[part];
        list.insert(list.end(), ranges.begin(), ranges.end());
    }
    // The parts now belong to the algo.
    e->lineBuffer->parts.clear();
}

// A kept engine error is thrown before the merge, so an incomplete set of runs does not become an
// output. If the merge throws, runs is still filled and the destructor removes the part files.
void Markscan::close() {
    static TimerStat* timer = getTimer("Markscan::merge");
    ScopedTimer scoped(timer);
    if (!engineError.empty()) throw std::runtime_error(engineError);
    const MergedBAMHeader* merged = context->reads->getHeader();
    VCFHeader header;
    for (const Contig& c : merged->contigs) {
        const std::string length = std::to_string((int)c.length);
        header.addDef("contig", c.name, "length", length.c_str(), "assembly", "unknown", nullptr);
    }
    thread_coop* pool = context->pool;
    const int threads = hasWorkers(pool) ? (int)pool->worker_count() : 1;
    mergeVcfRanges(name, &merged->contigs, runs, output.c_str(), &header, threads, pool);
    for (const auto& [part, ranges] : runs) TempFiles::remove(part);
    runs.clear();
}

// ----- engine

Markscan::Engine::Engine(AlgoContext* ctx, Markscan* owner)
    : Algo::Engine(ctx, owner),
      output(owner->output),
      lineBuffer(std::make_unique<VcfLineRecordHelper>(owner->name, owner->output, ctx->tempdir, 33554432L)) {}

Markscan::Engine::~Engine() = default;

void Markscan::Engine::start() {
    Algo::Engine::start();
    auto* owner = static_cast<Markscan*>(algo);
    const Shard& s = context->shard;
    // Comparing before subtracting keeps the result from passing below 0: with 1200 behind, a
    // shard start of 1000 gives 0 and one of 5000 gives 3800.
    wantedStart = s.start < (Locus)owner->readbehind ? 0 : s.start - (Locus)owner->readbehind;
    wantedEnd = s.end + (Locus)owner->readahead;
}

// The range collected trails the range fetched by readahead and catches up in the shard's last
// step. With 600 ahead and a shard [10000, 12000) walked in steps of 1000, the first step collects
// [10000, 10400) and the second [10400, 12000). Consecutive ranges abut, so each start position is
// covered once.
void Markscan::Engine::step(Locus from, Locus to) {
    auto* owner = static_cast<Markscan*>(algo);
    const Locus behind = (Locus)owner->readbehind, ahead = (Locus)owner->readahead;
    const Shard& s = context->shard;
    // When steps abut, this is where the next step's fetch begins.
    wantedStart = to < behind ? 0 : to - behind;
    context->reads->recycle(reads);
    {
        static TimerStat* fetchTimer = getTimer("fetch");
        ScopedTimer t(fetchTimer);
        // Only the last step reads past its end, by readahead, because no later step will bring
        // the reads its final positions need as neighbours.
        context->reads->getReads(from < behind ? 0 : from - behind, to == s.end ? to + ahead : to, 0, reads);
    }
    static TimerStat* calcTimer = getTimer("calc");
    ScopedTimer t(calcTimer);
    Locus calcFrom = from < ahead ? 0 : from - ahead;
    if (calcFrom < s.start) calcFrom = s.start;
    const Locus calcTo = to == s.end ? to : (to < ahead ? 0 : to - ahead);
    collect(calcFrom, calcTo, reads);
}

void Markscan::Engine::collect(Locus from, Locus to, std::list<Read*>& list) {
    auto* owner = static_cast<Markscan*>(algo);
    collectScoreInfo(context, from, to, list, owner->flagMask, owner->pair_start_dist_thr, owner->score_info_reduce,
                     lineBuffer.get(), owner->fixmate);
}

// Hands back the reads but not the lines: these stay in lineBuffer, which goes on filling over the
// engine's shards until destroyEngine closes it.
std::unique_ptr<Algo::Result> Markscan::Engine::stop() {
    if (context && context->reads) context->reads->recycle(reads);
    return std::make_unique<Markscan::Result>();
}

namespace {
TemplateAlgoBuilder<Markscan> gMarkscan("Markscan", "Twinmark");
}  // namespace
