#include "algo/realign/exoncut.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <strings.h>

#include "algo/realign/piece_record.h"
#include "algo/realign/record_order.h"
#include "base/checked_close.h"
#include "base/err_fmt.h"
#include "base/numbers.h"
#include "base/options.h"
#include "base/temp_files.h"
#include "base/timer.h"
#include "readdata/bam/bam_record.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/fa_handle.h"

namespace {

// x - y, or 0 when y is positive and larger than x.
Locus minus0(Locus x, int64_t y) { return (y > 0 && y > (int64_t)x) ? 0 : (Locus)((int64_t)x - y); }
// x + y, or 0 when y is negative and larger in size than x.
Locus plus0(Locus x, int64_t y) { return (y < 0 && -y > (int64_t)x) ? 0 : (Locus)((int64_t)x + y); }

}  // namespace

Exoncut::Exoncut(AlgoContext* ctx, int argc, char** argv) : CopylaneAlgo(ctx, argv[0]) {
    setCommandLine(argc, argv);
    using V = const OptionValue&;
    static const OptionCollection<Exoncut> kRows = {
        {"readahead", OptionType::INT, nullptr, [](Exoncut& a, V v) { a.readahead = (int)v.integer; }},
        {"readbehind", OptionType::INT, nullptr, [](Exoncut& a, V v) { a.readbehind = (int)v.integer; }},
        {"splices_hist", OptionType::TEXT, nullptr, [](Exoncut& a, V v) { a.splices_hist = v.text; }},
        {"reads_hist", OptionType::TEXT, nullptr, [](Exoncut& a, V v) { a.reads_hist = v.text; }},
        {"reassign_mapq", OptionType::TEXT, "Set mapq mapping as mapq_from:mapq_to",
         [](Exoncut& a, V v) {
             const char* colon = std::strchr(v.text, ':');
             if (!colon) throw OptionRefused("invalid reassign_mapq value, \"from:to\" expected");
             // Each side read whole: "60x" or "4294967356" must not pass as 60.
             const std::string from(v.text, (size_t)(colon - v.text));
             long long f = 0, t = 0;
             if (!readWholeInt(from.c_str(), INT_MIN, INT_MAX, &f) || !readWholeInt(colon + 1, INT_MIN, INT_MAX, &t))
                 throw OptionRefused(std::string("invalid reassign_mapq value ") + v.text + ", \"from:to\" expected");
             if (f < 0 || f > 255 || t < 0 || t > 255) throw OptionRefused("invalid mapq values, [0,255] expected");
             a.mapqFrom = (int)f;
             a.mapqTo = (int)t;
         }},
        {"ignore_overhang", OptionType::FLAG, "Do not fix overhanging sections of the reads",
         [](Exoncut& a, V) { a.ignore_overhang = 1; }},
        {.name = "overhang_max_bases",
         .type = OptionType::INT,
         .help = "Maximum bases in overhang, no clip if > (default: 40)",
         .apply = [](Exoncut& a, V v) { a.overhang_max_bases = (int)v.integer; },
         .min = 0,
         .statedRange = true},
        {.name = "overhang_max_mismatches",
         .type = OptionType::INT,
         .help = "Maximum mismatches in overhang, clip if > (default: 1)",
         .apply = [](Exoncut& a, V v) { a.overhang_max_mismatches = (int)v.integer; },
         .min = 0,
         .statedRange = true},
    };
    OptionSet options;
    options.take(bamWriterOptions(), *this).take(kRows, *this).unknownOptionText("unknown option or missing argument");
    if (helpMode()) {
        addMode(MODE_HELP);
        options.printAlgoUsage(stderr, name,
                               "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                               "         --algo %s --reassign_mapq 255:60 [algo_options] \\\n         output.bam\n\n");
        return;
    }
    const int rest = options.parseAll(name, argc, argv);
    if (argc - rest < 1) throw std::invalid_argument(name + ": missing output file");
    if (argc - rest > 1) throw std::invalid_argument(name + ": extra argument after output");
    output = argv[rest];
    if (output.empty()) throw std::invalid_argument(name + ": empty output file name");
    addMode(MODE_SHARDED);
    addMode(MODE_NON_TRAVERSAL);
    if (!context->reference) {
        if (context->reads) throw std::invalid_argument(err_fmt("%s: Missing reference", name.c_str()));
        throw std::invalid_argument(err_fmt("%s: Missing reference and bam input", name.c_str()));
    }
    if (!context->reads) throw std::invalid_argument(err_fmt("%s: Missing bam input", name.c_str()));
    if (strcasecmp(format.c_str(), "cram") == 0 || (format.empty() && output.ends_with(".cram")))
        throw std::invalid_argument(name + ": CRAM output is not supported by this version (" + output +
                                    "); write a .bam file");
    declareBamOutput();
    if (!reads_hist.empty()) declareOutput(reads_hist, OutputKind::TEXT);
    if (!splices_hist.empty()) declareOutput(splices_hist, OutputKind::TEXT);
}

Exoncut::~Exoncut() = default;

std::unique_ptr<Algo::Engine> Exoncut::createEngine(AlgoContext* ctx) {
    auto e = std::make_unique<Engine>(ctx, this);
    e->part = createCopylane(output, ctx->reference, writerOpts, format);
    return e;
}

void Exoncut::accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    if (auto* r = dynamic_cast<Exoncut::Result*>(result.get())) {
        for (const auto& [count, steps] : r->piecesPerStep) piecesPerStep[count] += steps;
        for (const auto& [count, steps] : r->splicesPerStep) splicesPerStep[count] += steps;
    }
    CopylaneAlgo::accumulate(shard, std::move(result));
}

void writeStepHistogram(const std::map<int, int>& histogram, FILE* out) {
    if (histogram.empty()) return;
    const int maxKey = histogram.rbegin()->first;
    const int w0 = (maxKey + 10) / 20;
    // Below 10 steps' worth the rounding gives no width: one key per bin then.
    int width = 1;
    if (w0 > 0) {
        int first = w0, scale = 1;
        while (first >= 10) {
            first /= 10;
            scale *= 10;
        }
        width = (first <= 2 ? first : first <= 5 ? 5 : 10) * scale;
    }
    std::vector<long long> bins((size_t)(maxKey / width) + 1, 0);
    for (const auto& [key, steps] : histogram) bins[(size_t)(key / width)] += steps;
    for (size_t i = 0; i < bins.size(); ++i) std::fprintf(out, "%d %lld\n", (int)i * width, bins[i]);
}

void Exoncut::close() {
    CopylaneAlgo::close();
    std::fprintf(stderr, "max reads per step %d\n", piecesPerStep.empty() ? 0 : piecesPerStep.rbegin()->first);
    std::fprintf(stderr, "max splices per step %d\n", splicesPerStep.empty() ? 0 : splicesPerStep.rbegin()->first);
    const std::pair<const std::string*, const std::map<int, int>*> files[] = {{&reads_hist, &piecesPerStep},
                                                                              {&splices_hist, &splicesPerStep}};
    for (const auto& [path, histogram] : files) {
        if (path->empty()) continue;
        // Written beside its final name and published when complete.
        StagedFile file;
        try {
            file.open(*path);
        } catch (const std::runtime_error&) {
            throw std::invalid_argument(name + ": cannot open file " + *path);
        }
        writeStepHistogram(*histogram, file.get());
        checkedCommit(file, name, *path);
    }
}

// ----- engine

Exoncut::Engine::~Engine() {
    for (bam1_t* r : copies) bam_destroy1(r);
}

void Exoncut::Engine::start() {
    CopylaneAlgo::Engine::start();
    const Shard& s = context->shard;
    wantedStart = minus0(s.start, owner()->readbehind);
    wantedEnd = plus0(s.end, owner()->readahead);
    piecesPerStep.clear();
    splicesPerStep.clear();
}

void Exoncut::Engine::step(Locus from, Locus to) {
    const Exoncut* o = owner();
    const int a = o->readahead, b = o->readbehind;
    const Shard& s = context->shard;
    wantedStart = minus0(to, b);
    const Locus p = std::max(s.start, minus0(from, a));
    const Locus q = to == s.end ? to : minus0(to, a);
    const Locus f = minus0(p, a);
    const Locus r0 = minus0(f, a);
    const Locus r1 = plus0(q, 2 * (int64_t)a);
    {
        static TimerStat* refTimer = getTimer("fetch_ref");
        ScopedTimer t(refTimer);
        if (r1 <= r0) return;
        refBuf.resize((size_t)(r1 - r0));
        const int n = context->reference->fetch(s.contig, r0, r1, refBuf.data());
        if (n <= 0) return;
        refBuf.resize((size_t)n);
        refStart = r0;
        refEnd = r0 + (Locus)n;
    }
    context->reads->recycle(reads);
    {
        static TimerStat* fetchTimer = getTimer("fetch");
        ScopedTimer t(fetchTimer);
        context->reads->getReads(f, plus0(q, a), 0, reads);
    }
    static TimerStat* calcTimer = getTimer("calc");
    ScopedTimer t(calcTimer);
    processWindow(p, q, reads);
}

void Exoncut::Engine::processWindow(Locus p, Locus q, std::list<Read*>& list) {
    const Exoncut* o = owner();
    // Pieces are written by the window holding their start. A region's first window also takes
    // those starting before it (after the previous region of the contig, which wrote its own).
    Locus lower = p;
    const Shard& shard = context->shard;
    if (shard.region && p == shard.region->start) {
        lower = 0;
        if (shard.regionIndex > 0) {
            const Interval* prev = shard.region - 1;
            if (prev->contig && shard.region->contig && std::strcmp(prev->contig, shard.region->contig) == 0)
                lower = prev->end;
        }
    }
    {
        static TimerStat* splitTimer = getTimer("splitReads");
        ScopedTimer t(splitTimer);
        splitRead(p, q, lower, list, entries);
    }
    static TimerStat* writeTimer = getTimer("write");
    ScopedTimer t(writeTimer);
    // The records lie scattered and are taken in output order: the next ones are fetched ahead.
    constexpr size_t kAhead = 4;
    for (size_t i = 0; i < order.size() && i < kAhead; ++i) __builtin_prefetch(order[i]);
    for (size_t i = 0; i < order.size(); ++i) {
        if (i + kAhead < order.size()) __builtin_prefetch(order[i + kAhead]);
        if (i + 1 < order.size()) __builtin_prefetch(order[i + 1]->data);
        bam1_t* rec = order[i];
        if (rec->core.qual == o->mapqFrom) rec->core.qual = (uint8_t)o->mapqTo;
        writeRead(rec);
    }
    entries.clear();
    order.clear();
}

void Exoncut::Engine::splitRead(Locus p, Locus q, Locus lower, std::list<Read*>& list, std::vector<Entry>& out) {
    const Exoncut* o = owner();
    const int a = o->readahead;
    manager.reset(o->overhang_max_bases, o->overhang_max_mismatches, refBuf.data(), (int)refStart, (int)refEnd);
    const int s0 = (int)minus0(p, a), s1 = (int)plus0(q, a);
    local.clear();
    OverhangManager* m = o->ignore_overhang ? nullptr : &manager;
    // Pieces that cannot be written in [p, q) are counted, not made.
    PieceRange range{(int)p, (int)q, 0};
    // The reads of a step are scattered in memory and each is read once here: the reads a few
    // places ahead, and their cigars nearer, are fetched while this one is cut.
    auto ahead = list.begin(), nearer = list.begin();
    for (int i = 0; i < 8 && ahead != list.end(); ++i, ++ahead) {
        __builtin_prefetch(*ahead);
        if (i >= 4) __builtin_prefetch((*++nearer)->cigar);
    }
    for (Read* r : list) {
        if (ahead != list.end()) __builtin_prefetch(*ahead++);
        if (nearer != list.end() && ++nearer != list.end()) __builtin_prefetch((*nearer)->cigar);
        splitAtJunctions(r, local, s0, s1, m, &range);
    }
    ++piecesPerStep[m ? (int)(manager.pieces().size() + range.skipped) : 0];
    ++splicesPerStep[m ? (int)manager.spliceCount() : 0];
    // A piece is written by the window holding its start (from lower on), when it reaches p.
    auto take = [&](SplicePiece& piece) {
        piece.finish();
        const Read* r = piece.read;
        const int64_t end = r->end > r->start ? (int64_t)r->end : (int64_t)r->start + 1;
        if ((int64_t)p < end && r->start < q && r->start >= lower && r->end >= p)
            out.push_back(Entry{piece.read, std::move(piece.owned), nullptr});
    };
    for (SplicePiece& piece : local) take(piece);
    for (SplicePiece& piece : manager.pieces()) take(piece);
    local.clear();
    manager.pieces().clear();
    order.clear();
    size_t copied = 0;
    // Filled in place (no growth below): order points into it.
    views.resize(out.size());
    size_t viewed = 0;
    for (Entry& e : out) {
        if (!e.owned) {
            // A read written uncut is written as the read source holds it: the loaded record
            // itself, under the read's own flag and contig numbers, when it has no "PG" to drop
            // (as `toBam` would), else a copy.
            const bam1_t* loaded = recordOf(e.read);
            if (loaded && !bam_find_tag(loaded, "PG")) {
                bam1_t& view = views[viewed++];
                view = *loaded;
                view.core.tid = e.read->tid;
                view.core.mtid = e.read->mtid;
                view.core.flag = e.read->flag;
                view.m_data = 0;  // not its own
                e.record = &view;
                order.push_back(e.record);
                continue;
            }
            if (copied == copies.size()) {
                bam1_t* rec = bam_init1();
                if (!rec) throw std::bad_alloc();
                copies.push_back(rec);
            }
            e.record = copies[copied++];
            e.read->toBam(e.record);
            order.push_back(e.record);
            continue;
        }
        // A piece is written from its own record, which no one reads after this step.
        bam1_t* rec = e.record = &e.owned->record();
        order.push_back(rec);
        // A piece reaching past the step's reference (a long section near the look-ahead's end)
        // is counted on its own stretch of the reference; bases past the contig's end on none.
        if (!retagPiece(rec, refBuf.data(), refStart, (int64_t)refBuf.size())) {
            const Locus from = (Locus)rec->core.pos, to = (Locus)bam_end_pos(&rec->core, bam_get_cigar(rec));
            pieceRef.resize((size_t)(to - from));
            const int n = to > from ? context->reference->fetch(context->shard.contig, from, to, pieceRef.data()) : 0;
            retagPiece(rec, pieceRef.data(), from, std::max(n, 0), true);
        }
    }
    sortInRecordOrder(order.data(), order.size());
}

std::unique_ptr<Algo::Result> Exoncut::Engine::stop() {
    auto result = std::make_unique<Exoncut::Result>();
    if (part) {
        part->doneBam();
        result->file = part->file;
        result->data = part->takeData();
    }
    result->piecesPerStep = piecesPerStep;
    result->splicesPerStep = splicesPerStep;
    return result;
}

namespace {
TemplateAlgoBuilder<Exoncut> gExoncut("Exoncut", "Exoncut");
}  // namespace
