/*
 * Second pass of duplicate marking, run in one of three functions: mark duplicates, fix mates
 * only, or mark reads whose names are listed. The constructor settles the mode, opens the inputs
 * and refuses bad combinations early. An engine's step fetches a padded range of reads, loads the
 * score lines at their positions into mates, and hands a range trailing by readahead to the chosen
 * function, which writes or counts the reads it owns. stop packs counts, names and alignment data
 * into a result, accumulate adds results up, and close writes the report, the metrics and the name
 * list. A separate merge mode adds up partial metrics files without reading any alignments.
 */
#include "algo/dupmark/twinmark.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <strings.h>

#include "base/err_fmt.h"
#include "base/numbers.h"
#include "base/options.h"
#include "base/temp_files.h"
#include "base/timer.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/io/iohandle.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_name_filter.h"
#include "readdata/reads/string_mdb_set.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

struct RecordDeleter {
    void operator()(bam1_t* b) const { bam_destroy1(b); }
};

}  // namespace

Histogram Twinmark::initialHistogram() { return Histogram{}; }

Twinmark::Twinmark(AlgoContext* ctx, int argc, char** argv) : CopylaneAlgo(ctx, argv[0]) {
    setCommandLine(argc, argv);
    using Rows = OptionCollection<Twinmark>;
    using V = const OptionValue&;
    static const Rows kRows = {
        {"clip", OptionType::INT, nullptr, [](Twinmark& a, V v) { a.param.clip = (int)v.integer; }},
        {"fun", OptionType::TEXT, nullptr,
         [](Twinmark& a, V v) {
             if (std::strcmp(v.text, "twinmark") == 0) a.function = 0;
             else if (std::strcmp(v.text, "fixmate") == 0) a.function = 1;
             else throw OptionRefused(std::string("unknown function ") + v.text);
         }},
        {"merge", OptionType::FLAG, nullptr, [](Twinmark& a, V) { a.merge = true; }},
        {"metrics", OptionType::TEXT, "Output twinmark metrics file", [](Twinmark& a, V v) { a.metricsPath = v.text; }},
        {"optical_dup_pix_dist", OptionType::INT, "Optical duplicate distance (default: 100)",
         [](Twinmark& a, V v) { a.opticalDistance = (int)v.integer; }},
        {"pair_start_dist_thr", OptionType::INT, nullptr,
         [](Twinmark& a, V v) { a.param.pair_start_dist_thr = (int)v.integer; }},
        {"readahead", OptionType::INT, nullptr, [](Twinmark& a, V v) { a.param.readahead = (int)v.integer; }},
        {"readbehind", OptionType::INT, nullptr, [](Twinmark& a, V v) { a.param.readbehind = (int)v.integer; }},
        {"optical_dup_histogram", OptionType::FLAG, nullptr, [](Twinmark& a, V) { a.opticalHistogram = 1; }},
        {"rmdup", OptionType::FLAG, "Remove duplicates", [](Twinmark& a, V) { a.rmdup = 1; }},
        {"fixmate", OptionType::FLAG, nullptr, [](Twinmark& a, V) { a.fixmate = 1; }},
        {"fixisize", OptionType::FLAG, nullptr, [](Twinmark& a, V) { a.fixisize = 1; }},
        {"score_info", OptionType::TEXT, "Input score info file, output from algo Markscan",
         [](Twinmark& a, V v) {
             a.scoreInfoPaths.push_back(v.text);
             a.declareVcfInput(v.text);
         }},
        {"output_dup_read_name", OptionType::FLAG, "Output duplicated read name in output",
         [](Twinmark& a, V) { a.param.output_dup_read_name = 1; }},
        {"dup_read_name", OptionType::TEXT, "Input file for duplicated read name",
         [](Twinmark& a, V v) {
             a.dupReadNamePaths.push_back(v.text);
             a.inputs.push_back(v.text);
         }},
    };
    OptionSet options;
    options.take(bamWriterOptions(), *this).take(kRows, *this);
    if (helpMode()) {
        addMode(MODE_HELP);
        options.printAlgoUsage(stderr, name,
                               "  driver -i input.bam [driver_options] \\\n"
                               "         --algo %s --score_info score.txt[.gz] [algo_options] output.bam\n\n");
        return;
    }
    // Unset until parsed: a readbehind left out follows the readahead.
    param.readahead = 0;
    param.readbehind = 0;
    param.output_dup_read_name = 0;
    const int rest = options.parseAll(name, argc, argv);
    // Selecting the function switches on the same corrections as --fixmate, so fixmate is nonzero
    // in both cases.
    if (function == 1) fixmate += 2;
    // A list of read names overrides whatever --fun chose.
    if (!dupReadNamePaths.empty()) function = 2;
    // With mate fixing, unmapped reads stay candidates, because their mates may need the unmapped
    // bit set.
    candidateMask =
        fixmate ? (BAM_FSECONDARY | BAM_FSUPPLEMENTARY) : (BAM_FUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY);
    if (argc - rest < 1) throw std::invalid_argument(name + ": missing output file");
    // Only --merge takes further arguments: they are the partial metrics files.
    if (argc - rest > 1 && !merge) throw std::invalid_argument(name + ": extra argument after output");
    output = argv[rest];
    if (output.empty()) throw std::invalid_argument(name + ": empty output file name");
    // The single output argument becomes the name list. The empty output is what later keeps
    // createEngine from giving the engines a part to write alignments to.
    if (param.output_dup_read_name) {
        dupNamePath = output;
        output.clear();
    }
    // The alignment output's format is settled in open; refuse one that cannot be written before
    // any pass over the reads.
    if (!output.empty() && (strcasecmp(format.c_str(), "cram") == 0 || (format.empty() && output.ends_with(".cram"))))
        throw std::invalid_argument(name + ": CRAM output is not supported by this version (" + output +
                                    "); write a .bam file");
    addMode(MODE_SHARDED);
    addMode(MODE_NON_TRAVERSAL);

    if (context->mode != MODE_NON_TRAVERSAL) {
        if (merge) throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
        if (!context->reads) throw std::invalid_argument(err_fmt("%s: Missing bam input", name.c_str()));
        const MergedBAMHeader* header = context->reads->getHeader();
        // Libraries are numbered in the order they first appear, and libraryOfReadGroup maps a
        // read group's index to that number: read groups of libraries A, B, A give 0, 1, 0.
        for (const ReadGroupInfo& rg : header->readGroups) {
            const std::string lib = rg.library ? rg.library : "";
            auto [it, added] = libraryNumber.emplace(lib, (int)libraryNames.size());
            if (added) libraryNames.push_back(lib);
            libraryOfReadGroup.push_back(it->second);
        }
        // Reads without a read group (inputs without any) count in the library without a name.
        if (libraryNames.empty()) {
            // libraryOf answers 0 for a read it cannot place, so entry 0 has to exist.
            libraryNumber.emplace("", 0);
            libraryNames.push_back("");
        }
        if (!output.empty()) declareBamOutput();
        // Marking by name needs neither score lines nor counters and returns from here, which
        // leaves the algo's counters and histograms empty.
        if (function == 2) {
            if (!scoreInfoPaths.empty())
                throw std::invalid_argument(name + ": --score_info and --dup_read_name are exclusive\n");
            // Marking by name writes reads; a name list as output would leave nothing to write them to.
            if (!dupNamePath.empty())
                throw std::invalid_argument(name + ": --dup_read_name and --output_dup_read_name are exclusive");
            std::string joined;
            for (const std::string& p : dupReadNamePaths) joined += (joined.empty() ? "" : "|") + p;
            auto filter = std::make_unique<ReadNameFilter>();
            bool ok = false;
            // An exception and a plain refusal end in the same message about the files.
            try {
                ok = filter->parse(("read_name_file=" + joined + ",exclude=true").c_str());
            } catch (const std::exception&) {
                ok = false;
            }
            if (!ok) throw std::invalid_argument(name + ": Cannot open files " + joined);
            nameFilters.push_back(std::move(filter));
            return;
        }
        if (scoreInfoPaths.empty()) throw std::invalid_argument(name + ": missing score_info file");
        // An omitted or non-positive margin gets its default: 600 ahead and twice the readahead
        // behind.
        if (param.readahead <= 0) param.readahead = 600;
        if (param.readbehind <= 0) param.readbehind = 2 * param.readahead;
        for (const std::string& p : scoreInfoPaths) {
            try {
                scoreInfo.push_back(std::make_unique<VCFCache>(p.c_str(), GenomeIndex::Param{}));
            } catch (const std::exception& e) {
                throw std::invalid_argument(name + ": cannot read score_info file " + p + ": " + e.what());
            }
        }
        // Optical duplicates are reported only through the metrics, so without a metrics file the
        // distance is set to a value that turns their counting off.
        if (metricsPath.empty()) opticalDistance = -1;
        else declareOutput(metricsPath, OutputKind::TEXT);
        counters.resize(libraryNames.size());
        histograms.assign(libraryNames.size(), initialHistogram());
        if (!dupNamePath.empty()) {
            declareOutput(dupNamePath, OutputKind::TEXT);
            // Written under a temporary name: an existing list is replaced, never added to, and a
            // failed run leaves none behind.
            // A new unique file, never a predictable name that a planted link could occupy.
            const bool db = dupNamePath.ends_with(".db");
            try {
                dupNameWriting = createUniqueFile(dupNamePath + ".writing", db ? ".db" : "");
            } catch (const std::runtime_error&) {
                throw std::runtime_error(name + ": cannot open file " + dupNamePath + ", " + std::strerror(errno));
            }
            if (db) {
                dupNameDb = std::make_unique<StringMdbSet>();
                dupNameDb->mapSize = StringMdbSet::kInitialMapSize;
                dupNameDb->open(dupNameWriting, "w");
            } else {
                dupNameText.reset(IOHandle::create(dupNameWriting.c_str(), "wx"));
                if (!dupNameText)
                    throw std::runtime_error(name + ": cannot open file " + dupNamePath + ", " + std::strerror(errno));
            }
        }
        return;
    }
    // In merge mode the first argument names the metrics file to write; clearing output leaves no
    // alignment output. The arguments after it are read at once, so bad partial files are refused
    // here.
    if (merge) {
        metricsPath = output;
        output.clear();
        declareOutput(metricsPath, OutputKind::TEXT);
        if (argc - rest < 2) throw std::invalid_argument(name + ": no partial files for merge");
        readPartialMetrics(argc - rest - 1, argv + rest + 1);
    }
}

Twinmark::~Twinmark() {
    dupNameDb.reset();
    dupNameText.reset();
}

// Sums partial metrics into counters. Files are told apart by device and inode, so the same file
// given under two paths or through a link is noticed; the shards each file covers are checked
// against those of the files before it.
void Twinmark::readPartialMetrics(int count, char** paths) {
    PartCoverageCheck parts(name);
    std::vector<std::pair<dev_t, ino_t>> seen;
    for (int i = 0; i < count; ++i) {
        const std::string path = paths[i];
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) {
            for (const auto& s : seen)
                if (s.first == st.st_dev && s.second == st.st_ino)
                    throw std::invalid_argument(name + ": partial metrics file " + path +
                                                " is given twice; its counts would be added twice");
            seen.emplace_back(st.st_dev, st.st_ino);
        }
        PartCoverage covered;
        readPartialMetricsFile(path, counters, libraryNames, &covered);
        parts.check(path, covered);
    }
    // The report pairs counters with library names by index, so there must be at least one set of
    // counters for each name.
    if (counters.size() < libraryNames.size()) counters.resize(libraryNames.size());
}

// The filters are built to exclude the listed names, so null means that the read's name is on a
// list.
Read* Twinmark::passesReadNameFilters(Read* read) {
    for (const auto& f : nameFilters)
        if (!f->filter(read)) return nullptr;
    return read;
}

void Twinmark::open() { CopylaneAlgo::open(); }

// Adds one shard's result to the run's totals. r points into result, so its counts and names must
// be used before the base class takes the result over.
void Twinmark::accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    auto* r = dynamic_cast<Twinmark::Result*>(result.get());
    if (shard) coverage.add(*shard);
    if (r) {
        // The shorter of the two lengths bounds the loop: when marking by name, the algo has no
        // counters and the engine's are ignored.
        for (size_t i = 0; i < counters.size() && i < r->counters.size(); ++i)
            for (const auto& [key, count] : r->counters[i]) counters[i][key] += count;
        for (size_t i = 0; i < histograms.size() && i < r->histograms.size(); ++i) histograms[i] += r->histograms[i];
        if (dupNameText) {
            for (const std::string& n : r->dupNames)
                if (dupNameText->printf("%s\n", n.c_str()) < 0)
                    throw std::runtime_error(name + ": Failed to write to file " + dupNamePath + ", " +
                                             dupNameText->strerror());
        }
        if (dupNameDb && !r->dupNames.empty()) {
            std::vector<const char*> names;
            names.reserve(r->dupNames.size());
            for (const std::string& n : r->dupNames) names.push_back(n.c_str());
            dupNameDb->insertAll(names);
        }
    }
    CopylaneAlgo::accumulate(shard, std::move(result));
}

void Twinmark::close() {
    CopylaneAlgo::close();
    if (function == 2) return;
    const bool traversal = context->mode != MODE_NON_TRAVERSAL;
    if (traversal || merge) {
        // Merged partial files bring counters but no histograms, so these are passed only after a
        // traversal.
        printDuplicateReport(stderr, counters, libraryNames, traversal ? &histograms : nullptr, opticalHistogram != 0);
        if (!metricsPath.empty())
            writeDuplicateMetrics(metricsPath, cmdline, context->mode == MODE_SHARDED, counters, libraryNames,
                                  &coverage);
    }
    scoreInfo.clear();
    if (dupNameText) {
        // The flush result and the error text are taken while the handle still exists; closing and
        // resetting it would lose them.
        const bool failed = dupNameText->flush() != 0;
        const std::string err = dupNameText->strerror();
        const int closed = dupNameText->close();
        dupNameText.reset();
        if (failed || closed != 0) {
            TempFiles::remove(dupNameWriting);
            throw std::runtime_error(name + ": Failed to write to file " + dupNamePath + ", " + err);
        }
    }
    // The database is released before commitFile gives its file the final name.
    if (dupNameDb) dupNameDb.reset();
    if (!dupNameWriting.empty()) {
        try {
            commitFile(dupNameWriting, dupNamePath);
        } catch (const std::runtime_error&) {
            // errno is saved first because removing the file may change it.
            const int e = errno;
            TempFiles::remove(dupNameWriting);
            throw std::runtime_error(name + ": Failed to write to file " + dupNamePath + ", " + std::strerror(e));
        }
        dupNameWriting.clear();
    }
}

// Without an alignment output the engine's part stays null, and the functions then decide or count
// without writing.
std::unique_ptr<Algo::Engine> Twinmark::createEngine(AlgoContext* ctx) {
    auto e = std::make_unique<Engine>(ctx, this);
    if (!output.empty()) e->part = createCopylane(output, ctx->reference, writerOpts, format);
    return e;
}

// ----- engine

Twinmark::Engine::Engine(AlgoContext* ctx, Twinmark* algo)
    : CopylaneAlgo::Engine(ctx, algo),
      counters(algo->libraryNames.size()),
      histograms(algo->libraryNames.size(), Twinmark::initialHistogram()) {
    // Each engine gets its own copies, since start and step set the contig and range on them for
    // the shard the engine is working on.
    for (const auto& s : algo->scoreInfo) scoreInfo.push_back(std::make_unique<VCFCache>(*s));
}

Twinmark::Engine::~Engine() = default;

Twinmark* Twinmark::Engine::owner() const { return static_cast<Twinmark*>(algo); }

// A read without a read group, or with an index beyond the table, counts for library 0.
int Twinmark::Engine::libraryOf(const Read* r) const {
    const std::vector<int>& table = owner()->libraryOfReadGroup;
    if (!r->readGroup || (size_t)r->readGroup->index >= table.size()) return 0;
    return table[(size_t)r->readGroup->index];
}

// Counts and names restart with each shard, because accumulate adds every shard's result to the
// totals; leftovers would be counted twice.
void Twinmark::Engine::start() {
    CopylaneAlgo::Engine::start();
    const Twinmark* o = owner();
    const Shard& s = context->shard;
    const int behind = o->param.readbehind, ahead = o->param.readahead;
    wantedStart = (behind > 0 && (Locus)behind > s.start) ? 0 : s.start - (Locus)behind;
    wantedEnd = (ahead < 0 && (Locus)(-ahead) > s.end) ? 0 : s.end + (Locus)ahead;
    for (LibraryCounters& c : counters) c.clear();
    for (Histogram& h : histograms) h.reset();
    dupNames.clear();
    for (auto& v : scoreInfo) v->setContig(s.contig);
}

// Gives the lowest start position of the reads that a window beginning at p owns. Normally that is
// p itself, so a read reaching in from before belongs to the previous window. At the start of a
// region there is no such window, and the bound drops to the end of the previous region on the
// same contig, or to 0. With regions [100, 200) and [300, 400), p = 300 gives 200: a read [250,
// 320) is taken here, while [190, 310) was already taken by the first region.
Locus Twinmark::Engine::lowerBound(Locus p) const {
    const Shard& shard = context->shard;
    Locus lower = p;
    if (shard.region && p == shard.region->start) {
        lower = 0;
        if (shard.regionIndex > 0) {
            // Regions lie in one array, so the previous one is the element before; regionIndex
            // above 0 guarantees that it exists.
            const Interval* prev = shard.region - 1;
            if (prev->contig && shard.region->contig && std::strcmp(prev->contig, shard.region->contig) == 0)
                lower = prev->end;
        }
    }
    return lower;
}

// Fetches [from - readbehind, to) and decides the part that trails by readahead. Marking by name
// judges each read alone and so uses no margins.
void Twinmark::Engine::step(Locus from, Locus to) {
    const Twinmark* o = owner();
    const int b = o->function == 2 ? 0 : o->param.readbehind;
    const int a = o->function == 2 ? 0 : o->param.readahead;
    const Shard& s = context->shard;
    wantedStart = (b > 0 && (Locus)b > to) ? 0 : to - (Locus)b;
    context->reads->recycle(reads);
    const Locus f = (b > 0 && (Locus)b > from) ? 0 : from - (Locus)b;
    const Locus e = to == s.end ? to + (Locus)a : to;
    {
        static TimerStat* fetchTimer = getTimer("fetch");
        ScopedTimer t(fetchTimer);
        context->reads->getReads(f, e, 0, reads);
    }
    if (!scoreInfo.empty() && !reads.empty()) {
        // A fetched read may begin before f and only reach into the range. The line about its mate
        // sits at the read's start, so the events have to be fetched from the smallest start.
        Locus m = f;
        for (const Read* r : reads) m = std::min(m, r->start);
        std::vector<const VCFCache::Event*> events;
        {
            static TimerStat* advTimer = getTimer("vcfadvance");
            ScopedTimer t(advTimer);
            for (auto& v : scoreInfo) v->setRange(m, e);
            for (auto& v : scoreInfo) v->getEvents(m, e, events);
        }
        mates.load(events, context->pool);
    }
    static TimerStat* calcTimer = getTimer("calc");
    ScopedTimer t(calcTimer);
    // With 600 ahead and a shard [0, 3000) in steps of 1000, the ranges decided are [0, 400),
    // [400, 1400) and [1400, 3000): the first is cut at the shard's start and the last runs to its
    // end, so nothing is left out or done twice.
    Locus p = (a > 0 && (Locus)a > from) ? 0 : from - (Locus)a;
    Locus q = (a > 0 && (Locus)a > to) ? 0 : to - (Locus)a;
    if (p < s.start) p = s.start;
    if (to == s.end) q = to;
    processByFunction(p, q, reads);
}

void Twinmark::Engine::processByFunction(Locus from, Locus to, std::list<Read*>& list) {
    switch (owner()->function) {
    case 0: markDuplicates(from, to, list); break;
    case 1: fixMates(from, to, list); break;
    default: markByName(from, to, list); break;
    }
}

// Converts a read and applies its correction to the BAM record, not to the read. The mate bits are
// corrected whenever there is an entry, the template length only with --fixisize. The duplicate
// bit is settled last, because the corrected flag replaces the whole field and can bring back the
// bit the read arrived with.
void Twinmark::Engine::writeFixed(Read* r, bam1_t* rec, bool duplicate, bool clearDuplicate) {
    const Twinmark* o = owner();
    r->toBam(rec);
    if (o->fixmate) {
        auto it = fixes.find(r);
        if (it != fixes.end()) {
            LibraryCounters& lc = counters[(size_t)libraryOf(r)];
            const uint16_t fixed = (uint16_t)it->second.flag;
            if (fixed != rec->core.flag) {
                // The exclusive or leaves the bits that changed: 0x63 against 0x43 gives 0x20,
                // which counts as one R_errors.
                if ((fixed ^ rec->core.flag) & BAM_FMUNMAP) ++lc["U_errors"];
                if ((fixed ^ rec->core.flag) & BAM_FMREVERSE) ++lc["R_errors"];
                rec->core.flag = fixed;
            }
            if (o->fixisize && it->second.insertSize != rec->core.isize) {
                rec->core.isize = it->second.insertSize;
                ++lc["isize_errors"];
            }
        }
    }
    if (clearDuplicate) rec->core.flag &= (uint16_t)~BAM_FDUP;
    if (duplicate) rec->core.flag |= BAM_FDUP;
    writeRead(rec);
}

// Decides the window through markDup, then goes through the reads it owns. dups and fixes are
// keyed by read pointer, so they are cleared first: the previous step's reads have been recycled.
void Twinmark::Engine::markDuplicates(Locus p, Locus q, std::list<Read*>& list) {
    Twinmark* o = owner();
    dups.clear();
    fixes.clear();
    const Locus lower = lowerBound(p);
    const MarkDupSettings settings{o->param, o->libraryOfReadGroup, (int)o->candidateMask, o->opticalDistance, context};
    MarkDupOutputs outputs{dups, counters, histograms, o->fixmate ? &fixes : nullptr};
    markDup(settings, MarkDupWindow{(int)lower, (int)p, (int)q}, list, &mates, outputs);
    static TimerStat* writeTimer = getTimer("write");
    ScopedTimer t(writeTimer);
    std::unique_ptr<bam1_t, RecordDeleter> rec(bam_init1());
    if (!rec) throw std::bad_alloc();
    for (Read* r : list) {
        // The test that decides ownership: a read must start in [lower, q) and reach past p. Reads
        // in the margins took part in the decision but are counted and written by another window.
        if (r->start < lower || r->start >= q || r->end <= p) continue;
        const bool dup = dups.count(r) != 0;
        if (dup) {
            LibraryCounters& lc = counters[(size_t)libraryOf(r)];
            ++lc["duped"];
            // True only for a paired read whose mate is mapped: the paired bit must be set and the
            // mate-unmapped bit clear.
            if ((r->flag & (BAM_FPAIRED | BAM_FMUNMAP)) == BAM_FPAIRED) ++lc["duped_paired"];
            else ++lc["duped_unpaired"];
            if (r->tid >= 0 && r->mtid >= 0 && r->tid != r->mtid) ++lc["duped_chimeric_paired"];
            // When names are wanted, a duplicate is counted and its name kept, and no read is
            // written.
            if (!o->dupNamePath.empty()) {
                dupNames.insert(r->name);
                continue;
            }
            // Placed after the counting, so duplicates that are removed still appear in the
            // metrics.
            if (o->rmdup) continue;
        } else if (!o->dupNamePath.empty()) {
            continue;
        }
        // This run's decision replaces any duplicate flag the read arrived with.
        writeFixed(r, rec.get(), dup, true);
    }
}

// Corrects mates without judging duplicates. Both duplicate arguments of writeFixed are false, so
// a read keeps the duplicate flag it came with. Since writeFixed also counts the errors, nothing
// is counted when there is no part to write to.
void Twinmark::Engine::fixMates(Locus p, Locus q, std::list<Read*>& list) {
    Twinmark* o = owner();
    fixes.clear();
    const Locus lower = lowerBound(p);
    fixMate(o->param, context, &mates, (int)lower, (int)p, (int)q, list, (int)o->candidateMask, fixes);
    static TimerStat* writeTimer = getTimer("write");
    ScopedTimer t(writeTimer);
    if (!part) return;
    std::unique_ptr<bam1_t, RecordDeleter> rec(bam_init1());
    if (!rec) throw std::bad_alloc();
    for (Read* r : list) {
        if (r->start < lower || r->start >= q || r->end <= p) continue;
        writeFixed(r, rec.get(), false, false);
    }
}

// Flags listed reads, or drops them with --rmdup. Unlisted reads are written as they came,
// including a duplicate flag set earlier.
void Twinmark::Engine::markByName(Locus p, Locus q, std::list<Read*>& list) {
    Twinmark* o = owner();
    const Locus lower = lowerBound(p);
    static TimerStat* writeTimer = getTimer("write");
    ScopedTimer t(writeTimer);
    if (!part) return;
    std::unique_ptr<bam1_t, RecordDeleter> rec(bam_init1());
    if (!rec) throw std::bad_alloc();
    for (Read* r : list) {
        if (r->start < lower || r->start >= q || r->end <= p) continue;
        const bool listed = o->passesReadNameFilters(r) == nullptr;
        if (listed && o->rmdup) continue;
        r->toBam(rec.get());
        if (listed) rec->core.flag |= BAM_FDUP;
        writeRead(rec.get());
    }
}

// Reads without a position belong to no window, so they get no duplicate decision and no mate fix.
// They are counted by library before the check for an output, so the count does not depend on
// whether alignments are written.
void Twinmark::Engine::processUnmapped() {
    Twinmark* o = owner();
    context->reads->recycle(reads);
    {
        static TimerStat* fetchTimer = getTimer("fetch");
        ScopedTimer t(fetchTimer);
        context->reads->getUnmapped(0, reads);
    }
    static TimerStat* writeTimer = getTimer("write");
    ScopedTimer t(writeTimer);
    std::unique_ptr<bam1_t, RecordDeleter> rec(bam_init1());
    if (!rec) throw std::bad_alloc();
    for (Read* r : reads) {
        if (o->function == 2 && o->passesReadNameFilters(r) == nullptr) continue;
        if (!counters.empty()) ++counters[(size_t)libraryOf(r)]["unmapped"];
        if (!o->dupNamePath.empty() || !part) continue;
        r->toBam(rec.get());
        writeRead(rec.get());
    }
}

// Ends a shard. doneBam has to come before the file and data are taken from the part. The names
// are swapped out rather than copied; the counters are copied and start clears them for the next
// shard.
std::unique_ptr<Algo::Result> Twinmark::Engine::stop() {
    context->reads->recycle(reads);
    auto result = std::make_unique<Twinmark::Result>();
    if (part) {
        part->doneBam();
        result->file = part->file;
        result->data = part->takeData();
    }
    result->counters = counters;
    result->histograms = histograms;
    result->dupNames.swap(dupNames);
    return result;
}

namespace {
TemplateAlgoBuilder<Twinmark> gTwinmark("Twinmark", "Twinmark");
}  // namespace
