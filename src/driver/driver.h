#pragma once
// The driver's run sequence: option parsing, run mode, help, run header, algo creation and the
// "init", "execute" and "done" phases, then the report and the clean-up.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "base/options.h"
#include "driver/driver_options.h"

class thread_coop;

// One algo's arguments: argv[begin] is "--algo", the segment ends before the next "--algo" or
// at argc. The algo sees argc = end - begin - 1 and argv + begin + 1 (its name first).
struct AlgoSegment {
    int begin;
    int end;
};

// Cuts argv[1..argc) at every argument equal to "--algo".
std::vector<AlgoSegment> findAlgoSegments(int argc, char** argv);

// The program name followed by argv[1..argc), each after one blank.
std::string joinCommandLine(int argc, char** argv);

// The driver's option table (ends with a null-name row).
const OptionSpec* driverOptionTable();

// Everything one run keeps on main's stack. The Sharder, the walkers and the merge thread hold
// pointers into it.
struct DriverRun {
    DriverRun();
    ~DriverRun();

    DriverOptions opts;
    std::vector<AlgoSegment> segments;
    std::string fullCmdline;          // printed as "cmdline: "
    AlgoContext ctx;                  // the driver's run context
    std::unique_ptr<thread_coop> pool;
    std::vector<std::unique_ptr<Algo>> algos;  // in segment order
    JobInfo jobInfo;
    // The run header until it is printed, then the end-of-run text (the "contig: " line and the
    // timers), printed after the job information.
    std::ostringstream text;
};

// Creates the run's temporary directory; false (errno set) when it cannot be made as a new
// directory, also when it exists already.
bool makeRunTempDir(const std::string& dir);

// The program entry: returns the exit status (or ends the process itself, see driver.cpp).
int driverMain(int argc, char** argv);

// The "execute" phase of the traversal modes: the work list, the Sharder, the merge thread and
// one Walker per thread, all on run.pool's running workers. Called after "init" on the main
// thread; returns when every shard has been processed and merged.
void runShardLoop(DriverRun& run);

// Hooks of the input set-up (reference, intervals, shard loci, read filters, inputs and the
// read cache). Option values are handed over while the options are parsed, in command-line order.
void addIntervalOption(DriverRun& run, const char* value);
void addShardOption(DriverRun& run, const char* value);
void addBaseTuneOption(DriverRun& run, const char* table);
void addReadFilterOption(DriverRun& run, const char* spec);
void addReplaceRgOption(DriverRun& run, const char* value);
// After parsing: pad, sort, merge and index the intervals.
void finishIntervalOptions(DriverRun& run);
// Before the algos are built: opens the reference and the inputs, builds the read cache and the
// read filters, checks the contigs; fills the context and the "input file size" job information.
// Failures throw (the driver prints the text and exits 1) or exit 1 after a message.
void setUpInputs(DriverRun& run);
// After the algos are built: the "reads: " header line, or clears opts.readCountsKnown.
void writeReadCountLine(DriverRun& run);
// At the end, after every algo is deleted: clears the context's pointers and the contig lists,
// then deletes the run objects (DriverOptions::release).
void releaseInputs(DriverRun& run);
