/*
 * Writes the reads a run delivers into one BAM or CRAM file by way of per-shard parts. The
 * constructor parses the options and declares the outputs; open then settles the format and
 * creates header and writer, which engines rely on, so it must come before createEngine and start.
 * An engine opens its part in start, fills it through writeRead in step and processUnmapped, and
 * hands it over in stop. accumulate passes that result to the writer, and close finishes the file.
 * An empty output name means no writer and no parts.
 */
#include "algo/copylane/copylane_algo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <stdexcept>
#include <strings.h>

#include "base/err_fmt.h"
#include "base/options.h"
#include "base/timer.h"
#include "readdata/bam/bam_record.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/locus.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_filter.h"
#include "readdata/bam/sam_header.h"

namespace {

// "bam" or "cram" for an output_format value (any case) or, without one, for the output name.
std::string chooseFormat(const std::string& algo, const std::string& given, const std::string& output) {
    // The suffix test is case-sensitive, while a given format is not: x.cram gives cram, x.CRAM
    // gives bam, and output_format CRAM gives cram for either name.
    if (given.empty()) return output.ends_with(".cram") ? "cram" : "bam";
    if (strcasecmp(given.c_str(), "bam") == 0) return "bam";
    if (strcasecmp(given.c_str(), "cram") == 0) return "cram";
    throw std::invalid_argument(algo + ": Invalid output_format " + given);
}

struct RecordDeleter {
    void operator()(bam1_t* b) const { bam_destroy1(b); }
};

}  // namespace

CopylaneAlgo::CopylaneAlgo(AlgoContext* ctx, const char* name_) : Algo(ctx, 1, const_cast<char**>(&name_)) {
    modes = 1u << MODE_TRAVERSAL;
}

CopylaneAlgo::CopylaneAlgo(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    modes = 1u << MODE_TRAVERSAL;
    setCommandLine(argc, argv);
    static const OptionCollection<CopylaneAlgo> kOwnRows = {
        {"read_flag_mask", OptionType::TEXT, "Modify read flag mask",
         [](CopylaneAlgo& a, const OptionValue& v) { a.flagMask = parseReadFlagMask(a.flagMask, v.text, 0); }},
    };
    OptionSet options;
    options.take(bamWriterOptions(), *this).take(kOwnRows, *this);
    // Help returns before the checks below, so usage can be printed without an input or an output
    // name.
    if (helpMode()) {
        addMode(MODE_HELP);
        options.printAlgoUsage(stderr, name, "  driver -i input.bam [driver_options] \\\n         --algo %s [algo_options] output.bam\n\n");
        return;
    }
    // rest is the index of the first argument after the options, and exactly one must remain: with
    // argc 5, rest 4 makes argv[4] the output, rest 5 means none was given and rest 3 one too
    // many.
    const int rest = options.parseAll(name, argc, argv);
    if (argc - rest < 1) throw std::invalid_argument(name + ": missing output file");
    if (argc - rest > 1) throw std::invalid_argument(name + ": extra argument after output");
    if (!context || !context->reads) throw std::invalid_argument(err_fmt("%s: Missing bam input", name.c_str()));
    output = argv[rest];
    // An empty name would read as "no output" further on, and the engines would write to nothing.
    if (output.empty()) throw std::invalid_argument(name + ": empty output file name");
    // The format is settled in open, but a wrong one is an argument error: report it now.
    chooseFormat(name, format, output);
    declareBamOutput();
    addMode(MODE_SHARDED);
}

CopylaneAlgo::~CopylaneAlgo() = default;

const OptionCollection<CopylaneAlgo>& CopylaneAlgo::bamWriterOptions() {
    static const OptionCollection<CopylaneAlgo> rows = {
        {"bam_compression", OptionType::TEXT, "BAM compression: 0-9, 0-faster, 9-better (default: 6)",
         [](CopylaneAlgo& a, const OptionValue& v) {
             // Read whole: "99" or "6x" must not reach the writer as some other level.
             long long level = 0;
             if (!parseWholeInt(v.text, 0, 9, &level))
                 throw OptionRefused(std::string("Invalid --bam_compression ") + v.text + ", 0 to 9 expected");
             a.writerOpts["bam_compression"] = v.text;
         }},
        {"output_format", OptionType::TEXT, nullptr, [](CopylaneAlgo& a, const OptionValue& v) { a.format = v.text; }},
        {"cram_write_options", OptionType::TEXT, "CRAM output options",
         [](CopylaneAlgo& a, const OptionValue& v) { parseKeyValues(v.text, ",", "=", a.writerOpts); }},
    };
    return rows;
}

void CopylaneAlgo::declareBamOutput() {
    declareOutput(output, chooseFormat(name, format, output) == "cram" ? OutputKind::CRAM : OutputKind::BAM);
    const auto indexOption = writerOpts.find("output_index_file");
    if (indexOption != writerOpts.end()) {
        // A given but empty output_index_file declares no index at all; a non-empty one replaces
        // the default names.
        if (!indexOption->second.empty()) outputs.push_back(indexOption->second);
        return;
    }
    // A CRAM file gets both a .crai and a .bai.
    if (chooseFormat(name, format, output) == "cram") outputs.push_back(output + ".crai");
    outputs.push_back(output + ".bai");
}

void CopylaneAlgo::setCommandLine(int argc, char** argv) {
    const std::string run = context ? context->cmdline : std::string();
    static const char kShard[] = "--shard";
    const size_t kLen = sizeof kShard - 1;
    std::string cl;
    const bool sharded = run.find(kShard) != std::string::npos;
    // Copies the text between the --shard options and skips each option with its value and the
    // blanks after it: "driver -i a.bam --shard chr1:1-1000 -t 4" becomes "driver -i a.bam -t 4".
    if (sharded) {
        size_t from = 0;
        for (size_t at; (at = run.find(kShard, from)) != std::string::npos;) {
            cl.append(run, from, at - from);
            size_t p = at + kLen;
            while (p < run.size() && run[p] == ' ') ++p;
            while (p < run.size() && run[p] != ' ') ++p;
            while (p < run.size() && run[p] == ' ') ++p;
            from = p;
        }
        cl.append(run, from, std::string::npos);
    } else {
        cl = run;
    }
    cl += " --algo";
    // The last argument is held back for the block below, which may put a fixed word in its place.
    for (int i = 0; i + 1 < argc; ++i) {
        cl += ' ';
        cl += argv[i];
    }
    if (argc > 0) {
        cl += ' ';
        cl += sharded ? "MORVATEL_SHARDED_BAM_OUTPUT" : argv[argc - 1];
    }
    cmdline = cl;
}

void CopylaneAlgo::open() {
    Algo::open();
    if (output.empty()) return;
    if (output == "-") throw std::invalid_argument(name + ": Don't support using \"-\" as output file name");
    if (!context || !context->reads) throw std::invalid_argument(name + ": missing bam input");
    {
        SamHeader sh(context->reads->getHeader());
        sh.addProgram("morvatel-" + name, cmdline, "");
        // Engines read this header in start, so it has to last until close.
        header.reset(sh.makeBamHeader());
    }
    // format may still be empty here. Storing the settled value makes the engines write their
    // parts in the same format as the merged file.
    format = chooseFormat(name, format, output);
    writer = createParallelCopylane(output, context->reference, writerOpts, format);
    writer->initBam(header.get());
}

void CopylaneAlgo::close() {
    header.reset();
    if (writer) {
        writer->doneBam();
        writer.reset();
    }
}

void CopylaneAlgo::accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    (void)shard;
    if (!writer) return;
    std::unique_ptr<ParallelCopylane::Result> part;
    // Ownership moves to part only once the cast has succeeded. A result of another type stays
    // with result and is freed on return, and mergeBam then gets null.
    if (auto* r = dynamic_cast<CopylaneAlgo::Result*>(result.get())) {
        result.release();
        part.reset(r);
    }
    writer->mergeBam(std::move(part));
}

std::unique_ptr<Algo::Engine> CopylaneAlgo::createEngine(AlgoContext* ctx) {
    auto e = std::make_unique<Engine>(ctx, this);
    if (!output.empty()) e->part = createCopylane(output, ctx->reference, writerOpts, format);
    return e;
}

void CopylaneAlgo::report(JobInfo& info) {
    std::vector<std::string>& v = info["output file size"];
    if (!output.empty()) v.push_back(std::to_string((long)IOHandle::file_size(output.c_str())));
}

// ----- engine

void CopylaneAlgo::Engine::start() {
    Algo::Engine::start();
    if (!part) return;
    auto* owner = static_cast<CopylaneAlgo*>(algo);
    {
        // The part is created and registered for removal in one step, so that a run ending
        // meanwhile never leaves it behind.
        TempFiles::Hold hold;
        const std::string partName = tempfile(owner->output, 0);
        part->initBam(partName.c_str(), owner->header.get(), 0, 1);
    }
    if (context->pool) part->setCoop(context->pool);
}

void CopylaneAlgo::Engine::writeRead(const bam1_t* rec) {
    // A read that cannot be written must not simply be missing from the output.
    if (part->writeBam(rec) < 0)
        throw std::runtime_error(err_fmt("%s: Failed to write read %s to %s\n", algo->name.c_str(), bam_get_qname(rec),
                                         part->name.c_str()));
}

void CopylaneAlgo::Engine::step(Locus from, Locus to) {
    // Every read starting before `to` is written by the end of this step.
    wantedStart = to;
    auto* owner = static_cast<CopylaneAlgo*>(algo);
    // Reads are written in the window where they start. The first window of a region also takes
    // the reads that start before the region and overlap it, except those that started inside the
    // previous region of the same contig: that region has written them.
    Locus lower = from;
    const Shard& shard = context->shard;
    if (shard.region && from == shard.region->start) {
        lower = 0;
        // An index above 0 is what makes shard.region - 1 a valid element. If that region ends at
        // 1000 and this one starts at 1500, a read from 900 to 1600 is left out since 900 < 1000,
        // while one from 1200 to 1600 is written here.
        if (shard.regionIndex > 0) {
            const Interval* prev = shard.region - 1;
            if (prev->contig && shard.region->contig && std::strcmp(prev->contig, shard.region->contig) == 0)
                lower = prev->end;
        }
    }
    std::list<Read*> reads;
    {
        static TimerStat* fetchTimer = getTimer("fetch");
        ScopedTimer t(fetchTimer);
        context->reads->getReads(from, to, owner->flagMask, reads);
    }
    static TimerStat* writeTimer = getTimer("write");
    ScopedTimer t(writeTimer);
    // One record is refilled for each read, which saves an allocation per read; the deleter also
    // frees it when writeRead throws.
    std::unique_ptr<bam1_t, RecordDeleter> rec(bam_init1());
    if (!rec) throw std::bad_alloc();
    for (Read* r : reads) {
        // Keeps a read that reaches into a later window from being written twice: with windows
        // 0-1000 and 1000-2000, a read starting at 990 belongs to the first and is passed over in
        // the second.
        if (r->start < lower) continue;
        r->toBam(rec.get());
        writeRead(rec.get());
    }
}

void CopylaneAlgo::Engine::processUnmapped() {
    auto* owner = static_cast<CopylaneAlgo*>(algo);
    std::list<Read*> reads;
    {
        static TimerStat* fetchTimer = getTimer("fetch");
        ScopedTimer t(fetchTimer);
        context->reads->getUnmapped(owner->flagMask, reads);
    }
    static TimerStat* writeTimer = getTimer("write");
    ScopedTimer t(writeTimer);
    std::unique_ptr<bam1_t, RecordDeleter> rec(bam_init1());
    if (!rec) throw std::bad_alloc();
    // Unmapped reads belong to no window, so step's start filter has no counterpart here; they go
    // through the same writeRead hook in list order.
    for (Read* r : reads) {
        r->toBam(rec.get());
        writeRead(rec.get());
    }
}

std::unique_ptr<Algo::Result> CopylaneAlgo::Engine::stop() {
    auto result = std::make_unique<CopylaneAlgo::Result>();
    if (part) {
        // The part is finished before its file and index data are handed over. Without a part the
        // result stays empty.
        part->doneBam();
        result->file = part->file;
        result->data = part->takeData();
    }
    return result;
}

namespace {
TemplateAlgoBuilder<CopylaneAlgo> gCopylane("Copylane", "Copylane");
}  // namespace
