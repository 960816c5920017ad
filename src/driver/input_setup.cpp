// Input set-up of the driver. Reading references, intervals and alignments is not wired in yet:
// the option values are kept as given, and a run that needs them stops during set-up with a
// clear message instead of silently ignoring them.

#include <stdexcept>
#include <string>

#include "driver/driver.h"

namespace {

std::vector<std::string>& pendingFilters() {
    static std::vector<std::string> specs;
    return specs;
}

}  // namespace

void addIntervalOption(DriverRun& run, const char* value) {
    run.opts.intervalArgs.emplace_back(value);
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

void finishIntervalOptions(DriverRun&) {}

void setUpInputs(DriverRun& run) {
    const DriverOptions& o = run.opts;
    if (!o.reference.empty() || !o.inputs.empty() || !o.intervalArgs.empty() || !pendingFilters().empty())
        throw std::runtime_error(
            "This build cannot read references, intervals or alignment inputs yet; "
            "run without -r, -i, -q, --interval, --read_filter and --replace_rg");
}

void writeReadCountLine(DriverRun& run) {
    // No read source: the inputs hold no reads.
    run.text << "reads: 0\n";
}

void releaseInputs(DriverRun&) {}
