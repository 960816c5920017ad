#pragma once
// What every metrics algo's constructor shares: the command-line line, the checks of the words
// after the options and of the run's inputs, and the table file itself.
#include <cstdio>
#include <string>

#include "base/temp_files.h"

struct AlgoContext;

// "#MorvatelCommandLine: " + the run's command line + " --algo" + " word" for each word of the
// segment from the algo name on. quoteEmpty writes an empty word as ''.
std::string metricsCommandLine(const AlgoContext* ctx, int argc, char** argv, bool quoteEmpty = false);

// The one output path after the options (argv[optionEnd]), after the common checks: exactly one
// word left, a reference and an alignment input. Throws std::invalid_argument.
std::string metricsOutputPath(const AlgoContext* ctx, const std::string& name, int argc, char** argv,
                              int optionEnd);

// Opens the table file and writes the command-line line. The table is written to a new unique
// file beside `path` and appears under `path` only at closeMetricsFile (StagedFile), so a failed
// run leaves no short table and an existing file or planted link of that name is never written
// through. Throws std::invalid_argument "cannot open file <path>, <reason>".
void openMetricsFile(StagedFile& file, const std::string& path, const std::string& cmdline);

// Flushes, closes and publishes the table file. A failed write (full disk), close or rename throws
// std::runtime_error naming the algo and the file; the unfinished file is removed in every case.
void closeMetricsFile(StagedFile& file, const std::string& name);

// printf into a std::string.
std::string strFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
