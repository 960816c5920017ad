// Input set-up of the driver: read filters from the options, the reference, the interval list,
// the alignment inputs with the one read cache over them, and the run's contig list checked
// against the reference and the intervals. The execute phase cuts the work list from them.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "algo/qcal/basetune_filter.h"
#include "algo/qcal/qual_transform.h"
#include "base/err_fmt.h"
#include "driver/driver.h"
#include "driver/help.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/cram/cram_impl.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/reference/interval_list.h"
#include "readdata/io/iohandle.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_filter.h"

namespace {

[[noreturn]] void setupFailure(const std::string& message) {
    std::fprintf(stderr, "%s", message.c_str());
    if (message.empty() || message.back() != '\n') std::fputc('\n', stderr);
    std::fflush(stdout);
    std::exit(1);
}

std::unique_ptr<ReadFilter> filterOrExit(const std::string& spec) {
    try {
        return std::unique_ptr<ReadFilter>(createReadFilter(spec.c_str()));
    } catch (const std::invalid_argument& e) {
        setupFailure(e.what());
    }
}

// An interval that starts at or past its contig's end leaves nothing to walk once it is clipped;
// it most likely comes from a list made for another reference, so the user is told.
void reportIntervalsPastContigEnds(const DriverOptions& o) {
    if (o.intervalsByContig.empty()) return;
    std::vector<Contig> contigs;
    std::map<std::string, int> positions;
    o.refHandle->getContigs(contigs, positions);
    for (const Contig& c : contigs) {
        auto it = o.intervalsByContig.find(c.name);
        if (it == o.intervalsByContig.end()) continue;
        for (const Interval& iv : it->second)
            if (iv.start >= c.length && iv.start < iv.end)
                std::fprintf(stderr, "Warning: interval %s:%u-%u starts beyond the end of contig %s (%u bases)\n",
                             c.name, iv.start + 1, iv.end, c.name, c.length);
    }
}

bool looksLikeFileName(const std::string& value) {
    if (value.find('/') != std::string::npos) return true;
    for (const char* ext : {".bed", ".bed.gz", ".interval_list", ".intervals", ".list", ".txt"})
        if (value.size() > std::strlen(ext) &&
            value.compare(value.size() - std::strlen(ext), std::strlen(ext), ext) == 0)
            return true;
    return false;
}

}  // namespace

// A readable file is loaded; any other value is interval text.
void addIntervalOption(DriverRun& run, const char* value) {
    DriverOptions& o = run.opts;
    o.intervalArgs.emplace_back(value);
    if (!o.intervals) o.intervals = std::make_unique<IntervalList>();
    if (::access(value, R_OK) == 0) {
        if (!o.intervals->load(value)) std::exit(1);
        return;
    }
    const int err = errno;
    // A name that only a file has (a folder in it, or an interval file's extension) is not taken
    // for a contig name: it is reported as the file it names.
    if (looksLikeFileName(value)) {
        std::fprintf(stderr, "Failed to open interval file %s: %s\n", value, std::strerror(err));
        std::exit(1);
    }
    if (!o.intervals->addString(value)) {
        // Most often a mistyped file name: say why it was not read as a file.
        std::fprintf(stderr, "Interval %s is neither a readable file (%s) nor valid interval text\n", value,
                     std::strerror(err));
        std::exit(1);
    }
}

void addShardOption(DriverRun& run, const char* value) {
    run.opts.shardArgs.emplace_back(value);
}

void addBaseTuneOption(DriverRun& run, const char* table) {
    // Applying recalibration tables needs the BasetuneFilter; without it the run must not go on
    // as if the reads had been recalibrated.
    if (!readFilterRegistry().count("BasetuneFilter"))
        setupFailure(std::string("Cannot apply the base quality recalibration table ") + table +
                     ": this build has no BasetuneFilter");
    std::unique_ptr<ReadFilter> f = filterOrExit(std::string("BasetuneFilter,table=") + table);
    if (!f) setupFailure(std::string("Cannot use the base quality recalibration table ") + table);
    run.opts.tableFiles.emplace_back(table);
    run.opts.readFilters.push_back(std::move(f));
}

void addReadFilterOption(DriverRun& run, const char* spec) {
    std::unique_ptr<ReadFilter> f = filterOrExit(spec);
    if (!f) setupFailure(err_fmt("Invalid read filter string \"%s\"\n", spec));
    if (auto* tune = dynamic_cast<const BasetuneFilter*>(f.get()); tune && !tune->table.empty())
        run.opts.tableFiles.push_back(tune->table);
    run.opts.readFilters.push_back(std::move(f));
}

void addReplaceRgOption(DriverRun& run, const char* value) {
    // Applies to the next input: the number of inputs given before it.
    run.opts.readFilters.push_back(std::make_unique<ReadGroupModifier>(value, (int)run.opts.inputs.size()));
}

void finishIntervalOptions(DriverRun& run) {
    DriverOptions& o = run.opts;
    if (!o.intervals) return;
    o.intervals->pad(o.intervalPadding);
    o.intervals->sortAndMerge();
    o.intervals->indexContigs(o.intervalsByContig);
    run.ctx.intervals = o.intervals.get();
    if (o.mode != MODE_TRAVERSAL && o.mode != MODE_SHARDED) return;
    // Interval options that leave nothing to walk must not turn into a walk of the whole genome.
    size_t count = 0;
    for (const auto& entry : o.intervalsByContig) count += entry.second.size();
    if (count == 0) {
        std::fputs("Empty input intervals\n", stderr);
        std::exit(1);
    }
}

namespace {

// One alignment file given twice would be read twice, doubling every depth and count. Local files
// meet by device and inode, whatever the spelling or link; remote ones by their text.
void refuseRepeatedInputs(const std::vector<std::string>& inputs) {
    std::map<std::string, std::string> seen;  // key -> the name first given
    for (const std::string& path : inputs) {
        struct stat st;
        const bool local = path.find("://") == std::string::npos && ::stat(path.c_str(), &st) == 0;
        const std::string key = local ? "inode " + std::to_string((unsigned long long)st.st_dev) + ":" +
                                            std::to_string((unsigned long long)st.st_ino)
                                      : "name " + path;
        const auto [it, added] = seen.emplace(key, path);
        if (added) continue;
        setupFailure(it->second == path
                         ? "Input file " + path + " is given twice; each read would be counted twice"
                         : "Input file " + path + " is the same file as input " + it->second +
                               "; each read would be counted twice");
    }
}

}  // namespace

void setUpInputs(DriverRun& run) {
    DriverOptions& o = run.opts;
    refuseRepeatedInputs(o.inputs);
    if (!o.reference.empty()) {
        o.refHandle = std::make_unique<FAHandle>(o.reference.c_str());
        reportIntervalsPastContigEnds(o);
    }
    run.ctx.reference = o.refHandle.get();
    run.ctx.intervals = o.intervals.get();
    for (const std::string& path : o.inputs)
        run.jobInfo["input file size"].push_back(std::to_string((long long)IOHandle::file_size(path.c_str())));
    int noCount = 0;
    for (const std::string& path : o.inputs) {
        o.inputHandles.emplace_back(openBamInput(path.c_str(), o.refHandle.get(), true));
        BAMHandle* h = o.inputHandles.back().get();
        if (!h->setOptions(o.cramReadOptions)) std::exit(1);
        if (!h->hasReadCount()) ++noCount;
    }
    if (noCount) o.readCountsKnown = 0;
    std::vector<ReadHeaderModifier*> modifiers;
    std::vector<ReadFilter*> filters;
    for (const auto& f : o.readFilters) {
        filters.push_back(f.get());
        if (auto* m = dynamic_cast<ReadHeaderModifier*>(f.get())) modifiers.push_back(m);
        if (auto* g = dynamic_cast<ReadGroupModifier*>(f.get())) g->checkInputs((int)o.inputs.size());
    }

    if (o.inputHandles.empty()) {
        if (o.mode != MODE_NON_TRAVERSAL && o.refHandle) o.refHandle->getContigs(o.contigs, o.contigIndex);
        return;
    }
    std::vector<BAMHandle*> inputs;
    for (const auto& h : o.inputHandles) inputs.push_back(h.get());
    o.readCache = std::make_unique<ReadCache>(inputs, modifiers.empty() ? nullptr : &modifiers);
    run.ctx.reads = o.readCache.get();
    // Recalibration tables need the merged header: their filters are replaced now.
    installBasetuneFilters(o.readFilters, o.readCache->getHeader(), o.tables);
    filters.clear();
    for (const auto& f : o.readFilters) filters.push_back(f.get());
    if (!filters.empty()) o.readCache->setFilters(filters);
    if (o.mode == MODE_NON_TRAVERSAL) return;
    MergedBAMHeader* header = o.readCache->getHeader();
    if (o.refHandle) {
        std::vector<Contig> ref;
        std::map<std::string, int> refIndex;
        o.refHandle->getContigs(ref, refIndex);
        if (header->checkContigs(ref) < 0) std::exit(1);
        if (o.intervals && !o.intervals->checkContigs(ref, false)) std::exit(1);
    }
    o.contigs = header->contigs;
    o.contigIndex.clear();
    for (size_t i = 0; i < o.contigs.size(); ++i) o.contigIndex[o.contigs[i].name] = (int)i;
    if (o.intervals && !o.intervals->checkContigs(o.contigs, true)) std::exit(1);
}

void writeReadCountLine(DriverRun& run) {
    DriverOptions& o = run.opts;
    if (!o.readCountsKnown) return;
    run.text << "reads: " << (o.readCache ? o.readCache->readCount() : 0) << '\n';
}

void releaseInputs(DriverRun& run) {
    DriverOptions& o = run.opts;
    run.ctx.reference = nullptr;
    run.ctx.intervals = nullptr;
    run.ctx.reads = nullptr;
    o.contigs.clear();
    o.contigIndex.clear();
    o.intervalsByContig.clear();
    o.release();
}

// ---- help topics of the read filters ----

namespace {

void readFilterHelp(int argc, char** argv) {
    if (argc <= 1) {
        std::fprintf(stderr, "\nAvailable read filters:\n");
        for (const auto& [name, builder] : readFilterRegistry())
            if (builder->isListed() && name != "MapQualFilter") std::fprintf(stderr, "  %s\n", name.c_str());
        std::fprintf(stderr, "\nFor specific read filter help information, type\n");
        std::fprintf(stderr, "  driver --help read_filter read_filter_name\n");
        return;
    }
    for (int i = 1; i < argc; ++i) {
        std::unique_ptr<ReadFilter> f = filterOrExit(argv[i]);
        if (!f) continue;  // the filter printed why its options were rejected
        f->printHelp();
    }
}

void readFlagMaskHelp(int, char**) {
    std::fprintf(stderr, "  --read_flag_mask drop=xxx,pass=yyy\n\n");
    FlagFilter("read_flag_mask").printFlagTable(stderr);
}

struct RegisterFilterTopics {
    RegisterFilterTopics() {
        registerHelpTopic("read_filter", readFilterHelp);
        registerHelpTopic("read_flag_mask", readFlagMaskHelp);
        registerHelpTopic("cram_read_options", [](int, char**) { printCramOptionsHelp(false); });
        registerHelpTopic("cram_write_options", [](int, char**) { printCramOptionsHelp(true); });
    }
} registerFilterTopics;

}  // namespace
