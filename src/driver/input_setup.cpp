// Input set-up of the driver: the reference and the interval list. Reading alignments is not
// wired in yet: a run that needs them stops during set-up with a clear message instead of
// silently ignoring them.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "driver/driver.h"
#include "readdata/fa_handle.h"
#include "readdata/interval_list.h"

namespace {

std::vector<std::string>& pendingFilters() {
    static std::vector<std::string> specs;
    return specs;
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

}  // namespace

// A readable file is loaded; any other value is interval text.
void addIntervalOption(DriverRun& run, const char* value) {
    DriverOptions& o = run.opts;
    o.intervalArgs.emplace_back(value);
    if (!o.intervals) o.intervals = new IntervalList();
    if (::access(value, R_OK) == 0) {
        if (!o.intervals->load(value)) std::exit(1);
        return;
    }
    const int err = errno;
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

void addBaseTuneOption(DriverRun&, const char* table) {
    pendingFilters().push_back(std::string("BasetuneFilter,table=") + table);
}

void addReadFilterOption(DriverRun&, const char* spec) {
    pendingFilters().emplace_back(spec);
}

void addReplaceRgOption(DriverRun&, const char* value) {
    pendingFilters().push_back(std::string("--replace_rg ") + value);
}

void finishIntervalOptions(DriverRun& run) {
    DriverOptions& o = run.opts;
    if (!o.intervals) return;
    o.intervals->pad(o.intervalPadding);
    o.intervals->sortAndMerge();
    o.intervals->indexContigs(o.intervalsByContig);
    run.ctx.intervals = o.intervals;
    if (o.mode != MODE_TRAVERSAL && o.mode != MODE_SHARDED) return;
    // Interval options that leave nothing to walk must not turn into a walk of the whole genome.
    size_t count = 0;
    for (const auto& entry : o.intervalsByContig) count += entry.second.size();
    if (count == 0) {
        std::fputs("Empty input intervals\n", stderr);
        std::exit(1);
    }
}

void setUpInputs(DriverRun& run) {
    DriverOptions& o = run.opts;
    if (!o.inputs.empty() || !pendingFilters().empty())
        throw std::runtime_error(
            "This build cannot read alignment inputs yet; "
            "run without -i, -q, --read_filter and --replace_rg");
    if (!o.reference.empty()) {
        o.refHandle = new FAHandle(o.reference.c_str());
        run.ctx.reference = o.refHandle;
        reportIntervalsPastContigEnds(o);
    }
}

void writeReadCountLine(DriverRun& run) {
    // No read source: the inputs hold no reads.
    run.text << "reads: 0\n";
}

void releaseInputs(DriverRun& run) {
    DriverOptions& o = run.opts;
    run.ctx.reference = nullptr;
    run.ctx.intervals = nullptr;
    delete o.refHandle;
    o.refHandle = nullptr;
    o.intervalsByContig.clear();
    delete o.intervals;
    o.intervals = nullptr;
}
